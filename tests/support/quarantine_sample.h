#pragma once
// What the sample submission's tests compare a submission with: the SHA-256
// of a sample in lower-case hex, as the submission library logs it and
// posts it.
#include <openssl/sha.h>

#include <cstdio>
#include <string>

namespace velmoran::test {

inline std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

}  // namespace velmoran::test
