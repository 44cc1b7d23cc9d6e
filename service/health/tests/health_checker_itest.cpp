// The health report against a real agent, on the test clock: which findings
// the switches, heartbeats, database date and update switch give, the ten
// statistics, and that texts from outside leave a well-formed document.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/policy/scan_server_oids.h"
#include "platform/timers/clock.h"
#include "service/health/health_checker.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_root.h"

namespace velmoran::health {
namespace {

using std::string;

// 2026-12-10 00:00 UTC, the day the test's definitions are dated.
constexpr int64_t kDec10Utc = 1796860800;
constexpr int64_t kDay = 86400;

string Oid(const char* base, const char* suffix) { return string(base) + suffix; }

// Every switch, on a fresh agent.
const std::vector<string>& Switches() {
  static const std::vector<string> all = {
      Oid(oid::kInboundTransport, oid::transport::kSpamFiltering),
      Oid(oid::kInboundTransport, oid::transport::kVirusScan),
      Oid(oid::kOutboundTransport, oid::transport::kVirusScan),
      Oid(oid::kInternalTransport, oid::transport::kVirusScan),
      Oid(oid::kRealtimeStoreScan, oid::store_scan::kVirusScanMailboxes),
      Oid(oid::kRealtimeStoreScan, oid::store_scan::kVirusScanPublicFolders),
      oid::kAutomaticUpdates,
  };
  return all;
}

// The items of a report ("product/status: text"), in order.
std::vector<string> Items(const string& report) {
  std::vector<string> items;
  for (size_t at = report.find("\t<item product='"); at != string::npos;
       at = report.find("\t<item product='", at + 1)) {
    const size_t product = at + 16, productEnd = report.find('\'', product);
    const size_t status = report.find("status='", productEnd) + 8, statusEnd = report.find('\'', status);
    const size_t text = statusEnd + 2, textEnd = report.find("</item>\n", text);
    items.push_back(report.substr(product, productEnd - product) + "/" + report.substr(status, statusEnd - status) +
                    ": " + report.substr(text, textEnd - text));
  }
  return items;
}

// What Python's XML parser reads from the report: the tag, attributes and
// text of each child, one per line, or the parser's error.
string ParsedByPython(const std::filesystem::path& file, const string& report) {
  velmoran::test::WriteFileBytes(file, report);
  const string path = file.string();
  const string command =
      "python3 -c \"import sys, xml.etree.ElementTree as E\n"
      "r = E.parse(sys.argv[1]).getroot()\n"
      "sys.stdout.buffer.write(repr([(c.tag, c.get('product'), c.get('name'), c.text) for c in r]).encode())\" '" +
      path + "' 2>&1";
  string out;
  FILE* p = popen(command.c_str(), "r");
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), p)) > 0;) out.append(buffer, n);
  pclose(p);
  return out;
}

class HealthReport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.Start());
    own = std::make_unique<velmoran::test::Session>();
    session = own->session();
    ASSERT_NE(session, nullptr);
    clock = std::make_unique<plat::TestClock>();
    SetNow(kDec10Utc + kDay);
    for (const auto& oid : Switches()) SetInt(oid, 1);
    SetInt(oid::kNotifyWhenDbOlderThan, 5);
    SetText(oid::kDbUpdateVersion, "2026-12-10 build 1");
    SetText(oid::kSpamDatabaseVersion, "spam 7");
  }
  void SetInt(const string& oid, int32_t value) { ASSERT_EQ(ZbpSetPolicyInt(session, oid.c_str(), value), 0) << oid; }
  void SetText(const string& oid, const string& text) {
    ASSERT_EQ(ZbpSetPolicyStringW(session, oid.c_str(), text.c_str()), 0) << oid;
  }
  void SetNow(int64_t seconds) {
    now = seconds;
    clock->SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
  }
  string Report() {
    string report;
    EXPECT_EQ(HealthChecker(session).GetStatus(report), S_OK);
    EXPECT_EQ(report.rfind("<root>\n", 0), 0u);
    EXPECT_EQ(report.size() - report.rfind("</root>"), 7u) << "no line feed after </root>";
    return report;
  }

  velmoran::test::ScopedTz tz{"UTC0"};
  velmoran::test::TempRoot root;
  velmoran::test::AgentProcess agent;
  std::unique_ptr<velmoran::test::Session> own;
  PolicySession session = nullptr;
  std::unique_ptr<plat::TestClock> clock;
  int64_t now = 0;
};

TEST_F(HealthReport, AllOnGivesTheTenStatsOnly) {
  namespace ts = oid::transport_statistics;
  const int32_t processed[] = {1, 2, -4}, infected[] = {7, 0, 1};
  const char* bases[] = {oid::kInboundStatistics, oid::kOutboundStatistics, oid::kInternalStatistics};
  for (int i = 0; i < 3; ++i) {
    SetInt(Oid(bases[i], ts::kNumProcessedMessages), processed[i]);
    SetInt(Oid(bases[i], ts::kNumInfectedMessages), infected[i]);
  }
  SetInt(Oid(oid::kInboundStatistics, ts::kNumSpamMessages), 3);
  SetInt(oid::kStoreScannedItems, 40);
  SetInt(oid::kStoreInfectedItems, 2);
  SetInt(oid::kLastDatabaseUpdate, 0);
  SetInt(oid::kSpamDatabaseUpdateTime, static_cast<int32_t>(kDec10Utc));
  EXPECT_EQ(Report(),
            "<root>\n"
            "\t<stat product='av' name='Transport Protection - Number of Processed Messages'>-1</stat>\n"
            "\t<stat product='av' name='Transport Protection - Number of Infected Messages'>8</stat>\n"
            "\t<stat product='av' name='Storage Protection - Number of Processed Items'>40</stat>\n"
            "\t<stat product='av' name='Storage Protection - Number of Infected Items'>2</stat>\n"
            "\t<stat product='av' name='Last Database Update'>Thu Jan  1 00:00:00 1970\n</stat>\n"
            "\t<stat product='av' name='Database Version'>2026-12-10 build 1</stat>\n"
            "\t<stat product='spam' name='Number of Processed Messages'>1</stat>\n"
            "\t<stat product='spam' name='Number of Messages Detected as Spam'>3</stat>\n"
            "\t<stat product='spam' name='Last Database Update'>Thu Dec 10 00:00:00 2026\n</stat>\n"
            "\t<stat product='spam' name='Database Version'>spam 7</stat>\n"
            "</root>");
}

TEST_F(HealthReport, SwitchesOffGiveTheirFindingsInOrder) {
  const string inbound = Oid(oid::kInboundTransport, oid::transport::kVirusScan);
  const string outbound = Oid(oid::kOutboundTransport, oid::transport::kVirusScan);
  const string internal = Oid(oid::kInternalTransport, oid::transport::kVirusScan);
  const string mailboxes = Oid(oid::kRealtimeStoreScan, oid::store_scan::kVirusScanMailboxes);
  const string folders = Oid(oid::kRealtimeStoreScan, oid::store_scan::kVirusScanPublicFolders);
  const struct {
    std::vector<string> off;
    std::vector<string> items;
  } cases[] = {
      {{inbound, internal}, {"av/warning: Virus Scanning for inbound and internal mails is disabled. "}},
      {{outbound, folders},
       {"av/warning: Virus Scanning for outbound mails is disabled. Real-time scanning of public folders is "
        "disabled."}},
      {{mailboxes, folders}, {"av/warning: Real-time scanning is disabled."}},
      {{mailboxes}, {"av/warning: Real-time scanning of mailboxes is disabled."}},
      {{inbound, outbound, internal},
       {"av/warning: Virus scanning for inbound, outbound and internal mails is disabled. "}},
      {{oid::kAutomaticUpdates, Oid(oid::kInboundTransport, oid::transport::kSpamFiltering), inbound},
       {"spam/warning: Spam Control is disabled.", "av/warning: Virus Scanning for inbound mails is disabled. ",
        "dpg/critical: Automatic updates are disabled."}},
  };
  for (const auto& c : cases) {
    for (const auto& oid : Switches()) SetInt(oid, 1);
    for (const auto& oid : c.off) SetInt(oid, 0);
    EXPECT_EQ(Items(Report()), c.items) << c.off.front();
  }
}

TEST_F(HealthReport, HeartbeatsOlderThanFiveMinutes) {
  const string transport = "av/critical: Transport scanner does not respond. Try to restart Exchange Transport service.";
  const string store = "av/critical: Storage scanner does not respond. Try to restart Exchange Store service.";
  const struct {
    int64_t transportAge, storeAge;  // -1: never delivered (0)
    std::vector<string> items;
  } cases[] = {
      {-1, -1, {}},
      {300, 300, {}},
      {301, 0, {transport}},
      {0, 301, {store}},
      {86400, 302, {transport, store}},
  };
  for (const auto& c : cases) {
    SetInt(oid::kStatisticsLastUpdated, c.transportAge < 0 ? 0 : static_cast<int32_t>(now - c.transportAge));
    SetInt(oid::kStoreStatisticsLastUpdated, c.storeAge < 0 ? 0 : static_cast<int32_t>(now - c.storeAge));
    EXPECT_EQ(Items(Report()), c.items) << c.transportAge << " " << c.storeAge;
  }
}

TEST_F(HealthReport, DefinitionsOlderThanTheLimitFromLocalMidnight) {
  velmoran::test::ScopedTz east("XST-5");  // local midnight is five hours before UTC's
  const int64_t midnight = kDec10Utc - 5 * 3600;
  const string outdated = "dpg/critical: Virus definition databases are not up-to-date.";
  const struct {
    const char* version;
    int64_t now;
    bool outOfDate;
  } cases[] = {
      {"2026-12-10 build 1", midnight + 5 * kDay, false},
      {"2026-12-10 build 1", midnight + 5 * kDay + 1, true},
      {"2026-12-10", midnight - 1, false},
      {"0000-12-10", midnight, true},
      {"main.vdb 27000", midnight, true},
      {"", midnight, true},
  };
  for (const auto& c : cases) {
    SetText(oid::kDbUpdateVersion, c.version);
    SetNow(c.now);
    EXPECT_EQ(Items(Report()), c.outOfDate ? std::vector<string>{outdated} : std::vector<string>{})
        << c.version << " at " << c.now - midnight;
  }
}

TEST_F(HealthReport, VersionTextWithMarkupStaysWellFormed) {
  SetText(oid::kDbUpdateVersion, "2026-12-10 </stat><item status='x'>&amp; \"' \x01");
  SetText(oid::kSpamDatabaseVersion, "x' name='y");
  const string parsed = ParsedByPython(root / "report.xml", Report());
  EXPECT_NE(parsed.find("('stat', 'av', 'Database Version', '2026-12-10 </stat><item status=\\'x\\'>&amp; \"\\' "
                        "\xEF\xBF\xBD')"),
            string::npos)
      << parsed;
  EXPECT_NE(parsed.find("('stat', 'spam', 'Database Version', \"x' name='y\")"), string::npos) << parsed;
  size_t stats = 0;
  for (size_t at = parsed.find("('stat', "); at != string::npos; at = parsed.find("('stat', ", at + 1)) ++stats;
  EXPECT_EQ(stats, 10u) << parsed;
  EXPECT_EQ(parsed.find("('item', "), string::npos) << "no element was added: " << parsed;
}

}  // namespace
}  // namespace velmoran::health
