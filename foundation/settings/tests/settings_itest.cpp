// The settings store against a real agent (nvma), policy set with nvmactl.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <variant>

#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "platform/registry/registry.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace {

using velmoran::test::Import;
using velmoran::test::Set;
namespace reg = plat::reg;

const std::string P = "1.3.6.1.4.1.6047.";

struct Errors {
  std::mutex mu;
  std::vector<std::pair<std::string, int32_t>> seen;
  CSettings::ReadErrorCallback callback() {
    return [this](const char* oid, int32_t error) {
      std::lock_guard<std::mutex> g(mu);
      seen.emplace_back(oid, error);
    };
  }
  int32_t errorOf(const std::string& oid) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& [o, e] : seen)
      if (o == oid) return e;
    return 0;
  }
};

void SetInstallDir(const std::string& dir) {
  reg::Key key;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, "SOFTWARE\\Quillet\\Norvane\\Velmoran", key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("InstallationDirectory", dir), ERROR_SUCCESS);
}

using Expected = std::variant<int32_t, std::string>;
// Every single-variable default (lists and templates by their looked-up
// entry, which is empty while no table holds them).
const std::vector<std::pair<std::string, Expected>>& Defaults() {
  static const std::vector<std::pair<std::string, Expected>> d = {
      {"NotificationSenderAddress", std::string(kDefaultNotificationSender)},
      {"ManualScanAdminUserCredentials", std::string()},
      {"InternalDomains", std::string()},
      {"IntranetHosts", std::string()},
      {"QuarantineStoragePath", std::string(".\\quarantine")},
      {"QuarantineSubdirFilesMaximumNumber", 1000},
      {"QuarantineSizeThreshold", 200},
      {"QuarantinedItemsThreshold", 100000},
      {"NotifyWhenQuarantineThresholdIsReached", 3},
      {"AutomaticallyProcessUnsafeMessages", 480},
      {"MaxAttemptsProcessUnsafeMessages", 3},
      {"FinalActionOnUnsafeMessages", 1},
      {"QuarantineLogDirectory", std::string(".\\log")},
      {"NumRotatedQuarantineLogs", 8},
      {"TalmireAddress", std::string("127.0.0.1")},
      {"TalmirePort", 18971},
      {"SCIPLocalInteractionMode", 1},
      {"SCIPMaxSizeInMemoryData", 1024},
      {"SCIPRestoreConnectionInterval", 600},
      {"SCIPConnectionTimeout", 900},
      {"SCIPWorkingDirectory", std::string(".\\temp")},
      {"NewFolderPollingInterval", 3600},
      {"RealtimeScanAgeLimit", 1},
      {"RealtimeScanTimeout", 180},
      {"RealtimeVirusScanMailboxes", 1},
      {"RealtimeVirusScanPublicFolders", 1},
      {"RealtimeVirusScanMessageBody", 1},
      {"RealtimeVirusScanDisinfection", 1},
      {"RealtimeVirusScanQuarantineInfected", 1},
      {"RealtimeVirusScanInsideArchive", 0},
      {"RealtimeMaxArchiveNestedLevel", 3},
      {"RealtimeActionOnArchivesExceededNestLevels", 1},
      {"RealtimeActionOnPwdProtectedArchives", 1},
      {"RealtimeQuarantineDroppedArchives", 1},
      {"RealtimeUseFileTypeRecognition", 0},
      {"BackgroundScan", 0},
      {"BackgroundVirusScanHeuristic", 0},
      {"BackgroundScanAttachmentMessagesOnly", 0},
      {"BackgroundScanOnlyUnscanned", 0},
      {"BackgroundScanAgeLimit", 0},
      {"BackgroundVirusScanMailboxes", 1},
      {"BackgroundVirusScanPublicFolders", 1},
      {"BackgroundVirusScanMessageBody", 1},
      {"BackgroundVirusScanDisinfection", 1},
      {"BackgroundVirusScanQuarantineInfected", 1},
      {"BackgroundVirusScanInsideArchive", 1},
      {"BackgroundMaxArchiveNestedLevel", 3},
      {"BackgroundActionOnArchivesExceededNestLevels", 1},
      {"BackgroundActionOnPwdProtectedArchives", 1},
      {"BackgroundQuarantineDroppedArchives", 1},
      {"BackgroundUseFileTypeRecognition", 1},
  };
  return d;
}

const char* const kListSettings[] = {
    "RealtimeVirusScanAttachmentsList",   "RealtimeVirusScanExcludedAttachmentsList",
    "RealtimeVirusScanQuarantineExcludedList", "RealtimeVirusScanInsideArchiveList",
    "RealtimeVirusScanInsideArchiveExcludedList", "BackgroundVirusScanAttachmentsList",
    "BackgroundVirusScanExcludedAttachmentsList", "BackgroundVirusScanQuarantineExcludedList",
    "BackgroundVirusScanInsideArchiveList", "BackgroundVirusScanInsideArchiveExcludedList"};
const char* const kTableSettings[] = {
    "RealtimeVirusScanIncludedMailboxesTable", "RealtimeVirusScanExcludedMailboxesTable",
    "RealtimeVirusScanIncludedFoldersTable",   "RealtimeVirusScanExcludedFoldersTable",
    "BackgroundVirusScanIncludedMailboxesTable", "BackgroundVirusScanExcludedMailboxesTable",
    "BackgroundVirusScanIncludedFoldersTable",   "BackgroundVirusScanExcludedFoldersTable"};

void ExpectAllDefaults(CSettings& s) {
  for (const auto& [name, expected] : Defaults()) {
    if (auto* i = std::get_if<int32_t>(&expected))
      EXPECT_EQ(s.getInt(name), *i) << name;
    else
      EXPECT_EQ(s.getString(name), std::get<std::string>(expected)) << name;
  }
  for (const char* name : kListSettings) EXPECT_EQ(s.getMatchlist(name), CMatchlistEntry()) << name;
  for (const char* name : kTableSettings) {
    EXPECT_TRUE(s.getMailboxes(name).empty()) << name;
    EXPECT_TRUE(s.getFolders(name).empty()) << name;
  }
  EXPECT_EQ(s.getTemplate("RealtimeVirusScanReplacementTextTemplate"), CTemplateEntry());
  EXPECT_EQ(s.getReturnedQuarantineMessageTemplate(), CTemplateEntry());
  EXPECT_TRUE(s.getFileLists().empty());
  EXPECT_TRUE(s.getMessageTemplates().empty());
  EXPECT_EQ(s.getSrcErrorActionTable(), (std::array<int32_t, 6>{1, 2, 1, 1, 2, 1}));
  for (auto group : {s.getRealtimeGraySettings(), s.getBackgroundGraySettings()}) {
    ASSERT_FALSE(group.isEmpty());
    EXPECT_FALSE(group->m_Enabled);
    EXPECT_EQ(group->m_Action, 1);
    EXPECT_TRUE(group->m_Quarantine);
    EXPECT_EQ(group->m_GraywareExclusionList, CMatchlistEntry());
    EXPECT_EQ(group->m_DoNotQuarantineList, CMatchlistEntry());
    EXPECT_EQ(group->m_Replacement, CTemplateEntry());
  }
  auto outbreak = s.getOutbreakSettings();
  ASSERT_FALSE(outbreak.isEmpty());
  EXPECT_EQ(outbreak->m_IntervalTime, 180000u);
  EXPECT_EQ(outbreak->m_Subject, "Virus Outbreak Notification");
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    ASSERT_TRUE(agent.Start());
  }
  void TearDown() override { reg::ResetForTests(); }
  velmoran::test::TempRoot root;
  velmoran::test::AgentProcess agent;
};

}  // namespace

TEST_F(SettingsTest, WithoutPolicyEveryDefaultIsReadAndALaterReadWithoutSessionFails) {
  velmoran::test::Session session;
  ASSERT_EQ(session.status, NVMA_OK);
  Errors errors;
  CSettings settings(nullptr);
  settings.setReadErrorCallback(errors.callback());
  EXPECT_FALSE(settings.read(false)) << "no connection";
  settings.setSession(&session);
  ASSERT_TRUE(settings.read(false));
  ExpectAllDefaults(settings);
  EXPECT_TRUE(errors.seen.empty()) << "variables nobody has set are no failure";
  EXPECT_EQ(settings.getQuarantineDirectory(), ".\\quarantine") << "no installation directory: stays relative";

  ASSERT_TRUE(Set(velmoran::oid::kTalmirePort, "2000"));
  settings.setSession(nullptr);
  EXPECT_FALSE(settings.read(false));
  EXPECT_EQ(settings.getInt("TalmirePort"), 18971);

  // The agent gone after the session was made: every read fails, takes its
  // default and reaches the callback.
  settings.setSession(&session);
  agent.Kill(SIGKILL);
  ASSERT_TRUE(settings.read(false));
  ExpectAllDefaults(settings);
  const int32_t failed = errors.errorOf(velmoran::oid::kTalmirePort);
  EXPECT_NE(failed, 0);
  EXPECT_FALSE(PolicyVariableMissing(failed)) << failed;
}

TEST_F(SettingsTest, UnreachableAgentGivesDefaultsOnTheFirstReadOnly) {
  NvmaConnection unreachable;  // a connection whose handle is null
  Errors errors;
  CSettings settings(&unreachable);
  settings.setReadErrorCallback(errors.callback());
  ASSERT_TRUE(settings.read(false));
  ExpectAllDefaults(settings);
  EXPECT_TRUE(errors.seen.empty()) << "silent without a session";
  EXPECT_FALSE(settings.read(false)) << "the second read changes nothing";
  ExpectAllDefaults(settings);
}

TEST_F(SettingsTest, ValuesAreReadInTheirUnitsWithNormalisations) {
  SetInstallDir("C:\\Prog\\");
  velmoran::test::Session session;
  CSettings settings(&session);
  settings.setReadErrorCallback([](const char*, int32_t) {});
  struct Case {
    std::string polling;
    int32_t seconds;
  } cases[] = {{"500", 3600}, {"0", 0}, {"-5", 3600}, {"360000", 3600}, {"720050", 7200}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Set(velmoran::oid::kNewFolderPollingInterval, c.polling));
    ASSERT_TRUE(settings.read(true));
    EXPECT_EQ(settings.getPollingInterval(), c.seconds) << c.polling;
  }
  ASSERT_TRUE(Set(velmoran::oid::kRealtimeScanAgeLimit, "2"));
  ASSERT_TRUE(Set(velmoran::oid::kRealtimeScanTimeout, "90"));
  ASSERT_TRUE(
      Set(std::string(velmoran::oid::kBackgroundStoreScan) + velmoran::oid::store_scan::kVirusScanInsideArchive, "0"));
  ASSERT_TRUE(Set(velmoran::oid::kSCIPWorkingDirectory, "work\\", true));
  ASSERT_TRUE(settings.read(false));
  EXPECT_EQ(settings.getInt("RealtimeScanAgeLimit"), 2);
  EXPECT_EQ(settings.getInt("RealtimeScanTimeout"), 90);
  EXPECT_EQ(settings.getInt("BackgroundVirusScanInsideArchive"), 0);
  EXPECT_EQ(settings.getSCIPWorkingDirectory(), "C:\\Prog\\work");
  EXPECT_EQ(settings.getQuarantineDirectory(), "C:\\Prog\\quarantine");

  // The absolute quarantine path is made again only when the value changes.
  SetInstallDir("E:\\Other");
  ASSERT_TRUE(settings.read(true));
  EXPECT_EQ(settings.getQuarantineDirectory(), "C:\\Prog\\quarantine");
  ASSERT_TRUE(Set(velmoran::oid::kQuarantineStoragePath, "D:\\Q", true));
  ASSERT_TRUE(settings.read(true));
  EXPECT_EQ(settings.getQuarantineDirectory(), "D:\\Q");

  // The private copy.
  settings.writeQuarantineDirCopy();
  EXPECT_EQ(velmoran::test::Get(velmoran::oid::kQuarantineStoragePathCopy), "D:\\Q");
  EXPECT_EQ(settings.getQuarantineDirectoryCopy(), "D:\\Q");
}

TEST_F(SettingsTest, InstallPathResolution) {
  SetInstallDir("C:\\Prog\\");
  struct Case {
    std::string in, out;
  } cases[] = {
      {".\\quarantine", "C:\\Prog\\quarantine"}, {"D:\\Q", "D:\\Q"}, {"\\\\srv\\share\\q", "\\\\srv\\share\\q"},
      {"q\\", "C:\\Prog\\q"},  {"", "C:\\Prog\\quarantine"}, {".\\", "C:\\Prog"},
      {"x", "C:\\Prog\\x"},    {"\\a\\b", "C:\\Prog\\a\\b"}, {"/var/q", "/var/q"},
      {"./q", "C:\\Prog\\q"},
  };
  for (const auto& c : cases) EXPECT_EQ(CSettings::resolveInstallPath(c.in, ".\\quarantine"), c.out) << c.in;
  SetInstallDir(std::string(300, 'x'));  // does not fit
  EXPECT_EQ(CSettings::resolveInstallPath(".\\q", ".\\quarantine"), ".\\q");
  reg::Key::DeleteTree(reg::Hive::LocalMachine, "SOFTWARE\\Quillet\\Norvane\\Velmoran");
  EXPECT_EQ(CSettings::resolveInstallPath("", ".\\quarantine"), ".\\quarantine");
}

TEST_F(SettingsTest, TablesSkipBadRowsAndNamesAreLookedUpWithoutCase) {
  velmoran::test::Session session;
  CSettings settings(&session);
  settings.setReadErrorCallback([](const char*, int32_t) {});
  ASSERT_TRUE(Import(
      root.path().string(),
      std::string(velmoran::oid::kFileListsTable) +
          " = table\n"
          "| 1, \"UNSAFE FILES\", 1, \"*.exe\"\n"
          "| 1, \"unsafe files\", 2, \"*.com\"\n"
          "| 0, \"Mass-Mailer Worms\", 2, \"*.pif\"\n"
          "| 1, \"No Type\"\n"
          "| 1, \"\", 0, \"x\"\n"
          "| 1, \"Empty Filter\", 0, \"\"\n" +
          std::string(velmoran::oid::kMessageTemplatesTable) +
          " = table\n"
          "| 1, \"Default Replacement Text\", \"Removed\", \"The item was removed.\"\n"
          "| 1, \"No Body\", \"s\"\n" +
          std::string(velmoran::oid::kRealtimeStoreScan) + velmoran::oid::store_scan::kVirusScanIncludedFoldersTable +
          " = table\n"
          "| \"Public Folders\\\\Sales\\\\\"\n"
          "| \"%2FTop\", 1\n"
          "| \"\", 1\n" +
          std::string(velmoran::oid::kRealtimeStoreScan) + velmoran::oid::store_scan::kVirusScanIncludedMailboxesTable +
          " = table\n| \"alice\"\n| \"\"\n| \"bob\"\n" + std::string(velmoran::oid::kScipErrorTable) +
          " = table\n| 0,0,0,0,0,0,0,0\n| 0,0,0,0,0,0,0,0\n| 0,0,2,3,1,-1,2,9\n" +
          std::string(velmoran::oid::kRealtimeStoreScan) + velmoran::oid::store_scan::kVirusScanQuarantineExcludedList +
          " = \"mass-mailer worms\"\n"));
  ASSERT_TRUE(settings.read(false));
  auto lists = settings.getFileLists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].m_name, "Mass-Mailer Worms");
  EXPECT_FALSE(lists[0].m_active);
  EXPECT_EQ(lists[0].m_filter, "*.pif") << "a type-2 filter stays as it is";
  EXPECT_EQ(lists[1].m_name, "UNSAFE FILES") << "the first of two names that differ in case";
  EXPECT_EQ(lists[1].m_filter, "*.exe\n") << "a type-1 filter gets its line feed";
  CMatchlistEntry attach = settings.getMatchlist("RealtimeVirusScanAttachmentsList");
  EXPECT_EQ(attach.m_name, "UNSAFE FILES") << "default name found without case";
  EXPECT_TRUE(attach.Matches("setup.exe"));
  EXPECT_EQ(settings.getMatchlist("RealtimeVirusScanQuarantineExcludedList").m_name, "Mass-Mailer Worms");
  EXPECT_EQ(settings.getMatchlist("RealtimeVirusScanExcludedAttachmentsList"), CMatchlistEntry());

  auto templates = settings.getMessageTemplates();
  ASSERT_EQ(templates.size(), 1u);
  EXPECT_EQ(settings.getTemplate("BackgroundVirusScanReplacementTextTemplate").m_subject, "Removed");
  EXPECT_EQ(settings.getRealtimeGraySettings()->m_Replacement.m_body, "The item was removed.");

  auto folders = settings.getFolders("RealtimeVirusScanIncludedFoldersTable");
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].name(), "/Public Folders/Sales");
  EXPECT_FALSE(folders[0].m_include_subfolders) << "unreadable second cell";
  EXPECT_EQ(folders[1].name(), "/Top");
  EXPECT_TRUE(folders[1].m_include_subfolders);
  auto mailboxes = settings.getMailboxes("RealtimeVirusScanIncludedMailboxesTable");
  ASSERT_EQ(mailboxes.size(), 2u);
  EXPECT_EQ(mailboxes[0].name(), "alice");
  EXPECT_EQ(settings.getSrcErrorActionTable(), (std::array<int32_t, 6>{2, 0, 1, 0, 2, 0}));

  // A file list whose Active column cannot be read as integers is active.
  ASSERT_TRUE(Import(root.path().string(),
                     std::string(velmoran::oid::kFileListsTable) + " = table\n| \"yes\", \"Texts\", 0, \"virus\"\n"));
  ASSERT_TRUE(settings.read(false));
  lists = settings.getFileLists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(lists[0].m_active);

  // With the agent gone the tables cannot be opened: the scan-error codes
  // stay, the other tables end empty.
  settings.setReadErrorCallback([](const char*, int32_t) {});
  agent.Kill(SIGKILL);
  ASSERT_TRUE(settings.read(false));
  EXPECT_EQ(settings.getSrcErrorActionTable(), (std::array<int32_t, 6>{2, 0, 1, 0, 2, 0}));
  EXPECT_TRUE(settings.getFileLists().empty());
  EXPECT_EQ(settings.getInt("TalmirePort"), 18971);
}

TEST_F(SettingsTest, BadValuesFallBackToDefaults) {
  velmoran::test::Session session;
  Errors errors;
  CSettings settings(&session);
  settings.setReadErrorCallback(errors.callback());
  ASSERT_TRUE(Set(velmoran::oid::kRealtimeScanTimeout, "ninety", true));  // text for an integer
  ASSERT_TRUE(Set(velmoran::oid::kTalmireAddress, "5"));                  // integer for a text
  ASSERT_TRUE(Set(velmoran::oid::kNotificationSenderAddress, std::string(20000, 'a') + "@x", true));  // too long
  ASSERT_TRUE(Set(velmoran::oid::kFileListsTable, "7"));                                              // not a table
  ASSERT_TRUE(settings.read(false));
  EXPECT_EQ(settings.getInt("RealtimeScanTimeout"), 180);
  EXPECT_EQ(settings.getString("TalmireAddress"), "127.0.0.1");
  EXPECT_EQ(settings.getNotificationSenderAddress(), kDefaultNotificationSender);
  EXPECT_TRUE(settings.getFileLists().empty());
  EXPECT_EQ(errors.errorOf(velmoran::oid::kNotificationSenderAddress), ZBP_E_BUFFER);
  EXPECT_NE(errors.errorOf(velmoran::oid::kRealtimeScanTimeout), 0);
  EXPECT_NE(errors.errorOf(velmoran::oid::kFileListsTable), 0);

  // A text of exactly 16383 characters fits.
  ASSERT_TRUE(Set(velmoran::oid::kNotificationSenderAddress, std::string(16383, 'b'), true));
  ASSERT_TRUE(settings.read(true));
  EXPECT_EQ(settings.getNotificationSenderAddress().size(), 16383u);
}

TEST_F(SettingsTest, ServersPool) {
  velmoran::test::Session session;
  CSettings settings(&session);
  ASSERT_TRUE(Import(root.path().string(),
                     P + "20.1.100.70.90 = table\n| 1, \"A\", 1\n| 1, \"\", 5\n| 1, \"B\"\n"));
  std::string pool;
  settings.get_servers_pool((P + "20.1.100.70.90").c_str(), pool);
  EXPECT_EQ(pool, "A:1, B:18971");
}

TEST_F(SettingsTest, DumpWritesTheGraywareGroupsAndNoCredentials) {
  velmoran::test::TraceCapture trace(root.path());
  velmoran::test::Session session;
  CSettings settings(&session);
  ASSERT_TRUE(Set(velmoran::oid::kManualScanAdminUserCredentials, "admin:Secr3tPassw0rd", true));
  ASSERT_TRUE(Set(std::string(velmoran::oid::kRealtimeStoreScan) + velmoran::oid::store_scan::kGraywareEnabled, "1"));
  ASSERT_TRUE(Set(std::string(velmoran::oid::kBackgroundStoreScan) + velmoran::oid::store_scan::kGraywareAction, "4"));
  ASSERT_TRUE(settings.read(false));
  EXPECT_EQ(settings.getManualScanAdminUserCredentials(), "admin:Secr3tPassw0rd");
  settings.dump();
  std::string text = trace.Text();
  EXPECT_EQ(text.find("Secr3tPassw0rd"), std::string::npos);
  size_t rt = text.find("m_realtimeGraySettings: ");
  size_t bg = text.find("m_backgroundGraySettings: ");
  ASSERT_NE(rt, std::string::npos);
  ASSERT_NE(bg, std::string::npos);
  EXPECT_NE(text.find("Enabled: 1", rt), std::string::npos);
  EXPECT_NE(text.find("Action: 4", bg), std::string::npos);
  EXPECT_NE(text.find("Replacement: CTemplateEntry: name: , m_active: 0"), std::string::npos);
}

TEST_F(SettingsTest, StoreScannerRegistryValuesFollowTheRealtimeSettings) {
  velmoran::test::Session session;
  CSettings settings(&session);
  ASSERT_TRUE(Set(velmoran::oid::kRealtimeScanAgeLimit, "2"));
  ASSERT_TRUE(Set(velmoran::oid::kRealtimeScanTimeout, "90"));
  ASSERT_TRUE(settings.read(false));
  const char* kKey = "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan";
  settings.updateMSEregistry(false);
  reg::Key key;
  EXPECT_NE(reg::Key::Open(reg::Hive::LocalMachine, kKey, key), ERROR_SUCCESS) << "no store: nothing written";

  reg::Key store;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS", store),
            ERROR_SUCCESS);
  ASSERT_EQ(store.SetString("ImagePath", "store.exe"), ERROR_SUCCESS);
  settings.updateMSEregistry(false);
  ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine, kKey, key), ERROR_SUCCESS);
  DWORD v = 0;
  EXPECT_EQ(key.GetDword("OnAccessScanningRollingLowerAgeLimit", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 7200u);
  EXPECT_EQ(key.GetDword("ScanTimeout", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 90u);
  EXPECT_EQ(key.GetDword("ReloadNow", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
}

TEST_F(SettingsTest, HeldGroupsStayValidWhileReReadsReplaceThem) {
  velmoran::test::Session session;
  CSettings settings(&session);
  settings.setReadErrorCallback([](const char*, int32_t) {});
  ASSERT_TRUE(Set(std::string(velmoran::oid::kRealtimeStoreScan) + velmoran::oid::store_scan::kGraywareAction, "7"));
  ASSERT_TRUE(settings.read(false));
  CSettings::GrayHolder before = settings.getRealtimeGraySettings();
  ASSERT_TRUE(Set(std::string(velmoran::oid::kRealtimeStoreScan) + velmoran::oid::store_scan::kGraywareAction, "8"));
  ASSERT_TRUE(settings.read(false));
  EXPECT_EQ(before->m_Action, 7) << "a held group does not change";
  EXPECT_EQ(settings.getRealtimeGraySettings()->m_Action, 8);

  std::atomic<bool> stop{false};
  std::atomic<long> checks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        CSettings::GrayHolder g = settings.getRealtimeGraySettings();
        CSettings::GrayHolder b = settings.getBackgroundGraySettings();
        const int32_t action = g->m_Action;
        std::this_thread::yield();
        EXPECT_EQ(g->m_Action, action);
        EXPECT_TRUE(b->m_Quarantine);
        EXPECT_EQ(settings.getNotificationSenderAddress(), kDefaultNotificationSender);
        settings.getFolders("RealtimeVirusScanIncludedFoldersTable");
        ++checks;
      }
    });
  }
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(Set(std::string(velmoran::oid::kRealtimeStoreScan) + velmoran::oid::store_scan::kGraywareAction,
                    std::to_string(10 + i)));
    ASSERT_TRUE(settings.read(false));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(checks.load(), 0);
  EXPECT_EQ(settings.getRealtimeGraySettings()->m_Action, 24);
}
