// The SMTP sink's settings store against a real agent (nvma), policy set
// with nvmactl.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "platform/registry/registry.h"
#include "smtp-sink/settings/direction_policy.h"
#include "smtp-sink/settings/settings.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace {

namespace oid = velmoran::oid;
namespace t = velmoran::oid::transport;
using SinkSettings = velmoran::smtpsink::CSettings;
using velmoran::smtpsink::DirectionSettings;
using velmoran::test::Import;
namespace reg = plat::reg;

std::string In(const char* suffix) { return std::string(oid::kInboundTransport) + suffix; }
std::string Out(const char* suffix) { return std::string(oid::kOutboundTransport) + suffix; }
std::string Int(const char* suffix) { return std::string(oid::kInternalTransport) + suffix; }

// A content-filtering library whose handles are numbered and count their
// references; a handle whose count fell back to 0 was given back.
struct FakeFilters {
  static std::mutex mu;
  static std::map<uintptr_t, int> refs;
  static uintptr_t next;
  static velmoran::smtpsink::ContentFilterHandle Compile(const char*, int32_t) {
    std::lock_guard<std::mutex> g(mu);
    refs[++next] = 0;
    return reinterpret_cast<velmoran::smtpsink::ContentFilterHandle>(next);
  }
  static void AddRef(velmoran::smtpsink::ContentFilterHandle h) {
    std::lock_guard<std::mutex> g(mu);
    ++refs[reinterpret_cast<uintptr_t>(h)];
  }
  static void Release(velmoran::smtpsink::ContentFilterHandle h) {
    std::lock_guard<std::mutex> g(mu);
    --refs[reinterpret_cast<uintptr_t>(h)];
  }
  static int RefsOf(velmoran::smtpsink::ContentFilterHandle h) {
    std::lock_guard<std::mutex> g(mu);
    return refs[reinterpret_cast<uintptr_t>(h)];
  }
  static size_t Held() {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (const auto& [id, count] : refs) n += count > 0 ? 1 : 0;
    return n;
  }
  static constexpr velmoran::smtpsink::test::ContentFilteringCalls kCalls{Compile, AddRef, Release};
};
std::mutex FakeFilters::mu;
std::map<uintptr_t, int> FakeFilters::refs;
uintptr_t FakeFilters::next = 0;

// The traced texts without their severity and thread columns.
std::string Texts(const std::string& trace) {
  std::string out;
  size_t start = 0;
  while (start < trace.size()) {
    size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    out += (second == std::string::npos ? line : line.substr(second + 1)) + "\n";
    start = end + 1;
  }
  return out;
}

struct Actions {
  int32_t strip, virus, grayware;
};
Actions ActionsOf(const DirectionSettings& d) {
  return {d.actionOnDisallowedAttachments, d.virusScanActionOnInfection, d.actionOnGrayware};
}

class SmtpSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    ASSERT_TRUE(agent.Start());
  }
  void TearDown() override {
    velmoran::smtpsink::test::SetContentFilteringCalls(nullptr);
    reg::ResetForTests();
  }
  bool Policy(const std::string& text) { return Import(root.path().string(), text); }
  velmoran::test::TempRoot root;
  velmoran::test::AgentProcess agent;
};

}  // namespace

TEST_F(SmtpSettingsTest, WithoutAnAgentTheFirstReadGivesTheDefaultsAndTheSecondIsRefused) {
  SinkSettings settings(nullptr);
  settings.setReadErrorCallback([](const char*, int32_t) { ADD_FAILURE() << "silent without a session"; });
  EXPECT_FALSE(settings.read()) << "no connection";
  EXPECT_FALSE(settings.firstReadDone());
  EXPECT_TRUE(settings.getTransportSettings().isEmpty());

  NvmaConnection unreachable;  // a connection whose handle is null
  settings.setSession(&unreachable);
  ASSERT_TRUE(settings.read());
  EXPECT_TRUE(settings.firstReadDone());
  const auto snapshot = settings.getTransportSettings();
  ASSERT_FALSE(snapshot.isEmpty());
  struct Case {
    const char* name;
    const DirectionSettings& record;
    Actions actions;
    bool zeroDay, fileTypes;
    int32_t virusAlert, malformed;
  } cases[] = {
      {"Inbound", snapshot->Inbound, {1, 1, 1}, true, true, 1, 1},
      {"Outbound", snapshot->Outbound, {2, 2, 1}, false, true, 5, 1},
      {"Internal", snapshot->Internal, {1, 1, 1}, false, false, 5, 3},
  };
  for (const auto& c : cases) {
    const Actions a = ActionsOf(c.record);
    EXPECT_EQ(a.strip, c.actions.strip) << c.name;
    EXPECT_EQ(a.virus, c.actions.virus) << c.name;
    EXPECT_EQ(a.grayware, c.actions.grayware) << c.name;
    EXPECT_EQ(c.record.proactiveVirusThreatDetection, c.zeroDay) << c.name;
    EXPECT_EQ(c.record.useFileTypeRecognition, c.fileTypes) << c.name;
    EXPECT_EQ(c.record.virusScanAdminNotification, c.virusAlert) << c.name;
    EXPECT_EQ(c.record.actionOnMalformedMails, c.malformed) << c.name;
    EXPECT_EQ(c.record.AttachFilteringSettings.AttachmentsToStrip, CMatchlistEntry()) << "no table holds the list";
  }
  EXPECT_TRUE(snapshot->Inbound.spamFiltering);
  EXPECT_EQ(snapshot->Inbound.spamFilteringLevel, 5);
  EXPECT_EQ(snapshot->Inbound.spamFilterMaxMailSize, 200);
  EXPECT_EQ(snapshot->Inbound.textToSpamMessageSubject, "*** SPAM ***");
  EXPECT_TRUE(snapshot->Inbound.SpamControlSettings.ActionOnSpamMessageTable.empty());
  EXPECT_FALSE(snapshot->Outbound.addDisclaimer);
  EXPECT_EQ(snapshot->Outbound.disclaimerText, velmoran::smtpsink::kDefaultDisclaimerText);
  EXPECT_EQ(snapshot->Inbound.disclaimerText, "");
  EXPECT_EQ(settings.getNotificationSenderAddress(), kDefaultNotificationSender);
  EXPECT_EQ(settings.general().getScipSettings().talmireAddress, "127.0.0.1") << "the scan client's group is read";
  EXPECT_EQ(snapshot->Rescan.MaxRescans, 2u);
  EXPECT_EQ(snapshot->Rescan.RescanWaitMs, 120000u);
  EXPECT_EQ(snapshot->Rescan.MessageBudgetMs, 300000u);

  EXPECT_FALSE(settings.read()) << "the second read changes nothing";
  EXPECT_EQ(settings.getTransportSettings().get(), snapshot.get());
}

// The general store the sink holds reads what every store reads and leaves
// the protection service's own values (the administrator's account, the
// scan server's port, the polling interval) unread.
TEST_F(SmtpSettingsTest, TheHeldGeneralStoreReadsTheCommonSettingsOnly) {
  velmoran::test::Session session;
  SinkSettings settings(&session);
  settings.setReadErrorCallback([](const char*, int32_t) {});
  ASSERT_TRUE(Policy(std::string(oid::kManualScanAdminUserCredentials) + " = \"admin:secret\"\n" + oid::kTalmirePort +
                     " = 2000\n" + oid::kNewFolderPollingInterval + " = 720000\n" + oid::kTalmireAddress +
                     " = \"10.0.0.9\"\n" + oid::kInternalDomains + " = \"example.org\"\n"));
  ASSERT_TRUE(settings.read());
  ::CSettings& general = settings.general();
  EXPECT_EQ(general.getManualScanAdminUserCredentials(), "");
  EXPECT_EQ(general.getScipSettings().talmirePort, kDefaultScanServerPort);
  EXPECT_EQ(general.getPollingInterval(), velmoran::settings::kMinNewFolderPollingInterval / 100);
  EXPECT_EQ(general.getScipSettings().talmireAddress, "10.0.0.9");
  EXPECT_EQ(settings.getInternalDomains(), "example.org");
  EXPECT_TRUE(settings.firstReadDone());
}

TEST_F(SmtpSettingsTest, ActionsAreNormalisedAfterTheirRead) {
  velmoran::test::Session session;
  SinkSettings settings(&session);
  settings.setReadErrorCallback([](const char*, int32_t) {});
  // Policy value -> strip, virus and grayware action.
  const struct {
    int32_t policy;
    Actions actions;
  } cases[] = {{0, {1, 1, 0}}, {1, {2, 1, 0}}, {2, {1, 2, 1}}, {3, {1, 1, 2}}, {4, {1, 1, 0}}, {5, {1, 1, 0}}};
  for (const auto& c : cases) {
    std::string text;
    for (auto* at : {&In, &Out, &Int})
      for (const char* suffix :
           {t::kActionOnDisallowedAttachments, t::kVirusScanActionOnInfection, t::kActionOnGrayware})
        text += at(suffix) + " = " + std::to_string(c.policy) + "\n";
    ASSERT_TRUE(Policy(text));
    ASSERT_TRUE(settings.read());
    const auto snapshot = settings.getTransportSettings();
    for (const DirectionSettings* record : {&snapshot->Inbound, &snapshot->Outbound, &snapshot->Internal}) {
      const Actions a = ActionsOf(*record);
      EXPECT_EQ(a.strip, c.actions.strip) << c.policy;
      EXPECT_EQ(a.virus, c.actions.virus) << c.policy;
      EXPECT_EQ(a.grayware, c.actions.grayware) << c.policy;
    }
  }
}

// Rescan limits in policy seconds become milliseconds; the budget stays
// below Postfix's wait for the filter whatever the policy says.
TEST_F(SmtpSettingsTest, RescanLimitsAreReadAndBounded) {
  velmoran::test::Session session;
  SinkSettings settings(&session);
  settings.setReadErrorCallback([](const char*, int32_t) {});
  const struct {
    int32_t rescans, interval, budget;
    uint32_t maxRescans, waitMs, budgetMs;
  } cases[] = {
      {1, 30, 90, 1, 30000, 90000},
      {5, 600, 3600, 5, 480000, 480000},
      {100, 20, 479, 100, 20000, 479000},
      {-1, -5, -10, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    ASSERT_TRUE(Policy(std::string(oid::kMaxRescans) + " = " + std::to_string(c.rescans) + "\n" + oid::kRescanInterval +
                       " = " + std::to_string(c.interval) + "\n" + oid::kMessageScanBudget + " = " +
                       std::to_string(c.budget) + "\n"));
    ASSERT_TRUE(settings.read());
    const auto& r = settings.getTransportSettings()->Rescan;
    EXPECT_EQ(r.MaxRescans, c.maxRescans);
    EXPECT_EQ(r.RescanWaitMs, c.waitMs);
    EXPECT_EQ(r.MessageBudgetMs, c.budgetMs);
  }
}

TEST_F(SmtpSettingsTest, SpamIsReadForInboundAndTheDisclaimerForOutboundOnly) {
  velmoran::test::Session session;
  SinkSettings settings(&session);
  settings.setReadErrorCallback([](const char*, int32_t) {});
  ASSERT_TRUE(Policy(Out(t::kSpamFiltering) + " = 1\n" + Int(t::kSpamFiltering) + " = 1\n" +
                     Out(t::kSpamFilteringLevel) + " = 3\n" + In(t::kSpamFilteringLevel) + " = 7\n" +
                     In(t::kAddDisclaimer) + " = 1\n" + In(t::kDisclaimerText) + " = \"in\"\n" +
                     Int(t::kAddDisclaimer) + " = 1\n" + Out(t::kAddDisclaimer) + " = 1\n" +
                     // Row 1 lacks its second cell.
                     In(t::kActionOnSpamMessageTable) + " = table\n| 9, 0\n| 5\n| 3, 1\n"));
  ASSERT_TRUE(settings.read());
  const auto snapshot = settings.getTransportSettings();
  EXPECT_EQ(snapshot->Inbound.spamFilteringLevel, 7);
  for (const DirectionSettings* record : {&snapshot->Outbound, &snapshot->Internal}) {
    EXPECT_FALSE(record->spamFiltering);
    EXPECT_FALSE(record->modifySpamMessageSubject);
    EXPECT_EQ(record->spamFilteringLevel, 9);
    EXPECT_EQ(record->spamFilterMaxMailSize, 2147483647);
    EXPECT_EQ(record->textToSpamMessageSubject, "");
  }
  const auto& table = snapshot->Inbound.SpamControlSettings.ActionOnSpamMessageTable;
  ASSERT_EQ(table.size(), 3u);
  const int32_t expected[3][2] = {{9, 0}, {5, 2}, {3, 1}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(table[i].SpamConfidenceLevel, expected[i][0]) << i;
    EXPECT_EQ(table[i].ActionOnSpam, expected[i][1]) << i;
  }
  EXPECT_TRUE(snapshot->Outbound.addDisclaimer);
  EXPECT_EQ(snapshot->Outbound.disclaimerText, velmoran::smtpsink::kDefaultDisclaimerText)
      << "no text in the policy: the five default lines";
  for (const DirectionSettings* record : {&snapshot->Inbound, &snapshot->Internal}) {
    EXPECT_FALSE(record->addDisclaimer);
    EXPECT_EQ(record->disclaimerText, "");
  }
}

TEST_F(SmtpSettingsTest, NamesResolveWithoutCaseAndOnlyActiveKeywordListsCompile) {
  velmoran::smtpsink::test::SetContentFilteringCalls(&FakeFilters::kCalls);
  velmoran::test::Session session;
  SinkSettings settings(&session);
  settings.setReadErrorCallback([](const char*, int32_t) {});
  ASSERT_TRUE(Policy(std::string(oid::kFileListsTable) +
                     " = table\n"
                     "| 1, \"DISALLOWED FILES\", 1, \"*.exe\"\n"
                     "| 1, \"Bad Words\", 0, \"virus\"\n"
                     "| 0, \"Old Words\", 0, \"worm\"\n" +
                     std::string(oid::kMessageTemplatesTable) +
                     " = table\n"
                     "| 1, \"default notification to SENDER\", \"Problem\", \"Your mail was stopped.\"\n"
                     "| 1, \"Default Replacement Text\", \"Removed.txt\", \"The item was removed.\"\n" +
                     In(t::kDisallowedKeywordsMessageSubject) + " = \"bad words\"\n" +
                     In(t::kDisallowedKeywordsMessageText) + " = \"Old Words\"\n" + Out(t::kStripAttachmentsList) +
                     " = \"Missing List\"\n"));
  ASSERT_TRUE(settings.read());
  const auto snapshot = settings.getTransportSettings();
  const auto& strip = snapshot->Inbound.AttachFilteringSettings.AttachmentsToStrip;
  EXPECT_EQ(strip.m_name, "DISALLOWED FILES") << "the default name found without case";
  EXPECT_TRUE(strip.Matches("setup.exe"));
  EXPECT_EQ(snapshot->Outbound.AttachFilteringSettings.AttachmentsToStrip, CMatchlistEntry())
      << "a name that no row bears";
  EXPECT_EQ(snapshot->Internal.Security.ProblematicMailSenderTemplate.m_subject, "Problem");
  EXPECT_EQ(settings.getRealtimeVirusScanReplacementTextTemplate().m_subject, "Removed.txt");

  const auto& content = snapshot->Inbound.ContentFilteringSettings;
  ASSERT_NE(content.DisallowedKeywordsMessageSubject.handle(), nullptr);
  EXPECT_EQ(FakeFilters::RefsOf(content.DisallowedKeywordsMessageSubject.handle()), 1);
  EXPECT_EQ(content.DisallowedKeywordsMessageText.handle(), nullptr) << "an inactive list compiles to nothing";
  EXPECT_EQ(snapshot->Outbound.ContentFilteringSettings.DisallowedKeywordsMessageSubject.handle(), nullptr);
}

TEST_F(SmtpSettingsTest, DumpTracesTheThreeRecords) {
  velmoran::test::TraceCapture trace(root.path());
  NvmaConnection unreachable;
  SinkSettings settings(&unreachable);
  settings.setReadErrorCallback([](const char*, int32_t) {});  // as start-up installs one
  ASSERT_TRUE(settings.read());
  settings.dump();
  const std::string text = Texts(trace.Text());
  const std::string internal =
      "transportSettings:Internal: \n"
      "AttachFilteringSettings:\n Enabled: 0\n AttachmentsToStrip: ''\n Exclusions: ''\n Action: 1\n Quarantine: 1\n"
      " QuarantineExclusions: ''\n NotificationToRecipient: ''\n NotificationToSender: ''\n"
      " NotificationExclusions: ''\n NotifyAdministrator: 1\n"
      "VirusScanning:\n Enabled: 1\n HeuristicScanning: 0\n AttachmentsToScan: ''\n Exclusions: ''\n"
      " AttemptToDisinfect: 1\n Action: 1\n Quarantine: 1\n QuarantineExclusions: ''\n NotificationToRecipient: ''\n"
      " NotificationToSender: ''\n NotificationExclusions: ''\n NotifyAdministrator: 5\n"
      "GraywareProcessing:\n Enabled: 0\n Exclusions: ''\n Action: 1\n Quarantine: 1\n QuarantineExclusions: ''\n"
      " NotificationToRecipient: ''\n NotificationToSender: ''\n NotificationExclusions: ''\n NotifyAdministrator: 1\n"
      "ArchiveProcessing:\n Enabled: 1\n AttachmentsToScan: ''\n Exclusions: ''\n MaxNestedLevel: 3\n"
      " ActionOnExceededNestLevels: 1\n ActionOnPwdProtectedArchives: 0\n Quarantine: 1\n DetectDisallowedFiles: 0\n"
      " DisallowedFiles: ''\n ActionOnArchivesWithDisallowedFiles: 1\n"
      "Security:\n MaxLevelsOfNestedMessages: 3\n ActionOnMalformedMails: 3\n"
      " ActionOnMailsWithExceedingNestingLevels: 2\n QuarantineProblematicMessages: 1\n"
      "SpamControlSettings:\n Enabled: 0\n HeuristicsEnabled: 0\n SpamFilteringLevel: 9\n"
      " AddXHeaderWithSpamFlag: 0\n AddXHeaderWithSummary: 0\n ModifySpamMessageSubject: 0\n"
      " AddThisTextToSpamMessageSubject: ''\n ForwardSpamMessagesToEMailAddress: ''\n MaxMessageSize: 2147483647\n"
      "ContentFilteringSettings:\n Enabled: 0\n ActionOnDisallowedContent: 2\n NotificationToRecipient: ''\n"
      " NotificationToSender: ''\n NotifyAdministrator: 1\n"
      "Other:\n FileTypeRecognition (FTR) Enabled: 0\n ZeroDayProtection (VOD) Enabled: 0\n"
      "------\n";
  EXPECT_NE(text.find(internal), std::string::npos) << text;
  const size_t dump = text.find("CSettings::dump()\n------\ntransportSettings:Inbound: \nAttachFilteringSettings:\n");
  ASSERT_NE(dump, std::string::npos) << text;
  const size_t outbound = text.find("------\ntransportSettings:Outbound: \n", dump);
  ASSERT_NE(outbound, std::string::npos);
  EXPECT_NE(text.find(" AddThisTextToSpamMessageSubject: '*** SPAM ***'\n", dump), std::string::npos);
  EXPECT_LT(text.find(" AddThisTextToSpamMessageSubject: '*** SPAM ***'\n", dump), outbound);
  EXPECT_LT(outbound, text.find("------\n" + internal, dump));
}

// A message holds the snapshot it started with across re-reads; a snapshot
// is freed once its last holder lets go. Readers and re-reads run together.
TEST_F(SmtpSettingsTest, AHeldSnapshotSurvivesReReadsAndIsFreedWhenReleased) {
  velmoran::smtpsink::test::SetContentFilteringCalls(&FakeFilters::kCalls);
  velmoran::test::Session session;
  SinkSettings settings(&session);
  settings.setReadErrorCallback([](const char*, int32_t) {});
  ASSERT_TRUE(Policy(std::string(oid::kFileListsTable) + " = table\n| 1, \"Words\", 0, \"virus\"\n" +
                     In(t::kDisallowedKeywordsMessageSubject) + " = \"Words\"\n" + In(t::kSpamFilteringLevel) +
                     " = 1\n"));
  ASSERT_TRUE(settings.read());
  SinkSettings::TransportSettingsRef held = settings.getTransportSettings();
  const auto heldFilter = held->Inbound.ContentFilteringSettings.DisallowedKeywordsMessageSubject.handle();
  ASSERT_NE(heldFilter, nullptr);

  ASSERT_TRUE(Policy(In(t::kSpamFilteringLevel) + " = 2\n"));
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        SinkSettings::TransportSettingsRef message = settings.getTransportSettings();
        const int32_t level = message->Inbound.spamFilteringLevel;
        if (level != 1 && level != 2) ADD_FAILURE() << level;
        if (message->Inbound.ContentFilteringSettings.DisallowedKeywordsMessageSubject.handle() == nullptr)
          ADD_FAILURE() << "a published filter without its handle";
        ++seen;
      }
    });
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(settings.read());
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(seen.load(), 0);

  EXPECT_EQ(held->Inbound.spamFilteringLevel, 1) << "the held snapshot does not change";
  EXPECT_EQ(FakeFilters::RefsOf(heldFilter), 1);
  EXPECT_EQ(settings.getTransportSettings()->Inbound.spamFilteringLevel, 2);
  EXPECT_EQ(FakeFilters::Held(), 2u) << "only the held and the current snapshot remain";
  held = nullptr;
  EXPECT_EQ(FakeFilters::RefsOf(heldFilter), 0) << "freed with its last holder";
  EXPECT_EQ(FakeFilters::Held(), 1u);
}

// A read asks the agent without the store's lock: while the agent does not
// answer, the getters a mail uses still return at once.
TEST_F(SmtpSettingsTest, GettersDoNotWaitWhileAReadWaitsOnTheAgent) {
  velmoran::test::Session session;
  SinkSettings settings(&session);
  settings.setReadErrorCallback([](const char*, int32_t) {});
  ASSERT_TRUE(Policy(In(t::kSpamFilteringLevel) + " = 3\n"));
  ASSERT_TRUE(settings.read());

  ASSERT_EQ(::kill(agent.pid(), SIGSTOP), 0);
  std::thread reader([&] { settings.read(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the read is now waiting on the agent
  auto getters = std::async(std::launch::async, [&] {
    const int32_t level = settings.getTransportSettings()->Inbound.spamFilteringLevel;
    settings.getInternalDomains();
    settings.getRealtimeVirusScanReplacementTextTemplate();
    settings.general().getSrcErrorActionTable();
    return level;
  });
  const bool answered = getters.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::kill(agent.pid(), SIGCONT);
  reader.join();
  ASSERT_TRUE(answered) << "a getter waited on the agent";
  EXPECT_EQ(getters.get(), 3);
  EXPECT_TRUE(settings.read());
}
