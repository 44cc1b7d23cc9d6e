#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "foundation/passwords/stored_password.h"
#include "foundation/policy/policy_client.h"
#include "lib/scan/protocol/policy_oids.h"
#include "platform/paths.h"
#include "scan-server/daemon/policy.h"
#include "scan-server/daemon/settings.h"
#include "scan-server/engines/database_age.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_agent.Start());
    NVMAInitialize(0x0100, 0);
    PolicyClientInit();
    ZbpCreatePolicyOID("1.3.6.1.4.1.6047.18.1.99", &m_oid);
    ASSERT_EQ(NVMARegisterModule(&m_module, m_oid), NVMA_OK);
    m_policy = std::make_unique<FPolicy>(m_module);
    m_settings = std::make_unique<CSettings>(m_policy.get());
  }
  void TearDown() override {
    m_settings.reset();
    m_policy.reset();
    if (m_module != nullptr) NVMAUnregisterModule(m_module);
    if (m_oid != nullptr) ZbpClose(m_oid);
    NVMAUninitialize();
  }
  void SetInt(const char* oid, int32_t v) { ASSERT_EQ(m_policy->setInt(oid, v), 0) << oid; }
  void SetText(const char* oid, const std::string& v) { ASSERT_EQ(m_policy->setString(oid, v.c_str()), 0) << oid; }
  std::string Dump() {
    std::ostringstream out;
    m_settings->dump(&out);
    return out.str();
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::AgentProcess m_agent;
  ZbPolicyVar m_oid = nullptr;
  HNVMAMODULE m_module = nullptr;
  std::unique_ptr<FPolicy> m_policy;
  std::unique_ptr<CSettings> m_settings;
};

TEST_F(SettingsTest, EmptyPolicyGivesEveryFallback) {
  m_settings->updateBasicSettings();
  EXPECT_FALSE(m_settings->readSettingsForScanning());
  EXPECT_TRUE(m_settings->updateWorkingDirectory());
  EXPECT_TRUE(m_settings->updateQuarantineDirectory());
  m_settings->updateIpAddress();
  m_settings->updatePortNumber();
  m_settings->updateVirStatsSettings();
  EXPECT_EQ(m_settings->getPortNumber(), 18971);
  EXPECT_EQ(m_settings->getIpAddress(), 0u);
  EXPECT_EQ(m_settings->getMaxScanTimeout(), 600);
  EXPECT_EQ(m_settings->getAcceptableUnpackedSize(), 262144000u);
  EXPECT_EQ(m_settings->getMaxSpamMailSize(), 2147483648u);
  EXPECT_EQ(m_settings->getKeepAliveTimeout(), 43200u);
  EXPECT_EQ(m_settings->getMaxConnections(), 1000u);
  EXPECT_EQ(m_settings->getArchiveExtensions().size(), 310u);
  std::string tmp = plat::RootDir("tmp").string() + "/";
  EXPECT_EQ(m_settings->getWorkingDirectory(), tmp);
  EXPECT_EQ(m_settings->getQuarantineDirectory(), tmp);
  // Without a table the built-in engines stand with their defaults, enabled,
  // and the settings print them.
  EXPECT_EQ(m_settings->engineCount(), 2u);
  EXPECT_EQ(m_settings->getEnginePriorityById(10010), 200);
  EXPECT_EQ(m_settings->getEnginePriorityById(70001), 50);
  EXPECT_EQ(m_settings->getEngineStatus(10010), 1);
  EXPECT_EQ(m_settings->getNameById(40001), "Norvane Spam Scanner");
  EXPECT_EQ(m_settings->getNameById(0), "");
  std::string dump = Dump();
  EXPECT_NE(dump.find("Scan Engines' Settings:\n ID       = 10010\n Name     = Norvane Tervel\n Priority = 200\n"
                      " Status   = 1\n Custom   = \n ExclExts = \n ID       = 70001\n Name     = Norvane Duovex\n"
                      " Priority = 50\n Status   = 1\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("IP address = 0.0.0.0\nPort number = 18971\n"), std::string::npos);
  EXPECT_NE(dump.find("Max Scan Timeout = 600 secs\n"), std::string::npos);
  EXPECT_NE(dump.find("Continue if grayware found = No\n"), std::string::npos);
}

TEST_F(SettingsTest, EmptyPolicyFallbackOfEverySetting) {
  // Every re-read of a running server, on a policy with nothing in it.
  m_settings->updateBasicSettings();
  m_settings->readSettingsForScanning();
  ASSERT_TRUE(m_settings->updateWorkingDirectory());
  m_settings->updateWorkDirCleanInterval();
  m_settings->updateWorkDirFreeSpaceLimit();
  m_settings->updateIpAddress();
  m_settings->updatePortNumber();
  ASSERT_TRUE(m_settings->updateQuarantineDirectory());
  m_settings->updateQuarantineMassWorms();
  m_settings->updateQuarantineSizeThreshold();
  m_settings->updateQuarantineInterval();
  m_settings->updateVirStatsSettings();
  m_settings->updateSendVirusAlerts();
  m_settings->updateLanguage();
  const std::pair<const char*, const char*> fallbacks[] = {
      {"IP address", "0.0.0.0"},
      {"Port number", "18971"},
      {"Accept Connections from", ""},
      {"Max Connections", "1000"},
      {"Max Connections Per Host", "100"},
      {"Send Content Timeout", "60 secs"},
      {"Receive Content Timeout", "60 secs"},
      {"Keep Alive Timeout", "43200 secs"},
      {"Minimum Transfer Rate", "512 bytes/s"},
      {"Local Interaction Mode", "2"},
      {"Scan Files Inside Archives", "Enabled"},
      {"Extensions to Scan Inside Archives",
       ". ACM APP ARJ ASD ASP AX BAT BIN BOO BZ2 CAB CHM CMD CNV COM CPL CSC DLL DO? DRV EML EXE GZ HLP HTA HTM HTML "
       "HTT INF INI JS JSE LHA LNK LZH MDB MP? MSG MSO OBD OBT OCX OV? P?T PCI PDF PGM PIF PP? PRC PWZ RAR RTF SCR SHB "
       "SHS SYS TAR TD0 TGZ TLB TSP TT6 VBE VBS VSD VWP VXD WB? WIZ WML WPC WS? XL? XML ZIP ZL? {*"},
      {"Detect OLE-based documents inside archives", "Enabled"},
      {"Detect executable files inside archives", "Enabled"},
      {"Max Levels in Nested Archives", "3"},
      {"Suspect Over-Nested Archives", "Enabled"},
      {"Acceptable Unpacked Size", "262144000 bytes"},
      {"Suspect Password-Protected Archives", "Enabled"},
      {"Extensions Allowed in Password-Protected Archives", ""},
      {"Scan Email Messages", "Enabled"},
      {"Extensions to Scan in Email Messages", "*"},
      {"Scan Email Message Headers", "1"},
      {"Suspect Malformed Email Messages", "Enabled"},
      {"Suspect Partial Email Messages", "Disabled"},
      {"Max Levels in Nested Messages", "3"},
      {"Max Scan Timeout", "600 secs"},
      {"Notify When Databases Become Old", "5"},
      {"Notify When Databases Older Than", "5 days"},
      {"Action on Engine Malfunction", "Send Error"},
      {"CheckFilesInWhiteList", "1"},
      {"Workdir Clean Interval", "1800 secs"},
      {"Workdir Free Space Limit", "100 MB"},
      {"Delete Quarantined Files Older Than", "0"},
      {"Quarantine Size Threshold", "0 MB"},
      {"Quarantine Mass-Mailer Worms", "No"},
      {"Mass-Mailer Worm Keywords", "@mm;@m;I-Worm.;Worm.;IRC-Worm.;MIRC-Worm.;IIS-Worm."},
      {"Max Number of Concurrent Transactions", "10"},
      {"Pool Share per Peer", "50 %"},
      {"Max number of RAR3 handles", "10"},
      {"Virus Alerting", "Disabled"},
      {"Max Mailsize for Spam Scanner", "2147483648 bytes"},
      {"Number of Spam Scanner Instances", "3"},
      {"Max Files to Scan Before Spam Scanner Reload", "50000"},
      {"Virus Statistics Time Period", "604800 secs"},
      {"Items to Show in TopX Virus Statistics", "10"},
      {"CSDKUseEngine", "1"},
      {"CSDKSpamDetection", "1"},
      {"CSDKServerAddress", "resolver%d.quillet.example"},
      {"CSDKServerPort", "80"},
      {"CSDKUri", "/SpamResolverNG/SpamResolverNG.dll?DoNewRequest"},
      {"CSDKVodCacheSize", "10000"},
      {"CSDKClassCacheSize", "10000"},
      {"CSDKCacheDirectory", ""},
      {"CSDKAdditionalParams", ""},
      {"CSDKSpamClassMapping", "2,4,8"},
      {"CSDKActionOnFailure", "2"},
      {"CSDKActionOnMediumVirusThreat", "0"},
      {"TrustedNetworks", ""},
      {"UseProxyServer", "No"},
      {"ProxyServerAddress", ""},
      {"ProxyServerPort", "80"},
      {"ProxyAuthentication", "NoAuth"},
      {"ProxyUserName", ""},
      {"ProxyUserDomain", ""},
      {"GraywareScan", "Yes"},
      {"Continue if grayware found", "No"},
  };
  std::istringstream dump(Dump());
  std::map<std::string, std::string> shown;
  for (std::string line; std::getline(dump, line);) {
    size_t eq = line.find(" = ");
    if (eq != std::string::npos) shown[line.substr(0, eq)] = line.substr(eq + 3);
  }
  for (const auto& [label, value] : fallbacks) {
    ASSERT_TRUE(shown.count(label)) << label;
    EXPECT_EQ(shown[label], value) << label;
  }
  const std::string tmp = plat::RootDir("tmp").string() + "/";
  EXPECT_EQ(shown["Working Directory"], tmp);
  EXPECT_EQ(shown["Quarantine Directory"], tmp);
  // Not in the dump.
  EXPECT_EQ(m_settings->getProxyUserPassword(), "");
  EXPECT_EQ(m_settings->getLanguage(), "");  // unchanged: start-up then uses the default language
  EXPECT_EQ(m_settings->getCSDKCacheDirectory(), tmp);  // the work directory when empty
}

TEST_F(SettingsTest, UnitsAreConverted) {
  struct Case {
    const char* oid;
    int32_t policy;
    std::function<uint64_t(CSettings&)> get;
    uint64_t expected;
  } cases[] = {
      {oid::kMaxScanTimeout, 60000, [](CSettings& s) { return s.getMaxScanTimeout(); }, 600},
      {oid::kSendTimeout, 12345, [](CSettings& s) { return s.getSendTimeout(); }, 123},
      {oid::kAcceptableUnpackedSize, 256000, [](CSettings& s) { return s.getAcceptableUnpackedSize(); }, 262144000u},
      {oid::kMaxSpamMailSize, 2097152, [](CSettings& s) { return s.getMaxSpamMailSize(); }, 2147483648u},
      {oid::kMaxConnectionsPerHost, 7, [](CSettings& s) { return s.getMaxConnectionsPerHost(); }, 7},
      {oid::kMinTransferRate, 2048, [](CSettings& s) { return s.snapshot().minTransferRate; }, 2048},
      {oid::kPoolSharePerPeer, 30, [](CSettings& s) { return s.getPoolSharePerPeer(); }, 30},
  };
  for (const auto& c : cases) SetInt(c.oid, c.policy);
  SetInt(oid::kGraywareScan, 2);
  m_settings->updateBasicSettings();
  for (const auto& c : cases) EXPECT_EQ(c.get(*m_settings), c.expected) << c.oid;
  EXPECT_NE(Dump().find("Continue if grayware found = Yes\n"), std::string::npos);
}

TEST_F(SettingsTest, AddressPortAndVirusAlertSwitch) {
  SetText(oid::kIpAddress, "10.1.2.3");
  SetInt(oid::kPortNumber, 18971);
  SetInt(oid::kSendVirusAlerts, 1);
  EXPECT_TRUE(m_settings->updateIpAddress());
  EXPECT_FALSE(m_settings->updateIpAddress());
  EXPECT_FALSE(m_settings->updatePortNumber());  // the default port again
  EXPECT_EQ(m_settings->getIpAddress(), htonl(0x0A010203));
  SetText(oid::kIpAddress, "not an address");
  EXPECT_TRUE(m_settings->updateIpAddress());
  EXPECT_EQ(m_settings->getIpAddress(), 0xFFFFFFFFu);
  // Virus alerting stays off until updateSendVirusAlerts runs.
  m_settings->updateBasicSettings();
  EXPECT_EQ(m_settings->sendVirusAlerts(), 0);
  EXPECT_TRUE(m_settings->updateSendVirusAlerts());
  EXPECT_EQ(m_settings->sendVirusAlerts(), 1);
}

TEST_F(SettingsTest, FailedReadsKeepTheValueOrFallBack) {
  // A value of the wrong type cannot be read: the quarantine size threshold
  // and mass-mailer switch keep what they hold, the others take their default.
  struct Case {
    const char* oid;
    void (CSettings::*update)();
    std::function<int64_t(CSettings&)> get;
    int64_t afterRead, afterFailure;
  } cases[] = {
      {oid::kQuarantineSizeThreshold, &CSettings::updateQuarantineSizeThreshold,
       [](CSettings& s) { return s.quarantineSizeThreshold(); }, 50, 50},
      {oid::kQuarantineMassWorms, &CSettings::updateQuarantineMassWorms,
       [](CSettings& s) { return s.quarantineMassWorms(); }, 1, 1},
      {oid::kQuarantineInterval, &CSettings::updateQuarantineInterval,
       [](CSettings& s) { return s.quarantineInterval(); }, 50, 0},
      {oid::kWorkDirCleanInterval, &CSettings::updateWorkDirCleanInterval,
       [](CSettings& s) { return s.getWorkDirCleanInterval(); }, 0, 1800},
      {oid::kWorkDirFreeSpaceLimit, &CSettings::updateWorkDirFreeSpaceLimit,
       [](CSettings& s) { return s.getWorkDirFreeSpaceLimit(); }, 50, 100},
  };
  for (const auto& c : cases) {
    SetInt(c.oid, 50);
    (m_settings.get()->*c.update)();
    EXPECT_EQ(c.get(*m_settings), c.afterRead) << c.oid;
    SetText(c.oid, "not a number");
    (m_settings.get()->*c.update)();
    EXPECT_EQ(c.get(*m_settings), c.afterFailure) << c.oid;
  }
  SetText(oid::kMassWormKeywords, "a;b");
  m_settings->updateQuarantineMassWorms();
  EXPECT_EQ(m_settings->getMassWormKeywords(), "a;b");
  SetInt(oid::kMassWormKeywords, 1);
  m_settings->updateQuarantineMassWorms();
  EXPECT_EQ(m_settings->getMassWormKeywords(), "a;b");
  // The switches' changes are reported; a failed read turns alerting off.
  SetInt(oid::kSendVirusAlerts, 1);
  EXPECT_TRUE(m_settings->updateSendVirusAlerts());
  EXPECT_FALSE(m_settings->updateSendVirusAlerts());
  SetText(oid::kSendVirusAlerts, "on");
  EXPECT_TRUE(m_settings->updateSendVirusAlerts());
  EXPECT_EQ(m_settings->sendVirusAlerts(), 0);
}

TEST_F(SettingsTest, EnginesTableRows) {
  FPolicyTable table;
  ZbPolicyVar t = nullptr;
  ASSERT_EQ(ZbpCreatePolicyTable(&t), 0);
  table.attach(t);
  ASSERT_EQ(table.setOID(oid::kEnginesTable), 0);
  // Row 0: the right id with another name hides row 1 for engine 10010.
  struct Row {
    int32_t id;
    const char* name;
    int32_t priority, status;
    const char* custom;
    const char* excl;
  } rows[] = {
      {10010, "Other", 1, 0, "x", "y"},
      {10010, "Norvane Tervel", 2, 0, "x", "y"},
      {70001, "  norvane duovex engine ", 75, 3, "c=1", "EXE COM"},
      {55555, "Unknown", 9, 9, "", ""},
  };
  for (uint32_t r = 0; r < 4; ++r) {
    ASSERT_EQ(table.insertRow(-1), 0);
    table.setCellInt(r, 0, rows[r].id);
    table.setCellString(r, 1, rows[r].name);
    table.setCellInt(r, 2, rows[r].priority);
    table.setCellInt(r, 3, rows[r].status);
    table.setCellString(r, 4, rows[r].custom);
    table.setCellString(r, 5, rows[r].excl);
  }
  ASSERT_EQ(m_policy->setPolicy(table), 0);
  ASSERT_TRUE(m_settings->readSettingsForScanning());
  EXPECT_EQ(m_settings->engineCount(), 2u);
  EXPECT_EQ(m_settings->getEnginePriorityById(10010), 200);
  EXPECT_EQ(m_settings->getEngineStatus(10010), 1);
  EXPECT_EQ(m_settings->getEngineExcludedExtensions(10010), "");
  EXPECT_EQ(m_settings->getEnginePriorityById(70001), 75);
  EXPECT_EQ(m_settings->getEngineStatus(70001), 3);
  EXPECT_EQ(m_settings->getEngineCustomSettings(70001), "c=1");
  EXPECT_EQ(m_settings->getEngineExcludedExtensions(70001), "EXE COM");
  EXPECT_EQ(m_settings->getNameById(55555), "");
  std::string dump = Dump();
  EXPECT_NE(dump.find("Scan Engines' Settings:\n ID       = 10010\n Name     = Norvane Tervel\n Priority = 200\n"),
            std::string::npos);
}

TEST_F(SettingsTest, ProxyPasswordForms) {
  std::vector<uint8_t> block(kPasswordWorkBytes + 8);
  uint32_t n = 0;
  ASSERT_TRUE(EncryptPasswordA("s3cret", block.data(), &n));
  std::string hex;
  for (uint32_t i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof(b), "%02X", block[i]);
    hex += b;
  }
  struct Case {
    std::string stored;
    std::string plain;
  } cases[] = {
      {"  plain pass ", "plain pass"},
      {"0x0123456789ABCD", "0x0123456789ABCD"},  // 7 bytes: taken literally
      {"0x" + hex, "s3cret"},
      {"0X" + hex, "s3cret"},
      {"0x00112233445566778899AABBCCDDEEFF", ""},  // does not decrypt
      {"0x0011223344556677ZZ", ""},                // not hexadecimal
  };
  for (const auto& c : cases) {
    SetText(velmoran::oid::kProxyUserPassword, c.stored);
    m_settings->updateBasicSettings();
    EXPECT_EQ(m_settings->getProxyUserPassword(), c.plain) << c.stored;
    EXPECT_EQ(Dump().find("s3cret"), std::string::npos);
  }
}

TEST_F(SettingsTest, Directories) {
  std::filesystem::path work = m_root / "work";
  std::filesystem::create_directories(work);
  SetText(oid::kWorkingDirectory, work.string());
  ASSERT_TRUE(m_settings->updateWorkingDirectory());
  EXPECT_EQ(m_settings->getWorkingDirectory(), work.string() + "/");
  // A directory that does not exist keeps the current one.
  SetText(oid::kWorkingDirectory, (m_root / "missing").string());
  ASSERT_TRUE(m_settings->updateWorkingDirectory());
  EXPECT_EQ(m_settings->getWorkingDirectory(), work.string() + "/");
  // Windows-style paths map under the machine root.
  std::filesystem::path mapped = plat::MapPath("C:\\Quarantine");
  std::filesystem::create_directories(mapped);
  SetText(oid::kQuarantineDirectory, "C:\\Quarantine");
  ASSERT_TRUE(m_settings->updateQuarantineDirectory());
  EXPECT_EQ(m_settings->getQuarantineDirectory(), mapped.string() + "/");
  // The cache directory falls back to the work directory.
  EXPECT_EQ(m_settings->getCSDKCacheDirectory(), work.string() + "/");
}

TEST_F(SettingsTest, DatabaseAgeFromEnginesStatistics) {
  FPolicyTable table;
  ZbPolicyVar t = nullptr;
  ASSERT_EQ(ZbpCreatePolicyTable(&t), 0);
  table.attach(t);
  table.setOID(oid::kEnginesStatistics);
  table.insertRow(-1);
  table.setCellInt(0, 0, 10010);
  table.setCellString(0, 1, "Norvane Tervel");
  table.setCellString(0, 5, "");
  table.setCellString(0, 11, "2001-01-02_17");
  ASSERT_EQ(m_policy->setPolicy(table), 0);
  reset_db_age_check();
  EXPECT_EQ(check_db_age_and_alert(true, m_policy->module(), m_settings->getNotifyWhenDbOlderThan(), m_settings->getNotifyWhenDbOld()), 0);
  // A date in the future.
  table.setCellString(0, 11, "2999-01-01");
  ASSERT_EQ(m_policy->setPolicy(table), 0);
  EXPECT_EQ(check_db_age_and_alert(true, m_policy->module(), m_settings->getNotifyWhenDbOlderThan(), m_settings->getNotifyWhenDbOld()), -1);
  // Not forced: within the hour nothing is checked.
  EXPECT_EQ(check_db_age_and_alert(false, m_policy->module(), m_settings->getNotifyWhenDbOlderThan(), m_settings->getNotifyWhenDbOld()), 0);
}

}  // namespace
}  // namespace nvavsd
