// The nvavsd program under one account's flood of bombs: the account holds
// no more than its share of the pool and of the engines' scratch folder, so
// the scans of other accounts are answered in their normal time; its own
// requests end in the limit outcome or "try later", each within the scan
// time-out of its arrival. And the unconfigured server serves this
// machine's loopback peers alone, until an administrator lists others.
//
// Another account is played by forked children (other_account.h); a peer
// on a non-loopback address by a network namespace of the test's own with
// 192.0.2.1 besides loopback: the server sees the peer's address as it
// would see another host's, and nothing leaves the namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/scan/protocol/policy_oids.h"
#include "lib/scan/protocol/scip_messages.h"
#include "platform/registry/registry.h"
#include "scan-server/engines/scratch_folder.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/foreign_scans.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scan_server_process.h"
#include "tests/support/scip/scip_test_client.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace nvavsd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmoran::test::ForeignScans;

// The attacking account, and another unprivileged one.
constexpr uid_t kAttacker = velmoran::test::kOtherAccount;
constexpr uid_t kOtherUser = 1;
// How much later than on the idle server another account's answer may come.
constexpr uint64_t kMarginMs = 5000;

// A zip of three members of 90 MB of zeros, as a hostile account sends it:
// the server unpacks most of it before the limit stops it.
const std::string& Bomb() {
  static const std::string bomb = [] {
    const std::string zeros(size_t{90} << 20, '\0');
    return velmoran::containers::test::MakeArchive("zip", {{"a.bin", zeros}, {"b.bin", zeros}, {"c.bin", zeros}});
  }();
  return bomb;
}

// The same zeros cut into 4 MB members: libclamav, which can be stopped
// only between the objects it takes out, stops within one member's unpacking
// of its deadline, however busy the machine, so the answer's time shows when
// the deadline started.
const std::string& SlicedBomb() {
  static const std::string bomb = [] {
    const std::string zeros(size_t{4} << 20, '\0');
    std::vector<velmoran::containers::test::Entry> members;
    for (int i = 0; i < 64; ++i) members.push_back({"m" + std::to_string(i) + ".bin", zeros});
    return velmoran::containers::test::MakeArchive("zip", members);
  }();
  return bomb;
}

struct Answer {
  bool received = false;
  uint16_t code = 0xFFFF;
  std::string text;
  uint64_t ms = 0;
};

class ScanServerShares : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to act as another account";
  }

  // Starts the agent and the server on the test's root with `policy` set
  // first, tracing the scratch shares to m_trace.
  void Start(const std::vector<std::pair<std::string, std::string>>& policy) {
    plat::reg::Key debug;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine,
                                     "SOFTWARE\\Quillet\\Norvane\\Talmire\\Debug\\nvavsd", debug),
              ERROR_SUCCESS);
    ASSERT_EQ(debug.SetDword("DebugOutput", 1), ERROR_SUCCESS);
    ASSERT_EQ(debug.SetDword("DebugLevel", 3), ERROR_SUCCESS);
    ASSERT_EQ(debug.SetString("DebugInclude", "engines"), ERROR_SUCCESS);
    ASSERT_EQ(debug.SetString("DebugLogFile", m_trace.string()), ERROR_SUCCESS);
    m_server = std::make_unique<velmoran::test::ScanServerProcess>(
        velmoran::test::ScanServerPrograms{NVMA_BINARY, NVMACTL_BINARY, NVAVSD_BINARY}, m_root.path());
    ASSERT_TRUE(m_server->StartAgent());
    for (const auto& [oid, value] : policy) ASSERT_EQ(m_server->Ctl({"policy", "set", oid, value}), 0) << oid;
    ASSERT_TRUE(m_server->Start());
  }

  // The trace from `from` on.
  std::string TraceSince(size_t from) {
    std::ifstream in(m_trace, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return from < text.size() ? text.substr(from) : std::string();
  }
  size_t TraceSize() {
    std::error_code ec;
    const auto n = fs::file_size(m_trace, ec);
    return ec ? 0 : static_cast<size_t>(n);
  }

  // One network-mode scan from this (root's) process, timed from its
  // validation request to its result.
  Answer Scan(const std::string& content, const std::string& object, uint32_t tid) {
    Answer a;
    test::RawClient c(m_server->port());
    if (!c.ok() || !c.send(test::Interaction(0x106, 1, "itest")) || c.read().size() < 14) return a;
    const auto asked = Clock::now();
    c.send(test::Validation(0x106, tid, scip::kReturnNever, object));
    test::Bytes resp = c.read();
    if (resp.size() != scip::kValidationResponseLength) return a;
    const int d = velmoran::test::ConnectLoopback(static_cast<uint16_t>(resp.at(20) | resp.at(21) << 8));
    if (d < 0) return a;
    for (size_t off = 0; off < content.size();) {
      const ssize_t w = ::send(d, content.data() + off, content.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::shutdown(d, SHUT_WR);
    test::Bytes m = c.read(600000);
    ::close(d);
    a.ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
    if (m.size() < 18 || test::Get16(m, 6) != 5) return a;
    a.code = test::Get16(m, 14);
    const uint16_t n = test::Get16(m, 16);
    if (n > 0 && m.size() >= 18u + n) a.text.assign(m.begin() + 18, m.begin() + 18 + n - 1);
    a.received = true;
    return a;
  }

  // `count` scans of `content` sent at once as `account`, from `from`.
  std::unique_ptr<ForeignScans> Scans(size_t count, const std::string& content, const std::string& object,
                                      const std::string& from = "127.0.0.1") {
    std::vector<std::vector<uint8_t>> validations;
    for (size_t i = 0; i < count; ++i)
      validations.push_back(test::Validation(0x106, static_cast<uint32_t>(i + 1), scip::kReturnNever, object));
    return std::make_unique<ForeignScans>(m_server->port(), test::Interaction(0x106, 1, "itest"),
                                          std::move(validations), std::vector<std::string>(count, content), from);
  }

  velmoran::test::TempRoot m_root;
  fs::path m_trace = m_root.path() / "nvavsd-trace.log";
  std::unique_ptr<velmoran::test::ScanServerProcess> m_server;
};

// One account sends 11, then 30 bombs at once. Once it holds its share of
// the scratch folder, root's (the mail path's) clean and infected scans and
// another account's clean scan are answered within a few seconds of their
// time on the idle server, with the right verdicts; every bomb ends in the
// limit outcome or a failure the scanners answer "try later", never clean.
TEST_F(ScanServerShares, OneAccountsBombsLeaveOthersTheirScans) {
  Start({{oid::kMaxScanTimeout, "3000"}});  // 30 s: a bomb never takes longer
  const std::string clean = std::string(1000, 'c') + "\n";
  const std::string infected = scanfw::StandardTestFile();
  const Answer idleClean = Scan(clean, "note.txt", 1), idleInfected = Scan(infected, "sample.com", 2);
  ASSERT_TRUE(idleClean.received && idleInfected.received);
  ASSERT_EQ(idleClean.text, "Clean");
  ASSERT_EQ(idleInfected.code, scip::SRC_INFECTED);
  // A request of the attacker waits for a share: it holds all it may (the
  // trace keeps the moment, however soon its bombs end).
  const std::string waits = "Engine scratch share for account " + std::to_string(kAttacker) + " waits: ";
  const std::string atShare = ", " + std::to_string(kEngineScanSharesPerPeer) + " by it";
  for (const size_t bombs : {size_t{11}, size_t{30}}) {
    SCOPED_TRACE(testing::Message() << bombs << " bombs");
    const size_t traced = TraceSize();
    auto attack = Scans(bombs, Bomb(), "bomb.zip");
    ASSERT_TRUE(attack->Start(kAttacker));
    std::string waiting;
    ASSERT_TRUE(velmoran::test::Eventually(
        [&] {
          std::istringstream lines(TraceSince(traced));
          for (std::string line; std::getline(lines, line);)
            if (line.find(waits) != std::string::npos) return waiting = line, true;
          return false;
        },
        std::chrono::minutes(2)))
        << TraceSince(traced);
    EXPECT_NE(waiting.find(atShare), std::string::npos) << waiting;

    const Answer c = Scan(clean, "note.txt", 3), i = Scan(infected, "sample.com", 4);
    auto other = Scans(1, clean, "note.txt");
    ASSERT_TRUE(other->Start(kOtherUser));
    const std::vector<ForeignScans::Result> others = other->All();
    std::cout << "idle: clean " << idleClean.ms << " ms, infected " << idleInfected.ms << " ms; beside " << bombs
              << " bombs: clean " << c.ms << " ms, infected " << i.ms << " ms, another account's clean "
              << (others.empty() ? 0 : others[0].ms) << " ms\n";
    EXPECT_TRUE(c.received);
    EXPECT_EQ(c.text, "Clean");
    EXPECT_LE(c.ms, idleClean.ms + kMarginMs);
    EXPECT_TRUE(i.received);
    EXPECT_EQ(i.code, scip::SRC_INFECTED);
    EXPECT_EQ(i.text, scanfw::kTestFileDetection);
    EXPECT_LE(i.ms, idleInfected.ms + kMarginMs);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_TRUE(others[0].answered) << others[0].text;
    EXPECT_EQ(others[0].text, "Clean");
    EXPECT_LE(others[0].ms, idleClean.ms + kMarginMs);
    EXPECT_EQ(other->Wait(), 0);

    const std::vector<ForeignScans::Result> results = attack->All();
    EXPECT_EQ(results.size(), bombs);
    for (const ForeignScans::Result& r : results) {
      EXPECT_TRUE(r.answered) << r.text;
      EXPECT_TRUE(r.code == scip::SRC_SUSPICIOUS || r.code == scip::SRC_ERROR) << r.code << " " << r.text;
    }
    EXPECT_EQ(attack->Wait(), 0);
  }
}

// With Max Scan Timeout at 5 s, 30 bombs of one account sent at once are
// each answered within the time-out plus a margin of the request's arrival,
// whatever they waited for (a thread, a share of the scratch folder): had
// the deadline started after those waits, the last answers would come
// several time-outs late.
TEST_F(ScanServerShares, EveryAnswerComesWithinTheScanTimeoutOfItsArrival) {
  constexpr uint64_t kTimeoutMs = 5000;
  Start({{oid::kMaxScanTimeout, std::to_string(kTimeoutMs / 10)}});
  auto attack = Scans(30, SlicedBomb(), "bomb.zip");
  ASSERT_TRUE(attack->Start(kAttacker));
  const std::vector<ForeignScans::Result> results = attack->All();
  EXPECT_EQ(results.size(), 30u);
  uint64_t latest = 0;
  for (const ForeignScans::Result& r : results) {
    EXPECT_TRUE(r.answered) << r.text;
    EXPECT_NE(r.code, scip::SRC_VALID) << r.text;
    EXPECT_LE(r.ms, kTimeoutMs + kMarginMs) << r.text;
    latest = std::max(latest, r.ms);
  }
  std::cout << "the last answer came " << latest << " ms after its request\n";
  EXPECT_EQ(attack->Wait(), 0);
}

// Brings the interface `name` up, with `address` (an alias "lo:1" makes a
// second address of lo); false when the namespace does not let it.
bool InterfaceUp(const char* name, const char* address = nullptr) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq r{};
  std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
  bool ok = true;
  if (address) {
    auto* a = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    a->sin_family = AF_INET;
    ok = ::inet_pton(AF_INET, address, &a->sin_addr) == 1 && ::ioctl(s, SIOCSIFADDR, &r) == 0;
  }
  ok = ok && ::ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
  ::close(s);
  return ok;
}

// The unconfigured server (the port alone set; it listens on every
// address) refuses a peer on a non-loopback address and raises alert 1200
// with its address, while it serves loopback peers; once an administrator
// lists the peer, it is served.
TEST_F(ScanServerShares, ARemotePeerIsServedOnlyOnceListed) {
  // This thread, and what it starts from here on, in a network namespace of
  // the test's own: loopback, and 192.0.2.1 as the remote peer's address.
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
  ASSERT_TRUE(InterfaceUp("lo"));
  ASSERT_TRUE(InterfaceUp("lo:1", "192.0.2.1"));
  Start({});
  const std::string note = "hello, world\n";
  auto scanFrom = [&](const std::string& from) {
    auto scans = Scans(1, note, "note.txt", from);
    EXPECT_TRUE(scans->Start(0));
    std::vector<ForeignScans::Result> r = scans->All(120000);
    EXPECT_EQ(scans->Wait(), 0);
    return r.size() == 1 ? r[0] : ForeignScans::Result{};
  };
  const ForeignScans::Result refused = scanFrom("192.0.2.1");
  EXPECT_FALSE(refused.answered);
  EXPECT_EQ(refused.text, "interaction");  // closed unanswered
  const ForeignScans::Result local = scanFrom("127.0.0.1");
  EXPECT_TRUE(local.answered) << local.text;
  EXPECT_EQ(local.text, "Clean");
  std::string alerts;
  ASSERT_EQ(m_server->Ctl({"alerts"}, &alerts), 0);
  EXPECT_NE(alerts.find("192.0.2.1"), std::string::npos) << alerts;

  // Listed (with the loopback peers the administrator still wants): served
  // from the next connection on.
  ASSERT_EQ(m_server->Ctl({"policy", "set", oid::kAcceptConnections, "127.0.0.1, 192.0.2.1", "--string"}), 0);
  ForeignScans::Result listed;
  ASSERT_TRUE(velmoran::test::Eventually([&] {
    listed = scanFrom("192.0.2.1");
    return listed.answered;
  }));
  EXPECT_EQ(listed.text, "Clean");
}

}  // namespace
}  // namespace nvavsd
