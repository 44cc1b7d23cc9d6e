// Settings listeners across processes: this process serves FManagedCodeSupport
// as the service does and runs the notification passes; agents are
// nvmcsctl processes (libnvmcs) and endpoints served here or by another
// account.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "foundation/alerts/alerts.h"
#include "foundation/statistics/statistics.h"
#include "lib/service/common/com_server.h"
#include "lib/service/common/service_state.h"
#include "platform/com/access.h"
#include "platform/com/server.h"
#include "platform/process/process.h"
#include "service/managed/managed_code_support.h"
#include "tests/support/other_account.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::managed {
namespace {

namespace fs = std::filesystem;
using velmoran::test::Eventually;

const plat::com::GUID kManagedListenersAppId = plat::com::MakeGuid("{6A1B2C3D-0000-4000-8000-000000000045}");

std::string DocumentFor(uint32_t stype) {
  if (stype & kSettingsTypeTransport) return "<Settings>transport</Settings>";
  if (stype & kSettingsTypeStore) return "<Settings>store</Settings>";
  return "<Settings>all</Settings>";
}

// A listener served by this process: counts its calls and answers `result`;
// with `hold` it blocks each call until released (a hung agent).
class LocalListener final : public IFSettingsChangeListener {
 public:
  explicit LocalListener(HRESULT result = S_OK, bool hold = false) : m_result(result), m_hold(hold) {}
  HRESULT settingsChanged(uint32_t, const std::string& settings) override {
    Block();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_documents.push_back(settings);
    return m_result;
  }
  HRESULT resetStatistics(uint32_t, uint32_t) override {
    Block();
    ++m_resets;
    return m_result;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = false;
    m_cv.notify_all();
  }
  std::vector<std::string> Documents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_documents;
  }
  std::atomic<int> m_resets{0};

 private:
  void Block() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return !m_hold; });
  }
  HRESULT m_result;
  bool m_hold;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_documents;
};

class ManagedListenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SettingsListenersSnapshot().empty());
    // The service's alert queue and statistics exist before it serves.
    g_theAlertsQueue = &queue;
    g_theStatistics = &stats;
    ManagedCodeSources sources;
    sources.settingsDocument = [this](uint32_t stype) { return built ? DocumentFor(stype) : std::string(); };
    sources.healthReport = []() -> Bstr { return std::string("<root><a x=\"&amp;\"/></root>"); };
    sources.listenerTimeoutMs = 500;
    ASSERT_EQ(plat::com::ClassServer::Register(CLSID_FManagedCodeSupport, kManagedListenersAppId,
                                               ManagedCodeSupportClass(std::move(sources)).factory, server),
              S_OK);
  }
  void TearDown() override {
    for (auto& a : agents) {
      a.Kill(SIGTERM);
      a.Wait(10000);
    }
    server->Revoke();
    g_theAlertsQueue = nullptr;
    g_theStatistics = nullptr;
    EXPECT_TRUE(Eventually([] { return SettingsListenersSnapshot().empty(); }));
  }

  // An nvmcsctl listen process; its output goes to `out`.
  plat::proc::Process& Listen(uint32_t stype, const fs::path& out) {
    plat::proc::SpawnOptions options;
    options.argv = {NVMCSCTL, "listen", std::to_string(stype)};
    options.stdoutPath = out.string();
    plat::proc::Process& p = agents.emplace_back();
    EXPECT_EQ(plat::proc::Process::Spawn(options, p), ERROR_SUCCESS);
    EXPECT_TRUE(Eventually([&] { return Read(out).find("listening") != std::string::npos; }));
    return p;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // nvmcsctl with `args`: its exit code and standard output.
  static int Ctl(const std::vector<std::string>& args, std::string* output = nullptr) {
    plat::proc::SpawnOptions options;
    options.argv = {NVMCSCTL};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.captureOutput = true;
    plat::proc::Process p;
    if (plat::proc::Process::Spawn(options, p) != ERROR_SUCCESS) return -1;
    std::string out;
    p.ReadOutput(out, 20000);
    if (p.Wait(20000) != WAIT_OBJECT_0) return -1;
    if (output) *output = out;
    return static_cast<int>(p.ExitCode());
  }
  std::string Endpoint(const std::string& name) { return (root.path() / (name + ".sock")).string(); }

  velmoran::test::TempRoot root;
  AlertsQueue queue{false};
  CStatistics stats{nullptr};
  std::unique_ptr<plat::com::ClassServer> server;
  std::vector<plat::proc::Process> agents;
  std::atomic<bool> built{false};
};

TEST_F(ManagedListenersTest, EachAgentGetsTheDocumentItsSelectorPicksOnceOneIsBuilt) {
  const uint32_t stypes[] = {0, 0x80000000u, 0x20000000u, 0x60000000u};
  const char* expected[] = {"all", "all", "store", "transport"};
  agents.reserve(8);
  for (uint32_t s : stypes) Listen(s, root.path() / ("out" + std::to_string(s)));
  ASSERT_TRUE(Eventually([] { return SettingsListenersSnapshot().size() == 4; }));

  NotifySettingsListeners(0, [this](uint32_t s) { return built ? DocumentFor(s) : std::string(); });
  built = true;
  NotifySettingsListeners(0x40000000u, DocumentFor);
  for (size_t i = 0; i < std::size(stypes); ++i) {
    const std::string out = Read(root.path() / ("out" + std::to_string(stypes[i])));
    EXPECT_EQ(out.find("settingsChanged 0x00000000"), std::string::npos) << "no call before the first build";
    EXPECT_NE(out.find("settingsChanged 0x40000000"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("<Settings>") + expected[i] + "</Settings>"), std::string::npos) << out;
  }

  EXPECT_TRUE(NotifyStatisticsReset(2, 7)) << "every agent answers S_OK";
  EXPECT_NE(Read(root.path() / "out0").find("resetStatistics 2 7"), std::string::npos);

  agents[0].Kill(SIGKILL);
  agents[0].Wait(10000);
  EXPECT_TRUE(Eventually([] { return SettingsListenersSnapshot().size() == 3; }))
      << "the end of the agent's process releases its object, which unregisters";
}

TEST_F(ManagedListenersTest, TheCommandLineBridgeCallsEveryMethod) {
  std::string out;
  g_bServiceReady = false;
  EXPECT_EQ(Ctl({"ping"}, &out), 1);
  EXPECT_NE(out.find("0x8000000A"), std::string::npos) << "E_PENDING before the service is ready";
  g_bServiceReady = true;
  EXPECT_EQ(Ctl({"ping"}), 0);
  g_bServiceReady = false;

  EXPECT_EQ(Ctl({"settings", "transport"}, &out), 0);
  EXPECT_EQ(out, "(null)\n") << "before the first build";
  built = true;
  EXPECT_EQ(Ctl({"settings", "transport"}, &out), 0);
  EXPECT_EQ(out, "<Settings>transport</Settings>\n");
  EXPECT_EQ(Ctl({"health"}, &out), 0);
  EXPECT_EQ(out, "<root><a x=\"&amp;\"/></root>\n");

  EXPECT_EQ(Ctl({"alert", "2", "70000", "caf\xC3\xA9", ""}), 0);
  EXPECT_EQ(Ctl({"alert", "2", "30", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}), 1) << "ten arguments";
  ASSERT_EQ(queue.Size(), 1u);
  auto record = queue.PopAlert(nullptr);
  EXPECT_EQ(record->alertId, 4464);
  EXPECT_EQ(record->args, (std::vector<std::optional<std::string>>{"caf\xC3\xA9", ""}));

  tagTRANSPORT_STATISTICS r;
  r.NumProcessedMessages = 5;
  uint8_t bytes[kTransportStatisticsSize];
  WriteTransportStatistics(r, bytes);
  const fs::path record308 = root.path() / "r.bin", short307 = root.path() / "s.bin";
  std::ofstream(record308, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  std::ofstream(short307, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes - 1);
  EXPECT_EQ(Ctl({"stats", record308.string(), record308.string(), record308.string()}), 0);
  EXPECT_EQ(Ctl({"stats", record308.string(), short307.string(), record308.string()}), 2);
  EXPECT_EQ(stats.getTransportStatistics(CStatistics::Internal).NumProcessedMessages, 5u);
}

TEST_F(ManagedListenersTest, ReplaceUnregisterAndRefusedEndpoints) {
  built = true;
  auto a = std::make_shared<LocalListener>(), b = std::make_shared<LocalListener>();
  std::unique_ptr<ListenerEndpoint> ea, eb;
  ASSERT_EQ(ListenerEndpoint::Start(Endpoint("a"), a, ea), S_OK);
  ASSERT_EQ(ListenerEndpoint::Start(Endpoint("b"), b, eb), S_OK);
  std::unique_ptr<IFManagedCodeSupport> object;
  ASSERT_EQ(CoCreateManagedCodeSupport(object), S_OK);

  EXPECT_EQ(object->setSettingsListener(0, std::nullopt), S_OK) << "unregistering what was never registered";
  EXPECT_EQ(object->setSettingsListener(0, Endpoint("a")), S_OK);
  EXPECT_EQ(object->setSettingsListener(kSettingsTypeStore, Endpoint("b")), S_OK);
  ASSERT_EQ(SettingsListenersSnapshot().size(), 1u) << "one object holds one listener";
  NotifySettingsListeners(0x20000000u, DocumentFor);
  EXPECT_TRUE(a->Documents().empty()) << "replaced";
  EXPECT_EQ(b->Documents(), std::vector<std::string>{"<Settings>store</Settings>"});

  EXPECT_EQ(object->setSettingsListener(0, std::nullopt), S_OK);
  EXPECT_TRUE(SettingsListenersSnapshot().empty());
  EXPECT_FALSE(NotifyStatisticsReset(2, 7)) << "nobody registered";

  EXPECT_EQ(object->setSettingsListener(0, Endpoint("nobody-there")), plat::com::RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(object->setSettingsListener(0, std::string("relative.sock")), E_INVALIDARG);
  EXPECT_TRUE(SettingsListenersSnapshot().empty()) << "a failed registration registers nothing";
}

TEST_F(ManagedListenersTest, AnEndpointOfAnotherAccountIsRefused) {
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to play another account";
  // A folder the other account reaches (the test root is this account's own).
  char pattern[] = "/tmp/nvmcs-other-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove_all(p); }
  } remove{folder};
  ASSERT_EQ(chown(folder.c_str(), velmoran::test::kOtherAccount, velmoran::test::kOtherAccount), 0);
  const std::string path = (folder / "l.sock").string();
  velmoran::test::OtherAccountChild child;
  ASSERT_TRUE(child.Start(velmoran::test::kOtherAccount, [&] {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) return 1;
    pause();
    return 0;
  }));
  ASSERT_TRUE(Eventually([&] { return fs::exists(path); }));
  std::unique_ptr<IFManagedCodeSupport> object;
  ASSERT_EQ(CoCreateManagedCodeSupport(object), S_OK);
  EXPECT_EQ(object->setSettingsListener(0, path), E_ACCESSDENIED);
  EXPECT_TRUE(SettingsListenersSnapshot().empty());
}

TEST_F(ManagedListenersTest, AHungAgentHoldsAPassOnlyForTheTimeOut) {
  built = true;
  auto hung = std::make_shared<LocalListener>(S_OK, true), refuses = std::make_shared<LocalListener>(S_FALSE);
  std::unique_ptr<ListenerEndpoint> eh, er;
  ASSERT_EQ(ListenerEndpoint::Start(Endpoint("hung"), hung, eh), S_OK);
  ASSERT_EQ(ListenerEndpoint::Start(Endpoint("refuses"), refuses, er), S_OK);
  std::unique_ptr<IFManagedCodeSupport> first, second;
  ASSERT_EQ(CoCreateManagedCodeSupport(first), S_OK);
  ASSERT_EQ(CoCreateManagedCodeSupport(second), S_OK);
  ASSERT_EQ(first->setSettingsListener(0, Endpoint("hung")), S_OK);
  ASSERT_EQ(second->setSettingsListener(0, Endpoint("refuses")), S_OK);

  // Two passes while the hung listener still sleeps: each returns after the
  // time-out, the other listener is called in both, and the hung one stays.
  NotifySettingsListeners(0, DocumentFor);
  NotifySettingsListeners(0, DocumentFor);
  EXPECT_EQ(refuses->Documents().size(), 2u);
  EXPECT_EQ(SettingsListenersSnapshot().size(), 2u) << "a listener that timed out is not unregistered";
  EXPECT_FALSE(NotifyStatisticsReset(2, 7)) << "S_FALSE and a time-out";
  EXPECT_EQ(refuses->m_resets.load(), 1);

  // Registrations go on during a pass that waits for the hung agent.
  std::thread pass([] { NotifySettingsListeners(0, DocumentFor); });
  EXPECT_EQ(second->setSettingsListener(0, std::nullopt), S_OK);
  pass.join();
  // The service's stop: the class is revoked and the objects released while
  // the agent still hangs.
  first.reset();
  second.reset();
  server->Revoke();
  hung->Release();
}

}  // namespace
}  // namespace velmoran::managed
