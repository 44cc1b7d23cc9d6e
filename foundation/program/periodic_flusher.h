#pragma once
// PeriodicFlusher: the one thread that writes a program's statistics out.
// Its owner gives what one pass does and the interval; the flusher runs the
// first pass as soon as it starts, then one pass each interval after the
// previous pass ended, and at once when flushNow() asks for it (a request
// that comes during a pass gets a pass of its own right after it).
//
// stop() asks the thread to end, wakes it and waits for it. The owner's
// `last` step (a final flush, a final state) then runs once on the thread,
// whether the stop found it waiting or in a pass. A pass that throws is
// traced and the flusher goes on; the exception does not end the thread.
//
// A stop with a bound (`waitMs`) that passes before the thread ends answers
// false: the thread is not abandoned, it ends once its pass returns and a
// later stop(), start() or the destructor joins it. Its owner must keep what
// the pass uses until then.
//
// Waits run on the process clock (platform/timers), so tests drive the
// interval with a test clock.
//
// Threads: start, stop and the destructor on the owner's control thread (or
// one at a time); flushNow and stopping on any thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace velmoran::program {

struct PeriodicFlusherOptions {
  // Milliseconds from the end of one pass to the start of the next.
  uint32_t intervalMs = 0;
  // One pass.
  std::function<void()> flush{};
  // Once after a stop ended the passes (none: nothing).
  std::function<void()> last{};
  // Traces (information) as the thread begins and ends, and the failure to
  // make it (error, level 1): module and level; no text, no trace.
  const char* traceModule = "";
  int traceLevel = 3;
  const char* enterTrace = nullptr;
  const char* leaveTrace = nullptr;
};

class PeriodicFlusher {
 public:
  static constexpr uint32_t kNoLimit = 0xFFFFFFFF;

  explicit PeriodicFlusher(PeriodicFlusherOptions options);
  // Stops the thread and waits for it without a bound.
  ~PeriodicFlusher();
  PeriodicFlusher(const PeriodicFlusher&) = delete;
  PeriodicFlusher& operator=(const PeriodicFlusher&) = delete;

  // Starts the thread (its first pass at once): true when it runs, also when
  // it already ran; false when it cannot be made ("Couldn't run stats
  // handler. Error: %d\n"). A thread that a bounded stop left ending is
  // joined first.
  bool start();
  // Asks for a pass now (nothing once stopping or while stopped).
  void flushNow();
  // Asks the thread to end and waits up to `waitMs` (kNoLimit: no bound):
  // true when it ended (or never ran), false when it is still in its pass.
  bool stop(uint32_t waitMs = kNoLimit);
  // True while a thread runs that was not asked to stop.
  bool running() const;
  // True once a stop was asked (a pass may skip what only matters while
  // the program runs on).
  bool stopping() const;

 private:
  void run();
  void pass(const std::function<void()>& step);

  const PeriodicFlusherOptions m_options;
  std::mutex m_control;  // start and stop, one at a time; taken before m_lock
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_stop = false;
  bool m_flushNow = false;
  bool m_ended = true;
  std::thread m_thread;
};

}  // namespace velmoran::program
