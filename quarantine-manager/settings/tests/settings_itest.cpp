// The quarantine manager's settings against a real agent (nvma), policy set
// with nvmactl.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <thread>

#include "foundation/policy/product_oids.h"
#include "foundation/policy/scan_server_oids.h"
#include "lib/quarantine/common/vlt_oids.h"
#include "platform/paths.h"
#include "quarantine-manager/settings/settings.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/cipher_text.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace vlt {
namespace {

using velmoran::test::Import;
using velmoran::test::Set;

const std::string P = "1.3.6.1.4.1.6047.";

struct Errors {
  std::mutex mu;
  std::map<std::string, int32_t> seen;
  CSettings::ReadErrorCallback callback() {
    return [this](const char* oid, int32_t error) {
      std::lock_guard<std::mutex> g(mu);
      seen[oid] = error;
    };
  }
};

// The periods, thresholds and texts whose value differs before and after
// the first read of an empty policy.
struct Expect {
  int32_t rotate, logs, subdir, size, items, notify, retention, cleanup, unsafe, attempts, final;
  int32_t resend, send, connect;
  bool noAuth;
  size_t rules;
};

void Check(const CSettings& s, const Expect& e) {
  EXPECT_EQ(s.getQuarantineLogRotateInterval(), e.rotate);
  EXPECT_EQ(s.getNumRotatedQuarantineLogs(), e.logs);
  EXPECT_EQ(s.getQuarantineSubdirFilesMaximumNumber(), e.subdir);
  EXPECT_EQ(s.getQuarantineSizeThreshold(), e.size);
  EXPECT_EQ(s.getQuarantinedItemsThreshold(), e.items);
  EXPECT_EQ(s.getNotifyWhenQuarantineThresholdIsReached(), e.notify);
  EXPECT_EQ(s.getGlobalRetentionPeriod(), e.retention);
  EXPECT_EQ(s.getGlobalCleanupInterval(), e.cleanup);
  EXPECT_EQ(s.getAutomaticallyProcessUnsafeMessages(), e.unsafe);
  EXPECT_EQ(s.getMaxAttemptsProcessUnsafeMessages(), e.attempts);
  EXPECT_EQ(s.getFinalActionOnUnsafeMessages(), e.final);
  EXPECT_EQ(s.getSampleSubmissionResendInterval(), e.resend);
  EXPECT_EQ(s.getSampleSubmissionSendTimeout(), e.send);
  EXPECT_EQ(s.getSampleSubmissionConnectionTimeout(), e.connect);
  EXPECT_EQ(s.getSampleSubmissionMaxAttempts(), 3);
  EXPECT_EQ(s.isProxyNoAuthentication(), e.noAuth);
  EXPECT_EQ(s.getSendTheseSamplesAutomatically().size(), e.rules);
  EXPECT_EQ(s.getProxyServerAddress(), ":80");
  EXPECT_EQ(s.getHospitalServerAddress(), kDefaultHospitalServerAddress);
  EXPECT_FALSE(s.getUseProxyServer());
  EXPECT_FALSE(s.getAutomaticSampleSubmission());
  for (uint32_t reason : kCleanupExceptionReasons) EXPECT_EQ(s.getCleanupException(reason), CleanUpException{});
}

class VltSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent.Start()); }
  velmoran::test::TempRoot root;
  velmoran::test::AgentProcess agent;
};

TEST_F(VltSettingsTest, ValuesBeforeAndAfterTheFirstRead) {
  velmoran::test::Session session;
  ASSERT_EQ(session.status, NVMA_OK);
  Errors errors;
  CSettings settings(nullptr);
  settings.setReadErrorCallback(errors.callback());
  // Before any read: zero, except the sample-submission periods (60, 15
  // and 1 hundredths: 0 whole seconds) and the proxy port.
  Check(settings, Expect{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, false, 0});
  EXPECT_EQ(settings.snapshot()->settingsSampleSubmissionResendInterval, 60);
  EXPECT_EQ(settings.snapshot()->settingsSampleSubmissionSendTimeout, 15);
  EXPECT_EQ(settings.snapshot()->settingsSampleSubmissionConnectionTimeout, 1);
  EXPECT_EQ(settings.getQuarantineStoragePath(), "");
  EXPECT_FALSE(settings.readSettings()) << "no session";
  EXPECT_FALSE(settings.read_ods_settings());

  settings.setSession(&session);
  EXPECT_TRUE(settings.read_ods_settings());
  ASSERT_TRUE(settings.readSettings());
  Check(settings, Expect{8640000, 8, 1000, 200, 100000, 3, 259200000, 360000, 480, 3, 1, 900, 5, 10, true, 2});
  EXPECT_EQ(settings.getSendTheseSamplesAutomatically(),
            (std::vector<std::string>{"200, Email.0Day.Malware", "600, High virus risk detected"}));
  EXPECT_EQ(settings.getQuarantineStoragePath(), plat::ExecutableDir() + "quarantine");
  EXPECT_EQ(settings.getQuarantineLogDirectory(), plat::ExecutableDir() + "log");
  EXPECT_EQ(settings.getProductVersion(), " build ");
  EXPECT_TRUE(errors.seen.empty()) << "variables and a table that nobody has set are no failure";

  // Values set in policy, in their units.
  for (auto [oid, value] : std::vector<std::pair<std::string, std::string>>{{"20.1.100.60.130", "6099"},
                                                                            {"20.1.100.60.150", "250"},
                                                                            {"20.1.100.60.140", "99"},
                                                                            {"20.1.100.60.120", "70000"},
                                                                            {"20.1.100.50.50", "17"},
                                                                            {"20.2.1", "4.5"},
                                                                            {"20.2.7", "1203"}})
    ASSERT_TRUE(Set(P + oid, value, oid.rfind("20.2.", 0) == 0));
  ASSERT_TRUE(settings.readSettings());
  EXPECT_EQ(settings.getSampleSubmissionResendInterval(), 60);
  EXPECT_EQ(settings.getSampleSubmissionSendTimeout(), 2);
  EXPECT_EQ(settings.getSampleSubmissionConnectionTimeout(), 0);
  EXPECT_EQ(settings.getSampleSubmissionMaxAttempts(), 70000 % 65536);
  EXPECT_EQ(settings.getQuarantineSizeThreshold(), 17);
  EXPECT_EQ(settings.getProductVersion(), "4.5 build 1203");
  EXPECT_TRUE(errors.seen.empty());

  // A value of the wrong type fails: its default, and the callback.
  ASSERT_TRUE(Set(vlt::oid::kSampleSubmissionResendInterval, "soon", true));
  ASSERT_TRUE(settings.readSettings());
  EXPECT_EQ(settings.getSampleSubmissionResendInterval(), 900);
  EXPECT_EQ(errors.seen, (std::map<std::string, int32_t>{{vlt::oid::kSampleSubmissionResendInterval, ZBP_E_TYPE}}));

  // The agent gone after the session was made: every read fails and is
  // reported, the defaults apply.
  agent.Kill(SIGKILL);
  errors.seen.clear();
  ASSERT_TRUE(settings.readSettings());
  EXPECT_EQ(settings.getQuarantineSizeThreshold(), 200);
  EXPECT_EQ(settings.getProductVersion(), " build ");
  EXPECT_EQ(errors.seen.size(), 31u) << "every variable and the exceptions table";
  for (const auto& [oid, error] : errors.seen) {
    EXPECT_NE(error, 0) << oid;
    EXPECT_FALSE(PolicyVariableMissing(error)) << oid;
  }
}

TEST(VltSettingsFolders, ARelativeFolderLiesBelowTheProgramsFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {".\\quarantine", plat::ExecutableDir() + "quarantine"},
      {".\\q\\sub", plat::ExecutableDir() + "q/sub"},
      {"./log", plat::ExecutableDir() + "log"},
      {"D:\\Q", "D:\\Q"},
      {"\\\\filer\\quarantine", "\\\\filer\\quarantine"},
      {"relative\\q", plat::ExecutableDir() + "relative/q"},
      {"/var/q", "/var/q"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ResolveQuarantineFolder(in), out) << in;
}

TEST_F(VltSettingsTest, CleanupExceptionsTable) {
  velmoran::test::Session session;
  CSettings settings(&session);
  auto table = [&](const std::string& rows) {
    return Import(root.path().string(), std::string(vlt::oid::kQuarantineCleanupExceptionsTable) + " = table\n" + rows);
  };
  ASSERT_TRUE(table("| 1, 200, 100, 50\n"));
  ASSERT_TRUE(settings.readSettings());
  EXPECT_EQ(settings.getCleanupException(200), (CleanUpException{true, 100, 50}));
  for (uint32_t reason : {100u, 300u, 400u, 410u, 500u, 600u, 700u}) EXPECT_FALSE(settings.getCleanupException(reason).bEnabled);

  // Other categories are ignored, a later row of a reason wins, a missing
  // cell takes its default, and every reason without a row is disabled.
  ASSERT_TRUE(table("| 1, 999, 1, 1\n| 1, 500, 7, 8\n| 0, 500, 9, 10\n| 1, 700\n"));
  ASSERT_TRUE(settings.readSettings());
  EXPECT_EQ(settings.getCleanupException(500), (CleanUpException{false, 9, 10}));
  EXPECT_EQ(settings.getCleanupException(700), (CleanUpException{true, 259200000, 360000}));
  EXPECT_FALSE(settings.getCleanupException(200).bEnabled);
  EXPECT_EQ(settings.getCleanupException(200).uRetentionPeriod, 100u) << "periods of a disabled reason stay";
  EXPECT_EQ(settings.getCleanupException(999), CleanUpException{});

  // A variable that is not a table leaves the records as they were.
  ASSERT_TRUE(Set(vlt::oid::kQuarantineCleanupExceptionsTable, "5"));
  Errors errors;
  settings.setReadErrorCallback(errors.callback());
  ASSERT_TRUE(settings.readSettings());
  EXPECT_EQ(settings.getCleanupException(700), (CleanUpException{true, 259200000, 360000}));
  EXPECT_NE(errors.seen[vlt::oid::kQuarantineCleanupExceptionsTable], 0);
}

TEST_F(VltSettingsTest, ProxyAndSampleRules) {
  velmoran::test::Session session;
  velmoran::test::TraceCapture trace(root.path());
  CSettings settings(&session);
  ASSERT_TRUE(Set(velmoran::oid::kUseProxyServer, "1"));
  ASSERT_TRUE(Set(velmoran::oid::kProxyServerAddress, "proxy.example", true));
  ASSERT_TRUE(Set(velmoran::oid::kProxyServerPort, "0"));
  ASSERT_TRUE(Set(velmoran::oid::kProxyAuthentication, "Basic", true));
  ASSERT_TRUE(Set(velmoran::oid::kProxyUserName, "svc", true));
  ASSERT_TRUE(Set(velmoran::oid::kProxyUserPassword, "pr0xy-secret", true));
  ASSERT_TRUE(Set(vlt::oid::kSendTheseSamplesAutomatically, "410, Forbidden%\n\n300,X\n", true));
  ASSERT_TRUE(settings.readSettings());
  EXPECT_TRUE(settings.getUseProxyServer());
  EXPECT_EQ(settings.getProxyServerAddress(), "proxy.example");
  EXPECT_EQ(settings.getProxyUserName(), "svc");
  EXPECT_FALSE(settings.isProxyNoAuthentication());
  EXPECT_EQ(settings.getProxyUserPassword(), "pr0xy-secret");
  EXPECT_EQ(settings.getSendTheseSamplesAutomatically(), (std::vector<std::string>{"410, Forbidden%", "300,X"}));

  ASSERT_TRUE(Set(velmoran::oid::kProxyServerPort, "8080"));
  ASSERT_TRUE(Set(velmoran::oid::kProxyUserDomain, "CORP", true));
  ASSERT_TRUE(Set(velmoran::oid::kProxyAuthentication, "xNoAuthx", true));
  ASSERT_TRUE(settings.readSettings());
  EXPECT_EQ(settings.getProxyServerAddress(), "proxy.example:8080");
  EXPECT_EQ(settings.getProxyUserName(), "CORP\\svc");
  EXPECT_TRUE(settings.isProxyNoAuthentication());
  EXPECT_EQ(trace.Count("settingsProxyUserPassword: (set)\n"), 2u);
  EXPECT_EQ(trace.Count("pr0xy-secret"), 0u);
  EXPECT_EQ(trace.Count("Samples to send automatically : 300,X.\n"), 2u);

  // The password as set-up stores it: cipher text, taken as its plain text.
  ASSERT_TRUE(Set(velmoran::oid::kProxyUserPassword, velmoran::test::CipherHex("pr0xy-secret"), true));
  ASSERT_TRUE(settings.readSettings());
  EXPECT_EQ(settings.getProxyUserPassword(), "pr0xy-secret");
}

TEST_F(VltSettingsTest, ReadersSeeWholeReadsWhileTheyAreReplaced) {
  velmoran::test::Session session;
  CSettings settings(&session);
  ASSERT_TRUE(settings.readSettings());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto v = settings.snapshot();
        // The pair is always set together; a reader never sees half a read.
        if (v->m_quarantinedItemsThreshold != 100000 && v->m_quarantinedItemsThreshold != v->m_quarantineSizeThreshold * 10)
          ++torn;
        const std::string dir = settings.getQuarantineStoragePath();
        if (dir.find("quarantine") == std::string::npos && dir.rfind("/q", 0) != 0) ++torn;
        ++reads;
      }
    });
  }
  for (int i = 1; i <= 15; ++i) {
    ASSERT_TRUE(Set(velmoran::oid::kQuarantineSizeThreshold, std::to_string(i)));
    ASSERT_TRUE(Set(velmoran::oid::kQuarantinedItemsThreshold, std::to_string(i * 10)));
    ASSERT_TRUE(Set(velmoran::oid::kQuarantineStoragePath, "/q" + std::to_string(i), true));
    ASSERT_TRUE(settings.readSettings());
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(settings.getQuarantineStoragePath(), "/q15");
}

}  // namespace
}  // namespace vlt
