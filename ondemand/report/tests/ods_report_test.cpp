// The report object: its items, the report's path by type and task name, the
// scheduled task's row, and a failed report leaving the earlier file alone.
#include "ondemand/report/ods_report.h"

#include <gtest/gtest.h>

#include <thread>

#include "ondemand/report/tests/report_fixture.h"
#include "platform/timers/clock.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_root.h"

namespace velmoran::ods {
namespace {

using velmoran::test::ReadFileBytes;
using velmoran::test::WriteFileBytes;

std::unique_ptr<CScanResult> Result(const char* file, const char* threat, uint32_t type) {
  auto r = std::make_unique<CScanResult>();
  r->Fill(file, threat, "Deleted", "Q", 12, "srv", type);
  return r;
}

class Report : public test::LanguageRoot {
 protected:
  ODSReport::Environment Env(std::optional<std::string> exe) {
    ODSReport::Environment env;
    env.statistics = &m_statistics;
    env.executablePath = [exe] { return exe; };
    env.setTaskReport = [this](const std::string& id, const std::string& path) { m_rows.emplace_back(id, path); };
    return env;
  }
  std::string Exe() const { return (m_root / "bin/nvstrods").string(); }

  CStatistics m_statistics;
  std::vector<std::pair<std::string, std::string>> m_rows;
  velmoran::test::ScopedTz m_tz{"UTC"};
};

TEST_F(Report, ItemsByTypeAndUrl) {
  ODSReport report(Env(Exe()));
  CScanResultList first, second;
  first.Insert(Result("a.doc", "W97M/X", kFindingInfection));
  first.Insert(Result("b.exe", "Packed", kFindingSuspicious));
  first.Insert(Result("c.exe", "Adware", kFindingGrayware | kResultRemoved));
  second.Insert(Result("d.zip", "Disallowed", kFindingDisallowed));
  report.AddReportItem(first, "file://./x/y");
  report.AddReportItem(second, nullptr);
  const auto items = report.Items();
  ASSERT_EQ(items.size(), 4u);
  const bool infection[] = {true, false, true, false};
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].m_reportAsInfection, infection[i]) << i;
  EXPECT_EQ(items[0].m_szUrl, "file://./x/y");
  EXPECT_EQ(items[3].m_szUrl, "");
  EXPECT_EQ(items[1].m_szAttachment, "b.exe");
  EXPECT_EQ(items[1].m_Size, 12u);
  report.ClearItems();
  EXPECT_TRUE(report.Items().empty());
}

TEST_F(Report, ConcurrentAddsKeepEveryItem) {
  ODSReport report(Env(Exe()));
  CScanResultList results;
  results.Insert(Result("a", "V", kFindingInfection));
  results.Insert(Result("b", "V", kFindingInfection));
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < 200; ++i) report.AddReportItem(results, "u");
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(report.Items().size(), 4u * 200u * 2u);
}

TEST_F(Report, NamingTable) {
  plat::TestClock clock;
  // 5 March 2010, 07:08:09 local time.
  clock.SetWall(std::chrono::system_clock::from_time_t(1267772889));
  const std::string dir = (m_root / "bin").string();
  std::filesystem::create_directories(dir);
  const struct {
    int type;
    const char* task;
    std::string path;
  } cases[] = {
      {kReportManualFinished, "x", dir + "/nvavmse_rpt.htm"},
      {kReportInitialFailed, "", dir + "/nvavmse_rpt.htm"},
      {kReportScheduledFinished, "Daily/Mailbox:scan", dir + "/Reports/Daily_Mailbox_scan_20100305070809.htm"},
      {kReportScheduledAborted, "", dir + "/Reports/empty_20100305070809.htm"},
      {kReportScheduledFailed, "a\\b*c?d\"e<f>g|h", dir + "/Reports/a_b_c_d_e_f_g_h_20100305070809.htm"},
  };
  ODSReport report(Env(Exe()));
  for (const auto& c : cases) {
    ODSSettingsValues task;
    task.TaskName = c.task;
    EXPECT_EQ(report.ReportPath(c.type, task), c.path) << c.task;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/Reports"));
  ODSReport unreadable(Env(std::nullopt));
  for (int type = 0; type <= 8; ++type) EXPECT_EQ(unreadable.ReportPath(type, ODSSettingsValues{}), "nvavmse_rpt.htm");
}

TEST_F(Report, StandAloneWritesRecordsAndReplaces) {
  std::filesystem::create_directories(m_root / "bin");
  ODSReport report(Env(Exe()));  // no agent connection: the mode reads as missing
  // Stand-alone mode needs the agent's answer; without an agent the transfer
  // is attempted and fails, so this test only looks at the file.
  ODSSettingsValues task;
  task.TaskID = "42";
  task.TaskName = "Nightly";
  CScanResultList results;
  results.Insert(Result("a.doc", "W97M/X", kFindingInfection));
  report.AddReportItem(results, "file://./a/b/c/d/e");
  EXPECT_FALSE(report.CreateReport(100, 200, kReportManualFinished, task));
  const auto manual = m_root / "bin/nvavmse_rpt.htm";
  ASSERT_TRUE(std::filesystem::exists(manual));
  EXPECT_TRUE(test::ValidXhtml(manual));
  EXPECT_TRUE(m_rows.empty());  // only scheduled tasks record their report

  EXPECT_FALSE(report.CreateReport(100, 200, kReportScheduledFinished, task));
  ASSERT_EQ(m_rows.size(), 1u);
  EXPECT_EQ(m_rows[0].first, "42");
  EXPECT_TRUE(m_rows[0].second.starts_with((m_root / "bin/Reports/Nightly_").string())) << m_rows[0].second;
  EXPECT_TRUE(std::filesystem::exists(m_rows[0].second));
}

TEST_F(Report, FailedReportLeavesTheEarlierFile) {
  std::filesystem::create_directories(m_root / "bin");
  const auto manual = m_root / "bin/nvavmse_rpt.htm";
  WriteFileBytes(manual, "earlier report");
  ODSReport report(Env(Exe()));
  termLangSupport();  // the texts are missing: the document fails half-way
  EXPECT_FALSE(report.CreateReport(1, 2, kReportManualFinished, ODSSettingsValues{}));
  EXPECT_EQ(ReadFileBytes(manual), "earlier report");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(m_root / "bin")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

TEST_F(Report, UnreadableExecutablePathWritesIntoTheCurrentFolder) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(m_root.path());
  ODSReport report(Env(std::nullopt));
  ODSSettingsValues task;
  task.TaskID = "9";
  report.CreateReport(1, 2, kReportScheduledAborted, task);
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::exists(m_root / "nvavmse_rpt.htm"));
  ASSERT_EQ(m_rows.size(), 1u);
  EXPECT_EQ(m_rows[0].second, "nvavmse_rpt.htm");
}

int g_handled = 0;
void CountingHandler(const uint8_t*, size_t) { ++g_handled; }

TEST(TransferMessages, StatusNotFromTheBrokerIsIgnored) {
  NVMAProvider provider;
  ASSERT_TRUE(provider.AddTaskHandler(5, CountingHandler));
  NrbTaskStatusRecord status;
  status.taskId = 5;
  status.lastEvent = kNrbEventDone;
  const auto pack = PackStatusRecord(status, "/r.htm");
  HNVMAMSG msg = nullptr;
  ASSERT_EQ(NVMACreateMessage(NRB_TASK_STATUS, &msg), NVMA_OK);
  ASSERT_EQ(NVMASetMessageData(msg, pack.data(), static_cast<uint32_t>(pack.size())), NVMA_OK);
  g_handled = 0;
  EXPECT_EQ(OnNvmaMessage(msg, provider), NVMA_OK);  // a message without the broker as its source
  EXPECT_EQ(g_handled, 0);
  NVMADeleteMessage(msg);
  // The record the handlers receive is the 278-byte status record.
  const auto record = status.Encode();
  ASSERT_EQ(record.size(), kNrbStatusRecordSize);
  provider.HandleTask(record.data(), record.size());
  EXPECT_EQ(g_handled, 1);
  provider.DeleteTaskHandler(5, CountingHandler);
}

}  // namespace
}  // namespace velmoran::ods
