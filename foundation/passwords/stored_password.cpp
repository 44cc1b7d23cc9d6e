// The DES primitives of OpenSSL's low-level interface are deprecated but are
// what the stored format needs: single DES is not in the default provider.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "foundation/passwords/stored_password.h"

#include <openssl/des.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "foundation/trace/trace.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace {

const char* kModule = "vltcrypt";

// Zeroes memory in a way the compiler may not drop.
void SecureZero(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n-- > 0) *v++ = 0;
}

// The phrase is a setting so that no key is fixed in the program; its default
// is the long-standing phrase, which keeps stored blocks readable.
std::string ConfiguredPassPhrase() {
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kStoredPasswordKey, key) == ERROR_SUCCESS) {
    std::string phrase;
    if (key.GetString(kStoredPasswordValue, phrase) == ERROR_SUCCESS && !phrase.empty()) return phrase;
  }
  return kDefaultPassPhrase;
}

void SetupSchedule(const uint8_t key[8], DES_key_schedule& schedule) {
  DES_cblock k;
  std::memcpy(k, key, 8);
  DES_set_odd_parity(&k);
  DES_set_key_unchecked(&k, &schedule);
  SecureZero(k, sizeof(k));
}

}  // namespace

bool AcquirePassphraseKey(uint8_t key[8], long* error) {
  std::vector<uint8_t> bytes = plat::Utf8ToUtf16LeBytes(ConfiguredPassPhrase(), false);
  // The stored format hashes 36 bytes: the phrase's character count taken as
  // a byte count.
  size_t hashed = bytes.size() < 36 ? bytes.size() : 36;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(bytes.data(), hashed, digest, &digestLength, EVP_md5(), nullptr) != 1 || digestLength < 8) {
    if (error != nullptr) *error = -1;
    NVTRACE(kModule, TRACE_ERROR, 1, "Error. CryptHashData() returns '%d'.\n", -1);
    SecureZero(bytes.data(), bytes.size());
    return false;
  }
  std::memcpy(key, digest, 8);
  SecureZero(digest, sizeof(digest));
  SecureZero(bytes.data(), bytes.size());
  if (error != nullptr) *error = 0;
  return true;
}

void ReleasePassphraseKey(uint8_t key[8]) { SecureZero(key, 8); }

bool EncryptData(uint8_t* buffer, uint32_t* length) {
  if (buffer == nullptr || length == nullptr) return false;
  if (*length == 0) return true;
  uint8_t key[8];
  long error = 0;
  if (!AcquirePassphraseKey(key, &error)) {
    *length = 0;
    return false;
  }
  DES_key_schedule schedule;
  SetupSchedule(key, schedule);
  ReleasePassphraseKey(key);
  uint32_t plain = *length;
  uint32_t pad = 8 - plain % 8;
  std::memset(buffer + plain, static_cast<int>(pad), pad);
  uint32_t total = plain + pad;
  DES_cblock iv{};
  DES_ncbc_encrypt(buffer, buffer, static_cast<long>(total), &schedule, &iv, DES_ENCRYPT);
  SecureZero(&schedule, sizeof(schedule));
  *length = total;
  return true;
}

bool DecryptData(uint8_t* buffer, uint32_t* length) {
  if (buffer == nullptr || length == nullptr) return false;
  uint32_t total = *length;
  if (total == 0) return true;  // nothing in, nothing out, as encryption does
  if (total % 8 != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Error. CryptDecrypt() returns '%d'.\n", 0x80090005);  // NTE_BAD_DATA
    *length = 0;
    return false;
  }
  uint8_t key[8];
  long error = 0;
  if (!AcquirePassphraseKey(key, &error)) {
    *length = 0;
    return false;
  }
  DES_key_schedule schedule;
  SetupSchedule(key, schedule);
  ReleasePassphraseKey(key);
  DES_cblock iv{};
  DES_ncbc_encrypt(buffer, buffer, static_cast<long>(total), &schedule, &iv, DES_DECRYPT);
  SecureZero(&schedule, sizeof(schedule));
  uint8_t pad = buffer[total - 1];
  bool ok = pad >= 1 && pad <= 8;
  for (uint32_t i = 0; ok && i < pad; ++i) ok = buffer[total - 1 - i] == pad;
  if (!ok) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Error. CryptDecrypt() returns '%d'.\n", 0x80090005);
    *length = 0;
    return false;
  }
  *length = total - pad;
  return true;
}

namespace {

bool EncryptUnits(const std::u16string& units, uint8_t* block, uint32_t* blockLength) {
  uint8_t work[kPasswordWorkBytes + 8];
  std::memset(work, 0, sizeof(work));
  size_t count = units.size() < kMaxPasswordChars ? units.size() : kMaxPasswordChars;
  for (size_t i = 0; i < count; ++i) {
    work[2 * i] = static_cast<uint8_t>(units[i] & 0xFF);
    work[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  uint32_t length = static_cast<uint32_t>((count + 1) * 2);
  bool ok = EncryptData(work, &length);
  if (ok) {
    std::memcpy(block, work, length);
    *blockLength = length;
  }
  SecureZero(work, sizeof(work));
  return ok;
}

bool DecryptUnits(const uint8_t* block, uint32_t blockLength, std::u16string& out) {
  out.clear();
  // Longer blocks would overflow the work buffer.
  if ((block == nullptr && blockLength != 0) || blockLength > kMaxStoredBlock) return false;
  uint8_t work[kPasswordWorkBytes];
  std::memset(work, 0, sizeof(work));
  if (blockLength != 0) std::memcpy(work, block, blockLength);
  uint32_t length = blockLength;
  bool ok = DecryptData(work, &length);
  if (ok) {
    for (uint32_t i = 0; i + 1 < length; i += 2) {
      char16_t u = static_cast<char16_t>(work[i] | (work[i + 1] << 8));
      if (u == 0) break;
      out.push_back(u);
    }
  }
  SecureZero(work, sizeof(work));
  return ok;
}

}  // namespace

bool EncryptPasswordA(const char* password, uint8_t* block, uint32_t* blockLength) {
  if (blockLength != nullptr) *blockLength = 0;
  if (password == nullptr || block == nullptr || blockLength == nullptr) return false;
  std::u16string units = plat::Utf8ToUtf16(password);
  bool ok = EncryptUnits(units, block, blockLength);
  SecureZero(units.data(), units.size() * sizeof(char16_t));
  return ok;
}

bool EncryptPasswordW(const char16_t* password, uint8_t* block, uint32_t* blockLength) {
  if (blockLength != nullptr) *blockLength = 0;
  if (password == nullptr || block == nullptr || blockLength == nullptr) return false;
  return EncryptUnits(std::u16string(password), block, blockLength);
}

bool DecryptPasswordA(const uint8_t* block, uint32_t blockLength, std::string& password) {
  password.clear();
  std::u16string units;
  bool ok = DecryptUnits(block, blockLength, units);
  if (ok) password = plat::Utf16ToUtf8(units);
  SecureZero(units.data(), units.size() * sizeof(char16_t));
  return ok;
}

bool DecryptPasswordW(const uint8_t* block, uint32_t blockLength, std::u16string& password) {
  return DecryptUnits(block, blockLength, password);
}
