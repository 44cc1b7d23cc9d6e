#include "standins/setup-engine/nvisu/nvisu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "standins/dialogs/dialogs.h"
#include "standins/setup-engine/nvisu/rollback_log.h"
#include "tests/support/machine_listing.h"
#include "tests/support/temp_root.h"

namespace velmoran::setup_engine {
namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;

class Nvisu : public ::testing::Test {
 protected:
  void SetUp() override { reg::ResetForTests(); }
  void TearDown() override {
    NVISU_StopUninstallLogging();
    NVISU_CloseRollBackLog();
    reg::ResetForTests();
  }
  static std::string LastError() {
    char text[NVISU_MAX_ERROR];
    NVISU_GetLastErrorMessage(text, sizeof text);
    return text;
  }
  test::TempRoot m_root;
};

TEST_F(Nvisu, ReplayByKindRestoresWhatWasThere) {
  // A machine with its Windows directory and service records' key.
  plat::WindowsDirectory();
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services", k), 0);
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, "SOFTWARE\\Vendor", k), 0);
  ASSERT_EQ(k.SetString("Kept", "old"), 0);
  fs::create_directories(plat::MapPath("C:\\Prog"));
  std::ofstream(plat::MapPath("C:\\media.bin")) << "payload";
  std::string before = test::MachineListing({"c/Prog/rb.log"});

  ASSERT_EQ(NVISU_StartUninstallLogging("C:\\Prog\\rb.log", "test.dll"), 0);
  EXPECT_EQ(NVISU_CreateDirectory("C:\\Prog\\App"), 0);
  EXPECT_EQ(NVISU_CreateDirectory("C:\\Prog\\App"), 183) << "exists";
  EXPECT_EQ(NVISU_CreateDirectory("C:\\Prog\\No\\Deeper"), 3) << "parent missing";
  EXPECT_EQ(NVISU_CopyFile("C:\\media.bin", "C:\\Prog\\App\\app.bin", 0), 0);
  EXPECT_EQ(NVISU_CreateRegistryEntry("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\\\Kept|new", 1, 1), 0);
  EXPECT_EQ(NVISU_CreateRegistryEntry("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Sub\\Deep\\\\Port|0x10", 4, 1), 0);
  EXPECT_EQ(NVISU_CreateRegistryEntry("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\\\|default", 1, 1), 0);
  EXPECT_NE(NVISU_CreateRegistryEntry("HKEY_NOWHERE\\X\\\\v|d", 1, 1), 0);
  EXPECT_NE(LastError().find("Not a registry entry"), std::string::npos);
  EXPECT_EQ(NVISU_InstallService(0, "AppSvc", "App Service", 0x10, 3, "C:\\Prog\\App\\app.bin", nullptr, ".\\app",
                                 "secret", 1),
            0);
  EXPECT_EQ(NVISU_SetFileSecurityRid("C:\\Prog\\App", 545, 0, 0x1200A9, 3, 1), 0);
  EXPECT_EQ(NVISU_SetProductVersion("1.2", "Vendor\\Product"), 0);
  EXPECT_EQ(NVISU_SetCustomUnInstallString("Account", ".\\app"), 0);
  EXPECT_EQ(NVISU_RegisterNvmaPlugInEx("SOFTWARE\\Agent\\PlugIns", 1, 2, 1, "App", "1.3.6.1.4.1.6047.99", "APP",
                                       "app.so", 3, 4, 5),
            0);
  EXPECT_NE(NVISU_RegisterNvmaPlugInEx("SOFTWARE\\Agent\\PlugIns", 1, 2, 1, "App", "..\\x", "APP", "app.so", 3, 4, 5),
            0);
  EXPECT_EQ(NVISU_RegisterNvmPlugIn("SOFTWARE\\Console\\App", "C:\\Prog\\App\\app.bin"), 0);
  EXPECT_EQ(NVISU_AddShortCut("C:\\Prog\\App\\App.lnk", "C:\\Prog\\App\\app.bin", "-a", "C:\\Prog\\App", "App", 1), 0);
  EXPECT_EQ(NVISU_InstallDefaultPolicyFile("C:\\media.bin", "C:\\Prog\\App"), 0);
  int32_t flag = 0, state = 0;
  EXPECT_EQ(NVISU_IsServiceInstalled(0, "AppSvc", &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(NVISU_GetServiceStatus(0, "AppSvc", 0, &state), 0);
  EXPECT_EQ(state, 1) << "stopped";
  EXPECT_EQ(NVISU_HaveInstallServiceRights(0, &flag), 0);
  EXPECT_EQ(flag, geteuid() == 0 ? 1 : 0);
  NVISU_StopUninstallLogging();
  EXPECT_TRUE(fs::exists(plat::MapPath("C:\\Prog\\App\\media.bin")));
  EXPECT_NE(test::ReadFileBytes(plat::MapPath("C:\\Prog\\App\\App.lnk")).find("WorkingDirectory=C:\\Prog\\App"),
            std::string::npos);

  DWORD port = 0;
  ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine, "SOFTWARE\\Vendor\\Sub\\Deep", k), 0);
  EXPECT_EQ(k.GetDword("Port", port), 0);
  EXPECT_EQ(port, 0x10u);

  ASSERT_EQ(NVISU_OpenRollBackLog("C:\\Prog\\rb.log"), 0);
  char text[NVISU_MAX_ERROR + 1];
  ASSERT_EQ(NVISU_GetCustomUnInstallString("Account", text, sizeof text), 0);
  EXPECT_STREQ(text, ".\\app");
  for (int kind : {NVISU_UNINSTALL_SERVICE, NVISU_UNINSTALL_REGISTRY, NVISU_UNINSTALL_FILES})
    EXPECT_EQ(NVISU_PerformUnInstall(kind), 0);
  NVISU_CloseRollBackLog();
  reg::ResetForTests();
  EXPECT_EQ(test::MachineListing({"c/Prog/rb.log"}), before);
  std::string log = test::ReadFileBytes(plat::WindowsDirectory() / "nvisu.log");
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_NE(log.find("password ******"), std::string::npos);
}

TEST_F(Nvisu, ATamperedLogRemovesNothingOutsideTheRoot) {
  test::TempFolder outside("nvisu-outside");
  ASSERT_FALSE(outside.empty());
  fs::path victim = outside / "victim";
  std::ofstream(victim) << "keep";
  fs::create_directories(outside / "dir");
  std::ofstream(outside / "dir/victim") << "keep";
  fs::create_directories(m_root / "c/App");
  std::ofstream(m_root / "c/App/mine") << "mine";
  fs::create_symlink(outside / "dir", m_root / "c/App/link");
  fs::create_symlink(victim, m_root / "c/App/filelink");
  std::string root = m_root.path().string();
  std::string text = std::string(kRollbackMagic) + "\t1\n" + FormatRecord({"201", "file", victim.string()}) +
                     FormatRecord({"201", "file", root + "/c/../../" + victim.string()}) +
                     FormatRecord({"201", "file", root + "/c/App/link/victim"}) +
                     FormatRecord({"201", "file", root + "/c/App/filelink"}) +
                     FormatRecord({"201", "dir", (outside / "dir").string()}) +
                     FormatRecord({"201", "file", root + "/c/App/mine"});
  fs::path log = m_root / "c/App/rb.log";
  test::WriteFileBytes(log, text);

  chmod(log.c_str(), 0666);
  EXPECT_NE(NVISU_OpenRollBackLog(log.c_str()), 0) << "writable by others";
  chmod(log.c_str(), 0620);
  EXPECT_NE(NVISU_OpenRollBackLog(log.c_str()), 0) << "writable by the group";
  if (geteuid() == 0) {
    chmod(log.c_str(), 0600);
    ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
    EXPECT_NE(NVISU_OpenRollBackLog(log.c_str()), 0) << "another account's";
    ASSERT_EQ(chown(log.c_str(), 0, 0), 0);
  }
  EXPECT_NE(NVISU_PerformUnInstall(NVISU_UNINSTALL_FILES), 0) << "no log is open";
  EXPECT_TRUE(fs::exists(m_root / "c/App/mine"));

  chmod(log.c_str(), 0600);
  ASSERT_EQ(NVISU_OpenRollBackLog(log.c_str()), 0);
  EXPECT_EQ(NVISU_PerformUnInstall(NVISU_UNINSTALL_FILES), 0);
  NVISU_CloseRollBackLog();
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(outside / "dir/victim"));
  EXPECT_TRUE(fs::is_symlink(m_root / "c/App/filelink")) << "a link is not removed";
  EXPECT_FALSE(fs::exists(m_root / "c/App/mine")) << "the log's own items go";
}

TEST_F(Nvisu, DialogsOfTheEngine) {
  setenv("VELMORAN_FOLDER_ANSWERS", "C:\\Shares\\Quarantine", 1);
  dlg::ResetForTests();
  char small[8], path[64];
  EXPECT_EQ(NVISU_DlgSelectSharedFolder(nullptr, small, sizeof small), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(NVISU_DlgSelectSharedFolder(nullptr, path, sizeof path), 1223) << "nothing more scripted: cancelled";
  dlg::ResetForTests();
  EXPECT_EQ(NVISU_DlgSelectSharedFolder(nullptr, path, sizeof path), 0);
  EXPECT_STREQ(path, "C:\\Shares\\Quarantine");
  unsetenv("VELMORAN_FOLDER_ANSWERS");
  EXPECT_EQ(NVISU_ShowProgressDialog(nullptr, "Setup", "Starting the service"), 0);
  EXPECT_TRUE(dlg::ProgressWindowShown());
  EXPECT_EQ(NVISU_HideProgressDialog(), 0);
  EXPECT_FALSE(dlg::ProgressWindowShown());
}

TEST(RollbackLog, RecordsRoundTripAndBadLinesAreSkipped) {
  std::string text = std::string(kRollbackMagic) + "\t1\n" + FormatRecord({"201", "file", "/a\tb\\c\nd"}) +
                     "bad\\q\n\n" + FormatRecord({"202", "service", "S"});
  RollbackLog log = ParseRollbackLog(text);
  ASSERT_TRUE(log.valid);
  ASSERT_EQ(log.records.size(), 2u);
  EXPECT_EQ(log.records[0].fields, (std::vector<std::string>{"201", "file", "/a\tb\\c\nd"}));
  EXPECT_EQ(log.skipped, 2u);
  EXPECT_FALSE(ParseRollbackLog("201\tfile\t/x\n").valid) << "no magic line";
}

}  // namespace
}  // namespace velmoran::setup_engine
