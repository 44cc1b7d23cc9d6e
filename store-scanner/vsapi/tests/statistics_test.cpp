#include "store-scanner/vsapi/statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "tests/support/wait.h"

namespace velmoran::storescan {
namespace {

// Policy in memory, recording the writes.
class RecordingStatistics : public CStatistics {
 public:
  std::map<std::string, std::string> policy;
  std::vector<std::string> written;

 protected:
  bool hasSession() override { return true; }
  int32_t readInt(const char* oid, int32_t& value) override {
    auto it = policy.find(oid);
    if (it != policy.end()) value = std::stoi(it->second);
    return 0;
  }
  int32_t readText(const char* oid, std::string& value, size_t) override {
    auto it = policy.find(oid);
    if (it != policy.end()) value = it->second;
    return 0;
  }
  int32_t writeInt(const char* oid, int32_t value) override {
    written.push_back(oid);
    policy[oid] = std::to_string(value);
    return 0;
  }
  int32_t writeText(const char* oid, const std::string& value) override {
    written.push_back(oid);
    policy[oid] = value;
    return 0;
  }
};

std::string Rt(const char* suffix) { return std::string(oid::kRealtimeStoreStatistics) + suffix; }
std::string Bg(const char* suffix) { return std::string(oid::kBackgroundStoreStatistics) + suffix; }
namespace ss = oid::store_statistics;

TEST(StoreStatistics, FlushWritesOnlyWhatChanged) {
  RecordingStatistics s;
  s.policy[Rt(ss::kNumScannedItems)] = "41";
  s.readPrevious();
  EXPECT_EQ(s.current(CStatistics::Realtime).NumScannedItems, 41u);
  s.FlushStatistics();
  EXPECT_EQ(s.written, std::vector<std::string>{oid::kStoreStatisticsLastUpdated});

  s.written.clear();
  s.Locked(CStatistics::Realtime, [](StatisticsSet& set) {
    ++set.NumScannedItems;
    ++set.NumInfectedItems;
    set.lastInfection = "Eicar";
    set.lastInfectionTime = 1234;
  });
  s.FlushStatistics();
  const std::vector<std::string> expected = {Rt(ss::kNumScannedItems), Rt(ss::kNumInfectedItems),
                                             Rt(ss::kLastInfection), Rt(ss::kLastInfectionTime),
                                             oid::kStoreStatisticsLastUpdated};
  EXPECT_EQ(s.written, expected);
  EXPECT_EQ(s.policy[Rt(ss::kNumScannedItems)], "42");
}

TEST(StoreStatistics, ResetOfOneSetWritesItWholeAndAcknowledges) {
  struct Case {
    const char* start;
    const char* startEx;
    const char* ack;
  } cases[] = {{"stamp-1", nullptr, oid::kStoreResetStartAck},
               {"0", "stamp-2", oid::kStoreResetStartExAck}};
  for (const Case& c : cases) {
    RecordingStatistics s;
    s.policy[oid::kStoreResetStart] = c.start;
    if (c.startEx) s.policy[oid::kStoreResetStartEx] = c.startEx;
    s.policy[oid::kStoreResetRealtime] = "1";
    s.policy[Bg(ss::kNumScannedItems)] = "7";
    s.readPrevious();
    s.Locked(CStatistics::Realtime, [](StatisticsSet& set) { set.NumScannedItems = 5; });
    s.Reset();
    s.written.clear();
    s.FlushStatistics();
    const std::vector<std::string> expected = {
        Rt(ss::kResetTime),         oid::kLastStatisticsReset,  Rt(ss::kNumScannedItems), Rt(ss::kNumInfectedItems),
        Rt(ss::kNumSuspiciousItems), Rt(ss::kNumGraywareItems), Rt(ss::kLastInfection),   Rt(ss::kLastInfectionTime),
        c.ack,                      oid::kStoreStatisticsLastUpdated};
    EXPECT_EQ(s.written, expected) << c.start;
    EXPECT_EQ(s.policy[Rt(ss::kNumScannedItems)], "0");
    EXPECT_EQ(s.policy[c.ack], c.startEx ? c.startEx : c.start);
    EXPECT_EQ(s.current(CStatistics::Background).NumScannedItems, 7u);
  }
}

TEST(StoreStatistics, NoValidRequestResetsNothing) {
  RecordingStatistics s;
  s.policy[oid::kStoreResetStart] = "0";
  s.policy[oid::kStoreResetRealtime] = "1";
  s.Locked(CStatistics::Realtime, [](StatisticsSet& set) { set.NumScannedItems = 5; });
  s.Reset();
  EXPECT_EQ(s.current(CStatistics::Realtime).NumScannedItems, 5u);
}

// A failed flush calls the hook (the provider's reconnect) while the handler
// runs; its stop flushes a last time, without the hook.
TEST(StoreStatistics, TheHandlerReconnectsAfterAFailedFlushAndFlushesALastTimeAtItsStop) {
  struct FailingStatistics : RecordingStatistics {
    int32_t writeInt(const char* oid, int32_t value) override {
      RecordingStatistics::writeInt(oid, value);
      return std::string(oid) == oid::kStoreStatisticsLastUpdated ? -1 : 0;
    }
  };
  FailingStatistics s;
  std::atomic<int> reconnects{0};
  s.setFlushFailedHook([&] { ++reconnects; });
  ASSERT_TRUE(s.runHandler());
  EXPECT_FALSE(s.runHandler()) << "it runs already";
  ASSERT_TRUE(velmoran::test::Eventually([&] { return reconnects.load() == 1; }));
  s.Locked(CStatistics::Realtime, [](StatisticsSet& set) { set.NumScannedItems = 3; });
  EXPECT_TRUE(s.stopHandler());
  EXPECT_EQ(s.policy[Rt(ss::kNumScannedItems)], "3") << "the last flush";
  EXPECT_EQ(reconnects.load(), 1) << "no reconnect for the flush at the stop";
}

// A flush that hangs in the agent does not hold the stop (it runs under the
// library lock): the stop gives up after its time and the handler ends on
// its own once the flush returns.
TEST(StoreStatistics, StopOfAHangingHandlerIsBounded) {
  struct HangingStatistics : RecordingStatistics {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<bool> hung{false};
    int32_t writeInt(const char* oid, int32_t value) override {
      if (!hung.exchange(true)) {
        entered.set_value();
        release.wait();
      }
      return RecordingStatistics::writeInt(oid, value);
    }
  };
  std::promise<void> release;
  auto s = std::make_unique<HangingStatistics>();
  s->release = release.get_future().share();
  std::future<void> entered = s->entered.get_future();
  ASSERT_TRUE(s->runHandler());
  entered.wait();
  auto stop = std::async(std::launch::async, [&] { return s->stopHandler(200); });
  const bool bounded = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(bounded) << "the stop waited without a bound";
  EXPECT_FALSE(stop.get()) << "the handler runs on";
  // The handler ends by itself; the object is then free to go.
  EXPECT_TRUE(s->stopHandler(20000));
}

TEST(StoreStatistics, WithoutSessionCountsInMemory) {
  CStatistics s;
  s.Locked(CStatistics::Background, [](StatisticsSet& set) { ++set.NumGraywareItems; });
  EXPECT_FALSE(s.FlushStatistics());
  EXPECT_EQ(s.current(CStatistics::Background).NumGraywareItems, 1u);
  EXPECT_TRUE(s.runHandler());
  EXPECT_TRUE(s.stopHandler());
}

}  // namespace
}  // namespace velmoran::storescan
