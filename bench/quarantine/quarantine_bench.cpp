// The quarantine client on a scratch machine root, with a manager served
// from this process over platform/com (its own threads and sockets; it
// records each item and copies nothing, so the figures are those of the
// client, the call layer and the spool, not of a real quarantine store):
//   BM_CommitOverCom    8 clients commit attachments to the running manager
//   BM_CommitSpooled    8 clients commit while the manager is down (spooled)
//   BM_ReplaySpool      one replay pass over 10,000 spooled requests
// Repetitions run interleaved in random order; medians are reported and the
// machine load is printed before and after.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/quarantine/interface/quarantine_manager_com.h"
#include "platform/registry/registry.h"
#include "quarantine-client/paths.h"
#include "quarantine-client/quarantine_client.h"

namespace fs = std::filesystem;

namespace {

constexpr int kClients = 8;
constexpr int kCommitsPerClient = 1000;
constexpr int kSpoolFiles = 10000;

class CountingManager final : public IFQuarantineManager {
 public:
  HRESULT QuarantineMail(const VLT_QUARANTINE_MAIL_INFO*, int64_t*) override { return E_NOTIMPL; }
  HRESULT QuarantineAttachment(const VLT_QUARANTINE_ATTACHMENT_INFO* a, int64_t* id) override {
    struct stat st;
    if (a == nullptr || stat(a->storagePath.c_str(), &st) != 0) return VltQuarantineError::StorageStoreFailed;
    *id = ++m_items;
    return S_OK;
  }
  HRESULT ProcessQuarantinedItemCompleted(int64_t, int32_t, const std::string&) override { return S_OK; }
  HRESULT UpdateQuarantinedItemReason(int64_t, int32_t, const std::string&) override { return S_OK; }
  std::atomic<int64_t> m_items{0};
};

std::string g_root, g_work, g_spool;
auto g_manager = std::make_shared<CountingManager>();
std::unique_ptr<plat::com::ClassServer> g_server;

void ManagerUp() {
  if (!g_server) RegisterFQuarantineManagerClassObject([] { return g_manager; }, g_server);
}
void ManagerDown() { g_server.reset(); }

std::string WorkFile(const std::string& name) {
  const std::string path = JoinPath(g_work, name);
  std::ofstream(path) << "quarantined content of " << name;
  return path;
}

// Empties the working directory (spool folder included).
void Clean() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(g_work, ec)) fs::remove_all(e.path(), ec);
}

void Commits(benchmark::State& state, bool managerUp) {
  if (state.thread_index() == 0) {
    if (managerUp) {
      ManagerUp();
    } else {
      ManagerDown();
    }
  }
  std::vector<std::string> work;
  for (int i = 0; i < kCommitsPerClient; ++i)
    work.push_back(WorkFile("NVAVMSE" + std::to_string(state.thread_index()) + "b" + std::to_string(i)));
  const char* strings[6] = {"attachment.exe", "sender@example.com", "rcpt@example.com", "Subject", "Mailbox", "Inbox"};
  size_t next = 0;
  for (auto _ : state) {
    uint64_t id = 0;
    CQarantManagerGuard guard;
    HRESULT hr = guard->commitAttachment(work[next++].c_str(), 64, strings, 2, "Velmoran-Test-File", nullptr, 0, &id,
                                         false);
    if (hr != S_OK || (id == kNoQuarantineId) == managerUp) state.SkipWithError("commit took the wrong road");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) Clean();  // every client has finished its loop here
}

void BM_CommitOverCom(benchmark::State& state) { Commits(state, true); }
void BM_CommitSpooled(benchmark::State& state) { Commits(state, false); }

void BM_ReplaySpool(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Clean();
    ManagerDown();
    std::string folder;
    PrepareSpoolFolder(g_work, kSpoolInFolder, folder);
    for (int i = 0; i < kSpoolFiles; ++i) {
      VLT_QUARANTINE_ATTACHMENT_INFO a;
      a.objectId = "attachment" + std::to_string(i) + ".exe";
      a.reason = 200;
      a.reasonDetails = "Velmoran-Test-File";
      a.storagePath = WorkFile("NVAVMSEr" + std::to_string(i));
      WriteCommitRequest(folder, "NVAVMSEr" + std::to_string(i), a);
    }
    ManagerUp();
    state.ResumeTiming();
    velmoran::quarantine::test::RunReplayPass();
    state.PauseTiming();
    if (!fs::is_empty(folder)) state.SkipWithError("requests left in the spool");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSpoolFiles);
}

BENCHMARK(BM_CommitOverCom)->Threads(kClients)->Iterations(kCommitsPerClient)->UseRealTime();
BENCHMARK(BM_CommitSpooled)->Threads(kClients)->Iterations(kCommitsPerClient)->UseRealTime();
BENCHMARK(BM_ReplaySpool)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

bool SetUpMachine() {
  char tmpl[] = "/tmp/velmoran-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_root = tmpl;
  setenv("VELMORAN_ROOT", tmpl, 1);
  plat::reg::Key k;
  if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", k) !=
          ERROR_SUCCESS ||
      k.SetString("ImagePath", g_root + "/svc/nvavmsed") != ERROR_SUCCESS)
    return false;
  g_work = g_root + "/svc/temp";
  fs::create_directories(g_work);
  chmod(g_work.c_str(), 0700);
  return CreateQuarantineManager(QuarantineClientOptions{false, false});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});  // the command line may override them
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (!SetUpMachine()) {
    std::fprintf(stderr, "cannot set up the scratch machine root\n");
    return 1;
  }
  std::printf("load average before: %s\n", LoadAverage().c_str());
  benchmark::RunSpecifiedBenchmarks();
  std::printf("load average after: %s\n", LoadAverage().c_str());
  DestroyQuarantineManager();
  ManagerDown();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
