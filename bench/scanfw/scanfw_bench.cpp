// Scans through the libclamav engine module: objects of 1 KB to 10 MB, clean
// and carrying the standard test file at their end, read through the host's
// file table. The module runs from a temporary program directory with the
// shipped test signatures.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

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
    std::string error;
    fs::copy_file(SCANFW_CLAMAV_MODULE, dir / "libnvepx32.so");
    if (!scanfw::WriteTestDatabase(dir.string(), scanfw::kClamTestBinary, &error)) return;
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

BENCHMARK(BM_ScanClean)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(10 << 20)->UseRealTime();
BENCHMARK(BM_ScanTestFile)->Arg(68)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
