// nvavsd with spam checking asked over SCIP: the classification service
// (asapd), the heuristic spam engine over a real spamd, SpamAssassin's sample
// mails, and what happens to spam checking while the service is down.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/policy/scan_server_oids.h"
#include "lib/scan/protocol/policy_oids.h"
#include "platform/registry/registry.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/loopback_port.h"
#include "tests/support/peer_servers.h"
#include "tests/support/scip/scip_test_client.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using nvavsd::test::Bytes;
using nvavsd::test::Get16;
using nvavsd::test::RawClient;

constexpr const char* kExamples = "/usr/share/doc/spamassassin/examples/";
constexpr const char* kSpamOptions = "-spam-check=1 -spam-heuristics=1 -report-spam-tests=1 -vod=1 -ct-refid=1";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Result {
  uint16_t code = 0xFFFF;
  std::string text;
};

class SpamOverScip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmoran::test::SpamdServer::Installed()) GTEST_SKIP() << "spamd is not installed (package spamd)";
    if (!fs::exists(fs::path(kExamples) / "sample-spam.txt")) GTEST_SKIP() << "no SpamAssassin sample mails";
    std::string why;
    ASSERT_TRUE(m_spamd.Start(why)) << why;
    ASSERT_TRUE(m_asapd.Start(ASAPD_BINARY, why)) << why;
    ASSERT_TRUE(m_agent.Start());
    m_port = velmoran::test::FreeLoopbackPort();
    SetPolicy(nvavsd::oid::kPortNumber, std::to_string(m_port));
    SetPolicy(nvavsd::oid::kCSDKServerAddress, "127.0.0.1", true);
    SetPolicy(nvavsd::oid::kCSDKServerPort, std::to_string(m_asapd.port()));
    // The heuristic spam engine: its own installation directory.
    const fs::path dir = m_root.path() / "spamscanner";
    fs::create_directories(dir / "db");
    fs::copy_file(SPAMD_MODULE, dir / "libnvas.so");
    WriteFile(dir / "db" / "spamd.conf", "address 127.0.0.1:" + std::to_string(m_spamd.port()) + "\ntimeout 20\n");
    WriteFile(dir / "bwl.txt", "");
    plat::reg::Key key;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SOFTWARE\\Quillet\\Norvane\\Spam Scanner\\", key),
              ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("InstallationDirectory", dir.string()), ERROR_SUCCESS);
  }
  void TearDown() override { StopServer(); }

  void SetPolicy(const std::string& oid, const std::string& value, bool text = false) {
    std::vector<std::string> args = {"policy", "set", oid, value};
    if (text) args.push_back("--string");
    ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, args), 0);
  }
  void StartServer() {
    m_server = velmoran::test::Spawn(NVAVSD_BINARY, {"-a"});
    // Until the server itself listens (a plain connect could reach another
    // test's server on the port).
    for (int i = 0; i < 400; ++i) {
      if (velmoran::test::ListensOn(m_server.Pid(), static_cast<uint16_t>(m_port))) return;
      ASSERT_TRUE(m_server.IsAlive());
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "nvavsd does not listen";
  }
  void StopServer() {
    if (m_server.Kill(SIGINT)) m_server.Wait(30000);
  }
  std::vector<int> Alerts() { return velmoran::test::AlertIdsFrom(velmoran::oid::kScanServerArea); }
  bool WaitAlert(int id) { return WaitAlertCount(id, 1); }
  size_t AlertCount(int id) {
    const std::vector<int> ids = Alerts();
    return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
  }
  // Alert `id` raised at least `n` times within 30 s.
  bool WaitAlertCount(int id, size_t n) {
    return velmoran::test::Eventually([&] { return AlertCount(id) >= n; }, std::chrono::seconds(30));
  }
  // One network transaction; the result code and text.
  Result Scan(const std::string& content, const std::string& options, const std::string& from = "a@example.org",
              const std::string& to = "b@example.org") {
    Result r;
    RawClient control(static_cast<uint16_t>(m_port));
    if (!control.ok() || !control.send(nvavsd::test::Interaction(0x106, 1, "spam-itest"))) return r;
    if (control.read().empty()) return r;
    if (!control.send(nvavsd::test::Validation(0x106, 1, 0, "mail.eml", from, to, options))) return r;
    Bytes answer = control.read();
    if (answer.size() < 22 || Get16(answer, 14) != 0) return r;
    const uint16_t dataPort = static_cast<uint16_t>(answer[20] | answer[21] << 8);
    RawClient data(dataPort);
    if (!data.ok() || !data.send(reinterpret_cast<const uint8_t*>(content.data()), content.size())) return r;
    ::shutdown(data.fd(), SHUT_WR);
    Bytes result = control.read(60000);
    if (result.size() < 18) return r;
    r.code = Get16(result, 14);
    const size_t n = Get16(result, 16);
    r.text.assign(reinterpret_cast<const char*>(result.data()) + 18, std::min(n, result.size() - 18));
    while (!r.text.empty() && r.text.back() == '\0') r.text.pop_back();
    return r;
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::SpamdServer m_spamd;
  velmoran::test::AsapdProcess m_asapd;
  velmoran::test::AgentProcess m_agent;
  plat::proc::Process m_server;
  int m_port = 0;
  const std::string m_spam = ReadFile(fs::path(kExamples) / "sample-spam.txt");
  const std::string m_ham = ReadFile(fs::path(kExamples) / "sample-nonspam.txt");
};

TEST_F(SpamOverScip, SampleMailsClassifiedWithLevelAndTests) {
  // The connection test of the command line: exit code 0 while the service
  // answers, 200 when it does not.
  std::string out;
  EXPECT_EQ(velmoran::test::Run(NVAVSD_BINARY, {"--csdk-authenticate"}, &out), 0);
  EXPECT_NE(out.find("Authentication in the Detection Center was successful."), std::string::npos) << out;
  ASSERT_TRUE(m_asapd.Down());
  EXPECT_EQ(velmoran::test::Run(NVAVSD_BINARY, {"--csdk-authenticate"}, &out), 200);
  ASSERT_TRUE(m_asapd.Up());

  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(WaitAlert(360));
  Result spam = Scan(m_spam, kSpamOptions);
  EXPECT_EQ(spam.code, 0) << spam.text;
  // The classification gives CONFIRMED (SCL 8), the heuristic engine level 9
  // with its rule names.
  EXPECT_EQ(spam.text.rfind("virus-check=Clean ct-refid=[", 0), 0u) << spam.text;
  EXPECT_NE(spam.text.find(" vod=0 spam-check=9 spam-tests=CTENGINE_CONFIRMED,"), std::string::npos) << spam.text;
  EXPECT_NE(spam.text.find("GTUBE"), std::string::npos) << spam.text;

  Result ham = Scan(m_ham, kSpamOptions);
  EXPECT_EQ(ham.code, 0);
  EXPECT_NE(ham.text.find(" vod=0 spam-check=0 spam-tests=CTENGINE_NONE"), std::string::npos) << ham.text;
  EXPECT_EQ(ham.text.find("GTUBE"), std::string::npos) << ham.text;

  // No spam or outbreak checking asked: no keyword line.
  EXPECT_EQ(Scan(m_spam, "").text, "Clean");
  // An over-long sender is refused by the classification (alert 350) and the
  // heuristics take over.
  Result refused = Scan(m_spam, kSpamOptions, std::string(300, 'x') + "@example.org");
  EXPECT_EQ(refused.text.find("ct-refid"), std::string::npos) << refused.text;
  EXPECT_NE(refused.text.find("spam-check=9"), std::string::npos) << refused.text;
  EXPECT_TRUE(WaitAlert(350));
}

TEST_F(SpamOverScip, ServiceDownForcesHeuristicsOrDropsSpamChecking) {
  ASSERT_TRUE(m_asapd.Down());
  struct Row {
    const char* action;
    const char* expected;  // in the result text; null: no spam-check keyword at all
  };
  const Row rows[] = {{"2", "virus-check=Clean spam-check=9 spam-tests=GTUBE"}, {"0", nullptr}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.action);
    SetPolicy(nvavsd::oid::kCSDKActionOnFailure, r.action);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(WaitAlert(361));
    Result spam = Scan(m_spam, "-spam-check=1 -report-spam-tests=1");
    EXPECT_EQ(spam.code, 0) << spam.text;
    if (r.expected) {
      EXPECT_EQ(spam.text.rfind(r.expected, 0), 0u) << spam.text;
    } else {
      EXPECT_EQ(spam.text, "virus-check=Clean");
    }
    StopServer();
  }
}

TEST_F(SpamOverScip, PolicyChangesReconnectTheEngineOnlyForConnectionSettings) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(WaitAlert(360));
  // The action on failure and the trusted networks are taken in place: no
  // new connection (a reload would raise 360 again after its delay).
  const size_t changes = AlertCount(50);
  SetPolicy(nvavsd::oid::kCSDKActionOnFailure, "2");
  SetPolicy(nvavsd::oid::kTrustedNetworks, "10.1.0.0/16", true);
  ASSERT_TRUE(WaitAlertCount(50, changes + 2));
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_EQ(AlertCount(360), 1u);
  EXPECT_EQ(AlertCount(361), 0u);

  // The service's port: the engine connects to nothing, then back.
  SetPolicy(nvavsd::oid::kCSDKServerPort, std::to_string(velmoran::test::FreeLoopbackPort()));
  ASSERT_TRUE(WaitAlertCount(361, 1));
  SetPolicy(nvavsd::oid::kCSDKServerPort, std::to_string(m_asapd.port()));
  ASSERT_TRUE(WaitAlertCount(360, 2));
  // A proxy setting makes a new connection as well.
  SetPolicy(velmoran::oid::kProxyServerAddress, "127.0.0.1", true);
  ASSERT_TRUE(WaitAlertCount(360, 3));
  EXPECT_EQ(AlertCount(361), 1u);
  // Classification works on the new connection.
  EXPECT_NE(Scan(m_spam, kSpamOptions).text.find("spam-tests=CTENGINE_CONFIRMED"), std::string::npos);
}

TEST_F(SpamOverScip, SpamLevelsCountedInTheStatistics) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(WaitAlert(360));
  ASSERT_NE(Scan(m_spam, kSpamOptions).text.find("spam-check=9"), std::string::npos);
  ASSERT_NE(Scan(m_spam, kSpamOptions).text.find("spam-check=9"), std::string::npos);
  ASSERT_NE(Scan(m_ham, kSpamOptions).text.find("spam-check=0"), std::string::npos);
  // Not counted: no spam checking asked (vod only), no level written.
  ASSERT_EQ(Scan(m_spam, "-vod=1").text.find("spam-check"), std::string::npos);
  // Published by the statistics handler every 15 s.
  const std::string kChecked = nvavsd::oid::kMailsChecked;
  ASSERT_TRUE(velmoran::test::Eventually([&] { return velmoran::test::Get(kChecked) == "3"; },
                                         std::chrono::seconds(40)))
      << velmoran::test::Get(kChecked);
  std::string table;
  ASSERT_EQ(velmoran::test::Ctl({"policy", "table", nvavsd::oid::kSpamTable}, &table), 0);
  // Rows: mails, SCL, in ascending SCL.
  const size_t ham = table.find("| 1, 0");
  const size_t spam = table.find("| 2, 9");
  EXPECT_NE(ham, std::string::npos) << table;
  EXPECT_NE(spam, std::string::npos) << table;
  EXPECT_LT(ham, spam) << table;
  // The heuristic spam engine is loaded and says so.
  EXPECT_EQ(velmoran::test::Get(nvavsd::oid::kSpamScannerStatus), "3");
  EXPECT_FALSE(velmoran::test::Get(nvavsd::oid::kSpamScannerVersion).empty());
}

}  // namespace
