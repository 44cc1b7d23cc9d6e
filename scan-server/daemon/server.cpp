#include "scan-server/daemon/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/crash/crash_handler.h"
#include "foundation/program/program_frame.h"
#include "foundation/svc/service_install.h"
#include "foundation/text/errortext.h"
#include "foundation/text/lang.h"
#include "foundation/threads/nv_thread.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/antiflood.h"
#include "lib/scan/protocol/sockets.h"
#include "platform/paths.h"
#include "platform/timers/clock.h"
#include "scan-server/daemon/alerts.h"
#include "scan-server/daemon/message_pump.h"
#include "scan-server/net/client_handler.h"
#include "scan-server/net/thread_pool.h"
#include "scan-server/transactions/transaction.h"

namespace nvavsd {

FNetServer* g_theNetServer = nullptr;
HNVMAMODULE g_hModule = nullptr;
std::atomic<bool> g_bStarted{false};

namespace {

constexpr const char* kServerModule = "nvavsd";

// Read by every thread, replaced only before the threads start and after
// they are joined; atomic so that a late signal never races the clean-up.
std::atomic<HANDLE> g_hStopEvent{nullptr};
std::atomic<HANDLE> g_hNoEnginesEvent{nullptr};
nv_thread_pool* g_transactionPool = nullptr;
HANDLE g_renameThread = nullptr;
FDaemonNetHost g_netHost;

std::mutex g_listenLock;
int g_listenSocket = -1;

std::mutex g_versionLock;
std::string g_description = "Norvane Talmire Daemon";
std::string g_fileVersion;

std::string PortText() { return std::to_string(g_theSettings != nullptr ? g_theSettings->getPortNumber() : kDefaultScanServerPort); }

void nvpxs4dpgRenameHandlerThread(void*);

}  // namespace

std::string server_description() {
  std::lock_guard<std::mutex> l(g_versionLock);
  return g_description;
}
std::string server_file_version() {
  std::lock_guard<std::mutex> l(g_versionLock);
  return g_fileVersion;
}
void set_server_version_texts(const std::string& description, const std::string& version) {
  std::lock_guard<std::mutex> l(g_versionLock);
  g_description = description;
  g_fileVersion = version;
}

bool stop_requested() {
  HANDLE h = g_hStopEvent.load();
  return h != nullptr && plat::WaitForSingle(h, 0) == WAIT_OBJECT_0;
}

void set_no_engines(bool on) {
  HANDLE h = g_hNoEnginesEvent.load();
  if (h == nullptr) return;
  if (on)
    plat::SetEvent(h);
  else
    plat::ResetEvent(h);
}

bool no_engines() {
  HANDLE h = g_hNoEnginesEvent.load();
  return h != nullptr && plat::WaitForSingle(h, 0) == WAIT_OBJECT_0;
}

nv_thread_pool* transaction_pool() { return g_transactionPool; }

int listen_socket() {
  std::lock_guard<std::mutex> l(g_listenLock);
  return g_listenSocket;
}

void report_status(DWORD state, DWORD waitHint) {
  // Only as the service (the frame's handle).
  if (const auto status = velmoran::program::ServiceStatusHandle(); status != 0)
    set_service_status(status, state, 0, 0, waitHint);
}

ServerNetConfig FDaemonNetHost::netConfig() {
  ServerNetConfig c;
  if (g_theSettings == nullptr) return c;
  SettingsValues v = g_theSettings->snapshot();
  c.keepAliveTimeoutSec = static_cast<int>(v.keepAliveTimeout);
  c.messageDeadlineSec = static_cast<int>(v.messageDeadline);
  c.sendTimeoutSec = static_cast<int>(v.sendTimeout);
  c.recvTimeoutSec = static_cast<int>(v.recvTimeout);
  c.localInteractionMode = static_cast<uint16_t>(v.localInteractionMode);
  c.acceptConnectionsFrom = v.acceptConnections;
  return c;
}

std::string FDaemonNetHost::serverConfigText() {
  scip::ServerConfigInfo info;
  info.productName = server_description();
  info.fileVersion = server_file_version();
  server_parts().forEach([&info](const ServerPart& p) { p.configInfo(info); });
  return scip::BuildServerConfigText(info);
}

bool FDaemonNetHost::stopRequested() { return stop_requested(); }
bool FDaemonNetHost::noEngines() { return no_engines(); }

namespace {

void detached_shutdown(void* arg);

}  // namespace

int main_generic() {
  g_hStopEvent = plat::CreateEvent(true, false);
  g_hNoEnginesEvent = plat::CreateEvent(true, false);
  g_bStarted = false;
  NVTRACE(kServerModule, TRACE_INFO, 1, "Starting up...\n");
  if (startup()) {
    report_status(plat::svc::SERVICE_RUNNING, 0);
    noqueue::report_event(alerts::kStarted, server_description().c_str());
    g_renameThread = nv_thread_create(&nvpxs4dpgRenameHandlerThread, nullptr, false);
    if (g_renameThread == nullptr)
      NVTRACE(kServerModule, TRACE_ERROR, 1, "Cannot create a thread 'nvpxs4dpgRenameHandlerThread'\n");
    nv_thread_yield();
    main_loop();
  } else {
    NVTRACE(kServerModule, TRACE_ERROR, 1, "Fatal error: Couldn't start up\n");
  }
  noqueue::report_event(alerts::kStopping, server_description().c_str());

  HANDLE done = plat::CreateEvent(true, false);
  HANDLE threadDone = done != nullptr ? plat::DuplicateHandle(done) : nullptr;
  if (done == nullptr || threadDone == nullptr) {
    NVTRACE(kServerModule, TRACE_ERROR, 1, "Cannot create an event\n");
  } else if (nv_thread_create(&detached_shutdown, threadDone, true) == nullptr) {
    NVTRACE(kServerModule, TRACE_ERROR, 1, "Cannot spawn a thread to shutdown\n");
    plat::CloseHandle(threadDone);
  } else {
    NVTRACE(kServerModule, TRACE_INFO, 1, "Waiting for detached shutdown is complete...\n");
    bool ok = plat::WaitForSingle(done, kShutdownWatchdogMs) == WAIT_OBJECT_0;
    NVTRACE(kServerModule, TRACE_INFO, 1, "Detached shutdown is complete with *%s*...\n",
            ok ? "success" : "timeout/failure");
    plat::CloseHandle(done);
    if (ok) return 0;
  }
  NVTRACE(kServerModule, TRACE_ERROR, 1, "Giving up. Emergency exit\n");
  std::fflush(nullptr);
  _exit(1);
}

bool create_settings_objects() {
  if (g_thePolicy == nullptr) g_thePolicy = new FPolicy(g_hModule);
  if (g_theSettings == nullptr) g_theSettings = new CSettings(g_thePolicy);
  return true;
}

bool read_settings() {
  NVTRACE(kServerModule, TRACE_INFO, 1, "read_settings()\n");
  CSettings& s = *g_theSettings;
  s.updateBasicSettings();
  s.updateLanguage();
  s.readSettingsForScanning();
  server_parts().settingsRead();
  if (!s.updateWorkingDirectory()) return false;
  s.updateWorkDirCleanInterval();
  s.updateWorkDirFreeSpaceLimit();
  s.updateIpAddress();
  s.updatePortNumber();
  s.updateQuarantineDirectory();
  s.updateQuarantineMassWorms();
  s.updateQuarantineSizeThreshold();
  s.updateQuarantineInterval();
  s.updateVirStatsSettings();
  // Virus Alerting holds from the start, not only after a change.
  s.updateSendVirusAlerts();
  s.dump(nullptr);
  return true;
}

bool startup() {
  NVTRACE(kServerModule, TRACE_INFO, 1, "startup()\n");
  CrashHandlerInit(nullptr, kDebugKey);
  if (const auto status = velmoran::program::ServiceStatusHandle();
      status != 0 && !set_service_status(status, plat::svc::SERVICE_RUNNING, 0, 0, 0))
    return false;
  if (!initLangSupport()) {
    NVTRACE(kServerModule, TRACE_ERROR, 1, "Failed initializing localization support\n");
    return false;
  }
  setUserLanguage(kAlertOid, kDefaultLanguage);
  loadOIDNamesTable();
  noqueue::SetRecordMarker(42);
  noqueue::report_init(g_hModule, server_description().c_str(), kAlertOid);
  noqueue::report_event(alerts::kStarting, server_description().c_str());
  if (!create_settings_objects()) return false;
  g_theNetServer = new FNetServer(g_netHost, server_program().transactionLayer);
  if (!read_settings()) {
    NVTRACE(kServerModule, TRACE_WARNING, 1, "Couldn't read settings. Use with default ones\n");
    noqueue::report_event(alerts::kSettingsNotRead);
  }
  g_theAntiFlooder = new FAntiFlood(static_cast<int32_t>(g_theSettings->getMaxConnections()),
                                    static_cast<int32_t>(g_theSettings->getMaxConnectionsPerHost()));
  std::string language = g_theSettings->getLanguage();
  setUserLanguage(kAlertOid, language.empty() ? kDefaultLanguage : language.c_str());
  if (stop_requested()) {
    NVTRACE(kServerModule, TRACE_INFO, 1, "Got signal to die\n");
    return false;
  }
  if (!register_verctrl_handler(g_hModule)) NVTRACE(kServerModule, TRACE_WARNING, 1, "Couldn't register with VCH\n");
  if (!register_conf_handler()) NVTRACE(kServerModule, TRACE_WARNING, 1, "Couldn't register with ZOV\n");
  NVTRACE(kServerModule, TRACE_INFO, 1, "Run main message pump...\n");
  if (!run_message_pump()) {
    NVTRACE(kServerModule, TRACE_ERROR, 1, "Fatal error: Couldn't start main message pump\n");
    return false;
  }
  if (!server_parts().load()) return false;
  if (stop_requested()) {
    NVTRACE(kServerModule, TRACE_INFO, 1, "Got signal to die\n");
    return false;
  }
  g_bStarted = true;
  int n = static_cast<int>(g_theSettings->getMaxConcurrentTransactions());
  g_transactionPool = nv_thread_pool_create(std::min(5, n), n, 0);
  if (g_transactionPool == nullptr) {
    NVTRACE(kServerModule, TRACE_ERROR, 1, "Cannot create the thread pool\n");
    return false;
  }
  nv_thread_pool_set_peer_share(g_transactionPool, g_theSettings->getPoolSharePerPeer());
  // Work files of an earlier run that was killed go before this run makes
  // its own.
  RemoveLeftoverWorkFiles(g_theSettings->getWorkingDirectory());
  NVTRACE(kServerModule, TRACE_INFO, 1, "Creating listening socket...\n");
  if (create_listen_socket(g_theSettings->getIpAddress(), g_theSettings->getPortNumber()) != 0) {
    NVTRACE(kServerModule, TRACE_ERROR, 1, "Cannot create a listening socket\n");
    return false;
  }
  return server_parts().start();
}

int create_listen_socket(uint32_t address, uint16_t port) {
  NVTRACE(kServerModule, TRACE_INFO, 1, "create_listen_socket()\n");
  int old = listen_socket();
  sockaddr_in bound{};
  bool haveOld = old >= 0 && socket_local_name(old, &bound, nullptr) == 0;
  if (haveOld && bound.sin_addr.s_addr == address && ntohs(bound.sin_port) == port) {
    NVTRACE(kServerModule, TRACE_WARNING, 1, "Attemped to create a listen socket on the same ip_address:port\n");
    return 0;
  }
  bool reuse = haveOld && ntohs(bound.sin_port) == port;
  // Linux refuses a bind while connections of an earlier listener on the port
  // linger in TIME_WAIT, which the server's own platform allows; SO_REUSEADDR
  // gives that behaviour and still refuses a port that another socket listens
  // on. So the listener always takes it here.
  bool previous = set_socket_reuse_address(true);
  NVTRACE(kServerModule, TRACE_INFO, 1, "Creating a new listening socket (reuse_addr=%d)...\n", reuse ? 1 : 0);
  int sock = socket_listen(make_socket_address(address, port), 50);
  int error = socket_last_error();
  set_socket_reuse_address(previous);
  if (sock < 0) {
    NVTRACE(kServerModule, TRACE_ERROR, 1, "Cannot create listen socket\n");
    if (error == WSAEADDRINUSE) {
      noqueue::report_event(alerts::kPortInUse, PortText().c_str(), server_description().c_str());
    } else {
      char text[251] = {};
      NvFormatErrorText(NV_FACILITY_SOCKET, error, text, sizeof(text));
      noqueue::report_event(alerts::kSocketFailed, text);
    }
    return -1;
  }
  std::string local = socket_local_address_text(sock);
  noqueue::report_event(alerts::kListening, server_description().c_str(), local.c_str(), PortText().c_str());
  std::lock_guard<std::mutex> l(g_listenLock);
  if (g_listenSocket >= 0) {
    NVTRACE(kServerModule, TRACE_INFO, 1, "Closing the current listening socket...\n");
    // Shutting it down wakes the accept loop, which then takes the new one.
    socket_shutdown(g_listenSocket);
    socket_close(g_listenSocket);
  }
  g_listenSocket = sock;
  return 0;
}

int main_loop() {
  NVTRACE(kServerModule, TRACE_INFO, 1, "main_loop()\n");
  for (;;) {
    if (stop_requested()) {
      NVTRACE(kServerModule, TRACE_INFO, 1, "Got signal to die\n");
      break;
    }
    int sock = listen_socket();
    if (sock < 0) {
      if (create_listen_socket(g_theSettings->getIpAddress(), g_theSettings->getPortNumber()) != 0) {
        NVTRACE(kServerModule, TRACE_ERROR, 1, "Cannot create a listen socket\n");
        break;
      }
      continue;
    }
    SocketSet readSet;
    readSet.add(sock);
    int rc = socket_select(&readSet, nullptr, nullptr, -1);
    if (stop_requested()) {
      NVTRACE(kServerModule, TRACE_INFO, 1, "Got signal to die\n");
      break;
    }
    if (rc < 0) {
      NVTRACE(kServerModule, TRACE_ERROR, 1, "SelectSocket returned %d, error %d\n", rc, socket_last_error());
      continue;
    }
    if (readSet.contains(sock)) {
      NVTRACE(kServerModule, TRACE_INFO, 1, "Got incoming connection\n");
      std::string peer;
      int client = accept_connection(peer);
      if (client >= 0) beget_client(client, peer);
    }
  }
  std::lock_guard<std::mutex> l(g_listenLock);
  if (g_listenSocket >= 0) {
    socket_close(g_listenSocket);
    g_listenSocket = -1;
  }
  return 0;
}

int accept_connection(std::string& peer) {
  int listen = listen_socket();
  int sock = socket_accept(listen);
  if (sock < 0) {
    NVTRACE(kServerModule, TRACE_ERROR, 1, "Failed to accept connection with error: %d\n", socket_last_error());
    return -1;
  }
  NVTRACE(kServerModule, TRACE_INFO, 1, "Accepted the incoming connection from %s\n",
          socket_peer_address_text(sock).c_str());
  // Allowed hosts (exact addresses and ranges) and the anti-flood limits.
  if (!g_theNetServer->admitConnection(sock, peer)) return -1;
  return sock;
}

bool beget_client(int sock, const std::string& peer) {
  NVTRACE(kServerModule, TRACE_INFO, 1, "beget_client()\n");
  return g_theNetServer->begetClient(sock, peer);
}

void signal_to_die() {
  NVTRACE(kServerModule, TRACE_INFO, 1, "signal_to_die()\n");
  if (HANDLE h = g_hStopEvent.load()) plat::SetEvent(h);
  std::lock_guard<std::mutex> l(g_listenLock);
  // The accept loop closes the socket once it has left its wait; shutting it
  // down here is what wakes that wait.
  if (g_listenSocket >= 0) socket_shutdown(g_listenSocket);
}

namespace {

// Every thread the server started is joined before the shared objects go;
// false when the watchdog's time ran out first.
bool ShutDownWithin(uint64_t deadline) {
  NVTRACE(kServerModule, TRACE_INFO, 1, "shut_down()\n");
  signal_to_die();
  // Policy changes and update requests end before the services they call go.
  wait_for_pump_handlers();
  report_status(plat::svc::SERVICE_STOP_PENDING, 2000);
  NVTRACE(kServerModule, TRACE_INFO, 1, "Unregister from VCH...\n");
  unregister_verctrl_handler(g_hModule);
  NVTRACE(kServerModule, TRACE_INFO, 1, "Unregister from ZOV...\n");
  unregister_conf_handler();
  bool joined = true;
  if (g_theNetServer != nullptr) {
    NVTRACE(kServerModule, TRACE_INFO, 1, "Closing control connections with clients...\n");
    g_theNetServer->closeControlConnections();
  }
  server_parts().stop();
  // The connection threads queue transaction jobs: they end before the pool
  // stops taking jobs, so none is queued on a stopped or freed pool.
  if (g_theNetServer != nullptr && !g_theNetServer->joinClientThreads(plat::RemainingMs(deadline))) joined = false;
  if (g_transactionPool != nullptr) {
    // A job discarded from the queue would keep its references: the jobs of
    // the dropped transactions run (and end at once) before the shutdown.
    while (joined && nv_thread_pool_get_stats(g_transactionPool).queued > 0 && plat::RemainingMs(deadline) > 0)
      plat::SleepMs(10);
    NVTRACE(kServerModule, TRACE_INFO, 1, "Shutdown the pool of transaction handler threads...\n");
    nv_thread_pool_shutdown(g_transactionPool);
    NVTRACE(kServerModule, TRACE_INFO, 1, "Wait while transaction handler threads get terminated...\n");
    nv_thread_pool_join(g_transactionPool);
    // With a connection thread still alive the pool stays: the watchdog ends
    // the process instead.
    if (joined) {
      nv_thread_pool_destroy(g_transactionPool);
      g_transactionPool = nullptr;
    }
  }
  report_status(plat::svc::SERVICE_STOP_PENDING, 5000);
  server_parts().unload();
  if (g_renameThread != nullptr) {
    nv_thread_join(g_renameThread);
    g_renameThread = nullptr;
  }
  report_status(plat::svc::SERVICE_STOP_PENDING, 2000);
  plat::SleepMs(1000);
  NVTRACE(kServerModule, TRACE_INFO, 1, "Stop message pump...\n");
  stop_message_pump();
  if (!join_message_pump(plat::RemainingMs(deadline))) joined = false;
  return joined;
}

void detached_shutdown(void* arg) {
  HANDLE done = static_cast<HANDLE>(arg);
  NVTRACE(kServerModule, TRACE_INFO, 1, "detached_shutdown()\n");
  uint64_t deadline = plat::DeadlineAfter(kShutdownWatchdogMs);
  if (!ShutDownWithin(deadline)) {
    // Threads still run: freeing now would pull objects from under them; the
    // watchdog ends the process instead.
    plat::CloseHandle(done);
    return;
  }
  noqueue::report_event(alerts::kStopped, server_description().c_str());
  cleanup_server();
  plat::SetEvent(done);
  plat::CloseHandle(done);
}

void nvpxs4dpgRenameHandlerThread(void*) {
  NVTRACE(kServerModule, TRACE_INFO, 1, "nvpxs4dpgRenameHandlerThread()\n");
  std::string dir = plat::ExecutableDir();
  std::string copy = (std::filesystem::path(dir) / "nvpxs4dpg.copy").string();
  // The update handler's program as installed beside the server (no
  // extension here); the traces keep their texts.
  std::string exe = (std::filesystem::path(dir) / "nvpxs4dpg").string();
  if (copy.size() > MAX_PATH || exe.size() > MAX_PATH) return;
  NVTRACE(kServerModule, TRACE_INFO, 1, "check if nvpxs4dpg.copy file is existed.\n");
  if (access(copy.c_str(), F_OK) != 0) {
    NVTRACE(kServerModule, TRACE_INFO, 1, "%s is not existed.\n", copy.c_str());
    return;
  }
  NVTRACE(kServerModule, TRACE_INFO, 1, "%s is existed.\n", copy.c_str());
  // Only root's own program takes the place of the update handler's: a
  // regular file, owned by root, that no other account may have changed.
  struct stat st {};
  if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    NVTRACE(kServerModule, TRACE_ERROR, 1, "'%s' is not root's own file: not renamed\n", copy.c_str());
    return;
  }
  for (;;) {
    NVTRACE(kServerModule, TRACE_INFO, 1, "check if nvpxs4dpg.exe file is locked to rewrite.\n");
    // A running program cannot be opened for writing (ETXTBSY): that is
    // "in use". A missing executable is no reason to wait either.
    FILE* f = std::fopen(exe.c_str(), "r+b");
    if (f != nullptr || errno == ENOENT) {
      if (f != nullptr) std::fclose(f);
      if (std::rename(copy.c_str(), exe.c_str()) == 0)
        NVTRACE(kServerModule, TRACE_INFO, 1, "'%s' is renamed to '%s'\n", copy.c_str(), exe.c_str());
      else
        NVTRACE(kServerModule, TRACE_ERROR, 1, "error in time renaming '%s': %d\n", copy.c_str(), errno);
      return;
    }
    NVTRACE(kServerModule, TRACE_INFO, 1, "nvpxs4dpg.exe file is locked to rewrite. waiting for 1 minute....\n");
    if (plat::WaitForSingle(g_hStopEvent.load(), 60000) != WAIT_TIMEOUT) {
      NVTRACE(kServerModule, TRACE_INFO, 1, "Got signal to die for 'pxs4dpgRenameHandlerThread'\n");
      return;
    }
  }
}

}  // namespace

void shut_down() { ShutDownWithin(plat::DeadlineAfter(kShutdownWatchdogMs)); }

void cleanup_server() {
  NVTRACE(kServerModule, TRACE_INFO, 1, "cleanup()\n");
  report_status(plat::svc::SERVICE_STOP_PENDING, 2000);
  delete g_theNetServer;
  g_theNetServer = nullptr;
  if (HANDLE h = g_hStopEvent.exchange(nullptr)) plat::CloseHandle(h);
  if (HANDLE h = g_hNoEnginesEvent.exchange(nullptr)) plat::CloseHandle(h);
  report_status(plat::svc::SERVICE_STOP_PENDING, 2000);
  delete g_theSettings;
  g_theSettings = nullptr;
  delete g_theAntiFlooder;
  g_theAntiFlooder = nullptr;
  delete g_thePolicy;
  g_thePolicy = nullptr;
  noqueue::report_close();
  CrashHandlerCleanup();
}

}  // namespace nvavsd
