// The nvavsd program with its engine module against a real agent: a raw SCIP
// client sends content over a data connection and reads the verdict of the
// libclamav engine module that the build puts next to the program. The
// standard anti-virus test file is assembled here, never stored.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scip/scip_test_client.h"
#include "scan-server/protocol/scip_messages.h"
#include "tests/support/agent/agent_process.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_root.h"
#include "standins/scanfw/signatures.h"

namespace nvavsd {
namespace {

using Clock = std::chrono::steady_clock;
using test::Bytes;
using test::Get16;
using test::Get32;
using test::RawClient;

// Assembled in memory, so no copy of it lies in the repository.
std::string StandardTestFile() { return scanfw::StandardTestFile(); }

struct Verdict {
  bool received = false;
  uint32_t tid = 0;
  uint16_t code = 0xFFFF;
  std::string text;
};

class ScanDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_agent.Start());
    m_port = velmoran::test::FreeLoopbackPort();
    ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, {"policy", "set", "1.3.6.1.4.1.6047.18.1.11.20", std::to_string(m_port)}),
              0);
    // Only the libclamav module is built here: "-e h" selects it alone (a
    // selected module that is missing counts as malfunctioning and fails
    // every scan that reaches it).
    m_server = velmoran::test::Spawn(NVAVSD_BINARY, {"-a", "-e", "h"});
    ASSERT_TRUE(WaitListening());
  }
  void TearDown() override {
    if (!m_server.IsAlive()) return;
    // A clean stop: connections, transaction jobs and engines are released
    // in order and the process ends with 0 (and, sanitized, without leaks).
    m_server.Kill(SIGTERM);
    EXPECT_EQ(WaitExit(), 0);
  }

  bool WaitListening() {
    auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      int fd = velmoran::test::ConnectLoopback(m_port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      if (!m_server.IsAlive()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  int WaitExit() {
    if (m_server.Wait(40000) == WAIT_OBJECT_0) return static_cast<int>(m_server.ExitCode());
    m_server.Kill(SIGKILL);
    m_server.Wait(INFINITE);
    return -1;
  }

  // A control connection after its interaction; `config` gets the server
  // configuration text of the response.
  std::unique_ptr<RawClient> Connect(std::string* config = nullptr) {
    auto c = std::make_unique<RawClient>(m_port);
    EXPECT_TRUE(c->ok());
    c->send(test::Interaction(0x106, 1, "itest"));
    Bytes r = c->read();
    EXPECT_GE(r.size(), 14u);
    if (config != nullptr && r.size() >= 14) {
      size_t n = Get16(r, 12);
      if (n > 0 && r.size() >= 14 + n) config->assign(r.begin() + 14, r.begin() + 14 + static_cast<long>(n) - 1);
    }
    return c;
  }

  // One network transaction: the content over the data connection, the
  // verdict from the result message.
  Verdict Scan(RawClient& c, uint32_t tid, const std::string& content, const std::string& object) {
    Verdict v;
    c.send(test::Validation(0x106, tid, scip::kReturnNever, object));
    Bytes resp = c.read();
    EXPECT_EQ(resp.size(), scip::kValidationResponseLength);
    if (resp.size() != scip::kValidationResponseLength) return v;
    EXPECT_EQ(Get16(resp, 14), scip::kValidationAccepted);
    uint16_t in = static_cast<uint16_t>(resp.at(20) | resp.at(21) << 8);
    int d = velmoran::test::ConnectLoopback(in);
    EXPECT_GE(d, 0);
    if (d < 0) return v;
    for (size_t off = 0; off < content.size();) {
      ssize_t w = ::send(d, content.data() + off, content.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::shutdown(d, SHUT_WR);
    Bytes m = c.read(60000);
    ::close(d);
    if (m.size() < 18 || Get16(m, 6) != 5) return v;
    v.tid = Get32(m, 10);
    v.code = Get16(m, 14);
    uint16_t n = Get16(m, 16);
    if (n == 0 || m.size() < 18u + n) return v;
    v.text.assign(m.begin() + 18, m.begin() + 18 + n - 1);
    v.received = true;
    return v;
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::AgentProcess m_agent;
  uint16_t m_port = 0;
  plat::proc::Process m_server;
};

TEST_F(ScanDaemonTest, EngineModuleGivesCleanAndInfectedVerdicts) {
  std::string config;
  auto c = Connect(&config);
  EXPECT_NE(config.find("Support: virus-check"), std::string::npos) << config;

  struct Case {
    const char* what;
    std::string content;
    std::string object;
    uint16_t code;
    std::string text;
  } cases[] = {
      {"clean text", "hello, world\n", "note.txt", scip::SRC_VALID, "Clean"},
      {"test file", StandardTestFile(), "sample.com", scip::SRC_INFECTED, scanfw::kTestFileDetection},
      {"clean after the detection", std::string(4096, 'a'), "a.bin", scip::SRC_VALID, "Clean"},
  };
  uint32_t tid = 1;
  for (const Case& k : cases) {
    Verdict v = Scan(*c, tid, k.content, k.object);
    ASSERT_TRUE(v.received) << k.what;
    EXPECT_EQ(v.tid, tid) << k.what;
    EXPECT_EQ(v.code, k.code) << k.what;
    EXPECT_EQ(v.text, k.text) << k.what;
    ++tid;
  }
}

TEST_F(ScanDaemonTest, DetectsTheTestBinaryOfClamavTestfiles) {
  if (!std::filesystem::exists(scanfw::kClamTestBinary)) GTEST_SKIP() << "clamav-testfiles is not installed";
  std::ifstream in(scanfw::kClamTestBinary, std::ios::binary);
  std::string binary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto c = Connect();
  Verdict v = Scan(*c, 7, binary, "clam.exe");
  ASSERT_TRUE(v.received);
  EXPECT_EQ(v.code, scip::SRC_INFECTED);
  EXPECT_EQ(v.text, scanfw::kTestBinaryDetection);
}

TEST_F(ScanDaemonTest, StopsCleanlyWithTransactionsInFlight) {
  // Transactions whose content is still arriving when the stop comes: the
  // connections end first, then their jobs. A sanitized build turns a leak
  // or a use after free into a non-zero exit code.
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<int> data;
  for (uint32_t tid = 1; tid <= 4; ++tid) {
    clients.push_back(Connect());
    clients.back()->send(test::Validation(0x106, tid, scip::kReturnNever, "part.bin"));
    Bytes resp = clients.back()->read();
    ASSERT_EQ(resp.size(), scip::kValidationResponseLength);
    int d = velmoran::test::ConnectLoopback(static_cast<uint16_t>(resp.at(20) | resp.at(21) << 8));
    ASSERT_GE(d, 0);
    ::send(d, "partial", 7, MSG_NOSIGNAL);
    data.push_back(d);
  }
  m_server.Kill(SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  for (int d : data) ::close(d);
}

TEST_F(ScanDaemonTest, WorkFilesOfAKilledRunAreRemovedAtTheNextStart) {
  // Transfers under way when the server is killed leave their work files.
  const std::filesystem::path work = m_root / "tmp";
  auto leftovers = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(work)) {
      n += e.path().filename().string().rfind("nvavs", 0) == 0;
    }
    return n;
  };
  auto c = Connect();
  std::vector<int> data;
  for (uint32_t tid = 1; tid <= 3; ++tid) {
    c->send(test::Validation(0x106, tid, scip::kReturnNever, "part.bin"));
    Bytes resp = c->read();
    ASSERT_EQ(resp.size(), scip::kValidationResponseLength);
    int d = velmoran::test::ConnectLoopback(static_cast<uint16_t>(resp.at(20) | resp.at(21) << 8));
    ASSERT_GE(d, 0);
    ::send(d, "partial", 7, MSG_NOSIGNAL);
    data.push_back(d);
  }
  for (int i = 0; i < 1000 && leftovers() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  m_server.Kill(SIGKILL);
  m_server.Wait(INFINITE);
  for (int d : data) ::close(d);
  c.reset();
  ASSERT_EQ(leftovers(), 3u);
  m_server = velmoran::test::Spawn(NVAVSD_BINARY, {"-a", "-e", "h"});
  ASSERT_TRUE(WaitListening());
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace nvavsd
