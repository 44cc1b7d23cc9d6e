#include "service/process/service_state.h"

#include "foundation/svc/service_install.h"
#include "lib/service/common/service_state.h"

namespace velmoran::nvavmsed {

std::atomic<plat::Handle> g_hStopEvent{nullptr};
std::atomic<plat::Handle> g_hShutdownEvent{nullptr};
std::atomic<bool> g_bConsoleMode{false};
std::atomic<plat::svc::SERVICE_STATUS_HANDLE> g_hStatus{0};

namespace {
std::atomic<DWORD> g_failedStep{0};
std::string g_productName;
std::function<void(const plat::svc::SERVICE_STATUS&)> g_statusRecorder;
}  // namespace

void test::SetStatusRecorder(std::function<void(const plat::svc::SERVICE_STATUS&)> recorder) {
  g_statusRecorder = std::move(recorder);
}

void StartupFailed(StartupStep step) {
  DWORD none = 0;
  g_failedStep.compare_exchange_strong(none, static_cast<DWORD>(step));
}

StartupStep FailedStartupStep() { return static_cast<StartupStep>(g_failedStep.load()); }

void ResetStartupStep() { g_failedStep = 0; }

void ReportStatus(DWORD state, DWORD waitHint) {
  if (g_bConsoleMode) return;
  set_service_status(g_hStatus.load(), state, 0, 0, waitHint);
  if (g_statusRecorder) g_statusRecorder(last_reported_service_status());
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
