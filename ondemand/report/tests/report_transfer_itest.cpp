// The report's transfer through the real agent's report-transfer broker and
// its completion alert: stand-alone and network mode, every report type, and
// the broker answering late, failing, for another task or with a malformed or
// over-long status.
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/agent/nvma_provider.h"
#include "ondemand/report/ods_report.h"
#include "ondemand/report/tests/report_fixture.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::ods {
namespace {

using velmoran::test::Eventually;
using velmoran::test::ReadFileBytes;

class Transfer : public test::LanguageRoot {
 protected:
  void SetUp() override {
    test::LanguageRoot::SetUp();
    plat::reg::ResetForTests();
    ASSERT_TRUE(m_agent.Install());
    ASSERT_TRUE(m_agent.Start());
    m_provider.setCallback([this](HNVMAMSG msg) { return OnNvmaMessage(msg, m_provider); });
    ASSERT_TRUE(m_provider.init("nvstrods", velmoran::oid::kProductArea, false));
    ASSERT_TRUE(m_provider.isCheckedInMB());
    ASSERT_TRUE(Eventually([&] { return m_provider.isMsgPumpRunning(); }));
    std::filesystem::create_directories(m_root / "bin");
    ODSReport::Environment env;
    env.statistics = &m_statistics;
    env.provider = &m_provider;
    const std::string exe = (m_root / "bin/nvstrods").string();
    env.executablePath = [exe] { return std::optional<std::string>(exe); };
    m_report = std::make_unique<ODSReport>(env);
    m_task.TaskID = "3";
    m_task.TaskName = "Weekly";
  }
  void TearDown() override {
    m_report.reset();
    m_provider.cleanup();
    plat::reg::ResetForTests();
    test::LanguageRoot::TearDown();
  }
  void Switch(const std::string& word) {
    std::ofstream(plat::RootDir("nvma", true) / "nrb-test-switch") << word << "\n";
  }
  std::string Received() {
    std::string out;
    velmoran::test::Ctl({"reports"}, &out);
    return out;
  }
  std::vector<nvma_alert::WireAlert> Alerts() {
    std::vector<nvma_alert::WireAlert> mine;
    for (auto& a : velmoran::test::KeptAlerts(m_provider.getSession()))
      if (a.alertId >= 190 && a.alertId <= 192) mine.push_back(a);
    return mine;
  }
  // CreateReport with the test clock moved over the broker's wait.
  bool CreateDriven(int type) {
    plat::TestClock clock;
    return velmoran::test::Drive<bool>(
               clock, [&] { return m_report->CreateReport(100, 200, type, m_task); }, kNrbTransferWaitMs)
        .first;
  }

  velmoran::test::AgentService m_agent;
  vch::NVMAProvider m_provider;
  CStatistics m_statistics;
  ODSSettingsValues m_task;
  std::unique_ptr<ODSReport> m_report;
};

TEST_F(Transfer, StandAloneSendsNothing) {
  ASSERT_TRUE(velmoran::test::Set(NVMA_COMM_MODE_OID, "1"));
  EXPECT_TRUE(m_report->CreateReport(100, 200, kReportScheduledFinished, m_task));
  EXPECT_EQ(Received(), "");
  EXPECT_TRUE(Alerts().empty());
}

TEST_F(Transfer, NetworkModeCarriesTheReportAndRaisesTheAlertOfItsType) {
  // The mode variable is missing: network mode is assumed.
  {
    auto stats = m_statistics.Lock();
    stats->PublicFolders.MessagesInfected = 1;
  }
  const struct {
    int type;
    uint16_t id, severity;
  } cases[] = {{0, 190, 5}, {1, 190, 2}, {2, 190, 3}, {3, 191, 5}, {4, 191, 2},
               {5, 191, 3}, {6, 192, 5}, {7, 192, 2}, {8, 192, 3}};
  for (const auto& c : cases) EXPECT_TRUE(m_report->CreateReport(100, 200, c.type, m_task)) << c.type;
  m_statistics.Reset();
  EXPECT_TRUE(m_report->CreateReport(100, 200, kReportManualFinished, m_task));  // clean
  m_statistics.Lock()->Mailboxes.MessagesSuspicious = 2;
  EXPECT_TRUE(m_report->CreateReport(100, 200, kReportManualFinished, m_task));  // only suspicious

  const auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 11u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(alerts[i].alertId, cases[i].id) << i;
    EXPECT_EQ(alerts[i].severity, cases[i].severity) << i;
    EXPECT_EQ(alerts[i].marker, 74);
    EXPECT_EQ(alerts[i].sourceOid.value_or(""), "1.3.6.1.4.1.6047.20");
    EXPECT_EQ(alerts[i].sourceName.value_or(""), "Velmoran");
    EXPECT_EQ(alerts[i].flag, 1);
    EXPECT_TRUE(alerts[i].args.empty());
  }
  EXPECT_EQ(alerts[9].severity, 1);
  EXPECT_EQ(alerts[10].severity, 1);
  EXPECT_EQ(alerts[0].textA.value_or(""), "nvavmse_rpt.htm");
  EXPECT_TRUE(alerts[6].textA.value_or("").starts_with("Weekly_")) << alerts[6].textA.value_or("");

  // Every report reached the management side as it was written.
  const std::string list = Received();
  size_t lines = 0;
  for (char ch : list) lines += ch == '\n';
  EXPECT_EQ(lines, 11u) << list;
  const std::string manual = (m_root / "bin/nvavmse_rpt.htm").string();
  const std::string last = list.substr(list.rfind('\n', list.size() - 2) + 1);
  EXPECT_NE(last.find("\t8\t"), std::string::npos) << last;
  const std::string copy = last.substr(last.rfind('\t') + 1, last.size() - last.rfind('\t') - 2);
  EXPECT_EQ(ReadFileBytes(copy), ReadFileBytes(manual));
  EXPECT_EQ(m_report->LastTransferStatus().lastEvent, kNrbEventDone);
}

TEST_F(Transfer, FailuresOfTheBrokerFailTheReport) {
  const struct {
    const char* word;
    bool result;
    uint32_t lastEvent;
    bool timesOut;  // the test clock is moved over the broker's wait
  } cases[] = {
      {"fail", false, kNrbEventFailed, false},  // last event 11
      {"late", false, 0, true},                 // the wait ends first; the late status changes nothing
      {"other-id", false, 0, true},             // another task's status is not this transfer's
      {"malformed", false, 0, true},            // refused pack
      {"overlong", true, kNrbEventDone, false},  // the name is refused, the path of the start is kept
      {"early", true, kNrbEventDone, false},     // the status arrives before the create call's answer
  };
  for (const auto& c : cases) {
    Switch(c.word);
    const bool result = c.timesOut ? CreateDriven(kReportScheduledAborted)
                                   : m_report->CreateReport(100, 200, kReportScheduledAborted, m_task);
    EXPECT_EQ(result, c.result) << c.word;
    const auto status = m_report->LastTransferStatus();
    EXPECT_EQ(status.lastEvent, c.lastEvent) << c.word;
    EXPECT_TRUE(std::string(status.fileName).starts_with((m_root / "bin/Reports/Weekly_").string()))
        << c.word << ": " << status.fileName;
    if (std::string(c.word) == "late") {
      // The broker's status arrives after the handler's removal.
      ASSERT_TRUE(Eventually([&] { return Received().find('\n') != std::string::npos; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(m_report->LastTransferStatus().lastEvent, 0u);
    }
    Switch("");
  }
  // The alert is raised each time, with the report's own name.
  const auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 6u);
  for (const auto& a : alerts) {
    EXPECT_EQ(a.alertId, 192);
    EXPECT_EQ(a.severity, 2);
    EXPECT_TRUE(a.textA.value_or("").starts_with("Weekly_")) << a.textA.value_or("");
  }
}

}  // namespace
}  // namespace velmoran::ods
