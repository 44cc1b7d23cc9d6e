#pragma once
// The running scan server: process-wide state, start-up, the listener and
// accept loop, and the shutdown under a 15 s watchdog.
//
// The layers above the daemon (engines, transactions, statistics, cleaners,
// database updates) plug in through the DaemonExtensions the program passes
// to nvavsd_main; every hook may stay empty.
#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "foundation/sync/sync.h"
#include "scan-server/daemon/policy.h"
#include "scan-server/daemon/settings.h"
#include "foundation/svc/service_install.h"
#include "scan-server/net/server_net.h"
#include "scan-server/protocol/policy_oids.h"
#include "standins/agent/nvma.h"

namespace nvavsd {

class FNetServer;

constexpr const char* kServiceName = "Norvane Anti-Virus Server Daemon";
constexpr const char* kServerOid = oid::kServerModule;
constexpr const char* kAlertOid = oid::kAlertSource;
constexpr const char* kDebugKey = "SOFTWARE\\Quillet\\Norvane\\Talmire\\Debug\\nvavsd";
constexpr uint32_t kShutdownWatchdogMs = 15000;

// What the program adds to the daemon. Each hook runs on the thread named.
struct DaemonExtensions {
  // Start-up, after the message pump: load the engine modules; 0 on success.
  // Set the no-engines event (set_no_engines) when none works.
  std::function<int()> loadEngines;
  // Shutdown: unload them (after the pools are joined).
  std::function<void()> unloadEngines;
  // After every read of the settings (start-up, "-s", "-t"): hand them on.
  std::function<void()> settingsRead;
  // The transaction layer given to the control connections (null: requests
  // are answered up to the point of content transfer). It must outlive the
  // run.
  ITransactionLayer* transactionLayer = nullptr;
  // Fills what the server configuration text reports of engines and
  // statistics (FileDescription and FileVersion are already set).
  std::function<void(scip::ServerConfigInfo&)> configInfo;
  // Start-up after the listener (cleaners, database updates, statistics) and
  // shutdown before the pool is joined. Both optional.
  std::function<void()> startServices;
  std::function<void()> stopServices;
  // Statistics dump for "-t" (null: nothing is printed).
  std::function<bool(FPolicy&, std::ostream&)> printStatistics;
  // The anti-spam service test of "--csdk-authenticate": 0 when it passed
  // (null: the test fails).
  std::function<int()> csdkAuthenticate;

  // Policy changes while running, on the agent pump's thread, after the
  // settings store holds the re-read values:
  // the basic settings (the engine layer takes its share of them);
  std::function<void()> basicSettingsChanged;
  // a usable work directory was re-read (modules take their settings again,
  // the work-directory cleaner its interval);
  std::function<void()> workDirectoryChanged;
  // the quarantine folder, age or size threshold (the quarantine cleaner);
  std::function<void()> quarantineSettingsChanged;
  // the virus statistics' period or list size (the top-X list is rebuilt);
  std::function<void()> virusStatisticsSettingsChanged;
  // a statistics reset request: 1 reset, 0 nothing asked, -1 failed;
  std::function<int()> resetStatistics;
  // the spam scanner's proxy, the anti-spam engine's settings, its trusted
  // networks and its spam mapping table.
  std::function<void()> spamProxyChanged;
  std::function<void()> antispamSettingsChanged;
  std::function<void()> trustedNetworksChanged;
  std::function<void()> spamMappingChanged;
};
// The extensions of the running program (nvavsd_main's argument; none
// outside it).
const DaemonExtensions& daemon_extensions();

// Process-wide state.
extern FPolicy* g_thePolicy;
extern FNetServer* g_theNetServer;
extern HNVMAMODULE g_hModule;  // the server's registration with the agent
extern std::atomic<bool> g_bStarted;
extern bool g_serviceMode;
extern plat::svc::SERVICE_STATUS_HANDLE g_serviceStatusHandle;

// The FileDescription and FileVersion of the running program.
std::string server_description();
std::string server_file_version();
void set_server_version_texts(const std::string& description, const std::string& version);

int main_generic(int argc, char** argv);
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
