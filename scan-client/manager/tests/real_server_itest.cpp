// The scan client against real scan servers (nvavsd -a with an agent each,
// started here on free loopback ports): verdicts and cleaned content in
// network and local mode, failing over to the next server and coming back,
// a server-list change under load, and start-up from policy with its alerts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/agent/nvma_connection.h"
#include "foundation/alerts/alerts.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "lib/scan/protocol/scip_messages.h"
#include "platform/paths.h"
#include "scan-client/channel/channel_internal.h"
#include "scan-client/channel/nvcipc.h"
#include "scan-client/manager/alerts.h"
#include "scan-client/manager/memory_request.h"
#include "scan-client/manager/nvcip_startup.h"
#include "scan-client/manager/scan_manager.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/scan_server_process.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::scanclient {
namespace {

namespace fs = std::filesystem;
using velmoran::test::ScanServerProcess;
using Clock = std::chrono::steady_clock;

velmoran::test::ScanServerPrograms Programs() { return {NVMA_BINARY, NVMACTL_BINARY, NVAVSD_BINARY}; }

using velmoran::test::Eventually;
// How long a client may take to see a server come or go.
constexpr auto kServerWait = std::chrono::seconds(30);

struct Outcome {
  HRESULT status = E_FAIL;
  int32_t result = -5;
  std::string text;
  std::string server;
  std::string returned;
};

Outcome ScanOnce(const std::string& name, const std::string& content, uint32_t flags = SM_FLAG_VIRUS) {
  MemoryScanRequest request(name, content, flags);
  Outcome o;
  o.status = zbsm_ScanContent(&request, nullptr, &o.result, &o.text);
  o.server = request.m_server;
  o.returned = request.m_returned;
  return o;
}

class RealServerTest : public ::testing::Test {
 protected:
  void TearDown() override { zbsm_Destroy(); }

  static HRESULT Init(const std::string& servers, bool direct = false, uint64_t sharedMemory = 0,
                      uint32_t reconnectIntervalSec = 2) {
    ZBSM_INIT_PARAMS p;
    p.clientType = kSmtpClientType;
    p.servers = servers.c_str();
    p.defaultService = kDefaultService;
    p.connectionTimeoutSec = 60;
    p.reconnectIntervalSec = reconnectIntervalSec;
    p.directMode = direct;
    p.sharedMemoryDataSize = sharedMemory;
    return zbsm_Init(&p);
  }
  static bool AllConnected(uint32_t servers) {
    return Eventually([&] { return zbsm_ActiveClnts(nullptr) == servers; }, kServerWait);
  }
  // The scripted engine detects the test file and cleans objects that hold
  // a marker by cutting the marker out.
  static bool StartDetectingAndCleaning(ScanServerProcess& server) {
    return server.UseScriptedEngine(SCANFW_TESTEMX,
                                    "engine-id 10010\n"
                                    "on testfile detect Velmoran-Test-File\n"
                                    "on contains CLEANME disinfect Test.Cleanable\n") &&
           server.Start();
  }
  // Both servers run; the client has only the first and is connected to it.
  static bool StartBothOnFirst(ScanServerProcess& a, ScanServerProcess& b) {
    return a.Start() && b.Start() && Init(a.address()) == S_OK && AllConnected(1);
  }

  velmoran::test::TempRoot m_root;
};

// Clean, infected and cleaned objects; in local mode small objects go in
// shared memory (one section after the other), large ones in spool files.
TEST_F(RealServerTest, CleanInfectedAndCleanedInNetworkAndLocalMode) {
  ScanServerProcess server(Programs(), m_root.path());
  ASSERT_TRUE(StartDetectingAndCleaning(server));
  const std::string large(20000, 'l');
  struct Case {
    const char* what;
    std::string content;
    uint32_t flags;
    int32_t result;
    std::string text;
    std::string returned;
  } cases[] = {
      {"clean", "hello, world\n", SM_FLAG_VIRUS, 0, "Clean", ""},
      {"infected", scanfw::StandardTestFile(), SM_FLAG_VIRUS, 1, "Velmoran-Test-File", ""},
      // In local mode it goes into the section the test file was in: only
      // its own bytes, the file's first 20, are scanned.
      {"clean after it", scanfw::StandardTestFile().substr(0, 20), SM_FLAG_VIRUS, 0, "Clean", ""},
      {"cleaned", "abcCLEANMEdef", SM_FLAG_VIRUS | SM_SCAN_TYPE_DISINFECT, 2, "Test.Cleanable", "abcdef"},
      {"large cleaned", large + "CLEANME" + large, SM_FLAG_VIRUS | SM_SCAN_TYPE_DISINFECT, 2, "Test.Cleanable",
       large + large},
  };
  const std::string trace = (m_root / "scip.log").string();
  for (bool local : {false, true}) {
    fs::remove(trace);
    ASSERT_EQ(nvcipc::nvcipSetTrace(trace.c_str(), 9, 1, 1), 0);
    ASSERT_EQ(Init(server.address(), local, 4096), S_OK);
    for (const Case& c : cases) {
      Outcome o = ScanOnce(std::string(c.what) + ".bin", c.content, c.flags);
      std::string what = std::string(c.what) + (local ? " (local)" : " (network)");
      EXPECT_EQ(o.status, S_OK) << what;
      EXPECT_EQ(o.result, c.result) << what;
      EXPECT_EQ(o.text, c.text) << what;
      EXPECT_EQ(o.returned, c.returned) << what;
      EXPECT_EQ(o.server, server.address()) << what;
    }
    EXPECT_TRUE(fs::is_empty(plat::RootDir(nvavsd::scip::kServerSpoolFolder))) << "local files are gone";
    zbsm_Destroy();
    nvcipc::nvcipSetTrace(nullptr, 0, 0, 0);
    std::ifstream in(trace);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("sent LocalMessage") != std::string::npos, local) << log;
  }
}

// Sixteen threads scan at once, as the sink's workers do: their
// transactions spread over the server's control connections, and each gets
// its own verdict and its own cleaned content back. A server killed under
// that load fails the scans open on it (or, when it dies between a cleaned
// verdict and the content, leaves it infected), never answers one with
// another's verdict, and serves every connection again after its restart.
TEST_F(RealServerTest, ConcurrentScansOverSeveralConnectionsGetTheirOwnVerdicts) {
  ScanServerProcess server(Programs(), m_root.path());
  ASSERT_TRUE(StartDetectingAndCleaning(server));
  const std::string trace = (m_root / "scip.log").string();
  ASSERT_EQ(nvcipc::nvcipSetTrace(trace.c_str(), 9, 1, 1), 0);
  ASSERT_EQ(Init(server.address(), true, 4096), S_OK);
  ASSERT_TRUE(AllConnected(1));
  const std::string testFile = scanfw::StandardTestFile();
  std::atomic<bool> stop{false}, killed{false};
  std::atomic<int> scans{0}, served{0}, wrong{0}, failedBeforeKill{0};
  std::mutex lock;
  std::string firstWrong;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        const std::string own = std::to_string(i) + "-" + std::to_string(n) + "-";
        const int kind = (i + n) % 3;
        const bool before = !killed;
        Outcome o = kind == 0   ? ScanOnce(own + "clean.txt", "clean " + own)
                    : kind == 1 ? ScanOnce(own + "test.com", testFile)
                                : ScanOnce(own + "cleanable.bin", own + "CLEANME" + own,
                                           SM_FLAG_VIRUS | SM_SCAN_TYPE_DISINFECT);
        ++scans;
        if (o.status != S_OK) {
          if (before && !killed) ++failedBeforeKill;
          continue;
        }
        ++served;
        // A cleaned object whose content the killed server never sent back
        // counts as infected.
        const bool right = kind == 0   ? o.result == 0 && o.text == "Clean"
                           : kind == 1 ? o.result == 1 && o.text == scanfw::kTestFileDetection
                                       : (o.result == 2 && o.returned == own + own) ||
                                             (o.result == 1 && o.text == "Test.Cleanable" && killed);
        if (!right && wrong++ == 0) {
          std::lock_guard<std::mutex> g(lock);
          firstWrong = own + " kind " + std::to_string(kind) + (before ? "" : " (after the kill)") + ": result " +
                       std::to_string(o.result) + " '" + o.text + "', returned '" + o.returned + "'";
        }
      }
    });
  }
  auto more = [&](int n) {
    const int from = served;
    return Eventually([&] { return served >= from + n; }, kServerWait);
  };
  EXPECT_TRUE(more(300));
  killed = true;
  server.Crash();
  EXPECT_TRUE(server.Start());
  EXPECT_TRUE(more(300));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0) << "of " << scans.load() << " scans; the first: " << firstWrong;
  EXPECT_EQ(failedBeforeKill, 0);
  zbsm_Destroy();
  nvcipc::nvcipSetTrace(nullptr, 0, 0, 0);
  EXPECT_TRUE(fs::is_empty(plat::RootDir(nvavsd::scip::kServerSpoolFolder))) << "local files are gone";
  std::ifstream in(trace);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both times every connection opened and carried results.
  const std::string last = std::to_string(nvcipc::detail::kConnectionsPerServer - 1);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("connected (connection " + last + ")"), 2u);
  EXPECT_GT(count("received ValidationResult on connection " + last), 0u);
}

TEST_F(RealServerTest, NextServerTakesOverAndTheFirstComesBack) {
  ScanServerProcess a(Programs(), m_root / "a");
  ScanServerProcess b(Programs(), m_root / "b");
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_EQ(Init(a.address() + " " + b.address()), S_OK);
  ASSERT_TRUE(AllConnected(2));
  const std::string testFile = scanfw::StandardTestFile();
  EXPECT_EQ(ScanOnce("first.com", testFile).server, a.address());

  a.Crash();
  auto crashed = Clock::now();
  Outcome o = ScanOnce("second.com", testFile);
  EXPECT_EQ(o.status, S_OK);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.server, b.address());

  ASSERT_TRUE(a.Start());
  Clock::time_point back{};
  EXPECT_TRUE(Eventually(
      [&] {
        Outcome r = ScanOnce("again.com", testFile);
        if (r.status != S_OK || r.result != 1) return false;
        if (r.server != a.address()) return false;
        back = Clock::now();
        return true;
      },
      kServerWait));
  EXPECT_GE(back - crashed, std::chrono::seconds(2)) << "not before the reconnect interval";
}

// The reconnect interval (600 s here, the product's default) spaces the
// attempts to a failed server while another one serves; once no server of
// the list is connected, a scan has them tried at once, so a restarted
// server takes scans again within seconds.
TEST_F(RealServerTest, RestartedServerIsTriedAtOnceWhenNoOtherServes) {
  constexpr uint32_t kInterval = 600;
  ScanServerProcess a(Programs(), m_root / "a");
  ASSERT_TRUE(a.Start());
  ASSERT_EQ(Init(a.address(), false, 0, kInterval), S_OK);
  ASSERT_TRUE(AllConnected(1));
  const std::string testFile = scanfw::StandardTestFile();
  EXPECT_EQ(ScanOnce("before.com", testFile).result, 1);

  // The only server, killed and started again.
  a.Crash();
  EXPECT_EQ(ScanOnce("down.com", testFile).status, NVCIP_S_NOT_CONNECTED);
  ASSERT_TRUE(a.Start());
  auto restarted = Clock::now();
  EXPECT_TRUE(Eventually([&] { return ScanOnce("back.com", testFile).result == 1; }, kServerWait));
  EXPECT_LT(Clock::now() - restarted, std::chrono::seconds(15));

  // Two servers: while the second serves, the first one, killed and started
  // again, waits for its interval.
  ScanServerProcess b(Programs(), m_root / "b");
  ASSERT_TRUE(b.Start());
  ASSERT_EQ(zbsm_Servers((a.address() + " " + b.address()).c_str(), kDefaultService, false), S_OK);
  ASSERT_TRUE(AllConnected(2));
  a.Crash();
  ASSERT_TRUE(Eventually([] { return zbsm_ActiveClnts(nullptr) == 1; }, kServerWait));
  ASSERT_TRUE(a.Start());
  for (auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;) {
    Outcome o = ScanOnce("while-b.com", testFile);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.server, b.address()) << "before the reconnect interval";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Once the second is gone too, the first is tried at once.
  b.Crash();
  EXPECT_TRUE(Eventually([&] { return ScanOnce("after-b.com", testFile).server == a.address(); }, kServerWait));
  EXPECT_LT(Clock::now() - restarted, std::chrono::seconds(kInterval / 2));
}

// Eight threads scanning the test file until the load ends; `seen` gets
// each outcome and whether `late` was set when its scan began.
class ScanLoad {
 public:
  using Seen = std::function<void(const Outcome&, bool late)>;
  explicit ScanLoad(Seen seen = {}) {
    for (int i = 0; i < 8; ++i) {
      m_threads.emplace_back([this, i, seen] {
        const std::string name = "load" + std::to_string(i) + ".com";
        while (!m_stop) {
          bool wasLate = late.load();
          Outcome o = ScanOnce(name, m_testFile);
          ++scans;
          if (o.status != S_OK || o.result != 1 || o.text != scanfw::kTestFileDetection) ++wrong;
          if (seen) seen(o, wasLate);
        }
      });
    }
  }
  ~ScanLoad() { End(); }
  ScanLoad(const ScanLoad&) = delete;
  ScanLoad& operator=(const ScanLoad&) = delete;

  void End() {
    m_stop = true;
    for (auto& t : m_threads) {
      if (t.joinable()) t.join();
    }
  }
  // True once `n` more scans than now have ended.
  bool More(int n) {
    int before = scans;
    return Eventually([&] { return scans >= before + n; }, kServerWait);
  }

  std::atomic<bool> late{false};
  std::atomic<int> scans{0}, wrong{0};

 private:
  const std::string m_testFile = scanfw::StandardTestFile();
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

TEST_F(RealServerTest, ServerListChangeUnderLoadLosesNoScan) {
  ScanServerProcess a(Programs(), m_root / "a");
  ScanServerProcess b(Programs(), m_root / "b");
  ASSERT_TRUE(StartBothOnFirst(a, b));
  std::atomic<int> afterChangeOnB{0};
  ScanLoad load([&](const Outcome& o, bool late) {
    if (late && o.server == b.address()) ++afterChangeOnB;
  });
  ASSERT_TRUE(load.More(40));
  ASSERT_EQ(zbsm_Servers(b.address().c_str(), kDefaultService, false), S_OK);
  load.late = true;
  // Scans still running on the old server fail there and move to the new one.
  a.Crash();
  ASSERT_TRUE(load.More(40));
  load.End();
  EXPECT_EQ(load.wrong, 0) << "of " << load.scans.load() << " scans";
  EXPECT_GT(afterChangeOnB, 0);
}

// Each new list gets a fresh interaction that is not connected at once: a
// scan that starts meanwhile waits for its first attempt, and a scan that
// took the old interaction finishes on it or moves on to the new one.
TEST_F(RealServerTest, ServerListSwitchingBackAndForthLosesNoScan) {
  ScanServerProcess a(Programs(), m_root / "a");
  ScanServerProcess b(Programs(), m_root / "b");
  ASSERT_TRUE(StartBothOnFirst(a, b));
  ScanLoad load;
  ASSERT_TRUE(load.More(8));
  for (int change = 0; change < 20; ++change) {
    const std::string next = (change % 2 == 0 ? b : a).address();
    ASSERT_EQ(zbsm_Servers(next.c_str(), kDefaultService, false), S_OK);
    ASSERT_TRUE(load.More(8));
  }
  load.End();
  EXPECT_EQ(load.wrong, 0) << "of " << load.scans.load() << " scans";
}

// What nvmactl lists for alert `id`: one line per alert, its arguments.
std::vector<std::vector<std::string>> AlertsWithId(const std::string& listing, int id) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::istringstream l(line);
    std::string col;
    while (std::getline(l, col, '\t')) cols.push_back(col);
    if (cols.size() > 6 && cols[4] == std::to_string(id)) out.emplace_back(cols.begin() + 6, cols.end());
  }
  return out;
}

TEST_F(RealServerTest, StartsFromPolicyAndReportsItsServers) {
  ScanServerProcess a(Programs(), m_root / "a");
  ASSERT_TRUE(a.Start());
  // The client's own agent, on the test's root.
  ScanServerProcess own(Programs(), m_root.path());
  const std::string dead = "127.0.0.1:" + std::to_string(velmoran::test::FreeLoopbackPort());
  ASSERT_TRUE(own.StartAgent());
  ASSERT_EQ(own.Ctl({"policy", "set", velmoran::oid::kTalmireAddress, a.address() + ", " + dead, "--string"}), 0);
  ASSERT_EQ(own.Ctl({"policy", "set", velmoran::oid::kSCIPLocalInteractionMode, "0"}), 0);
  ASSERT_EQ(own.Ctl({"policy", "set", velmoran::oid::kSCIPRestoreConnectionInterval, "1"}), 0);
  ASSERT_EQ(own.Ctl({"policy", "set", velmoran::oid::kSCIPConnectionTimeout, "30"}), 0);
  std::string table = m_root.path().string() + "/table.txt";
  std::ofstream(table) << velmoran::oid::kScipErrorTable << " = table\n| 0,0,0,0,0,0,0,0\n| 0,0,1,1,1,1,2,9\n";
  ASSERT_EQ(own.Ctl({"policy", "import", table}), 0);

  ASSERT_LT(NVMAInitialize(NVMA_API_VERSION, 0), 0x40000000u);
  ASSERT_EQ(PolicyClientInit(), ZBP_OK);
  ZbPolicyVar oid = nullptr;
  ASSERT_EQ(ZbpCreatePolicyOID(velmoran::oid::kProductArea, &oid), ZBP_OK);
  HNVMAMODULE module = nullptr;
  ASSERT_LT(NVMARegisterModule(&module, oid), 0x40000000u);
  ZbpClose(oid);
  NvmaConnection connection;
  connection.m_hSession = module;
  CSettings settings(&connection);
  ASSERT_TRUE(settings.read(true));

  ScanClientSettings s;
  ReadScanClientSettings(settings, module, s);
  EXPECT_EQ(s.servers, a.address() + ", " + dead);
  EXPECT_FALSE(s.directMode);
  EXPECT_EQ(s.sharedMemoryKB, 1024u);
  EXPECT_EQ(s.reconnectIntervalSec, 1u);
  EXPECT_EQ(s.connectionTimeoutSec, 30u);
  EXPECT_TRUE(s.errorActionsRead);
  EXPECT_EQ(s.errorActions, (std::array<int32_t, 6>{1, 1, 1, 1, 2, 9})) << "kept as read";

  ASSERT_TRUE(report_init(module, "NVSMTPHK", velmoran::oid::kProductArea));
  ASSERT_TRUE(nvcip_startup(s));
  EXPECT_EQ(GetSrcErrorActionTable(), s.errorActions);
  Outcome o = ScanOnce("sample.com", scanfw::StandardTestFile());
  EXPECT_EQ(o.status, S_OK);
  EXPECT_EQ(o.result, 1);

  a.Crash();
  // The connection loss is noticed at once; later scans find no server.
  EXPECT_TRUE(Eventually([] { return ScanOnce("late.com", "x").status == NVCIP_S_NOT_CONNECTED; }, kServerWait));

  std::string listing;
  EXPECT_TRUE(Eventually(
      [&] {
        own.Ctl({"alerts"}, &listing);
        return !AlertsWithId(listing, kAlertScanServerConnected.id).empty() &&
               !AlertsWithId(listing, kAlertScanServerError.id).empty() &&
               !AlertsWithId(listing, kAlertNoScanServer.id).empty();
      },
      kServerWait))
      << listing;
  auto connected = AlertsWithId(listing, kAlertScanServerConnected.id);
  ASSERT_FALSE(connected.empty());
  EXPECT_EQ(connected[0], (std::vector<std::string>{a.address(), kReportProductName}));
  auto failed = AlertsWithId(listing, kAlertScanServerError.id);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0], (std::vector<std::string>{dead, "Couldn't connect to the server", kReportProductName}));

  nvcip_shutdown();
  report_close();
  NVMAUnregisterModule(module);
}

// The scan client announces the scanners' client type, for which the server
// starts at mail nesting 0: a whole mail then goes to the engines, which
// open it themselves (it is never scanned as opaque bytes). nvcipscan passes
// an object's own options on, in network and local mode: with mail and
// archive scanning off the same mail is plain bytes to the engines.
TEST_F(RealServerTest, NvcipscanPassesItsOptionsOnAndAWholeMailIsNeverOpaque) {
  const fs::path dir = "/usr/share/clamav-testfiles";
  if (!fs::exists(dir / "clam.mail")) GTEST_SKIP() << "clamav-testfiles is not installed";
  ScanServerProcess server(Programs(), m_root.path());
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(server.Ctl({"policy", "set", velmoran::oid::kTalmireAddress, server.address(), "--string"}), 0);
  // The line of one object in nvcipscan's output.
  auto lineOf = [](const std::string& out, const std::string& name) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(name + " ")) return line;
    }
    return std::string();
  };
  const std::string infected = "result 1 \"" + std::string(scanfw::kTestBinaryDetection) + "\"";
  for (const char* local : {"0", "1"}) {
    ASSERT_EQ(server.Ctl({"policy", "set", velmoran::oid::kSCIPLocalInteractionMode, local}), 0);
    std::string out;
    ASSERT_EQ(server.Run({NVCIPSCAN_BINARY, "whole.mail=" + (dir / "clam.mail").string(),
                          "--options=-scan-mime=0 -scan-archive=0", "plain.mail=" + (dir / "clam.mail").string()},
                         &out),
              0)
        << out;
    std::string what = std::string("local mode ") + local + "\n" + out;
    EXPECT_NE(lineOf(out, "whole.mail").find(infected), std::string::npos) << what;
    EXPECT_NE(lineOf(out, "plain.mail").find("result 0 \"Clean\""), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace velmoran::scanclient
