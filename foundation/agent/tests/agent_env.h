#pragma once
// Test helpers around a real agent: the agent run as the service "NVMA"
// through the service manager, a plain checked-in session, nvmactl, and a
// driver that moves a test clock over the sleeps of the code under test.
// Header-only; the test target defines NVMA_BINARY and NVMACTL_BINARY.
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/agent/nvma_connection.h"
#include "foundation/policy/policy_client.h"
#include "platform/services/services.h"
#include "platform/timers/clock.h"
#include "standins/agent/tests/agent_process.h"

namespace agent_env {

inline int Ctl(const std::vector<std::string>& args, std::string* out = nullptr) {
  return agent_test::Run(NVMACTL_BINARY, args, out);
}

// Sets a policy value with nvmactl: an integer, or a text with `text`.
inline bool Set(const std::string& oid, const std::string& value, bool text = false) {
  std::vector<std::string> args{"policy", "set", oid, value};
  if (text) args.push_back("--string");
  return Ctl(args) == 0;
}

// Imports policy text (tables) through a file below `dir`.
inline bool Import(const std::string& dir, const std::string& text) {
  std::string path = dir + "/import.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return Ctl({"policy", "import", path}) == 0;
}

inline std::string Get(const std::string& oid) {
  std::string out;
  if (Ctl({"policy", "get", oid}, &out) != 0) return "<unset>";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A module registration of the test itself, usable wherever the code under
// test takes the agent connection.
class Session : public NvmaConnection {
 public:
  explicit Session(const char* oid = "1.3.6.1.4.1.6047.20") {
    NVMAInitialize(NVMA_API_VERSION, 0);
    PolicyClientInit();
    ZbPolicyVar var = nullptr;
    ZbpCreatePolicyOID(oid, &var);
    HNVMAMODULE module = nullptr;
    status = NVMARegisterModule(&module, var);
    ZbpClose(var);
    m_hSession = module;
  }
  ~Session() {
    if (HNVMAMODULE m = session()) NVMAUnregisterModule(m);
  }
  NVMASTATUS status = 0;
};

// Real-time bound for waits on other processes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The agent registered and run as the service "NVMA".
class AgentService {
 public:
  bool Install() { return agent_test::Run(NVMA_BINARY, {"--install"}) == 0; }
  bool Start() {
    if (plat::svc::StartService("NVMA") != ERROR_SUCCESS) return false;
    return WaitState(plat::svc::SERVICE_RUNNING);
  }
  bool WaitState(DWORD state) {
    return Eventually([&] {
      plat::svc::SERVICE_STATUS s;
      return plat::svc::QueryServiceStatus("NVMA", s) == ERROR_SUCCESS && s.currentState == state;
    });
  }
  // Stops the service the way the service manager does (the agent ends its
  // modules' sessions first).
  bool Stop() {
    plat::svc::SERVICE_STATUS s;
    if (plat::svc::ControlService("NVMA", plat::svc::SERVICE_CONTROL_STOP, s) != ERROR_SUCCESS) return false;
    return WaitState(plat::svc::SERVICE_STOPPED);
  }
  // Ends the agent process with a signal.
  void Kill(int sig) {
    plat::svc::ServiceStatusProcess s;
    if (plat::svc::QueryServiceStatusEx("NVMA", s) == ERROR_SUCCESS && s.processId != 0) {
      ::kill(static_cast<pid_t>(s.processId), sig);
      WaitState(plat::svc::SERVICE_STOPPED);
    }
  }
  ~AgentService() { Kill(SIGKILL); }
};

// Runs `call` on a thread and moves the test clock to each pending deadline
// that lies at most `maxStepMs` ahead (the sleeps of the code under test;
// longer waits such as a 15 s policy request are left to end by themselves).
// Returns the result and the milliseconds advanced.
template <class R>
std::pair<R, uint64_t> Drive(plat::TestClock& clock, std::function<R()> call, uint64_t maxStepMs = 2000) {
  auto fut = std::async(std::launch::async, std::move(call));
  uint64_t advanced = 0;
  while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (!clock.WaitForWaiters(1, std::chrono::milliseconds(20))) continue;
    const uint64_t next = clock.NextDeadline(), now = clock.Now();
    if (next == plat::kNoDeadline || next <= now || next - now > maxStepMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // Let a wait that is about to be answered end by itself first.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (clock.NextDeadline() != next) continue;
    advanced += next - now;
    clock.Advance(next - now);
  }
  return {fut.get(), advanced};
}

}  // namespace agent_env
