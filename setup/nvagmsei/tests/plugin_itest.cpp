// libnvagmsei.so driven by the set-up engine on a 64-bit mail-server
// profile: the verification, the wizard step and the settings check of an
// unattended installation, traced one line each; a competitor's scanner stops it (message 140,
// shown even when silent); no scan server fails the settings check.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "setup/nvagmsei/host_checks.h"
#include "standins/exchange/infostore/vsapi.h"
#include "standins/setup-engine/engine.h"
#include "tests/support/machine_listing.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace velmoran::setup {
namespace {

namespace reg = plat::reg;
namespace svc = plat::svc;
namespace fs = std::filesystem;

// The lines of `a` that `b` lacks, binary contents left out.
std::string Lines(const std::string& a, const std::string& b) {
  std::set<std::string> other;
  std::istringstream in(b);
  for (std::string line; std::getline(in, line);) other.insert(line);
  std::string out;
  std::istringstream mine(a);
  for (std::string line; std::getline(mine, line);)
    if (other.count(line) == 0) out += line.substr(0, 160) + "\n";
  return out;
}

constexpr char kPluginTarget[] = "C:\\Program Files\\Norvane\\NVAVAGEI.DLL";

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    setenv(kWow64ArchitectureVariable, "AMD64", 1);
    fs::create_directories(m_root / "install/lang");
    fs::copy_file(NVAGMSEI_TEXTS, m_root / "install/lang/nvagmsei.eng.txt");
    reg::Key k;
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kExchange14SetupKey, k), ERROR_SUCCESS);
    k.SetDword("MsiProductMajor", 14);
    k.SetDword("MsiProductMinor", 3);
    k.SetDword("NewestBuild", 123);
    svc::ServiceConfig c;
    c.binaryPathName = NVAGMSEI_TEST_STORE;
    ASSERT_EQ(svc::CreateService(vsapi::kServiceName, c), ERROR_SUCCESS);
    // What the engine has copied from the media before the plug-in's own
    // steps, and an interpreter for the transport agent's script.
    const fs::path target = plat::MapPath(kPluginTarget);
    fs::create_directories(target);
    fs::create_directories(plat::MapPath("C:\\Program Files\\Norvane\\Common"));
    for (const char* file : {"EXAGNRES.ENG", "NVAV4MSE.INI", "MSEXAGNT.DPF", "nvtragnt.ps1"})
      test::WriteFileBytes(target / file, "");
    fs::copy_file(NVAGMSEI_TEST_STORE, target / "nvavmsed.exe");
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine,
                               "SOFTWARE\\Microsoft\\PowerShell\\1\\ShellIds\\Microsoft.PowerShell", k),
              ERROR_SUCCESS);
    k.SetString("Path", "/bin/true");
    k.SetString("ExecutionPolicy", "Restricted");
    reg::ResetForTests();
  }
  void TearDown() override {
    svc::ServiceStatusProcess s;
    if (svc::QueryServiceStatusEx("NVAVMSED", s) == ERROR_SUCCESS && s.processId != 0)
      kill(static_cast<pid_t>(s.processId), SIGKILL);
    unsetenv(kWow64ArchitectureVariable);
    reg::ResetForTests();
  }
  int Install(std::vector<std::string> extra, std::string& out) {
    std::vector<std::string> argv = {SETUP_ENGINE, "install", NVAGMSEI_MODULE, "--silent",
                                     "--set", "libnvagmsei.so/ProductSectionName=Product",
                                     "--product-set", "Product/ProductBuild=123",
                                     "--set", "NVAVAGEI.DLL/DisableReconfigQBVServices=1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::RunProgram(argv, m_root.path(), &out);
  }
  test::TempRoot m_root;
};

TEST_F(PluginTest, UnattendedVerificationAndSettingsCheck) {
  std::string out;
  EXPECT_EQ(Install({"--set", "NVAVAGEI.DLL/NotificationEmailAddress=av@corp.test"}, out), 0) << out;
  EXPECT_NE(out.find("PlugInIniFileSection -> 0 \"NVAVAGEI.DLL\""), std::string::npos) << out;
  EXPECT_NE(out.find("PlugInVerifyConflicts -> 0"), std::string::npos) << out;
  EXPECT_NE(out.find("PlugInShowWizard -> 0"), std::string::npos) << out;
  EXPECT_NE(out.find("PlugInInitialize -> 0"), std::string::npos) << out;
  EXPECT_NE(out.find("PlugInPostInstallRestart -> 7"), std::string::npos) << out;
  svc::ServiceConfig c;
  ASSERT_EQ(svc::QueryServiceConfig("NVAVMSED", c), ERROR_SUCCESS);
  EXPECT_EQ(c.startType, svc::SERVICE_AUTO_START);
  // One trace a line: the next one does not run on after it.
  std::istringstream log(test::ReadFileBytes(plat::WindowsDirectory() / "nvagmsei.log"));
  bool ownLine = false;
  for (std::string line; std::getline(log, line);)
    ownLine |= line.size() >= 18 && line.compare(line.size() - 18, 18, "PlugInPreInstall()") == 0;
  EXPECT_TRUE(ownLine);

  EXPECT_EQ(Install({"--set", "NVAVAGEI.DLL/NotificationEmailAddress=av@corp.test", "--set",
                     "NVAVAGEI.DLL/PrimaryServerPool= ,;"},
                    out),
            3);
  EXPECT_NE(out.find("PlugInInitialize -> 1"), std::string::npos) << out;
  EXPECT_NE(out.find("No scan server is set."), std::string::npos) << out;
}

TEST_F(PluginTest, UninstallLeavesOnlyWhatIsLeftOnPurpose) {
  // A root's registry and folders before and after; the policy lives with
  // the agent, which is not part of this listing.
  // The engine names the product's folder for the transport agent's script.
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kProductKey, k), ERROR_SUCCESS);
  k.SetString("InstallationDirectory", plat::MapPath(kPluginTarget).string());
  // The machine's data-access version, a fact the engine writes on a first
  // install.
  reg::Key dataAccess;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, velmoran::setup_engine::kDataAccessKey, dataAccess),
            ERROR_SUCCESS);
  dataAccess.SetString(velmoran::setup_engine::kDataAccessVersionValue, velmoran::setup_engine::kDataAccessVersion);
  reg::ResetForTests();
  const std::string before = test::MachineListing({"setup", "install"});
  std::string out;
  ASSERT_EQ(Install({"--set", "NVAVAGEI.DLL/NotificationEmailAddress=av@corp.test"}, out), 0) << out;
  svc::SERVICE_STATUS s;
  svc::ControlService("NVAVMSED", svc::SERVICE_CONTROL_STOP, s);
  const std::string rollback = "C:\\Program Files\\Norvane\\NVAVAGEI.DLL\\rollback.log";
  ASSERT_EQ(test::RunProgram({SETUP_ENGINE, "uninstall", NVAGMSEI_MODULE, "--rollback", rollback}, m_root.path(), &out),
            0)
      << out;
  const std::string after = test::MachineListing({"setup", "install"});
  EXPECT_EQ(Lines(after, before), "folder c/Windows\n") << "only the folder of the set-up's logs stays";
  EXPECT_EQ(Lines(before, after), "") << "removed by the uninstall";
}

TEST_F(PluginTest, CompetitorStopsEvenAnUnattendedInstallation) {
  const std::string library = "C:\\Other\\scanner.dll";
  fs::create_directories(plat::MapPath("C:\\Other"));
  fs::copy_file(NVAGMSEI_TEST_STORE, plat::MapPath(library));
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, vsapi::kVirusScanKey, k), ERROR_SUCCESS);
  k.SetString("Library", library);
  k.SetString("Vendor", "Other Vendor Scanner");
  std::string out;
  EXPECT_EQ(Install({"--set", "NVAVAGEI.DLL/NotificationEmailAddress=av@corp.test"}, out), 3) << out;
  EXPECT_NE(out.find("PlugInVerifyConflicts -> 2"), std::string::npos) << out;
  EXPECT_NE(out.find("message box \"Norvane\": Another vendor's virus-scanning library"), std::string::npos) << out;
}

TEST_F(PluginTest, InstallsFromAssembledMedia) {
  const fs::path media = m_root / "media";
  std::string out;
  ASSERT_EQ(test::RunProgram({"/bin/bash", ASSEMBLE_MEDIA, BUILD_TREE, media.string()}, m_root.path(), &out), 0) << out;
  // What the engine copies before the plug-in's steps, and the settings of
  // this run at the end of the media's settings section.
  for (const auto& f : fs::directory_iterator(media / "NVAVAGEI.DLL"))
    fs::copy_file(f.path(), plat::MapPath(kPluginTarget) / f.path().filename(), fs::copy_options::overwrite_existing);
  std::string ini = test::ReadFileBytes(media / "setup.ini");
  test::WriteFileBytes(media / "setup.ini",
                       ini + "NotificationEmailAddress=av@corp.test\nDisableReconfigQBVServices=1\n");
  ASSERT_EQ(test::RunProgram({SETUP_ENGINE, "install", (media / "libnvagmsei.so").string(), "--silent", "--ini",
                              (media / "setup.ini").string()},
                             media, &out),
            0)
      << out;
  const fs::path common = plat::MapPath("C:\\Program Files\\Norvane\\Common");
  for (const char* f : {"EXAGNRES.ENG", "NVAV4MSE.INI", "NVAGMSEI.eng", "MSEXAGNT.DPF", "custom/setup/nvuninst.custom"})
    EXPECT_TRUE(fs::exists(common / f)) << f;
  EXPECT_TRUE(fs::exists(plat::MapPath("C:\\Program Files\\Norvane\\nvavmse-readme.html"))) << "from the media";
}

}  // namespace
}  // namespace velmoran::setup
