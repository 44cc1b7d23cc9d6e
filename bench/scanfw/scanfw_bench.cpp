// The libclamav engine module in process: the module's scan call over the
// test host's in-memory file table, no server and no transport, so it is
// compared with no peer (bench/scanpath compares the whole server path with
// clamd like for like). Objects of 1 KB to 10 MB of clean random bytes:
//   BM_ScanClean          a new object for every scan (its first bytes carry
//                         a counter, written outside the timed part): a full
//                         scan each time;
//   BM_ScanCleanRepeated  the same object every time: libclamav's cache of
//                         clean objects answers after hashing it;
//   BM_ScanTestFile       the standard test file, which must be detected;
//   BM_ScanCleanInPlace   as BM_ScanClean, but the host offers the file
//                         table's memory view, so the module scans the
//                         object where it lies instead of reading it through
//                         the table (the same objects, the same engine).
// The module runs from a temporary program directory with the shipped test
// signatures (the build's velmoran-test.hdb in its database directory).
//
//   scanfw_bench [benchmark options]
// The peak memory of the process (VmHWM) is printed to standard error at the
// end.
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

std::string Content(size_t size) {
  std::mt19937 rng(static_cast<unsigned>(size));
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

enum class Kind { NewClean, RepeatedClean, TestFile };

void BM_Scan(benchmark::State& state, Kind kind, bool inPlace = false) {
  Engine& e = TheEngine();
  if (!e.ok) {
    state.SkipWithError("engine module did not start");
    return;
  }
  // The module keeps the table of the last version probe.
  e.host.OfferMemoryView(inPlace);
  EMX_MODULE_INFO info{};
  if (e.host.ProbeVersion(&info) == 0) {
    state.SkipWithError("version probe failed");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  // Only the whole test file matches its hash, so the infected case is the file itself.
  std::string content = kind == Kind::TestFile ? scanfw::StandardTestFile() : Content(size);
  e.host.PutObject("*bench", content);
  uint64_t counter = 0;
  for (auto _ : state) {
    if (kind == Kind::NewClean) {
      state.PauseTiming();
      ++counter;
      std::memcpy(content.data(), &counter, std::min(sizeof(counter), content.size()));
      e.host.PutObject("*bench", content);
      state.ResumeTiming();
    }
    e.host.ClearEvents();
    benchmark::DoNotOptimize(e.host.Scan("*bench"));
  }
  if (kind == Kind::TestFile && e.host.EventsOf(EMX_EVENT_DETECTION).size() != 1) state.SkipWithError("no detection");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}

void BM_ScanClean(benchmark::State& state) { BM_Scan(state, Kind::NewClean); }
void BM_ScanCleanRepeated(benchmark::State& state) { BM_Scan(state, Kind::RepeatedClean); }
void BM_ScanTestFile(benchmark::State& state) { BM_Scan(state, Kind::TestFile); }
void BM_ScanCleanInPlace(benchmark::State& state) { BM_Scan(state, Kind::NewClean, true); }

constexpr size_t kSizes[] = {1 << 10, 64 << 10, 1 << 20, 10 << 20};

void Sizes(benchmark::internal::Benchmark* b) {
  for (size_t s : kSizes) b->Arg(static_cast<int64_t>(s));
  b->UseRealTime();
}

BENCHMARK(BM_ScanClean)->Apply(Sizes);
BENCHMARK(BM_ScanCleanRepeated)->Apply(Sizes);
BENCHMARK(BM_ScanTestFile)->Arg(68)->UseRealTime();
BENCHMARK(BM_ScanCleanInPlace)->Apply(Sizes);

std::string PeakMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return line;
  return "VmHWM: unknown";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::fprintf(stderr,
               "the engine module in process (no server, no transport); no peer comparison "
               "(see bench/scanpath)\n");
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fprintf(stderr, "scanfw_bench peak memory: %s\n", PeakMemory().c_str());
  return 0;
}
