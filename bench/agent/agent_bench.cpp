// Round trips through a real agent on a scratch machine root: policy gets
// from 1 and 8 client threads (p50/p99 in microseconds) and alerts per second
// through the queued sender.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/alerts/alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "standins/agent/agent_socket.h"

extern char** environ;

namespace {

const char* const kOid = "1.3.6.1.4.1.6047.20.1.100.10";
pid_t g_agent = -1;
std::string g_root;
HNVMAMODULE g_session = nullptr;

bool StartAgent() {
  char tmpl[] = "/tmp/velmoran-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  g_root = tmpl;
  setenv("VELMORAN_ROOT", tmpl, 1);
  char* argv[] = {const_cast<char*>(NVMA_BINARY), nullptr};
  if (posix_spawn(&g_agent, NVMA_BINARY, nullptr, nullptr, argv, environ) != 0) return false;
  for (int i = 0; i < 1000; ++i) {
    int fd = nvma_wire::ConnectAgent();
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void StopAgent() {
  if (g_agent > 0) {
    kill(g_agent, SIGTERM);
    waitpid(g_agent, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

HNVMAMODULE Register(const std::string& oid) {
  ZbPolicyVar var = nullptr;
  ZbpCreatePolicyOID(oid.c_str(), &var);
  HNVMAMODULE m = nullptr;
  NVMARegisterModule(&m, var);
  ZbpClose(var);
  return m;
}

void BM_PolicyGet(benchmark::State& state) {
  // One session per client thread, as separate processes would have.
  HNVMAMODULE session = Register("1.3.6.1.4.1.6047.30." + std::to_string(state.thread_index()));
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int32_t v = 0;
    if (ZbpGetPolicyInt(session, kOid, &v, 0) != 0) state.SkipWithError("get failed");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
  state.SetItemsProcessed(state.iterations());
  NVMAUnregisterModule(session);
}
BENCHMARK(BM_PolicyGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_PolicySet(benchmark::State& state) {
  int32_t i = 0;
  for (auto _ : state)
    if (ZbpSetPolicyInt(g_session, "1.3.6.1.4.1.6047.20.1.100.11", ++i) != 0) state.SkipWithError("set failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PolicySet)->UseRealTime();

void BM_QueuedAlerts(benchmark::State& state) {
  for (auto _ : state)
    if (!report_event(service_alerts::kPolicyReadFailed, "1.3.6.1.4.1.6047.20.1.100.10 (Name)", "Policy API error -508.")) {
      state.SkipWithError("queue refused");
      break;
    }
  // Count what was sent, not only queued.
  while (g_theAlertsQueue && g_theAlertsQueue->Size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuedAlerts)->UseRealTime()->Iterations(20000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!StartAgent()) {
    std::fprintf(stderr, "cannot start %s\n", NVMA_BINARY);
    return 1;
  }
  NVMAInitialize(NVMA_API_VERSION, 0);
  PolicyClientInit();
  g_session = Register(velmoran::oid::kProductArea);
  ZbpSetPolicyInt(g_session, kOid, 42);
  report_init(g_session, "bench", velmoran::oid::kProductArea);
  // The alert thread starts sending after its first five seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(ALERT_FIRST_WAIT_MS + 200));
  benchmark::RunSpecifiedBenchmarks();
  report_close();
  NVMAUnregisterModule(g_session);
  StopAgent();
  return 0;
}
