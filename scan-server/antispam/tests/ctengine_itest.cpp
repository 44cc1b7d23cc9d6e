// CtEngine with the real SDK library against the project's classification
// service (asapd) on a free loopback port: start and its alert, classes and
// SCL of SpamAssassin's sample mails, the sender IP from the headers with
// trusted networks skipped, refused envelopes, and the status polls on the
// process clock (361 when the service goes down, 360 when it comes back).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/timers/clock.h"
#include "scan-server/antispam/ctengine.h"
#include "scan-server/antispam/spam_step.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/engine_loading.h"
#include "scan-server/engines/engine_settings.h"
#include "scan-server/scan/scan_request.h"
#include "tests/support/loopback_port.h"
#include "tests/support/peer_servers.h"
#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

constexpr const char* kExamples = "/usr/share/doc/spamassassin/examples/";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class CtEngineService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::string(kExamples) + "sample-spam.txt")) {
      GTEST_SKIP() << "spamassassin's sample mails are not installed";
    }
    std::string why;
    ASSERT_TRUE(m_asapd.Start(ASAPD_BINARY, why)) << why;
    EngineHooks hooks;
    hooks.alert = [this](const AlertDef& a, const std::vector<std::string>& args) {
      std::lock_guard<std::mutex> g(m_lock);
      m_alerts.push_back({a.id, args});
    };
    hooks.quarantine = [this](const EngineQuarantineItem& item) {
      std::lock_guard<std::mutex> g(m_lock);
      m_quarantined.push_back(item);
    };
    SetEngineHooks(hooks);
    EngineLoadConfig config;  // the file framework without engines
    config.engineSelection = "-";
    load_emx_scanners(config);
    ctengine::test::SetLibraryDirectory(std::filesystem::path(ASAPSDK_LIBRARY).parent_path().string());
    CtEngineSettings s;
    s.serverAddress = "127.0.0.1";
    s.serverPort = m_asapd.port();
    s.trustedNetworks = "198.51.100.0/24";
    SetCtEngineSettings(s);
  }
  void TearDown() override {
    ctengine_term();
    unload_emx_scanners();
    SetEngineHooks({});
    SetCtEngineSettings({});
  }
  // Waits (real time) until alert `id` was raised `count` times.
  bool WaitAlert(uint32_t id, size_t count = 1) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (const auto& a : m_alerts) n += a.first == id;
        if (n >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::vector<std::string> LastArgs(uint32_t id) {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto it = m_alerts.rbegin(); it != m_alerts.rend(); ++it)
      if (it->first == id) return it->second;
    return {};
  }
  struct Outcome {
    int cls;
    int scl;
    int vtl;
    std::string refId;
  };
  Outcome Classify(const std::string& mail, const char* from = "a@example.org", const char* to = "b@example.org",
                   const char* options = "-spam-check=1 -vod=1") {
    FMemoryDataSource source(mail);
    FMemoryObject object(source, "mail.eml");
    FScanRequest request(1);
    request.setObjectName(object.pseudoName());
    request.options().parse(options);
    Outcome o{};
    o.cls = ctengine_scan_file(&request, o.scl, o.vtl, from, to, o.refId);
    return o;
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::AsapdProcess m_asapd;
  std::mutex m_lock;
  std::vector<std::pair<uint32_t, std::vector<std::string>>> m_alerts;
  std::vector<EngineQuarantineItem> m_quarantined;
};

// Mail content whose every read throws, as a failing disk would.
class ThrowingSource : public FMemoryDataSource {
 public:
  using FMemoryDataSource::FMemoryDataSource;
  bool readAt(int64_t, void*, uint32_t, uint32_t*) override { throw std::runtime_error("disk went away"); }
  std::span<const uint8_t> contiguousBytes() override { return {}; }
};

TEST_F(CtEngineService, ClassifiesAndFollowsTheServiceDownAndUp) {
  plat::TestClock clock;
  ASSERT_EQ(ctengine_init(), 0);
  ASSERT_TRUE(WaitAlert(360));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_TRUE(ctengine_is_loaded());
  EXPECT_EQ(ctengine_comm_status(), 1);

  struct Row {
    const char* name;
    std::string mail;
    int cls;
    int scl;
  };
  const std::string spam = ReadFile(std::string(kExamples) + "sample-spam.txt");
  const std::string ham = ReadFile(std::string(kExamples) + "sample-nonspam.txt");
  const Row rows[] = {
      {"sample spam", spam, 4, 8},
      {"sample non-spam", ham, 0, 0},
      // The service's suspect address is the sender: topmost Received after
      // the loopback hop.
      {"sender IP from the headers", "Received: from a ([127.0.0.1])\r\nReceived: from b ([192.0.2.66])\r\n\r\nHi\r\n",
       2, 2},
      // Behind a trusted hop the suspect address is still the sender.
      {"trusted hop skipped", "Received: from t ([198.51.100.4])\r\nReceived: from b ([192.0.2.66])\r\n\r\nHi\r\n", 2,
       2},
      // An address only in the body is not the sender.
      {"body address ignored", "Subject: x\r\n\r\nReceived: from b ([192.0.2.66])\r\n", 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Outcome o = Classify(r.mail);
    EXPECT_EQ(o.cls, r.cls);
    EXPECT_EQ(o.scl, r.scl);
    EXPECT_FALSE(o.refId.empty());
  }

  // Envelope values are refused, not cut; nothing reaches the service.
  const std::string longFrom = std::string(300, 'x') + "@example.org";
  EXPECT_EQ(Classify(ham, longFrom.c_str()).cls, -1);
  ASSERT_TRUE(WaitAlert(350));
  EXPECT_NE(LastArgs(350).at(2).find("longer than 256"), std::string::npos);
  EXPECT_EQ(Classify(ham, "a@example.org", "ok@example.org; b\r\nX-Injected: 1").cls, -1);
  // Neither spam nor outbreak checking asked: the SDK is not asked.
  EXPECT_EQ(Classify(ham, "a@b", "c@d", "-spam-check=0 -vod=0").cls, -1);

  // The spam step writes the keywords of the classification.
  {
    FMemoryDataSource source(spam);
    FMemoryObject object(source, "mail.eml");
    FScanRequest request(2);
    request.setObjectName(object.pseudoName());
    request.options().parse("-spam-check=1 -vod=1 -ct-refid=1 -report-spam-tests=1");
    ASSERT_TRUE(scan_file_with_spam_engines(&request, "a@example.org", "b@example.org", 100));
    const std::string& line = request.alertText();
    EXPECT_EQ(line.rfind("ct-refid=[", 0), 0u) << line;
    EXPECT_NE(line.find("] vod=0 spam-check=8 spam-tests=CTENGINE_CONFIRMED"), std::string::npos) << line;
  }

  // Down: a classification fails with the service's answer, and the next
  // poll (20 s while connected) raises 361.
  // (A message the SDK has not cached yet.)
  ASSERT_TRUE(m_asapd.Down());
  EXPECT_EQ(Classify("Subject: new\r\n\r\nnot seen before\r\n").cls, -1);
  clock.Advance(kCtEnginePollConnectedMs);
  ASSERT_TRUE(WaitAlert(361));
  EXPECT_NE(ctengine_comm_status(), 1);
  EXPECT_EQ(Classify(spam).cls, -1);  // not connected: not even asked

  // The spam step without the service: CSDKActionOnFailure 0 drops spam
  // checking (no spam-check keyword); 2 keeps it for the heuristics.
  for (uint32_t action : {0u, 2u}) {
    CtEngineSettings s = GetCtEngineSettings();
    s.actionOnFailure = action;
    SetCtEngineSettings(s);
    FMemoryDataSource source(spam);
    FMemoryObject object(source, "mail.eml");
    FScanRequest request(3);
    request.setObjectName(object.pseudoName());
    request.options().parse("-spam-check=1 -report-spam-tests=1");
    request.setSpamLevel(3);  // as a heuristic engine would report it
    ASSERT_TRUE(scan_file_with_spam_engines(&request, "", "", 100));
    EXPECT_EQ(request.alertText(), action == 2 ? "spam-check=3 spam-tests=" : "") << action;
  }

  // Up again: the poll while not connected (60 s) raises 360.
  ASSERT_TRUE(m_asapd.Up());
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(kCtEnginePollDisconnectedMs);
  ASSERT_TRUE(WaitAlert(360, 2));
  // Bulk under the policy's default mapping "2,4,8".
  Outcome bulk = Classify("Subject: b\r\n\r\nVELMORAN-TEST-SPAM-BULK\r\n");
  EXPECT_EQ(bulk.cls, 3);
  EXPECT_EQ(bulk.scl, 4);
}

TEST_F(CtEngineService, UnreachableServiceRaises361AtStartAndAuthenticationFails) {
  CtEngineSettings s = GetCtEngineSettings();
  s.serverPort = velmoran::test::FreeLoopbackPort();
  SetCtEngineSettings(s);
  ASSERT_EQ(ctengine_init(), 0);
  ASSERT_TRUE(WaitAlert(361));
  EXPECT_EQ(Classify("Subject: x\r\n\r\nx").cls, -1);
  EXPECT_NE(ctengine_authenticate(), 0);
  ctengine_term();
  s.serverPort = m_asapd.port();
  SetCtEngineSettings(s);
  EXPECT_EQ(ctengine_authenticate(), 0);
  EXPECT_FALSE(ctengine_is_loaded());  // the test loaded and freed it
}

// An exception while the mail is classified puts it into the server
// quarantine as uncertain content, with its envelope and protocol.
TEST_F(CtEngineService, AnExceptionQuarantinesTheMailWithItsEnvelope) {
  ASSERT_EQ(ctengine_init(), 0);
  ASSERT_TRUE(WaitAlert(360));
  ThrowingSource source("Subject: x\r\n\r\nbody\r\n");
  FMemoryObject object(source, "mail.eml");
  FScanRequest request(1);
  request.setObjectName(object.pseudoName());
  request.options().parse("-spam-check=1 -vod=1");
  int scl = 0, vtl = 0;
  std::string refId;
  EXPECT_EQ(ctengine_scan_file(&request, scl, vtl, "a@example.org", "b@example.org;c@example.org", refId), -1);
  const std::string text = "Exception has occurred on scanning by Threat Detection Engine disk went away";
  EXPECT_EQ(LastArgs(600), std::vector<std::string>{text});
  std::lock_guard<std::mutex> g(m_lock);
  ASSERT_EQ(m_quarantined.size(), 1u);
  const EngineQuarantineItem& q = m_quarantined[0];
  EXPECT_EQ(q.objectName, object.pseudoName());
  EXPECT_EQ(q.reason, text);
  EXPECT_EQ(q.sender, "a@example.org");
  EXPECT_EQ(q.recipients, "b@example.org;c@example.org");
  EXPECT_EQ(q.protocol, "SMTP");
}

}  // namespace
}  // namespace nvavsd
