#include "store-scanner/vsapi/registration.h"

#include <cstdio>

#include "foundation/text/system.h"
#include "foundation/trace/trace.h"
#include "standins/exchange/infostore/vsapi.h"

namespace velmoran::storescan {

namespace {

constexpr const char* kRegistrationModule = "evsi";
using plat::reg::Hive;
using plat::reg::Key;

LONG OpenOrCreate(const char* path, Key& key) {
  LONG rc = Key::Open(Hive::LocalMachine, path, key);
  if (rc == ERROR_FILE_NOT_FOUND) rc = Key::Create(Hive::LocalMachine, path, key);
  return rc;
}

void KeepOrWrite(const Key& key, const char* name, DWORD value) {
  DWORD existing = 0;
  if (!ReadRegNumericValue(key, name, existing)) SetRegNumericValue(key, name, value);
}

}  // namespace

std::string VersionText(uint32_t v) {
  char text[48];
  std::snprintf(text, sizeof text, "%u.%u.%u cnt=%u", v >> 27, (v >> 20) & 0x7Fu, (v >> 13) & 0x7Fu, v & 0x1FFFu);
  return text;
}

uint32_t VersionFromStored(bool haveStored, uint32_t stored) {
  if (haveStored && (stored & kGenerationMask) == (kBaseVersion & kGenerationMask)) return kBaseVersion | stored;
  return kBaseVersion;
}

bool SetRegNumericValue(const Key& key, const char* name, DWORD value) {
  NVTRACE(kRegistrationModule, TRACE_INFO, 5, "SetRegNumericValue(%s,%u)\n", name, value);
  return key.SetDword(name, value) == ERROR_SUCCESS;
}

bool ReadRegNumericValue(const Key& key, const char* name, DWORD& value) {
  return key.GetDword(name, value) == ERROR_SUCCESS;
}

uint32_t RegisterServer(const std::string& libraryPath) {
  NVTRACE(kRegistrationModule, TRACE_INFO, 1, "DllRegisterServer()\n");
  if (!NvIsExchangeISInstalled()) {
    NVTRACE(kRegistrationModule, TRACE_INFO, 1, "DllRegisterServer() skipped\n");
    return 0;
  }
  if (libraryPath.empty()) {
    NVTRACE(kRegistrationModule, TRACE_ERROR, 1, "GetModuleFileName(g_hModule) Failed : %u\n", ERROR_FILE_NOT_FOUND);
    return ERROR_FILE_NOT_FOUND;
  }
  Key scan;
  LONG rc = OpenOrCreate(vsapi::kVirusScanKey, scan);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kRegistrationModule, TRACE_ERROR, 1, "RegCreateKeyEx(VirusScan) Failed : %u\n", static_cast<unsigned>(rc));
    return static_cast<uint32_t>(rc);
  }
  NVTRACE(kRegistrationModule, TRACE_INFO, 5, "SetRegNumericValue(%s,%s)\n", "Library", libraryPath.c_str());
  scan.SetString("Library", libraryPath);
  for (const RegistryDefault& d : kVirusScanDefaults) KeepOrWrite(scan, d.name, d.value);
  DWORD enabled = 0;
  if (!ReadRegNumericValue(scan, "Enabled", enabled)) enabled = 0;
  SetRegNumericValue(scan, "Enabled", 1);
  if (enabled == 0) SetRegNumericValue(scan, "ReloadNow", 1);
  scan.Close();

  Key product;
  rc = OpenOrCreate(kProductKey, product);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kRegistrationModule, TRACE_ERROR, 1, "RegCreateKeyEx(NVAVAMSE_REGKEY_NAME) Failed : %u\n",
            static_cast<unsigned>(rc));
    return static_cast<uint32_t>(rc);
  }
  KeepOrWrite(product, "AutoVersionChange", 1);
  product.Close();

  Key transport;
  rc = OpenOrCreate(kTransportAvKey, transport);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kRegistrationModule, TRACE_ERROR, 1, "RegCreateKeyEx(TransportAVAPI) Failed : %u\n",
            static_cast<unsigned>(rc));
    return static_cast<uint32_t>(rc);
  }
  KeepOrWrite(transport, "Enabled", 0);
  return 0;
}

uint32_t UnregisterServer() {
  NVTRACE(kRegistrationModule, TRACE_INFO, 1, "DllUnregisterServer()\n");
  Key scan;
  if (Key::Open(Hive::LocalMachine, vsapi::kVirusScanKey, scan) == ERROR_SUCCESS) {
    SetRegNumericValue(scan, "Enabled", 0);
    SetRegNumericValue(scan, "ReloadNow", 1);
  }
  return 0;
}

void ReadVersionAndVendor(uint32_t& version, std::string& vendor) {
  version = kBaseVersion;
  vendor = kDefaultVendor;
  Key scan;
  LONG rc = Key::Open(Hive::LocalMachine, vsapi::kVirusScanKey, scan);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kRegistrationModule, TRACE_WARNING, 2, "RegOpenKeyEx(VirusScan) Failed : %d\n", static_cast<int>(rc));
    return;
  }
  DWORD stored = 0;
  bool have = ReadRegNumericValue(scan, "Version", stored);
  version = VersionFromStored(have, stored);
  std::string name;
  if (scan.GetString("Vendor", name) == ERROR_SUCCESS) vendor = name.substr(0, kVendorMaxChars);
}

uint32_t ContextChanged() {
  Key scan;
  LONG rc = OpenOrCreate(vsapi::kVirusScanKey, scan);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kRegistrationModule, TRACE_ERROR, 1, "RegCreateKeyEx(VirusScan) Failed : %u\n", static_cast<unsigned>(rc));
    return static_cast<uint32_t>(rc);
  }
  Key product;
  rc = OpenOrCreate(kProductKey, product);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kRegistrationModule, TRACE_ERROR, 1, "RegCreateKeyEx(NVAVAMSE_REGKEY_NAME) Failed : %u\n",
            static_cast<unsigned>(rc));
    return static_cast<uint32_t>(rc);
  }
  DWORD value = 0;
  if (ReadRegNumericValue(product, "AutoVersionChange", value) && value == 0) {
    NVTRACE(kRegistrationModule, TRACE_INFO, 3, "'%s' is switched off\n", "AutoVersionChange");
    return 0;
  }
  if (ReadRegNumericValue(scan, "ReloadNow", value) && value != 0) {
    NVTRACE(kRegistrationModule, TRACE_INFO, 3, "'%s' is already signaled\n", "ReloadNow");
    return 0;
  }
  DWORD stored = 0;
  bool have = ReadRegNumericValue(scan, "Version", stored);
  uint32_t version = VersionFromStored(have, stored) + 1;
  NVTRACE(kRegistrationModule, TRACE_INFO, 1, "NEW VERSION : %s\n", VersionText(version).c_str());
  SetRegNumericValue(scan, "Version", version);
  SetRegNumericValue(scan, "ReloadNow", 1);
  return 0;
}

}  // namespace velmoran::storescan
