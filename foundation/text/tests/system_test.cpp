#include "foundation/text/system.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/trace/trace_capture.h"
#include "platform/host/host.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace {

using plat::reg::Hive;
using plat::reg::Key;

constexpr const char kSetup[] = "SOFTWARE\\Microsoft\\Exchange\\Setup";
constexpr const char kStore[] = "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS";

class InstalledTest : public ::testing::Test {
 protected:
  InstalledTest() { plat::reg::ResetForTests(); }
  ~InstalledTest() override { plat::reg::ResetForTests(); }

  Key Make(const std::string& path) {
    Key k;
    EXPECT_EQ(Key::Create(Hive::LocalMachine, path, k), ERROR_SUCCESS);
    return k;
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::TraceCapture m_trace{m_root.path()};
};

TEST_F(InstalledTest, VersionFromSetupValues) {
  const struct {
    const char* what;
    DWORD major;  // 0: value missing
    DWORD minor;
    DWORD services;  // 0: value missing
    bool ok;
    DWORD wantMajor;
    DWORD wantMinor;
    int generation;
  } cases[] = {
      {"services 65", 0, 0, 65, true, 6, 5, 2},
      {"services 60", 0, 0, 60, true, 6, 0, 1},
      {"msi 8.1", 8, 1, 0, true, 8, 1, 3},
      {"msi 14.3", 14, 3, 65, true, 14, 3, 4},
      {"msi 6.5", 6, 5, 0, true, 6, 5, 2},
      {"msi 15", 15, 0, 0, true, 15, 0, 0},
      {"nothing", 0, 0, 0, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Key::DeleteTree(Hive::LocalMachine, "SOFTWARE\\Microsoft");
    Key setup = Make(kSetup);
    if (c.major != 0) {
      setup.SetDword("MsiProductMajor", c.major);
      setup.SetDword("MsiProductMinor", c.minor);
      setup.SetDword("NewestBuild", 685);
    }
    if (c.services != 0) setup.SetDword("Services Version", c.services);
    DWORD major = 99, minor = 99, build = 99;
    EXPECT_EQ(NvGetExchangeVersion(&major, &minor, &build), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(major, c.wantMajor) << c.what;
      EXPECT_EQ(minor, c.wantMinor) << c.what;
      EXPECT_EQ(build, c.major != 0 ? 685u : 99u) << c.what;
    }
    EXPECT_EQ(NvGetExchangeGeneration(), c.generation) << c.what;
    EXPECT_TRUE(NvGetExchangeVersion(nullptr, nullptr, nullptr) == c.ok);
  }
}

TEST_F(InstalledTest, MissingValuesAndKeysAreTraced) {
  Key setup = Make(kSetup);
  setup.SetDword("MsiProductMajor", 8);
  DWORD major = 0;
  EXPECT_TRUE(NvGetExchangeVersion(&major, nullptr, nullptr));
  std::string text = m_trace.Text();
  EXPECT_NE(text.find("RegQueryValueEx('MsiProductMinor') Error : 2\n"), std::string::npos);
  EXPECT_NE(text.find("RegQueryValueEx('NewestBuild') Error : 2\n"), std::string::npos);

  setup.SetString("MsiProductMajor", "8");  // wrong type
  EXPECT_FALSE(NvGetExchangeVersion(&major, nullptr, nullptr));
  text = m_trace.Text();
  EXPECT_NE(text.find("RegQueryValueEx('MsiProductMajor') Error : 13\n"), std::string::npos);
  EXPECT_NE(text.find("RegQueryValueEx('Services Version') Error : 2\n"), std::string::npos);
}

TEST_F(InstalledTest, VersionFromServerSubkey) {
  Make("SOFTWARE\\Microsoft\\ExchangeServer\\v8");  // no Setup below
  Key setup = Make("SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup");
  setup.SetDword("MsiProductMajor", 14);
  setup.SetDword("MsiProductMinor", 0);
  DWORD major = 0;
  EXPECT_TRUE(NvGetExchangeVersion(&major, nullptr, nullptr));
  EXPECT_EQ(major, 14u);
  EXPECT_EQ(NvGetExchangeGeneration(), 4);
  std::string text = m_trace.Text();
  EXPECT_NE(text.find("RegOpenKey('SOFTWARE\\Microsoft\\Exchange\\Setup') Error : 2\n"), std::string::npos);
  EXPECT_NE(text.find("Found Exchange setup : SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup\n"), std::string::npos);
  EXPECT_NE(text.find("Exchange Version is 14.0\n"), std::string::npos);
}

TEST_F(InstalledTest, StoreExecutableVersion) {
  DWORD packed = 7, sp = 7;
  EXPECT_FALSE(NvGetExchangeISFileVersion(&packed, &sp));
  EXPECT_FALSE(NvIsExchangeISInstalled());
  EXPECT_EQ(m_trace.Count("'MSExchangeIS' service does not exist\n"), 1u);

  Key store = Make(kStore);
  EXPECT_FALSE(NvGetExchangeISFileVersion(&packed, &sp));
  EXPECT_EQ(m_trace.Count("RegQueryValueEx('ImagePath') failed! : 2\n"), 1u);

  store.SetString("ImagePath", "C:\\Exchsrvr\\bin\\store.exe");  // not there
  EXPECT_TRUE(NvIsExchangeISInstalled());
  EXPECT_FALSE(NvGetExchangeISFileVersion(&packed, &sp));

  store.SetString("ImagePath", std::string("\"") + VM_STORE_EXE + "\" -service");
  EXPECT_TRUE(NvGetExchangeISFileVersion(&packed, &sp));
  EXPECT_EQ(packed, 6u * 65536 + 5);
  EXPECT_EQ(sp, 2u);
  EXPECT_EQ(NvGetExchangeGeneration(), 2);  // no set-up keys: from the store's version

  store.SetString("ImagePath", VM_PLAIN_EXE);  // no version record
  packed = 7;
  sp = 7;
  EXPECT_TRUE(NvGetExchangeISFileVersion(&packed, &sp));
  EXPECT_EQ(packed, 7u);
  EXPECT_EQ(sp, 7u);
  EXPECT_EQ(NvGetExchangeGeneration(), 0);
}

TEST_F(InstalledTest, FileLevelProduct) {
  const char* kKey = "SOFTWARE\\Quillet\\Norvane\\Anti-Virus";
  const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Norvane Anti-Virus";
  const struct {
    const char* what;
    const char* version;  // null: missing
    const char* path;
    const char* uninstall;
    bool uninstallKey;
    bool installed;
    const char* line;
  } cases[] = {
      {"complete", "5.0", "C:\\AV", "remove.exe", true, true, "NVAV(S) is installed.\n"},
      {"version 12", "12.1", "C:\\AV", "remove.exe", true, true, "NVAV(S) is installed.\n"},
      {"old", "4.9", "C:\\AV", "remove.exe", true, false, "NVAV(S) is not installed.\n"},
      {"no version", nullptr, "C:\\AV", "remove.exe", true, false, "RegQueryValueEx(NVAV_KEY, NVAV_VERSION) failed.\n"},
      {"no path", "5", nullptr, "remove.exe", true, false, "RegQueryValueEx(NVAV_KEY, NVAV_PATH) failed.\n"},
      {"no uninstall key", "5", "C:\\AV", nullptr, false, false, "RegOpenKeyEx(NVAV_UNINSTALL_KEY) failed.\n"},
      {"no uninstall string", "5", "C:\\AV", nullptr, true, false,
       "RegQueryValueEx(NVAV_KEY, NVAV_UNINSTALL_STRING) failed.\n"},
  };
  EXPECT_FALSE(is_NVAV_installed());
  EXPECT_EQ(m_trace.Count("RegOpenKeyEx(NVAV_KEY) failed.\n"), 1u);
  for (const auto& c : cases) {
    Key::DeleteTree(Hive::LocalMachine, "SOFTWARE");
    Key key = Make(kKey);
    if (c.version) key.SetString("CurrentVersion", c.version);
    if (c.path) key.SetString("Path", c.path);
    if (c.uninstallKey) {
      Key u = Make(kUninstall);
      if (c.uninstall) u.SetString("UninstallString", c.uninstall);
    }
    size_t before = m_trace.Count(c.line);
    EXPECT_EQ(is_NVAV_installed(), c.installed) << c.what;
    EXPECT_EQ(m_trace.Count(c.line), before + 1) << c.what;
  }
}

TEST_F(InstalledTest, SmallBusinessServerOfVersion6) {
  EXPECT_FALSE(NvGetOSVersion()) << "no version values: a plain 6.1";
  const struct {
    DWORD major, suite;
    bool sbs;
  } cases[] = {{6, plat::host::kSuiteSmallBusiness, true},
               {6, plat::host::kSuiteSmallBusinessRestricted, true},
               {6, 0x2, false},
               {5, plat::host::kSuiteSmallBusiness, false},
               {10, plat::host::kSuiteSmallBusiness, false}};
  for (const auto& c : cases) {
    Key k = Make(plat::host::kWindowsVersionKey);
    k.SetDword("CurrentMajorVersionNumber", c.major);
    k.SetDword("SuiteMask", c.suite);
    EXPECT_EQ(NvGetOSVersion(), c.sbs) << c.major << " " << c.suite;
  }
}

TEST(PlatformKind, NeverWow64) {
  EXPECT_FALSE(NvIsWow64());
  void* previous = &previous;
  EXPECT_EQ(NvDisableWow64FsRedirection(&previous), 0);
  EXPECT_EQ(previous, &previous);
  EXPECT_EQ(NvRevertWow64FsRedirection(previous), 0);
}

TEST(RegistryStrings, ReadOnlyPlainStringsWriteOnlyExistingKeys) {
  velmoran::test::TempRoot root;
  plat::reg::ResetForTests();
  Key key;
  ASSERT_EQ(Key::Create(Hive::LocalMachine, "SOFTWARE\\Shell", key), ERROR_SUCCESS);
  key.SetString("Plain", "C:\\Tools");
  key.SetString("Expand", "%SystemRoot%", true);
  key.SetDword("Number", 5);
  EXPECT_EQ(RegReadStringValue(Hive::LocalMachine, 0, "SOFTWARE\\Shell", "Plain"), std::string("C:\\Tools"));
  for (const char* name : {"Expand", "Number", "Missing"})
    EXPECT_FALSE(RegReadStringValue(Hive::LocalMachine, 0, "SOFTWARE\\Shell", name)) << name;
  EXPECT_FALSE(RegReadStringValue(Hive::LocalMachine, 0, "SOFTWARE\\None", "Plain"));

  EXPECT_TRUE(RegWriteStringValue(Hive::LocalMachine, 0, "SOFTWARE\\Shell", "Policy", "Unrestricted"));
  EXPECT_EQ(RegReadStringValue(Hive::LocalMachine, 0, "SOFTWARE\\Shell", "Policy"), std::string("Unrestricted"));
  EXPECT_FALSE(RegWriteStringValue(Hive::LocalMachine, 0, "SOFTWARE\\None", "Policy", "x"));
  EXPECT_NE(Key::Open(Hive::LocalMachine, "SOFTWARE\\None", key), ERROR_SUCCESS);
  plat::reg::ResetForTests();
}

}  // namespace
