// What one scanned message adds to its direction's counters.
#include "smtp-sink/sink/statistics.h"

#include <gtest/gtest.h>

#include <functional>

#include "smtp-sink/scanner/message_scanner.h"

namespace velmoran::smtpsink {
namespace {

using Record = CStatistics::Record;

TEST(SinkStatistics, OneMessageCountsItsOutcome) {
  struct Case {
    const char* name;
    std::function<void(MessageScanSummary&)> outcome;
    std::function<void(Record&)> expected;  // besides NumProcessedMessages 1
  } cases[] = {
      {"clean", [](MessageScanSummary&) {}, [](Record&) {}},
      {"two stripped attachments", [](MessageScanSummary& s) { s.disallowedCount = 2; },
       [](Record& r) { r.NumStrippedAttachments = 2; }},
      {"infection", [](MessageScanSummary& s) { s.infectionFound = true; },
       [](Record& r) { r.NumInfectedMessages = 1; }},
      {"high virus risk", [](MessageScanSummary& s) { s.highRiskFound = true; },
       [](Record& r) { r.NumHighVirusRiskMessages = 1; }},
      {"medium virus risk",
       [](MessageScanSummary& s) { s.mediumRiskFound = true; },
       [](Record& r) { r.NumMediumVirusRiskMessages = 1; }},
      {"grayware", [](MessageScanSummary& s) { s.graywareFound = true; }, [](Record& r) { r.NumGraywareMessages = 1; }},
      {"suspicious", [](MessageScanSummary& s) { s.suspiciousFound = true; },
       [](Record& r) { r.NumSuspiciousMessages = 1; }},
      {"banned content", [](MessageScanSummary& s) { s.bannedContentFound = true; },
       [](Record& r) { r.NumBannedMessages = 1; }},
      {"spam", [](MessageScanSummary& s) { s.spamApplies = 1; }, [](Record& r) { r.NumSpamMessages = 1; }},
      {"nesting exceeded is no count of its own", [](MessageScanSummary& s) { s.nestingExceeded = true; },
       [](Record&) {}},
  };
  for (int direction = 0; direction < 3; ++direction) {
    for (const Case& c : cases) {
      CStatistics stats(nullptr);
      MessageScanSummary summary;
      c.outcome(summary);
      stats.AddMessageStatistics(direction, summary);
      Record expected;
      expected.NumProcessedMessages = 1;
      c.expected(expected);
      EXPECT_EQ(stats.getRecord(direction), expected) << c.name << ", direction " << direction;
      for (int other = 0; other < 3; ++other) {
        if (other != direction) {
          EXPECT_EQ(stats.getRecord(other), Record()) << c.name << ", direction " << direction;
        }
      }
    }
  }
}

TEST(SinkStatistics, TheInfectionNameAndTimeAreTheLastOnes) {
  CStatistics stats(nullptr);
  MessageScanSummary summary;
  summary.infectionFound = true;
  summary.firstThreat = "Eicar-Test-Signature";
  stats.AddMessageStatistics(0, summary);
  summary.firstThreat = "Worm.B";
  stats.AddMessageStatistics(0, summary);
  stats.AddMessageStatistics(0, MessageScanSummary());  // no infection: the name stays
  const Record r = stats.getRecord(0);
  EXPECT_EQ(r.NumProcessedMessages, 3u);
  EXPECT_EQ(r.NumInfectedMessages, 2u);
  EXPECT_EQ(r.LastInfection, "Worm.B");
  EXPECT_NE(r.LastInfectionTime, 0u);
}

TEST(SinkStatistics, AnUnknownDirectionOrNoAgentChangesNothing) {
  CStatistics stats(nullptr);
  MessageScanSummary summary;
  summary.infectionFound = true;
  summary.disallowedCount = 1;
  summary.firstThreat = "X";
  for (int direction : {3, -1}) stats.AddMessageStatistics(direction, summary);
  // Without an agent connection these touch nothing.
  stats.initVariables();
  stats.Reset();
  stats.flush_rt_statistics();
  for (int d = 0; d < 3; ++d) EXPECT_EQ(stats.getRecord(d), Record()) << d;
}

}  // namespace
}  // namespace velmoran::smtpsink
