// The submission client with the real library beside a test's program
// directory and a local HTTP receiver as the analysis server.
#include <gtest/gtest.h>

#include <filesystem>

#include "quarantine-manager/submit/sample_submit.h"
#include "tests/support/http_receiver.h"
#include "tests/support/quarantine_sample.h"
#include "tests/support/temp_root.h"

namespace vlt {
namespace {

namespace fs = std::filesystem;
using velmoran::test::HttpReceiver;
using velmoran::test::ReadFileBytes;
using velmoran::test::WriteFileBytes;

using velmoran::test::Sha256Hex;

class SampleSubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = (m_root / "program").string() + "/";
    fs::create_directories(m_dir);
    fs::copy_file(NVSUBMIT_LIBRARY, m_dir + kSubmitLibraryName);
    WriteFileBytes(m_dir + kSubmitKeyName, "# no certificates\n");
    submit::test::Reset();
    submit::test::SetProgramDirectory(m_dir);
  }
  void TearDown() override {
    submit::test::Reset();
    submit::test::SetProgramDirectory("");
  }

  int Init(const std::string& url) {
    return initSS("Norvane Velmoran", "1.20.311", "Debian GNU/Linux 12", url.c_str(),
                  (m_dir + kSubmitKeyName).c_str());
  }
  int Send(const std::string& sample, bool proxy = false, const char* proxyAddress = "", bool auth = false) {
    return sendSample(sample, 2, 3, 5, 10, "Eicar-Test", "Database version not defined", "report.doc",
                      (m_dir + kSubmitLogName).c_str(), proxy, proxyAddress, auth, "CORP\\joe", "s3cret", false,
                      false);
  }
  std::string Sample(const std::string& name, const std::string& content) {
    WriteFileBytes(m_root / name, content);
    return (m_root / name).string();
  }
  std::string Hash() {
    std::string hash;
    EXPECT_EQ(getSampleHash(hash, 99), 0);
    return hash;
  }

  velmoran::test::TempRoot m_root;
  std::string m_dir;
};

TEST_F(SampleSubmitTest, MissingTextsAndMissingLibrary) {
  const char* k = "x";
  EXPECT_EQ(initSS(nullptr, k, k, k, k), kSsMissingArgument);
  EXPECT_EQ(initSS(k, nullptr, k, k, k), kSsMissingArgument);
  EXPECT_EQ(initSS(k, k, nullptr, k, k), kSsMissingArgument);
  EXPECT_EQ(initSS(k, k, k, nullptr, k), kSsMissingArgument);
  EXPECT_EQ(initSS(k, k, k, k, nullptr), kSsMissingArgument);
  fs::remove(m_dir + kSubmitLibraryName);
  EXPECT_EQ(Init("http://127.0.0.1:1/"), kSsSetupFailed);
  // Not through the loader's search order: a library of that name in the
  // current directory is not taken either.
  fs::copy_file(NVSUBMIT_LIBRARY, fs::current_path() / kSubmitLibraryName, fs::copy_options::overwrite_existing);
  EXPECT_EQ(Init("http://127.0.0.1:1/"), kSsSetupFailed);
  fs::remove(fs::current_path() / kSubmitLibraryName);
}

TEST_F(SampleSubmitTest, HashIsTheLastOneOfThisSubmission) {
  HttpReceiver receiver;
  ASSERT_EQ(Init(receiver.Url()), kSsOk);
  // An old line of another sample stands first in the log.
  WriteFileBytes(m_dir + kSubmitLogName, "2020-01-01 00:00:00 Submitting sample 'old'\nHash=0123old\n");
  ASSERT_EQ(Send(Sample("a.bin", "first sample")), kSsOk);
  EXPECT_EQ(Hash(), "Hash=" + Sha256Hex("first sample"));
  ASSERT_EQ(Send(Sample("b.bin", "second sample")), kSsOk);
  EXPECT_EQ(Hash(), "Hash=" + Sha256Hex("second sample"));
  std::string cut;
  getSampleHash(cut, 7);
  EXPECT_EQ(cut, "Hash=" + Sha256Hex("second sample").substr(0, 2));
  // A submission that never reached the library leaves no hash to take.
  EXPECT_EQ(Send((m_root / "missing.bin").string()), kSsSampleUnreadable);
  fs::remove(m_dir + kSubmitKeyName);
  EXPECT_EQ(Send(Sample("c.bin", "third")), kSsKeyFileUnreadable);
  EXPECT_EQ(Hash(), "");
  EXPECT_EQ(receiver.Requests().size(), 2u);
}

TEST_F(SampleSubmitTest, ASecondInitTakesTheNewAddress) {
  HttpReceiver first, second;
  ASSERT_EQ(Init(first.Url()), kSsOk);
  ASSERT_EQ(Init(second.Url()), kSsOk);
  ASSERT_EQ(Send(Sample("a.bin", "sample")), kSsOk);
  EXPECT_EQ(first.Requests().size(), 0u);
  ASSERT_EQ(second.Requests().size(), 1u);
  EXPECT_EQ(HttpReceiver::FormParts(second.Requests()[0])["sample"], "sample");
  second.SetStatus(503);
  EXPECT_NE(Send(Sample("a.bin", "sample")), kSsOk);
}

TEST_F(SampleSubmitTest, ProxyCredentialsGoOnlyWhenTheProxyAsksForThem) {
  HttpReceiver proxy;
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  ASSERT_EQ(Init("http://analysis.invalid/submit"), kSsOk);
  ASSERT_EQ(Send(Sample("a.bin", "sample"), true, address.c_str(), true), kSsOk);
  ASSERT_EQ(Send(Sample("a.bin", "sample"), true, address.c_str(), false), kSsOk);
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "http://analysis.invalid/submit");
  EXPECT_EQ(requests[0].headers.count("proxy-authorization"), 1u);
  EXPECT_EQ(requests[1].headers.count("proxy-authorization"), 0u);
  EXPECT_EQ(ReadFileBytes(m_dir + kSubmitLogName).find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace vlt
