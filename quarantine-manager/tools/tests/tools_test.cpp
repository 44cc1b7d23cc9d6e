// The service tools, the text and system-name helpers and the library
// locator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/quarantine/common/service_keys.h"
#include "platform/modules/delay_load.h"
#include "platform/registry/registry.h"
#include "quarantine-manager/settings/settings.h"
#include "quarantine-manager/tools/library_locator.h"
#include "quarantine-manager/tools/os_text.h"
#include "quarantine-manager/tools/vlt_tools.h"
#include "tests/support/temp_root.h"

namespace vlt {
namespace {

namespace reg = plat::reg;

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    g_settings = &m_settings;
  }
  void TearDown() override {
    g_settings = nullptr;
    reg::ResetForTests();
  }
  void Configure(const std::string& dir, const char* share, const char* cluster) {
    CSettingsValues v;
    v.m_quarantineDir = dir;
    test::SetValues(m_settings, v);
    reg::Key::DeleteTree(reg::Hive::LocalMachine, kVltParametersKey);
    reg::Key::DeleteTree(reg::Hive::LocalMachine, kClusterKey);
    reg::Key key;
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kVltParametersKey, key), ERROR_SUCCESS);
    if (share) {
      ASSERT_EQ(key.SetString(kShareNameValue, share), ERROR_SUCCESS);
    }
    if (cluster) {
      ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kClusterKey, key), ERROR_SUCCESS);
      if (*cluster) {
        ASSERT_EQ(key.SetString(kClusterNameValue, cluster), ERROR_SUCCESS);
      }
    }
  }

  velmoran::test::TempRoot m_root;
  CSettings m_settings{nullptr};
};

TEST_F(ToolsTest, PathToTheQuarantineStore) {
  const std::string host = VltTools::GetHostName();
  ASSERT_FALSE(host.empty());
  struct Case {
    const char* dir;
    const char* share;
    const char* cluster;
    std::string path;
    bool shared;
  };
  const Case cases[] = {
      {"\\\\filer\\quarantine", "NVMSEQS$", nullptr, "\\\\filer\\quarantine\\", true},
      {"D:\\Quarantine", "NVMSEQS$", nullptr, "\\\\" + host + "\\NVMSEQS$\\", true},
      {"D:\\Quarantine", "NVMSEQS$", "CLU1", "\\\\" + host + "\\NVMSEQS$\\", true},  // the computer, not the cluster
      {"D:\\Quarantine\\", nullptr, nullptr, "D:\\Quarantine\\\\", false},
      {"/var/lib/velmoran/quarantine", nullptr, nullptr, "/var/lib/velmoran/quarantine/", false},
      {"", nullptr, nullptr, "", false},
      {"\\\\", nullptr, nullptr, "\\\\\\", false},  // too short to be a share
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Configure(c.dir, c.share, c.cluster);
    EXPECT_EQ(VltTools::GetPathToQuarantineDirectory(), c.path);
    EXPECT_EQ(VltTools::IsQuarantineDirectoryShared(), c.shared);
  }
  // A share name longer than the limit counts as none.
  Configure("D:\\Q", std::string(kMaxShareNameChars + 1, 's').c_str(), nullptr);
  EXPECT_EQ(VltTools::GetPathToQuarantineDirectory(), "D:\\Q\\");
}

TEST_F(ToolsTest, HostIdentityIsTheClusterOnAClusterNode) {
  const std::string host = VltTools::GetHostName();
  std::string name;
  Configure("", nullptr, nullptr);
  EXPECT_FALSE(VltTools::IsCluster(name));
  EXPECT_EQ(VltTools::GetHostIdentity(), host);
  Configure("", nullptr, "");  // the key without its value
  EXPECT_FALSE(VltTools::IsCluster(name));
  EXPECT_EQ(VltTools::GetHostIdentity(), host);
  Configure("", nullptr, "EXCLUSTER");
  EXPECT_TRUE(VltTools::IsCluster(name));
  EXPECT_EQ(name, "EXCLUSTER");
  EXPECT_EQ(VltTools::GetHostIdentity(), "EXCLUSTER");
  EXPECT_EQ(VltTools::GetStoredHostIdentity(), "EXCLUSTER");
  // Rows keep at most kMaxHostIdentityChars of it.
  Configure("", nullptr, "EXCHANGE-CLUSTER-0001");
  EXPECT_EQ(VltTools::GetStoredHostIdentity(), "EXCHANGE-CLUSTE");
}

TEST_F(ToolsTest, CountFilesByExtension) {
  namespace fs = std::filesystem;
  const fs::path d = m_root / "store";
  fs::create_directories(d / "sub");
  fs::create_directories(d / ".hiddendir");
  for (const char* f : {"a.eml", "b.x.eml", "c.eml.bak", ".hidden.eml", "noext", "sub/d.eml", ".hiddendir/e.eml"})
    std::ofstream(d / f) << "x";
  fs::create_directory_symlink(d / "sub", d / "loop");
  fs::create_directory_symlink(d, d / "sub" / "up");  // a cycle, not followed
  EXPECT_EQ(VltTools::CountFiles(d.string(), "eml", false), 2u);
  EXPECT_EQ(VltTools::CountFiles(d.string(), "eml", true), 3u);
  EXPECT_EQ(VltTools::CountFiles(d.string(), "*", false), 4u);
  EXPECT_EQ(VltTools::CountFiles((d / "missing").string(), "*", true), 0u);
}

TEST(OsText, WideTextsAsUtf8) {
  EXPECT_EQ(WideToUtf8String(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(WideToUtf8String(u""), "");
  EXPECT_EQ(WideToUtf8String(u"Gr\u00fc\u00dfe"), "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(WideToUtf8String(std::u16string(u"\U0001F600")), "\xF0\x9F\x98\x80");
  EXPECT_EQ(WideToUtf8String(std::u16string(u"a\xD800" "b")), "");  // an unpaired surrogate
}

TEST(OsText, WindowsVersionNames) {
  auto record = [](uint32_t major, uint32_t minor, uint8_t type, uint16_t suite, int32_t r2 = 0, uint16_t arch = 0) {
    OsVersionRecord r;
    r.extendedAvailable = r.plainAvailable = true;
    r.platformId = 2;
    r.majorVersion = major;
    r.minorVersion = minor;
    r.productType = type;
    r.suiteMask = suite;
    r.serverR2 = r2;
    r.processorArchitecture = arch;
    return r;
  };
  const std::pair<OsVersionRecord, std::u16string> cases[] = {
      {record(5, 2, 3, 0x2, 1, 0), u"Microsoft Windows Server 2003 \"R2\" Enterprise Edition "},
      {record(5, 2, 1, 0, 0, 9), u"Microsoft Windows XP Professional x64 Edition"},
      {record(6, 0, 3, 0), u"Windows Server 2008 "},
      {record(6, 1, 1, 0), u""},
      {record(5, 0, 3, 0x2), u"Advanced Server "},
      {record(5, 2, 3, 0x400 | 0x10), u"Microsoft Windows Server 2003, Standard Edition "},
      {record(5, 2, 3, 0x400), u"Microsoft Windows Server 2003, Web Edition "},
      {record(5, 2, 2, 0x80, 0, 6), u"Microsoft Windows Server 2003, Datacenter Edition for Itanium-based Systems"},
      {record(5, 2, 3, 0, 0, 9), u"Microsoft Windows Server 2003, Standard x64 Edition "},
      {record(5, 1, 1, 0x200), u"Microsoft Windows XP Home Edition "},
      {record(6, 0, 1, 0), u"Microsoft Windows Vista Professional "},
      {record(4, 0, 1, 0), u"Workstation 4.0 "},
  };
  for (const auto& [r, name] : cases)
    EXPECT_EQ(WideToUtf8String(OsVersionName(r)), WideToUtf8String(name)) << r.majorVersion << "." << r.minorVersion;
  OsVersionRecord plain = record(5, 2, 3, 0x2);
  plain.extendedAvailable = false;
  EXPECT_EQ(OsVersionName(plain), u"Microsoft Windows Server 2003, ");  // no edition without the extended record
  plain.platformId = 1;
  EXPECT_EQ(OsVersionName(plain), u"");
  EXPECT_EQ(OsVersionName(OsVersionRecord{}), u"undefined");

  const std::u16string here = GetOsVersionText();
  EXPECT_FALSE(here.empty());
  EXPECT_NE(here, u"undefined");
}

// Late-bound libraries that only the locator can find.
constinit plat::mod::DelayLoadLibrary g_beside{"libvltloctest.so"};
constinit plat::mod::DelayImport<int()> BesideWhich{g_beside, "VltLocatorWhich"};
constinit plat::mod::DelayLoadLibrary g_registryOnly{"libvltloctestonly.so"};
constinit plat::mod::DelayImport<int()> RegistryOnlyWhich{g_registryOnly, "VltLocatorWhich"};

TEST(LibraryLocator, BesideTheProgramFirstThenTheRegistryAbsolutePathsOnly) {
  velmoran::test::TempRoot root;
  reg::ResetForTests();
  const std::string dir = VLT_LOCTEST_DIR;
  reg::Key key;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kDelayLoadingKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("libvltloctest.so", dir + "/libvltloctest.so"), ERROR_SUCCESS);
  InstallDelayLoadLocator();

  EXPECT_EQ(BesideWhich(), 1) << "the copy beside the program, whatever the registry holds";

  // Missing beside the program: a relative path is refused, a missing value
  // fails the first call, an absolute path loads.
  const auto cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  ASSERT_EQ(key.SetString("libvltloctestonly.so", "libvltloctestonly.so"), ERROR_SUCCESS);
  EXPECT_EQ(GetDelayLoadPath("libvltloctestonly.so", 0), "libvltloctestonly.so");
  EXPECT_EQ(LoadDelayLoadedLibrary("libvltloctestonly.so", 0), nullptr);
  ASSERT_EQ(key.DeleteValue("libvltloctestonly.so"), ERROR_SUCCESS);
  try {
    RegistryOnlyWhich();
    FAIL();
  } catch (const plat::mod::DelayLoadError& e) {
    EXPECT_EQ(e.Event(), plat::mod::kDelayFailLoadLibrary);
  }
  ASSERT_EQ(key.SetString("libvltloctestonly.so", dir + "/libvltloctestonly.so"), ERROR_SUCCESS);
  EXPECT_EQ(RegistryOnlyWhich(), 3);

  EXPECT_EQ(LoadDelayLoadedLibrary("../testlibs/libvltloctest.so", 0), nullptr) << "names are plain file names";
  ASSERT_EQ(key.SetString("long.so", "/" + std::string(kMaxDelayLoadPathChars, 'x')), ERROR_SUCCESS);
  EXPECT_EQ(GetDelayLoadPath("long.so", 0), "");
  std::filesystem::current_path(cwd);
  plat::mod::SetDelayLoadLoader(nullptr);
  g_beside.Unload();
  g_registryOnly.Unload();
  reg::ResetForTests();
}

}  // namespace
}  // namespace vlt
