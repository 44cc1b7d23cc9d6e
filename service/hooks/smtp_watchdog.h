#pragma once
// The "SMTPHookManager" thread: registers the SMTP sink with the SMTP
// service once "IISADMIN" and "SMTPSVC" run, registers it again at a check
// that finds no mail counted since the one before (never on a cluster node
// once registered), and removes the registration when the thread ends,
// unless the system is shutting down. isCluster tells whether this server
// is a cluster node, read once per process.
//
// Checks: every kGoodCheckMs when the sink is registered and the check
// found the services running (or mail counted), every kRetryCheckMs
// otherwise. All waits run on the platform clock.
//
// Threads: the thread is the only writer of the registered flag; the
// out-spool sender and the quarantine plug-in read it. The hooks object
// handed in as the thread's parameter must outlive the thread.
#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/sync/safe_thread.h"
#include "platform/types.h"

namespace velmoran::hooks {

inline constexpr char kIisAdminService[] = "IISADMIN";
inline constexpr char kSmtpService[] = "SMTPSVC";
inline constexpr DWORD kWatchdogFirstWaitMs = 3000;
inline constexpr DWORD kGoodCheckMs = 14400000;  // 4 hours
inline constexpr DWORD kRetryCheckMs = 900000;   // 15 minutes
// The cluster's key and value (below HKEY_LOCAL_MACHINE).
inline constexpr char kClusterKey[] = "cluster";
inline constexpr char kClusterInstanceIdValue[] = "ClusterInstanceID";
inline constexpr size_t kClusterInstanceIdBytes = 64;

// True after the sink was registered by the running thread.
extern std::atomic<bool> g_bSmtpHookRegistered;

bool isCluster();

// What the thread reaches of the process; a null member takes the default
// given with it.
struct WatchdogHooks {
  // The sink's processed-message count (statistics .20.2.21.{20,30,40}.10
  // summed); null: 0.
  std::function<uint32_t()> processedSum;
  // A service's state (4 running); null: the service manager's.
  std::function<int(const char* service)> serviceState;
  // Null: RegisterSmtpHookLibrary / UnregisterSmtpHookLibrary.
  std::function<HRESULT()> registerSink;
  std::function<HRESULT()> unregisterSink;
  // Null: isCluster.
  std::function<bool()> cluster;
  // The system-shutdown event (set: keep the registration); null handle:
  // the system is taken as shutting down.
  std::function<HANDLE()> shutdownEvent;
};

// The thread body; its parameter is a WatchdogHooks*. Returns 0.
DWORD SmtpHookManagerThread(SafeThreadStartInfo* info);

namespace test {
// Forgets the cached cluster answer.
void ResetClusterCache();
}  // namespace test

}  // namespace velmoran::hooks
