// Install runs of the update handler against a real agent, the verifier
// library, the launcher stand-in (which records every run) and the update
// agent's reset tool, with packages signed at test time; the platform clock
// is driven by the test.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "standins/update/installer.h"
#include "standins/update/signing.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "update-handler/nvpxs4dpg/handler_oids.h"
#include "update-handler/nvpxs4dpg/handler_record.h"
#include "update-handler/nvpxs4dpg/package_install.h"

namespace nvpxs4dpg {
namespace {

namespace fs = std::filesystem;
using plat::reg::Hive;
using plat::reg::Key;
using velmoran::test::AlertIdsFrom;
using velmoran::test::ReadFileBytes;
using velmoran::test::WriteFileBytes;
using Members = std::vector<std::pair<std::string, std::string>>;

constexpr char kJar[] = "hotfix-1.jar";
constexpr int32_t kVersion = 720164;

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    ASSERT_TRUE(m_agent.Install());
    ASSERT_TRUE(m_agent.Start());
    for (const char* dir : {"agent", "talmire", "nvdpg", "pkg"}) fs::create_directories(m_root / dir);
    fs::copy_file(SETUPRUN_BINARY, m_root / "agent" / kLauncherName);
    fs::copy_file(NVDPG_RESET_BINARY, m_root / "nvdpg" / kResetToolName);
    SetString(kAgentKey, "InstallationDirectory", (m_root / "agent").string());
    SetString(pxsinstall::kScanServerKey, "InstallationDirectory", (m_root / "talmire").string());
    m_settings.updateAgentDirectory = (m_root / "nvdpg").string();
    ASSERT_TRUE(m_publisher.Trust());
    ASSERT_TRUE(WritePackage({{"marker.txt", "installed"}}));
    m_clock = std::make_unique<plat::TestClock>();
  }
  void TearDown() override {
    test::g_afterVerification = nullptr;
    test::g_afterStaging = nullptr;
    m_clock.reset();
    plat::reg::ResetForTests();
  }

  static void SetString(const char* key, const char* name, const std::string& value) {
    Key k;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, key, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(name, value), ERROR_SUCCESS);
  }
  static DWORD Value(const char* key, const char* name) {
    Key k;
    DWORD v = 0xFFFFFFFF;
    if (Key::Open(Hive::LocalMachine, key, k) == ERROR_SUCCESS) k.GetDword(name, v);
    return v;
  }
  bool WritePackage(const Members& members, const mfverify::Publisher* signer = nullptr,
                    mfverify::PackageRelease release = {kChannel, kVersion}) {
    return mfverify::WriteSignedPackage((m_root / "pkg").string(), kJar, members, signer ? *signer : m_publisher,
                                        kManifestName, release);
  }
  // One install run: its status; the clock time it took in `advanced`. The
  // clock moves only over the handler's own waits (`waits`, in ms from the
  // moment it waits); the agent's requests are answered in real time.
  int Install(std::vector<uint64_t> waits = {kDbUpdateFirstWaitMs, kDbUpdateReadIntervalMs, kRestartDelayMs},
              uint64_t* advanced = nullptr) {
    auto run = std::async(std::launch::async,
                          [&] { return RunInstall(kChannel, m_offered, (m_root / "pkg").string(), m_settings); });
    uint64_t moved = 0;
    while (run.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      const uint64_t next = m_clock->NextDeadline(), now = m_clock->Now();
      if (next == plat::kNoDeadline || next <= now || std::find(waits.begin(), waits.end(), next - now) == waits.end())
        continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (m_clock->NextDeadline() != next) continue;
      m_clock->Advance(next - now);
      moved += next - now;
    }
    if (advanced != nullptr) *advanced = moved;
    return run.get();
  }
  static size_t LauncherRuns() { return pxsinstall::RecordedRuns(pxsinstall::kSetupRunRecord).size(); }
  // Runs of the reset tool, which the handler starts without waiting: the
  // count once it reached `expected` (or what it is after the wait).
  static size_t Resets(size_t expected = 0) {
    auto count = [] { return pxsinstall::RecordedRuns(pxsinstall::kResetRecord).size(); };
    velmoran::test::Eventually([&] { return count() >= expected; });
    return count();
  }
  bool MarkerInstalled() const { return ReadFileBytes(m_root / "talmire/marker.txt") == "installed"; }

  velmoran::test::TempRoot m_root;
  velmoran::test::AgentService m_agent;
  mfverify::Publisher m_publisher{kDefaultManifestPublisher};
  HandlerSettings m_settings;
  std::unique_ptr<plat::TestClock> m_clock;
  int32_t m_offered = kVersion;  // the version the update agent offers
};

TEST_F(InstallTest, VerifiedPackageIsInstalledFromTheStagingFolder) {
  const std::string table = std::string(oid::kHotFixStatisticsTable) + " = table\n";
  ASSERT_TRUE(velmoran::test::Import(m_root.path().string(),
                                     table + "| 1, \"hotfix-0\", \"kept\"\n| 2, \"hotfix-1\", \"removed\"\n"));
  EXPECT_EQ(Install(), kStatusInstalled);
  EXPECT_TRUE(MarkerInstalled());
  EXPECT_EQ(AlertIdsFrom(oid::kModule), (std::vector<int>{330, 331}));
  EXPECT_EQ(Value(kPackageKey, "PackageVer"), 0u);
  EXPECT_EQ(Value(kPackageKey, "InstallAttempt"), 0u);
  EXPECT_EQ(Value(kPackageKey, "InstallationState"), 1u);
  EXPECT_EQ(Resets(), 0u);

  // The launcher ran on the copy in the handler's own staging folder, which
  // is gone again.
  const std::vector<std::string> runs = pxsinstall::RecordedRuns(pxsinstall::kSetupRunRecord);
  ASSERT_EQ(runs.size(), 1u);
  const std::string staged = (m_root / kStagingBase).string() + "/stage.";
  EXPECT_EQ(runs[0].rfind("/J:" + staged, 0), 0u) << runs[0];
  EXPECT_NE(runs[0].find(std::string(kJar) + " /R:" + kResultsKey + " /C"), std::string::npos) << runs[0];
  Key k;
  std::string path;
  ASSERT_EQ(Key::Open(Hive::LocalMachine, kPackageKey, k), ERROR_SUCCESS);
  ASSERT_EQ(k.GetString("PathToInstPackage", path), ERROR_SUCCESS);
  EXPECT_EQ(path.rfind(staged, 0), 0u) << path;
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(fs::status(m_root / kStagingBase).permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string left = velmoran::test::Get(oid::kHotFixStatisticsTable);
  EXPECT_NE(left.find("hotfix-0"), std::string::npos) << left;
  EXPECT_EQ(left.find("hotfix-1"), std::string::npos) << left;
}

// A package that is not what its publisher signed never reaches the
// launcher; each failure resets the update agent.
TEST_F(InstallTest, UnverifiedPackagesNeverReachTheLauncher) {
  const fs::path pkg = m_root / "pkg";
  const std::string other = (m_root / "other.zip").string();
  ASSERT_TRUE(mfverify::WriteZip(other, {{"marker.txt", "swapped"}}));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<int> alerts;
  } cases[] = {
      {"signed by an untrusted key",
       [&] {
         mfverify::Publisher stranger(kDefaultManifestPublisher);
         ASSERT_TRUE(WritePackage({{"marker.txt", "installed"}}, &stranger));
       },
       {330}},
      {"signed by a trusted key of another name",
       [&] {
         mfverify::Publisher named(std::string(kDefaultManifestPublisher) + " 2");
         ASSERT_TRUE(named.AddTrust());
         ASSERT_TRUE(WritePackage({{"marker.txt", "installed"}}, &named));
       },
       {330}},
      {"package not listed",
       [&] {
         WriteFileBytes(pkg / "readme.txt", "notes");
         std::string manifest;
         ASSERT_TRUE(m_publisher.SignManifest(kChannel, kVersion, pkg.string(), {"readme.txt"}, manifest));
         WriteFileBytes(pkg / kManifestName, manifest);
       },
       {330, 332}},
      {"package changed after verification",
       [&] {
         test::g_afterVerification = [&](const std::string& source) {
           fs::copy_file(other, source, fs::copy_options::overwrite_existing);
         };
       },
       {330, 332}},
      {"package swapped in the staging folder",
       [&] {
         test::g_afterStaging = [&](const std::string& staged) {
           fs::copy_file(other, staged, fs::copy_options::overwrite_existing);
         };
       },
       {330, 332}},
  };
  size_t resets = 0, alerts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(pkg);
    fs::create_directories(pkg);
    Key::DeleteTree(Hive::LocalMachine, kPackageKey);  // each case a first attempt
    ASSERT_TRUE(m_publisher.Trust());
    ASSERT_TRUE(WritePackage({{"marker.txt", "installed"}}));
    c.arrange();
    EXPECT_EQ(Install(), kStatusFailed);
    test::g_afterVerification = nullptr;
    test::g_afterStaging = nullptr;
    EXPECT_EQ(LauncherRuns(), 0u);
    EXPECT_FALSE(fs::exists(m_root / "talmire/marker.txt"));
    ++resets;
    EXPECT_EQ(Resets(resets), resets);
    const std::vector<int> ids = AlertIdsFrom(oid::kModule);
    EXPECT_EQ(std::vector<int>(ids.begin() + static_cast<long>(std::min(alerts, ids.size())), ids.end()), c.alerts);
    alerts = ids.size();
  }
}

// However well signed, only a newer release of this handler's channel, and
// only as the version the update agent offers, reaches the launcher; a
// refused package resets nothing. Going back is the administrator's removal
// of the installed version.
TEST_F(InstallTest, OnlyANewerReleaseOfThisChannelInstalls) {
  struct Case {
    const char* name;
    mfverify::PackageRelease release;
    int32_t offered;
    int status;
  } cases[] = {
      {"first release", {kChannel, kVersion}, kVersion, kStatusInstalled},
      {"the same release again", {kChannel, kVersion}, kVersion, kStatusFailed},
      {"an older release", {kChannel, kVersion - 1}, kVersion - 1, kStatusFailed},
      {"offered as another version", {kChannel, kVersion + 1}, kVersion + 2, kStatusFailed},
      {"another channel", {"pxs_800_bin", kVersion + 1}, kVersion + 1, kStatusFailed},
      {"a newer release", {kChannel, kVersion + 1}, kVersion + 1, kStatusInstalled},
  };
  size_t launcherRuns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WritePackage({{"marker.txt", "installed"}}, nullptr, c.release));
    m_offered = c.offered;
    EXPECT_EQ(Install(), c.status);
    if (c.status == kStatusInstalled) ++launcherRuns;
    EXPECT_EQ(LauncherRuns(), launcherRuns);
  }
  EXPECT_EQ(Value(kPackageKey, "InstalledVersion"), static_cast<DWORD>(kVersion + 1));
  EXPECT_EQ(Resets(), 0u);

  Key k;
  ASSERT_EQ(Key::Open(Hive::LocalMachine, kPackageKey, k), ERROR_SUCCESS);
  ASSERT_EQ(k.DeleteValue("InstalledVersion"), ERROR_SUCCESS);
  ASSERT_TRUE(WritePackage({{"marker.txt", "installed"}}, nullptr, {kChannel, kVersion - 1}));
  m_offered = kVersion - 1;
  EXPECT_EQ(Install(), kStatusInstalled);
  EXPECT_EQ(LauncherRuns(), launcherRuns + 1);
}

TEST_F(InstallTest, InstallerResultDecidesWhenTheLauncherSucceeds) {
  ASSERT_TRUE(WritePackage({{"marker.txt", "installed"}, {pxsinstall::kResultMember, "5"}}));
  EXPECT_EQ(Install(), kStatusFailed);
  EXPECT_EQ(LauncherRuns(), 1u);
  EXPECT_EQ(Value(kHandlerKey, "iupxsresult"), 5u);
  EXPECT_EQ(AlertIdsFrom(oid::kModule), (std::vector<int>{330, 332}));
}

TEST_F(InstallTest, HangingLauncherIsAbandonedAfterTwentyMinutes) {
  const fs::path launcher = m_root / "agent" / kLauncherName;
  const fs::path pidFile = m_root / "launcher.pid";
  fs::remove(launcher);
  WriteFileBytes(launcher, "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nexec sleep 3600\n");
  fs::permissions(launcher, fs::perms::owner_all);
  uint64_t advanced = 0;
  EXPECT_EQ(Install({kDbUpdateFirstWaitMs, kDbUpdateReadIntervalMs, kLauncherWaitMs, kRestartDelayMs}, &advanced),
            kStatusFailed);
  EXPECT_GE(advanced, uint64_t{kLauncherWaitMs} + kRestartDelayMs);
  EXPECT_EQ(AlertIdsFrom(oid::kModule), (std::vector<int>{330, 332}));
  EXPECT_EQ(Resets(1), 1u);
  const std::string pid = ReadFileBytes(pidFile);
  ASSERT_FALSE(pid.empty());
  kill(std::stoi(pid), SIGKILL);
}

// A running database update gives status 2 after the first wait, and such a
// run does not count as an attempt.
TEST_F(InstallTest, DatabaseUpdateInProgressMeansTryLater) {
  Key results;
  ASSERT_EQ(Key::Create(Hive::LocalMachine, kResultsKey, results), ERROR_SUCCESS);
  ASSERT_EQ(results.SetDword("DbUpdateInProgress", 1), ERROR_SUCCESS);
  for (int run = 0; run < 4; ++run) {
    uint64_t advanced = 0;
    EXPECT_EQ(Install({kDbUpdateFirstWaitMs, kDbUpdateReadIntervalMs}, &advanced), kStatusRetry);
    EXPECT_EQ(advanced, uint64_t{kDbUpdateFirstWaitMs});
    EXPECT_EQ(Value(kPackageKey, "InstallAttempt"), 0u);
  }
  EXPECT_EQ(LauncherRuns(), 0u);
  EXPECT_EQ(Resets(), 0u);
  EXPECT_EQ(AlertIdsFrom(oid::kModule), (std::vector<int>{330, 330, 330, 330}));
}

// A package that keeps failing: three attempts with a reset each, the fourth
// run refuses it without a reset and clears the record, the fifth counts 1.
TEST_F(InstallTest, FailingPackageIsGivenUpAfterThreeAttempts) {
  ASSERT_TRUE(WritePackage({{"marker.txt", "installed"}, {pxsinstall::kResultMember, "1"}}));
  struct Run {
    size_t launcherRuns, resets;
    DWORD storedVersion, attempt;
  } runs[] = {{1, 1, kVersion, 1}, {2, 2, kVersion, 2}, {3, 3, kVersion, 3}, {3, 3, 0, 0}, {4, 4, kVersion, 1}};
  int n = 1;
  for (const Run& r : runs) {
    SCOPED_TRACE("run " + std::to_string(n++));
    EXPECT_EQ(Install(), kStatusFailed);
    EXPECT_EQ(LauncherRuns(), r.launcherRuns);
    EXPECT_EQ(Resets(r.resets), r.resets);
    EXPECT_EQ(Value(kPackageKey, "PackageVer"), r.storedVersion);
    EXPECT_EQ(Value(kPackageKey, "InstallAttempt"), r.attempt);
  }
}

}  // namespace
}  // namespace nvpxs4dpg
