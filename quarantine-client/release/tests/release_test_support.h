#pragma once
// What the release tests share: the readers that report what Python's email
// package and GMime see in a message file (tests/eml_check.py and
// gmime_check.c, one "key:value" line each), and a SHA-256 in hex.
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace release_test {

inline std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  for (unsigned char c : digest) {
    static const char kHex[] = "0123456789abcdef";
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

// Runs a reader and collects its "key:value" lines; "part" lines in order.
inline std::multimap<std::string, std::string> Read(const std::string& command, const std::string& file) {
  std::multimap<std::string, std::string> out;
  FILE* p = popen((command + " '" + file + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) out.emplace(line.substr(0, colon), line.substr(colon + 1));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

inline std::vector<std::string> Readers() {
  std::vector<std::string> readers;
  if (system("python3 -c 'import email' >/dev/null 2>&1") == 0) readers.push_back(std::string("python3 ") + PY_CHECK);
#ifdef GMIME_CHECK
  readers.push_back(GMIME_CHECK);
#endif
  return readers;
}

}  // namespace release_test
