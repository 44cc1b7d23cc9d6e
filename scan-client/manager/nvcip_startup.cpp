#include "scan-client/manager/nvcip_startup.h"

#include "foundation/alerts/alerts.h"
#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "foundation/text/errortext.h"
#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "scan-client/manager/alerts.h"
#include "scan-client/manager/scan_manager.h"

namespace velmoran::scanclient {

namespace {

constexpr const char* kNvcipStartupModule = "nvcipstart";

uint32_t NonNegative(int32_t v) { return v < 0 ? 0u : static_cast<uint32_t>(v); }

const char* CodeText(uint32_t code) { return NvErrorTableText(NV_FACILITY_SCIP, static_cast<int32_t>(code)); }

}  // namespace

bool IsReportedScanError(uint32_t code) {
  switch (code) {
    case 1: case 2: case 3: case 7: case 10: case 11: case 12: case 13: case 18: case 19: case 20:
    case 22: case 23: case 24: case 25: case 27:
      return true;
    default:
      return false;
  }
}

void ReadScanClientSettings(CSettings& settings, PolicySession session, ScanClientSettings& out) {
  const velmoran::settings::ScipSettings scip = settings.getScipSettings();
  out.servers = scip.talmireAddress;
  out.directMode = scip.scipLocalInteractionMode != 0;
  out.sharedMemoryKB = NonNegative(scip.scipMaxSizeInMemoryData);
  out.reconnectIntervalSec = NonNegative(scip.scipRestoreConnectionInterval);
  out.connectionTimeoutSec = NonNegative(scip.scipConnectionTimeout);
  // The setting keeps its Windows form; the client works with the path it
  // names on this machine.
  const std::string& dir = scip.scipWorkingDirectory;
  out.workingDirectory = dir.empty() ? std::string() : plat::MapPath(dir).string();

  out.errorActionsRead = false;
  if (!session) return;
  ZbPolicyVar table = nullptr;
  int32_t rc = ZbpGetPolicy(session, velmoran::oid::kScipErrorTable, &table);
  if (rc != ZBP_OK || !table) {
    // No table in the policy: the store's defaults, which never let a
    // failed scan through.
    NVTRACE(kNvcipStartupModule, TRACE_WARNING, 2, "Scan-error table not read (%d): defaults apply\n", rc);
    out.errorActions = CSettings::kDefaultScipActions;
    out.errorActionsRead = rc == ZBP_E_NO_OID;
    if (table) ZbpClose(table);
    return;
  }
  for (uint32_t i = 0; i < out.errorActions.size(); ++i) {
    int32_t value = CSettings::kDefaultScipActions[i];
    if (ZbpGetCellInt(table, kScipErrorTableRow, kScipErrorTableFirstColumn + i, &value) != ZBP_OK) {
      value = CSettings::kDefaultScipActions[i];
    }
    // Kept as read: an action the client does not know fails closed there.
    out.errorActions[i] = value;
  }
  ZbpClose(table);
  out.errorActionsRead = true;
  NVTRACE(kNvcipStartupModule, TRACE_INFO, 3, "m_SrcErrorActionTable : %1d %1d %1d %1d %1d (%1d)\n",
          out.errorActions[0], out.errorActions[1], out.errorActions[2], out.errorActions[3], out.errorActions[4],
          out.errorActions[5]);
}

bool nvcip_startup(const ScanClientSettings& settings) {
  NVTRACE(kNvcipStartupModule, TRACE_INFO, 3, "nvcip_startup()\n");
  ZBSM_INIT_PARAMS p;
  p.clientType = kSmtpClientType;
  p.servers = settings.servers.c_str();
  p.defaultService = kDefaultService;
  p.connectionTimeoutSec = settings.connectionTimeoutSec;
  p.reconnectIntervalSec = settings.reconnectIntervalSec;
  p.directMode = settings.directMode;
  p.loadSharingMethod = 0;
  p.sharedMemoryDataSize = static_cast<uint64_t>(settings.sharedMemoryKB) * 1024;
  p.tempDirectory = settings.workingDirectory.c_str();
  p.reportCallback = &nvcip_report_callback;
  if (FAILED(zbsm_Init(&p))) return false;
  nvcip_update_error_actions(settings);
  return true;
}

void nvcip_shutdown() {
  try {
    zbsm_Destroy();
  } catch (...) {
  }
}

HRESULT nvcip_update_servers(const ScanClientSettings& settings, bool mandatoryReset) {
  return zbsm_Servers(settings.servers.c_str(), kDefaultService, mandatoryReset);
}

HRESULT nvcip_update_params(const ScanClientSettings& settings) {
  return zbsm_Params(settings.connectionTimeoutSec, settings.reconnectIntervalSec, settings.directMode, 0,
                     static_cast<uint64_t>(settings.sharedMemoryKB) * 1024, settings.workingDirectory.c_str());
}

void nvcip_update_error_actions(const ScanClientSettings& settings) {
  if (settings.errorActionsRead) SetSrcErrorActionTable(settings.errorActions);
}

void nvcip_report_callback(int kind, uint32_t code, const char* server, const char* second) {
  ReportScanClientEvent(kReportProductName, kind, code, server, second);
}

void ReportScanClientEvent(const char* product, int kind, uint32_t code, const char* server, const char* second) {
  const char* s = server ? server : "";
  const char* t = second ? second : "";
  switch (kind) {
    case kReportConnected:
      if (!*s) return;
      NVTRACE(kNvcipStartupModule, TRACE_INFO, 3, "REPORT : Connection was established with '%s'\n", s);
      report_event(kAlertScanServerConnected, s, product);
      return;
    case kReportConnectFailed:
      if (!*s || code == 0) return;
      NVTRACE(kNvcipStartupModule, TRACE_WARNING, 2, "REPORT : Connection failed with '%s', error %u (%s)\n", s, code,
              CodeText(code));
      report_event(kAlertScanServerError, s, CodeText(code), product);
      return;
    case kReportSwitched:
      if (!*s || !*t) return;
      NVTRACE(kNvcipStartupModule, TRACE_INFO, 3, "REPORT : Connection was switched from '%s' to '%s'\n", s, t);
      report_event(kAlertScanServerSwitched, s, t, product);
      return;
    case kReportNoServer:
      NVTRACE(kNvcipStartupModule, TRACE_ERROR, 1, "REPORT : There are no any active servers\n");
      report_event(kAlertNoScanServer, product);
      return;
    case kReportScanError:
      if (!*s || !IsReportedScanError(code)) return;
      NVTRACE(kNvcipStartupModule, TRACE_WARNING, 2, "REPORT : error %u occured during scanning on '%s', (%s)\n", code,
              s, CodeText(code));
      report_event(kAlertScanServerError.withSeverity(2), s, CodeText(code), product);
      return;
    default:
      return;
  }
}

}  // namespace velmoran::scanclient
