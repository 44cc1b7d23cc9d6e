// Cost of a trace call that output is switched off for, and trace lines per
// second written by several threads into one log file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/trace/trace.h"

namespace {

std::string& LogDir() {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmoran-trace-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return std::string("/tmp");
    return tmpl;
  }();
  return dir;
}

void BM_DisabledTrace(benchmark::State& state) {
  g_debugOutput = false;
  int value = 42;
  for (auto _ : state) {
    NVTRACE("NVSMTPHK", TRACE_INFO, 4, "CSettings::read() value %d %s\n", value, "text");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_DisabledTrace);

// Enabled but dropped by the level filter: the cost of the filters alone.
void BM_FilteredTrace(benchmark::State& state) {
  DebugRestoreDefaults();
  DebugSetLevel(3);
  g_debugOutput = true;
  for (auto _ : state) NVTRACE("NVSMTPHK", TRACE_INFO, 16, "dropped %d\n", 1);
  g_debugOutput = false;
}
BENCHMARK(BM_FilteredTrace);

void BM_LinesToFile(benchmark::State& state) {
  if (state.thread_index() == 0) {
    DebugRestoreDefaults();
    DebugSetModuleDirectory(LogDir());
    DebugSetLogFile("bench_%p.log", "wt, ccs=UTF-8");
    DebugReopenLogFile();
    g_debugOutput = true;
  }
  long i = 0;
  for (auto _ : state) {
    NVTRACE("NVSMTPHK", TRACE_INFO, 4, "CScanner::scanPart() part %ld of message <%s>\n", i++, "id@example.test");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_debugOutput = false;
    DebugClose();
  }
}
BENCHMARK(BM_LinesToFile)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(LogDir(), ec);
  return 0;
}
