#include "setup/common/helpers.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/profile.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::setup {
namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;

class Helpers : public ::testing::Test {
 protected:
  void SetUp() override { reg::ResetForTests(); }
  void TearDown() override { reg::ResetForTests(); }
  test::TempRoot m_root;
};

TEST_F(Helpers, TargetDirectoryAndRollbackFileFromTheInis) {
  std::string setupIni = (m_root / "setup.ini").string(), productIni = (m_root / "product.ini").string();
  ASSERT_TRUE(plat::ini::WriteString(setupIni, "Norvane common", "DestinationPath", "C:\\Prog"));
  EXPECT_EQ(GetTargetDir(setupIni.c_str(), "Q"), 1) << "no ProductInformationIni";
  ASSERT_TRUE(plat::ini::WriteString(setupIni, "Norvane common", "ProductInformationIni", productIni));
  EXPECT_EQ(GetTargetDir(setupIni.c_str(), "Q"), 1) << "no TargetDirectory";
  ASSERT_TRUE(plat::ini::WriteString(productIni, "Q", "TargetDirectory", "Quarantine"));
  ASSERT_EQ(GetTargetDir(setupIni.c_str(), "Q"), 0);
  EXPECT_STREQ(TargetDir(), "C:\\Prog\\Quarantine\\");
  EXPECT_STREQ(CommonDir(), "C:\\Prog\\Common\\");
  char out[kMaxPath];
  EXPECT_EQ(GetRollbackFileName(productIni.c_str(), "Q", out, sizeof out), 1);
  ASSERT_TRUE(plat::ini::WriteString(productIni, "Q", "RollbackFileName", "rb.log"));
  ASSERT_EQ(GetRollbackFileName(productIni.c_str(), "Q", out, sizeof out), 0);
  EXPECT_STREQ(out, "C:\\Prog\\Quarantine\\rb.log");
}

TEST_F(Helpers, RollbackFileFromTheUninstallEntry) {
  struct Case {
    const char* uninstallString;  // null: no value; "#" a number
    int result;
    const char* rollback;
  } cases[] = {
      {nullptr, 2, ""},
      {"#", 3, ""},
      {"uninst.exe /x", 4, ""},
      {"uninst.exe -f\"C:\\Dir\\uninst.ini", 5, ""},
      {"uninst.exe -f\"uninst.ini\"", 6, ""},
      {"uninst.exe -f\"C:\\Dir\\uninst.ini\"", 0, "C:\\Dir\\rb.log"},
  };
  char out[kMaxPath];
  EXPECT_EQ(GetRollbackFileName("Product", out, sizeof out), 1) << "no entry";
  const std::string key = std::string(kUninstallKey) + "\\Product";
  for (const auto& c : cases) {
    reg::Key::DeleteTree(reg::Hive::LocalMachine, key);
    reg::Key k;
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, key, k), 0);
    ASSERT_EQ(k.SetString("RollbackFileName", "rb.log"), 0);
    if (c.uninstallString != nullptr && std::string(c.uninstallString) == "#") {
      ASSERT_EQ(k.SetDword("UninstallString", 7), 0);
    } else if (c.uninstallString != nullptr) {
      ASSERT_EQ(k.SetString("UninstallString", c.uninstallString), 0);
    }
    EXPECT_EQ(GetRollbackFileName("Product", out, sizeof out), c.result) << (c.uninstallString ? c.uninstallString : "");
    if (c.result == 0) {
      EXPECT_STREQ(out, c.rollback);
    }
  }
  ASSERT_EQ(GetDisplayName("Product", out, sizeof out), 0);
  reg::Key k;
  ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine, key, k), 0);
  ASSERT_EQ(k.SetString("DisplayName", "The Product"), 0);
  EXPECT_EQ(GetDisplayName("Product", out, sizeof out), 1);
  EXPECT_STREQ(out, "The Product");
  EXPECT_EQ(RemoveUninstallEntry("Product"), 0);
  EXPECT_EQ(RemoveUninstallEntry("Product"), 0) << "a removed entry is no failure";
  EXPECT_EQ(GetDisplayName("Product", out, sizeof out), 0);
}

TEST_F(Helpers, DirectoryTrees) {
  fs::create_directories(plat::MapPath("C:\\A"));
  EXPECT_TRUE(CreateDirectoryTree("C:\\A"));
  EXPECT_TRUE(CreateDirectoryTree("C:\\A\\B\\C\\"));
  EXPECT_TRUE(fs::is_directory(plat::MapPath("C:\\A\\B\\C")));
  std::ofstream(plat::MapPath("C:\\A\\file")) << "x";
  EXPECT_FALSE(CreateDirectoryTree("C:\\A\\file\\sub")) << "a file in the way";

  EXPECT_EQ(CreateDirectoryTreeChecked("C:\\New\\Deeper", 0xFFFFFFFF, 0xFFFFFFFF), -2);
  EXPECT_FALSE(fs::exists(plat::MapPath("C:\\New"))) << "the folder it made is removed";
  EXPECT_EQ(CreateDirectoryTreeChecked("C:\\New\\Deeper", 1024, 0), 0);
  EXPECT_FALSE(fs::exists(plat::MapPath("C:\\New")));
  EXPECT_EQ(CreateDirectoryTreeChecked("C:\\A\\file\\sub", 1, 0), -1);

  char path[kMaxPath] = "C:\\Dir";
  AppendBackslash(path, sizeof path);
  EXPECT_STREQ(path, "C:\\Dir\\");
  AppendBackslash(path, sizeof path);
  EXPECT_STREQ(path, "C:\\Dir\\");
  EXPECT_STREQ(GetDirectoryOfPath("C:\\Dir\\uninst.ini"), "C:\\Dir\\");
}

TEST_F(Helpers, RegistryEntriesThroughTheInstallerLibrary) {
  EXPECT_EQ(CreateRegistryEntry("HKEY_LOCAL_MACHINE", "SYSTEM\\CurrentControlSet\\Services\\Svc", "Description",
                                "A service", 1),
            0);
  EXPECT_EQ(CreateRegistryEntry("HKEY_LOCAL_MACHINE", "SOFTWARE\\Vendor", nullptr, "default", 1), 0);
  char out[64];
  DWORD size = sizeof out;
  ASSERT_EQ(RegGetValueNT("HKEY_LOCAL_MACHINE", "SYSTEM\\CurrentControlSet\\Services\\Svc", "Description", out, &size), 1);
  EXPECT_STREQ(out, "A service");
  EXPECT_EQ(size, 10u);
  size = sizeof out;
  ASSERT_EQ(RegGetValueNT("HKEY_LOCAL_MACHINE", "SOFTWARE\\Vendor", "", out, &size), 1);
  EXPECT_STREQ(out, "default");
  size = 3;
  EXPECT_EQ(RegGetValueNT("HKEY_LOCAL_MACHINE", "SOFTWARE\\Vendor", "", out, &size), 0) << "too small";
  EXPECT_EQ(RegGetValueNT("HKEY_LOCAL_MACHINE", "SOFTWARE\\Missing", "", out, &size), 0);
}

TEST(MakeFullPath, RelativeSettingsAgainstTheBase) {
  struct Case {
    const char *source, *base, *expected;
  } cases[] = {
      {".\\temp", "C:\\A\\B", "C:\\A\\B\\temp"},
      {".\\temp", "C:\\A\\B\\", "C:\\A\\B\\temp"},
      {"..\\log", "C:\\A\\B", "C:\\A\\log"},
      {"..\\log", "C:\\A\\B\\", "C:\\A\\log"},
      {"..\\log", "C:\\", "C:\\log"},
      {"D:\\x", "C:\\A", "D:\\x"},
      {"D:\\x\\.\\y", "C:\\A", "D:\\x\\.\\y"},
  };
  for (const Case& c : cases) {
    char out[kMaxPath] = "unchanged";
    ASSERT_TRUE(make_full_path(out, c.source, c.base, sizeof out)) << c.source << " " << c.base;
    EXPECT_STREQ(out, c.expected) << c.source << " " << c.base;
  }
  char out[8] = "same";
  EXPECT_FALSE(make_full_path(out, "", "C:\\A", sizeof out));
  EXPECT_FALSE(make_full_path(out, ".\\x", "C:", sizeof out));
  EXPECT_FALSE(make_full_path(out, ".\\x", "C:\\A", 0));
  EXPECT_STREQ(out, "same");
  ASSERT_TRUE(make_full_path(out, ".\\temp", "C:\\A", sizeof out));
  EXPECT_STREQ(out, "C:\\A\\te") << "cut to the buffer";
}

// Starts a copy of a program under another name (of another machine root
// when `root` is given).
plat::proc::Process StartAs(const fs::path& dir, const std::string& name, const std::string& root = "") {
  fs::path exe = dir / name;
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  plat::proc::SpawnOptions o;
  o.argv = {exe.string(), "60"};
  if (!root.empty()) o.setEnv["VELMORAN_ROOT"] = root;
  plat::proc::Process p;
  EXPECT_EQ(plat::proc::Process::Spawn(o, p), 0);
  return p;
}

TEST_F(Helpers, SearchProcessMatchesWholeNamesWithoutCaseOnThisRoot) {
  plat::proc::Process bak = StartAs(m_root.path(), "nvma32.exe.bak");
  EXPECT_EQ(SearchProcess("nvma32.exe", nullptr), 2);
  // Another machine root's program of that name is not this set-up's.
  const fs::path other = m_root.path() / "other-root";
  fs::create_directories(other);
  plat::proc::Process foreign = StartAs(other, "nvma32.exe", other.string());
  EXPECT_EQ(SearchProcess("nvma32.exe", nullptr), 2);
  foreign.Kill();
  foreign.Wait(10000);
  plat::proc::Process real = StartAs(m_root.path(), "NVMA32.EXE");
  // Found once the child runs under its own name (a loaded machine may take
  // a while to get it there).
  EXPECT_TRUE(velmoran::test::Eventually([] { return SearchProcess("nvma32.exe", "C:\\Windows\\System32") == 1; }));

  // A process that ends between the listing and its opening is passed over.
  ProcessSource source = SystemProcesses();
  ProcessSource racing{[&](std::vector<pid_t>& ids) {
                         bool ok = source.list(ids);
                         real.Kill();
                         real.Wait(10000);
                         return ok;
                       },
                       source.baseName};
  EXPECT_EQ(SearchProcess("nvma32.exe", nullptr, racing), 2);
  EXPECT_EQ(SearchProcess("nvma32.exe", nullptr, ProcessSource{}), 0) << "no process-status calls";
  bak.Kill();
  bak.Wait(10000);
}

}  // namespace
}  // namespace velmoran::setup
