// The routing budget: mails within the bound pass at once, one alone always
// passes, the others wait in the order they came until enough is given
// back or their time is up, a message joining a mail's share never waits,
// and closing it ends every wait.
#include "standins/exchange/smtp/routing_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/timers/clock.h"
#include "tests/support/wait.h"

namespace velmoran::exchange::smtp {
namespace {

TEST(RoutingBudget, BoundOrderAndClose) {
  RoutingBudget budget(100);
  EXPECT_TRUE(budget.Take(60, 0));
  EXPECT_TRUE(budget.Take(40, 0)) << "what fits exactly";
  EXPECT_FALSE(budget.Take(1, 50)) << "full: waits, then gives up";
  budget.Give(60);
  budget.Give(40);

  // A message joining a mail's share is counted at once, beyond the bound:
  // others wait until it is given back.
  EXPECT_TRUE(budget.Take(60, 0));
  budget.Join(500);
  EXPECT_FALSE(budget.Take(1, 50));
  budget.Give(500);
  EXPECT_TRUE(budget.Take(40, 0));
  budget.Give(40);
  budget.Give(60);

  EXPECT_TRUE(budget.Take(500, 0)) << "alone, larger than the whole budget";

  // Two wait while the large one is in: the first in line (95) before the
  // second (10), which then waits for room. Each waits on the test clock,
  // so the test sees it wait (the clock itself is never moved).
  plat::TestClock clock;
  std::atomic<int> in{0};
  std::thread first([&] {
    EXPECT_TRUE(budget.Take(95, 20000));
    in |= 1;
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));  // the first waits in line
  std::thread second([&] {
    EXPECT_TRUE(budget.Take(10, 20000));
    in |= 2;
  });
  ASSERT_TRUE(clock.WaitForWaiters(2));  // both wait
  EXPECT_EQ(in.load(), 0);
  budget.Give(500);
  ASSERT_TRUE(test::Eventually([&] { return in.load() == 1; }));
  ASSERT_TRUE(clock.WaitForWaiters(1));  // the second waits on
  EXPECT_EQ(in.load(), 1) << "the second does not fit beside the first";
  budget.Give(95);
  ASSERT_TRUE(test::Eventually([&] { return in.load() == 3; }));
  first.join();
  second.join();
  budget.Give(10);

  // Closing ends a wait at once, and what asks later is refused.
  EXPECT_TRUE(budget.Take(95, 0));
  std::thread waiting([&] { EXPECT_FALSE(budget.Take(50, 60000)); });
  ASSERT_TRUE(clock.WaitForWaiters(1));  // the wait that the close ends
  const auto closing = std::chrono::steady_clock::now();
  budget.Close();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
  EXPECT_FALSE(budget.Take(1, 0));
}

}  // namespace
}  // namespace velmoran::exchange::smtp
