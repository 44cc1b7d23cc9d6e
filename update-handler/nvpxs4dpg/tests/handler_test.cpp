// The update handler's command line, attempt record, database-update check
// and reset of the update agent, on a test root.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "standins/update/installer.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"
#include "update-handler/nvpxs4dpg/handler_program.h"
#include "update-handler/nvpxs4dpg/handler_record.h"
#include "update-handler/nvpxs4dpg/package_install.h"

namespace nvpxs4dpg {
namespace {

namespace fs = std::filesystem;
using plat::reg::Hive;
using plat::reg::Key;

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::reg::ResetForTests(); }
  void TearDown() override { plat::reg::ResetForTests(); }

  static DWORD Value(const char* key, const char* name) {
    Key k;
    DWORD v = 0xFFFFFFFF;
    if (Key::Open(Hive::LocalMachine, key, k) == ERROR_SUCCESS) k.GetDword(name, v);
    return v;
  }
  static void SetValue(const char* key, const char* name, DWORD value) {
    Key k;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, key, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword(name, value), ERROR_SUCCESS);
  }

  velmoran::test::TempRoot m_root;
};

TEST_F(HandlerTest, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string out;
  } cases[] = {
      {{}, 0, kBanner},
      {{"init"}, 0, "subscribe pxs_720_bin\n"},
      {{"init", "x"}, 1, ""},
      {{"install"}, 1, ""},
      {{"install", "pxs_720_bin", "7"}, 1, ""},
      {{"install", "pxs_720_bin", "7", "/tmp", "extra"}, 1, ""},
      {{"install", "pxs_720_bin", "7x", m_root.path().string()}, 1, ""},
      {{"status"}, 1, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(velmoran::test::Run(NVPXS4DPG_BINARY, c.args, &out), c.rc) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out, c.out) << ::testing::PrintToString(c.args);
  }
}

TEST_F(HandlerTest, VersionIsADecimalInteger) {
  EXPECT_EQ(ParseVersion("720"), 720);
  EXPECT_EQ(ParseVersion("-3"), -3);
  EXPECT_EQ(ParseVersion("2147483647"), INT32_MAX);
  for (const char* bad : {"", "x", "7x", " 7", "0x10", "2147483648", "1.5"})
    EXPECT_FALSE(ParseVersion(bad).has_value()) << bad;
}

// Three attempts of one version; the fourth run refuses it and clears the
// record, so the fifth counts from 1; another version starts at 1.
TEST_F(HandlerTest, AVersionIsTriedThreeTimes) {
  struct Step {
    int32_t version;
    bool install;
    DWORD storedVersion, attempt;
  } steps[] = {{7, true, 7, 1}, {7, true, 7, 2}, {7, true, 7, 3}, {7, false, 0, 0}, {7, true, 7, 1}, {8, true, 8, 1}};
  int run = 1;
  for (const Step& s : steps) {
    EXPECT_EQ(ShouldInstallPackage(s.version), s.install) << "run " << run;
    EXPECT_EQ(Value(kPackageKey, "PackageVer"), s.storedVersion) << "run " << run;
    EXPECT_EQ(Value(kPackageKey, "InstallAttempt"), s.attempt) << "run " << run;
    ++run;
  }
}

TEST_F(HandlerTest, DatabaseUpdateCheckWaitsOnThePlatformClock) {
  for (const bool updating : {true, false}) {
    SetValue(kResultsKey, "DbUpdateInProgress", updating ? 1 : 0);
    plat::TestClock clock;
    auto [result, advanced] = velmoran::test::Drive<bool>(
        clock, [] { return IsDbUpdateInProgress(); }, 30000);
    EXPECT_EQ(result, updating);
    EXPECT_EQ(advanced, updating ? 30000u : 45000u);
  }
}

TEST_F(HandlerTest, ResetToolRunsOnlyByAbsolutePathFromTheAgentFolder) {
  const fs::path folder = m_root / "nvdpg";
  fs::create_directories(folder);
  fs::copy_file(NVDPG_RESET_BINARY, folder / kResetToolName);
  ResetPackageInfo(7, 2);
  RestartDpg(folder.string());
  EXPECT_TRUE(velmoran::test::Eventually(
      [] { return pxsinstall::RecordedRuns(pxsinstall::kResetRecord) == std::vector<std::string>{"-s"}; }));
  EXPECT_EQ(Value(kPackageKey, "InstallAttempt"), 2u) << "a started reset keeps the record";

  // A relative folder (which would go through the search path or the
  // current folder) and a folder without the tool: not started, record cleared.
  for (const std::string& bad : {std::string("nvdpg"), (m_root / "missing").string()}) {
    ResetPackageInfo(7, 2);
    RestartDpg(bad);
    EXPECT_EQ(Value(kPackageKey, "PackageVer"), 0u) << bad;
    EXPECT_EQ(Value(kPackageKey, "InstallAttempt"), 0u) << bad;
  }
  EXPECT_EQ(pxsinstall::RecordedRuns(pxsinstall::kResetRecord).size(), 1u);
}

}  // namespace
}  // namespace nvpxs4dpg
