// Scans through the libclamav engine module: objects of 1 KB to 10 MB, clean
// and carrying the standard test file at their end, read through the host's
// file table. The module runs from a temporary program directory with the
// shipped test signatures (the build's velmoran-test.hdb in the module's
// database directory).
//
//   scanfw_bench [--dump-objects=DIR] [benchmark options]
// --dump-objects writes the clean objects it scans to DIR/<size>.bin so that
// run_vs_clamd.sh can send the very same bytes to clamd. The peak memory of
// the process (VmHWM) is printed to standard error at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "standins/scanfw/engine_dirs.h"
#include "standins/scanfw/host/emx_host.h"
#include "standins/scanfw/signatures.h"

namespace fs = std::filesystem;

namespace {

struct Engine {
  fs::path dir;
  scanfw::test::EmxHost host;
  bool ok = false;

  Engine() {
    char tmpl[] = "/tmp/scanfw-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    // The engine is never destroyed (the module stays loaded until exit), so
    // its directory goes at exit.
    static std::string removeAtExit = dir.string();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(removeAtExit, ec);
    });
    std::string error;
    fs::copy_file(SCANFW_CLAMAV_MODULE, dir / "libnvepx32.so");
    // The build's database, so that a comparison run gives clamd the same file.
    const std::string built = scanfw::DatabaseDirectory(fs::path(SCANFW_CLAMAV_MODULE).parent_path().string(),
                                                        scanfw::kClamavEngineId);
    const std::string db = scanfw::DatabaseDirectory(dir.string(), scanfw::kClamavEngineId);
    std::error_code ec;
    fs::create_directories(db, ec);
    if (!fs::copy_file(built + scanfw::kTestDatabaseName, db + scanfw::kTestDatabaseName, ec) &&
        !scanfw::WriteTestDatabase(dir.string(), scanfw::kClamTestBinary, &error))
      return;
    if (!host.Load((dir / "libnvepx32.so").string())) return;
    EMX_MODULE_INFO info{};
    ok = host.ProbeVersion(&info) != 0 && host.entry().initialize() != 0;
  }
  ~Engine() {
    if (ok) host.entry().uninitialize();
    host.Unload();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Engine& TheEngine() {
  static Engine* engine = new Engine();  // kept until exit: the module stays loaded
  return *engine;
}

std::string Content(size_t size, bool infected) {
  std::mt19937 rng(static_cast<unsigned>(size));
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  if (infected) {
    std::string t = scanfw::StandardTestFile();
    s.replace(s.size() - std::min(s.size(), t.size()), t.size(), t);
  }
  return s;
}

void BM_Scan(benchmark::State& state, bool infected) {
  Engine& e = TheEngine();
  if (!e.ok) {
    state.SkipWithError("engine module did not start");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  // Only the whole test file matches its hash, so the infected case is the file itself.
  const std::string content = infected ? scanfw::StandardTestFile() : Content(size, false);
  e.host.PutObject("*bench", content);
  for (auto _ : state) {
    e.host.ClearEvents();
    benchmark::DoNotOptimize(e.host.Scan("*bench"));
  }
  if (infected && e.host.EventsOf(EMX_EVENT_DETECTION).size() != 1) state.SkipWithError("no detection");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}

void BM_ScanClean(benchmark::State& state) { BM_Scan(state, false); }
void BM_ScanTestFile(benchmark::State& state) { BM_Scan(state, true); }

constexpr size_t kSizes[] = {1 << 10, 64 << 10, 1 << 20, 10 << 20};

void Sizes(benchmark::internal::Benchmark* b) {
  for (size_t s : kSizes) b->Arg(static_cast<int64_t>(s));
  b->UseRealTime();
}

BENCHMARK(BM_ScanClean)->Apply(Sizes);
BENCHMARK(BM_ScanTestFile)->Arg(68)->UseRealTime();

bool DumpObjects(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (size_t size : kSizes) {
    const std::string content = Content(size, false);
    std::ofstream out(dir / (std::to_string(size) + ".bin"), std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) return false;
  }
  return true;
}

std::string PeakMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return line;
  return "VmHWM: unknown";
}

}  // namespace

int main(int argc, char** argv) {
  const char* kDump = "--dump-objects=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kDump, std::strlen(kDump)) == 0) {
      if (!DumpObjects(argv[i] + std::strlen(kDump))) {
        std::fprintf(stderr, "scanfw_bench: cannot write the objects to %s\n", argv[i] + std::strlen(kDump));
        return 1;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fprintf(stderr, "scanfw_bench peak memory: %s\n", PeakMemory().c_str());
  return 0;
}
