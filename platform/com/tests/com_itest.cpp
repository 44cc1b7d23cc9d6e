// Class servers and proxies over real sockets: in this process, in a peer
// process, and in a service that activation starts.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/bytes.h"
#include "platform/com/access.h"
#include "platform/com/tests/echo.h"
#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/timers/clock.h"
#include "tests/support/other_account.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

using namespace plat::com;
using namespace echo_test;

namespace {

class ComTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::reg::ResetForTests(); }
  void TearDown() override { plat::reg::ResetForTests(); }
  velmoran::test::TempRoot m_root;
};

// Whether the peer closed the connection within a few seconds of real time.
bool ClosedByPeer(int fd, int waitMs = 5000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Sends all the bytes, waiting for room; false once the peer has gone.
bool SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads one reply frame: its HRESULT, E_FAIL when none comes.
HRESULT ReadReply(int fd) {
  uint8_t head[8];
  if (recv(fd, head, sizeof head, MSG_WAITALL) != 8) return E_FAIL;
  std::vector<uint8_t> rest(plat::LoadU32le(head) - 4);
  if (!rest.empty() && recv(fd, rest.data(), rest.size(), MSG_WAITALL) != static_cast<ssize_t>(rest.size()))
    return E_FAIL;
  return static_cast<HRESULT>(plat::LoadU32le(head + 4));
}

// Sends one request frame and reads the reply's HRESULT.
HRESULT RawCall(int fd, uint64_t handle, const IID& iid, uint32_t slot, const ArgWriter& args) {
  auto frame = EncodeRequest(RequestHeader{handle, iid, slot}, args);
  return SendAll(fd, frame.data(), frame.size()) ? ReadReply(fd) : E_FAIL;
}

// The test's peer process holding connections to the echo class as an
// account (its mode hold-as) until the object ends.
class Holder {
 public:
  // How many connections the server took; -1 when the peer did not say.
  int Start(uid_t uid, size_t count, bool sendLength = false) {
    plat::proc::SpawnOptions o;
    o.argv = {VELMORAN_COM_TEST_PEER, "hold-as", std::to_string(uid), std::to_string(count)};
    if (sendLength) o.argv.push_back("length");
    o.captureOutput = true;
    std::string line;
    if (plat::proc::Process::Spawn(o, m_process) != ERROR_SUCCESS ||
        m_process.ReadOutput(line, 20000) != WAIT_OBJECT_0 || line.empty())
      return -1;
    return std::atoi(line.c_str());
  }
  // Has each connection send its length word (the peer started with one).
  void SendLengthWords() { m_process.Kill(SIGUSR1); }
  ~Holder() {
    m_process.Kill(SIGKILL);
    m_process.Wait(10000);
  }

 private:
  plat::proc::Process m_process;
};

// Admits the accounts (by id) to the echo class and lets them reach run/com.
void AdmitToEcho(const std::vector<std::string>& accounts) {
  plat::reg::Key k;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::ClassesRoot, "AppID\\" + GuidToString(APPID_Echo), k),
            ERROR_SUCCESS);
  ASSERT_EQ(k.SetMultiString(kAllowedAccountsValue, accounts), ERROR_SUCCESS);
  ASSERT_EQ(chmod(plat::MachineRoot().c_str(), plat::kMachineRootMode), 0);
}

// The resident memory of a process in kB; -1 when it cannot be read.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The test's peer process serving the echo class until it is killed.
class Peer {
 public:
  // Starts it and waits (up to 10 s) until it serves.
  bool Serve(std::unique_ptr<IEcho>& echo) {
    plat::proc::SpawnOptions o;
    o.argv = {VELMORAN_COM_TEST_PEER, "serve"};
    if (plat::proc::Process::Spawn(o, m_process) != ERROR_SUCCESS) return false;
    for (int i = 0; i < 1000; ++i) {
      if (CreateEcho(echo) == S_OK) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Kill() {
    m_process.Kill(SIGKILL);
    m_process.Wait(10000);
  }
  pid_t Pid() const { return m_process.Pid(); }
  ~Peer() { Kill(); }

 private:
  plat::proc::Process m_process;
};

TEST_F(ComTest, CallsCarryEveryTypeAndTheCallersCredentials) {
  std::unique_ptr<ClassServer> server;
  ASSERT_EQ(RegisterEcho(server), S_OK);
  std::unique_ptr<IEcho> echo;
  ASSERT_EQ(CreateEcho(echo), S_OK);
  Values in{-1, INT64_MAX, "\xE2\x82\xAC 100", {0, 0xFF, 7}}, out;
  ASSERT_EQ(echo->Echo(in, &out), S_OK);
  EXPECT_EQ(out, in);
  int32_t uid = -1, pid = -1;
  ASSERT_EQ(echo->WhoCalls(&uid, &pid), S_OK);
  EXPECT_EQ(uid, static_cast<int32_t>(geteuid()));
  EXPECT_EQ(pid, static_cast<int32_t>(getpid()));
  struct stat st;
  ASSERT_EQ(stat(ClassSocketPath(CLSID_Echo).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(ComTest, UnservedClassIsUnavailable) {
  std::unique_ptr<IEcho> echo;
  EXPECT_EQ(CreateEcho(echo), RPC_S_SERVER_UNAVAILABLE);  // no run/com at all
  std::unique_ptr<ClassServer> server, second;
  ASSERT_EQ(RegisterEcho(server), S_OK);
  EXPECT_EQ(RegisterEcho(second), CO_E_OBJISREG);
  server->Revoke();
  EXPECT_EQ(CreateEcho(echo), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_FALSE(std::filesystem::exists(ClassSocketPath(CLSID_Echo)));
  ASSERT_EQ(RegisterEcho(second), S_OK);  // the class is free again
  EXPECT_EQ(CreateEcho(echo), S_OK);
}

TEST_F(ComTest, FailedCallsLeaveTheConnectionUsable) {
  std::unique_ptr<ClassServer> server;
  ASSERT_EQ(RegisterEcho(server), S_OK);
  std::unique_ptr<RemoteObject> other;
  EXPECT_EQ(CoCreateInstance(CLSID_Echo, APPID_Echo, other), E_NOINTERFACE);

  std::unique_ptr<RemoteObject> raw;
  ASSERT_EQ(CoCreateInstance(CLSID_Echo, IID_IEcho, raw), S_OK);
  RemoteObject::Reply reply;
  EXPECT_EQ(raw->Call(99, ArgWriter{}, reply), RPC_S_PROCNUM_OUT_OF_RANGE);
  EXPECT_EQ(raw->Call(3, ArgWriter().Int32(1), reply), RPC_X_BAD_STUB_DATA);
  EXPECT_EQ(raw->Call(6, ArgWriter().Int32(0), reply), RPC_E_SERVERFAULT);  // the method threw
  EXPECT_EQ(raw->Call(6, ArgWriter().Int32(E_INVALIDARG), reply), E_INVALIDARG);
  EchoProxy echo(std::move(raw));
  Values in{1, 2, "ok", {}}, out;
  EXPECT_EQ(echo.Echo(in, &out), S_OK);
  EXPECT_EQ(out, in);
}

TEST_F(ComTest, ConnectionsAreKeptObjectsReleasedAndClosedOnesReplaced) {
  std::unique_ptr<ClassServer> server;
  ASSERT_EQ(RegisterEcho(server), S_OK);
  std::unique_ptr<IEcho> first, second;
  ASSERT_EQ(CreateEcho(first), S_OK);
  int32_t uid = 0, firstPid = 0, pid = 0;
  ASSERT_EQ(first->WhoCalls(&uid, &firstPid), S_OK);
  first.reset();  // released; its connection is kept
  ASSERT_EQ(CreateEcho(second), S_OK);
  EXPECT_EQ(EchoObject::s_live.load(), 1);  // the first object is gone in the server
  ASSERT_EQ(second->WhoCalls(&uid, &pid), S_OK);
  second.reset();
  // The server restarts: the kept connection is closed and a new one is made.
  server.reset();
  EXPECT_EQ(EchoObject::s_live.load(), 0);
  ASSERT_EQ(RegisterEcho(server), S_OK);
  ASSERT_EQ(CreateEcho(second), S_OK);
  Values in{3, 4, "again", {}}, out;
  EXPECT_EQ(second->Echo(in, &out), S_OK);
}

TEST_F(ComTest, CallersOfOtherAccountsAreCheckedAgainstTheAllowedList) {
  const uid_t nobody = 65534;
  struct Case {
    const char* name;
    std::vector<std::string> allowed;  // empty: no list
    const char* expected;
  };
  const Case cases[] = {
      {"no list: root and the server's account", {}, "80070005 80004005"},
      {"listed by name", {"nobody"}, "00000000 00000000"},
      {"listed by id", {"65534"}, "00000000 00000000"},
      {"another account listed", {"daemon"}, "80070005 80004005"},
  };
  for (const auto& c : cases) {
    velmoran::test::TempRoot root;  // a fresh list per case
    plat::reg::ResetForTests();
    chmod(root.path().c_str(), 0755);
    if (!c.allowed.empty()) {
      plat::reg::Key k;
      ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::ClassesRoot, "AppID\\" + GuidToString(APPID_Echo), k),
                ERROR_SUCCESS);
      ASSERT_EQ(k.SetMultiString(kAllowedAccountsValue, c.allowed), ERROR_SUCCESS);
    }
    std::unique_ptr<ClassServer> server;
    ASSERT_EQ(RegisterEcho(server), S_OK);
    plat::proc::SpawnOptions o;
    o.argv = {VELMORAN_COM_TEST_PEER, "call-as", std::to_string(nobody)};
    o.captureOutput = true;
    plat::proc::Process p;
    ASSERT_EQ(plat::proc::Process::Spawn(o, p), ERROR_SUCCESS);
    std::string line;
    ASSERT_EQ(p.ReadOutput(line, 20000), WAIT_OBJECT_0) << c.name;
    EXPECT_EQ(line, std::string(c.expected) + "\n") << c.name;
    p.Wait(10000);
  }
}

TEST_F(ComTest, FolderOthersMayWriteIsRefusedByServerAndClient) {
  ASSERT_TRUE(PrepareComFolder());
  std::unique_ptr<ClassServer> server;
  ASSERT_EQ(RegisterEcho(server), S_OK);
  ASSERT_EQ(chmod(ComFolder().c_str(), 0777), 0);
  std::unique_ptr<IEcho> echo;
  EXPECT_EQ(CreateEcho(echo), RPC_S_SERVER_UNAVAILABLE);
  server.reset();
  EXPECT_EQ(RegisterEcho(server), E_ACCESSDENIED);
  ASSERT_EQ(chmod(ComFolder().c_str(), 0755), 0);
  EXPECT_EQ(RegisterEcho(server), S_OK);
}

TEST_F(ComTest, ServerProcessDyingMidCallGivesCallFailed) {
  Peer peer;
  std::unique_ptr<IEcho> echo;
  ASSERT_TRUE(peer.Serve(echo));
  HRESULT during = S_OK;
  std::thread call([&] { during = echo->Wait(60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  peer.Kill();
  call.join();
  EXPECT_EQ(during, RPC_S_CALL_FAILED);
  Values in, out;
  EXPECT_EQ(echo->Echo(in, &out), RPC_S_CALL_FAILED);
  std::unique_ptr<IEcho> again;
  EXPECT_EQ(CreateEcho(again), RPC_S_SERVER_UNAVAILABLE);  // the socket is left, nobody listens
}

TEST_F(ComTest, RevokeAnswersTheCallInProgressAndRefusesTheNext) {
  std::unique_ptr<ClassServer> server;
  ASSERT_EQ(RegisterEcho(server), S_OK);
  std::unique_ptr<IEcho> busy, idle;
  ASSERT_EQ(CreateEcho(busy), S_OK);
  ASSERT_EQ(CreateEcho(idle), S_OK);
  plat::TestClock clock;  // the server's sleep in the call is on it
  HRESULT during = E_FAIL;
  std::thread call([&] { during = busy->Wait(300); });
  // Waits for the call to be in progress (the server sleeps in it), then for
  // the revoke to have begun (the class's socket is gone) before the call
  // may end.
  ASSERT_TRUE(velmoran::test::Eventually([&] { return clock.WaitingUntil(clock.Now() + 300); }));
  std::thread revoke([&] { server->Revoke(); });  // returns once the call was answered
  ASSERT_TRUE(velmoran::test::Eventually([] { return !std::filesystem::exists(ClassSocketPath(CLSID_Echo)); }));
  clock.Advance(300);
  revoke.join();
  call.join();
  EXPECT_EQ(during, S_OK);
  Values in, out;
  EXPECT_EQ(busy->Echo(in, &out), RPC_S_CALL_FAILED);
  EXPECT_EQ(idle->Echo(in, &out), RPC_S_CALL_FAILED);
}

TEST_F(ComTest, HostileConnectionsCostOnlyThemselves) {
  plat::TestClock clock;
  std::unique_ptr<ClassServer> server;
  ASSERT_EQ(RegisterEcho(server), S_OK);

  int oversized = RawConnect();
  uint8_t len[4];
  plat::StoreU32le(len, static_cast<uint32_t>(kMaxFrameBytes));
  ASSERT_EQ(send(oversized, len, sizeof len, 0), 4);
  EXPECT_TRUE(ClosedByPeer(oversized));
  close(oversized);

  int calls = RawConnect();
  EXPECT_EQ(RawCall(calls, 0, IID_IEcho, kSlotCreate, ArgWriter().Int32(1)), RPC_X_BAD_STUB_DATA);
  EXPECT_EQ(RawCall(calls, 42, IID_IEcho, 3, ArgWriter{}), RPC_E_DISCONNECTED);
  EXPECT_EQ(RawCall(calls, 0, IID_IEcho, kSlotCreate, ArgWriter{}), S_OK);
  EXPECT_EQ(RawCall(calls, 1, APPID_Echo, 3, ArgWriter{}), E_NOINTERFACE);

  int half = RawConnect();
  ASSERT_EQ(send(half, "\x40\0\0\0abc", 7, 0), 7);
  int idle = RawConnect();
  ASSERT_TRUE(clock.WaitForWaiters(3));  // the half frame's, the idle ones
  // The half frame's read deadline starts only once the server has read its
  // first bytes, which a loaded machine may not have done yet: the clock
  // moves a frame's time-out at a time (far below the idle time-out) until
  // the half frame's connection is closed.
  bool halfClosed = false;
  for (int i = 0; i < 5 && !halfClosed; ++i) {
    clock.Advance(kFrameReadTimeoutMs);
    halfClosed = ClosedByPeer(half, 2000);
  }
  EXPECT_TRUE(halfClosed);
  pollfd p{idle, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0);  // an idle connection stays
  // Idle without an object it goes sooner than one that holds an object.
  clock.Advance(kIdleNoObjectTimeoutMs);
  EXPECT_TRUE(ClosedByPeer(idle));
  p = pollfd{calls, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0);
  clock.Advance(kIdleTimeoutMs);
  EXPECT_TRUE(ClosedByPeer(calls));
  for (int fd : {half, idle, calls}) close(fd);
}

// A length word alone costs the server no frame buffer: the body grows as
// its bytes arrive. Every connection the server takes (another account's
// share, the rest root's) announces a frame of the largest size and sends
// nothing more; the server's memory is compared with the same connections
// before they did.
TEST_F(ComTest, LengthWordsAloneCostTheServerNoFrameBuffers) {
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to act as another account";
  AdmitToEcho({std::to_string(velmoran::test::kOtherAccount)});
  Peer peer;
  std::unique_ptr<IEcho> echo;  // one connection of root's
  ASSERT_TRUE(peer.Serve(echo));
  Holder theirs, ours;
  EXPECT_EQ(theirs.Start(velmoran::test::kOtherAccount, kMaxConnections, true),
            static_cast<int>(kMaxConnectionsPerAccount));
  EXPECT_EQ(ours.Start(0, kMaxConnections, true), static_cast<int>(kMaxConnections - kMaxConnectionsPerAccount - 1));
  const long before = ResidentKb(peer.Pid());
  ASSERT_GT(before, 0);
  theirs.SendLengthWords();
  ours.SendLengthWords();
  // The server reads the length words on threads of their own: watch it a
  // while.
  long most = before;
  for (int i = 0; i < 40 && most - before < 16 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    most = std::max(most, ResidentKb(peer.Pid()));
  }
  EXPECT_LT(most - before, 16 * 1024) << "kB more resident memory";
  Values in{1, 2, "still served", {}}, out;
  EXPECT_EQ(echo->Echo(in, &out), S_OK);
}

// Frames being read share one budget beyond their first piece: with four of
// the largest size all but in, a fifth that grows past the rest ends its
// connection, while a call that fits in one piece is still served.
TEST_F(ComTest, FramesBeingReadShareOneBudget) {
  static_assert(kMaxBufferedFrameBytes == 4 * kMaxFrameBytes);
  std::unique_ptr<ClassServer> server;
  ASSERT_EQ(RegisterEcho(server), S_OK);
  // A create request whose (unwanted) argument fills the largest frame.
  const std::vector<uint8_t> blob(kMaxFrameBytes - kRequestHeaderBytes - 5);
  const auto frame = EncodeRequest(RequestHeader{0, IID_IEcho, kSlotCreate}, ArgWriter().Blob(blob));
  ASSERT_EQ(frame.size(), kMaxFrameBytes);
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(RawConnect());
    ASSERT_TRUE(SendAll(fds.back(), frame.data(), frame.size() - 1)) << i;  // all but the last byte
  }
  // The server has read them (on a loaded machine it may lag behind the sends).
  ASSERT_TRUE(velmoran::test::Eventually([&] { return server->BufferedFrameBytes() > 3 * kMaxFrameBytes; }));
  const int over = RawConnect();
  SendAll(over, frame.data(), frame.size() / 8);  // fails once the server has had enough
  EXPECT_TRUE(ClosedByPeer(over));
  const int small = RawConnect();
  EXPECT_EQ(RawCall(small, 0, IID_IEcho, kSlotCreate, ArgWriter{}), S_OK);
  // A held frame's last byte: it is read whole and answered.
  ASSERT_TRUE(SendAll(fds[0], frame.data() + frame.size() - 1, 1));
  EXPECT_EQ(ReadReply(fds[0]), RPC_X_BAD_STUB_DATA);
  fds.push_back(over);
  fds.push_back(small);
  for (int fd : fds) close(fd);
}

// Admitted accounts that each hold all the connections they can: each gets
// its own share until only the room kept for root and the server's own
// account is left, and root still creates an object.
TEST_F(ComTest, IdleConnectionsOfOtherAccountsLeaveEachItsShareAndRootItsRoom) {
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to act as another account";
  constexpr size_t kShares = (kMaxConnections - kConnectionsReservedForService) / kMaxConnectionsPerAccount;
  std::vector<std::string> admitted;
  for (size_t i = 0; i <= kShares; ++i) admitted.push_back(std::to_string(velmoran::test::kOtherAccount - i));
  AdmitToEcho(admitted);
  std::unique_ptr<ClassServer> server;
  ASSERT_EQ(RegisterEcho(server), S_OK);
  Holder holders[kShares + 1];
  for (size_t i = 0; i <= kShares; ++i) {
    const int expected = i < kShares ? static_cast<int>(kMaxConnectionsPerAccount) : 0;
    EXPECT_EQ(holders[i].Start(velmoran::test::kOtherAccount - static_cast<uid_t>(i), kMaxConnections), expected)
        << "account " << i;
  }
  std::unique_ptr<IEcho> echo;
  ASSERT_EQ(CreateEcho(echo), S_OK);
  Values in{5, 6, "root", {}}, out;
  EXPECT_EQ(echo->Echo(in, &out), S_OK);
}

TEST_F(ComTest, ConnectionsBeyondTheLimitAreTurnedAway) {
  std::unique_ptr<ClassServer> server;
  ASSERT_EQ(RegisterEcho(server), S_OK);
  std::vector<int> fds;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    HRESULT greeting = E_FAIL;
    fds.push_back(RawConnect(&greeting));
    ASSERT_EQ(greeting, S_OK) << i;
  }
  std::unique_ptr<IEcho> echo;
  EXPECT_EQ(CreateEcho(echo), RPC_S_SERVER_TOO_BUSY);
  close(fds.back());
  fds.pop_back();
  HRESULT hr = E_FAIL;
  for (int i = 0; i < 500 && hr != S_OK; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    hr = CreateEcho(echo);
  }
  EXPECT_EQ(hr, S_OK);
  for (int fd : fds) close(fd);
}

TEST_F(ComTest, ActivationStartsTheServiceThatServesTheClass) {
  using namespace plat::svc;
  ServiceConfig c;
  c.binaryPathName = std::string("\"") + VELMORAN_COM_TEST_PEER + "\" serve";
  ASSERT_EQ(CreateService("ComEchoService", c), ERROR_SUCCESS);
  plat::reg::Key cls, app;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::ClassesRoot, "CLSID\\" + GuidToString(CLSID_Echo), cls),
            ERROR_SUCCESS);
  ASSERT_EQ(cls.SetString("AppID", GuidToString(APPID_Echo)), ERROR_SUCCESS);
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::ClassesRoot, "AppID\\" + GuidToString(APPID_Echo), app),
            ERROR_SUCCESS);
  ASSERT_EQ(app.SetString("LocalService", "ComEchoService"), ERROR_SUCCESS);

  std::unique_ptr<IEcho> echo;
  HRESULT hr = CreateEcho(echo);
  ServiceStatusProcess s;
  QueryServiceStatusEx("ComEchoService", s);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(s.status.currentState, SERVICE_RUNNING);
  if (SUCCEEDED(hr)) {
    int32_t uid = 0, pid = 0;
    ASSERT_EQ(echo->WhoCalls(&uid, &pid), S_OK);
    EXPECT_EQ(pid, static_cast<int32_t>(getpid()));
  }
  SERVICE_STATUS st;
  ControlService("ComEchoService", SERVICE_CONTROL_STOP, st);
  for (int i = 0; i < 1000 && QueryServiceStatus("ComEchoService", st) == ERROR_SUCCESS &&
                  st.currentState != SERVICE_STOPPED;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(st.currentState, SERVICE_STOPPED);
  if (st.currentState != SERVICE_STOPPED && s.processId != 0) ::kill(static_cast<pid_t>(s.processId), SIGKILL);
}

}  // namespace
