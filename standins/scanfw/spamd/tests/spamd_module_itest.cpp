// Engine 40001 against a real spamd started in a temporary folder: the EMX
// contract over its description (SpamAssassin's samples), and what is its
// own: the allow/deny list and its reload after N scans, the size limit, and
// spamd going away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "standins/scanfw/spamd/spamd_engine.h"
#include "standins/scanfw/tests/engine_module_contract.h"
#include "tests/support/loopback_port.h"
#include "tests/support/peer_servers.h"

namespace scanfw::test {
namespace {

namespace fs = std::filesystem;

const char* const kSampleSpam = "/usr/share/doc/spamassassin/examples/sample-spam.txt";
const char* const kSampleHam = "/usr/share/doc/spamassassin/examples/sample-nonspam.txt";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The spamd configuration in the module's database folder ("db/" beside it)
// points at a free port until a test that scans starts spamd there.
struct SpamModule {
  static constexpr const char* kFile = "libnvas.so";
  static constexpr const char* kBuilt = SPAMD_MODULE;
  static constexpr unsigned kEngineId = spamd::kEngineId;
  static constexpr const char* kName = "Spam Control (spamd)";
  static constexpr const char* kSettings = "reports=5";
  static constexpr uint16_t kFindingEvent = EMX_EVENT_SPAM;

  void Install(const fs::path& programDir) {
    fs::create_directories(programDir / spamd::kDatabaseDir);
    Configure(programDir, velmoran::test::FreeLoopbackPort());
  }
  void StartPeer(const fs::path& programDir) {
    if (!velmoran::test::SpamdServer::Installed()) GTEST_SKIP() << "spamd is not installed (package spamd)";
    std::string why;
    ASSERT_TRUE(m_spamd.Start(why)) << why;
    Configure(programDir, m_spamd.port());
  }
  std::string Positive() const { return ReadFile(kSampleSpam); }
  ::testing::Matcher<const Findings&> PositiveFindings() const {
    return ::testing::ElementsAre(Finding(EMX_SPAM_LEVEL, 0, "9"),
                                  Finding(EMX_SPAM_TESTS, 0, ::testing::HasSubstr("GTUBE")));
  }
  std::vector<std::string> Clean() const { return {ReadFile(kSampleHam)}; }
  ::testing::Matcher<const Findings&> CleanFindings() const {
    return ::testing::Contains(Finding(EMX_SPAM_LEVEL, 0, "0"));
  }
  std::map<std::string, uint16_t> WriteUpdate(const fs::path& dir) const {
    WriteFile(dir / spamd::kConfigFile, "address 127.0.0.1:1783\n");
    return {{spamd::kConfigFile, EMX_DBFILE_UPDATED}};
  }
  std::string WriteInvalid(const fs::path& dir) const {
    WriteFile(dir / spamd::kConfigFile, "address nowhere\n");
    return spamd::kConfigFile;
  }

  static void Configure(const fs::path& programDir, uint16_t port) {
    WriteFile(programDir / spamd::kDatabaseDir / spamd::kConfigFile,
              "address 127.0.0.1:" + std::to_string(port) + "\ntimeout 20\n");
  }

  velmoran::test::SpamdServer m_spamd;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Spam, EngineModuleContract, SpamModule);

using SpamModuleTest = EngineModuleTest<SpamModule>;

struct Spam {
  bool ok = false;
  std::string level;  // "" when none was reported
  std::string tests;
  std::string error;
};

Spam ScanText(EmxHost& host, const std::string& message, const char* callSettings = nullptr) {
  host.PutObject("mail.eml", message);
  host.ClearEvents();
  Spam s;
  s.ok = host.ScanEx("mail.eml", 0, callSettings) != 0;
  for (const auto& e : host.EventsOf(EMX_EVENT_SPAM)) (e.code == EMX_SPAM_LEVEL ? s.level : s.tests) = e.text;
  for (const auto& e : host.EventsOf(EMX_EVENT_ERROR)) s.error = e.text;
  return s;
}

TEST_F(SpamModuleTest, ListReloadSizeLimitAndSpamdGoingAway) {
  const fs::path list = m_root / "bwl.txt";
  const std::string settings = "instances=2; maxsize=100000; reports=5; bwfile=\"" + list.string() +
                               "\"; NoReloadAfterScans=3; http_proxyaddress=; http_proxyport=";
  if (!Start(true, settings.c_str())) return;
  EXPECT_EQ(ScanningStatusOnceUp(), 1);
  ASSERT_EQ(ScanText(m_host, ReadFile(kSampleSpam)).level, "9");
  ASSERT_EQ(ScanText(m_host, ReadFile(kSampleHam)).level, "0");

  // The list file appears: read again after the third scan since the last
  // reload.
  WriteFile(list, "allow sender@example.net\ndeny *@bulk.example\n");
  EXPECT_EQ(ScanText(m_host, ReadFile(kSampleSpam), "/sender=\"sender@example.net\"").level, "9");  // third scan
  Spam allowed = ScanText(m_host, ReadFile(kSampleSpam), "/sender=\"sender@example.net\" /recipients=\"r@x\"");
  EXPECT_EQ(allowed.level, "0");
  EXPECT_EQ(allowed.tests, "BWL_ALLOW");
  Spam denied = ScanText(m_host, ReadFile(kSampleHam), "/sender=\"a@BULK.example\"");
  EXPECT_EQ(denied.level, "9");
  EXPECT_EQ(denied.tests, "BWL_DENY");

  // Over maxsize: checked by nobody, no level.
  Spam big = ScanText(m_host, ReadFile(kSampleHam) + std::string(100000, 'x'));
  EXPECT_TRUE(big.ok);
  EXPECT_EQ(big.level, "");

  m_module.m_spamd.Stop();
  Spam down = ScanText(m_host, ReadFile(kSampleHam));
  EXPECT_FALSE(down.ok);
  EXPECT_NE(down.error.find("spamd"), std::string::npos) << down.error;
  EXPECT_EQ(m_host.entry().reportScanningStatus(), 0);
  EXPECT_EQ(m_host.OpenHandles(), 0u);
}

}  // namespace
}  // namespace scanfw::test
