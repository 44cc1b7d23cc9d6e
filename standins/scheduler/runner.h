#pragma once
// The runner of `taskschd`: starts work items at their trigger times, and
// the one start that `taskschdctl run` shares with it.
//
// A start runs the item's program (an absolute path) through
// platform/process with an argument vector, never a shell: argv[0] the
// program, then the parameters with leading and trailing blanks removed as
// the single argv[1] when not empty; the item's working directory; detached,
// so the program outlives the runner. Disabled items are never started.
//
// Runner::Run re-reads the records every kRescanMs (and at each start time)
// on the platform clock and starts each enabled item whose next start time
// (next_run.h, local time) came in the time since the previous pass: an
// item starts at most once per pass, and start times that passed while no
// runner ran are not caught up. Run blocks the calling thread until Stop,
// which any thread may call.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/process/process.h"
#include "standins/scheduler/work_items.h"

namespace velmoran::scheduler {

// How often the runner looks at the records again.
constexpr uint32_t kRescanMs = 2000;
// What a start of a disabled item gives.
constexpr LONG ERROR_TASK_DISABLED = 1058;  // ERROR_SERVICE_DISABLED

// The argument vector of an item's program.
std::vector<std::string> WorkItemArgv(const WorkItem& item);
// Starts the item: ERROR_SUCCESS with the process in `out`,
// ERROR_TASK_DISABLED, ERROR_INVALID_PARAMETER (no program), or the error of
// the process start.
LONG StartWorkItem(const WorkItem& item, plat::proc::Process& out);

class Runner {
 public:
  // Called after each start attempt (name, result, process id or 0), and at
  // the end of every pass (for tests that follow the runner).
  struct Hooks {
    std::function<void(const std::string&, LONG, pid_t)> started;
    std::function<void()> passed;
  };
  Runner() = default;
  explicit Runner(Hooks hooks) : m_hooks(std::move(hooks)) {}
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void Run();
  void Stop();

 private:
  // One pass over the records: starts what came due in (from, now]; the
  // milliseconds until the next start time, at most kRescanMs.
  uint32_t Pass(int64_t fromMs, int64_t nowMs);

  Hooks m_hooks;
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_stop = false;
};

}  // namespace velmoran::scheduler
