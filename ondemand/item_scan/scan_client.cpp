#include "ondemand/item_scan/scan_client.h"

#include <string>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/text/errortext.h"
#include "ondemand/item_scan/scan_common.h"
#include "scan-client/manager/alerts.h"
#include "scan-client/manager/nvcip_startup.h"
#include "scan-client/manager/scan_manager.h"

namespace velmoran::ods {

namespace {

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

std::string ErrorText(uint32_t code) {
  char buffer[kErrorTextBuffer] = {};
  NvFormatErrorText(NV_FACILITY_SCIP, static_cast<int32_t>(code), buffer, sizeof buffer);
  return buffer;
}

}  // namespace

bool StartScanClient(const ScanClientSettings& settings) {
  const std::string port = std::to_string(settings.serverPort);
  scanclient::ZBSM_INIT_PARAMS params;
  params.clientType = kOdsClientId;
  params.servers = OrNull(settings.serverAddress);
  params.defaultService = port.c_str();
  params.connectionTimeoutSec = settings.connectionTimeout;
  params.reconnectIntervalSec = settings.reconnectInterval;
  params.directMode = settings.directMode;
  params.loadSharingMethod = 0;
  params.sharedMemoryDataSize = static_cast<uint64_t>(settings.sharedMemoryKb) * kBytesPerKilobyte;
  params.tempDirectory = OrNull(settings.tempDirectory);
  params.reportCallback = &OnScanClientEvent;
  const HRESULT hr = scanclient::zbsm_Init(&params);
  UpdateScanErrorActions(settings);
  return hr == S_OK;
}

void StopScanClient() {
  try {
    scanclient::zbsm_Destroy();
  } catch (...) {
  }
}

void UpdateScanClientParams(const ScanClientSettings& settings) {
  scanclient::zbsm_Params(settings.connectionTimeout, settings.reconnectInterval, settings.directMode, 0,
                          static_cast<uint64_t>(settings.sharedMemoryKb) * kBytesPerKilobyte,
                          OrNull(settings.tempDirectory));
}

void UpdateScanServers(const ScanClientSettings& settings, bool paramsChanged) {
  scanclient::zbsm_Servers(settings.serverAddress.c_str(), std::to_string(settings.serverPort).c_str(),
                           paramsChanged);
}

void UpdateScanErrorActions(const ScanClientSettings& settings) {
  scanclient::SetSrcErrorActionTable(settings.errorActions);
}

void OnScanClientEvent(int event, uint32_t code, const char* text1, const char* text2) {
  using namespace scanclient;
  switch (event) {
    case kReportConnected:
      NVTRACE(kTraceModule, TRACE_INFO, 3, "REPORT : Connection was established with '%s'\n", text1 ? text1 : "");
      if (text1 && *text1) noqueue::report_event(kAlertScanServerConnected, text1, kOdsProductName);
      return;
    case kReportConnectFailed:
      NVTRACE(kTraceModule, TRACE_WARNING, 2, "REPORT : Connection failed with '%s', error %u (%s)\n",
              text1 ? text1 : "", code, ErrorText(code).c_str());
      if (text1 && code != 0) noqueue::report_event(kAlertScanServerError, text1, ErrorText(code), kOdsProductName);
      return;
    case kReportSwitched:
      NVTRACE(kTraceModule, TRACE_INFO, 3, "REPORT : Connection was switched from '%s' to '%s'\n",
              text1 ? text1 : "", text2 ? text2 : "");
      if (text1 && text2) noqueue::report_event(kAlertScanServerSwitched, text1, text2, kOdsProductName);
      return;
    case kReportNoServer:
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "REPORT : There are no any active servers\n");
      noqueue::report_event(kAlertNoScanServer, kOdsProductName);
      return;
    case kReportScanError:
      NVTRACE(kTraceModule, TRACE_WARNING, 2, "REPORT : error %u occured during scanning on '%s', (%s)\n", code,
              text1 ? text1 : "", ErrorText(code).c_str());
      if (text1 && IsReportedScanError(code))
        noqueue::report_event(kAlertScanServerError.withSeverity(2), text1, ErrorText(code), kOdsProductName);
      return;
    default:
      return;
  }
}

}  // namespace velmoran::ods
