#include "service/hooks/smtp_watchdog.h"

#include <string>

#include "foundation/svc/svc.h"
#include "foundation/trace/trace.h"
#include "lib/service/common/service_state.h"
#include "platform/kobj/kobj.h"
#include "platform/registry/registry.h"
#include "service/hooks/registration.h"

namespace velmoran::hooks {

std::atomic<bool> g_bSmtpHookRegistered{false};

namespace {

constexpr const char* kSmtpWatchdogModule = "";
constexpr int kServiceRunning = 4;

std::atomic<bool> g_clusterRead{false};
std::atomic<bool> g_clusterNode{false};

bool SmtpWatchdogSignalled(HANDLE event) { return event == nullptr || plat::WaitForSingle(event, 0) != WAIT_TIMEOUT; }

}  // namespace

bool isCluster() {
  if (!g_clusterRead.load()) {
    plat::reg::Key key;
    if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kClusterKey, key) == ERROR_SUCCESS) {
      std::string id;
      if (key.GetString(kClusterInstanceIdValue, id) == ERROR_SUCCESS && !id.empty()) {
        if (id.size() >= kClusterInstanceIdBytes) id.resize(kClusterInstanceIdBytes - 1);
        NVTRACE(kSmtpWatchdogModule, TRACE_INFO, 3, "ClusterInstanceID:'%s'\n", id.c_str());
        g_clusterNode = true;
      }
    }
    g_clusterRead = true;
  }
  const bool node = g_clusterNode.load();
  NVTRACE(kSmtpWatchdogModule, TRACE_INFO, 3, "isCluster() -> %d\n", node ? 1 : 0);
  return node;
}

DWORD SmtpHookManagerThread(SafeThreadStartInfo* info) {
  static const WatchdogHooks kNone;
  const WatchdogHooks& hooks = info->lpParam != nullptr ? *static_cast<const WatchdogHooks*>(info->lpParam) : kNone;
  auto processed = [&] { return hooks.processedSum ? hooks.processedSum() : 0u; };
  auto running = [&](const char* service) {
    return (hooks.serviceState ? hooks.serviceState(service) : SMGetServiceCurrentState(service)) == kServiceRunning;
  };
  const HANDLE stop = info->hStopEvent;

  g_bSmtpHookRegistered = false;
  if (stop != nullptr) plat::WaitForSingle(stop, kWatchdogFirstWaitMs);
  const bool cluster = hooks.cluster ? hooks.cluster() : isCluster();
  uint32_t previous = processed();
  bool attempted = false;

  while (!SmtpWatchdogSignalled(stop) && !SmtpWatchdogSignalled(g_hServStopEvent.load())) {
    const uint32_t current = processed();
    const bool unchanged = current == previous;
    NVTRACE(kSmtpWatchdogModule, TRACE_INFO, 3, "SmtpProcessed=%u, prev.=%u\n", current, previous);
    previous = current;
    attempted = true;
    if (g_bSmtpHookRegistered && cluster) {
      NVTRACE(kSmtpWatchdogModule, TRACE_INFO, 3, "Cluster, nothing to do...\n");
    } else if (!g_bSmtpHookRegistered || unchanged) {
      attempted = false;
      if (running(kIisAdminService) && running(kSmtpService)) {
        attempted = true;
        NVTRACE(kSmtpWatchdogModule, TRACE_INFO, 1, "Try to Register SMTP Hook Library\n");
        const HRESULT hr = hooks.registerSink ? hooks.registerSink() : RegisterSmtpHookLibrary();
        if (SUCCEEDED(hr)) {
          g_bSmtpHookRegistered = true;
          NVTRACE(kSmtpWatchdogModule, TRACE_INFO, 1, "SMTP Hook Library is registered\n");
        } else {
          NVTRACE(kSmtpWatchdogModule, TRACE_ERROR, 1, "RegisterSmtpHookLibrary() Failed : 0x%08X\n",
                  static_cast<unsigned>(hr));
        }
      }
    }
    const DWORD sleepMs = g_bSmtpHookRegistered && attempted ? kGoodCheckMs : kRetryCheckMs;
    NVTRACE(kSmtpWatchdogModule, TRACE_INFO, 3, "sleep for %d minutes\n", static_cast<int>(sleepMs / 60000));
    const HANDLE serviceStop = g_hServStopEvent.load();
    if (serviceStop == nullptr) break;
    const HANDLE events[] = {stop, serviceStop};
    plat::WaitForMultiple(2, events, false, sleepMs);
  }

  g_bSmtpHookRegistered = false;
  const HANDLE shutdown = hooks.shutdownEvent ? hooks.shutdownEvent() : nullptr;
  if (!SmtpWatchdogSignalled(shutdown)) {
    NVTRACE(kSmtpWatchdogModule, TRACE_INFO, 1, "Try to Unregister SMTP Hook Library\n");
    const HRESULT hr = hooks.unregisterSink ? hooks.unregisterSink() : UnregisterSmtpHookLibrary();
    if (SUCCEEDED(hr))
      NVTRACE(kSmtpWatchdogModule, TRACE_INFO, 1, "SMTP Hook Library was unregistered\n");
    else
      NVTRACE(kSmtpWatchdogModule, TRACE_ERROR, 1, "UnregisterSmtpHookLibrary() Failed : 0x%08X\n",
              static_cast<unsigned>(hr));
  }
  return 0;
}

namespace test {
void ResetClusterCache() {
  g_clusterRead = false;
  g_clusterNode = false;
}
}  // namespace test

}  // namespace velmoran::hooks
