#include "scan-server/engines/engine_settings.h"

#include <atomic>
#include <mutex>

#include "foundation/alerts/noqueue/noqueue_alerts.h"

namespace nvavsd {
namespace {

std::mutex g_settingsLock;
EngineSettings g_settings;
std::atomic<uint64_t> g_workDirFreeSpaceLimit{0};
std::mutex g_hooksLock;
EngineHooks g_hooks;

}  // namespace

void SetEngineSettings(const EngineSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_settings = settings;
  g_workDirFreeSpaceLimit = settings.workDirFreeSpaceLimit;
}

uint64_t EngineWorkDirFreeSpaceLimit() { return g_workDirFreeSpaceLimit.load(); }

EngineSettings GetEngineSettings() {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  return g_settings;
}

std::string EngineNameById(int32_t id, const std::string& fallback) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  auto it = g_settings.engines.find(id);
  return it == g_settings.engines.end() || it->second.name.empty() ? fallback : it->second.name;
}

void SetEngineHooks(const EngineHooks& hooks) {
  std::lock_guard<std::mutex> lock(g_hooksLock);
  g_hooks = hooks;
}

EngineHooks GetEngineHooks() {
  std::lock_guard<std::mutex> lock(g_hooksLock);
  return g_hooks;
}

void RaiseEngineAlertList(const AlertDef& alert, const std::vector<std::string>& args) {
  EngineHooks hooks = GetEngineHooks();
  if (hooks.alert) {
    hooks.alert(alert, args);
    return;
  }
  noqueue::report_event_list(alert, args);
}

bool EngineStopRequested() {
  EngineHooks hooks = GetEngineHooks();
  return hooks.stopRequested && hooks.stopRequested();
}

}  // namespace nvavsd
