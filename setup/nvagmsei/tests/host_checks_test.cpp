// The host and product checks: Exchange version on a 64-bit host, the
// interface check's question, the install type, the competitor's scanner
// library and the kinds of paths.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry/registry.h"
#include "foundation/text/lang.h"
#include "setup/common/protocol.h"
#include "setup/nvagmsei/agent_setup.h"
#include "setup/nvagmsei/host_checks.h"
#include "standins/exchange/infostore/vsapi.h"
#include "tests/support/temp_root.h"

namespace velmoran::setup {
namespace {

namespace reg = plat::reg;

// The messages come from the plug-in's language module, as in the set-up
// (its English texts, installed where the language library finds them).
class HostChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    SetPluginStrings(nullptr, 0);
    std::filesystem::create_directories(m_root / "install/lang");
    std::filesystem::copy_file(NVAGMSEI_TEXTS, m_root / "install/lang/nvagmsei.eng.txt");
    ASSERT_TRUE(initLangSupport());
    ASSERT_TRUE(setUserLanguageByName(kLanguageModule, "eng"));
    setenv("PROCESSOR_ARCHITEW6432", "AMD64", 1);
    ResetCompetitorForTests();
  }
  void TearDown() override {
    termLangSupport();
    unsetenv("PROCESSOR_ARCHITEW6432");
    reg::ResetForTests();
  }
  static reg::Key Create(const std::string& path) {
    reg::Key k;
    EXPECT_EQ(reg::Key::Create(reg::Hive::LocalMachine, path, k), ERROR_SUCCESS);
    return k;
  }
  test::TempRoot m_root;
  HostFacts m_facts;
};

TEST_F(HostChecksTest, ExchangeVersionTable) {
  struct Case {
    const char* key;
    DWORD major;
    const char* arch;
    int result;
  } cases[] = {
      {kExchangeSetupKey, 8, "AMD64", 1},
      {kExchange14SetupKey, 14, "amd64", 1},
      {kExchangeSetupKey, 6, "AMD64", 0},
      {kExchangeSetupKey, 14, nullptr, 0},  // a 32-bit Windows
      {kExchangeSetupKey, 14, "x86", 0},
      {nullptr, 0, "AMD64", 0},
  };
  for (const auto& c : cases) {
    reg::Key::DeleteTree(reg::Hive::LocalMachine, kExchangeSetupKey);
    reg::Key::DeleteTree(reg::Hive::LocalMachine, kExchange14SetupKey);
    if (c.key != nullptr) {
      reg::Key k = Create(c.key);
      k.SetDword("MsiProductMajor", c.major);
      k.SetDword("MsiProductMinor", 3);
      k.SetDword("NewestBuild", 123);
    }
    if (c.arch != nullptr)
      setenv("PROCESSOR_ARCHITEW6432", c.arch, 1);
    else
      unsetenv("PROCESSOR_ARCHITEW6432");
    HostFacts facts;
    SetLastErrorText(nullptr, Allocation::Malloc);
    EXPECT_EQ(CheckExchangeVersion(facts), c.result) << c.major << " " << (c.arch ? c.arch : "(none)");
    if (c.result == 1) {
      EXPECT_EQ(facts.exchangeMajor, c.major);
      EXPECT_EQ(facts.exchangeMinor, 3u);
      EXPECT_EQ(facts.exchangeBuild, 123u);
    } else {
      EXPECT_EQ(facts.exchangeMajor, 0u);
      EXPECT_STREQ(LastErrorText(), "No Exchange Server 2007 or later is installed on this 64-bit server.");
    }
  }
  reg::Key k = Create(kExchangeSetupKey);
  k.SetString("MsiProductMajor", "14");
  EXPECT_EQ(CheckExchangeVersion(m_facts), 0) << "the major must be a number value";
}

TEST_F(HostChecksTest, InterfaceFailuresAskUnlessDeniedOrClustered) {
  setenv("VELMORAN_BOX_ANSWERS", "no,yes", 1);  // read at the first box
  auto failing = [] { return HRESULT(0x80040154); };
  EXPECT_EQ(CheckExchangeInterfaces(m_facts, "Setup", [] { return HRESULT(0); }), 1);
  EXPECT_EQ(CheckExchangeInterfaces(m_facts, "Setup", [] { return E_ACCESSDENIED; }), 1);
  HostFacts node;
  node.cluster = 1;
  EXPECT_EQ(CheckExchangeInterfaces(node, "Setup", failing), 1);
  EXPECT_EQ(CheckExchangeInterfaces(m_facts, "Setup", [] () -> HRESULT { throw 1; }), 0);
  EXPECT_EQ(CheckExchangeInterfaces(m_facts, "Setup", failing), 0) << "No";
  EXPECT_STREQ(LastErrorText(), "The installation was stopped by the administrator.");
  EXPECT_EQ(CheckExchangeInterfaces(m_facts, "Setup", failing), 1) << "Yes";
}

TEST_F(HostChecksTest, InstallTypeTable) {
  const std::string ini = (m_root / "setup.ini").string();
  struct Case {
    bool product, oldAgent, disabled;
    int32_t type;
    const char* oldVersion;
  } cases[] = {
      {false, false, false, itNew, ""},
      {false, true, false, itUpgrade, "7.0.1"},
      {true, true, false, itUpdate, ""},
      {true, false, false, itUpdate, ""},
      {true, true, true, itNew, ""},
  };
  for (const auto& c : cases) {
    reg::Key::DeleteTree(reg::Hive::LocalMachine, kProductKey);
    reg::Key::DeleteTree(reg::Hive::LocalMachine, kOldAgentKey);
    if (c.product) Create(kProductKey).SetString("CurrentVersion", "8.10");
    if (c.oldAgent) Create(kOldAgentKey).SetString("CurrentVersion", "7.0.1");
    plat::ini::WriteString(ini, "NVAGMSEI", "DisableCheckAgentVersion", c.disabled ? "1" : "0");
    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    HostFacts facts;
    EXPECT_EQ(DetectAgentInstallType(ini, "NVAGMSEI", buffer, sizeof buffer, facts), c.type);
    EXPECT_EQ(facts.installType, c.type);
    EXPECT_STREQ(buffer, c.oldVersion);
  }
  char small[4];
  reg::Key::DeleteTree(reg::Hive::LocalMachine, kProductKey);
  EXPECT_EQ(DetectAgentInstallType(ini, "other", small, sizeof small, m_facts), itUpgrade);
  EXPECT_STREQ(small, "7.0");
}

TEST_F(HostChecksTest, CompetitorTable) {
  const std::string plain = "C:\\Scanners\\plain.dll";
  std::filesystem::create_directories(plat::MapPath("C:\\Scanners"));
  test::WriteFileBytes(plat::MapPath(plain), "no version record");
  struct Case {
    std::string library;
    const char* vendor;
    const char* answer;  // null: no competitor
  } cases[] = {
      {"C:\\Scanners\\deleted.dll", "Other Vendor Inc", nullptr},
      {plain, "norvane antivirus", nullptr},
      {plain, "QUILLET", nullptr},
      {plain, "Other Vendor Inc", "Other Vendor Inc"},
      {plain, "", "UNKNOWN"},
      {NVAGMSEI_TEST_SCANNER, "Other Vendor Inc", "Other Scanner Pro"},
      {"", "Other Vendor Inc", nullptr},
  };
  for (const auto& c : cases) {
    ResetCompetitorForTests();
    reg::Key k = Create(vsapi::kVirusScanKey);
    k.SetString("Library", c.library);
    k.SetString("Vendor", c.vendor);
    const char* got = CheckCompetitorVsapiDll();
    if (c.answer == nullptr)
      EXPECT_EQ(got, nullptr) << c.library << " " << c.vendor;
    else
      EXPECT_STREQ(got, c.answer) << c.library << " " << c.vendor;
  }
  // Once found, the text stays for the process.
  reg::Key::DeleteTree(reg::Hive::LocalMachine, vsapi::kVirusScanKey);
  EXPECT_EQ(CheckCompetitorVsapiDll(), nullptr) << "the last case found none";
}

TEST_F(HostChecksTest, PathKinds) {
  std::filesystem::create_directories(plat::MapPath("C:\\Dir"));
  test::WriteFileBytes(plat::MapPath("C:\\Dir\\file"), "x");
  mkfifo(plat::MapPath("C:\\Dir\\fifo").c_str(), 0600);
  EXPECT_EQ(GetPathKind("C:\\Dir"), 2);
  EXPECT_EQ(GetPathKind("C:\\Dir\\file"), 1);
  EXPECT_EQ(GetPathKind("C:\\Dir\\fifo"), -1);
  EXPECT_EQ(GetPathKind("C:\\Dir\\missing"), 0);
  EXPECT_EQ(GetPathKind(nullptr), 0);
}

}  // namespace
}  // namespace velmoran::setup
