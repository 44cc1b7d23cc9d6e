// CStatistics against a real agent (nvma); the handler's 31 s period on a
// test clock.
#include <gtest/gtest.h>

#include <atomic>

#include "foundation/policy/product_oids.h"
#include "foundation/statistics/statistics.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"

namespace {

using velmoran::test::Eventually;
using velmoran::test::Get;
using velmoran::test::Set;

tagTRANSPORT_STATISTICS Record(uint32_t base, int64_t infectionTime = 0, const std::string& infection = "") {
  tagTRANSPORT_STATISTICS r;
  for (size_t i = 0; i < 9; ++i) TransportCounter(r, i) = base + static_cast<uint32_t>(i);
  r.LastResetStatistics = 12345;  // never taken over
  r.LastInfectionTime = infectionTime;
  SetTransportInfectionText(r, infection);
  return r;
}

class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent.Start()); }
  velmoran::test::TempRoot root;
  velmoran::test::AgentProcess agent;
};

// True once the handler is back in its 31 s wait (no other timed wait runs).
bool HandlerWaiting(plat::TestClock& clock) {
  return Eventually([&] {
    return clock.Waiters() >= 1 && clock.NextDeadline() == clock.Now() + CStatistics::kHandlerPeriodMs;
  });
}

}  // namespace

TEST_F(StatisticsTest, FlushWritesEveryVariableAndReadPreviousRestoresThem) {
  velmoran::test::Session session;
  const int64_t infected = NvSecondsToFileTime(1700000000u);
  {
    CStatistics stats(&session);
    stats.setProtectedMailboxes(12);
    stats.setProtectedPubFolders(3);
    auto in = Record(10, infected, "Worm.A");
    auto internal = Record(100);
    stats.updateTransportStatistics(&in, nullptr, &internal);
    stats.updateTransportStatistics(&in, nullptr, nullptr);
    EXPECT_EQ(stats.getTransportStatistics(CStatistics::Outbound).NumProcessedMessages, 0u);
    EXPECT_EQ(stats.getTransportStatistics(CStatistics::Internal).NumProcessedMessages, 100u);
    EXPECT_EQ(stats.getTransportStatistics(CStatistics::Internal).LastInfectionTime, 0) << "time 0 is not taken";
    EXPECT_EQ(stats.getTransportStatistics(CStatistics::Inbound).LastResetStatistics, 0);
    ASSERT_TRUE(stats.flush_rt_statistics());
  }
  EXPECT_EQ(Get(velmoran::oid::kProtectedMailboxes), "12");
  EXPECT_EQ(Get(velmoran::oid::kProtectedPublicFolders), "3");
  EXPECT_EQ(
      Get(std::string(velmoran::oid::kInboundStatistics) + velmoran::oid::transport_statistics::kNumProcessedMessages),
      "20");
  EXPECT_EQ(Get(std::string(velmoran::oid::kInboundStatistics) + velmoran::oid::transport_statistics::kNumSpamMessages),
            "34")
      << "inbound spam";
  EXPECT_EQ(
      Get(std::string(velmoran::oid::kInboundStatistics) + velmoran::oid::transport_statistics::kNumBannedMessages),
      "36");
  EXPECT_EQ(
      Get(std::string(velmoran::oid::kInboundStatistics) + velmoran::oid::transport_statistics::kLastInfectionTime),
      "1700000000");
  EXPECT_EQ(Get(std::string(velmoran::oid::kInboundStatistics) + velmoran::oid::transport_statistics::kLastInfection),
            "Worm.A");
  EXPECT_EQ(
      Get(std::string(velmoran::oid::kInboundStatistics) + velmoran::oid::transport_statistics::kLastResetStatistics),
      "0");
  EXPECT_EQ(
      Get(std::string(velmoran::oid::kInternalStatistics) + velmoran::oid::transport_statistics::kNumGraywareMessages),
      "104");
  EXPECT_EQ(
      Get(std::string(velmoran::oid::kInternalStatistics) + velmoran::oid::transport_statistics::kLastInfectionTime),
      "0")
      << "an unset time is 0 seconds";
  EXPECT_EQ(
      Get(std::string(velmoran::oid::kInternalStatistics) + velmoran::oid::transport_statistics::kNumSpamMessages),
      "<unset>")
      << "no spam counter outside inbound";
  EXPECT_NE(Get(velmoran::oid::kStatisticsLastUpdated), "<unset>");

  ASSERT_TRUE(Set(
      std::string(velmoran::oid::kOutboundStatistics) + velmoran::oid::transport_statistics::kNumSpamMessages, "5"));
  CStatistics again(&session);
  ASSERT_TRUE(again.readPrevious());
  EXPECT_EQ(again.getProtectedMailboxes(), 12u);
  auto in = again.getTransportStatistics(CStatistics::Inbound);
  EXPECT_EQ(in.NumProcessedMessages, 20u);
  EXPECT_EQ(in.NumSpamMessages, 34u);
  EXPECT_EQ(in.LastInfectionTime, infected);
  EXPECT_EQ(TransportInfectionText(in), "Worm.A");
  EXPECT_EQ(again.getTransportStatistics(CStatistics::Outbound).NumSpamMessages, 0u);
  EXPECT_EQ(again.getTransportStatistics(CStatistics::Internal).NumGraywareMessages, 104u);

  CStatistics unconnected(nullptr);
  EXPECT_FALSE(unconnected.readPrevious());
  EXPECT_FALSE(unconnected.flush_rt_statistics());
  EXPECT_EQ(unconnected.resetVariablesToBeReset(), -1);
}

TEST_F(StatisticsTest, ResetProtocol) {
  velmoran::test::Session session;
  std::vector<std::string> errors;
  CStatistics stats(&session);
  stats.setErrorCallback([&](const char* oid, int32_t) { errors.push_back(oid); });
  ASSERT_TRUE(Set(velmoran::oid::kResetStartEx, "", true));
  auto add = [&] {
    auto r = Record(1);
    stats.updateTransportStatistics(&r, &r, &r);
  };
  add();

  // "0" in Reset.Start and nothing in Reset.StartEx: nothing happens.
  ASSERT_TRUE(Set(velmoran::oid::kResetStart, "0", true));
  stats.requestReset();
  EXPECT_EQ(stats.resetVariablesToBeReset(), 1);
  EXPECT_FALSE(stats.isResetRequested());
  EXPECT_EQ(stats.getTransportStatistics(CStatistics::Inbound).NumProcessedMessages, 1u);
  EXPECT_EQ(Get(velmoran::oid::kResetStartAck), "<unset>");
  EXPECT_EQ(Get(velmoran::oid::kResetStartExAck), "<unset>");
  EXPECT_EQ(errors, std::vector<std::string>()) << "both stamps were read";

  // Reset.Start with the flags 1, 0, 2: only the inbound record.
  ASSERT_TRUE(Set(velmoran::oid::kResetStart, "stamp-1", true));
  ASSERT_TRUE(Set(velmoran::oid::kResetInbound, "1"));
  ASSERT_TRUE(Set(velmoran::oid::kResetOutbound, "0"));
  ASSERT_TRUE(Set(velmoran::oid::kResetInternal, "2"));
  EXPECT_EQ(stats.resetVariablesToBeReset(), 1);
  auto in = stats.getTransportStatistics(CStatistics::Inbound);
  EXPECT_EQ(in.NumProcessedMessages, 0u);
  EXPECT_NE(in.LastResetStatistics, 0);
  EXPECT_EQ(stats.getTransportStatistics(CStatistics::Outbound).NumProcessedMessages, 1u);
  EXPECT_EQ(stats.getTransportStatistics(CStatistics::Internal).NumProcessedMessages, 1u);
  EXPECT_EQ(Get(velmoran::oid::kResetStartAck), "stamp-1");
  EXPECT_EQ(Get(velmoran::oid::kLastStatisticsReset), std::to_string(NvFileTimeToSeconds(in.LastResetStatistics)));
  EXPECT_EQ(
      Get(std::string(velmoran::oid::kInboundStatistics) + velmoran::oid::transport_statistics::kLastResetStatistics),
      Get(velmoran::oid::kLastStatisticsReset))
      << "flushed after the reset";

  // Reset.StartEx answers on its own acknowledgement.
  ASSERT_TRUE(Set(velmoran::oid::kResetStart, "", true));
  ASSERT_TRUE(Set(velmoran::oid::kResetStartEx, "0", true));
  ASSERT_TRUE(Set(velmoran::oid::kResetInternal, "1"));
  EXPECT_EQ(stats.resetVariablesToBeReset(), 1);
  EXPECT_EQ(Get(velmoran::oid::kResetStartExAck), "0") << "a StartEx stamp of 0 is used";
  EXPECT_EQ(stats.getTransportStatistics(CStatistics::Internal).NumProcessedMessages, 0u);

  // A pending reset is carried out by the next update, whose counts are
  // dropped.
  ASSERT_TRUE(Set(velmoran::oid::kResetStart, "stamp-2", true));
  stats.requestReset();
  add();
  EXPECT_FALSE(stats.isResetRequested());
  EXPECT_EQ(stats.getTransportStatistics(CStatistics::Inbound).NumProcessedMessages, 0u);
  EXPECT_EQ(stats.getTransportStatistics(CStatistics::Outbound).NumProcessedMessages, 1u);
  EXPECT_EQ(Get(velmoran::oid::kResetStartAck), "stamp-2");

  stats.setStatus(2);
  EXPECT_EQ(Get(velmoran::oid::kServiceStatus), "2");
}

TEST_F(StatisticsTest, HandlerFlushesEvery31SecondsOnlyWhileTheSwitchIsSet) {
  velmoran::test::Session session;
  plat::TestClock clock;
  std::atomic<bool> flushing{false};
  CStatisticsHooks hooks;
  hooks.flushingEnabled = [&] { return flushing.load(); };
  CStatistics stats(&session, hooks);
  stats.setProtectedMailboxes(5);
  ASSERT_TRUE(stats.runHandler());
  ASSERT_TRUE(HandlerWaiting(clock));
  clock.Advance(31000);
  ASSERT_TRUE(HandlerWaiting(clock));
  EXPECT_EQ(Get(velmoran::oid::kProtectedMailboxes), "<unset>") << "switch off: no flush";

  flushing = true;
  clock.Advance(31000);
  ASSERT_TRUE(HandlerWaiting(clock));
  EXPECT_EQ(Get(velmoran::oid::kProtectedMailboxes), "5");

  stats.setProtectedMailboxes(6);
  clock.Advance(30999);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Get(velmoran::oid::kProtectedMailboxes), "5") << "not before 31 s";
  clock.Advance(1);
  ASSERT_TRUE(HandlerWaiting(clock));
  EXPECT_EQ(Get(velmoran::oid::kProtectedMailboxes), "6");

  velmoran::test::Drive<bool>(clock, [&] {
    stats.stopHandler();
    return true;
  });
}

TEST_F(StatisticsTest, RequestedResetWaitsForTheTransportAgentAtMostTwoPasses) {
  velmoran::test::Session session;
  ASSERT_TRUE(Set(velmoran::oid::kResetStart, "stamp", true));
  struct Case {
    bool transport;
    bool answer;
    uint32_t passesUntilReset;  // after the wake-up pass
    int calls;
  } cases[] = {{false, false, 0, 0}, {true, true, 0, 1}, {true, false, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport ? (c.answer ? "agent accepts" : "agent refuses") : "no transport service");
    ASSERT_TRUE(Set(velmoran::oid::kResetStartAck, "-", true));
    plat::TestClock clock;
    std::atomic<int> calls{0};
    CStatisticsHooks hooks;
    hooks.transportServicePresent = [&] { return c.transport; };
    hooks.notifyReset = [&](uint32_t type, uint32_t mask) {
      EXPECT_EQ(type, 2u);
      EXPECT_EQ(mask, 7u);
      ++calls;
      return c.answer;
    };
    hooks.flushingEnabled = [] { return true; };
    CStatistics stats(&session, hooks);
    EXPECT_EQ(stats.isTransportServicePresent(), c.transport);
    ASSERT_TRUE(stats.runHandler());
    ASSERT_TRUE(HandlerWaiting(clock));
    stats.requestReset();  // wakes the handler at once
    for (uint32_t pass = 0; pass < c.passesUntilReset; ++pass) {
      ASSERT_TRUE(Eventually([&] { return calls.load() == static_cast<int>(pass) + 1; }));
      ASSERT_TRUE(HandlerWaiting(clock));
      EXPECT_EQ(Get(velmoran::oid::kResetStartAck), "-") << "pass " << pass;
      EXPECT_TRUE(stats.isResetRequested());
      clock.Advance(31000);
    }
    ASSERT_TRUE(Eventually([&] { return Get(velmoran::oid::kResetStartAck) == "stamp"; }));
    EXPECT_EQ(calls.load(), c.calls);
    ASSERT_TRUE(HandlerWaiting(clock));
    velmoran::test::Drive<bool>(clock, [&] {
      stats.stopHandler();
      return true;
    });
  }
}
