#pragma once
// Start-up of the scan client from settings, the updates that follow policy
// changes, and the reports of the scan manager turned into alerts.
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

#include "foundation/alerts/alert_def.h"
#include "foundation/policy/policy_client.h"
#include "platform/types.h"

class CSettings;

namespace velmoran::scanclient {

// Alerts of the scan client (through the queued alert channel): id,
// severity, arguments; the last argument is always kReportProductName.
// A scan server failed: its name, the error text (severity 2 while scanning).
inline constexpr AlertDef kAlertScanServerError{200, 3, 3};
// The scan server switched: the old and the new server.
inline constexpr AlertDef kAlertScanServerSwitched{210, 2, 3};
// No scan server is active.
inline constexpr AlertDef kAlertNoScanServer{220, 3, 1};
// A scan server was connected: its name.
inline constexpr AlertDef kAlertScanServerConnected{230, 1, 2};
constexpr const char* kReportProductName = "Norvane SMTP Scanner";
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

}  // namespace velmoran::scanclient
