#pragma once
// The form in which set-up stores a password in policy: "0x" followed by the
// stored-password block (foundation/passwords) in hexadecimal; empty when the
// block cannot be made. Header only; the user links foundation_passwords.
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/passwords/stored_password.h"

namespace velmoran::test {

inline std::string CipherHex(const char* password) {
  uint8_t block[kMaxStoredBlock];
  uint32_t length = sizeof(block);
  if (!EncryptPasswordA(password, block, &length)) return {};
  std::string hex = "0x";
  char two[3];
  for (uint32_t i = 0; i < length; ++i) {
    std::snprintf(two, sizeof(two), "%02X", block[i]);
    hex += two;
  }
  return hex;
}

}  // namespace velmoran::test
