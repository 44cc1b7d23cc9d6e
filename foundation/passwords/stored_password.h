#pragma once
// Stored-password protection: passwords kept in the registry or in policy as
// DES-CBC cipher text (all-zero IV, PKCS#5 padding) under a key made from the
// MD5 hash of a pass phrase. The plain text is the password in UTF-16LE with
// its terminating NUL. Both sides of the format (writers and readers) use
// these routines, so the bytes are fixed.
//
// The pass phrase is a setting: the string value "PassPhrase" of
// HKLM\SOFTWARE\Quillet\Norvane\Talmire\StoredPasswords, with the long-standing
// phrase as its default. The key hashes the first 36 bytes of the phrase's
// UTF-16LE form (all of it when shorter).
#include <cstdint>
#include <string>

constexpr const char* kStoredPasswordKey = "SOFTWARE\\Quillet\\Norvane\\Talmire\\StoredPasswords";
constexpr const char* kStoredPasswordValue = "PassPhrase";
constexpr const char* kDefaultPassPhrase = "4KT13WZ7-B529-0DX3-7731-Q2ZN04MM6J51";

// Work buffer of the string wrappers, in bytes (521 UTF-16 units).
constexpr uint32_t kPasswordWorkBytes = 1042;
// Largest stored block the decrypting wrappers take.
constexpr uint32_t kMaxStoredBlock = 1040;
// Longest password the encrypting wrappers take, in UTF-16 units.
constexpr uint32_t kMaxPasswordChars = 512;

// The 8 key bytes for the configured pass phrase; false when it cannot be
// made (error code in `error`).
bool AcquirePassphraseKey(uint8_t key[8], long* error);
// Clears the key bytes.
void ReleasePassphraseKey(uint8_t key[8]);

// Encrypts `*length` bytes in place; the buffer must hold 8 bytes more. On
// return `*length` is the cipher text's size (the bytes done so far on a
// failure).
bool EncryptData(uint8_t* buffer, uint32_t* length);
// Decrypts `*length` bytes in place; on success `*length` is the plain text's
// size without padding. A length that is not a multiple of 8 or a bad padding
// fails; a length of 0 succeeds with nothing.
bool DecryptData(uint8_t* buffer, uint32_t* length);

// Wrappers over 8-bit (UTF-8) or UTF-16 texts. `block` must hold
// kPasswordWorkBytes + 8 bytes for the encrypting forms.
bool EncryptPasswordA(const char* password, uint8_t* block, uint32_t* blockLength);
bool EncryptPasswordW(const char16_t* password, uint8_t* block, uint32_t* blockLength);
// A block of more than kMaxStoredBlock bytes is refused. The out text is empty
// on any failure.
bool DecryptPasswordA(const uint8_t* block, uint32_t blockLength, std::string& password);
bool DecryptPasswordW(const uint8_t* block, uint32_t blockLength, std::u16string& password);
