// The nvavsd program against a real agent: console and service runs, a SCIP
// client written here from the wire format (not the project's client code),
// the command line's one-shot commands, policy edits and exit codes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/policy/scan_server_oids.h"
#include "lib/scan/protocol/policy_oids.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kServiceName = "Norvane Anti-Virus Server Daemon";

int Connect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(s);
    return -1;
  }
  timeval tv{20, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return s;
}

// Until `server` itself listens on the port (a plain connect could reach
// another test's server there); false when it ended first. Without a
// process (a service), until the port takes connections.
bool WaitListening(int port, plat::proc::Process* server) {
  auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    if (server != nullptr) {
      if (velmoran::test::ListensOn(server->Pid(), static_cast<uint16_t>(port))) return true;
      if (!server->IsAlive()) return false;
    } else if (int s = Connect(port); s >= 0) {
      close(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

// InteractionRequest: header {length, version, id 0}, client type, name,
// and from 0x103 the default options and the local mode.
std::vector<uint8_t> InteractionRequest(uint16_t version, const std::string& name) {
  std::vector<uint8_t> body;
  Put16(body, 1);
  Put16(body, static_cast<uint16_t>(name.size()));
  body.insert(body.end(), name.begin(), name.end());
  if (version >= 0x103) {
    Put32(body, 0);
    Put16(body, 0);
  }
  std::vector<uint8_t> msg;
  Put32(msg, static_cast<uint32_t>(8 + body.size()));
  Put16(msg, version);
  Put16(msg, 0);
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

bool ReadAll(int s, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(s, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

struct Response {
  uint16_t id = 0xFFFF;
  uint16_t status = 0xFFFF;
  std::string text;
};

// Reads one InteractionResponse: header, client id, status, text length,
// text with its NUL, local mode.
Response ReadResponse(int s) {
  Response r;
  uint8_t h[8];
  if (!ReadAll(s, h, 8)) return r;
  uint32_t len = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  if (len < 8 || len > 200000) return r;
  std::vector<uint8_t> body(len - 8);
  if (!ReadAll(s, body.data(), body.size())) return r;
  r.id = static_cast<uint16_t>(h[6] << 8 | h[7]);
  if (body.size() < 6) return r;
  r.status = static_cast<uint16_t>(body[2] << 8 | body[3]);
  size_t t = static_cast<size_t>(body[4] << 8 | body[5]);
  if (6 + t <= body.size()) r.text.assign(reinterpret_cast<const char*>(body.data() + 6), t > 0 ? t - 1 : 0);
  return r;
}

// A socket listening on every address at `port`, so that the server finds
// it in use; -1 when it cannot be had.
int HoldPort(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 1) != 0) {
    close(s);
    return -1;
  }
  return s;
}

Response Interact(int port, uint16_t version) {
  int s = Connect(port);
  if (s < 0) return {};
  std::vector<uint8_t> m = InteractionRequest(version, "itest");
  send(s, m.data(), m.size(), MSG_NOSIGNAL);
  Response r = ReadResponse(s);
  close(s);
  return r;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_agent.Start());
    m_port = velmoran::test::FreeLoopbackPort();
    ASSERT_NE(m_port, 0);
    SetPolicy(nvavsd::oid::kPortNumber, std::to_string(m_port));
  }
  void TearDown() override {
    if (m_server.Kill(SIGKILL)) m_server.Wait(INFINITE);
  }
  void SetPolicy(const std::string& oid, const std::string& value, bool text = false) {
    std::vector<std::string> args = {"policy", "set", oid, value};
    if (text) args.push_back("--string");
    ASSERT_EQ(velmoran::test::Run(NVMACTL_BINARY, args), 0);
  }
  std::string GetPolicy(const std::string& oid) {
    std::string out;
    velmoran::test::Run(NVMACTL_BINARY, {"policy", "get", oid}, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // The ids of the scan server's alerts, in order.
  std::vector<int> Alerts() { return velmoran::test::AlertIdsFrom(velmoran::oid::kScanServerArea); }
  // Severity and arguments of each alert `id` of the scan server, in order.
  std::vector<std::vector<std::string>> AlertsWithId(int id) {
    std::string out;
    velmoran::test::Run(NVMACTL_BINARY, {"alerts"}, &out);
    std::vector<std::vector<std::string>> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::istringstream ls(line);
      for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
      if (f.size() >= 6 && f[2] == velmoran::oid::kScanServerArea && f[4] == std::to_string(id))
        found.emplace_back(f.begin() + 5, f.end());
    }
    return found;
  }
  std::vector<int> LifeCycle() {
    std::vector<int> out;
    for (int id : Alerts())
      if (id == 10 || id == 20 || id == 30 || id == 40 || id == 1001 || id == 1204) out.push_back(id);
    return out;
  }
  int WaitExit() {
    if (m_server.Wait(30000) != WAIT_OBJECT_0) return -1;
    return static_cast<int>(m_server.ExitCode());
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::AgentProcess m_agent;
  int m_port = 0;
  plat::proc::Process m_server;
};

TEST_F(DaemonTest, ConsoleRunAnswersManyClientsAndStopsOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    m_server = velmoran::test::Spawn(NVAVSD_BINARY, {"-a"});
    ASSERT_TRUE(WaitListening(m_port, &m_server));
    // Many control connections at once, each answered with the configuration.
    std::vector<std::thread> clients;
    std::vector<Response> answers(40);
    for (size_t i = 0; i < answers.size(); ++i)
      clients.emplace_back([&, i] { answers[i] = Interact(m_port, i % 2 ? 0x106 : 0x100); });
    for (auto& t : clients) t.join();
    for (const auto& r : answers) {
      EXPECT_EQ(r.id, 1);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.text.rfind("Server: Norvane Talmire Daemon\nVersion: 1.0.0", 0), 0u) << r.text;
    }
    Response bad = Interact(m_port, 0x107);
    EXPECT_EQ(bad.id, 1);
    EXPECT_EQ(bad.status, 1);
    // A half-sent message does not hold up the others.
    int stalled = Connect(m_port);
    uint8_t partial[3] = {0, 0, 0};
    send(stalled, partial, sizeof(partial), MSG_NOSIGNAL);
    EXPECT_EQ(Interact(m_port, 0x105).status, 0);

    m_server.Kill(sig);
    EXPECT_EQ(WaitExit(), 0) << sig;
    close(stalled);
  }
  std::vector<int> once = {10, 1001, 30, 20, 40};
  std::vector<int> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(LifeCycle(), twice);
}

TEST_F(DaemonTest, PortInUseRaises1204AndDoesNotStart) {
  const int holder = HoldPort(m_port);
  ASSERT_GE(holder, 0);
  m_server = velmoran::test::Spawn(NVAVSD_BINARY, {"-a"});
  EXPECT_EQ(WaitExit(), 0);
  close(holder);
  EXPECT_EQ(LifeCycle(), (std::vector<int>{10, 1204, 20, 40}));
}

// The daemon's trace lines that mark where the parts' steps belong.
constexpr const char* kCreatingListener = "Creating listening socket...";
constexpr const char* kClosingConnections = "Closing control connections with clients...";
constexpr const char* kPoolShutdown = "Shutdown the pool of transaction handler threads...";

// What nvavsd traced of its parts' steps ("<Verb> part '<name>'") and of the
// lines above, in order.
std::vector<std::string> TracedSteps(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<std::string> steps;
  for (std::string line; std::getline(in, line);) {
    for (const char* mark : {"Loading part '", "Starting part '", "Stopping part '", "Unloading part '",
                             kCreatingListener, kClosingConnections, kPoolShutdown}) {
      const size_t at = line.find(mark);
      if (at == std::string::npos) continue;
      steps.push_back(line.substr(at));
      while (!steps.back().empty() && std::isspace(static_cast<unsigned char>(steps.back().back())))
        steps.back().pop_back();
      break;
    }
  }
  return steps;
}

// The program's parts, as its main lists them, are loaded after the agent
// pump and started once the server listens, in list order; stopped before
// the transaction pool is joined and unloaded after it, in reverse. A run
// that cannot listen starts none, so none is stopped, and unloads them all.
TEST_F(DaemonTest, PartsComeUpInListOrderAndGoDownInReverse) {
  const std::vector<std::string> parts = {"statistics", "anti-spam engine", "engine modules", "cleaners",
                                          "database updates"};
  auto steps = [&parts](std::vector<std::string>& out, const char* verb, bool reverse) {
    for (size_t i = 0; i < parts.size(); ++i)
      out.push_back(std::string(verb) + " part '" + parts[reverse ? parts.size() - 1 - i : i] + "'");
  };
  std::vector<std::string> served, notListening;
  steps(served, "Loading", false);
  served.push_back(kCreatingListener);
  steps(served, "Starting", false);
  served.push_back(kClosingConnections);
  steps(served, "Stopping", true);
  served.push_back(kPoolShutdown);
  steps(served, "Unloading", true);
  steps(notListening, "Loading", false);
  notListening.insert(notListening.end(), {kCreatingListener, kClosingConnections, kPoolShutdown});
  steps(notListening, "Unloading", true);

  const std::filesystem::path log = m_root.path() / "nvavsd-trace.log";
  plat::reg::Key debug;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SOFTWARE\\Quillet\\Norvane\\Talmire\\Debug\\nvavsd",
                                   debug),
            ERROR_SUCCESS);
  ASSERT_EQ(debug.SetDword("DebugOutput", 1), ERROR_SUCCESS);
  ASSERT_EQ(debug.SetString("DebugLogFile", log.string()), ERROR_SUCCESS);

  m_server = velmoran::test::Spawn(NVAVSD_BINARY, {"-a"});
  ASSERT_TRUE(WaitListening(m_port, &m_server));
  m_server.Kill(SIGTERM);
  ASSERT_EQ(WaitExit(), 0);
  EXPECT_EQ(TracedSteps(log), served);

  const int holder = HoldPort(m_port);
  ASSERT_GE(holder, 0);
  m_server = velmoran::test::Spawn(NVAVSD_BINARY, {"-a"});
  ASSERT_EQ(WaitExit(), 0);
  close(holder);
  EXPECT_EQ(TracedSteps(log), notListening);
}

// An address the machine does not have, or a port the process may not bind:
// the listener fails with a socket error other than "in use", and alert 1205
// carries its number and text in the server's numbering.
TEST_F(DaemonTest, UnusableAddressRaises1205WithTheSocketErrorText) {
  struct Case {
    const char* address;
    int port;  // 0: the fixture's
    std::vector<std::string> launcher;  // runs nvavsd
    const char* text;
  } cases[] = {
      {"192.0.2.1", 0, {}, "Socket error 10049. Cannot assign requested address."},
      // Without the right to bind a privileged port, as an unprivileged run.
      {"127.0.0.1", 1, {"/usr/bin/setpriv", "--bounding-set", "-net_bind_service"},
       "Socket error 10013. Permission denied."},
  };
  // The agent keeps every run's alerts.
  std::vector<std::vector<std::string>> raised;
  std::vector<int> life;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.launcher.empty() && !std::filesystem::exists(c.launcher[0])) {
      std::cout << "skipped: " << c.launcher[0] << " is missing (package util-linux)\n";
      continue;
    }
    SetPolicy(nvavsd::oid::kIpAddress, c.address, true);
    SetPolicy(nvavsd::oid::kPortNumber, std::to_string(c.port != 0 ? c.port : m_port));
    std::vector<std::string> args = c.launcher;
    args.push_back(NVAVSD_BINARY);
    args.push_back("-a");
    const std::string program = args.front();
    args.erase(args.begin());
    m_server = velmoran::test::Spawn(program, args);
    EXPECT_EQ(WaitExit(), 0);
    raised.push_back({"3", c.text});
    life.insert(life.end(), {10, 20, 40});
    EXPECT_EQ(AlertsWithId(1205), raised);
    EXPECT_EQ(LifeCycle(), life);
  }
}

TEST_F(DaemonTest, ServiceModeInstallStartStopRemove) {
  std::string out;
  ASSERT_EQ(velmoran::test::Run(NVAVSD_BINARY, {"-i"}, &out), 1);
  EXPECT_NE(out.find(std::string(kServiceName) + " has been installed\n"), std::string::npos);
  plat::svc::ServiceConfig config;
  ASSERT_EQ(plat::svc::QueryServiceConfig(kServiceName, config), ERROR_SUCCESS);
  EXPECT_EQ(config.startType, plat::svc::SERVICE_DEMAND_START);
  ASSERT_EQ(plat::svc::StartService(kServiceName), ERROR_SUCCESS);
  ASSERT_TRUE(WaitListening(m_port, nullptr));
  plat::svc::SERVICE_STATUS status;
  ASSERT_EQ(plat::svc::QueryServiceStatus(kServiceName, status), ERROR_SUCCESS);
  EXPECT_EQ(status.currentState, plat::svc::SERVICE_RUNNING);
  EXPECT_EQ(status.controlsAccepted, plat::svc::SERVICE_ACCEPT_STOP | plat::svc::SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_EQ(Interact(m_port, 0x106).status, 0);

  ASSERT_EQ(plat::svc::ControlService(kServiceName, plat::svc::SERVICE_CONTROL_STOP, status), ERROR_SUCCESS);
  auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end && plat::svc::QueryServiceStatus(kServiceName, status) == ERROR_SUCCESS &&
         status.currentState != plat::svc::SERVICE_STOPPED)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(status.currentState, plat::svc::SERVICE_STOPPED);
  EXPECT_EQ(status.win32ExitCode, 0u);
  EXPECT_EQ(LifeCycle(), (std::vector<int>{10, 1001, 30, 20, 40}));

  ASSERT_EQ(velmoran::test::Run(NVAVSD_BINARY, {"-r"}, &out), 1);
  EXPECT_NE(out.find(std::string(kServiceName) + " has been removed\n"), std::string::npos);
  EXPECT_NE(plat::svc::OpenService(kServiceName), ERROR_SUCCESS);
  ASSERT_EQ(velmoran::test::Run(NVAVSD_BINARY, {"-r"}, &out), 1);
  EXPECT_NE(out.find("Error: Failed to remove the service\n"), std::string::npos);
}

TEST_F(DaemonTest, CommandLineExitCodesAndOutput) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* stdoutHas;
  } cases[] = {
      {{"-h"}, 1, "USAGE: "},
      {{"-?"}, 1, "Commands:\n"},
      {{"--no-such-option"}, 1, "USAGE: "},
      {{"--scan-emails"}, 1, "USAGE: "},  // missing value
      {{"-d"}, 1, "Error: Unknown command line parameter\n"},
      {{"-D"}, 1, "Error: Unknown command line parameter\n"},
      {{"-s"}, 1, "Max Connections Per Host = 100\n"},
      // No engines table in policy: both built-in engines, enabled.
      {{"-s"}, 1, " ID       = 10010\n Name     = Norvane Tervel\n Priority = 200\n Status   = 1\n"},
      {{"-s"}, 1, " ID       = 70001\n Name     = Norvane Duovex\n Priority = 50\n Status   = 1\n"},
      {{"-t"}, 1, "Norvane Talmire Daemon, 1.0.0\n"},
      {{"--scan-emails=maybe"}, 1, ""},
      {{"--max-mail-nesting=-1"}, 1, ""},
      {{"--csdk-authenticate"}, 200, ""},
      {{}, 0, ""},  // not started as a service: the dispatcher fails
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(velmoran::test::Run(NVAVSD_BINARY, c.args, &out), c.exitCode) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_NE(out.find(c.stdoutHas), std::string::npos) << out;
  }
}

TEST_F(DaemonTest, PolicyEditsReachTheAgent) {
  struct Case {
    std::string option;
    const char* oid;
    std::string stored;
    std::string printed;
  } cases[] = {
      {"--scan-emails=ON", nvavsd::oid::kScanEmailMessages, "1",
       "'scan-emails' (oid=1.3.6.1.4.1.6047.18.1.25.31) has been turned on.\n"},
      {"--virus-alerts=0", nvavsd::oid::kSendVirusAlerts, "0", "has been turned off.\n"},
      {"--csdk-engine=on", nvavsd::oid::kCSDKUseEngine, "1",
       "'csdk-engine' (oid=1.3.6.1.4.1.6047.18.1.37.10) has been turned on.\n"},
      {"--max-mail-nesting=abc", nvavsd::oid::kMaxNestedEmailLevels, "0", "has been set to 0.\n"},
      {"--max-spam-mail-size=2048", nvavsd::oid::kMaxSpamMailSize, "2048", "has been set to 2048.\n"},
      {"--csdk-uri=/x?y", nvavsd::oid::kCSDKUri, "/x?y",
       "'csdk-uri' (oid=1.3.6.1.4.1.6047.18.1.37.130) has been set to '/x?y'.\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(velmoran::test::Run(NVAVSD_BINARY, {c.option}, &out), 1) << c.option;
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    EXPECT_NE(GetPolicy(c.oid).find(c.stored), std::string::npos) << c.option;
  }
  // A wrong value writes nothing.
  std::string out;
  velmoran::test::Run(NVAVSD_BINARY, {"--scan-emails=maybe"}, &out);
  EXPECT_NE(GetPolicy(nvavsd::oid::kScanEmailMessages).find("1"), std::string::npos);

  // -s first: printed, the edit after it is not applied.
  SetPolicy(nvavsd::oid::kSendVirusAlerts, "1");
  velmoran::test::Run(NVAVSD_BINARY, {"-s", "--virus-alerts=off"}, &out);
  EXPECT_NE(GetPolicy(nvavsd::oid::kSendVirusAlerts).find("1"), std::string::npos);
  // The edit first: written, then the settings printed with it.
  SetPolicy(nvavsd::oid::kMaxConnectionsPerHost, "7");
  velmoran::test::Run(NVAVSD_BINARY, {"--suspect-partial-emails=on", "-s"}, &out);
  EXPECT_NE(out.find("Suspect Partial Email Messages = Enabled\n"), std::string::npos);
  EXPECT_NE(out.find("Max Connections Per Host = 7\n"), std::string::npos);
}

TEST_F(DaemonTest, PolicyEditThenConsoleRun) {
  m_server = velmoran::test::Spawn(NVAVSD_BINARY, {"--virus-alerts=on", "-a"});
  ASSERT_TRUE(WaitListening(m_port, &m_server));
  EXPECT_NE(GetPolicy(nvavsd::oid::kSendVirusAlerts).find("1"), std::string::npos);
  m_server.Kill(SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
}

TEST(DaemonNoAgent, OneShotWithoutAgentFails) {
  velmoran::test::TempRoot root;
  std::string out;
  EXPECT_EQ(velmoran::test::Run(NVAVSD_BINARY, {"-s"}, &out), 1);
  EXPECT_EQ(out.find("IP address"), std::string::npos);
  EXPECT_EQ(velmoran::test::Run(NVAVSD_BINARY, {"-a"}, &out), 1);
}

}  // namespace
