#include "foundation/text/system.h"

#include <filesystem>
#include <string>

#include "foundation/modules/version_info.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "platform/host/host.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"

namespace {

using plat::reg::Hive;
using plat::reg::Key;

constexpr const char kExchangeSetupKey[] = "SOFTWARE\\Microsoft\\Exchange\\Setup";
constexpr const char kExchangeServerKey[] = "SOFTWARE\\Microsoft\\ExchangeServer";
constexpr const char kNvavUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Norvane Anti-Virus\\";
constexpr size_t kMaxSubkeyChars = 64;

// Leading decimal number of a text; false when it starts with no digit.
bool LeadingNumber(std::string_view text, DWORD& value) {
  size_t i = 0;
  uint64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > 0xFFFFFFFFu) return false;
    ++i;
  }
  if (i == 0) return false;
  value = static_cast<DWORD>(v);
  return true;
}

// The set-up key: the fixed one, else the first non-empty subkey of the
// server key that has a Setup key below it.
bool OpenExchangeSetup(Key& setup) {
  LONG rc = Key::Open(Hive::LocalMachine, kExchangeSetupKey, setup);
  if (rc == ERROR_SUCCESS) return true;
  NVTRACE("", TRACE_WARNING, 0, "RegOpenKey('%s') Error : %d\n", kExchangeSetupKey, static_cast<int>(rc));
  Key server;
  if (Key::Open(Hive::LocalMachine, kExchangeServerKey, server) != ERROR_SUCCESS) return false;
  std::string name;
  for (DWORD i = 0; server.EnumKey(i, name) == ERROR_SUCCESS; ++i) {
    if (name.empty() || NvCharCount(name) > kMaxSubkeyChars) continue;
    std::string path = std::string(kExchangeServerKey) + "\\" + name + "\\Setup";
    if (Key::Open(Hive::LocalMachine, path, setup) == ERROR_SUCCESS) {
      NVTRACE("", TRACE_WARNING, 0, "Found Exchange setup : %s\n", path.c_str());
      return true;
    }
  }
  return false;
}

// ProductVersion and Comments of an executable's version record.
void ReadVersionStrings(const std::string& path, std::string* productVersion, std::string* comments) {
  NvVersionInfo info(path);
  if (const char* v = info.GetProductVersion()) *productVersion = v;
  if (const char* c = info.GetComments()) *comments = c;
}

// Opens a key of the product's detection; the registry's views are one tree,
// so the default view is the 32-bit view as well.
bool OpenNvavKey(const char* path, Key& key) { return Key::Open(Hive::LocalMachine, path, key) == ERROR_SUCCESS; }

}  // namespace

bool NvGetExchangeVersion(DWORD* major, DWORD* minor, DWORD* build) {
  Key setup;
  if (!OpenExchangeSetup(setup)) return false;
  DWORD value = 0;
  LONG rc = setup.GetDword("MsiProductMajor", value);
  if (rc != ERROR_SUCCESS) {
    NVTRACE("", TRACE_WARNING, 0, "RegQueryValueEx('MsiProductMajor') Error : %d\n", static_cast<int>(rc));
    rc = setup.GetDword("Services Version", value);
    if (rc != ERROR_SUCCESS) {
      NVTRACE("", TRACE_WARNING, 0, "RegQueryValueEx('Services Version') Error : %d\n", static_cast<int>(rc));
      return false;
    }
    if (major != nullptr) *major = value / 10;
    if (minor != nullptr) *minor = value % 10;
    return true;
  }
  if (major != nullptr) *major = value;
  rc = setup.GetDword("MsiProductMinor", value);
  if (rc == ERROR_SUCCESS) {
    if (minor != nullptr) *minor = value;
  } else {
    NVTRACE("", TRACE_WARNING, 0, "RegQueryValueEx('MsiProductMinor') Error : %d\n", static_cast<int>(rc));
  }
  rc = setup.GetDword("NewestBuild", value);
  if (rc == ERROR_SUCCESS) {
    if (build != nullptr) *build = value;
  } else {
    NVTRACE("", TRACE_WARNING, 0, "RegQueryValueEx('NewestBuild') Error : %d\n", static_cast<int>(rc));
  }
  return true;
}

bool NvGetExchangeISFileVersion(DWORD* packedVersion, DWORD* servicePack) {
  Key key;
  LONG rc = Key::Open(Hive::LocalMachine, kExchangeStoreServiceKey, key);
  if (rc != ERROR_SUCCESS) {
    NVTRACE("", TRACE_ERROR, 0, "RegOpenKeyEx() failed! : %ld\n", static_cast<long>(rc));
    return false;
  }
  std::string image;
  rc = key.GetString("ImagePath", image);
  if (rc != ERROR_SUCCESS) {
    NVTRACE("", TRACE_ERROR, 0, "RegQueryValueEx('ImagePath') failed! : %ld\n", static_cast<long>(rc));
    return false;
  }
  // An image path may be quoted and carry arguments after the quote.
  if (!image.empty() && image.front() == '"') {
    size_t close = image.find('"', 1);
    image = image.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  std::string path = plat::MapPath(image).string();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;

  std::string productVersion;
  std::string comments;
  ReadVersionStrings(path, &productVersion, &comments);
  DWORD major = 0;
  DWORD minor = 0;
  size_t dot = productVersion.find('.');
  if (dot != std::string::npos && LeadingNumber(productVersion, major) &&
      LeadingNumber(std::string_view(productVersion).substr(dot + 1), minor) && major <= 0xFFFF && minor <= 0xFFFF) {
    if (packedVersion != nullptr) *packedVersion = major * 65536 + minor;
  }
  std::string lower = NvToLower(comments);
  size_t sp = lower.find("service pack");
  if (sp != std::string::npos) {
    std::string_view rest = std::string_view(lower).substr(sp + 12);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    DWORD pack = 0;
    if (LeadingNumber(rest, pack) && servicePack != nullptr) *servicePack = pack;
  }
  return true;
}

int NvGetExchangeGeneration() {
  DWORD major = 0;
  DWORD minor = 0;
  if (!NvGetExchangeVersion(&major, &minor, nullptr)) {
    DWORD packed = 0;
    if (!NvGetExchangeISFileVersion(&packed, nullptr) || packed == 0) return 0;
    major = packed >> 16;
    minor = packed & 0xFFFFu;
  }
  NVTRACE("", TRACE_INFO, 6, "Exchange Version is %u.%u\n", major, minor);
  switch (major) {
    case 6: return minor < 5 ? 1 : 2;
    case 8: return 3;
    case 14: return 4;
    default: return 0;
  }
}

bool NvIsExchangeISInstalled() {
  Key key;
  std::string image;
  if (Key::Open(Hive::LocalMachine, kExchangeStoreServiceKey, key) == ERROR_SUCCESS &&
      key.QueryValue("ImagePath", nullptr, nullptr) == ERROR_SUCCESS) {
    return true;
  }
  NVTRACE("", TRACE_INFO, 6, "'%s' service does not exist\n", "MSExchangeIS");
  return false;
}

bool is_NVAV_installed() {
  NVTRACE("", TRACE_INFO, 6, "is_NVAV_installed()\n");
  bool installed = false;
  do {
    Key key;
    if (!OpenNvavKey(kNvavKey, key)) {
      NVTRACE("", TRACE_INFO, 6, "RegOpenKeyEx(NVAV_KEY) failed.\n");
      break;
    }
    std::string version;
    if (key.GetString("CurrentVersion", version) != ERROR_SUCCESS) {
      NVTRACE("", TRACE_INFO, 6, "RegQueryValueEx(NVAV_KEY, NVAV_VERSION) failed.\n");
      break;
    }
    DWORD number = 0;
    if (!LeadingNumber(Trim(version), number) || number < 5) break;
    std::string path;
    if (key.GetString("Path", path) != ERROR_SUCCESS) {
      NVTRACE("", TRACE_INFO, 6, "RegQueryValueEx(NVAV_KEY, NVAV_PATH) failed.\n");
      break;
    }
    Key uninstall;
    if (!OpenNvavKey(kNvavUninstallKey, uninstall)) {
      NVTRACE("", TRACE_INFO, 6, "RegOpenKeyEx(NVAV_UNINSTALL_KEY) failed.\n");
      break;
    }
    std::string command;
    if (uninstall.GetString("UninstallString", command) != ERROR_SUCCESS) {
      NVTRACE("", TRACE_INFO, 6, "RegQueryValueEx(NVAV_KEY, NVAV_UNINSTALL_STRING) failed.\n");
      break;
    }
    installed = true;
  } while (false);
  NVTRACE("", TRACE_INFO, 6, installed ? "NVAV(S) is installed.\n" : "NVAV(S) is not installed.\n");
  return installed;
}

bool NvIsWow64() { return false; }

BOOL NvDisableWow64FsRedirection(void** /*previous*/) { return 0; }
BOOL NvRevertWow64FsRedirection(void* /*previous*/) { return 0; }

std::optional<std::string> RegReadStringValue(Hive root, DWORD /*viewFlags*/, const char* subkey,
                                              const char* valueName) {
  if (subkey == nullptr) return std::nullopt;
  Key key;
  if (Key::Open(root, subkey, key) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0;
  std::vector<uint8_t> data;
  const std::string_view name = valueName != nullptr ? valueName : "";
  if (key.QueryValue(name, &type, &data) != ERROR_SUCCESS || type != plat::reg::REG_SZ) return std::nullopt;
  std::string text;
  if (plat::reg::DecodeString(type, data.data(), data.size(), text) != ERROR_SUCCESS) return std::nullopt;
  return text;
}

bool RegWriteStringValue(Hive root, DWORD /*viewFlags*/, const char* subkey, const char* valueName,
                         const char* text) {
  if (subkey == nullptr || text == nullptr) return false;
  Key key;
  if (Key::Open(root, subkey, key) != ERROR_SUCCESS) return false;
  return key.SetString(valueName != nullptr ? valueName : "", text) == ERROR_SUCCESS;
}

bool NvGetOSVersion() {
  plat::host::OsVersionInfo os;
  if (plat::host::GetVersionEx(os) != ERROR_SUCCESS) return false;
  return os.major == 6 &&
         (os.suiteMask & (plat::host::kSuiteSmallBusiness | plat::host::kSuiteSmallBusinessRestricted)) != 0;
}
