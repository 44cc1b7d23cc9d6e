#include "standins/scheduler/runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/timers/clock.h"
#include "standins/scheduler/next_run.h"

namespace velmoran::scheduler {

namespace {

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(plat::WallNow().time_since_epoch()).count();
}

// Seconds of a start time counted from the millisecond clock: a start at
// second S is due from S * 1000 on.
time_t Seconds(int64_t ms) { return static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000); }

}  // namespace

std::vector<std::string> WorkItemArgv(const WorkItem& item) {
  std::vector<std::string> argv{item.application};
  const size_t first = item.parameters.find_first_not_of(" \t");
  if (first != std::string::npos) {
    const size_t last = item.parameters.find_last_not_of(" \t");
    argv.push_back(item.parameters.substr(first, last - first + 1));
  }
  return argv;
}

LONG StartWorkItem(const WorkItem& item, plat::proc::Process& out) {
  if ((item.flags & TASK_FLAG_DISABLED) != 0) return ERROR_TASK_DISABLED;
  if (item.application.empty() || item.application[0] != '/') return ERROR_INVALID_PARAMETER;
  plat::proc::SpawnOptions options;
  options.argv = WorkItemArgv(item);
  options.workingDir = item.workingDirectory;
  options.detached = true;
  return plat::proc::Process::Spawn(options, out);
}

uint32_t Runner::Pass(int64_t fromMs, int64_t nowMs) {
  int64_t waitMs = kRescanMs;
  for (const std::string& name : ListWorkItems()) {
    WorkItem item;
    const HRESULT hr = ReadWorkItem(name, item);
    if (FAILED(hr)) {
      std::fprintf(stderr, "taskschd: work item '%s' refused (0x%08X)\n", name.c_str(), static_cast<unsigned>(hr));
      continue;
    }
    if (!item.trigger || (item.flags & TASK_FLAG_DISABLED) != 0) continue;
    // Starts due in (from, now]: the first start after `from`, in seconds.
    const auto due = NextRunTime(*item.trigger, Seconds(fromMs));
    if (due && int64_t{*due} * 1000 <= nowMs) {
      plat::proc::Process process;
      const LONG rc = StartWorkItem(item, process);
      std::fprintf(stderr, "taskschd: started '%s': %d (pid %d)\n", name.c_str(), static_cast<int>(rc),
                   static_cast<int>(process.Pid()));
      if (m_hooks.started) m_hooks.started(name, rc, process.Pid());
      process.Detach();
    }
    const auto next = NextRunTime(*item.trigger, Seconds(nowMs));
    if (next) waitMs = std::min(waitMs, std::max<int64_t>(int64_t{*next} * 1000 - nowMs, 1));
  }
  if (m_hooks.passed) m_hooks.passed();
  return static_cast<uint32_t>(waitMs);
}

void Runner::Run() {
  int64_t from = WallMs();
  std::unique_lock<std::mutex> lock(m_mu);
  while (!m_stop) {
    lock.unlock();
    // After the clock was set back, nothing new comes due until it passes
    // the previous pass again: no start runs twice.
    const int64_t now = std::max(WallMs(), from);
    const uint32_t waitMs = Pass(from, now);
    from = now;
    lock.lock();
    plat::WaitFor(lock, m_cv, waitMs, [this] { return m_stop; });
  }
}

void Runner::Stop() {
  std::lock_guard<std::mutex> g(m_mu);
  m_stop = true;
  m_cv.notify_all();
}

}  // namespace velmoran::scheduler
