#pragma once
// UTF-8 forms of wide (UTF-16) texts and the name of the operating system,
// both sent with every submitted sample.
#include <cstdint>
#include <string>

namespace vlt {

// The UTF-8 bytes of a UTF-16 text. A null or empty text, or one that
// cannot be converted (an unpaired surrogate), gives the empty string.
std::string WideToUtf8String(const char16_t* text);
std::string WideToUtf8String(const std::u16string& text);

// What a Windows version query reports, for OsVersionName.
struct OsVersionRecord {
  bool extendedAvailable = false;  // the record with product type and suite mask
  bool plainAvailable = false;     // at least the plain record
  uint32_t platformId = 0;         // 2: the NT platform
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint8_t productType = 0;         // 1 workstation, 2 domain controller, 3 server
  uint16_t suiteMask = 0;          // 0x80 datacenter, 0x2 enterprise, 0x200 personal, 0x400 web
  int32_t serverR2 = 0;            // the system metric SM_SERVERR2
  uint16_t processorArchitecture = 0;  // 9 AMD64, 6 IA64; asked for only for 5.2
};

// The base name followed by the edition name of a Windows version record
// ("undefined" when no record could be read).
std::u16string OsVersionName(const OsVersionRecord& record);

// The name of the system this runs on: the PRETTY_NAME of os-release
// (/etc/os-release, else /usr/lib/os-release), "undefined" when neither can
// be read.
std::u16string GetOsVersionText();

}  // namespace vlt
