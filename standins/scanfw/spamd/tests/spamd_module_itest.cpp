// Engine 40001 against a real spamd started in a temporary folder: the
// samples of SpamAssassin, the allow/deny list and its reload after N scans,
// the size limit, and spamd going away.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "standins/scanfw/host/emx_host.h"
#include "standins/scanfw/spamd/spamd_engine.h"
#include "tests/support/loopback_port.h"
#include "tests/support/peer_servers.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using scanfw::test::EmxHost;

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

struct Spam {
  bool ok = false;
  std::string level;  // "" when none was reported
  std::string tests;
  std::string error;
};

class SpamModule : public ::testing::Test {
 protected:
  // The module is copied into the test's own folder so that its database
  // directory ("db/" beside it) belongs to this test alone.
  void Load(uint16_t spamdPort, const std::string& settings) {
    fs::create_directories(m_root / "spam" / "db");
    fs::copy_file(SPAMD_MODULE, m_root / "spam" / "libnvas.so");
    WriteFile(m_root / "spam" / "db" / "spamd.conf",
              "address 127.0.0.1:" + std::to_string(spamdPort) + "\ntimeout 20\n");
    ASSERT_TRUE(m_host.Load((m_root / "spam" / "libnvas.so").string()));
    EMX_MODULE_INFO info{};
    ASSERT_EQ(m_host.ProbeVersion(&info), EMX_VERSION_1_18);
    EXPECT_EQ(info.wModuleId, scanfw::spamd::kEngineId);
    ASSERT_EQ(m_host.entry().customSettings(settings.c_str()), 1);
    ASSERT_EQ(m_host.entry().initialize(), 1);
  }
  Spam ScanText(const std::string& message, const char* callSettings = nullptr) {
    m_host.PutObject("mail.eml", message);
    m_host.ClearEvents();
    Spam s;
    s.ok = m_host.ScanEx("mail.eml", 0, callSettings) != 0;
    for (const auto& e : m_host.EventsOf(EMX_EVENT_SPAM)) (e.code == EMX_SPAM_LEVEL ? s.level : s.tests) = e.text;
    for (const auto& e : m_host.EventsOf(EMX_EVENT_ERROR)) s.error = e.text;
    return s;
  }
  velmoran::test::TempRoot m_root;
  EmxHost m_host;
};

TEST_F(SpamModule, SamplesListAndReload) {
  if (!velmoran::test::SpamdServer::Installed()) GTEST_SKIP() << "spamd is not installed (package spamd)";
  velmoran::test::SpamdServer spamd;
  std::string why;
  ASSERT_TRUE(spamd.Start(why)) << why;
  const fs::path list = m_root / "spam" / "bwl.txt";
  Load(spamd.port(), "instances=2; maxsize=100000; reports=5; bwfile=\"" + list.string() +
                         "\"; NoReloadAfterScans=3; http_proxyaddress=; http_proxyport=");
  EXPECT_EQ(m_host.entry().reportScanningStatus(), 1);

  Spam spam = ScanText(ReadFile(kSampleSpam));
  ASSERT_TRUE(spam.ok) << spam.error;
  EXPECT_EQ(spam.level, "9");
  EXPECT_NE(spam.tests.find("GTUBE"), std::string::npos) << spam.tests;
  Spam ham = ScanText(ReadFile(kSampleHam));
  ASSERT_TRUE(ham.ok) << ham.error;
  EXPECT_EQ(ham.level, "0");

  // The list file appears: read again after the third scan since the last
  // reload.
  WriteFile(list, "allow sender@example.net\ndeny *@bulk.example\n");
  EXPECT_EQ(ScanText(ReadFile(kSampleSpam), "/sender=\"sender@example.net\"").level, "9");  // third scan
  Spam allowed = ScanText(ReadFile(kSampleSpam), "/sender=\"sender@example.net\" /recipients=\"r@x\"");
  EXPECT_EQ(allowed.level, "0");
  EXPECT_EQ(allowed.tests, "BWL_ALLOW");
  Spam denied = ScanText(ReadFile(kSampleHam), "/sender=\"a@BULK.example\"");
  EXPECT_EQ(denied.level, "9");
  EXPECT_EQ(denied.tests, "BWL_DENY");

  // Over maxsize: checked by nobody, no level.
  Spam big = ScanText(ReadFile(kSampleHam) + std::string(100000, 'x'));
  EXPECT_TRUE(big.ok);
  EXPECT_EQ(big.level, "");

  spamd.Stop();
  Spam down = ScanText(ReadFile(kSampleHam));
  EXPECT_FALSE(down.ok);
  EXPECT_NE(down.error.find("spamd"), std::string::npos) << down.error;
  EXPECT_EQ(m_host.entry().reportScanningStatus(), 0);
  EXPECT_EQ(m_host.OpenHandles(), 0u);
}

TEST_F(SpamModule, DatabaseValidation) {
  Load(velmoran::test::FreeLoopbackPort(), "reports=5");
  fs::create_directories(m_root / "new");
  WriteFile(m_root / "new" / "spamd.conf", "address 127.0.0.1:1783\n");
  EXPECT_EQ(m_host.Validate((m_root / "new").c_str()), 1);
  ASSERT_EQ(m_host.validated().size(), 1u);
  EXPECT_EQ(m_host.validated()[0].status, EMX_DBFILE_UPDATED);
  WriteFile(m_root / "new" / "spamd.conf", "address nowhere\n");
  EXPECT_EQ(m_host.Validate((m_root / "new").c_str()), 0);
  EXPECT_EQ(m_host.validated().back().status, EMX_DBFILE_INVALID);
}

}  // namespace
