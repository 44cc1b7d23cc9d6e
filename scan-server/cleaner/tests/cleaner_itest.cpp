// The work-directory cleaner on a test clock and the server quarantine:
// names, the mass-mailer skip, the size alert and its cleaner, with the
// alerts read back from a real agent; the sweep of the spool files of
// clients that are gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/policy/scan_server_oids.h"
#include "foundation/threads/nv_thread.h"
#include "lib/scan/protocol/scip_messages.h"
#include "platform/process/process.h"
#include "platform/timers/clock.h"
#include "scan-server/cleaner/cleaner.h"
#include "scan-server/engines/engine_files.h"
#include "tests/support/agent/alert_agent.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace nvavsd {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Sets every time of the file to `wall` (seconds since 1970).
void Touch(const fs::path& p, int64_t wall) {
  timespec t[2] = {{static_cast<time_t>(wall), 0}, {static_cast<time_t>(wall), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}
int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(plat::WallNow().time_since_epoch()).count();
}
// Waits for `p` to hold.
template <class Pred>
bool Soon(Pred p) {
  return velmoran::test::Eventually(p);
}

class CleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nv_thread_initialize();
    ASSERT_TRUE(m_alerts.Start("nvavsd", velmoran::oid::kScanServerArea));
    m_work = m_root.path() / "work";
    m_quarantine = m_root.path() / "quarantine";
    fs::create_directories(m_work);
    fs::create_directories(m_quarantine);
    m_settings.workingDirectory = m_work.string();
    m_settings.workDirCleanInterval = 60;
    m_settings.quarantineDirectory = m_quarantine.string();
    m_settings.massWormKeywords = "@mm;@m;I-Worm.;Worm.";
  }
  CleanerSettingsSource Source() {
    return [this] { return m_settings; };
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::AlertAgent m_alerts;
  fs::path m_work, m_quarantine;
  CleanerSettings m_settings;
};

TEST_F(CleanerTest, WorkDirectoryCleanerKeepsFilesInUse) {
  plat::TestClock clock;
  const int64_t start = WallNow();
  Write(m_work / "nvavs1.tmp", "stale");
  Touch(m_work / "nvavs1.tmp", start - 120);
  Write(m_work / "nvavs2.tmp", "in use");
  Touch(m_work / "nvavs2.tmp", start);
  Write(m_work / "other.tmp", "not a work file");
  Touch(m_work / "other.tmp", start - 100000);
  // A link under a work-file name is not followed, nor removed as a file.
  Write(m_root.path() / "outside", "keep");
  Touch(m_root.path() / "outside", start - 100000);
  fs::create_symlink(m_root.path() / "outside", m_work / "nvavs3.lnk");
  m_settings.workDirFreeSpaceLimit = 0;

  WorkDirCleaner cleaner(Source());
  ASSERT_TRUE(cleaner.start());
  // The first pass cleans at once.
  ASSERT_TRUE(Soon([&] { return !fs::exists(m_work / "nvavs1.tmp"); }));
  // Moves the clock 15 s once the cleaner waits, and waits for its next wait.
  auto step = [&] {
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(15000);
    ASSERT_TRUE(Soon([&] { return clock.NextDeadline() != plat::kNoDeadline && clock.NextDeadline() > clock.Now(); }));
  };
  // Passes every 15 s at most; a clean-up every 60 s. The file in use is
  // touched as it goes on and stays.
  for (int s = 15; s <= 120; s += 15) {
    Touch(m_work / "nvavs2.tmp", start + s);
    step();
  }
  EXPECT_TRUE(fs::exists(m_work / "nvavs2.tmp"));
  // Left alone for more than the interval: a later clean-up takes it (at
  // +180 it is 60 s old, at +240 120 s).
  for (int s = 135; s <= 240; s += 15) step();
  EXPECT_FALSE(fs::exists(m_work / "nvavs2.tmp"));
  EXPECT_TRUE(fs::exists(m_work / "other.tmp"));
  EXPECT_TRUE(fs::is_symlink(m_work / "nvavs3.lnk"));
  EXPECT_EQ(Read(m_root.path() / "outside"), "keep");
  EXPECT_TRUE(cleaner.stop());
  EXPECT_EQ(m_alerts.Count(250), 0u);
}

TEST_F(CleanerTest, FreeSpaceAtTheLimitRaisesAlert250) {
  m_settings.workDirFreeSpaceLimit = 0xFFFFFFFFu / 1024;  // more than any disk here
  WorkDirCleaner cleaner(Source());
  cleaner.check_and_report_wdir_diskspace();
  cleaner.check_and_report_wdir_diskspace();  // within 15 s: not checked again
  EXPECT_TRUE(Soon([&] { return m_alerts.Count(250) == 1; }));
}

TEST_F(CleanerTest, QuarantineNamesStayInsideWithASafeExtension) {
  Write(m_work / "content", "infected bytes");
  ServerQuarantine q(Source());
  // "NVAVS" <8 digits> <8 upper hex digits> ".[" <letters, digits, _ -> "]"
  auto wellFormed = [](const std::string& f) {
    if (f.size() < 24 || f.compare(0, 5, "NVAVS") != 0 || f.compare(21, 2, ".[") != 0 || f.back() != ']') return false;
    for (size_t i = 5; i < 21; ++i)
      if (!std::isdigit(static_cast<unsigned char>(f[i])) && !(i >= 13 && f[i] >= 'A' && f[i] <= 'F')) return false;
    for (size_t i = 23; i + 1 < f.size(); ++i)
      if (!std::isalnum(static_cast<unsigned char>(f[i])) && f[i] != '_' && f[i] != '-') return false;
    return true;
  };
  struct Case {
    std::string fileName;
    int kind;
    const char* folder;
    const char* extension;
  } cases[] = {
      {"report.exe", 1, "infect", "exe"},
      {"README", 2, "suspect", ""},
      {"../../../etc/cron.d/x", 0, "uncert", ""},
      {"a.b/../../x.sh", 1, "infect", "sh"},
      {"evil.[]/..\\..\\x", 1, "infect", ""},
      {"mail.e;x|e*?", 1, "infect", "exe"},
      {"long." + std::string(40, 'z'), 1, "infect", "zzzzzzzzzzzzzzzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName);
    QuarantineRequest r;
    r.contentPath = (m_work / "content").string();
    r.fileName = c.fileName;
    r.reason = "Velmoran-Test-File";
    r.kind = c.kind;
    r.protocol = "SMTP";
    ASSERT_TRUE(q.doQuarantineFile(r));
  }
  size_t stored = 0;
  for (const auto& e : fs::recursive_directory_iterator(m_quarantine)) {
    if (!e.is_regular_file()) continue;
    ++stored;
    EXPECT_EQ(e.path().parent_path().parent_path(), m_quarantine) << e.path();
    const std::string file = e.path().filename().string();
    EXPECT_TRUE(wellFormed(file)) << file;
    EXPECT_EQ(Read(e.path()), "infected bytes");
    EXPECT_EQ(e.status().permissions() & fs::perms::others_all, fs::perms::none);
  }
  EXPECT_EQ(stored, std::size(cases));
  for (const Case& c : cases) {
    bool found = false;
    for (const auto& e : fs::directory_iterator(m_quarantine / c.folder)) {
      std::string file = e.path().filename().string();
      found |= file.size() >= std::strlen(c.extension) + 3 &&
               file.compare(file.size() - std::strlen(c.extension) - 3, std::string::npos,
                            std::string(".[") + c.extension + "]") == 0;
    }
    EXPECT_TRUE(found) << c.fileName;
  }
  ASSERT_TRUE(Soon([&] { return m_alerts.Count(100) == std::size(cases); }));
  auto alerts = m_alerts.Alerts();
  // Quarantine file, file name, size, reason, sender, recipients, protocol,
  // client type, transaction id.
  EXPECT_NE(std::find_if(alerts.begin(), alerts.end(),
                         [](const std::string& a) {
                           return a.find("|report.exe|14|Velmoran-Test-File|||SMTP|0|0") != std::string::npos;
                         }),
            alerts.end());
}

TEST_F(CleanerTest, MassMailersAndFailures) {
  Write(m_work / "content", "worm");
  ServerQuarantine q(Source());
  QuarantineRequest r;
  r.contentPath = (m_work / "content").string();
  r.fileName = "a.pif";
  r.reason = "W32/Sober@MM";
  r.kind = 1;
  EXPECT_FALSE(q.doQuarantineFile(r));  // skipped, no alert
  m_settings.quarantineMassWorms = 1;
  EXPECT_TRUE(q.doQuarantineFile(r));
  // Content that is gone, an in-memory name nothing is registered under,
  // or a link: alert 110 each.
  r.contentPath = (m_work / "missing").string();
  EXPECT_FALSE(q.doQuarantineFile(r));
  r.contentPath = "*12345*.eml";
  EXPECT_FALSE(q.doQuarantineFile(r));
  fs::create_symlink(m_work / "content", m_work / "link");
  r.contentPath = (m_work / "link").string();
  EXPECT_FALSE(q.doQuarantineFile(r));
  ASSERT_TRUE(Soon([&] { return m_alerts.Count(110) == 3; }));
  EXPECT_EQ(m_alerts.Count(100), 1u);
  // The unregistered object has no data: size 0.
  auto alerts = m_alerts.Alerts();
  EXPECT_NE(std::find_if(alerts.begin(), alerts.end(),
                         [](const std::string& a) { return a.find("|a.pif|0|W32/Sober@MM|") != std::string::npos; }),
            alerts.end());
}

// Content held in memory by a scan is found by its pseudo name in the
// registry of in-memory objects and stored with its bytes.
TEST_F(CleanerTest, InMemoryContentIsStoredFromTheRegistry) {
  const std::string bytes("held in memory\0with a zero byte", 31);
  FMemoryDataSource source(bytes);
  FMemoryObject object(source, "mail.eml");
  ServerQuarantine q(Source());
  QuarantineRequest r;
  r.contentPath = object.pseudoName();
  r.fileName = object.pseudoName();
  r.reason = "Caused system exception on scanning";
  ASSERT_TRUE(q.doQuarantineFile(r));
  std::vector<fs::path> stored;
  for (const auto& e : fs::directory_iterator(m_quarantine / "uncert")) stored.push_back(e.path());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].extension(), ".[eml]");
  EXPECT_EQ(Read(stored[0]), bytes);
  ASSERT_TRUE(Soon([&] { return m_alerts.Count(100) == 1; }));
  const std::string size = "|" + object.pseudoName() + "|" + std::to_string(bytes.size()) + "|";
  auto alerts = m_alerts.Alerts();
  EXPECT_NE(std::find_if(alerts.begin(), alerts.end(),
                         [&](const std::string& a) { return a.find(size) != std::string::npos; }),
            alerts.end());
}

TEST_F(CleanerTest, QuarantineCleanerAgeAndSizeThreshold) {
  fs::create_directories(m_quarantine / "infect");
  fs::create_directories(m_quarantine / "uncert");
  const int64_t now = WallNow();
  Write(m_quarantine / "infect" / "NVAVSold", std::string(10, 'o'));
  Touch(m_quarantine / "infect" / "NVAVSold", now - 3 * 86400);
  Write(m_quarantine / "uncert" / "NVAVSnew", std::string(1048575, 'n'));
  m_settings.quarantineInterval = 2;  // days
  m_settings.quarantineSizeThreshold = 1;  // MB
  {
    ServerQuarantine q(Source());
    EXPECT_EQ(q.size(), -1);
    ASSERT_TRUE(q.start());
    ASSERT_TRUE(Soon([&] { return q.size() == 1048575; }));
    EXPECT_FALSE(fs::exists(m_quarantine / "infect" / "NVAVSold"));
    EXPECT_EQ(m_alerts.Count(263), 0u);  // 1048575 bytes: below 1 MB
    q.update_quarn_size(1);
    ASSERT_TRUE(Soon([&] { return m_alerts.Count(263) == 1; }));
    q.update_quarn_size(1);  // within the hour: no second alert
    EXPECT_TRUE(q.stop());
  }
  // Age 0: nothing is deleted.
  Write(m_quarantine / "infect" / "NVAVSold", "x");
  Touch(m_quarantine / "infect" / "NVAVSold", now - 300 * 86400);
  m_settings.quarantineInterval = 0;
  ServerQuarantine q(Source());
  ASSERT_TRUE(q.start());
  ASSERT_TRUE(Soon([&] { return q.size() == 1048576; }));
  EXPECT_TRUE(fs::exists(m_quarantine / "infect" / "NVAVSold"));
  // A new store has not alerted yet: it does at its first count.
  EXPECT_TRUE(Soon([&] { return m_alerts.Count(263) == 2; }));
}

// The id of a process that has ended.
pid_t EndedProcess() {
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A spool file's name for client process `pid`.
std::string SpoolName(pid_t pid, const std::string& rest) {
  return scip::kSpoolFilePrefix + std::to_string(pid) + "_" + rest + scip::kSpoolFileSuffix;
}

// A file in the spool folder goes once its client is gone and it has not
// been written for a while, whoever owns it; never one whose client runs,
// nor one written lately, nor anything but a regular file under a client's
// name, and no link is followed.
TEST_F(CleanerTest, SpoolFilesOfGoneClientsAreSweptAndNoOthers) {
  const fs::path spool = m_root.path() / "spool";
  fs::create_directories(spool);
  const int64_t now = WallNow();
  const int64_t later = now + kSpoolSweepMinAgeSec + 60;  // when the sweep runs
  const pid_t gone = EndedProcess();
  Write(m_root.path() / "outside", "keep");
  // A process that started after its id's file was last written.
  plat::proc::SpawnOptions sleeper;
  sleeper.argv = {"/bin/sleep", "60"};
  plat::proc::Process newer;
  ASSERT_EQ(plat::proc::Process::Spawn(sleeper, newer), 0);
  const struct Case {
    const char* what;
    std::string name;
    int64_t written;
    uid_t owner;
    bool swept;
  } cases[] = {
      {"client gone", SpoolName(gone, "1_a"), now, 0, true},
      {"client gone, written lately", SpoolName(gone, "2_b"), later - 60, 0, false},
      {"client running", SpoolName(::getpid(), "3_c"), now, 0, false},
      {"client's id running under another account", SpoolName(::getpid(), "4_d"), now, 65534, true},
      {"id of a process started after the last write", SpoolName(newer.Pid(), "5_e"), now - 100, 0, true},
      {"not a client's name", "nvcip_x.tmp", now - 100000, 0, false},
      {"a work file's name", "nvavs1.tmp", now - 100000, 0, false},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    if (c.owner != 0 && !root) continue;  // only root hands a file to another account
    Write(spool / c.name, std::string(2 << 20, 'x'));
    if (c.owner != 0) {
      ASSERT_EQ(::chown((spool / c.name).c_str(), c.owner, c.owner), 0);
    }
    Touch(spool / c.name, c.written);
  }
  const std::string link = SpoolName(gone, "6_f"), folder = SpoolName(gone, "7_g"), linked = SpoolName(gone, "8_h");
  fs::create_symlink(m_root.path() / "outside", spool / link);
  fs::create_directory(spool / folder);
  Touch(m_root.path() / "outside", now - 100000);
  Touch(spool / folder, now - 100000);
  // A file with another name besides is no client's own.
  Write(m_root.path() / "kept", "another name");
  fs::create_hard_link(m_root.path() / "kept", spool / linked);
  Touch(spool / linked, now - 100000);

  EXPECT_GE(SweepSpoolFilesOfGoneClients(spool.string(), later), 2u);
  for (const Case& c : cases) {
    if (c.owner != 0 && !root) continue;
    EXPECT_EQ(!fs::exists(spool / c.name), c.swept) << c.what;
  }
  EXPECT_TRUE(fs::is_symlink(spool / link));
  EXPECT_EQ(Read(m_root.path() / "outside"), "keep");
  EXPECT_TRUE(fs::is_directory(spool / folder));
  EXPECT_EQ(Read(spool / linked), "another name");
  newer.Kill(SIGKILL);
  newer.Wait(INFINITE);
}

// The sweeper sweeps at its start and then every period: a gone client's
// file written just now stays at the start and goes at a later pass, within
// ten minutes of its last write.
TEST_F(CleanerTest, SpoolSweeperSweepsAtTheStartAndPeriodically) {
  plat::TestClock clock;
  const fs::path spool = m_root.path() / "spool";
  fs::create_directories(spool);
  m_settings.spoolFolder = spool.string();
  const pid_t gone = EndedProcess();
  const fs::path old = spool / SpoolName(gone, "1_a"), fresh = spool / SpoolName(gone, "2_b");
  Write(old, "left by a killed client");
  Touch(old, WallNow() - kSpoolSweepMinAgeSec - 1);
  Write(fresh, "left by a killed client just now");
  Touch(fresh, WallNow());
  SpoolSweeper sweeper(Source());
  ASSERT_TRUE(sweeper.start());
  ASSERT_TRUE(Soon([&] { return !fs::exists(old); }));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_TRUE(fs::exists(fresh));
  int64_t waitedSec = 0;
  while (fs::exists(fresh) && waitedSec < 3600) {
    clock.Advance(kSpoolSweepPeriodMs);
    waitedSec += kSpoolSweepPeriodMs / 1000;
    // The pass is done once the sweeper waits for its next one.
    ASSERT_TRUE(Soon([&] { return clock.NextDeadline() != plat::kNoDeadline && clock.NextDeadline() > clock.Now(); }));
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_LE(waitedSec, 600);
  EXPECT_TRUE(sweeper.stop());
}

}  // namespace
}  // namespace nvavsd
