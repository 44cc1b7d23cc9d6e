// The sink's statistics against a real agent (nvma): the flush writes what
// changed, the reset protocol with its acknowledgements, and the start
// values. The tests call the flush themselves; only the last one runs the
// handler thread, to see a reset flushed at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "smtp-sink/scanner/message_scanner.h"
#include "smtp-sink/sink/statistics.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink {
namespace {

namespace ts = oid::transport_statistics;
std::string In(const char* suffix) { return std::string(oid::kInboundStatistics) + suffix; }
std::string Out(const char* suffix) { return std::string(oid::kOutboundStatistics) + suffix; }

// Every variable of a direction, in the order a flush writes them.
const char* const kFields[] = {ts::kLastResetStatistics,
                               ts::kNumProcessedMessages,
                               ts::kNumInfectedMessages,
                               ts::kNumHighVirusRiskMessages,
                               ts::kNumMediumVirusRiskMessages,
                               ts::kNumGraywareMessages,
                               ts::kNumSuspiciousMessages,
                               ts::kNumStrippedAttachments,
                               ts::kNumBannedMessages,
                               ts::kNumSpamMessages,
                               ts::kLastInfection,
                               ts::kLastInfectionTime};

bool IsText(const std::string& oid) {
  for (const char* text :
       {ts::kLastInfection, oid::kResetStart, oid::kResetStartEx, oid::kResetStartAck, oid::kResetStartExAck}) {
    const std::string t = text;
    if (oid.size() >= t.size() && oid.compare(oid.size() - t.size(), t.size(), t) == 0) return true;
  }
  return false;
}

// A message with one finding of every kind.
MessageScanSummary EveryFinding() {
  MessageScanSummary s;
  s.infectionFound = s.highRiskFound = s.graywareFound = s.suspiciousFound = true;
  s.bannedContentFound = true;
  s.spamApplies = 1;
  s.disallowedCount = 1;
  s.firstThreat = "Worm.A";
  return s;
}

class SinkStatisticsAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_agent.Start());
    m_session = std::make_unique<velmoran::test::Session>();
  }
  // A value as text ("<unset>" when it has none), read and written through
  // the test's own session.
  std::string Get(const std::string& oid) {
    int32_t rc = 0;
    std::string value;
    if (IsText(oid)) {
      char buffer[1024] = {};
      rc = ZbpGetPolicyStringW(m_session->session(), oid.c_str(), buffer, sizeof buffer, "");
      value = buffer;
    } else {
      int32_t number = 0;
      rc = ZbpGetPolicyInt(m_session->session(), oid.c_str(), &number, 0);
      value = std::to_string(static_cast<uint32_t>(number));
    }
    return rc == ZBP_OK ? value : PolicyVariableMissing(rc) ? "<unset>" : "error " + std::to_string(rc);
  }
  bool Set(const std::string& oid, const std::string& value) {
    HNVMAMODULE h = m_session->session();
    return (IsText(oid) ? ZbpSetPolicyStringW(h, oid.c_str(), value.c_str())
                        : ZbpSetPolicyInt(h, oid.c_str(), static_cast<int32_t>(std::stoul(value)))) == ZBP_OK;
  }
  // Puts a marker into every inbound variable: a later flush that leaves one
  // alone shows the marker.
  void MarkInbound() {
    for (const char* f : kFields) ASSERT_TRUE(Set(In(f), IsText(f) ? "marker" : "999")) << f;
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::AgentProcess m_agent;
  std::unique_ptr<velmoran::test::Session> m_session;
};

TEST_F(SinkStatisticsAgent, AFlushWritesOnlyWhatChanged) {
  CStatistics stats(m_session.get());
  MessageScanSummary stripped;
  stripped.disallowedCount = 2;
  stats.AddMessageStatistics(0, stripped);
  MessageScanSummary spam;
  spam.spamApplies = 1;
  stats.AddMessageStatistics(1, spam);
  stats.flush_rt_statistics();
  EXPECT_EQ(Get(In(ts::kNumProcessedMessages)), "1");
  EXPECT_EQ(Get(In(ts::kNumStrippedAttachments)), "2");
  EXPECT_EQ(Get(In(ts::kNumInfectedMessages)), "<unset>") << "unchanged since start";
  EXPECT_EQ(Get(In(ts::kLastInfection)), "<unset>");
  EXPECT_EQ(Get(Out(ts::kNumProcessedMessages)), "1");
  EXPECT_EQ(stats.getRecord(1).NumSpamMessages, 1u);
  EXPECT_EQ(Get(Out(ts::kNumSpamMessages)), "<unset>") << "outbound spam is counted, not written";
  EXPECT_EQ(Get(std::string(oid::kInternalStatistics) + ts::kNumProcessedMessages), "<unset>");
  EXPECT_EQ(Get(oid::kLastStatisticsReset), "<unset>");
  EXPECT_NE(Get(oid::kStatisticsLastUpdated), "<unset>");

  MarkInbound();
  stats.AddMessageStatistics(0, EveryFinding());
  stats.flush_rt_statistics();
  for (const char* f : kFields) {
    const std::string value = Get(In(f));
    if (f == ts::kLastResetStatistics || f == ts::kNumMediumVirusRiskMessages)
      EXPECT_EQ(value, "999") << f << " unchanged: left alone";
    else if (f == ts::kNumProcessedMessages)
      EXPECT_EQ(value, "2");
    else if (f == ts::kNumStrippedAttachments)
      EXPECT_EQ(value, "3");
    else if (IsText(f))
      EXPECT_EQ(value, "Worm.A");
    else if (f == ts::kLastInfectionTime)
      EXPECT_NE(value, "999");
    else
      EXPECT_EQ(value, "1") << f;
  }

  // Nothing new: only the flush time is written.
  MarkInbound();
  ASSERT_TRUE(Set(oid::kStatisticsLastUpdated, "1"));
  stats.flush_rt_statistics();
  for (const char* f : kFields) EXPECT_EQ(Get(In(f)), IsText(f) ? "marker" : "999") << f;
  EXPECT_NE(Get(oid::kStatisticsLastUpdated), "1");
}

TEST_F(SinkStatisticsAgent, ResetProtocol) {
  struct Case {
    const char* start;
    const char* startEx;
    const char* ackOid;  // null: no reset
    const char* stamp;
  } cases[] = {
      {"0", "12345", oid::kResetStartExAck, "12345"},
      {"777", "12345", oid::kResetStartAck, "777"},
      {"", "12345", oid::kResetStartExAck, "12345"},
      {"0", "0", nullptr, nullptr},
      {"", "", nullptr, nullptr},
  };
  ASSERT_TRUE(Set(oid::kResetInbound, "1"));
  ASSERT_TRUE(Set(oid::kResetOutbound, "2"));  // internal: no flag at all
  for (const Case& c : cases) {
    const std::string name = std::string("'") + c.start + "'/'" + c.startEx + "'";
    CStatistics stats(m_session.get());
    for (int d = 0; d < 3; ++d) stats.AddMessageStatistics(d, EveryFinding());
    stats.flush_rt_statistics();
    MarkInbound();
    for (const char* ack : {oid::kResetStartAck, oid::kResetStartExAck}) ASSERT_TRUE(Set(ack, "-"));
    ASSERT_TRUE(Set(oid::kResetStart, c.start));
    ASSERT_TRUE(Set(oid::kResetStartEx, c.startEx));

    stats.Reset();
    EXPECT_EQ(stats.getRecord(1), stats.getRecord(2)) << name << ": flag 2 and no flag leave the direction";
    EXPECT_EQ(stats.getRecord(1).NumProcessedMessages, 1u) << name;
    if (c.ackOid == nullptr) {
      EXPECT_EQ(stats.getRecord(0), stats.getRecord(1)) << name << ": nothing reset";
      stats.flush_rt_statistics();
      EXPECT_EQ(Get(oid::kResetStartAck), "-") << name;
      EXPECT_EQ(Get(oid::kResetStartExAck), "-") << name;
      EXPECT_EQ(Get(In(ts::kNumProcessedMessages)), "999") << name;
      continue;
    }
    const CStatistics::Record inbound = stats.getRecord(0);
    EXPECT_NE(inbound.LastResetStatistics, 0u) << name;
    CStatistics::Record cleared;
    cleared.LastResetStatistics = inbound.LastResetStatistics;
    EXPECT_EQ(inbound, cleared) << name;

    stats.flush_rt_statistics();
    EXPECT_EQ(Get(c.ackOid), c.stamp) << name;
    EXPECT_EQ(Get(c.ackOid == oid::kResetStartAck ? oid::kResetStartExAck : oid::kResetStartAck), "-") << name;
    const std::string resetTime = std::to_string(inbound.LastResetStatistics);
    EXPECT_EQ(Get(oid::kLastStatisticsReset), resetTime) << name;
    // Every field of the reset direction is written, zeros included.
    for (const char* f : kFields) {
      const std::string expected = f == ts::kLastResetStatistics ? resetTime : IsText(f) ? "" : "0";
      EXPECT_EQ(Get(In(f)), expected) << name << " " << f;
    }
    EXPECT_EQ(Get(Out(ts::kNumProcessedMessages)), "1") << name;
    // The stamp is acknowledged once.
    ASSERT_TRUE(Set(c.ackOid, "-"));
    stats.flush_rt_statistics();
    EXPECT_EQ(Get(c.ackOid), "-") << name;
  }
}

TEST_F(SinkStatisticsAgent, InitVariablesStartsFromTheLastWrittenValues) {
  ASSERT_TRUE(Set(In(ts::kNumProcessedMessages), "7"));
  ASSERT_TRUE(Set(In(ts::kNumSpamMessages), "3"));
  ASSERT_TRUE(Set(In(ts::kNumBannedMessages), "4"));
  ASSERT_TRUE(Set(In(ts::kLastInfection), "Worm.A"));
  ASSERT_TRUE(Set(In(ts::kLastInfectionTime), "1700000000"));
  ASSERT_TRUE(Set(Out(ts::kNumSpamMessages), "5"));
  ASSERT_TRUE(Set(Out(ts::kLastResetStatistics), "1600000000"));
  CStatistics stats(m_session.get());
  stats.initVariables();
  CStatistics::Record inbound;
  inbound.NumProcessedMessages = 7;
  inbound.NumSpamMessages = 3;
  inbound.NumBannedMessages = 4;
  inbound.LastInfection = "Worm.A";
  inbound.LastInfectionTime = 1700000000;
  EXPECT_EQ(stats.getRecord(0), inbound);
  CStatistics::Record outbound;
  outbound.LastResetStatistics = 1600000000;
  EXPECT_EQ(stats.getRecord(1), outbound) << "no spam count read outside inbound";

  // The first flush writes only what changed after the start.
  ASSERT_TRUE(Set(In(ts::kNumProcessedMessages), "999"));
  ASSERT_TRUE(Set(In(ts::kNumBannedMessages), "999"));
  MessageScanSummary banned;
  banned.bannedContentFound = true;
  stats.AddMessageStatistics(0, banned);
  stats.flush_rt_statistics();
  EXPECT_EQ(Get(In(ts::kNumProcessedMessages)), "8");
  EXPECT_EQ(Get(In(ts::kNumBannedMessages)), "5");
  EXPECT_EQ(Get(In(ts::kNumSpamMessages)), "3");
  EXPECT_EQ(Get(oid::kLastStatisticsReset), "<unset>");
}

TEST_F(SinkStatisticsAgent, TheHandlerFlushesAResetAtOnceAndStops) {
  ASSERT_TRUE(Set(oid::kResetStart, "stamp-1"));
  CStatistics stats(m_session.get());
  ASSERT_TRUE(stats.runHandler());
  EXPECT_TRUE(velmoran::test::Eventually([&] { return Get(oid::kStatisticsLastUpdated) != "<unset>"; }));
  stats.Reset();
  EXPECT_TRUE(velmoran::test::Eventually([&] { return Get(oid::kResetStartAck) == "stamp-1"; }));
  // What is counted before the stop is written by its last flush.
  stats.AddMessageStatistics(0, MessageScanSummary());
  stats.stopHandler();
  EXPECT_EQ(Get(In(ts::kNumProcessedMessages)), std::to_string(stats.getRecord(0).NumProcessedMessages));
}

}  // namespace
}  // namespace velmoran::smtpsink
