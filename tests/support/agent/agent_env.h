#pragma once
// Test helpers around a real agent: the agent run as the service "NVMA"
// through the service manager, a plain checked-in session, nvmactl, the
// alerts the agent kept, and a driver that moves a test clock over the
// sleeps of the code under test.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/agent/nvma_connection.h"
#include "foundation/policy/product_oids.h"
#include "platform/timers/clock.h"
#include "standins/agent/alert_wire.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/wait.h"

namespace velmoran::test {

// Runs nvmactl with the arguments: its exit code, its output in `out`.
int Ctl(const std::vector<std::string>& args, std::string* out = nullptr);
// Sets a policy value with nvmactl: an integer, or a text with `text`.
bool Set(const std::string& oid, const std::string& value, bool text = false);
// Imports policy text (tables) through a file below `dir`.
bool Import(const std::string& dir, const std::string& text);
// A policy value as nvmactl prints it, "<unset>" when it has none.
std::string Get(const std::string& oid);

// The alerts the agent keeps, oldest first, read through `session`.
std::vector<nvma_alert::WireAlert> KeptAlerts(HNVMAMODULE session);

// A module registration of the test itself, usable wherever the code under
// test takes the agent connection.
class Session : public NvmaConnection {
 public:
  explicit Session(const char* oid = velmoran::oid::kProductArea);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  NVMASTATUS status = 0;
};

// The agent registered and run as the service "NVMA".
class AgentService {
 public:
  AgentService() = default;
  ~AgentService() { Kill(9); }
  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;

  bool Install();
  bool Start();
  bool WaitState(DWORD state);
  // Neither starting nor stopping (a state a started agent ends in).
  bool Settled();
  // Stops the service the way the service manager does (the agent ends its
  // modules' sessions first).
  bool Stop();
  // Ends the agent process with a signal.
  void Kill(int sig);
};

// Runs `call` on a thread and moves the test clock to each pending deadline
// that lies at most `maxStepMs` ahead (the sleeps of the code under test;
// longer waits such as a 15 s policy request are left to end by themselves).
// Returns the result and the milliseconds advanced.
// When the code under test polls another process (a service it started),
// the clock would race through the polls faster than that process starts on
// a busy machine: `settled` (when given) is that process's state, and each
// move waits for it, in real time and at most kSettleLimit.
inline constexpr std::chrono::seconds kSettleLimit{60};
template <class R>
std::pair<R, uint64_t> Drive(plat::TestClock& clock, std::function<R()> call, uint64_t maxStepMs = 2000,
                             const std::function<bool()>& settled = {}) {
  auto fut = std::async(std::launch::async, std::move(call));
  uint64_t advanced = 0;
  while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (!clock.WaitForWaiters(1, std::chrono::milliseconds(20))) continue;
    const uint64_t next = clock.NextDeadline(), now = clock.Now();
    if (next == plat::kNoDeadline || next <= now || next - now > maxStepMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (settled) Eventually(settled, kSettleLimit);
    // Let a wait that is about to be answered end by itself first.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (clock.NextDeadline() != next) continue;
    advanced += next - now;
    clock.Advance(next - now);
  }
  return {fut.get(), advanced};
}

}  // namespace velmoran::test
