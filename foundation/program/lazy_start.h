#pragma once
// A part list started on first use. A library that a host program loads has
// no start-up point of its own: the host calls it when it needs it, on any
// of its threads. The library lists its parts in start-up order (each owning
// what its step sets up, program_parts.h) and hands them to one LazyStart,
// which brings them up and down with their start and stop steps:
//
// - ensureStarted(): true when the parts run. The first call starts them;
//   callers that come meanwhile wait for that start and take its result, so
//   the parts start once. A start that fails is undone at once (the parts
//   that started stop again, in reverse) and counted.
// - After a failed start a later call tries again once the back-off has
//   passed: firstBackoffMs after the first failure, doubled per further
//   failure up to maxBackoffMs (0: no back-off). After maxFailures failed
//   starts (0: no limit) none is tried again. The count is never reset
//   (test::ForgetFailures does, as a fresh load of the library).
// - hold() and release() count the uses that keep the parts running (the
//   host's objects or contexts); hold does not start them. The release that
//   brings the count to 0 stops them, unless a use was taken meanwhile.
// - stop(): stops them whatever the count (the library's unload).
//
// Hooks, each optional: `startFrame` and `stopFrame` run around each start
// and each stop with the step to run (the library's trace line and its
// exception guard); `failed` is told the failure count after a failed start
// and before its undo (alert channels are still open), `undone` after the
// undo.
//
// Trace lines, under the library's module: "Library isn't initialized!\n"
// (warning) when a call finds the parts down; "Library was initialized
// successfully!\n" or "Fatal error: Couldn't start up\n" (error) after a
// start; "Other Thread did library initializing : %d\n" (1: running) when a
// waiting caller finds the start made meanwhile or the attempts given up.
//
// Threads: every call is thread-safe. Starts and stops run under the
// wrapper's lock (taken before the locks of whatever the parts start), which
// is never held while a caller uses the parts; the fast path of
// ensureStarted takes no lock. The parts outlive the wrapper.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/program/program_parts.h"

namespace velmoran::program {

struct LazyStartOptions {
  const char* traceModule = "parts";
  uint32_t firstBackoffMs = 0;
  uint32_t maxBackoffMs = 0;
  int maxFailures = 0;
  std::function<bool(const std::function<bool()>& start)> startFrame;
  std::function<void(const std::function<void()>& stop)> stopFrame;
  std::function<void(int failures)> failed;
  std::function<void(int failures)> undone;
};

class LazyStart;
namespace test {
// Makes the start of the part named `name` fail before the part runs it
// (empty: none).
void FailPart(LazyStart& start, std::string name);
// Forgets the failed starts and the back-off (a fresh load).
void ForgetFailures(LazyStart& start);
}  // namespace test

class LazyStart {
 public:
  LazyStart(std::vector<Part*> parts, LazyStartOptions options);
  ~LazyStart();
  LazyStart(const LazyStart&) = delete;
  LazyStart& operator=(const LazyStart&) = delete;

  bool ensureStarted();
  void hold();
  void release();
  void stop();

  bool started() const { return m_started.load(); }
  // The list the wrapper drives (each part behind its gate), for the steps
  // that reach every part whatever its state: the policy changes
  // (DeliverPolicyChange) and the settings read.
  PartList& parts() { return *m_parts; }
  int failures() const;
  int32_t uses() const { return m_uses.load(); }
  // The wait after `failures` failed starts.
  uint32_t backoffMs(int failures) const;

 private:
  class Gate;
  friend void test::FailPart(LazyStart& start, std::string name);
  friend void test::ForgetFailures(LazyStart& start);

  // Under m_lock.
  void stopLocked();

  LazyStartOptions m_options;
  std::vector<std::unique_ptr<Gate>> m_gates;
  std::unique_ptr<PartList> m_parts;
  mutable std::mutex m_lock;
  std::atomic<bool> m_started{false};
  std::atomic<int32_t> m_uses{0};
  int m_failures = 0;              // under m_lock
  uint64_t m_nextAttemptTick = 0;  // under m_lock
  std::string m_failingPart;       // under m_lock
};

}  // namespace velmoran::program
