#include "lib/service/common/service_state.h"

#include "foundation/svc/svc.h"
#include "foundation/text/system.h"
#include "foundation/trace/trace.h"
#include "lib/service/common/transport_listeners.h"

namespace {
constexpr const char* kServiceStateModule = "";
constexpr const char* kExchangeStoreService = "MSExchangeIS";
constexpr int kServiceRunning = 4;
constexpr DWORD kStoreStartPollMs = 60000;
constexpr DWORD kSettleWhenRunningMs = 5000;
constexpr DWORD kSettleWhenJustStartedMs = 15000;
}  // namespace

std::atomic<bool> g_bServiceReady{false};
std::atomic<HANDLE> g_hServStopEvent{nullptr};
std::atomic<HANDLE> g_hSettingsChangedEvent{nullptr};
std::atomic<HANDLE> g_hScheduledTasksEvent{nullptr};

namespace {
std::atomic<bool> g_threadsLinger{false};
}  // namespace

void NoteLingeringServiceThread(const char* name) {
  NVTRACE(kServiceStateModule, TRACE_ERROR, 1,
          "'%s' runs on past its stop: the settings and the agent provider are kept\n", name);
  g_threadsLinger = true;
}

bool ServiceThreadsLinger() { return g_threadsLinger.load(); }

namespace velmoran::service::test {
void ForgetLingeringServiceThreads() { g_threadsLinger = false; }
}  // namespace velmoran::service::test

bool IsStopSignalled(DWORD timeoutMs) {
  const HANDLE stop = g_hServStopEvent.load();
  return stop == nullptr || plat::WaitForSingle(stop, timeoutMs) == WAIT_OBJECT_0;
}

void WaitForExchangeServer() {
  if (IsStopSignalled(0)) {
    NVTRACE(kServiceStateModule, TRACE_INFO, 1, "STOP signaled\n");
    return;
  }
  if (!NvIsExchangeISInstalled()) return;
  int attempts = 0;
  while (SMGetServiceCurrentState(kExchangeStoreService) != kServiceRunning) {
    ++attempts;
    if (IsStopSignalled(kStoreStartPollMs)) return;
  }
  IsStopSignalled(attempts == 0 ? kSettleWhenRunningMs : kSettleWhenJustStartedMs);
}

CStatisticsHooks ProtectionServiceStatisticsHooks() {
  CStatisticsHooks hooks;
  hooks.transportServicePresent = [] { return GetTransportServiceStartType(); };
  hooks.notifyReset = [](uint32_t type, uint32_t mask) { return NotifyStatisticsReset(type, mask); };
  hooks.flushingEnabled = [] { return g_bServiceReady.load(); };
  return hooks;
}
