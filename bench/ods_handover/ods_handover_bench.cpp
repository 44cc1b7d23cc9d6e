// Hand-overs per second into one resident on-demand scanner, against
// Postfix's hand-over of mail into its queue, in the same shape: one process
// per request.
//
//   ods_handover_bench [--rounds R] [--tasks N]
//
// nvstrods: a resident scanner waits for its initial scan (so it only takes
// hand-overs); 16 threads run "nvstrods -id:H<k>" one after another until N
// TaskIDs (64, the resident's queue bound) are handed over; every one must
// exit with 1. Postfix: a throwaway instance (PostfixServer); the same 16
// threads run its sendmail (which hands the message to postdrop, and
// postdrop to the queue's pickup) for N empty messages; every one must exit
// with 0. Prints each round's hand-overs per second, the medians over R
// rounds (3) and their ratio (nvstrods over Postfix).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_report.h"
#include "foundation/policy/product_oids.h"
#include "lib/service/common/global_events.h"
#include "ondemand/common/ods_oids.h"
#include "ondemand/nvstrods/nvstrods.h"
#include "platform/named/named.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/peer_servers.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
namespace vt = velmoran::test;
using Clock = std::chrono::steady_clock;

constexpr int kSubmitters = 16;

int RunProgram(const std::vector<std::string>& argv) {
  plat::proc::SpawnOptions options;
  options.argv = argv;
  options.stdinText = "";
  options.stdoutPath = "/dev/null";
  plat::proc::Process p;
  if (plat::proc::Process::Spawn(options, p) != ERROR_SUCCESS || p.Wait(INFINITE) != WAIT_OBJECT_0) return -1;
  return static_cast<int>(p.ExitCode());
}

// Runs `count` requests from 16 threads: requests per second, -1 when one
// did not give `expected`.
double Parallel(int count, int expected, const std::function<std::vector<std::string>(int)>& request) {
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kSubmitters; ++t)
    threads.emplace_back([&] {
      for (int i = next++; i < count; i = next++)
        if (RunProgram(request(i)) != expected) ok = false;
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return ok ? count / seconds : -1;
}

bool Contains(const fs::path& dir, const std::string& text) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".log" && vt::ReadFileBytes(e.path()).find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmoran;
  int rounds = 3;
  int tasks = static_cast<int>(nvstrods::kMaxQueuedTasks);
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--tasks") && i + 1 < argc) {
      tasks = std::clamp(std::atoi(argv[++i]), 1, static_cast<int>(nvstrods::kMaxQueuedTasks));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds R] [--tasks N]\n", argv[0]);
      return 2;
    }
  }
  if (!vt::PostfixServer::Installed()) {
    std::fprintf(stderr, "Postfix is not installed\n");
    return 2;
  }
  vt::TempRoot root;
  vt::AgentService agent;
  if (!agent.Install() || !agent.Start()) {
    std::fprintf(stderr, "the agent did not start\n");
    return 1;
  }
  std::string schedule = std::string(oid::kScheduledTasksTable) + " = table\n";
  for (int i = 0; i < tasks; ++i) schedule += "| \"H" + std::to_string(i) + "\", 1, \"n\", 0, 0, 0, \"\", \"\", 0\n";
  if (!vt::Set(oid::kMibVersion, "1") || !vt::Import(root.path().string(), schedule)) return 1;
  const plat::Handle stop = plat::CreateNamedEvent(kServiceStopEventName, true, false);
  const plat::Handle shutdown = plat::CreateNamedEvent(kServiceShutdownEventName, true, false);
  vt::PostfixServer postfix;
  std::string why;
  if (!postfix.Start(why, {"box"})) {
    std::fprintf(stderr, "Postfix did not start: %s\n", why.c_str());
    return 1;
  }
  const std::vector<std::string> sendmail = postfix.SendmailCommand();

  std::printf("tasks %d per round from %d processes at a time, rounds %d, load before %s\n", tasks, kSubmitters,
              rounds, bench::LoadAverage().c_str());
  std::vector<double> odsRates, postfixRates;
  for (int round = 0; round < rounds; ++round) {
    // The resident: traced only until it runs, so that submitters are not.
    plat::ResetEvent(stop);
    vt::Set(oid::kOdsInitialScanning, "1");
    plat::reg::Key debug;
    plat::reg::Key::Create(plat::reg::Hive::LocalMachine, nvstrods::kDebugKey, debug);
    debug.SetDword("DebugOutput", 1);
    debug.SetString("DebugLogFile", (root.path() / "resident-%p.log").string() + ",w");
    plat::proc::Process resident = vt::Spawn(NVSTRODS_PATH, {"-id:"});
    if (!vt::Eventually([&] { return Contains(root.path(), "run()\n"); }, std::chrono::seconds(60))) {
      std::fprintf(stderr, "the resident did not come up\n");
      return 1;
    }
    debug.SetDword("DebugOutput", 0);
    const double ods =
        Parallel(tasks, nvstrods::kExitHandedOver, [](int i) -> std::vector<std::string> {
          return {NVSTRODS_PATH, "-id:H" + std::to_string(i)};
        });
    plat::SetEvent(stop);
    resident.Wait(INFINITE);
    for (const auto& e : fs::directory_iterator(root.path()))
      if (e.path().extension() == ".log") fs::remove(e.path());
    const double pf = Parallel(tasks, 0, [&](int) {
      std::vector<std::string> command = sendmail;
      command.insert(command.end(), {"-i", "-f", "bench@example.test", "box@example.test"});
      return command;
    });
    if (ods < 0 || pf < 0) {
      std::fprintf(stderr, "round %d: a hand-over failed (nvstrods %.1f/s, postfix %.1f/s)\n", round + 1, ods, pf);
      return 1;
    }
    std::printf("round %d: nvstrods %.1f hand-overs/s, postfix %.1f messages/s\n", round + 1, ods, pf);
    odsRates.push_back(ods);
    postfixRates.push_back(pf);
  }
  const double ods = bench::Median(odsRates), pf = bench::Median(postfixRates);
  std::printf("median: nvstrods %.1f/s, postfix %.1f/s, ratio %.2f (target >= 2)\n", ods, pf, ods / pf);
  plat::CloseHandle(stop);
  plat::CloseHandle(shutdown);
  return 0;
}
