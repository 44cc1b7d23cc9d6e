// The statistics' flusher: a pass at start and each interval on the process
// clock, a pass at once when asked, a prompt stop with the owner's last step,
// passes that throw, and a bounded stop of a pass that hangs.
#include "foundation/program/periodic_flusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/timers/clock.h"
#include "tests/support/wait.h"

namespace velmoran::program {
namespace {

using velmoran::test::Eventually;

constexpr uint32_t kInterval = 15000;

struct Counts {
  std::atomic<int> passes{0};
  std::atomic<int> lasts{0};
  std::atomic<bool> lastOnFlusherThread{false};
  std::thread::id flusherThread;
};

PeriodicFlusherOptions Counting(Counts& counts, bool withLast = true) {
  PeriodicFlusherOptions options;
  options.intervalMs = kInterval;
  options.flush = [&counts] {
    counts.flusherThread = std::this_thread::get_id();
    ++counts.passes;
  };
  if (withLast)
    options.last = [&counts] {
      counts.lastOnFlusherThread = std::this_thread::get_id() == counts.flusherThread;
      ++counts.lasts;
    };
  return options;
}

TEST(PeriodicFlusher, PassesAtStartThenOncePerIntervalOnTheClock) {
  plat::TestClock clock;
  Counts counts;
  PeriodicFlusher flusher(Counting(counts));
  ASSERT_TRUE(flusher.start());
  EXPECT_TRUE(flusher.start()) << "a second start leaves the running thread";
  const uint64_t first = clock.Now() + kInterval;
  ASSERT_TRUE(Eventually([&] { return clock.WaitingUntil(first); }));
  EXPECT_EQ(counts.passes.load(), 1);

  clock.Advance(kInterval - 1);
  ASSERT_TRUE(Eventually([&] { return clock.WaitingUntil(first); }));
  EXPECT_EQ(counts.passes.load(), 1) << "not before the interval";
  clock.Advance(1);
  ASSERT_TRUE(Eventually([&] { return clock.WaitingUntil(first + kInterval); }));
  EXPECT_EQ(counts.passes.load(), 2);
  EXPECT_EQ(counts.lasts.load(), 0);
}

TEST(PeriodicFlusher, AskedPassRunsAtOnceAlsoWhenAskedDuringAPass) {
  plat::TestClock clock;
  std::atomic<int> passes{0};
  std::promise<void> inSecond;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  PeriodicFlusherOptions options;
  options.intervalMs = kInterval;
  options.flush = [&] {
    if (++passes == 2) {
      inSecond.set_value();
      released.wait();
    }
  };
  PeriodicFlusher flusher(std::move(options));
  ASSERT_TRUE(flusher.start());
  ASSERT_TRUE(Eventually([&] { return clock.WaitingUntil(clock.Now() + kInterval); }));
  flusher.flushNow();
  inSecond.get_future().wait();
  flusher.flushNow();  // while the second pass runs
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return passes.load() == 3; }));
  ASSERT_TRUE(Eventually([&] { return clock.WaitingUntil(clock.Now() + kInterval); }));
  EXPECT_EQ(passes.load(), 3) << "one pass for the request of the pass before";
}

TEST(PeriodicFlusher, StopIsPromptAndRunsTheLastStepOnce) {
  for (bool withLast : {true, false}) {
    SCOPED_TRACE(withLast ? "with a last step" : "without");
    plat::TestClock clock;  // never advanced: the stop needs no time
    Counts counts;
    PeriodicFlusher flusher(Counting(counts, withLast));
    ASSERT_TRUE(flusher.start());
    ASSERT_TRUE(Eventually([&] { return clock.WaitingUntil(clock.Now() + kInterval); }));
    EXPECT_TRUE(flusher.running());
    EXPECT_TRUE(flusher.stop());
    EXPECT_FALSE(flusher.running());
    EXPECT_FALSE(clock.WaitingUntil(clock.Now() + kInterval)) << "the thread has ended";
    EXPECT_EQ(counts.passes.load(), 1);
    EXPECT_EQ(counts.lasts.load(), withLast ? 1 : 0);
    EXPECT_EQ(counts.lastOnFlusherThread.load(), withLast) << "the last step runs on the flusher's thread";
    EXPECT_TRUE(flusher.stop()) << "a second stop has nothing to do";
    EXPECT_EQ(counts.lasts.load(), withLast ? 1 : 0);
    flusher.flushNow();
    EXPECT_EQ(counts.passes.load(), 1) << "no pass while stopped";

    // Started again: a pass at once, and its own last step at the end.
    ASSERT_TRUE(flusher.start());
    ASSERT_TRUE(Eventually([&] { return counts.passes.load() == 2; }));
  }
}

TEST(PeriodicFlusher, APassThatThrowsDoesNotEndTheFlusher) {
  plat::TestClock clock;
  std::atomic<int> passes{0};
  std::atomic<int> lasts{0};
  PeriodicFlusherOptions options;
  options.intervalMs = kInterval;
  options.flush = [&] {
    const int pass = ++passes;
    if (pass == 1) throw std::runtime_error("policy gone");
    if (pass == 2) throw 7;
  };
  options.last = [&] {
    ++lasts;
    throw std::runtime_error("last");
  };
  PeriodicFlusher flusher(std::move(options));
  ASSERT_TRUE(flusher.start());
  for (int pass = 1; pass <= 3; ++pass) {
    ASSERT_TRUE(Eventually([&] { return passes.load() == pass && clock.WaitingUntil(clock.Now() + kInterval); }))
        << "pass " << pass;
    if (pass < 3) clock.Advance(kInterval);
  }
  EXPECT_TRUE(flusher.stop());
  EXPECT_EQ(lasts.load(), 1);
}

// A pass that hangs (an agent call) does not hold a bounded stop; the thread
// is not abandoned: it ends after its pass, with its last step, and is joined.
TEST(PeriodicFlusher, BoundedStopOfAHangingPassLeavesItToEndAndJoinsIt) {
  std::atomic<int> passes{0};
  std::atomic<int> lasts{0};
  std::atomic<bool> stoppingSeen{false};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  PeriodicFlusher* self = nullptr;
  PeriodicFlusherOptions options;
  options.intervalMs = kInterval;
  options.flush = [&] {
    if (++passes == 1) {
      entered.set_value();
      released.wait();
      stoppingSeen = self->stopping();
    }
  };
  options.last = [&] { ++lasts; };
  PeriodicFlusher flusher(std::move(options));
  self = &flusher;
  ASSERT_TRUE(flusher.start());
  entered.get_future().wait();
  EXPECT_FALSE(flusher.stop(100)) << "still in its pass";
  EXPECT_TRUE(flusher.stopping());
  EXPECT_FALSE(flusher.running());
  release.set_value();
  // A start joins the thread left ending (its last step done) and runs a
  // new one.
  ASSERT_TRUE(flusher.start());
  EXPECT_TRUE(stoppingSeen.load()) << "the pass saw the stop";
  EXPECT_EQ(lasts.load(), 1);
  ASSERT_TRUE(Eventually([&] { return passes.load() == 2; }));
  EXPECT_TRUE(flusher.stop(20000));
  EXPECT_EQ(lasts.load(), 2);
}

}  // namespace
}  // namespace velmoran::program
