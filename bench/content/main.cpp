// content_bench: the sink's content work, section by section, in one run.
//   content_bench [--rounds N]
// The machine's load average is printed at the start and the end.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/content/sections.h"
#include "bench/support/bench_report.h"

int main(int argc, char** argv) {
  const int rounds = velmoran::bench::RoundsOption(argc, argv, 9);
  if (rounds < 0) return 2;
  std::printf("load average at the start: %s\n", velmoran::bench::LoadAverage().c_str());
  int failed = 0;
  failed |= velmoran::bench::content::RunCodecSection(rounds);
  failed |= velmoran::bench::content::RunKeywordSection(rounds);
  failed |= velmoran::bench::content::RunDisclaimerSection(rounds);
  failed |= velmoran::bench::content::RunHtmlSection(rounds);
  std::printf("load average at the end: %s\n", velmoran::bench::LoadAverage().c_str());
  return failed;
}
