#include "service/housekeeping/exclusion_manager.h"

#include <memory>
#include <mutex>

#include "foundation/crash/crash_handler.h"
#include "foundation/policy/product_oids.h"
#include "foundation/settings/quarantine_settings.h"
#include "foundation/sync/safe_thread.h"
#include "foundation/text/strings.h"
#include "foundation/text/system.h"
#include "foundation/trace/trace.h"
#include "lib/service/common/service_state.h"
#include "platform/kobj/kobj.h"
#include "platform/paths.h"
#include "platform/process/clock_slices.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"

namespace velmoran::housekeeping {

namespace {

constexpr char kProductPathValue[] = "Path";
// The policy texts are UTF-8: room for MAX_PATH characters of any width.
constexpr uint32_t kDirectoryBufferBytes = (MAX_PATH + 1) * 4;
// Real-time slices of the wait for the tool (the deadline is on the
// platform clock).
constexpr int kToolWaitSliceMs = 50;

// What one run of the thread owns: its session source and its own handle of
// the wake event (the manager's may be closed while a detached thread runs).
struct ThreadContext {
  PolicySessionSource session;
  plat::UniqueHandle wake;
};

struct Manager {
  std::mutex lock;
  SafeThread thread;
  std::atomic<HANDLE> wake{nullptr};
};

Manager& TheManager() {
  // Never destroyed: the pump may wake it while the process ends.
  static Manager* manager = new Manager;
  return *manager;
}

PolicySession SessionOf(const ThreadContext& context) { return context.session ? context.session() : nullptr; }

// 0 when the thread ran its course, 1 when a wait handle is missing.
DWORD RunManager(SafeThreadStartInfo* info) {
  std::unique_ptr<ThreadContext> context(static_cast<ThreadContext*>(info->lpParam));
  const HANDLE waits[3] = {info->hStopEvent, g_hServStopEvent.load(), context->wake.get()};
  if (waits[0] == nullptr || waits[1] == nullptr || waits[2] == nullptr) return 1;
  bool changed = false;
  while (!CheckQuarantineDirChange(SessionOf(*context), false, &changed)) {
    if (plat::WaitForMultiple(2, waits, false, kExclusionAgentRetryMs) != WAIT_TIMEOUT) return 0;
  }
  for (;;) {
    if (!changed) {
      if (plat::WaitForMultiple(3, waits, false, INFINITE) != WAIT_OBJECT_0 + 2) return 0;
      changed = true;
    }
    // Further wake-ups within this pause join the run.
    if (plat::WaitForMultiple(2, waits, false, kExclusionFoldMs) != WAIT_TIMEOUT) return 0;
    plat::ResetEvent(waits[2]);
    RunExclusionTool(info->hStopEvent);
    // The copy follows whatever the tool did: it runs again only on the
    // next change.
    bool unused = false;
    CheckQuarantineDirChange(SessionOf(*context), true, &unused);
    changed = false;
  }
}

bool CompareDirectories(PolicySession session, bool store, bool* changed) {
  *changed = false;
  if (session == nullptr) return false;
  // The value as policy gives it, through the quarantine group's row that
  // the settings stores read it by too.
  const auto& row = settings::QuarantineRows(settings::QuarantinePart::StoragePath).front();
  settings::PolicySource source(session, {kDirectoryBufferBytes});
  std::string current;
  int32_t rc = source.GetText(row.oid, current, "");
  if (rc != 0) {
    NVTRACE("", TRACE_ERROR, 1, "ZbpGetPolicyString(settingsQuarantineStoragePath) Failed : %d\n", rc);
    return PolicyVariableMissing(rc);
  }
  char previous[kDirectoryBufferBytes] = {};
  // A copy that does not exist yet reads as empty.
  ZbpGetPolicyStringW(session, oid::kQuarantineStoragePathCopy, previous, sizeof(previous), "");
  *changed = NvToLower(current) != NvToLower(previous);
  if (!*changed) return true;
  if (store) {
    rc = ZbpSetPolicyStringW(session, oid::kQuarantineStoragePathCopy, current.c_str());
    if (rc != 0) NVTRACE("", TRACE_ERROR, 1, "ZbpSetPolicyString(prv_sa_QuarantineDirectory) Failed : %d\n", rc);
    return rc == 0;
  }
  NVTRACE("", TRACE_INFO, 1, "Quarantine dir. was changed.\n");
  NVTRACE("", TRACE_INFO, 1, "prev. '%s'\n", previous);
  NVTRACE("", TRACE_INFO, 1, "new   '%s'\n", current.c_str());
  return true;
}

}  // namespace

std::string ExclusionToolPath(std::string_view value) {
  if (NvCharCount(value) > kMaxProductPathChars) return {};
  if (!value.empty() && value.front() == '"') value.remove_prefix(1);
  if (!value.empty() && value.back() == '"') value.remove_suffix(1);
  std::string path(value);
  if (!path.empty() && path.back() == '\\') path.back() = '/';
  if (path.empty() || path.back() != '/') path += '/';
  path += kExclusionToolName;
  if (NvCharCount(path) + 2 > kMaxToolCommandChars) return {};
  return plat::MapPath(path).string();
}

}  // namespace velmoran::housekeeping

using namespace velmoran::housekeeping;

bool NVAVExclusionManager(PolicySessionSource session) {
  Manager& manager = TheManager();
  std::lock_guard<std::mutex> guard(manager.lock);
  plat::UniqueHandle wake(plat::CreateEvent(true, false));
  if (!wake) return false;
  auto context = std::make_unique<ThreadContext>();
  context->session = std::move(session);
  context->wake.reset(plat::DuplicateHandle(wake.get()));
  if (!context->wake) return false;
  if (!manager.thread.Start("NVAVExclusionManager", RunManager, context.get())) return false;
  context.release();  // the thread's now
  if (HANDLE old = manager.wake.exchange(wake.release())) plat::CloseHandle(old);
  return true;
}

void SignalExclusionManagerStop() {
  Manager& manager = TheManager();
  std::lock_guard<std::mutex> guard(manager.lock);
  manager.thread.SignalStop();
}

void StopExclusionManager() {
  Manager& manager = TheManager();
  std::lock_guard<std::mutex> guard(manager.lock);
  manager.thread.Stop(kExclusionManagerStopMs);
  if (HANDLE wake = manager.wake.exchange(nullptr)) plat::CloseHandle(wake);
}

void WakeExclusionManager() {
  // A handle closed meanwhile is refused, never followed.
  if (HANDLE wake = TheManager().wake.load()) plat::SetEvent(wake);
}

bool CheckQuarantineDirChange(PolicySession session, bool store, bool* changed) {
  SeTranslatorFunction previous = SeTranslatorInstall();
  bool ok = false;
  try {
    ok = CompareDirectories(session, store, changed);
  } catch (const SE_Exception& e) {
    NVTRACE("", TRACE_ERROR, 1, "Caught an exception with SE_Exception(). %s\n", e.getDescription().c_str());
  }
  SeTranslatorRestore(previous);
  return ok;
}

bool RunExclusionTool(HANDLE stop) {
  plat::reg::Key key;
  // The registry's 32- and 64-bit views are one tree: one open covers both.
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kNvavKey, key) != ERROR_SUCCESS) {
    NVTRACE("", TRACE_ERROR, 1, "RegOpenKeyEx(NVAV_KEY) failed.\n");
    return false;
  }
  std::string value;
  std::string tool;
  if (key.GetString(kProductPathValue, value) != ERROR_SUCCESS || (tool = ExclusionToolPath(value)).empty()) {
    NVTRACE("", TRACE_ERROR, 1, "RegQueryValueEx(NVAV_KEY, NVAV_PATH) failed.\n");
    return false;
  }
  NVTRACE("", TRACE_INFO, 1, "CommandLine: \"%s\"\n", tool.c_str());
  plat::proc::SpawnOptions options;
  options.argv = {tool};
  options.detached = true;  // no terminal, standard streams on /dev/null
  plat::proc::Process process;
  const LONG rc = plat::proc::Process::Spawn(options, process);
  if (rc != ERROR_SUCCESS) {
    NVTRACE("", TRACE_ERROR, 1, "Cannot start '%s'. Error: %d.\n", kExclusionToolName, static_cast<int>(rc));
    return false;
  }
  NVTRACE("", TRACE_INFO, 1, "'%s' started.\n", kExclusionToolName);
  plat::proc::ClockSlices wait(kExclusionToolLimitMs);
  bool ended = false;
  for (;;) {
    if (process.Wait(0) == WAIT_OBJECT_0) {
      ended = true;
      break;
    }
    if (plat::WaitForSingle(stop, 0) != WAIT_TIMEOUT || wait.Expired()) break;
    wait.Sleep(kToolWaitSliceMs);
  }
  if (!ended) {
    NVTRACE("", TRACE_WARNING, 1, "'%s' isn't finished in time.\n", kExclusionToolName);
    process.Detach();  // left running
    return false;
  }
  NVTRACE("", TRACE_INFO, 1, "'%s' finished\n", kExclusionToolName);
  const DWORD exitCode = process.ExitCode();
  if (exitCode == plat::proc::STILL_ACTIVE) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't get '%s' exit code.\n", kExclusionToolName);
    return false;
  }
  if (exitCode != 0)
    NVTRACE("", TRACE_WARNING, 1, "'%s' exit code = %d.\n", kExclusionToolName, static_cast<int>(exitCode));
  return exitCode == 0;
}
