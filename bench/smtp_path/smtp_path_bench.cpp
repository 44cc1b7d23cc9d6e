// The mail path, inetinfo against amavisd-new, like for like: one Postfix
// after-queue content-filter loop (tests/support/postfix_loop.h) hands every
// mail to the filter on its filter port, the filter re-injects it on the
// filter-free port, and Postfix delivers it into a Maildir. The filters take
// turns on the same port of the same Postfix. With scanning off (--spam off):
//   inetinfo  the SMTP service host with the product's sink libnvsmtphk.so
//             registered (no scan server runs: the sink passes the mail),
//             or with --sink test the host's test routing sink
//             (smtp_test_sink, passing everything) in its place, which
//             shows the host and Postfix without the product's sink;
//   amavisd   amavisd-new 2.13 as a pass-through filter, every check off
//             (content_filters.h has its settings).
// With spam checking on (--spam on), every mail is checked by SpamAssassin
// with the same rules (one site configuration folder) and tagged when it
// scores 5 or more, and the mails alternate between SpamAssassin's
// sample-spam.txt and sample-nonspam.txt, each made 5 KB:
//   inetinfo  the sink on its inbound defaults with a scan server nvavsd
//             whose heuristic spam engine asks spamd (spam_path.h has the
//             set-up; the sink also has nvavsd scan the text part for
//             viruses, as it does by default); the CPU time counted is that
//             of inetinfo, nvavsd and spamd;
//   amavisd   amavisd-new 2.13 with SpamAssassin in its own processes,
//             virus checks off.
// Postfix opens at most --filters connections to the filter, and amavisd
// runs as many children. Each round hands --messages mails of 5 KB to
// Postfix's IN port from --connections client threads of this program (one
// SMTP connection each, many mails on it) after a warm-up of 2 x --filters
// mails; the rounds are paired (each filter in turn, the order alternating)
// and each figure is the median of the rounds.
//   messages/s  mails of the round / (last delivery - first submission)
//   p50, p99    per mail, from the start of its submission (MAIL FROM) to
//               its delivery (the Maildir file's modification time, on
//               the kernel's coarse clock: a few ms), so a filter slower
//               than Postfix's intake shows its backlog
//   CPU ms/mail CPU time of the filter's processes over the round / mails
//               (where the figures differ from the rates, Postfix's own
//               share of the path and the machine's other load show)
// The machine's load average is printed before and after every run.
//   smtp_path_bench [--rounds N] [--messages N] [--connections N] [--filters N] [--sink product|test]
//                   [--spam off|on]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/smtp_path/content_filters.h"
#include "bench/smtp_path/spam_path.h"
#include "bench/support/bench_report.h"
#include "standins/exchange/smtp/smtp_client.h"
#include "tests/support/postfix_loop.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using velmoran::bench::ContentFilter;
using velmoran::test::PostfixLoop;

constexpr size_t kMailBytes = 5 * 1024;
constexpr const char kRecipient[] = "sink@example.test";
constexpr const char kMailbox[] = "sink";
constexpr const char kSamples[] = "/usr/share/doc/spamassassin/examples";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The texts of the mails: none (a pangram repeated), or the bodies of
// SpamAssassin's sample spam and sample non-spam taken in turn.
std::vector<std::string> g_bodies;

// The body of a sample mail with CRLF line ends.
std::string SampleBody(const char* name) {
  std::ifstream in(fs::path(kSamples) / name, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = text.find("\n\n");
  std::string body;
  for (char c : text.substr(at == std::string::npos ? text.size() : at + 2)) {
    if (c == '\n') body += '\r';
    body += c;
  }
  return body;
}

// Mail number `n`: its number in the Message-ID, its text, whole lines cut
// or grown to kMailBytes.
std::string Mail(uint64_t n) {
  std::string m = "From: load@bench.test\r\nTo: " + std::string(kRecipient) + "\r\nSubject: mail path " +
                  std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) +
                  ".smtp-path@bench.test>\r\nDate: Mon, 14 Dec 2026 12:00:00 +0000\r\n\r\n";
  static const std::string line = "The quick brown fox jumps over the lazy dog 0123456789 abcdefghij\r\n";
  if (!g_bodies.empty()) {
    const std::string& body = g_bodies[n % g_bodies.size()];
    size_t end = std::min(body.size(), kMailBytes - m.size());
    if (end < body.size()) end = body.rfind("\r\n", end - 2) + 2;
    m += body.substr(0, end);
  }
  while (m.size() + line.size() <= kMailBytes) m += line;
  return m;
}

struct Figures : velmoran::bench::RoundRates {
  double cpuMsPerMail = 0;  // the filter's processes
};

// Mails first .. first+count-1 over `connections` connections to Postfix's
// IN port, each connection taking every connections-th mail; each mail's
// submission start in `startNs`. False with the first refusal in `why`.
bool Submit(const PostfixLoop& loop, int connections, uint64_t first, size_t count, std::vector<int64_t>& startNs,
            std::string& why) {
  using velmoran::exchange::smtp::ExpectReply;
  startNs.assign(count, 0);
  std::vector<std::string> errors(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  for (int k = 0; k < connections; ++k) {
    threads.emplace_back([&, k] {
      std::string& error = errors[static_cast<size_t>(k)];
      velmoran::exchange::smtp::SmtpClient client(120000);
      if (!ExpectReply(client.Connect("127.0.0.1", loop.inPort()), 220, "greeting", error) ||
          !ExpectReply(client.Ehlo("client.bench.test"), 250, "EHLO", error))
        return;
      for (size_t i = static_cast<size_t>(k); i < count; i += static_cast<size_t>(connections)) {
        const std::string mail = Mail(first + i);
        startNs[i] = NowNs();
        if (!velmoran::exchange::smtp::SendTransaction(client, "load@bench.test", {}, {kRecipient}, mail, error))
          return;
      }
      client.Command("QUIT");
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& e : errors) {
    if (!e.empty()) {
      why = e;
      return false;
    }
  }
  return true;
}

// Waits for the delivery of mails first .. first+count-1, takes their
// figures and removes the files. False when one is missing, unknown or
// delivered twice.
bool Collect(const PostfixLoop& loop, uint64_t first, const std::vector<int64_t>& startNs, Figures& figures,
             std::string& why) {
  const size_t count = startNs.size();
  const auto files = loop.WaitForMail(kMailbox, count, 600000);
  std::vector<int64_t> deliveredNs(count, 0);
  bool ok = files.size() == count;
  if (!ok) why = std::to_string(files.size()) + " of " + std::to_string(count) + " mails delivered";
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string head(8192, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    const size_t at = head.find("Message-ID: <");
    const uint64_t n = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 13, nullptr, 10);
    struct stat st {};
    if (n < first || n >= first + count || deliveredNs[n - first] != 0 || ::stat(f.c_str(), &st) != 0) {
      ok = false;
      why = "unexpected delivery " + f.string();
    } else {
      deliveredNs[n - first] = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
    std::error_code ec;
    fs::remove(f, ec);
  }
  if (!ok) return false;
  static_cast<velmoran::bench::RoundRates&>(figures) = velmoran::bench::Rates(startNs, deliveredNs);
  return true;
}

// One burst of `count` mails through Postfix and the running filter.
bool Burst(const PostfixLoop& loop, int connections, uint64_t& next, size_t count, Figures& figures, std::string& why) {
  std::vector<int64_t> startNs;
  const uint64_t first = next;
  next += count;
  return Submit(loop, connections, first, count, startNs, why) && Collect(loop, first, startNs, figures, why);
}

// One turn of a filter: started, warmed up with 2 x `filters` mails (each
// amavisd child's first mail is slow), `count` mails measured, stopped.
bool Turn(const PostfixLoop& loop, ContentFilter& filter, int connections, int filters, size_t count, uint64_t& next,
          Figures& figures, std::string& why) {
  Figures warm;
  bool ok = filter.Start(why) && Burst(loop, connections, next, static_cast<size_t>(2 * filters), warm, why);
  const double cpu = ok ? filter.CpuSeconds() : 0;
  ok = ok && Burst(loop, connections, next, count, figures, why);
  if (ok) figures.cpuMsPerMail = (filter.CpuSeconds() - cpu) * 1000 / static_cast<double>(count);
  filter.Stop();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int messages = 500;
  int connections = 8;
  int filters = 8;
  std::string sink = "product";
  std::string spamChecking = "off";
  if (!velmoran::bench::ParseOptions(argc, argv,
                                     {{"--rounds", &rounds},
                                      {"--messages", &messages},
                                      {"--connections", &connections},
                                      {"--filters", &filters},
                                      {"--sink", nullptr, 0, &sink},
                                      {"--spam", nullptr, 0, &spamChecking}}))
    return 2;
  const bool spam = spamChecking == "on";
  if (rounds < 1 || messages < 1 || connections < 1 || filters < 1 || (sink != "product" && sink != "test") ||
      (!spam && spamChecking != "off") || (spam && sink != "product")) {
    std::fprintf(stderr,
                 "usage: smtp_path_bench [--rounds N] [--messages N] [--connections N] [--filters N] "
                 "[--sink product|test] [--spam off|on] (spam checking needs the product's sink)\n");
    return 2;
  }
  if (spam && (!velmoran::test::SpamdServer::Installed() || !fs::exists(fs::path(kSamples) / "sample-spam.txt"))) {
    std::fprintf(stderr, "smtp_path_bench: spamd or SpamAssassin's sample mails are not installed\n");
    return 1;
  }
  if (!PostfixLoop::Installed() || !velmoran::bench::AmavisdPeer::Installed()) {
    std::fprintf(stderr, "smtp_path_bench: postfix or amavisd-new is not installed (scripts/setup.sh)\n");
    return 1;
  }
  velmoran::test::TempFolder root("velmoran-smtp-path");
  if (root.empty()) return 1;
  setenv("VELMORAN_ROOT", root.string().c_str(), 1);

  std::string why;
  PostfixLoop loop;
  if (!loop.Start(why, {kMailbox}, "example.test", filters) || !loop.ConfigureHost()) {
    std::fprintf(stderr, "smtp_path_bench: Postfix: %s\n", why.c_str());
    return 1;
  }
  const bool product = sink == "product";
  velmoran::bench::SpamPath spamPath(
      {SMTP_PATH_NVMA, SMTP_PATH_NVMACTL, SMTP_PATH_NVAVSD, SMTP_PATH_NVAS_INSTALL, SMTP_PATH_NVAS_MODULE});
  if (spam) {
    if (!spamPath.Start(filters, why)) {
      std::fprintf(stderr, "smtp_path_bench: spam checking: %s\n", why.c_str());
      return 1;
    }
    g_bodies = {SampleBody("sample-spam.txt"), SampleBody("sample-nonspam.txt")};
  }
  velmoran::bench::InetinfoFilter inetinfo(
      SMTP_PATH_INETINFO, SMTP_PATH_REGSVR32, product ? SMTP_PATH_PRODUCT_SINK : SMTP_PATH_TEST_SINK,
      spam ? "libnvsmtphk.so on its inbound defaults (spam filtering level 5, the text part scanned for "
             "viruses), nvavsd with its heuristic spam engine over spamd (" +
                 std::to_string(filters) + " children, classification engine off)"
      : product ? "libnvsmtphk.so, no scan server (the sink passes every mail), scanning off"
                : "the host's test sink in the place of libnvsmtphk.so (passes every mail), scanning off",
      loop.filterPort());
  if (spam) {
    for (pid_t helper : spamPath.Helpers()) inetinfo.CountAlso(helper);
  }
  velmoran::bench::AmavisdPeer amavisd(loop.filterPort(), loop.backPort(), filters,
                                       spam ? spamPath.SpamdSiteConfig() : std::string());
  if (!inetinfo.Install(why)) {
    std::fprintf(stderr, "smtp_path_bench: %s\n", why.c_str());
    return 1;
  }
  ContentFilter* both[] = {&inetinfo, &amavisd};

  std::printf(
      "smtp_path_bench: Postfix -> content filter -> Postfix -> Maildir, %s; %d paired rounds of "
      "%d mails of 5 KB over %d client connections; Postfix opens at most %d connections to the filter\n",
      spam ? "spam checking on (sample spam and non-spam in turn)" : "scanning off", rounds, messages, connections,
      filters);
  for (const ContentFilter* f : both) std::printf("  %-9s %s\n", f->name(), f->Settings().c_str());
  std::printf("load average before: %s (%u cores)\n", velmoran::bench::LoadAverage().c_str(),
              std::thread::hardware_concurrency());
  std::printf("%-6s %-9s %10s %10s %10s %12s   %s\n", "round", "filter", "msg/s", "p50 ms", "p99 ms", "CPU ms/mail",
              "load average before -> after");

  std::vector<Figures> results[2];
  uint64_t next = 1;
  int rc = 0;
  for (int r = 0; r < rounds && rc == 0; ++r) {
    for (int turn = 0; turn < 2 && rc == 0; ++turn) {
      const int which = (r + turn) % 2;
      ContentFilter& f = *both[which];
      Figures figures;
      const std::string before = velmoran::bench::LoadAverage();
      if (!Turn(loop, f, connections, filters, static_cast<size_t>(messages), next, figures, why)) {
        std::fprintf(stderr, "smtp_path_bench: %s, round %d: %s\n", f.name(), r + 1, why.c_str());
        rc = 1;
        break;
      }
      results[which].push_back(figures);
      std::printf("%-6d %-9s %10.1f %10.1f %10.1f %12.2f   %s -> %s\n", r + 1, f.name(), figures.perSecond,
                  figures.p50Ms, figures.p99Ms, figures.cpuMsPerMail, before.c_str(),
                  velmoran::bench::LoadAverage().c_str());
      std::fflush(stdout);
    }
  }
  if (rc == 0) {
    Figures median[2];
    for (int i = 0; i < 2; ++i) {
      std::vector<velmoran::bench::RoundRates> rates;
      std::vector<double> cpu;
      for (const Figures& f : results[i]) {
        rates.push_back(f);
        cpu.push_back(f.cpuMsPerMail);
      }
      static_cast<velmoran::bench::RoundRates&>(median[i]) = velmoran::bench::MedianRates(rates);
      median[i].cpuMsPerMail = velmoran::bench::Median(cpu);
      std::printf("median %-9s %10.1f %10.1f %10.1f %12.2f\n", both[i]->name(), median[i].perSecond, median[i].p50Ms,
                  median[i].p99Ms, median[i].cpuMsPerMail);
    }
    std::printf(
        "ratio inetinfo/amavisd: %.2fx messages/s (target at least 5x), p99 %.2fx shorter, %.2fx less filter "
        "CPU per mail\n",
        median[0].perSecond / median[1].perSecond, median[1].p99Ms / median[0].p99Ms,
        median[1].cpuMsPerMail / median[0].cpuMsPerMail);
  }
  std::printf("load average after: %s\n", velmoran::bench::LoadAverage().c_str());
  if (loop.Bounces() != 0) {
    std::fprintf(stderr, "smtp_path_bench: %zu mails bounced\n", loop.Bounces());
    rc = 1;
  }
  return rc;
}
