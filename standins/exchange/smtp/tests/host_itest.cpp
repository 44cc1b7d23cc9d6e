// inetinfo between a real Postfix and the test routing sink, registered
// through regsvr32 like the product's sink: mail passes byte for byte with
// the original client's address, a fork delivers copy and original, a
// failing sink defers the mail until it passes again. One Postfix and one
// inetinfo serve the suite; each test picks the sink's behaviour.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>

#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/services/services.h"
#include "standins/exchange/smtp/tests/host_process.h"
#include "standins/exchange/smtp/testsink/test_sink.h"
#include "tests/support/postfix_loop.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::exchange::smtp {
namespace {

class HostThroughPostfix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::PostfixLoop::Installed()) return;
    root = new test::TempRoot;
    loop = new test::PostfixLoop;
    std::string why;
    ASSERT_TRUE(loop->Start(why, {"ann", "bob", "cy"})) << why;
    ASSERT_TRUE(loop->ConfigureHost());
    ASSERT_TRUE(test_host::InstallHostAndSink());
    host = new plat::proc::Process;
    ASSERT_TRUE(test_host::StartHost(*host));
  }
  static void TearDownTestSuite() {
    if (host) {
      host->Kill(SIGTERM);
      EXPECT_EQ(host->Wait(30000), WAIT_OBJECT_0);
      plat::svc::SERVICE_STATUS s;
      EXPECT_EQ(plat::svc::QueryServiceStatus("SMTPSVC", s), ERROR_SUCCESS);
      EXPECT_EQ(s.currentState, plat::svc::SERVICE_STOPPED);
    }
    delete host;
    delete loop;
    delete root;
    host = nullptr;
    loop = nullptr;
    root = nullptr;
  }
  void SetUp() override {
    if (!test::PostfixLoop::Installed()) GTEST_SKIP() << "postfix is not installed";
    SetBehaviour("pass");
  }
  static void SetBehaviour(const std::string& action) {
    std::ofstream(plat::RootDir("smtp-test-sink") / "behaviour") << action << "\n";
  }
  static std::string Calls() { return test::ReadFileBytes(plat::RootDir("smtp-test-sink") / "calls"); }
  static std::string Mail(const std::string& id, const std::string& extra = {}) {
    return "From: s@outside.test\r\nTo: ann@example.test\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
           "@outside.test>\r\nDate: Mon, 14 Dec 2026 12:00:00 +0000\r\n" + extra + "\r\nbody of " + id +
           "\r\n.dot line\r\n";
  }
  static std::string Delivered(const std::filesystem::path& file) { return test::PostfixLoop::Delivered(file); }

  static test::TempRoot* root;
  static test::PostfixLoop* loop;
  static plat::proc::Process* host;
};

test::TempRoot* HostThroughPostfix::root = nullptr;
test::PostfixLoop* HostThroughPostfix::loop = nullptr;
plat::proc::Process* HostThroughPostfix::host = nullptr;

TEST_F(HostThroughPostfix, SeveralRecipientsArriveByteForByte) {
  const std::string content = Mail("several");
  std::string why;
  ASSERT_TRUE(loop->Send(
      {"s@outside.test", {"ann@example.test", "bob@example.test", "cy@example.test"}, content, "192.0.2.61", ""}, why))
      << why;
  for (const char* who : {"ann", "bob", "cy"}) {
    auto files = loop->WaitForMail(who, 1, 20000);
    ASSERT_GE(files.size(), 1u) << who << loop->Log();
    bool found = false;
    for (const auto& f : files) found = found || Delivered(f) == content;
    EXPECT_TRUE(found) << who << "\n" << Delivered(files[0]);
  }
  // The sink saw the original client's address, not Postfix's.
  EXPECT_NE(Calls().find("pass\t192.0.2.61\t<several@outside.test>\tann@example.test,bob@example.test,cy@example.test"),
            std::string::npos)
      << Calls();
}

TEST_F(HostThroughPostfix, ForkToTwoOfThreeDeliversCopyAndOriginal) {
  const std::string content = Mail("fork", "X-Test-Sink: fork bob@example.test cy@example.test\r\n");
  size_t before[3];
  const char* who[] = {"ann", "bob", "cy"};
  for (int i = 0; i < 3; ++i) before[i] = loop->WaitForMail(who[i], 0, 0).size();
  std::string why;
  ASSERT_TRUE(
      loop->Send({"s@outside.test", {"ann@example.test", "bob@example.test", "cy@example.test"}, content, "", ""}, why))
      << why;
  for (int i = 0; i < 3; ++i) {
    auto files = loop->WaitForMail(who[i], before[i] + 1, 20000);
    ASSERT_EQ(files.size(), before[i] + 1) << who[i] << loop->Log();
    size_t copies = 0, originals = 0;
    for (const auto& f : files) {
      std::string text = Delivered(f);
      if (text == testsink::kCopyField + content) ++copies;
      if (text == content) ++originals;
    }
    EXPECT_EQ(copies, i == 0 ? 0u : 1u) << who[i];
    EXPECT_EQ(originals, i == 0 ? 1u : 0u) << who[i];
  }
}

TEST_F(HostThroughPostfix, FailingSinkDefersUntilItPasses) {
  SetBehaviour("fail");
  const std::string content = Mail("deferred");
  const size_t before = loop->WaitForMail("cy", 0, 0).size();
  std::string why;
  ASSERT_TRUE(loop->Send({"s@outside.test", {"cy@example.test"}, content, "", ""}, why)) << why;
  ASSERT_TRUE(test::Eventually([] { return loop->Log().find("451 4.3.0") != std::string::npos; })) << loop->Log();
  EXPECT_GE(loop->QueuedCount(), 1u) << loop->Queue();
  EXPECT_EQ(loop->WaitForMail("cy", 0, 0).size(), before);
  SetBehaviour("pass");
  loop->Flush();
  auto files = loop->WaitForMail("cy", before + 1, 20000);
  ASSERT_EQ(files.size(), before + 1) << loop->Log();
  EXPECT_EQ(loop->Bounces(), 0u);
}

}  // namespace
}  // namespace velmoran::exchange::smtp
