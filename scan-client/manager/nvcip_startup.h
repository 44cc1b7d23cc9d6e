#pragma once
// Start-up of the scan client from settings, the updates that follow policy
// changes, and the reports of the scan manager turned into alerts
// (scan-client/manager/alerts.h).
//
// The scan-client settings are the variables under oid::kScanClientSettings
// (server list, local interaction mode, in-memory data size in KB,
// reconnect interval and connection time-out in seconds, working directory),
// read through the settings store with its defaults, and the scan-error
// action row of the policy table oid::kScipErrorTable
// (foundation/policy/product_oids.h). A row that cannot be read leaves the
// actions unset, so failed scans keep failing closed.
#include <array>
#include <cstdint>
#include <string>

#include "foundation/policy/policy_client.h"
#include "platform/types.h"

class CSettings;

namespace velmoran::scanclient {

// The client type the SMTP sink announces.
constexpr uint16_t kSmtpClientType = 2;
// Row of the scan-error table and its first column.
constexpr uint32_t kScipErrorTableRow = 1;
constexpr uint32_t kScipErrorTableFirstColumn = 2;

struct ScanClientSettings {
  std::string servers;
  bool directMode = false;
  uint32_t sharedMemoryKB = 0;
  uint32_t reconnectIntervalSec = 0;
  uint32_t connectionTimeoutSec = 0;
  std::string workingDirectory;
  bool errorActionsRead = false;
  std::array<int32_t, 6> errorActions{};
};

// Takes the six values from the settings store and the error-action row
// from policy (`session` may be null: the row then stays unread).
void ReadScanClientSettings(CSettings& settings, PolicySession session, ScanClientSettings& out);

bool nvcip_startup(const ScanClientSettings& settings);
void nvcip_shutdown();
HRESULT nvcip_update_servers(const ScanClientSettings& settings, bool mandatoryReset);
HRESULT nvcip_update_params(const ScanClientSettings& settings);
void nvcip_update_error_actions(const ScanClientSettings& settings);
void nvcip_report_callback(int kind, uint32_t code, const char* server, const char* second);
// The same reports with another product text as their last argument.
void ReportScanClientEvent(const char* product, int kind, uint32_t code, const char* server, const char* second);
// Scan-error codes worth an administrator's attention (alerted by every
// scanner's report callback).
bool IsReportedScanError(uint32_t code);

}  // namespace velmoran::scanclient
