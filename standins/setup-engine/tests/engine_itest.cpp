// The set-up engine driving real plug-ins: nvrahin's fixed answers, the
// tests' own plug-in through the protocol's cases, and an install and
// uninstall that leaves the machine root as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "standins/setup-engine/engine.h"
#include "tests/support/machine_listing.h"
#include "tests/support/temp_root.h"

namespace velmoran::setup_engine {
namespace {

namespace fs = std::filesystem;

struct Result {
  int rc = -1;
  std::string out;
};

Result Engine(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  plat::proc::SpawnOptions o;
  o.argv = {SETUP_ENGINE_BINARY};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.setEnv = env;
  o.captureOutput = true;
  plat::proc::Process p;
  Result r;
  if (plat::proc::Process::Spawn(o, p) != 0) return r;
  p.ReadOutput(r.out, 60000);
  if (p.Wait(60000) != WAIT_OBJECT_0) {
    p.Kill();
    return r;
  }
  r.rc = static_cast<int>(p.ExitCode());
  return r;
}

bool Has(const std::string& out, const std::string& line) { return out.find(line + "\n") != std::string::npos; }

class SetupEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    fs::create_directories(m_root / "setup/media");
    std::ofstream(m_root / "setup/media/testsvc") << "#!/bin/sh\nexit 0\n";
  }
  void TearDown() override { plat::reg::ResetForTests(); }
  test::TempRoot m_root;
};

TEST_F(SetupEngine, NvrahinAnswersEveryExportAtOnce) {
  Result install = Engine({"install", NVRAHIN_MODULE});
  EXPECT_EQ(install.rc, 0) << install.out;
  for (const char* line :
       {"PlugInIniFileSection -> 0 \"nvrahin.dll\"", "PlugInVerifyConflicts -> 0", "PlugInShowWizard -> 0",
        "PlugInRemoveConflicts -> 0", "PlugInInitialize -> 0", "PlugInPreInstall -> 0", "PlugInInstall -> 0",
        "PlugInPostInstall -> 7", "PlugInPostInstallRestart: not exported, nothing to do"})
    EXPECT_TRUE(Has(install.out, line)) << line << "\n" << install.out;
  Result back = Engine({"install", NVRAHIN_MODULE, "--direction", "1"});
  EXPECT_EQ(back.rc, 3);
  EXPECT_TRUE(Has(back.out, "PlugInShowWizard -> 4")) << back.out;
  EXPECT_FALSE(Has(back.out, "PlugInInstall -> 0")) << "going back stops the install";
  Result uninstall = Engine({"uninstall", NVRAHIN_MODULE, "--rollback", "rb.log"});
  EXPECT_EQ(uninstall.rc, 0);
  EXPECT_NE(uninstall.out.find("PlugInPreUnInstall -> 0\nPlugInUnInstall -> 0\nPlugInPostUnInstall -> 0\n"),
            std::string::npos)
      << uninstall.out;
}

TEST_F(SetupEngine, ProtocolCasesOfAPlugIn) {
  // The plug-in's failure text is longer than the channel's 259 characters.
  const std::string failText =
      std::string("The step failed as asked. 0123456789012345678901234567890123456789012345678901234567890123456789012345678901"
                  "234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
                  "0123456789012345678901234567890123456789012345678901234567890123456789 end of text")
          .substr(0, 259);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int rc;
    std::vector<std::string> lines;
  } cases[] = {
      {"install mode 0",
       {"--set", "TESTPLUGIN/InstallMode=0"},
       {},
       0,
       {"PlugInVerifyConflicts -> 0", "PlugInInstall -> 0", "PlugInPostInstall -> 0", "PlugInPostInstallRestart -> 7"}},
      {"reboot flag absent", {"--silent"}, {}, 0, {"PlugInPostInstall -> 6", "PlugInPostInstallRestart -> 6"}},
      {"no reboot", {"--silent", "--set", "TESTPLUGIN/RebootNeeded=0"}, {}, 0,
       {"PlugInPostInstall -> 7", "PlugInPostInstallRestart -> 7"}},
      {"no product information file",
       {"--silent", "--set", "Norvane common/ProductInformationIni="},
       {},
       3,
       {"PlugInVerifyConflicts -> 1",
        "PlugInGetLastError -> 0 \"The set-up INI names no product information file.\""}},
      {"failure cut to 1 byte",
       {"--silent", "--set", "TESTPLUGIN/FailAt=PlugInInitialize", "--error-size", "1"},
       {},
       3,
       {"PlugInInitialize -> 1", "PlugInGetLastError -> 0 \"\""}},
      {"failure cut to 5 bytes",
       {"--silent", "--set", "TESTPLUGIN/FailAt=PlugInInitialize", "--error-size", "5"},
       {},
       3,
       {"PlugInGetLastError -> 0 \"The \""}},
      {"failure in 260 bytes",
       {"--silent", "--set", "TESTPLUGIN/FailAt=PlugInInitialize"},
       {},
       3,
       {"PlugInGetLastError -> 0 \"" + failText + "\""}},
      {"back on the first page", {}, {{"VELMORAN_DIALOG_ANSWERS", "back"}}, 3, {"PlugInShowWizard -> 4"}},
      {"cancel in the wizard", {}, {{"VELMORAN_DIALOG_ANSWERS", "cancel"}}, 3, {"PlugInShowWizard -> 2"}},
  };
  for (const auto& c : cases) {
    test::TempRoot root;
    fs::create_directories(root / "setup/media");
    std::ofstream(root / "setup/media/testsvc") << "x";
    plat::reg::ResetForTests();
    std::vector<std::string> args{"install", TEST_PLUGIN_MODULE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Engine(args, c.env);
    EXPECT_EQ(r.rc, c.rc) << c.name << "\n" << r.out;
    for (const auto& line : c.lines) EXPECT_TRUE(Has(r.out, line)) << c.name << ": " << line << "\n" << r.out;
    if (c.rc != 0) {
      EXPECT_FALSE(Has(r.out, "PlugInInstall -> 0")) << c.name << ": the run stops";
    }
    if (std::string(c.name) == "install mode 0") {
      EXPECT_NE(plat::svc::OpenService("Norvane Test Service"), 0) << "install mode 0 installs nothing";
    }
  }
  plat::reg::ResetForTests();
}

TEST_F(SetupEngine, InstallAndUninstallLeaveTheMachineAsItWasAndLogNoPassword) {
  // A machine as set-up finds it: the program files folder, the service
  // records' key and the data-access components exist.
  const std::string password = "Sup3r-Secret-Pw";
  plat::WindowsDirectory();
  fs::create_directories(plat::MapPath("C:\\Program Files"));
  plat::reg::Key services;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, plat::svc::kServicesKey, services), 0);
  plat::reg::Key dataAccess;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kDataAccessKey, dataAccess), 0);
  ASSERT_EQ(dataAccess.SetString(kDataAccessVersionValue, "2.80"), 0);
  std::string before = test::MachineListing({"setup"});
  Result install = Engine({"install", TEST_PLUGIN_MODULE, "--silent", "--set", "TESTPLUGIN/ServicePassword=" + password,
                           "--set", "Norvane common/DestinationPath=C:\\Program Files"});
  ASSERT_EQ(install.rc, 0) << install.out;
  plat::svc::ServiceConfig config;
  ASSERT_EQ(plat::svc::QueryServiceConfig("Norvane Test Service", config), 0);
  EXPECT_EQ(config.serviceStartName, ".\\testsvc");
  std::string installed = test::MachineListing({"setup"});
  EXPECT_NE(installed, before);
  for (const char* item : {"c/Program Files/TESTPLUGIN/Data", "c/Program Files/TESTPLUGIN/testsvc",
                           "SOFTWARE\\Quillet\\Norvane\\Test", "Norvane Test Service", "S-1-5-32-545"})
    EXPECT_NE(installed.find(item), std::string::npos) << item << "\n" << installed;

  Result uninstall = Engine({"uninstall", TEST_PLUGIN_MODULE});
  ASSERT_EQ(uninstall.rc, 0) << uninstall.out;
  EXPECT_NE(uninstall.out.find("_UninstInitialize@12 -> 0\n_UninstUnInitialize@12 -> 0\n"), std::string::npos)
      << uninstall.out;
  plat::reg::ResetForTests();
  EXPECT_EQ(test::MachineListing({"setup"}), before);

  // Every log the run wrote, and everything else it left, holds no password.
  size_t logs = 0;
  for (const auto& e : fs::recursive_directory_iterator(m_root.path())) {
    if (!e.is_regular_file() || e.path().string().find(m_root.path().string() + "/setup/") == 0) continue;
    std::string text = test::ReadFileBytes(e.path());
    EXPECT_EQ(text.find(password), std::string::npos) << e.path();
    if (e.path().extension() == ".log") ++logs;
  }
  EXPECT_GE(logs, 2u) << "the plug-in's and the installer library's logs";
  EXPECT_NE(test::ReadFileBytes(plat::WindowsDirectory() / "testplugin.log").find("******"), std::string::npos);
}

}  // namespace
}  // namespace velmoran::setup_engine
