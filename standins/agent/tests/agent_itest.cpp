// The agent process against its client library and nvmactl, each test on a
// fresh machine root.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/services/services.h"
#include "standins/agent/daemon/server.h"
#include "standins/agent/agent_socket.h"
#include "standins/agent/alert_wire.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <cstring>
#include "standins/agent/bytes.h"
#include "standins/agent/frame.h"
#include "standins/agent/nvma.h"
#include "standins/agent/nvpmapi.h"
#include "standins/agent/policy_data.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace {

// The tests' own modules and variables, in a tree outside the product's
// numbering (the enterprise number set aside for documentation): the agent
// gives no OID a meaning of its own except its built-in handlers'.
constexpr char kModule[] = "1.3.6.1.4.1.32473.20";
constexpr char kPeer[] = "1.3.6.1.4.1.32473.18.1";

struct Oid {
  explicit Oid(const char* text) { ZbpCreatePolicyOID(text, &var); }
  ~Oid() { ZbpClose(var); }
  ZbPolicyVar var = nullptr;
};

struct Module {
  explicit Module(const char* oid) {
    Oid o(oid);
    status = NVMARegisterModule(&handle, o.var);
  }
  ~Module() {
    if (handle) NVMAUnregisterModule(handle);
  }
  HNVMAMODULE handle = nullptr;
  NVMASTATUS status = 0;
};

// A pump on its own thread answering with `handler`.
class Pump {
 public:
  using Handler = NVMASTATUS (*)(HNVMAMSG, void*);
  Pump(HNVMAMODULE m, Handler h, void* ctx) {
    NVMAInitMessagePump(m, &m_pump);
    m_thread = std::thread([this, h, ctx] {
      m_result = NVMARunMessagePump(m_pump, h, ctx);
      m_ended = true;
    });
  }
  // Waits for the pump to end by itself.
  bool WaitEnded() {
    return velmoran::test::Eventually([&] { return m_ended.load(); });
  }
  ~Pump() { Stop(); }
  void Stop() {
    if (!m_thread.joinable()) return;
    NVMAStopMessagePump(m_pump);
    m_thread.join();
  }
  NVMASTATUS result() const { return m_result; }

 private:
  HNVMAPUMP m_pump = nullptr;
  std::thread m_thread;
  std::atomic<NVMASTATUS> m_result{0};
  std::atomic<bool> m_ended{false};
};

NVMASTATUS Send(HNVMAMODULE from, const char* to, uint32_t id, std::vector<uint8_t> data, std::vector<uint8_t>* reply,
                uint32_t timeoutMs = 15000) {
  Oid dest(to);
  HNVMAMSG msg = nullptr;
  NVMACreateMessage(id, &msg);
  NVMASetMessageData(msg, data.data(), static_cast<uint32_t>(data.size()));
  NVMASTATUS st = NVMASendMessage(from, dest.var, msg, timeoutMs);
  if (reply) {
    const void* p = nullptr;
    uint32_t n = 0;
    NVMAGetResponseDataBuffer(msg, &p, &n);
    reply->assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  }
  NVMADeleteMessage(msg);
  return st;
}

NVMASTATUS Post(HNVMAMODULE from, const char* to, uint32_t id) {
  Oid dest(to);
  HNVMAMSG msg = nullptr;
  NVMACreateMessage(id, &msg);
  NVMASTATUS st = NVMAPostMessage(from, dest.var, msg);
  NVMADeleteMessage(msg);
  return st;
}

int32_t SetInt(HNVMAMODULE m, const char* oid, int32_t v) {
  nvpolicy::SetEntry e;
  nvpolicy::ParseOid(oid, e.oid);
  e.value.type = nvpolicy::ValueType::Int;
  e.value.i = v;
  std::vector<uint8_t> reply;
  if (Send(m, NVMA_POLICY_HANDLER_OID, CHM_SET_POLICY, nvpolicy::EncodeSetPackage(e), &reply) != NVMA_OK ||
      reply.size() != 4)
    return -503;
  return static_cast<int32_t>(plat::LoadU32le(reply.data()));
}

// The policy status of a get and the integer it carried.
int32_t GetInt(HNVMAMODULE m, const char* oid, int32_t* value) {
  nvpolicy::Oid o;
  nvpolicy::ParseOid(oid, o);
  std::vector<uint8_t> reply;
  NVMASTATUS st = Send(m, NVMA_POLICY_HANDLER_OID, CHM_GET_POLICY, nvpolicy::PackOid(o), &reply);
  if (st != NVMA_OK) return static_cast<int32_t>(st);
  nvma_wire::Reader r(reply.data(), reply.size());
  int32_t status = r.i32le();
  nvpolicy::Value v;
  if (status == 0 && nvpolicy::DecodeValue(r, v)) *value = v.i;
  return status;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NVMAInitialize(NVMA_API_VERSION, 0);
    ASSERT_TRUE(agent.Start());
  }
  velmoran::test::TempRoot root;
  velmoran::test::AgentProcess agent;
};

NVMASTATUS Echo(HNVMAMSG msg, void*) {
  const void* p = nullptr;
  uint32_t n = 0;
  NVMAGetMessageDataBuffer(msg, &p, &n);
  std::vector<uint8_t> back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  back.push_back(static_cast<uint8_t>(NVMAGetMessageID(msg)));
  NVMASetResponseData(msg, back.data(), static_cast<uint32_t>(back.size()));
  return 0x04000123u;
}

}  // namespace

TEST_F(AgentTest, RegistrationIsUniquePerOid) {
  Module a(kModule);
  EXPECT_EQ(a.status, NVMA_OK);
  Module again(kModule);
  EXPECT_EQ(again.status, NVMA_E_ALREADY_REGISTERED);
  Module builtin(NVMA_POLICY_HANDLER_OID);
  EXPECT_EQ(builtin.status, NVMA_E_ALREADY_REGISTERED);
}

TEST_F(AgentTest, SynchronousSendReachesThePumpAndCarriesTheReply) {
  Module server(kPeer), client(kModule);
  Pump pump(server.handle, Echo, nullptr);
  std::vector<uint8_t> reply;
  EXPECT_EQ(Send(client.handle, kPeer, 0x42, {7, 8}, &reply), 0x04000123u);
  EXPECT_EQ(reply, (std::vector<uint8_t>{7, 8, 0x42}));
  EXPECT_EQ(Send(client.handle, "1.3.6.1.4.1.6047.99", 1, {}, nullptr), NVMA_E_RECIPIENT_NOT_REGISTERED);
}

TEST_F(AgentTest, BuiltinHandlersAnswerTheStandardMessages) {
  Module m(kModule);
  std::vector<uint8_t> reply;
  for (const char* oid : {NVMA_POLICY_HANDLER_OID, NVMA_ALERT_HANDLER_OID, NVMA_VERSION_HANDLER_OID}) {
    EXPECT_EQ(Send(m.handle, oid, NVMAM_PING, {}, nullptr), NVMA_OK) << oid;
    EXPECT_EQ(Send(m.handle, oid, NVMAM_GET_VERSION, {}, &reply), NVMA_OK) << oid;
    EXPECT_EQ(reply.size(), 2u);
  }
  EXPECT_EQ(Send(m.handle, NVMA_POLICY_HANDLER_OID, 0x12345678, {}, nullptr), NVMA_E_UNHANDLED);
}

TEST_F(AgentTest, SendTimesOutWhenNobodyPumps) {
  Module server(kPeer), client(kModule);
  EXPECT_EQ(Send(client.handle, kPeer, 1, {}, nullptr, 100), NVMA_E_TIMEOUT);
}

TEST_F(AgentTest, VersionHandlerTellsItsModulesOfRegistrations) {
  Module watcher(kPeer);
  ASSERT_EQ(Send(watcher.handle, NVMA_VERSION_HANDLER_OID, VCHM_REGISTER_MODULE, {}, nullptr), NVMA_OK);
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, std::string>> notes;
  } seen;
  Pump pump(
      watcher.handle,
      [](HNVMAMSG msg, void* ctx) -> NVMASTATUS {
        auto* s = static_cast<Seen*>(ctx);
        const void* p = nullptr;
        uint32_t n = 0;
        NVMAGetMessageDataBuffer(msg, &p, &n);
        std::lock_guard<std::mutex> g(s->m);
        s->notes.emplace_back(NVMAGetMessageID(msg), std::string(static_cast<const char*>(p)));
        s->cv.notify_all();
        return NVMA_OK;
      },
      &seen);
  { Module other(kModule); }
  std::unique_lock<std::mutex> g(seen.m);
  ASSERT_TRUE(seen.cv.wait_for(g, std::chrono::seconds(10), [&] { return seen.notes.size() >= 2; }));
  EXPECT_EQ(seen.notes[0], std::make_pair(VCHM_MODULE_REGISTERED, std::string(kModule)));
  EXPECT_EQ(seen.notes[1], std::make_pair(VCHM_MODULE_UNREGISTERED, std::string(kModule)));
}

TEST(AgentQueueTest, AFullModuleQueueAnswersQueueFull) {
  velmoran::test::TempRoot root;
  velmoran::test::AgentProcess agent;
  ASSERT_TRUE(agent.Start({"--queue-limit", "2"}));
  Module slow(kPeer), client(kModule);
  EXPECT_EQ(Post(client.handle, kPeer, 1), NVMA_OK);
  EXPECT_EQ(Post(client.handle, kPeer, 2), NVMA_OK);
  EXPECT_EQ(Post(client.handle, kPeer, 3), NVMA_E_QUEUE_FULL);
  EXPECT_EQ(Send(client.handle, kPeer, 4, {}, nullptr), NVMA_E_QUEUE_FULL);
  // Once the module pumps, its queue drains and takes messages again.
  std::atomic<int> handled{0};
  Pump pump(
      slow.handle,
      [](HNVMAMSG, void* ctx) -> NVMASTATUS {
        ++*static_cast<std::atomic<int>*>(ctx);
        return NVMA_OK;
      },
      &handled);
  for (int i = 0; i < 1000 && handled.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The answers of the posted messages reach the agent after the handler ran.
  NVMASTATUS st = NVMA_E_QUEUE_FULL;
  for (int i = 0; i < 1000 && st == NVMA_E_QUEUE_FULL; ++i) st = Send(client.handle, kPeer, 5, {}, nullptr);
  EXPECT_EQ(st, NVMA_OK);
  EXPECT_EQ(handled.load(), 3);
}

TEST(AgentDownTest, CallsFailAtOnceWithoutAnAgent) {
  velmoran::test::TempRoot root;
  Module m(kModule);
  EXPECT_EQ(m.status, NVMA_E_NOT_CONNECTED);
  EXPECT_EQ(Send(m.handle, NVMA_POLICY_HANDLER_OID, CHM_GET_POLICY, {}, nullptr), NVMA_E_SENDER_NOT_REGISTERED);
}

TEST_F(AgentTest, ALostAgentEndsSendsAndPumps) {
  Module m(kModule);
  Pump pump(m.handle, Echo, nullptr);
  agent.Kill(SIGKILL);
  EXPECT_EQ(Send(m.handle, NVMA_POLICY_HANDLER_OID, NVMAM_PING, {}, nullptr), NVMA_E_TRANSPORT);
  EXPECT_TRUE(pump.WaitEnded());
  pump.Stop();
  EXPECT_EQ(pump.result(), NVMA_E_TRANSPORT);
}

TEST_F(AgentTest, MalformedFramesCostOnlyTheirOwnConnection) {
  Module good(kModule);
  auto frameOf = [](std::vector<uint8_t> body) {
    std::vector<uint8_t> f(4);
    plat::StoreU32le(f.data(), static_cast<uint32_t>(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  std::vector<std::vector<uint8_t>> bad = {
      {1, 2},                                          // shorter than a length
      {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0},            // over-long length
      frameOf({1, 0, 0, 0, 1, 0, 0, 0, 50, 0, 0, 0}),  // register, OID length past the end
      frameOf({9, 0, 0, 0, 1, 0, 0, 0}),               // unknown kind
      frameOf({5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),  // a reply, which clients never send
  };
  for (const auto& bytes : bad) {
    int fd = nvma_wire::ConnectAgent();
    ASSERT_GE(fd, 0);
    nvma_wire::WriteAll(fd, bytes.data(), bytes.size());
    if (bytes.size() < 4) shutdown(fd, SHUT_WR);
    char c;
    // The agent drops the connection: the read ends.
    EXPECT_LE(recv(fd, &c, 1, 0), 0);
    close(fd);
    EXPECT_EQ(SetInt(good.handle, "1.3.6.1.4.1.32473.20.1.1", 5), 0);
  }
}

TEST_F(AgentTest, AcknowledgedSetsSurviveAKill) {
  {
    Module m(kModule);
    for (int i = 0; i < 50; ++i)
      ASSERT_EQ(SetInt(m.handle, ("1.3.6.1.4.1.32473.20.2." + std::to_string(i)).c_str(), i), 0);
  }
  agent.Kill(SIGKILL);
  ASSERT_TRUE(agent.Start());
  Module m(kModule);
  for (int i = 0; i < 50; ++i) {
    int32_t v = -1;
    ASSERT_EQ(GetInt(m.handle, ("1.3.6.1.4.1.32473.20.2." + std::to_string(i)).c_str(), &v), 0);
    EXPECT_EQ(v, i);
  }
  int32_t v = 0;
  EXPECT_EQ(GetInt(m.handle, "1.3.6.1.4.1.32473.20.3", &v), ZBP_E_NO_OID);
}

TEST_F(AgentTest, SecondAgentOnTheSameRootRefuses) {
  std::string out;
  EXPECT_EQ(velmoran::test::Run(NVMA_BINARY, {}, &out), 1);
}

TEST_F(AgentTest, NvmactlSetReachesASubscriberInAnotherProcess) {
  Module m(kModule);
  nvpolicy::Oid sub;
  nvpolicy::ParseOid("1.3.6.1.4.1.32473.20.1.*", sub);
  std::vector<uint8_t> reply;
  ASSERT_EQ(Send(m.handle, NVMA_POLICY_HANDLER_OID, CHM_CHECK_IN, nvpolicy::PackOid(sub), &reply), NVMA_OK);
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> data;
    uint32_t id = 0;
  } seen;
  Pump pump(
      m.handle,
      [](HNVMAMSG msg, void* ctx) -> NVMASTATUS {
        auto* s = static_cast<Seen*>(ctx);
        const void* p = nullptr;
        uint32_t n = 0;
        NVMAGetMessageDataBuffer(msg, &p, &n);
        std::lock_guard<std::mutex> g(s->mu);
        s->id = NVMAGetMessageID(msg);
        s->data.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        s->cv.notify_all();
        return NVMA_OK;
      },
      &seen);
  ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, {"policy", "set", "1.3.6.1.4.1.32473.20.3.1", "9"}), 0);  // not covered
  ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, {"policy", "set", "1.3.6.1.4.1.32473.20.1.100.5", "12"}), 0);
  std::unique_lock<std::mutex> g(seen.mu);
  ASSERT_TRUE(seen.cv.wait_for(g, std::chrono::seconds(10), [&] { return !seen.data.empty(); }));
  EXPECT_EQ(seen.id, CHN_POLICY_CHANGED);
  nvma_wire::Reader r(seen.data.data(), seen.data.size());
  r.u32le();
  EXPECT_EQ(r.u16le(), 1);
  nvpolicy::Oid changed;
  ASSERT_TRUE(nvpolicy::UnpackOid(r, changed));
  EXPECT_EQ(nvpolicy::FormatOid(changed), "1.3.6.1.4.1.32473.20.1.100.5");
  EXPECT_TRUE(r.atEnd());
}

TEST_F(AgentTest, NvmactlReadsWritesImportsAndLists) {
  const std::string ctl = NVMACTL_BINARY;
  std::string out;
  EXPECT_EQ(velmoran::test::Run(ctl, {"policy", "set", "1.3.6.1.4.1.32473.20.1.1", "-3"}), 0);
  EXPECT_EQ(velmoran::test::Run(ctl, {"policy", "set", "--string", "1.3.6.1.4.1.32473.20.1.2", "two words"}), 0);
  EXPECT_EQ(velmoran::test::Run(ctl, {"policy", "set", "1.3.6.1.4.1.32473.20.1.3", "00ff", "--binary"}), 0);
  EXPECT_EQ(velmoran::test::Run(ctl, {"policy", "set", "1.3.6.1.4.1.32473.20.1.4", "x"}), 1);
  EXPECT_EQ(velmoran::test::Run(ctl, {"policy", "get", "1.3.6.1.4.1.32473.20.1.2"}, &out), 0);
  EXPECT_EQ(out, "two words\n");
  EXPECT_EQ(velmoran::test::Run(ctl, {"policy", "get", "1.3.6.1.4.1.32473.20.1.9"}), 1);
  auto file = root / "policy.txt";
  std::ofstream(file) << "1.3.6.1.4.1.32473.20.4.30 = table\n| \"t1\", 1, \"r.xml\"\n| \"t2\", 0, \"\"\n";
  EXPECT_EQ(velmoran::test::Run(ctl, {"policy", "import", file.string()}), 0);
  EXPECT_EQ(velmoran::test::Run(ctl, {"policy", "table", "1.3.6.1.4.1.32473.20.4.30"}, &out), 0);
  EXPECT_EQ(out, "| \"t1\", 1, \"r.xml\"\n| \"t2\", 0, \"\"\n");
  EXPECT_EQ(velmoran::test::Run(ctl, {"policy", "list", "1.3.6.1.4.1.32473.20.1"}, &out), 0);
  EXPECT_EQ(out,
            "1.3.6.1.4.1.32473.20.1.1 = -3\n"
            "1.3.6.1.4.1.32473.20.1.2 = \"two words\"\n"
            "1.3.6.1.4.1.32473.20.1.3 = hex:00ff\n");
  std::ofstream(root / "bad.txt") << "1.2 = \"open\n";
  EXPECT_EQ(velmoran::test::Run(ctl, {"policy", "import", (root / "bad.txt").string()}), 1);
  EXPECT_EQ(velmoran::test::Run(ctl, {"ping"}), 0);
  EXPECT_EQ(velmoran::test::Run(ctl, {"bogus"}), 2);
  agent.Kill(SIGTERM);
  EXPECT_EQ(velmoran::test::Run(ctl, {"ping"}), 1);
}

TEST(AgentServiceTest, RunsAsTheServiceNvma) {
  namespace svc = plat::svc;
  velmoran::test::TempRoot root;
  NVMAInitialize(NVMA_API_VERSION, 0);
  ASSERT_EQ(velmoran::test::Run(NVMA_BINARY, {"--install"}), 0);
  svc::ServiceConfig config;
  ASSERT_EQ(svc::QueryServiceConfig("NVMA", config), ERROR_SUCCESS);
  EXPECT_EQ(config.startType, svc::SERVICE_AUTO_START);
  ASSERT_EQ(svc::StartService("NVMA"), ERROR_SUCCESS);
  svc::SERVICE_STATUS status;
  for (int i = 0; i < 2000; ++i) {
    if (svc::QueryServiceStatus("NVMA", status) == ERROR_SUCCESS && status.currentState == svc::SERVICE_RUNNING) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(status.currentState, svc::SERVICE_RUNNING);
  {
    Module m(kModule);
    EXPECT_EQ(m.status, NVMA_OK);
  }
  ASSERT_EQ(svc::ControlService("NVMA", svc::SERVICE_CONTROL_STOP, status), ERROR_SUCCESS);
  for (int i = 0; i < 2000; ++i) {
    if (svc::QueryServiceStatus("NVMA", status) == ERROR_SUCCESS && status.currentState == svc::SERVICE_STOPPED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status.currentState, svc::SERVICE_STOPPED);
  Module after(kModule);
  EXPECT_EQ(after.status, NVMA_E_NOT_CONNECTED);
}

TEST_F(AgentTest, StoppingAgentEndsItsModulesSessions) {
  Module m(kModule);
  struct Seen {
    std::mutex mu;
    std::vector<uint32_t> ids;
  } seen;
  Pump pump(
      m.handle,
      [](HNVMAMSG msg, void* ctx) -> NVMASTATUS {
        auto* s = static_cast<Seen*>(ctx);
        std::lock_guard<std::mutex> g(s->mu);
        s->ids.push_back(NVMAGetMessageID(msg));
        return NVMA_OK;
      },
      &seen);
  agent.Kill(SIGTERM);
  EXPECT_TRUE(pump.WaitEnded());
  std::lock_guard<std::mutex> g(seen.mu);
  EXPECT_EQ(seen.ids, (std::vector<uint32_t>{NVMAM_QUERY_END_SESSION, NVMAM_END_SESSION}));
}

TEST_F(AgentTest, NvmactlPrintsKeptAlerts) {
  Module m(kModule);
  nvma_alert::WireAlert a;
  a.marker = 78;
  a.sourceOid = kModule;
  a.sourceName = "Daemon";
  a.alertId = 80;
  a.severity = 3;
  a.args = {std::string("first"), std::string("second")};
  a.flag = 1;
  EXPECT_EQ(Send(m.handle, NVMA_ALERT_HANDLER_OID, AHM_ALERT, nvma_alert::EncodeWireAlert(a), nullptr), NVMA_OK);
  EXPECT_EQ(Send(m.handle, NVMA_ALERT_HANDLER_OID, AHM_ALERT, {1, 2, 3}, nullptr), NVMA_E_INVALID_PARAMETER);
  std::string out;
  ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, {"alerts"}, &out), 0);
  // id, time, source OID, source name, alert id, severity, arguments
  auto tab = out.find('\t');
  ASSERT_NE(tab, std::string::npos);
  EXPECT_EQ(out.substr(0, tab), "1");
  EXPECT_NE(out.find("\t1.3.6.1.4.1.32473.20\tDaemon\t80\t3\tfirst\tsecond\n"), std::string::npos) << out;
}

TEST(AgentPeerTest, RefusesPeersOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  velmoran::test::TempRoot root;
  velmoran::test::AgentProcess agent;
  ASSERT_TRUE(agent.Start());
  // The socket's folder must be reachable for the other user.
  chmod(root.path().c_str(), 0755);
  chmod((root / "run").c_str(), 0755);
  chmod((root / "run" / "nvma.sock").c_str(), 0666);
  nvma_wire::Frame f;
  f.kind = nvma_wire::FrameKind::Register;
  f.seq = 1;
  f.oid = kModule;
  const auto frame = nvma_wire::EncodeFrame(f);
  const std::string path = nvma_wire::AgentSocketPath().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The child only makes system calls: nothing that could wait on a lock
  // another thread held at the fork.
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(0);  // kept out
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) _exit(0);
    char c;
    _exit(recv(fd, &c, 1, 0) <= 0 ? 0 : 1);  // no reply: dropped
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// True once the process `pid` (a child of this test) has ended, within `ms`.
bool EndsWithin(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    if (!(stat >> pidText >> name >> state) || state == "Z" || state == "X") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A line of the agent's /proc status ("Threads", "VmRSS") as a number.
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A raw client connection that speaks no frame of its own.
int RawConnection() {
  int fd = nvma_wire::ConnectAgent();
  if (fd >= 0) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  return fd;
}

}  // namespace

// An import that names a FIFO is refused at once, and the agent still stops
// on SIGTERM.
TEST_F(AgentTest, ImportOfAFifoIsRefusedAndStopStillWorks) {
  const auto fifo = root / "policy.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  plat::proc::Process ctl = velmoran::test::Spawn(NVMACTL_BINARY, {"policy", "import", fifo.string()});
  ASSERT_TRUE(ctl.IsValid());
  const bool answered = ctl.Wait(20000) == WAIT_OBJECT_0;
  if (!answered) {
    // Lets a blocked agent go, so that this test ends.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    ctl.Kill(SIGKILL);
    ctl.Wait(INFINITE);
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(ctl.ExitCode(), 1u);
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  EXPECT_TRUE(EndsWithin(agent.pid(), 20000));
}

// Idle clients past the cap are turned away, and frames that never finish
// hold only a bounded amount of the agent's memory.
TEST_F(AgentTest, ClientsAndHalfSentFramesAreCapped) {
  const pid_t pid = agent.pid();
  std::vector<int> idle;
  for (size_t i = 0; i < nvma_daemon::kMaxClients + 40; ++i) idle.push_back(RawConnection());
  // The last ones were closed by the agent; its threads stay near the cap.
  char c;
  EXPECT_LE(recv(idle.back(), &c, 1, 0), 0);
  EXPECT_LE(ProcStatus(pid, "Threads"), static_cast<long>(nvma_daemon::kMaxClients) + 16);
  for (int fd : idle) ::close(fd);
  idle.clear();
  for (int i = 0; i < 200 && ProcStatus(pid, "Threads") > 16; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Frames of 8 MB sent half-way, 4 MB each, from 40 clients: 160 MB if
  // all were kept.
  const long before = ProcStatus(pid, "VmRSS");
  std::vector<uint8_t> half(4u << 20, 0x11);
  plat::StoreU32le(half.data(), static_cast<uint32_t>(nvma_wire::kMaxFrameBody));
  std::vector<int> senders;
  size_t dropped = 0;
  for (int i = 0; i < 40; ++i) {
    int fd = RawConnection();
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (!nvma_wire::WriteAll(fd, half.data(), half.size())) ++dropped;
    senders.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = ProcStatus(pid, "VmRSS");
  for (int fd : senders) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++dropped;
    ::close(fd);
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(after - before, 100L * 1024) << before << " kB before, " << after << " kB after";
  // A well-behaved module is still served.
  Module m(kModule);
  EXPECT_EQ(m.status, NVMA_OK);
}
