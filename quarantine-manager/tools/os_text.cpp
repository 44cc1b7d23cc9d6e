#include "quarantine-manager/tools/os_text.h"

#include <fstream>

#include "platform/text.h"

namespace vlt {

namespace {

constexpr uint16_t kSuiteDatacenter = 0x80, kSuiteEnterprise = 0x2, kSuitePersonal = 0x200, kSuiteBlade = 0x400;
constexpr uint16_t kArchAmd64 = 9, kArchIa64 = 6;
constexpr uint8_t kWorkstation = 1, kDomainController = 2, kServer = 3;
constexpr size_t kMaxOsReleaseBytes = 64 * 1024;

bool HasUnpairedSurrogate(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return true;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// A value of os-release: quotes removed, backslash escapes undone.
std::string Unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

bool ReadOsRelease(const char* path, std::string& pretty) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line, name, version;
  size_t read = 0;
  while (std::getline(in, line) && read < kMaxOsReleaseBytes) {
    read += line.size() + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = Unquote(line.substr(eq + 1));
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION") version = value;
  }
  if (pretty.empty()) pretty = version.empty() ? name : name + " " + version;
  return !pretty.empty();
}

}  // namespace

std::string WideToUtf8String(const char16_t* text) {
  return text == nullptr ? std::string() : WideToUtf8String(std::u16string(text));
}

std::string WideToUtf8String(const std::u16string& text) {
  if (text.empty() || HasUnpairedSurrogate(text)) return std::string();
  return plat::Utf16ToUtf8(text);
}

std::u16string OsVersionName(const OsVersionRecord& r) {
  if (!r.extendedAvailable && !r.plainAvailable) return u"undefined";
  if (r.platformId != 2) return std::u16string();
  const uint32_t major = r.majorVersion, minor = r.minorVersion;
  const uint16_t arch = major == 5 && minor == 2 ? r.processorArchitecture : 0;
  const bool datacenter = (r.suiteMask & kSuiteDatacenter) != 0, enterprise = (r.suiteMask & kSuiteEnterprise) != 0;
  std::u16string base;
  if (major == 6 && minor == 0) {
    base = r.productType == kWorkstation ? u"Microsoft Windows Vista " : u"Windows Server 2008 ";
  } else if (major == 5 && minor == 2) {
    if (r.serverR2 != 0)
      base = u"Microsoft Windows Server 2003 \"R2\" ";
    else if (r.productType == kWorkstation && arch == kArchAmd64)
      base = u"Microsoft Windows XP Professional x64 Edition";
    else
      base = u"Microsoft Windows Server 2003, ";
  } else if (major == 5 && minor == 1) {
    base = u"Microsoft Windows XP ";
  }
  std::u16string edition;
  if (r.extendedAvailable) {
    if (r.productType == kWorkstation && arch != kArchAmd64) {
      // The workstation editions of the versions named above (NT 4.0 to 6.0).
      if (major == 4)
        edition = u"Workstation 4.0 ";
      else if (major == 5 || (major == 6 && minor == 0))
        edition = (r.suiteMask & kSuitePersonal) != 0 ? u"Home Edition " : u"Professional ";
    } else if (r.productType == kServer || r.productType == kDomainController) {
      if (major == 5 && minor == 2 && arch == kArchIa64) {
        if (datacenter)
          edition = u"Datacenter Edition for Itanium-based Systems";
        else if (enterprise)
          edition = u"Enterprise Edition for Itanium-based Systems";
      } else if (major == 5 && minor == 2 && arch == kArchAmd64) {
        edition = datacenter ? u"Datacenter x64 Edition " : enterprise ? u"Enterprise x64 Edition " : u"Standard x64 Edition ";
      } else if (major == 5 && minor == 2) {
        edition = datacenter ? u"Datacenter Edition "
                  : enterprise ? u"Enterprise Edition "
                  : r.suiteMask == kSuiteBlade ? u"Web Edition "
                                               : u"Standard Edition ";
      } else if (major == 5 && minor == 0) {
        edition = datacenter ? u"Datacenter Server " : enterprise ? u"Advanced Server " : u"Server ";
      }
    }
  }
  return base + edition;
}

std::u16string GetOsVersionText() {
  std::string pretty;
  if (!ReadOsRelease("/etc/os-release", pretty) && !ReadOsRelease("/usr/lib/os-release", pretty)) return u"undefined";
  return plat::Utf8ToUtf16(pretty);
}

}  // namespace vlt
