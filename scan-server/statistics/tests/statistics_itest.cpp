// Server and virus statistics against a real agent: what is published, the
// reset protocol with its acknowledgement, and the top-X list from the log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/policy/policy_client.h"
#include "foundation/threads/nv_thread.h"
#include "lib/scan/protocol/policy_oids.h"
#include "lib/scan/protocol/scip_messages.h"
#include "platform/timers/clock.h"
#include "scan-server/daemon/policy.h"
#include "scan-server/engines/scan_module.h"
#include "scan-server/statistics/statistics.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace nvavsd {
namespace {

constexpr int32_t kEngine = kEngineIdTervel;
constexpr int32_t kOther = kEngineIdDuovex;

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(plat::WallNow().time_since_epoch()).count();
}

class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_agent.Start());
    nv_thread_initialize();
    NVMAInitialize(0x0100, 0);
    PolicyClientInit();
    ZbpCreatePolicyOID("1.3.6.1.4.1.6047.18.1.98", &m_oid);
    ASSERT_EQ(NVMARegisterModule(&m_module, m_oid), NVMA_OK);
    m_policy = std::make_unique<FPolicy>(m_module);
    m_log = (m_root.path() / "virstats.log").string();
  }
  void TearDown() override {
    m_policy.reset();
    if (m_module != nullptr) NVMAUnregisterModule(m_module);
    if (m_oid != nullptr) ZbpClose(m_oid);
    NVMAUninitialize();
  }
  std::unique_ptr<CStatistics> Make() {
    auto s = std::make_unique<CStatistics>(m_policy.get(), m_log, [] {
      StatisticsSettings v;
      v.virStatsPeriod = 604800;
      v.topXItems = 2;
      return v;
    });
    EXPECT_TRUE(s->createEnginesStatsTable());
    return s;
  }
  int32_t Int(const char* oid) {
    int32_t v = -1;
    EXPECT_EQ(m_policy->getInt(oid, &v, -1), 0) << oid;
    return v;
  }
  std::string Text(const char* oid) {
    char buf[256] = {};
    m_policy->getString(oid, buf, sizeof(buf), "<none>");
    return buf;
  }
  // One engine row of the published table: cells 0..11 as texts.
  std::vector<std::string> EngineRow(int32_t id) {
    FPolicyTable t;
    if (m_policy->getPolicy(oid::kEnginesStatistics, t) != 0) return {};
    uint32_t rows = 0, cols = 0;
    t.getTableDimensions(&rows, &cols);
    for (uint32_t r = 0; r < rows; ++r) {
      int32_t v = 0;
      if (t.getCellInt(r, 0, &v) != 0 || v != id) continue;
      std::vector<std::string> cells;
      for (uint32_t c = 0; c < 12; ++c) {
        char buf[256] = {};
        int32_t n = 0;
        if (t.getCellInt(r, c, &n) == 0)
          cells.push_back(std::to_string(n));
        else if (t.getCellString(r, c, buf, sizeof(buf)) == 0)
          cells.push_back(buf);
        else
          cells.push_back("?");
      }
      return cells;
    }
    return {};
  }

  // Runs the virus statistics' worker once and reads back the table it
  // published: rank, name, count and share of each row.
  struct TopXRow {
    int32_t rank = 0;
    std::string name;
    int32_t count = 0, share = 0;
  };
  std::vector<TopXRow> PublishTopX(CVirusStatistics& v) {
    EXPECT_TRUE(v.run(nullptr, 604800, 2));
    v.join();
    FPolicyTable t;
    EXPECT_EQ(m_policy->getPolicy(oid::kTopXTable, t), 0);
    uint32_t rows = 0, cols = 0;
    t.getTableDimensions(&rows, &cols);
    std::vector<TopXRow> out(rows);
    for (uint32_t r = 0; r < rows; ++r) {
      char name[64] = {};
      t.getCellInt(r, 0, &out[r].rank);
      t.getCellString(r, 1, name, sizeof(name));
      t.getCellInt(r, 2, &out[r].count);
      t.getCellInt(r, 3, &out[r].share);
      out[r].name = name;
    }
    return out;
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::AgentProcess m_agent;
  ZbPolicyVar m_oid = nullptr;
  HNVMAMODULE m_module = nullptr;
  std::unique_ptr<FPolicy> m_policy;
  std::string m_log;
};

TEST_F(StatisticsTest, PublishesCountersAndKeepsThemOverARestart) {
  {
    auto s = Make();
    // A first start records its reset time.
    EXPECT_GT(Int(oid::kLastReset), 0);
    EXPECT_GT(Int(oid::kSpamResetTime), 0);
    s->setEngineStatus(kEngine, kEngineStateWorking);
    s->setEngineVersion(kEngine, "1.2.3");
    s->setEngineDatabaseDate(kEngine, 2026 << 16 | 3 << 8 | 9);
    for (int i = 0; i < 3; ++i) {
      s->incrementNumScanEvents();
      s->incrementEngineProcessedFiles(kEngine);
    }
    s->updateLastInfectionStats(kEngine, "Eicar", scip::NVAVS_SRC_INFECTED, true);
    s->updateLastInfectionStats(kEngine, "Cleaned", scip::NVAVS_SRC_DISINFECTED, true);
    // The spam scanner has no entry of its own.
    EXPECT_FALSE(s->setEngineStatus(kEngineIdSpamScanner, kEngineStateWorking));
    EXPECT_FALSE(s->incrementEngineProcessedFiles(12345));
    s->handlerCycle();
  }
  EXPECT_EQ(Int(oid::kScanEvents), 3);
  EXPECT_EQ(Text(oid::kLastInfectionFound), "Cleaned");
  EXPECT_GT(Int(oid::kLastTimeInfectionFound), 0);
  auto row = EngineRow(kEngine);
  ASSERT_EQ(row.size(), 12u);
  EXPECT_EQ(row[2], "1.2.3");
  EXPECT_EQ(row[3], "3");
  EXPECT_EQ(row[5], "2026-03-09");
  EXPECT_EQ(row[6], "Cleaned");
  EXPECT_EQ(row[8], "3");
  EXPECT_EQ(row[9], "2");   // a disinfection counts as infected too
  EXPECT_EQ(row[10], "1");

  // A new start reads them back: the counters go on, the status does not.
  auto again = Make();
  EXPECT_EQ(again->scanEvents(), 3u);
  CStatistics::StatisticsEntry e;
  ASSERT_TRUE(again->engine(kEngine, e));
  EXPECT_EQ(e.processedFiles, 3u);
  EXPECT_EQ(e.infected, 2u);
  EXPECT_EQ(e.version, "1.2.3");
  EXPECT_EQ(e.status, kEngineStateFailed);
  std::ostringstream dump;
  again->dump(&dump);
  EXPECT_NE(dump.str().find("Number of Scan Events = 3\n"), std::string::npos) << dump.str();
  EXPECT_NE(dump.str().find(" Number of Processed Files = 3\n"), std::string::npos);
}

// The handler publishes as it starts; its stop waits for its last step,
// which leaves every engine not working in the published table.
TEST_F(StatisticsTest, TheHandlerPublishesAtOnceAndItsStopLeavesEveryEngineNotWorking) {
  auto s = Make();
  s->setEngineStatus(kEngine, kEngineStateWorking);
  s->setEngineStatus(kOther, kEngineStateWorking);
  s->incrementNumScanEvents();
  ASSERT_TRUE(s->runHandler());
  EXPECT_TRUE(s->runHandler()) << "it runs already";
  const std::string working = std::to_string(kEngineStateWorking);
  ASSERT_TRUE(velmoran::test::Eventually([&] {
    int32_t events = -1;
    auto row = EngineRow(kEngine);
    return m_policy->getInt(oid::kScanEvents, &events, -1) == 0 && events == 1 && row.size() == 12 &&
           row[3] == working;
  }));
  s->stopHandler();
  for (int32_t id : {kEngine, kOther}) {
    auto row = EngineRow(id);
    ASSERT_EQ(row.size(), 12u) << id;
    EXPECT_EQ(row[3], std::to_string(kEngineStateFailed)) << id;
  }
}

TEST_F(StatisticsTest, ResetRequestsAreCarriedOutAndAcknowledged) {
  auto set = [&](const char* oid, int32_t v) { ASSERT_EQ(m_policy->setInt(oid, v), 0); };
  auto setText = [&](const char* oid, const char* v) { ASSERT_EQ(m_policy->setString(oid, v), 0); };
  struct Case {
    const char* what;
    int32_t scanEvents, engines;
    const char* start;
    const char* extStart;
    int result;
    uint32_t eventsAfter, engineFilesAfter, otherFilesAfter;
  } cases[] = {
      {"Start 0, no new ExtStart: nothing", 1, -1, "0", "0", 0, 1, 1, 1},
      {"scan events by Start", 1, 0, "1", "0", 1, 0, 1, 1},
      {"one engine by a new ExtStart", 0, kEngine, "1", "7", 1, 1, 0, 1},
      {"ExtStart already acknowledged", 0, -1, "0", "7", 0, 1, 1, 1},
      {"every engine", 0, -1, "2", "7", 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Make();
    s->incrementNumScanEvents();
    s->incrementEngineProcessedFiles(kEngine);
    s->incrementEngineProcessedFiles(kOther);
    set(oid::kResetScanEvents, c.scanEvents);
    set(oid::kResetEngines, c.engines);
    setText(oid::kResetStart, c.start);
    setText(oid::kResetExtStart, c.extStart);
    EXPECT_EQ(s->resetVariablesToBeReset(), c.result);
    EXPECT_EQ(s->scanEvents(), c.eventsAfter);
    CStatistics::StatisticsEntry a, b;
    ASSERT_TRUE(s->engine(kEngine, a));
    ASSERT_TRUE(s->engine(kOther, b));
    EXPECT_EQ(a.processedFiles, c.engineFilesAfter);
    EXPECT_EQ(b.processedFiles, c.otherFilesAfter);
    if (c.result == 1) {
      EXPECT_EQ(Text(oid::kResetAck), c.start);
      if (std::string(c.extStart) != "0") {
        EXPECT_EQ(Text(oid::kResetExtAck), c.extStart);
      }
    }
  }
  // After a scan-events reset the last infection time is stored without a
  // value.
  auto s = Make();
  s->updateLastInfectionStats(kEngine, "Eicar", scip::NVAVS_SRC_INFECTED, false);
  s->handlerCycle();
  int32_t v = 0;
  EXPECT_EQ(m_policy->getInt(oid::kLastTimeInfectionFound, &v, 0), 0);
  set(oid::kResetScanEvents, 1);
  setText(oid::kResetStart, "3");
  EXPECT_EQ(s->resetVariablesToBeReset(), 1);
  s->handlerCycle();
  EXPECT_NE(m_policy->getInt(oid::kLastTimeInfectionFound, &v, 0), 0);
}

TEST_F(StatisticsTest, TopXListFromTheLog) {
  plat::TestClock clock;
  const int64_t now = WallSeconds();
  {
    std::ofstream log(m_log);
    log << now - 8000000 << " 9 Ancient\n"     // older than 90 days: trimmed
        << now - 604801 << " 5 OutOfPeriod\n"  // kept, but outside the period
        << now - 604800 << " 2 Beta\n"         // exactly one period old: counted
        << now - 10 << " 1 Alpha\n";
  }
  auto s = Make();
  CVirusStatistics& v = s->virusStatistics();
  v.add("Alpha");
  v.add("Gamma");
  v.add("Gamma");
  v.flush();
  ASSERT_TRUE(v.cleanup_logfile(kVirusLogMaxAgeSec));
  std::ifstream in(m_log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("Ancient"), std::string::npos);
  EXPECT_NE(text.find(" 2 Gamma\n"), std::string::npos) << text;  // one line for two detections

  // Alpha, Beta and Gamma all count 2: byte order decides; two are shown.
  ASSERT_TRUE(v.update_topx(604800, 2));
  auto top = v.topX();
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0], std::make_pair(2, std::string("Alpha")));
  EXPECT_EQ(top[1], std::make_pair(2, std::string("Beta")));
  EXPECT_EQ(v.total(), 6);

  // The worker publishes the table: rank, name, count, share.
  auto rows = PublishTopX(v);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].rank, 2);
  EXPECT_EQ(rows[1].name, "Beta");
  EXPECT_EQ(rows[1].share, 33);

  // A reset empties the log; the next count finds nothing.
  ASSERT_TRUE(v.reset());
  EXPECT_EQ(std::filesystem::file_size(m_log), 0u);
  ASSERT_TRUE(v.update_topx(604800, 2));
  EXPECT_TRUE(v.topX().empty());
}

// A trim that fails (its temporary file cannot be made) leaves the log as
// it is; the worker still counts it and publishes the list.
TEST_F(StatisticsTest, TopXListIsPublishedWhenTheTrimFails) {
  const int64_t now = WallSeconds();
  std::ofstream(m_log) << now - 8000000 << " 9 Ancient\n" << now - 10 << " 3 Alpha\n";
  std::filesystem::create_directory(m_log + ".tmp");
  auto s = Make();
  auto rows = PublishTopX(s->virusStatistics());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Alpha");
  EXPECT_EQ(rows[0].count, 3);
}

}  // namespace
}  // namespace nvavsd
