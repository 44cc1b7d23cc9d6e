// Scan transactions end to end over loopback: a raw SCIP client, the real
// control connections and transaction layer, and a stand-in scanner that
// knows the standard anti-virus test file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/named/named.h"
#include "platform/named/segment.h"
#include "platform/timers/clock.h"
#include "scan-server/transactions/transaction.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/foreign_scans.h"
#include "tests/support/loopback_port.h"
#include "tests/support/other_account.h"
#include "tests/support/scip/scip_test_client.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"
#include "tests/support/wait.h"

namespace nvavsd {
namespace {

using test::Begin;
using test::Bytes;
using test::Finish;
using test::Get16;
using test::Get32;
using test::Put16;
using test::Put32;
using test::PutText;
using test::RawClient;
using test::ServerUnderTest;

// Assembled in memory, so no copy of it lies in the repository.
std::string TestFile() { return scanfw::StandardTestFile(); }
constexpr const char* kTestFileName = "EICAR-Test-File";

// Detects the test file; with cleaning it cuts it out. Content that starts
// with "SLOW" keeps the scan running until the request is dropped.
class StandInScanner : public IContentScanner {
 public:
  bool scan(FScanRequest& r, IScanDataSource& src, const std::string&) override {
    if (onScan) onScan();
    {
      std::lock_guard<std::mutex> g(lock);
      lastInMemory = dynamic_cast<FMemoryDataSource*>(&src) != nullptr;
      lastInPlace = src.contiguousBytes().data() != nullptr;
    }
    std::string content(static_cast<size_t>(src.size()), '\0');
    uint32_t done = 0;
    if (!content.empty() && !src.readAt(0, content.data(), static_cast<uint32_t>(content.size()), &done)) return false;
    content.resize(done);
    // "THROW" and the exception's text after it.
    if (content.rfind("THROW", 0) == 0) throw std::runtime_error(content.substr(5));
    if (content.rfind("SLOW", 0) == 0) {
      {
        std::lock_guard<std::mutex> g(lock);
        slowStarted = true;
      }
      cv.notify_all();
      for (int i = 0; i < 6000 && !r.dropped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard<std::mutex> g(lock);
      slowSawDrop = r.dropped();
      r.setResult(scip::NVAVS_SRC_CLEAN);
      return true;
    }
    size_t at = content.find(TestFile());
    if (at == std::string::npos) {
      r.setResult(scip::NVAVS_SRC_CLEAN);
      return true;
    }
    if (r.cleaning()) {
      std::string cleaned = content.substr(0, at) + content.substr(at + TestFile().size());
      if (!src.writeAt(0, cleaned.data(), static_cast<uint32_t>(cleaned.size())) ||
          !src.setSize(static_cast<int64_t>(cleaned.size()))) {
        return false;
      }
      r.alert(1, 0, kTestFileName);
    } else {
      r.alert(0, 0, kTestFileName);
    }
    return true;
  }
  bool waitSlowStarted() {
    std::unique_lock<std::mutex> l(lock);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return slowStarted; });
  }
  std::function<void()> onScan;  // set by a test before the scan it watches
  std::mutex lock;
  bool lastInMemory = false;  // the last content scanned was in memory
  bool lastInPlace = false;   // ... offered its bytes in place (memory or a mapped work file)
  std::condition_variable cv;
  bool slowStarted = false;
  bool slowSawDrop = false;
};

class TestHost : public ITransactionHost {
 public:
  std::shared_ptr<const TransactionSettings> settings() override {
    std::lock_guard<std::mutex> g(lock);
    return std::make_shared<const TransactionSettings>(s);
  }
  FClientsMap* clients() override { return map; }
  nv_thread_pool* pool() override {
    std::lock_guard<std::mutex> g(lock);
    return p;
  }
  void alert(const AlertDef& alert, const std::vector<std::string>& args) override {
    std::lock_guard<std::mutex> g(lock);
    alerts.push_back(alert.id);
    alertArgs.push_back(args);
  }
  bool quarantine(const QuarantineItem& item) override {
    std::lock_guard<std::mutex> g(lock);
    quarantined.push_back(item.objectName);
    return true;
  }
  bool sawAlert(uint16_t id) {
    std::lock_guard<std::mutex> g(lock);
    for (uint16_t a : alerts)
      if (a == id) return true;
    return false;
  }
  std::mutex lock;
  TransactionSettings s;
  FClientsMap* map = nullptr;
  nv_thread_pool* p = nullptr;
  std::vector<uint16_t> alerts;
  std::vector<std::vector<std::string>> alertArgs;
  std::vector<std::string> quarantined;
};

// ---- the raw client's messages ----

Bytes Validation(uint32_t tid, uint16_t scanType, uint16_t returnMode, const std::string& object,
                 uint16_t quarantine = 0) {
  Bytes b = Begin(0x106, 2);
  Put16(b, 0);
  Put32(b, tid);
  Put16(b, 3);
  Put16(b, scanType);
  Put16(b, returnMode);
  Put16(b, static_cast<uint16_t>(object.size()));
  PutText(b, object);
  Put16(b, 3);
  Put16(b, 3);
  PutText(b, "src");
  Put16(b, 3);
  PutText(b, "dst");
  Put16(b, quarantine);
  Put32(b, 0);
  return Finish(b);
}

Bytes Local(uint32_t tid, uint16_t kind, uint32_t size, const std::string& name) {
  Bytes b = Begin(0x106, 100);
  Put16(b, 0);
  Put32(b, tid);
  Put16(b, kind);
  Put32(b, size);
  Put32(b, static_cast<uint32_t>(name.size()));
  PutText(b, name);
  return Finish(b);
}

struct Result {
  uint32_t tid = 0;
  uint16_t code = 0;
  std::string text;
};
bool ParseResult(const Bytes& m, Result& r) {
  if (m.size() < 18 || Get16(m, 6) != 5) return false;
  r.tid = Get32(m, 10);
  r.code = Get16(m, 14);
  uint16_t n = Get16(m, 16);
  if (n == 0 || m.size() < 18u + n) return false;
  r.text.assign(m.begin() + 18, m.begin() + 18 + n - 1);
  return true;
}

uint16_t PortLE(const Bytes& m, size_t at) { return static_cast<uint16_t>(m.at(at) | m.at(at + 1) << 8); }

using velmoran::test::ConnectFrom;
using velmoran::test::ReadMessageInto;

void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// Reads until the end of the stream (or a reset); a safety limit, not a timing.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

struct Outcome {
  Result result;
  bool gotResult = false;
  std::string returned;  // content sent back
};

class TransactionsTest : public ::testing::Test {
 protected:
  TransactionsTest() {
    std::filesystem::create_directories(m_root / "work");
    std::filesystem::create_directories(m_root / "spool");
    host.s.workingDirectory = (m_root / "work").string();
    host.s.spool.path = (m_root / "spool").string();
    host.s.recvTimeoutSec = 20;
    host.s.sendTimeoutSec = 20;
    host.s.workDirFreeSpaceLimit = 0;
    host.p = nv_thread_pool_create(2, 8, 0);
    server = std::make_unique<ServerUnderTest>(&layer);
    host.map = &server->net.clients();
  }
  ~TransactionsTest() override {
    FinishJobs();
    server->stop();
    host.map = nullptr;
  }
  // Connections first (their transactions are dropped), then the jobs,
  // which may give back the last reference on a client.
  void FinishJobs() {
    server->net.closeControlConnections();
    server->net.joinClientThreads(30000);
    if (host.p) nv_thread_pool_destroy(host.p);
    host.p = nullptr;
  }

  std::unique_ptr<RawClient> Connect(uint16_t localMode = 0) {
    auto c = std::make_unique<RawClient>(server->port);
    EXPECT_TRUE(c->ok());
    c->send(test::Interaction(0x106, 1, "itest", "", localMode));
    Bytes r = c->read();
    EXPECT_GE(r.size(), 12u);
    return c;
  }

  // One network-mode transaction with the content sent from `from`.
  Outcome Network(RawClient& c, uint32_t tid, uint16_t scanType, uint16_t mode, const std::string& content,
                  const std::string& object = "mail.eml") {
    Outcome o;
    c.send(Validation(tid, scanType, mode, object));
    Bytes resp = c.read();
    EXPECT_EQ(resp.size(), scip::kValidationResponseLength);
    if (resp.size() != scip::kValidationResponseLength) return o;
    EXPECT_EQ(Get16(resp, 14), scip::kValidationAccepted);
    uint16_t in = PortLE(resp, 20), out = PortLE(resp, 26);
    // One listening socket per object: the content comes back through the
    // endpoint it went in by.
    if (out != 0) {
      EXPECT_EQ(out, in);
    }
    int d = ConnectFrom("127.0.0.1", in);
    EXPECT_GE(d, 0);
    SendAll(d, content);
    ::shutdown(d, SHUT_WR);
    o.gotResult = ParseResult(c.read(), o.result);
    ::close(d);
    if (out != 0) {
      int r = ConnectFrom("127.0.0.1", out);
      if (r >= 0) {
        o.returned = ReadAll(r);
        ::close(r);
      }
    } else {
      EXPECT_EQ(mode, scip::kReturnNever);
    }
    return o;
  }

  velmoran::test::TempRoot m_root;
  TestHost host;
  StandInScanner scanner;
  FTransactionLayer layer{host, &scanner};
  std::unique_ptr<ServerUnderTest> server;
};

TEST_F(TransactionsTest, CleanAndInfectedContentOverTheNetwork) {
  auto c = Connect();
  Outcome clean = Network(*c, 1, 0, scip::kReturnNever, "hello, world\n");
  ASSERT_TRUE(clean.gotResult);
  EXPECT_EQ(clean.result.tid, 1u);
  EXPECT_EQ(clean.result.code, scip::SRC_VALID);
  EXPECT_EQ(clean.result.text, "Clean");

  Outcome bad = Network(*c, 2, 0, scip::kReturnNever, "prefix " + TestFile() + " suffix");
  ASSERT_TRUE(bad.gotResult);
  EXPECT_EQ(bad.result.code, scip::SRC_INFECTED);
  EXPECT_EQ(bad.result.text, kTestFileName);
  // Work files are gone once the transactions ended.
  FinishJobs();
  EXPECT_TRUE(std::filesystem::is_empty(m_root / "work"));
}

TEST_F(TransactionsTest, ExceptionInTheScanRaisesAlert600) {
  struct Case {
    std::string content;
    std::string text;
  } cases[] = {
      {"THROWdisk on fire", "transaction handler on 'x.bin' processing. disk on fire"},
      // An exception without a text: no blank after the full stop.
      {"THROW", "transaction handler on 'x.bin' processing."},
  };
  uint32_t tid = 900;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.content);
    auto c = Connect();
    Outcome o = Network(*c, ++tid, 0, scip::kReturnNever, k.content, "x.bin");
    ASSERT_TRUE(o.gotResult);  // the alerts go out before the result
    EXPECT_EQ(o.result.code, scip::SRC_ERROR);
    std::lock_guard<std::mutex> g(host.lock);
    // 600 for the exception, then 2004 for the failed scan.
    ASSERT_GE(host.alerts.size(), 2u);
    EXPECT_EQ(host.alerts[host.alerts.size() - 2], 600);
    EXPECT_EQ(host.alertArgs[host.alerts.size() - 2], std::vector<std::string>{k.text});
    EXPECT_EQ(host.alerts.back(), 2004);
    host.alerts.clear();
    host.alertArgs.clear();
  }
}

TEST_F(TransactionsTest, ReturnModesByResult) {
  const std::string dirty = "head " + TestFile() + " tail";
  const std::string cured = "head  tail";
  struct Case {
    uint16_t mode;
    const char* kind;  // clean, infected, cured
    bool returned;
  };
  const Case cases[] = {
      {0, "clean", false}, {0, "infected", false}, {0, "cured", false},
      {1, "clean", true},  {1, "infected", true},  {1, "cured", true},
      {2, "clean", true},  {2, "infected", false}, {2, "cured", true},
      {3, "clean", false}, {3, "infected", false}, {3, "cured", true},
  };
  auto c = Connect();
  uint32_t tid = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("mode ") + std::to_string(k.mode) + " " + k.kind);
    std::string kind = k.kind;
    std::string content = kind == "clean" ? std::string("plain text") : dirty;
    uint16_t scanType = kind == "cured" ? scip::kScanTypeDisinfect : 0;
    Outcome o = Network(*c, ++tid, scanType, k.mode, content);
    ASSERT_TRUE(o.gotResult);
    uint16_t want = kind == "clean" ? scip::SRC_VALID : kind == "infected" ? scip::SRC_INFECTED : scip::SRC_CURED;
    EXPECT_EQ(o.result.code, want);
    std::string expected = !k.returned ? "" : kind == "cured" ? cured : content;
    EXPECT_EQ(o.returned, expected);
  }
}

TEST_F(TransactionsTest, QuarantineModeAndVirusAlerts) {
  host.s.virusAlerting = true;
  auto c = Connect();
  struct Case {
    uint16_t quarantine;
    bool infected;
    bool quarantined;
  } cases[] = {{2, true, true}, {2, false, false}, {0, true, false}};
  uint32_t tid = 40;
  for (const Case& k : cases) {
    ++tid;
    std::string object = "q" + std::to_string(tid) + ".bin";
    c->send(Validation(tid, 0, scip::kReturnNever, object, k.quarantine));
    Bytes resp = c->read();
    ASSERT_EQ(resp.size(), scip::kValidationResponseLength);
    int d = ConnectFrom("127.0.0.1", PortLE(resp, 20));
    SendAll(d, k.infected ? TestFile() : std::string("plain"));
    ::shutdown(d, SHUT_WR);
    Result r;
    ASSERT_TRUE(ParseResult(c->read(), r));
    ::close(d);
    EXPECT_EQ(r.code, k.infected ? scip::SRC_INFECTED : scip::SRC_VALID);
    std::lock_guard<std::mutex> g(host.lock);
    bool found = false;
    for (const auto& q : host.quarantined) found = found || q == object;
    EXPECT_EQ(found, k.quarantined) << object;
  }
  EXPECT_TRUE(host.sawAlert(2002));
}

TEST_F(TransactionsTest, VirusAlertsFollowTheSwitchWithTheirArguments) {
  const std::string dirty = "x " + TestFile();
  struct Case {
    const char* what;
    bool alerting;
    uint16_t scanType;
    std::string content;
    uint16_t alert;  // 0: none
    std::vector<std::string> tail;  // the arguments after transaction id .. size
  } cases[] = {
      {"infected, alerting off", false, 0, dirty, 0, {}},
      {"clean, alerting on", true, 0, "plain", 0, {}},
      {"infected", true, 0, dirty, 2002, {kTestFileName, "itest"}},
      {"cured", true, scip::kScanTypeDisinfect, dirty, 2003, {kTestFileName, "itest"}},
      // A failed scan alerts whatever the switch says (after alert 600).
      {"failed, alerting off", false, 0, "THROW", 2004, {"itest", "Scan failed"}},
  };
  auto c = Connect();
  uint32_t tid = 700;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    {
      std::lock_guard<std::mutex> g(host.lock);
      host.s.virusAlerting = k.alerting;
      host.alerts.clear();
      host.alertArgs.clear();
    }
    Outcome o = Network(*c, ++tid, k.scanType, scip::kReturnNever, k.content, "v.bin");
    ASSERT_TRUE(o.gotResult);  // the alerts go out before the result
    std::lock_guard<std::mutex> g(host.lock);
    if (k.alert == 0) {
      EXPECT_TRUE(host.alerts.empty());
      continue;
    }
    ASSERT_FALSE(host.alerts.empty());
    EXPECT_EQ(host.alerts.back(), k.alert);
    std::vector<std::string> expected = {std::to_string(tid), "SMTP", "src", "dst", "v.bin",
                                         std::to_string(k.content.size())};
    expected.insert(expected.end(), k.tail.begin(), k.tail.end());
    if (k.alert == 2003) expected[5] = std::to_string(k.content.size() - TestFile().size());  // the cured size
    EXPECT_EQ(host.alertArgs.back(), expected);
  }
}

TEST_F(TransactionsTest, DataConnectionFromAnotherAddressIsRefused) {
  auto c = Connect();
  c->send(Validation(7, 0, scip::kReturnNever, "a.txt"));
  Bytes resp = c->read();
  ASSERT_EQ(resp.size(), scip::kValidationResponseLength);
  uint16_t in = PortLE(resp, 20);
  int rogue = ConnectFrom("127.0.0.2", in);
  ASSERT_GE(rogue, 0);
  SendAll(rogue, TestFile());
  ::shutdown(rogue, SHUT_WR);
  EXPECT_EQ(ReadAll(rogue), "");  // closed by the server
  ::close(rogue);
  int right = ConnectFrom("127.0.0.1", in);
  ASSERT_GE(right, 0);
  SendAll(right, "clean bytes");
  ::shutdown(right, SHUT_WR);
  Result r;
  ASSERT_TRUE(ParseResult(c->read(), r));
  ::close(right);
  EXPECT_EQ(r.code, scip::SRC_VALID);
}

// Runs `body` in a child process under an unused account; its exit code, or
// -1 when the child could not become that account.
int AsOtherAccount(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

// Another local account that connects to a transaction's data ports first
// neither slips its content in nor reads the client's.
TEST_F(TransactionsTest, DataConnectionsFromAnotherAccountAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  auto c = Connect();
  const std::string dirty = "head " + TestFile() + " tail";
  c->send(Validation(8, scip::kScanTypeDisinfect, scip::kReturnAlways, "a.txt"));
  Bytes resp = c->read();
  ASSERT_EQ(resp.size(), scip::kValidationResponseLength);
  const uint16_t in = PortLE(resp, 20), out = PortLE(resp, 26);
  // The intruder's clean text goes nowhere: its connection is closed.
  int intruded = AsOtherAccount([in] {
    int fd = ConnectFrom("127.0.0.1", in);
    if (fd < 0) return 2;
    SendAll(fd, "harmless text");
    ::shutdown(fd, SHUT_WR);
    return ReadAll(fd).empty() ? 0 : 1;
  });
  ASSERT_EQ(intruded, 0);
  int d = ConnectFrom("127.0.0.1", in);
  ASSERT_GE(d, 0);
  SendAll(d, dirty);
  ::shutdown(d, SHUT_WR);
  Result r;
  ASSERT_TRUE(ParseResult(c->read(), r));
  ::close(d);
  EXPECT_EQ(r.code, scip::SRC_CURED);
  // Nor does it read the cleaned content from the output port.
  int stole = AsOtherAccount([out] {
    int fd = ConnectFrom("127.0.0.1", out);
    if (fd < 0) return 2;
    return ReadAll(fd).empty() ? 0 : 1;
  });
  EXPECT_EQ(stole, 0);
  int o = ConnectFrom("127.0.0.1", out);
  ASSERT_GE(o, 0);
  EXPECT_EQ(ReadAll(o), "head  tail");
  ::close(o);
}

// Names from a client never forge a line of the trace log.
TEST_F(TransactionsTest, NamesFromClientsAreEscapedInTraces) {
  velmoran::test::TraceCapture trace(m_root.path());
  const std::string forged = "x\nFORGED: administrator logged in\r\n";
  auto c = std::make_unique<RawClient>(server->port);
  ASSERT_TRUE(c->ok());
  c->send(test::Interaction(0x106, 1, forged, "", scip::kLocalFiles));
  ASSERT_GE(c->read().size(), 12u);
  // An object name the server scans under, and a file name it refuses.
  std::ofstream(m_root / "spool" / "ok") << "data";
  const std::string spool = (m_root / "spool").string();
  uint32_t tid = 60;
  for (const std::string& file : {spool + "/ok", spool + "/" + forged}) {
    c->send(Validation(++tid, 0, scip::kReturnNever, forged));
    ASSERT_EQ(c->read().size(), scip::kValidationResponseLength);
    c->send(Local(tid, scip::kLocalKindFile, 0, file));
    Result r;
    ASSERT_TRUE(ParseResult(c->read(), r));
  }
  FinishJobs();
  const std::string text = trace.Text();
  EXPECT_NE(text.find("x\\nFORGED"), std::string::npos);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
}

// Content up to the memory limit is scanned in memory, larger content in an
// unnamed work file (or a named one where O_TMPFILE is not used); both give
// the cleaned content back, and neither leaves a file behind.
TEST_F(TransactionsTest, ContentInMemoryAndInWorkFiles) {
  const std::string infected = TestFile();
  struct Case {
    const char* what;
    size_t size;  // of the content around the test file
    bool named;
    bool inMemory;
  } cases[] = {
      {"small", 1000, false, true},
      {"at the limit", kInMemoryContentLimit - infected.size(), false, true},
      {"past the limit", kInMemoryContentLimit + 1000, false, false},
      {"past the limit, named work file", kInMemoryContentLimit + 1000, true, false},
  };
  auto c = Connect();
  uint32_t tid = 300;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    test::g_workFilesWithoutTmpfile = k.named;
    std::string clean(k.size, 'c');
    for (size_t i = 0; i < clean.size(); i += 4096) clean[i] = static_cast<char>('a' + (i / 4096) % 26);
    const std::string content = clean.substr(0, k.size / 2) + infected + clean.substr(k.size / 2);
    // While the content is scanned, only a named work file shows in the folder.
    bool named = false;
    scanner.onScan = [&] { named = !std::filesystem::is_empty(m_root / "work"); };
    Outcome o = Network(*c, ++tid, scip::kScanTypeDisinfect, scip::kReturnAlways, content, "big.bin");
    scanner.onScan = nullptr;
    ASSERT_TRUE(o.gotResult);
    EXPECT_EQ(o.result.code, scip::SRC_CURED);
    EXPECT_TRUE(o.returned == clean) << o.returned.size() << " bytes returned of " << clean.size();
    EXPECT_EQ(named, k.named && !k.inMemory);
    {
      std::lock_guard<std::mutex> g(scanner.lock);
      EXPECT_EQ(scanner.lastInMemory, k.inMemory);
    }
    // The job ends after the content went back: then nothing is left.
    for (int i = 0; i < 2000 && !std::filesystem::is_empty(m_root / "work"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(std::filesystem::is_empty(m_root / "work"));
  }
  test::g_workFilesWithoutTmpfile = false;
}

// Content refused on its way to a work file says why (too large, or not
// enough free space); content held in memory needs no free space.
TEST_F(TransactionsTest, SizeAndSpaceLimitsSayWhy) {
  struct Case {
    const char* what;
    uint64_t maxSize;
    uint64_t freeLimit;
    size_t size;
    uint16_t code;
    const char* text;
  } cases[] = {
      {"too large, on disk", kInMemoryContentLimit, 0, kInMemoryContentLimit + 1, scip::SRC_ERROR, kTextTooLarge},
      {"disk full", UINT64_MAX, UINT64_MAX / 2, kInMemoryContentLimit + 1, scip::SRC_ERROR, kTextNoSpace},
      {"disk full, content in memory", UINT64_MAX, UINT64_MAX / 2, 1000, scip::SRC_VALID, "Clean"},
  };
  auto c = Connect();
  uint32_t tid = 400;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    {
      std::lock_guard<std::mutex> g(host.lock);
      host.s.maxContentSize = k.maxSize;
      host.s.workDirFreeSpaceLimit = k.freeLimit;
    }
    Outcome o = Network(*c, ++tid, 0, scip::kReturnNever, std::string(k.size, 'x'));
    ASSERT_TRUE(o.gotResult);
    EXPECT_EQ(o.result.code, k.code);
    EXPECT_EQ(o.result.text, k.text);
  }
  FinishJobs();
  EXPECT_TRUE(std::filesystem::is_empty(m_root / "work"));
}

TEST_F(TransactionsTest, OversizedContentGivesAnErrorResult) {
  host.s.maxContentSize = 1000;
  auto c = Connect();
  Outcome o = Network(*c, 9, 0, scip::kReturnNever, std::string(200000, 'x'));
  ASSERT_TRUE(o.gotResult);
  EXPECT_EQ(o.result.code, scip::SRC_ERROR);
  EXPECT_EQ(o.result.text, kTextTooLarge);
  // The connection goes on.
  Outcome next = Network(*c, 10, 0, scip::kReturnNever, std::string(1000, 'x'));
  ASSERT_TRUE(next.gotResult);
  EXPECT_EQ(next.result.code, scip::SRC_VALID);
}

TEST_F(TransactionsTest, ReceiveTimeoutGivesErrorAndAlert) {
  host.s.recvTimeoutSec = 1;
  auto c = Connect();
  c->send(Validation(11, 0, scip::kReturnNever, "a.txt"));
  ASSERT_EQ(c->read().size(), scip::kValidationResponseLength);
  Result r;
  Bytes m = c->read();
  ASSERT_TRUE(ParseResult(m, r)) << m.size();
  EXPECT_EQ(r.tid, 11u);
  EXPECT_EQ(r.code, scip::SRC_ERROR);
  std::lock_guard<std::mutex> g(host.lock);
  auto at = std::find(host.alerts.begin(), host.alerts.end(), 1209);
  ASSERT_NE(at, host.alerts.end());
  EXPECT_EQ(host.alertArgs[static_cast<size_t>(at - host.alerts.begin())],
            std::vector<std::string>{"Socket error 10060. Connection timed out."});
}

// Every failed transfer ends in an error result that says why, and a
// trickling sender is cut off at the transfer deadline.
TEST_F(TransactionsTest, FailedTransfersSayWhy) {
  host.s.recvTimeoutSec = 2;
  host.s.transferDeadlineSec = 2;
  // Content past 512 bytes goes to a work file.
  host.s.inMemoryLimit = 512;
  enum class Act { NeverConnect, ResetMidway, DiskRefuses, Trickle };
  struct Case {
    const char* what;
    Act act;
    const char* reason;  // part of the result text
  };
  const Case cases[] = {
      {"no data connection", Act::NeverConnect, "No data connection"},
      {"reset in the middle of the content", Act::ResetMidway, "connection failed"},
      {"work file cannot be written", Act::DiskRefuses, "Cannot write the work file"},
      {"one byte at a time past the deadline", Act::Trickle, "not whole within 2 secs"},
  };
  auto c = Connect();
  uint32_t tid = 900;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c->send(Validation(++tid, 0, scip::kReturnNever, "a.txt"));
    Bytes resp = c->read();
    ASSERT_EQ(resp.size(), scip::kValidationResponseLength);
    const uint16_t in = PortLE(resp, 20);
    Bytes m;
    EXPECT_TRUE(velmoran::test::ListensOn(getpid(), in));  // the server is this process
    int d = k.act == Act::NeverConnect ? -1 : ConnectFrom("127.0.0.1", in);
    if (k.act == Act::ResetMidway) {
      SendAll(d, std::string(100000, 'r'));
      // Once the server took the connection (it stops listening then).
      for (int i = 0; i < 2000 && velmoran::test::ListensOn(getpid(), in); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      linger hard{1, 0};
      setsockopt(d, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
      ::close(d);
      d = -1;
    } else if (k.act == Act::DiskRefuses) {
      // The work file may not grow past 1 KB while this content arrives.
      rlimit before{};
      getrlimit(RLIMIT_FSIZE, &before);
      auto oldHandler = signal(SIGXFSZ, SIG_IGN);
      rlimit small = before;
      small.rlim_cur = 1024;
      setrlimit(RLIMIT_FSIZE, &small);
      SendAll(d, std::string(200000, 'w'));
      ::shutdown(d, SHUT_WR);
      m = c->read();
      setrlimit(RLIMIT_FSIZE, &before);
      signal(SIGXFSZ, oldHandler);
    } else if (k.act == Act::Trickle) {
      // Each byte comes well within the receive time-out.
      for (int i = 0; i < 40 && m.empty(); ++i) {
        ::send(d, "t", 1, MSG_NOSIGNAL);
        m = c->read(250);
      }
    }
    if (m.empty()) m = c->read();
    if (d >= 0) ::close(d);
    Result r;
    ASSERT_TRUE(ParseResult(m, r)) << m.size();
    EXPECT_EQ(r.tid, tid);
    EXPECT_EQ(r.code, scip::SRC_ERROR);
    EXPECT_NE(r.text.find(k.reason), std::string::npos) << r.text;
  }
}

// Reads one whole message from `fd` into `m` within `limitMs`; its length,
// or 0 when none came whole (plain system calls, for a forked child).
void Say(int fd, const char* line) {
  if (::write(fd, line, std::strlen(line)) < 0) _exit(9);
}

// The tricklers of TricklersDoNotStarveOthers, in a child of another
// account: each of `connections` control connections asks for
// `perConnection` network-mode scans (the messages in `validations`), and
// every data connection gets one byte per tick read from `ticks`. Reports
// "ready", "tick" after the bytes of each tick went out, and "result <code>
// <text>" per result, as lines on `report`; ends at the end of `ticks`.
int RunTricklers(uint16_t port, const Bytes& interaction, const std::vector<Bytes>& validations, int connections,
                 int ticks, int report) {
  constexpr int kMaxConnections = 16;
  constexpr size_t kMaxData = 64;
  pollfd control[kMaxConnections + 1] = {};
  int data[kMaxData];
  size_t dataCount = 0;
  uint8_t m[4096];
  control[0] = {ticks, POLLIN, 0};
  if (connections > kMaxConnections) return 6;
  const size_t perConnection = validations.size() / static_cast<size_t>(connections);
  for (int i = 0; i < connections; ++i) {
    int c = ConnectFrom("127.0.0.1", port);
    if (c < 0 || ::send(c, interaction.data(), interaction.size(), MSG_NOSIGNAL) < 0 ||
        ReadMessageInto(c, m, sizeof(m), 20000) == 0)
      return 2;
    for (size_t k = 0; k < perConnection; ++k) {
      const Bytes& v = validations[static_cast<size_t>(i) * perConnection + k];
      if (::send(c, v.data(), v.size(), MSG_NOSIGNAL) < 0 ||
          ReadMessageInto(c, m, sizeof(m), 20000) != scip::kValidationResponseLength || dataCount == kMaxData)
        return 3;
      int d = ConnectFrom("127.0.0.1", static_cast<uint16_t>(m[20] | m[21] << 8));
      if (d < 0) return 4;
      data[dataCount++] = d;
    }
    control[i + 1] = {c, POLLIN, 0};
  }
  Say(report, "ready\n");
  for (;;) {
    if (::poll(control, static_cast<nfds_t>(connections + 1), -1) < 0) return 5;
    if (control[0].revents) {
      char tick;
      if (::read(ticks, &tick, 1) <= 0) return 0;
      for (size_t i = 0; i < dataCount; ++i) ::send(data[i], "t", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      Say(report, "tick\n");
    }
    for (int i = 1; i <= connections; ++i) {
      if (!control[i].revents) continue;
      const size_t n = ReadMessageInto(control[i].fd, m, sizeof(m), 1000);
      if (n == 0) {
        control[i].fd = -1;  // closed: no longer watched
        continue;
      }
      if (n < 18 || (m[6] << 8 | m[7]) != 5) continue;
      char line[300];
      const int textLength = std::max(0, std::min<int>(m[16] << 8 | m[17], static_cast<int>(n) - 18) - 1);
      std::snprintf(line, sizeof(line), "result %u %.*s\n", static_cast<unsigned>(m[14] << 8 | m[15]),
                    std::min(textLength, 250), reinterpret_cast<const char*>(m + 18));
      Say(report, line);
    }
  }
}

// The lines a child writes to a pipe, one at a time.
struct LineReader {
  int fd;
  std::string buffer;
  // False when no whole line came within the limit (real time).
  bool next(std::string& line, int limitMs = 20000) {
    for (;;) {
      size_t end = buffer.find('\n');
      if (end != std::string::npos) {
        line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        return true;
      }
      pollfd p{fd, POLLIN, 0};
      char chunk[512];
      ssize_t r = ::poll(&p, 1, limitMs) == 1 ? ::read(fd, chunk, sizeof(chunk)) : 0;
      if (r <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(r));
    }
  }
};

// Twelve connections of another account ask for three scans each and
// trickle one byte every 5 s into every transfer: they hold their share of
// the pool (half of its 10 threads) and queue 31 more transactions. A normal
// client's scan is answered within 60 s on the clock: it finds a thread the
// tricklers may not take, and the trickled transfers are cut once a window
// after the grace period falls below the minimum rate. Every trickled
// transfer ends with an error result that says why. The clock is driven, so
// this takes a second or two.
TEST_F(TransactionsTest, TricklersDoNotStarveOthers) {
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to act as another account";
  constexpr int kConnections = 12, kPerConnection = 3, kTrickled = kConnections * kPerConnection;
  constexpr int kThreads = 10, kShare = kThreads * static_cast<int>(kDefaultPoolSharePerPeer) / 100;
  // The pool as the daemon makes it with its defaults.
  nv_thread_pool* pool = nv_thread_pool_create(5, kThreads, 0);
  nv_thread_pool_set_peer_share(pool, kDefaultPoolSharePerPeer);
  {
    std::lock_guard<std::mutex> g(host.lock);
    std::swap(host.p, pool);
  }
  nv_thread_pool_destroy(pool);
  const Bytes interaction = test::Interaction(0x106, 1, "trickler");
  std::vector<Bytes> validations;
  for (int i = 0; i < kTrickled; ++i) validations.push_back(Validation(1000 + i, 0, scip::kReturnNever, "t.txt"));
  int ticks[2], report[2];
  ASSERT_EQ(pipe2(ticks, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  plat::TestClock clock;
  velmoran::test::OtherAccountChild tricklers;
  ASSERT_TRUE(tricklers.Start(velmoran::test::kOtherAccount, [&] {
    ::close(ticks[1]);
    ::close(report[0]);
    return RunTricklers(server->port, interaction, validations, kConnections, ticks[0], report[1]);
  }));
  ::close(ticks[0]);
  ::close(report[1]);
  LineReader from{report[0], {}};
  std::string line;
  ASSERT_TRUE(from.next(line)) << "the tricklers did not start";
  ASSERT_EQ(line, "ready");
  ASSERT_TRUE(velmoran::test::Eventually([&] {
    nv_thread_pool_stats st = nv_thread_pool_get_stats(host.pool());
    return st.queued == kTrickled - kShare;
  }));

  auto c = Connect();
  c->send(Validation(1, 0, scip::kReturnNever, "mail.eml"));
  Bytes resp = c->read();
  ASSERT_EQ(resp.size(), scip::kValidationResponseLength);
  int d = ConnectFrom("127.0.0.1", PortLE(resp, 20));
  ASSERT_GE(d, 0);
  SendAll(d, "hello, world\n");
  ::shutdown(d, SHUT_WR);
  const uint64_t asked = clock.Now();

  Result normal;
  uint64_t answeredAfterMs = 0;
  std::vector<Result> trickled;
  for (int step = 0; step < 200 && (answeredAfterMs == 0 || trickled.size() < kTrickled); ++step) {
    clock.Advance(5000);
    ASSERT_EQ(::write(ticks[1], "t", 1), 1);
    // The results that came meanwhile, up to the tick's bytes.
    while (from.next(line) && line != "tick") {
      Result r;
      std::istringstream in(line.substr(line.find(' ') + 1));
      in >> r.code;
      std::getline(in >> std::ws, r.text);
      trickled.push_back(r);
    }
    ASSERT_EQ(line, "tick");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (answeredAfterMs == 0 && !c->nothingPending()) {
      ASSERT_TRUE(ParseResult(c->read(), normal));
      answeredAfterMs = clock.Now() - asked;
    }
  }
  ::close(ticks[1]);
  ::close(d);
  EXPECT_EQ(tricklers.Wait(), 0);
  ::close(report[0]);

  ASSERT_GT(answeredAfterMs, 0u) << "the normal client was not answered";
  EXPECT_LE(answeredAfterMs, 60000u);
  EXPECT_EQ(normal.code, scip::SRC_VALID);
  EXPECT_EQ(normal.text, "Clean");
  EXPECT_EQ(trickled.size(), static_cast<size_t>(kTrickled));
  for (const Result& r : trickled) {
    EXPECT_EQ(r.code, scip::SRC_ERROR);
    EXPECT_NE(r.text.find("The content arrived too slowly:"), std::string::npos) << r.text;
  }
  EXPECT_TRUE(host.sawAlert(1209));
}

// Another account holds as many control connections as one host may have
// (local clients all come from 127.0.0.x): its next one is refused, and a
// client of this account still connects and scans.
TEST_F(TransactionsTest, AnAccountHoldingItsConnectionsDoesNotShutOutOthers) {
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to act as another account";
  constexpr int kPerHost = 3;
  server->flood.changeOptions(1000, kPerHost);
  const Bytes interaction = test::Interaction(0x106, 1, "hog");
  const uint16_t port = server->port;
  int hold[2], report[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  velmoran::test::OtherAccountChild hog;
  ASSERT_TRUE(hog.Start(velmoran::test::kOtherAccount, [&] {
    ::close(hold[1]);
    ::close(report[0]);
    uint8_t m[4096];
    // One more than it may have: the last one is closed unanswered.
    for (int i = 0; i <= kPerHost; ++i) {
      const int c = ConnectFrom("127.0.0.1", port);
      if (c < 0 || ::send(c, interaction.data(), interaction.size(), MSG_NOSIGNAL) < 0) return 2;
      const bool answered = ReadMessageInto(c, m, sizeof(m), 20000) != 0;
      if (answered != (i < kPerHost)) return 3;
    }
    Say(report[1], "holding\n");
    char end;
    return ::read(hold[0], &end, 1) >= 0 ? 0 : 4;  // holds them until the test ends
  }));
  ::close(hold[0]);
  ::close(report[1]);
  LineReader from{report[0], {}};
  std::string line;
  EXPECT_TRUE(from.next(line) && line == "holding") << line;

  auto c = Connect();
  Outcome clean = Network(*c, 1, 0, scip::kReturnNever, "hello, world\n");
  EXPECT_TRUE(clean.gotResult);
  EXPECT_EQ(clean.result.text, "Clean");
  ::close(hold[1]);
  EXPECT_EQ(hog.Wait(), 0);
  ::close(report[0]);
}

TEST_F(TransactionsTest, DropDuringScanEndsWithoutResult) {
  auto c = Connect();
  c->send(Validation(20, 0, scip::kReturnAlways, "slow.bin"));
  Bytes resp = c->read();
  ASSERT_EQ(resp.size(), scip::kValidationResponseLength);
  int d = ConnectFrom("127.0.0.1", PortLE(resp, 20));
  SendAll(d, "SLOW content");
  ::shutdown(d, SHUT_WR);
  ASSERT_TRUE(scanner.waitSlowStarted());
  c->send(test::Drop(20));
  // The next result on the connection belongs to the next transaction.
  Outcome o = Network(*c, 21, 0, scip::kReturnNever, "fine");
  ::close(d);
  ASSERT_TRUE(o.gotResult);
  EXPECT_EQ(o.result.tid, 21u);
  std::lock_guard<std::mutex> g(scanner.lock);
  EXPECT_TRUE(scanner.slowSawDrop);
}

// Local mode: the same verdicts and cleaned content by file and by shared
// memory. The server scans its own copy of the client's object: in memory,
// or past the memory limit in an unnamed work file, both offered to the
// engines in place, or in a named work file (where O_TMPFILE is not used),
// which is read and removed once the object is answered.
TEST_F(TransactionsTest, LocalModeByFileAndSharedMemory) {
  const std::string dirty = "head " + TestFile() + " tail";
  struct Case {
    const char* what;
    std::string content;
    uint16_t scanType;
    uint16_t code;
    std::string after;  // content after the scan, when returned
  };
  const Case cases[] = {
      {"clean", "plain text", 0, scip::SRC_VALID, "plain text"},
      {"infected", dirty, 0, scip::SRC_INFECTED, ""},
      {"cured", dirty, scip::kScanTypeDisinfect, scip::SRC_CURED, "head  tail"},
  };
  struct Copy {
    uint64_t inMemoryLimit;
    bool named;
  };
  uint32_t tid = 300;
  for (const Copy& copy : {Copy{kInMemoryContentLimit, false}, Copy{8, false}, Copy{8, true}}) {
    {
      std::lock_guard<std::mutex> g(host.lock);
      host.s.inMemoryLimit = copy.inMemoryLimit;
    }
    test::g_workFilesWithoutTmpfile = copy.named;
    for (uint16_t mode : {scip::kLocalFiles, scip::kLocalSharedMemory}) {
      auto c = Connect(mode);
      for (const Case& k : cases) {
        SCOPED_TRACE(std::string(mode == scip::kLocalFiles ? "file " : "shm ") + k.what + ", memory limit " +
                     std::to_string(copy.inMemoryLimit) + (copy.named ? ", named work file" : ""));
        ++tid;
        c->send(Validation(tid, k.scanType, scip::kReturnCleanOrCured, "x.txt"));
        ASSERT_EQ(c->read().size(), scip::kValidationResponseLength);
        std::string name;
        plat::Handle mapping = nullptr;
        void* view = nullptr;
        bool sawNamed = false;
        scanner.onScan = [&] { sawNamed = !std::filesystem::is_empty(m_root / "work"); };
        if (mode == scip::kLocalFiles) {
          name = (m_root / "spool" / ("f" + std::to_string(tid))).string();
          std::ofstream(name, std::ios::binary) << k.content;
          c->send(Local(tid, scip::kLocalKindFile, 0, name));
        } else {
          name = std::string(kSharedMemoryPrefix) + std::to_string(tid);
          mapping = plat::CreateFileMapping(name, 4096);
          ASSERT_TRUE(mapping);
          view = plat::MapViewOfFile(mapping);
          std::memcpy(view, k.content.data(), k.content.size());
          c->send(Local(tid, scip::kLocalKindSharedMemory, static_cast<uint32_t>(k.content.size()), name));
        }
        Result r;
        ASSERT_TRUE(ParseResult(c->read(), r));
        scanner.onScan = nullptr;
        EXPECT_EQ(r.code, k.code);
        EXPECT_EQ(sawNamed, copy.named);
        {
          std::lock_guard<std::mutex> g(scanner.lock);
          EXPECT_EQ(scanner.lastInPlace, !copy.named);
        }
        if (!k.after.empty()) {
          Bytes m = c->read();
          ASSERT_GE(m.size(), 24u);
          EXPECT_EQ(Get16(m, 6), 100);
          uint32_t size = Get32(m, 16);
          EXPECT_EQ(size, k.after.size());
          std::string now;
          if (mode == scip::kLocalFiles) {
            std::ifstream f(name, std::ios::binary);
            now.assign(std::istreambuf_iterator<char>(f), {});
          } else {
            now.assign(static_cast<const char*>(view), size);
          }
          EXPECT_EQ(now, k.after);
        }
        if (view) plat::UnmapViewOfFile(view);
        if (mapping) plat::CloseHandle(mapping);
        EXPECT_TRUE(velmoran::test::Eventually([&] { return std::filesystem::is_empty(m_root / "work"); }));
      }
      // Everything was answered in order: no LocalMessage is left over.
      EXPECT_TRUE(c->nothingPending());
    }
  }
  test::g_workFilesWithoutTmpfile = false;
  // The client's own files stay.
  EXPECT_TRUE(std::filesystem::exists(m_root / "spool" / "f301"));
}

TEST_F(TransactionsTest, LocalNamesOutsideTheRulesAreRefused) {
  std::filesystem::create_directories(m_root / "elsewhere");
  std::ofstream(m_root / "elsewhere" / "f") << "data";
  std::ofstream(m_root / "spool" / "ok") << "data";
  std::filesystem::create_symlink(m_root / "elsewhere" / "f", m_root / "spool" / "link");
  std::filesystem::create_directories(m_root / "spool" / "sub");
  const std::string spool = (m_root / "spool").string();
  struct Case {
    uint16_t kind;
    std::string name;
  };
  const Case cases[] = {
      {scip::kLocalKindFile, (m_root / "elsewhere" / "f").string()},
      {scip::kLocalKindFile, spool + "/link"},
      {scip::kLocalKindFile, spool + "/sub/../ok"},
      {scip::kLocalKindFile, spool + "//ok"},
      {scip::kLocalKindFile, "spool/ok"},
      {scip::kLocalKindFile, "*12345678*.txt"},
      {scip::kLocalKindFile, spool + "/sub"},
      {scip::kLocalKindFile, spool},
      {scip::kLocalKindSharedMemory, "OTHER_SECTION"},
      {scip::kLocalKindSharedMemory, "*140737488355328*.tmp"},
      {scip::kLocalKindSharedMemory, std::string(kSharedMemoryPrefix) + "../x"},
      {2, spool + "/ok"},  // neither a file nor shared memory
  };
  auto c = Connect(scip::kLocalSharedMemory);
  uint32_t tid = 500;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++tid;
    c->send(Validation(tid, 0, scip::kReturnNever, "x.txt"));
    ASSERT_EQ(c->read().size(), scip::kValidationResponseLength);
    c->send(Local(tid, k.kind, 0, k.name));
    Result r;
    ASSERT_TRUE(ParseResult(c->read(), r));
    EXPECT_EQ(r.tid, tid);
    EXPECT_EQ(r.code, scip::SRC_ERROR);
    EXPECT_EQ(r.text, "Internal error");
  }
  // The one good name is taken.
  ++tid;
  c->send(Validation(tid, 0, scip::kReturnNever, "x.txt"));
  ASSERT_EQ(c->read().size(), scip::kValidationResponseLength);
  c->send(Local(tid, scip::kLocalKindFile, 0, spool + "/ok"));
  Result r;
  ASSERT_TRUE(ParseResult(c->read(), r));
  EXPECT_EQ(r.code, scip::SRC_VALID);
}

// Where this account keeps its object `name` (its place made when missing).
std::string PathInOwnPlace(const std::string& name) {
  const plat::named::Place place(geteuid(), true);
  return plat::named::ObjectPath(name, geteuid()).string();
}

// A section made by hand, as a hostile client can: its header says what the
// client likes, and the client may hold its lock or cut it short.
class RawSection {
 public:
  RawSection(const std::string& name, size_t dataBytes, uint64_t declared, const std::string& content)
      : m_path(PathInOwnPlace(name)) {
    using plat::named::kHeaderBytes;
    m_fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(m_fd, 0);
    EXPECT_EQ(ftruncate(m_fd, static_cast<off_t>(kHeaderBytes + dataBytes)), 0);
    void* base = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    EXPECT_NE(base, MAP_FAILED);
    m_header = static_cast<plat::named::Header*>(base);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&m_header->guard, &a);
    pthread_mutex_init(&m_header->owned, &a);
    pthread_mutexattr_destroy(&a);
    m_header->kind = static_cast<uint32_t>(plat::named::SegKind::Mapping);
    m_header->dataSize = declared;
    m_header->openers[0] = {getpid(), 1};
    m_header->magic.store(0x4E4D4456u);  // the platform's mark of a finished header
    EXPECT_EQ(pwrite(m_fd, content.data(), content.size(), kHeaderBytes), static_cast<ssize_t>(content.size()));
  }
  ~RawSection() {
    if (m_locked) pthread_mutex_unlock(&m_header->guard);
    munmap(m_header, plat::named::kHeaderBytes);
    ::close(m_fd);
    unlink(m_path.c_str());
  }
  void holdLock() { m_locked = pthread_mutex_lock(&m_header->guard) == 0; }
  void cutTo(size_t dataBytes) { ASSERT_EQ(ftruncate(m_fd, static_cast<off_t>(plat::named::kHeaderBytes + dataBytes)), 0); }
  void giveTo(uid_t account) { ASSERT_EQ(fchown(m_fd, account, account), 0); }

 private:
  std::string m_path;  // where the client's account keeps its objects
  int m_fd = -1;
  plat::named::Header* m_header = nullptr;
  bool m_locked = false;
};

// Sections that lie about their size, shrink under the scan, are held locked
// or belong to another account: each gets an answer, none stops the server.
TEST_F(TransactionsTest, HostileSectionsAreAnsweredAndServingGoesOn) {
  const std::string text(4096, 'p');
  struct Case {
    const char* what;
    uint64_t declared;
    std::function<void(RawSection&)> attack;
    uint16_t code;
    const char* reason;  // part of the result text
    uint64_t inMemoryLimit = kInMemoryContentLimit;
    uint64_t maxContentSize = TransactionSettings{}.maxContentSize;
    uint64_t workDirFreeSpaceLimit = 0;
  };
  auto cutDuringTheScan = [&](RawSection& r) { scanner.onScan = [&r] { r.cutTo(100); }; };
  const Case cases[] = {
      {"size beyond the section", uint64_t{1} << 30, nullptr, scip::SRC_ERROR, "fewer bytes than its header"},
      // A section whose copy would pass the largest content, or the free
      // space the working directory keeps, is scanned where it lies.
      {"shrinks during the scan, too large for a copy", 4096, cutDuringTheScan, scip::SRC_ERROR, "shrank", 1024, 2048},
      {"shrinks during the scan, no room for a copy", 4096, cutDuringTheScan, scip::SRC_ERROR, "shrank", 1024,
       TransactionSettings{}.maxContentSize, uint64_t{1} << 62},
      // Any other was read whole before the scan, into memory or a work
      // file: its bytes are scanned.
      {"shrinks during the scan of its copy", 4096, cutDuringTheScan, scip::SRC_VALID, "Clean"},
      {"shrinks during the scan of its copy in a work file", 4096, cutDuringTheScan, scip::SRC_VALID, "Clean", 1024},
      {"lock held by the client", 4096, [](RawSection& r) { r.holdLock(); }, scip::SRC_VALID, "Clean"},
      {"another account's section", 4096, [](RawSection& r) { r.giveTo(65534); }, scip::SRC_ERROR, "another account"},
  };
  auto c = Connect(scip::kLocalSharedMemory);
  uint32_t tid = 700;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ++tid;
    const std::string name = std::string(kSharedMemoryPrefix) + "raw" + std::to_string(tid);
    RawSection section(name, text.size(), k.declared, text);
    if (k.attack) k.attack(section);
    {
      std::lock_guard<std::mutex> g(host.lock);
      host.s.inMemoryLimit = k.inMemoryLimit;
      host.s.maxContentSize = k.maxContentSize;
      host.s.workDirFreeSpaceLimit = k.workDirFreeSpaceLimit;
    }
    c->send(Validation(tid, 0, scip::kReturnNever, "x.txt"));
    ASSERT_EQ(c->read().size(), scip::kValidationResponseLength);
    c->send(Local(tid, scip::kLocalKindSharedMemory, 0, name));
    Result r;
    ASSERT_TRUE(ParseResult(c->read(), r));
    scanner.onScan = nullptr;
    EXPECT_EQ(r.tid, tid);
    EXPECT_EQ(r.code, k.code);
    EXPECT_NE(r.text.find(k.reason), std::string::npos) << r.text;
  }
  // A well-made section of the client is still scanned.
  ++tid;
  const std::string name = std::string(kSharedMemoryPrefix) + std::to_string(tid);
  plat::Handle mapping = plat::CreateFileMapping(name, 4096);
  ASSERT_TRUE(mapping);
  c->send(Validation(tid, 0, scip::kReturnNever, "x.txt"));
  ASSERT_EQ(c->read().size(), scip::kValidationResponseLength);
  c->send(Local(tid, scip::kLocalKindSharedMemory, 10, name));
  Result r;
  ASSERT_TRUE(ParseResult(c->read(), r));
  EXPECT_EQ(r.code, scip::SRC_VALID);
  plat::CloseHandle(mapping);
}

}  // namespace
}  // namespace nvavsd
