// A part list started on first use: one start under concurrent first
// callers, a failed start undone and tried again after its back-off (or
// given up), the last release stopping the parts and a later use starting
// them again.
#include "foundation/program/lazy_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/timers/clock.h"

namespace velmoran::program {
namespace {

// Parts that log their steps (thread-safe); a start can be made slow.
class StepLog {
 public:
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::exchange(m_lines, {});
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};

class LoggedPart : public Part {
 public:
  LoggedPart(std::string name, StepLog& log) : Part(std::move(name)), m_log(log) {}
  bool start() override {
    m_log.add("start " + name());
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !fails;
  }
  void stop() override { m_log.add("stop " + name()); }
  bool slow = false;
  bool fails = false;

 private:
  StepLog& m_log;
};

using StepLines = std::vector<std::string>;

struct LazyParts {
  explicit LazyParts(LazyStartOptions options = {}) : a("a", log), b("b", log), c("c", log) {
    options.failed = [this](int failures) { log.add("failed " + std::to_string(failures)); };
    options.undone = [this](int failures) { log.add("undone " + std::to_string(failures)); };
    options.startFrame = [this](const std::function<bool()>& start) {
      log.add("startup");
      return start();
    };
    options.stopFrame = [this](const std::function<void()>& stop) {
      log.add("cleanup");
      stop();
    };
    lazy = std::make_unique<LazyStart>(std::vector<Part*>{&a, &b, &c}, std::move(options));
  }
  StepLog log;
  LoggedPart a, b, c;
  std::unique_ptr<LazyStart> lazy;
};

TEST(LazyStart, ConcurrentFirstUsesStartTheListOnce) {
  LazyParts f;
  f.b.slow = true;
  std::atomic<int> up{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      f.lazy->hold();
      if (f.lazy->ensureStarted()) ++up;
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(up.load(), 8);
  EXPECT_EQ(f.log.take(), (StepLines{"startup", "start a", "start b", "start c"}));
  EXPECT_EQ(f.lazy->uses(), 8);
  // Every release but the last keeps the list running; the last stops it in
  // reverse, and a use after that starts it again.
  for (int i = 0; i < 7; ++i) f.lazy->release();
  EXPECT_TRUE(f.lazy->started());
  EXPECT_TRUE(f.log.take().empty());
  f.lazy->release();
  EXPECT_FALSE(f.lazy->started());
  EXPECT_EQ(f.log.take(), (StepLines{"cleanup", "stop c", "stop b", "stop a"}));
  f.lazy->release();  // nothing more to stop
  f.lazy->hold();
  EXPECT_TRUE(f.lazy->ensureStarted());
  EXPECT_EQ(f.log.take(), (StepLines{"startup", "start a", "start b", "start c"}));
  // The unload stops it whatever the count.
  f.lazy->stop();
  EXPECT_EQ(f.log.take(), (StepLines{"cleanup", "stop c", "stop b", "stop a"}));
  f.lazy->stop();
  EXPECT_TRUE(f.log.take().empty());
}

TEST(LazyStart, AFailedStartIsUndoneAndTriedAgainAfterAGrowingBackoff) {
  plat::TestClock clock;
  LazyStartOptions options;
  options.firstBackoffMs = 1000;
  options.maxBackoffMs = 3000;
  LazyParts f(options);
  f.c.fails = true;
  EXPECT_FALSE(f.lazy->ensureStarted());
  // The alert hook sees the failure before the undo, the report after it.
  EXPECT_EQ(f.log.take(), (StepLines{"startup", "start a", "start b", "start c", "failed 1", "cleanup", "stop b",
                                     "stop a", "undone 1"}));
  // (ms to advance, whether a start is tried, failures afterwards).
  const struct {
    uint32_t advance;
    bool tried;
    int failures;
  } steps[] = {{999, false, 1}, {1, true, 2},     {1999, false, 2}, {1, true, 3},
               {3000, true, 4}, {2999, false, 4}, {1, true, 5}};
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    EXPECT_FALSE(f.lazy->ensureStarted());
    EXPECT_EQ(!f.log.take().empty(), s.tried) << s.advance;
    EXPECT_EQ(f.lazy->failures(), s.failures) << s.advance;
  }
  // Once the part starts, the next try after the back-off brings it up.
  f.c.fails = false;
  clock.Advance(3000);
  EXPECT_TRUE(f.lazy->ensureStarted());
  EXPECT_EQ(f.lazy->failures(), 5);
  f.lazy->stop();
}

TEST(LazyStart, AttemptsEndAtTheFailureLimitAndTheTestSeamFailsANamedPart) {
  LazyStartOptions options;
  options.maxFailures = 2;
  LazyParts f(options);
  test::FailPart(*f.lazy, "b");
  EXPECT_FALSE(f.lazy->ensureStarted());
  EXPECT_EQ(f.log.take(), (StepLines{"startup", "start a", "failed 1", "cleanup", "stop a", "undone 1"}));
  EXPECT_FALSE(f.lazy->ensureStarted());
  EXPECT_FALSE(f.log.take().empty());
  test::FailPart(*f.lazy, "");
  EXPECT_FALSE(f.lazy->ensureStarted());
  EXPECT_TRUE(f.log.take().empty());
  EXPECT_EQ(f.lazy->failures(), 2);
  // A fresh load tries again.
  test::ForgetFailures(*f.lazy);
  EXPECT_TRUE(f.lazy->ensureStarted());
  f.lazy->stop();
}

}  // namespace
}  // namespace velmoran::program
