#include "setup/nvagmsei/host_checks.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "foundation/modules/version_info.h"
#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry/registry.h"
#include "setup/common/protocol.h"
#include "setup/accounts/directories.h"
#include "setup/nvagmsei/messages.h"
#include "standins/dialogs/dialogs.h"
#include "standins/exchange/infostore/vsapi.h"

namespace velmoran::setup {

namespace reg = plat::reg;

namespace {

#define HOST_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define HOST_ERROR(...) NVTRACE(kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

constexpr unsigned kHostChecksIconExclamation = 0x30;
constexpr const char kDisableCheckAgentVersion[] = "DisableCheckAgentVersion";

char g_szVendor[kVendorChars] = {};

bool StartsWithNoCase(const char* text, const char* word) {
  return strncasecmp(text, word, strlen(word)) == 0;
}

bool OwnVendor(const char* text) {
  for (const char* word : kOwnVendorWords)
    if (StartsWithNoCase(text, word)) return true;
  return false;
}

// A value of any type as text, at most `max` bytes; false when unreadable.
bool ReadVersionText(const char* keyPath, std::string& out) {
  reg::Key k;
  if (reg::Key::Open(reg::Hive::LocalMachine, keyPath, k) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (k.QueryValue("CurrentVersion", &type, &data) != ERROR_SUCCESS || data.size() > kMaxVersionBytes) return false;
  if (reg::DecodeString(type, data.data(), data.size(), out) != ERROR_SUCCESS)
    out.assign(data.begin(), data.end());
  return true;
}

}  // namespace

int isCluster(const char* name) { return IsClusterNode(OpenClusterError(name)) ? 1 : 0; }

int CheckExchangeVersion(HostFacts& facts) {
  DWORD major = 0, minor = 0, build = 0;
  bool read = false;
  const char* arch = std::getenv(kWow64ArchitectureVariable);
  if (arch == nullptr) {
    HOST_ERROR("'PROCESSOR_ARCHITEW6432' Environment Variable is not specified\n");
  } else if (strncasecmp(arch, "AMD64", 5) != 0) {
    HOST_ERROR("Unexpected 'PROCESSOR_ARCHITEW6432' Environment Variable : '%s'\n", arch);
  } else {
    reg::Key k;
    if (reg::Key::Open(reg::Hive::LocalMachine, kExchangeSetupKey, k) == ERROR_SUCCESS ||
        reg::Key::Open(reg::Hive::LocalMachine, kExchange14SetupKey, k) == ERROR_SUCCESS) {
      DWORD type = 0;
      std::vector<uint8_t> data;
      if (k.QueryValue("MsiProductMajor", &type, &data) == ERROR_SUCCESS && type == reg::REG_DWORD &&
          reg::DecodeDword(type, data.data(), data.size(), major) == ERROR_SUCCESS) {
        read = true;
        if (k.GetDword("MsiProductMinor", minor) != ERROR_SUCCESS) HOST_ERROR("Cannot read MsiProductMinor\n");
        (void)k.GetDword("NewestBuild", build);
      }
    }
  }
  if (read && major >= kFirstExchangeMajor) {
    facts.exchangeMajor = major;
    facts.exchangeMinor = minor;
    facts.exchangeBuild = build;
    HOST_TRACE("Microsoft Exchange Server %u.%u.%u is installed.\n", major, minor, build);
    return 1;
  }
  HOST_ERROR("Microsoft Exchange Server is not installed.\n");
  agent::SetLastErrorMessage(kMsgNoExchange);
  return 0;
}

int CheckExchangeInterfaces(const HostFacts& facts, const std::string& caption,
                            const std::function<HRESULT()>& createRecord) {
  try {
    const HRESULT hr = createRecord ? createRecord() : 0;
    if (hr >= 0) return 1;
    HOST_ERROR("CoCreateInstance(_Record) Failed 0x%08X\n", static_cast<unsigned>(hr));
    if (facts.cluster != 0 || hr == E_ACCESSDENIED) return 1;
    if (report_msg_box(kMsgNoExchangeInterfaces, 0, caption.c_str(), nullptr,
                       dlg::MB_YESNO | kHostChecksIconExclamation, 0, nullptr) == dlg::IDYES)
      return 1;
    HOST_TRACE("An user has chosen the terminate installation.\n");
    agent::SetLastErrorMessage(kMsgInstallStopped);
    return 0;
  } catch (...) {
    HOST_ERROR("***EXCEPTION!!!\n");
    return 0;
  }
}

int32_t DetectAgentInstallType(const std::string& setupIni, const std::string& settingsSection, char* buffer,
                               size_t size, HostFacts& facts) {
  int32_t type = itNew;
  std::string oldVersion, current;
  if (plat::ini::GetInt(setupIni, settingsSection, kDisableCheckAgentVersion, 0) == 1) {
    HOST_TRACE("Skip checking Agent's version. Assumed as new installation.\n");
  } else {
    if (ReadVersionText(kProductKey, current)) type = itUpdate;
    if (type == itNew && ReadVersionText(kOldAgentKey, oldVersion)) type = itUpgrade;
  }
  if (buffer != nullptr && size > 0) {
    memset(buffer, 0, size);
    if (type == itUpgrade) memcpy(buffer, oldVersion.data(), std::min(oldVersion.size(), size - 1));
  }
  facts.installType = type;
  return type;
}

const char* CheckCompetitorVsapiDll() {
  if (g_szVendor[0] == '\0') {
    reg::Key k;
    std::string library;
    if (reg::Key::Open(reg::Hive::LocalMachine, vsapi::kVirusScanKey, k) == ERROR_SUCCESS &&
        k.GetString("Library", library) == ERROR_SUCCESS && !library.empty() &&
        GetPathKind(library.c_str()) > 0) {
      std::string vendor;
      if (k.GetString("Vendor", vendor) == ERROR_SUCCESS) {
        vendor.resize(std::min(vendor.size(), kVendorChars - 1));
        memcpy(g_szVendor, vendor.c_str(), vendor.size() + 1);
      }
      if (g_szVendor[0] == '\0' || !OwnVendor(g_szVendor)) {
        NvVersionInfo info(library);
        const char* product = info.GetProductName();
        const char* company = info.GetCompanyName();
        const char* named = product != nullptr && product[0] != '\0' ? product : company;
        if (named != nullptr && named[0] != '\0') snprintf(g_szVendor, sizeof g_szVendor, "%s", named);
        if (g_szVendor[0] == '\0') snprintf(g_szVendor, sizeof g_szVendor, "%s", kUnknownVendor);
      }
    }
  }
  if (g_szVendor[0] == '\0' || OwnVendor(g_szVendor)) return nullptr;
  return g_szVendor;
}

void ResetCompetitorForTests() { g_szVendor[0] = '\0'; }

int GetPathKind(const char* path) {
  struct stat st {};
  if (path == nullptr || stat(plat::MapPath(path).c_str(), &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return 2;
  if (S_ISREG(st.st_mode)) return 1;
  return -1;
}

}  // namespace velmoran::setup
