#include "service/process/service_state.h"

#include "foundation/program/program_frame.h"
#include "foundation/svc/service_install.h"
#include "lib/service/common/service_state.h"

namespace velmoran::nvavmsed {

std::atomic<plat::Handle> g_hStopEvent{nullptr};
std::atomic<plat::Handle> g_hShutdownEvent{nullptr};
std::atomic<bool> g_bConsoleMode{false};

namespace {
std::atomic<DWORD> g_failedStep{0};
std::string g_productName;
}  // namespace

void StartupFailed(StartupStep step) {
  DWORD none = 0;
  g_failedStep.compare_exchange_strong(none, static_cast<DWORD>(step));
}

StartupStep FailedStartupStep() { return static_cast<StartupStep>(g_failedStep.load()); }

void ResetStartupStep() { g_failedStep = 0; }

void ReportStatus(DWORD state, DWORD waitHint) {
  if (g_bConsoleMode) return;
  set_service_status(program::ServiceStatusHandle(), state, 0, 0, waitHint);
}

void SetIfOpen(const std::atomic<plat::Handle>& event) {
  const plat::Handle h = event.load();
  if (h != nullptr) plat::SetEvent(h);
}

void SetStopEvents() {
  SetIfOpen(g_hServStopEvent);
  SetIfOpen(g_hStopEvent);
}

const std::string& ProductName() { return g_productName; }

void SetProductName(std::string name) { g_productName = std::move(name); }

}  // namespace velmoran::nvavmsed
