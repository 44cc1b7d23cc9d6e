// The action log on a real folder: its lines, names across dates, the files
// it keeps, its write failures (alerts read back from a real agent) and the
// settings changes it follows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "lib/quarantine/common/service_keys.h"
#include "lib/quarantine/common/vlt_oids.h"
#include "lib/quarantine/events/process_events.h"
#include "platform/timers/clock.h"
#include "quarantine-manager/actionlog/action_log.h"
#include "quarantine-manager/settings/settings.h"
#include "tests/support/agent/alert_agent.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace vlt {
namespace {

namespace fs = std::filesystem;

using velmoran::test::Eventually;
// The bound of a wait for a state, sized for a busy machine.
constexpr auto kWait = std::chrono::seconds(30);

using velmoran::test::ReadFileBytes;
using velmoran::test::WriteFileBytes;

std::chrono::system_clock::time_point LocalNoon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class ActionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateProcessEvents());
    m_dir = m_root / "log";
    fs::create_directories(m_dir);
    m_values.m_quarantineLogDirectory = m_dir.string();
    m_values.m_numRotatedQuarantineLogs = 8;
    m_values.m_quarantinelogRotateInterval = kDefaultLogRotateInterval;
    test::SetValues(m_settings, m_values);
    g_settings = &m_settings;
  }
  void TearDown() override {
    m_logger.reset();
    g_settings = nullptr;
    CloseProcessEvents();
  }
  void Apply() { test::SetValues(m_settings, m_values); }
  void Touch(const std::string& name) { WriteFileBytes(m_dir / name, "old\r\n"); }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Name() { return fs::path(m_logger->CurrentFileName()).filename().string(); }

  velmoran::test::TempRoot m_root;
  fs::path m_dir;
  CSettings m_settings{nullptr};
  CSettingsValues m_values;
  std::unique_ptr<CLogger> m_logger;
};

TEST_F(ActionLogTest, FirstRotationAfterASecondThenLinesOfEveryKind) {
  m_logger = std::make_unique<CLogger>();
  ASSERT_TRUE(Eventually([&] { return !m_logger->CurrentFileName().empty(); }, kWait));
  EXPECT_TRUE(Files().empty());  // made by the first line
  m_logger->processMailFailure("Reprocessing mail", "42", "Item cannot be delivered.");
  m_logger->processMailFailureByName("Quarantine attachment", "/w/a\r\n2024-01-01 00:00:00;  [success]", nullptr);
  m_logger->processMailSuccess("Deleting mail", "42");
  m_logger->processMailInfo("Subject \xC3\xA9\xF0\x9F\x98\x80 and \xFF");
  m_logger->processMailSuccess(nullptr, "7");
  ASSERT_EQ(Files().size(), 1u);
  LogFileName n;
  ASSERT_TRUE(ParseLogFileName(Files()[0], n));
  EXPECT_EQ(n.sequence, 0u);
  std::istringstream text(ReadFileBytes(m_dir / Files()[0]));
  const char* const expected[] = {
      ";  [failure];  Reprocessing mail;  Id = 42;  Item cannot be delivered.\r",
      // The name's line break cannot start a line of its own.
      ";  [failure];  Quarantine attachment;  Name = /w/a  2024-01-01 00:00:00;  [success];  unknown\r",
      ";  [success];  Deleting mail;  Id = 42\r",
      ";  [info];  Subject \xC3\xA9\xF0\x9F\x98\x80 and \xEF\xBF\xBD\r",  // UTF-8 kept, bad bytes replaced
      ";  [success];  unknown;  Id = 7\r",
  };
  std::string line;
  for (const char* e : expected) {
    ASSERT_TRUE(std::getline(text, line));
    ASSERT_GE(line.size(), 19u);
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line.substr(19), e);
  }
  EXPECT_FALSE(std::getline(text, line));
}

TEST_F(ActionLogTest, NamesGoOnAcrossDatesAndOnlyOwnFilesAreKeptOrDeleted) {
  plat::TestClock clock;  // rotations only when the test asks
  clock.SetWall(LocalNoon(2024, 2, 1));
  m_logger = std::make_unique<CLogger>();
  Touch("quarantine.2024-01-31_07.log");
  ASSERT_TRUE(m_logger->RotateLogFiles());
  EXPECT_EQ(Name(), "quarantine.2024-02-01_08.log");

  // Nine own files with a maximum of 8: the oldest goes, foreign files stay.
  for (const char* f : {"quarantine.2024-01-20_00.log", "quarantine.2024-01-21_01.log", "quarantine.2024-01-22_02.log",
                        "quarantine.2024-01-23_03.log", "quarantine.2024-01-24_04.log", "quarantine.2024-01-25_05.log",
                        "quarantine.2024-01-26_06.log", "quarantine.2024-01-31_07.log", "quarantine.2024-02-01_08.log"})
    Touch(f);
  for (const char* f : {"notes.txt", "quarantine.2024-01-01_1.log", "quarantine.2024-01-01_00.log.bak"}) Touch(f);
  fs::create_directories(m_dir / "quarantine.2024-01-01_00.log");  // a folder is not a log file
  ASSERT_TRUE(m_logger->RotateLogFiles());
  EXPECT_FALSE(fs::exists(m_dir / "quarantine.2024-01-20_00.log"));
  EXPECT_EQ(Name(), "quarantine.2024-02-01_09.log");
  EXPECT_EQ(Files().size(), 12u);  // 8 own, 3 foreign, the folder
  m_logger->processMailInfo("a line");
  Touch("quarantine.2024-02-01_10.log");  // ten own files now: two go
  ASSERT_TRUE(m_logger->RotateLogFiles());
  EXPECT_FALSE(fs::exists(m_dir / "quarantine.2024-01-21_01.log"));
  EXPECT_FALSE(fs::exists(m_dir / "quarantine.2024-01-22_02.log"));
  EXPECT_TRUE(fs::exists(m_dir / "notes.txt"));
  EXPECT_EQ(Name(), "quarantine.2024-02-01_11.log");

  // Past 99 the numbers keep their order: 100 is the latest, not the oldest.
  for (const auto& e : fs::directory_iterator(m_dir)) fs::remove_all(e.path());
  Touch("quarantine.2024-02-01_99.log");
  Touch("quarantine.2024-02-01_100.log");
  ASSERT_TRUE(m_logger->RotateLogFiles());
  EXPECT_EQ(Name(), "quarantine.2024-02-01_101.log");
  m_values.m_numRotatedQuarantineLogs = 2;
  Apply();
  ASSERT_TRUE(m_logger->RotateLogFiles());  // two own files, a maximum of 2: the oldest goes
  EXPECT_EQ(Files(), std::vector<std::string>{"quarantine.2024-02-01_100.log"});
}

TEST_F(ActionLogTest, WriteFailuresRaiseAlertsAndTheNextLineTriesAgain) {
  velmoran::test::AlertAgent agent;
  ASSERT_TRUE(agent.Start(kVltServiceName, vlt::oid::kVltModule));
  plat::TestClock clock;
  m_logger = std::make_unique<CLogger>();
  m_logger->processMailInfo("before any rotation");  // no name yet: fails like any write
  EXPECT_EQ(agent.Count(605), 1u);
  ASSERT_TRUE(m_logger->RotateLogFiles());
  m_logger->processMailInfo("written");  // a success resets the count
  ASSERT_TRUE(m_logger->RotateLogFiles());
  const std::string file = m_logger->CurrentFileName();
  fs::create_directories(file);  // the next file cannot be made
  for (int i = 0; i < 5; ++i) m_logger->processMailInfo("fails");
  EXPECT_EQ(agent.Count(605), 6u);
  EXPECT_EQ(agent.Count(460), 1u);
  m_logger->processMailInfo("fails again");
  EXPECT_EQ(agent.Count(605), 7u);
  EXPECT_EQ(agent.Count(460), 2u);
  const std::vector<std::string> alerts = agent.Alerts();
  ASSERT_GE(alerts.size(), 2u);
  EXPECT_EQ(alerts.back(), "460 3 " + file);
  EXPECT_EQ(alerts[alerts.size() - 2], "605 3 " + file + "|Is a directory");
  fs::remove(file);
  m_logger->processMailInfo("written");
  fs::remove(file);
  fs::create_directories(file);
  ASSERT_TRUE(m_logger->RotateLogFiles());
  fs::create_directories(m_logger->CurrentFileName());
  for (int i = 0; i < 4; ++i) m_logger->processMailFailure("Deleting mail", "1", "x");
  EXPECT_EQ(agent.Count(605), 11u);
  EXPECT_EQ(agent.Count(460), 2u);  // four in a row after a success
}

TEST_F(ActionLogTest, FollowsTheLogDirectoryAndTheRotationInterval) {
  velmoran::test::AlertAgent agent;
  ASSERT_TRUE(agent.Start(kVltServiceName, vlt::oid::kVltModule));
  plat::TestClock clock;
  m_logger = std::make_unique<CLogger>();
  ASSERT_TRUE(m_logger->RotateLogFiles());
  const std::string first = m_logger->CurrentFileName();

  // A missing folder: alert 3, the old file stays in use.
  const fs::path missing = m_root / "nowhere";
  m_values.m_quarantineLogDirectory = missing.string();
  Apply();
  plat::SetEvent(g_hLogQuarantineDirChangedEvent);
  ASSERT_TRUE(Eventually([&] { return agent.Count(3) == 1; }, kWait));
  EXPECT_EQ(agent.Alerts().back(), "3 3 " + missing.string());
  EXPECT_EQ(m_logger->CurrentFileName(), first);

  // An existing one: the next file is there.
  const fs::path other = m_root / "log2";
  fs::create_directories(other);
  m_values.m_quarantineLogDirectory = other.string();
  Apply();
  plat::SetEvent(g_hLogQuarantineDirChangedEvent);
  ASSERT_TRUE(Eventually([&] { return fs::path(m_logger->CurrentFileName()).parent_path() == other; }, kWait));

  // An interval of 0 still rotates, once a second.
  m_values.m_quarantinelogRotateInterval = 0;
  Apply();
  plat::SetEvent(g_hLogQuarantineDirRotateValsChangedEvent);
  for (int round = 1; round <= 2; ++round) {
    // The name is read before the line: until the line makes its file, a
    // rotation keeps the name, so a change shows a rotation after the line.
    // Read after it, a rotation still under way from the last round could
    // slip in between and leave a name that no line makes and no rotation
    // leaves.
    const std::string before = m_logger->CurrentFileName();
    m_logger->processMailInfo("line");  // makes the current file, so the next rotation moves on
    ASSERT_TRUE(Eventually(
        [&] {
          clock.Advance(1000);
          return m_logger->CurrentFileName() != before;
        },
        kWait))
        << round;
  }
}

TEST_F(ActionLogTest, ConcurrentLinesStayWholeAcrossRotations) {
  plat::TestClock clock;
  m_values.m_numRotatedQuarantineLogs = 1000;
  Apply();
  m_logger = std::make_unique<CLogger>();
  ASSERT_TRUE(m_logger->RotateLogFiles());
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) m_logger->processMailSuccess("Deleting mail", std::to_string(t * 1000 + i));
    });
  for (int r = 0; r < 50; ++r) {
    m_logger->RotateLogFiles();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& w : writers) w.join();
  size_t lines = 0;
  for (const std::string& f : Files()) {
    std::istringstream text(ReadFileBytes(m_dir / f));
    std::string line;
    while (std::getline(text, line)) {
      ++lines;
      EXPECT_EQ(line.substr(19, 36), ";  [success];  Deleting mail;  Id = ") << line;
      EXPECT_EQ(line.back(), '\r');
    }
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace vlt
