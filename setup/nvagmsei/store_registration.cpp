#include "setup/nvagmsei/store_registration.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "setup/accounts/agent_link.h"
#include "setup/common/helpers.h"
#include "setup/common/protocol.h"
#include "setup/nvagmsei/agent_state.h"
#include "setup/nvagmsei/host_checks.h"
#include "standins/exchange/infostore/vsapi.h"
#include "standins/setup-engine/nvisu/nvisu.h"

namespace velmoran::setup {

namespace reg = plat::reg;

namespace {

#define STORE_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define STORE_ERROR(...) NVTRACE(kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

constexpr const char kRoot[] = "HKEY_LOCAL_MACHINE";
constexpr int32_t kString = 1;
constexpr int32_t kDword = 4;
constexpr int32_t kStoreStopped = 1;

constexpr const char* const kVirusScanValues[] = {
    "Library", "Parameters", "Version", "BackgroundScanning", "SendRetries", "SendRetryInterval", "OpenRetryDelay",
    "Vendor", "Enabled", "OnAccessScanningRollingLowerAgeLimit", "BackgroundScanningLowerAgeLimit",
    "BackgroundScanningAttachmentMessagesOnly", "BackgroundScanningOnlyUnscanned", "ReloadNow", "ProactiveScanning",
    "ScanningThreads", "ScanTimeout", "ScanPlainText", "ScanRTF", "EnableScanDeletion"};
constexpr const char* const kSettingsValues[] = {
    "ServerPool", "IncludedExtensions", "ExcludedExtensions", "VirusInfoText", "ScanOLE", "ConnectionTimeOut",
    "RestoreConnectionInterval", "Examine", "Quarantine", "Action", "DefRLXPort", "AllowedAttachments",
    "DisallowedAttachments", "StripExamine", "StripAction", "StripNotify", "QuarantineDirectory",
    "CurrentQuarantineDirectory"};

void Write(const char* key, const char* value, const std::string& data, int32_t kind) {
  CreateRegistryEntry(kRoot, key, value, data.c_str(), kind);
}

void WriteDword(const char* key, const char* value, uint32_t data) {
  Write(key, value, std::to_string(data), kDword);
}

// The leading decimal number of `text`, 0 when there is none.
uint32_t DecimalPrefix(const char* text) {
  return text != nullptr ? static_cast<uint32_t>(strtoul(text, nullptr, 10)) : 0;
}

void DeleteValues(const reg::Key& key, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i) key.DeleteValue(names[i]);
}

// Deletes `parent`\`sub` with its values unless it has sub-keys.
void DeleteLeafKey(const std::string& parent, const char* sub) {
  reg::Key p, k;
  if (reg::Key::Open(reg::Hive::LocalMachine, parent, p) != ERROR_SUCCESS || p.OpenSubKey(sub, k) != ERROR_SUCCESS)
    return;
  std::string child;
  if (k.EnumKey(0, child) == ERROR_SUCCESS) return;
  k.Close();
  p.DeleteSubKeyTree(sub);
}

}  // namespace

uint32_t VirusScanVersion(const char* productVersion, const char* productBuild) {
  std::string version = productVersion != nullptr ? productVersion : "";
  size_t dot = version.find('.');
  uint32_t major = DecimalPrefix(version.c_str());
  uint32_t minor = dot == std::string::npos ? 0 : DecimalPrefix(version.c_str() + dot + 1);
  uint32_t build = DecimalPrefix(productBuild);
  return (major & 0x1F) << 27 | (minor & 0x7F) << 20 | (build & 0x7F) << 13;
}

int CreateVirusScanRegistryValues() {
  {
    reg::Key store;
    std::string image;
    if (reg::Key::Open(reg::Hive::LocalMachine, vsapi::kServiceKey, store) != ERROR_SUCCESS ||
        store.GetString("ImagePath", image) != ERROR_SUCCESS) {
      STORE_TRACE("'MSExchangeIS' service does not exist.\n");
      return 1;
    }
  }
  const AgentState& st = State();
  const VirusScanSettings& s = st.scan;
  const char* key = vsapi::kVirusScanKey;
  // The first value makes the key when it is missing.
  WriteDword(key, "BackgroundScanning", s.backgroundScanning);
  WriteDword(key, "OnAccessScanningRollingLowerAgeLimit", s.rollingLowerAgeLimit);
  WriteDword(key, "ScanTimeout", s.scanTimeout);
  WriteDword(key, "BackgroundScanningLowerAgeLimit", s.backgroundLowerAgeLimit);
  WriteDword(key, "BackgroundScanningAttachmentMessagesOnly", s.backgroundAttachmentMessagesOnly);
  WriteDword(key, "BackgroundScanningOnlyUnscanned", s.backgroundOnlyUnscanned);
  std::string target = TargetDir();
  if (!target.empty() && target.back() != '\\') target += '\\';
  Write(key, "Library", target + kScannerLibrary, kString);
  WriteDword(key, "OpenRetryDelay", s.openRetryDelay);
  WriteDword(key, "SendRetries", s.sendRetries);
  WriteDword(key, "SendRetryInterval", s.sendRetryInterval);
  Write(key, "Parameters", "", kString);
  std::vector<char> vendor(kMaxVendorChars + 1, '\0');
  if (!GetOidString(nullptr, oid::kScannerVendor, vendor.data(), static_cast<uint32_t>(vendor.size())))
    snprintf(vendor.data(), vendor.size(), "%s", kDefaultScannerVendor);
  Write(key, "Vendor", vendor.data(), kString);
  WriteDword(key, "Version", VirusScanVersion(st.productVersion.c_str(), st.productBuild.c_str()));
  WriteDword(key, "ProactiveScanning", s.proactiveScanning);
  WriteDword(key, "ScanPlainText", s.scanPlainText);
  WriteDword(key, "ScanRTF", s.scanRtf);
  if (st.host.installType == itNew) WriteDword(kProductKey, "AutoVersionChange", s.autoVersionChange);
  WriteDword(kProductKey, "TransportAgentInstState", 0);
  WriteDword(key, "EnableScanDeletion", s.enableScanDeletion);
  WriteDword(kTransportAvKey, "Enabled", s.transportEnabled);
  // Registered switched off: the protection service enables the scanner.
  WriteDword(key, "Enabled", 0);
  WriteDword(key, "ReloadNow", 0);
  return 1;
}

void DeleteVirusScanRegistryValues() {
  reg::Key key;
  if (reg::Key::Open(reg::Hive::LocalMachine, vsapi::kVirusScanKey, key) == ERROR_SUCCESS) {
    DeleteValues(key, kVirusScanValues, std::size(kVirusScanValues));
    reg::Key settings;
    if (key.OpenSubKey("Settings", settings) == ERROR_SUCCESS) {
      DeleteValues(settings, kSettingsValues, std::size(kSettingsValues));
      settings.Close();
      DeleteLeafKey(vsapi::kVirusScanKey, "Settings");
    }
    key.Close();
    DeleteLeafKey(vsapi::kServiceKey, "VirusScan");
  }
  reg::Key transport;
  if (reg::Key::Open(reg::Hive::LocalMachine, kTransportAvKey, transport) == ERROR_SUCCESS) {
    transport.DeleteValue("Enabled");
    transport.Close();
    DeleteLeafKey(kExchangeKey, "TransportAVAPI");
  }
}

void ReleaseVirusScanningDll(void* window) {
  reg::Key key;
  if (reg::Key::Open(reg::Hive::LocalMachine, vsapi::kVirusScanKey, key) != ERROR_SUCCESS) return;
  if (window != nullptr) NVISU_ShowProgressDialog(window, kReleaseCaption, kReleaseText);
  for (int pass = 0; pass < kReleasePasses; ++pass) {
    DWORD enabled = 0, reloadNow = 0;
    if (key.GetDword("Enabled", enabled) != ERROR_SUCCESS) {
      STORE_ERROR("Can't get 'Enabled' property\n");
      break;
    }
    if (key.GetDword("ReloadNow", reloadNow) != ERROR_SUCCESS) {
      STORE_ERROR("Can't get 'ReloadNow' property\n");
      break;
    }
    if (enabled == 0 && reloadNow == 0) break;
    if (enabled != 0 || reloadNow == 0) {
      STORE_TRACE("Try to set 'Enabled'=0, 'ReloadNow'=1\n");
      if (key.SetDword("Enabled", 0) != ERROR_SUCCESS || key.SetDword("ReloadNow", 1) != ERROR_SUCCESS) {
        STORE_ERROR("Can't set 'Enabled'=0, 'ReloadNow'=1\n");
        break;
      }
    }
    plat::SleepMs(kReleasePassMs);
    int32_t state = 0;
    if (NVISU_GetServiceStatus(0, vsapi::kServiceName, 0, &state) != 0) {
      char text[NVISU_MAX_ERROR] = {};
      NVISU_GetLastErrorMessage(text, sizeof text);
      STORE_ERROR("NVISU_GetServiceStatus(): %s\n", text);
      break;
    }
    if (state == kStoreStopped) {
      STORE_TRACE("STORE_SERVICE_NAME : SERVICE_STOPPED\n");
      break;
    }
  }
  STORE_TRACE("Done...\n");
  if (window != nullptr) NVISU_HideProgressDialog();
}

}  // namespace velmoran::setup
