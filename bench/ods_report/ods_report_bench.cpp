// The scan report's document writer (XHTMLBuilder over xmlTextWriter and the
// report document) producing a report of 100,000 detections, in MB/s and
// peak memory, against Python's xml.sax.saxutils.XMLGenerator emitting the
// same item rows (elements, attributes, texts) in the same run, printed as
// a ratio (target at least 5). Then xmllint --format on the same output for
// scale, without a ratio (it parses as well).
//
//   ods_report_bench [--rounds N]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_report.h"
#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"
#include "ondemand/report/report_document.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace {

using namespace velmoran::ods;
using Clock = std::chrono::steady_clock;
constexpr size_t kItems = 100000;

// Peak resident memory of this process in kB since the last reset.
long PeakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::vector<ODSReportItem> Items() {
  std::vector<ODSReportItem> items;
  items.reserve(kItems);
  for (size_t i = 0; i < kItems; ++i) {
    const std::string n = std::to_string(i);
    items.push_back({"file://./backofficestorage/example.org/MBX/user" + n + "/Inbox/Message " + n + ".EML",
                     "attachment-" + n + ".exe", i % 3 ? "W97M/Marker." + n : "Trojan Dropper & <" + n + ">",
                     "Deleted", "Q-" + n, static_cast<uint32_t>(i), true});
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = velmoran::bench::RoundsOption(argc, argv, 3);
  if (rounds < 0) return 2;
  velmoran::test::TempRoot root;
  if (!initLangSupport() || !setUserLanguage(velmoran::oid::kProductArea, "eng") || !loadOIDNamesTable()) {
    std::fprintf(stderr, "no language texts\n");
    return 1;
  }
  const auto items = Items();
  ODSStatistics stats;
  stats.Mailboxes.MessagesInfected = 1;
  ODSSettingsValues task = test::AllOff();
  task.TaskName = "Benchmark";
  task.VirusScanning.Enabled = true;
  const std::string link = LoadUserLangString(2049);
  {
    std::ofstream tsv(root / "items.tsv");
    for (const auto& i : items)
      tsv << UrlSegment(i.m_szUrl, 5, 0x7FFFFFFF) + "\\" + i.m_szAttachment << '\t' << i.m_szVirus << '\t'
          << StripMacroVirusPrefix(i.m_szVirus) << '\t' << i.m_szAction << '\t' << i.m_szQuarantined << '\n';
  }
  std::printf("ods_report_bench: %zu detections, load %s\n", kItems, velmoran::bench::LoadAverage().c_str());
  std::vector<double> ours, peer;
  const std::string out = (root / "report.htm").string(), peerOut = (root / "peer.htm").string();
  for (int r = 0; r < rounds; ++r) {
    ResetPeak();
    const long base = PeakKb();
    const auto start = Clock::now();
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    {
      XHTMLBuilder b(fd);
      ReportDocumentInput in{&items, &stats, &task, kReportManualFinished, 0, 3600, 3600, "HOST"};
      WriteReportDocument(b, in);
      b.Close();
    }
    ::close(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double mb = static_cast<double>(std::filesystem::file_size(out)) / 1e6;
    ours.push_back(mb / seconds);
    std::string text;
    velmoran::test::RunProgram({"python3", PEER_SCRIPT, (root / "items.tsv").string(), peerOut}, root.path(), &text);
    double ps = 0, pbytes = 0, pkb = 0;
    std::sscanf(text.c_str(), "%lf %lf %lf", &ps, &pbytes, &pkb);
    peer.push_back(ps > 0 ? pbytes / 1e6 / ps : 0);
    std::printf("round %d: ours %.1f MB in %.3f s = %.1f MB/s, peak +%ld kB; XMLGenerator %.1f MB in %.3f s = %.1f "
                "MB/s, peak %.0f kB (process)\n",
                r + 1, mb, seconds, ours.back(), PeakKb() - base, pbytes / 1e6, ps, peer.back(), pkb);
  }
  const double a = velmoran::bench::Median(ours), b = velmoran::bench::Median(peer);
  std::printf("median: ours %.1f MB/s, XMLGenerator %.1f MB/s, ratio %.2f (target >= 5)\n", a, b, b > 0 ? a / b : 0);
  const auto start = Clock::now();
  std::string ignored;
  const int rc = velmoran::test::RunProgram({"sh", "-c", "xmllint --format \"$0\" >/dev/null", out}, root.path(), &ignored);
  const double xs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("xmllint --format of the same report (parses and writes): %.3f s = %.1f MB/s (rc %d)\n", xs,
              static_cast<double>(std::filesystem::file_size(out)) / 1e6 / xs, rc);
  termLangSupport();
  return 0;
}
