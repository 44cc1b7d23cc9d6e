#pragma once
// The running scan server: process-wide state, start-up, the listener and
// accept loop, and the shutdown under a 15 s watchdog.
//
// The layers above the daemon (engines, anti-spam engine, transactions,
// statistics, cleaners, database updates) come in as the program's parts
// (foundation/program/program_parts.h), listed by the program's main in
// start-up order and handed to nvavsd_main in a ServerProgram. The daemon
// calls them at these points:
//   settings read   in read_settings, after the scanning settings;
//   load            after the agent pump runs, before the started flag, the
//                   transaction pool and the listener;
//   start           once the listener is up;
//   stop (reverse)  after the control connections are closed, before the
//                   connection threads and the transaction pool are joined;
//   unload (rev.)   once the pool is joined;
//   policy changed  on the agent pump's thread, once per notification, with
//                   the changed OIDs the part declared among those the
//                   pump's re-read took (ServerChangesOf), after the
//                   settings store holds the re-read values;
//   configInfo      on a connection's thread, for the configuration text.
#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/program/policy_table.h"
#include "foundation/program/program_parts.h"
#include "foundation/svc/service_install.h"
#include "foundation/sync/sync.h"
#include "lib/scan/protocol/policy_oids.h"
#include "scan-server/daemon/policy.h"
#include "scan-server/daemon/settings.h"
#include "scan-server/net/server_net.h"
#include "standins/agent/nvma.h"

namespace nvavsd {

class FNetServer;

constexpr const char* kServiceName = "Norvane Anti-Virus Server Daemon";
constexpr const char* kServerOid = oid::kServerModule;
constexpr const char* kAlertOid = oid::kAlertSource;
constexpr const char* kDebugKey = "SOFTWARE\\Quillet\\Norvane\\Talmire\\Debug\\nvavsd";
constexpr uint32_t kShutdownWatchdogMs = 15000;

// What one policy change notification re-read or asked for: each part reads
// the bits from the OIDs it is handed and tests its own.
enum ServerChange : uint32_t {
  kBasicSettingsRead = 1u << 0,       // the basic settings
  kScanningSettingsRead = 1u << 1,    // the engines' table
  kWorkDirectoryRead = 1u << 2,       // a usable work directory (changed or not)
  kQuarantineChanged = 1u << 3,       // quarantine folder, age or size threshold
  kVirusStatisticsChanged = 1u << 4,  // top-X period or list size
  kStatisticsResetAsked = 1u << 5,    // a statistics reset request
  kSpamProxyChanged = 1u << 6,        // the spam scanner's proxy
  kAntispamChanged = 1u << 7,         // the anti-spam engine's connection
  kTrustedNetworksChanged = 1u << 8,
  kSpamMappingChanged = 1u << 9,
  // What the message pump alone re-reads (never handed to the parts).
  kIpAddressRead = 1u << 16,
  kPortNumberRead = 1u << 17,
  kQuarantineDirectoryRead = 1u << 18,
  kQuarantineMassWormsRead = 1u << 19,
  kQuarantineSizeThresholdRead = 1u << 20,
  kQuarantineIntervalRead = 1u << 21,
};
inline constexpr uint32_t kPumpReads = 0x003F0000u;

// The table of changes (foundation/program/policy_table.h), read in order:
// the first row that reaches a changed OID decides what the message pump
// re-reads and what the parts are told. A row with no flags stands for the
// statistics requests and settings the server does not follow. Each part
// declares the rows of the bits it tests.
inline constexpr velmoran::program::PolicyRow kServerPolicyTable[] = {
    {oid::kResetStart, velmoran::program::Reach::Oid, kStatisticsResetAsked},
    {oid::kResetExtStart, velmoran::program::Reach::Oid, kStatisticsResetAsked},
    {oid::kResetAck, velmoran::program::Reach::Oid, 0},
    {oid::kResetExtAck, velmoran::program::Reach::Oid, 0},
    {oid::kResetWhat, velmoran::program::Reach::Children, 0},
    {oid::kIpAddress, velmoran::program::Reach::Oid, kIpAddressRead},
    {oid::kPortNumber, velmoran::program::Reach::Oid, kPortNumberRead},
    {oid::kQuarantineDirectory, velmoran::program::Reach::Oid, kQuarantineDirectoryRead | kQuarantineChanged},
    {oid::kQuarantineMassWorms, velmoran::program::Reach::Oid, kQuarantineMassWormsRead},
    {oid::kMassWormKeywords, velmoran::program::Reach::Oid, kQuarantineMassWormsRead},
    {oid::kQuarantineSizeThreshold, velmoran::program::Reach::Oid, kQuarantineSizeThresholdRead | kQuarantineChanged},
    {oid::kQuarantineInterval, velmoran::program::Reach::Oid, kQuarantineIntervalRead | kQuarantineChanged},
    {oid::kEnginesTable, velmoran::program::Reach::Oid, kScanningSettingsRead},
    {oid::kVirusStatisticsSettings, velmoran::program::Reach::Children, kVirusStatisticsChanged},
    {oid::kWorkDirectorySettings, velmoran::program::Reach::Children, kWorkDirectoryRead},
    {oid::kUnfollowedSettings4, velmoran::program::Reach::Children, 0},
    {oid::kUnfollowedSettings10, velmoran::program::Reach::Children, 0},
    {oid::kUnfollowedSetting20, velmoran::program::Reach::Oid, 0},
    // Any other setting is a basic one; some also concern the anti-spam
    // engine and the spam scanner.
    {oid::kTrustedNetworks, velmoran::program::Reach::Oid, kBasicSettingsRead | kTrustedNetworksChanged},
    {oid::kCSDKSpamClassMapping, velmoran::program::Reach::Oid, kBasicSettingsRead | kSpamMappingChanged},
    {oid::kCSDKActionOnFailure, velmoran::program::Reach::Oid, kBasicSettingsRead},
    {oid::kAntiSpamSettings, velmoran::program::Reach::Below, kBasicSettingsRead | kAntispamChanged},
    {oid::kProxySettings, velmoran::program::Reach::Below, kBasicSettingsRead | kSpamProxyChanged | kAntispamChanged},
    {oid::kScanServerSettings, velmoran::program::Reach::Below, kBasicSettingsRead},
};
// The ServerChange bits of changed OIDs the message pump's re-read took: the
// settings the server follows and the statistics reset requests, but a
// virus statistics OID only when the values changed and a work directory
// OID only when a usable directory was read.
uint32_t ServerChangesOf(const std::vector<std::string>& oids);

// A part of the scan server program.
class ServerPart : public velmoran::program::Part {
 public:
  using Part::Part;
  // Adds what the part serves to the server configuration text
  // (FileDescription and FileVersion are already set).
  virtual void configInfo(scip::ServerConfigInfo& /*info*/) const {}
};
using ServerParts = velmoran::program::PartListOf<ServerPart>;

// What the program hands the daemon. It stays in use until nvavsd_main
// returns.
struct ServerProgram {
  // The parts, in start-up order.
  ServerParts* parts = nullptr;
  // The transaction layer given to the control connections (null: requests
  // are answered up to the point of content transfer).
  ITransactionLayer* transactionLayer = nullptr;
  // Statistics dump for "-t" (null: nothing is printed).
  std::function<bool(std::ostream&)> printStatistics;
  // The anti-spam service test of "--csdk-authenticate": 0 when it passed
  // (null: the test fails).
  std::function<int()> csdkAuthenticate;
};
// The running program (nvavsd_main's argument), and its parts (an empty
// list outside nvavsd_main).
const ServerProgram& server_program();
ServerParts& server_parts();

// Process-wide state.
extern FPolicy* g_thePolicy;
extern FNetServer* g_theNetServer;
extern HNVMAMODULE g_hModule;  // the server's registration with the agent
extern std::atomic<bool> g_bStarted;

// The FileDescription and FileVersion of the running program.
std::string server_description();
std::string server_file_version();
void set_server_version_texts(const std::string& description, const std::string& version);

int main_generic();
bool startup();
bool create_settings_objects();
bool read_settings();
int create_listen_socket(uint32_t addressNetworkOrder, uint16_t port);
int main_loop();
int accept_connection(std::string& peer);
bool beget_client(int sock, const std::string& peer);
void signal_to_die();
void shut_down();
void cleanup_server();

// The stop event is set.
bool stop_requested();
// Sets or clears the no-engines event.
void set_no_engines(bool on);
bool no_engines();
// The current listening socket (-1 when none).
int listen_socket();
// The transaction pool (null before start-up made it and after shutdown).
struct nv_thread_pool;
nv_thread_pool* transaction_pool();

// The control-connection host over the settings and events.
class FDaemonNetHost : public INetServerHost {
 public:
  ServerNetConfig netConfig() override;
  std::string serverConfigText() override;
  bool stopRequested() override;
  bool noEngines() override;
};

// Reports the service status when running as a service.
void report_status(DWORD state, DWORD waitHint);

}  // namespace nvavsd
