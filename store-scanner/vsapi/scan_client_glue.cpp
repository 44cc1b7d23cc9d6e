#include "store-scanner/vsapi/scan_client_glue.h"

#include "foundation/settings/settings.h"
#include "foundation/trace/trace.h"
#include "scan-client/manager/nvcip_startup.h"
#include "store-scanner/vsapi/alerts.h"

namespace velmoran::storescan {

namespace {
constexpr const char* kScanClientGlueModule = "evsi";
}  // namespace

bool nvcip_startup(CSettings& settings, PolicySession session, scanclient::ContextChangedCallback contextChanged) {
  NVTRACE(kScanClientGlueModule, TRACE_INFO, 3, "nvcip_startup()\n");
  scanclient::ScanClientSettings values;
  scanclient::ReadScanClientSettings(settings, session, values);
  scanclient::ZBSM_INIT_PARAMS p;
  p.clientType = kStoreScannerClientId;
  p.servers = values.servers.empty() ? nullptr : values.servers.c_str();
  p.defaultService = scanclient::kDefaultService;
  p.connectionTimeoutSec = values.connectionTimeoutSec;
  p.reconnectIntervalSec = values.reconnectIntervalSec;
  p.directMode = values.directMode;
  p.loadSharingMethod = 0;
  p.sharedMemoryDataSize = static_cast<uint64_t>(values.sharedMemoryKB) * 1024;
  p.tempDirectory = values.workingDirectory.empty() ? nullptr : values.workingDirectory.c_str();
  p.reportCallback = &ReportConnectionEvent;
  p.contextChanged = contextChanged;
  HRESULT hr = scanclient::zbsm_Init(&p);
  scanclient::nvcip_update_error_actions(values);
  return hr == S_OK;
}

void nvcip_cleanup() { scanclient::nvcip_shutdown(); }

void nvcip_update_servers(CSettings* settings, bool mandatoryReset) {
  if (settings == nullptr) return;
  scanclient::ScanClientSettings values;
  scanclient::ReadScanClientSettings(*settings, nullptr, values);
  (void)scanclient::zbsm_Servers(values.servers.c_str(), scanclient::kDefaultService, mandatoryReset);
}

void nvcip_update_params(CSettings* settings) {
  if (settings == nullptr) return;
  scanclient::ScanClientSettings values;
  scanclient::ReadScanClientSettings(*settings, nullptr, values);
  (void)scanclient::zbsm_Params(values.connectionTimeoutSec, values.reconnectIntervalSec, values.directMode, 0,
                                static_cast<uint64_t>(values.sharedMemoryKB) * 1024,
                                values.workingDirectory.empty() ? nullptr : values.workingDirectory.c_str());
}

void nvcip_update_error_actions(CSettings* settings, PolicySession session) {
  if (settings == nullptr) return;
  scanclient::ScanClientSettings values;
  scanclient::ReadScanClientSettings(*settings, session, values);
  scanclient::nvcip_update_error_actions(values);
}

void ReportConnectionEvent(int event, uint32_t error, const char* server, const char* second) {
  scanclient::ReportScanClientEvent(alerts::kReportProductName, event, error, server, second);
}

}  // namespace velmoran::storescan
