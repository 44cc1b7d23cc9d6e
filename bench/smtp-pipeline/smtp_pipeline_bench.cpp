// The whole mail road measured like for like: Postfix -> filter -> Postfix
// -> a receiving SMTP server, with the same Postfix settings and the same
// mails for three systems that differ only in the filter hook:
//   ours     the SMTP service host inetinfo with libnvsmtphk.so on its
//            defaults, inbound spam filtering and outbreak detection off,
//            the scan server nvavsd (its libclamav engine) and the
//            quarantine manager vlt (tests/support/mail_chain.h), as
//            Postfix's after-queue content filter; an infected mail is
//            stopped and kept whole in vlt, the same work as amavisd-new's
//            discard with a quarantine copy (--infected-action remove:
//            ours' default, the mail delivered without its infected part
//            besides, which costs it a second pass through Postfix);
//   amavisd  amavisd-new as the after-queue content filter on the same
//            Postfix loop and port, the virus check alone through clamd,
//            $max_servers = the host's Workers;
//   rspamd   rspamd as a milter on the receiving smtpd of a second,
//            identical Postfix loop without a content filter, its clamav
//            module alone on the same clamd.
// Postfix's flow control is off on both loops (in_flow_delay = 0s): with it,
// smtpd pauses a client for up to a second whenever mail comes in faster
// than the queue empties, and a timed burst measures those pauses rather
// than the filter. The settings in which the loops differ are printed.
// nvavsd and clamd load the same signature files: by default a set the size
// and kinds of a real one, made at start from a fixed seed
// (bench/support/signature_set.h) with the build's test signatures in it,
// which nvavsd reads from a program folder of its own; --signatures test
// gives both the build's two test hashes alone. clamd unpacks mail and
// archives as the sink's scan requests do and runs as many threads as
// nvavsd's transaction pool. The peers' temporary folders (clamd's, amavisd's,
// rspamd's) lie on the kind of file system ours' engine scratch folder lies
// on, memory or disk (bench/support/temp_place.h; disk when it cannot be
// told), unless --peer-temp says which. Postfix opens as many
// connections to a content filter as the host has Workers and relays every
// mail to the receiving server (mail_flow.h), which records its arrival.
//
// Every mail carries its serial in its header and in each of its parts and
// archive members (corpus.h), so that no engine's cache of clean objects
// answers a repeat; the infected samples alone are always the same bytes.
// First a verdict check per system: every mail of the three corpora
// (corpus.h) once; each infected mail must be removed, refused or kept back
// and each clean one delivered with its text unchanged. What each system
// did is printed; one that did less gets no ratio.
//
// Bursts: per corpus, paired rounds: ours, amavisd, ours, rspamd; each turn
// starts its system, warms it up with 2 x Workers mails, waits until 6 s
// after its start (the sink's alert sender begins 5 s after the sink), hands
// the next mails to Postfix as fast as the client connections take them and
// stops it. A turn's figures:
//   msg/s      mails / (last fate - first submission), where a mail's fate
//              is its arrival, its refusal, or its copy in the filter's
//              quarantine folder (whichever it had)
//   p50, p99   submission -> fate per mail, in ms
//   CPU s      the system's CPU seconds over the timed mails (ours: inetinfo,
//              nvavsd and vlt; amavisd: its master and children and clamd;
//              rspamd: its processes and clamd); Postfix's own apart
//   peak RSS   the sum of the peak resident sizes of those processes
//   Postfix s  the CPU seconds of the Postfix loop's processes over the
//              same mails; the medians give them per mail and pass (a mail
//              passes Postfix twice with an after-queue filter, once with a
//              milter)
//   scan %     the scan engine's (nvavsd's, clamd's) CPU seconds over those
//              of the system and its Postfix loop, from /proc/<pid>/stat
// Each ratio is the median of the per-round ratios (ours over the peer's
// turn of the same round). The machine's load average and core count go
// beside every turn: a loaded machine makes every figure rough.
//
// Steady rate (unless --no-rate): per corpus and round, each system in turn
// is offered mails at fixed intervals (mail_flow.h) over more connections,
// a few seconds per rate, starting at 0.6 x its burst rate, up while it holds
// and down while it holds none, then narrowing to about 7 % (RateSearch).
// A rate is held when the p99 (counted from when each mail was due) and the
// backlog at the end of the offer stay within the bound: --p99-bound-ms per
// started megabyte of the corpus's largest mail (RateBoundMs). Each step
// offers at least 50 mails, so that its p99 is not one mail's time; 3 rounds
// (--rate-rounds), each ratio the median of the rounds' ratios.
// Printed: every step, the highest rate each system held with its p99, and
// ours over each peer.
//
// After the verdict check, the whole-mail net's added cost per mail: the
// second request the sink makes of each mail (the mail whole, with the
// net's options) for each corpus mail once against the chain's nvavsd.
// --engines hg, the default (nvavsd's own defaults), loads the rule engine
// beside libclamav, which then also scans what libclamav takes out of each
// mail, and clamd loads the same rule file beside its signatures (it reads
// YARA rules); --engines h runs libclamav alone, clamd without the rules.
// The engines each loaded are printed at the start.
//
// Then the filters alone (filter_alone.h), ours against amavisd-new on the
// same settings as above, without Postfix: the benchmark's SMTP client hands
// one clean mail of each size asked for (--alone-size; 5 KB: the clean
// corpus's HTML-with-text mail, two scanned objects for ours; larger: a text
// part and a PDF-like attachment; --alone-zip: a text part and a zip of that
// many 4 KB text members), each copy with a serial of its own in its
// header and in its parts (corpus.h), to the filter's port over --alone-connections connections, each
// kept for many mails, and the filter passes it to smtp-sink as its next hop.
// (--alone-load smtp-source sends smtp-source's copies instead, the same
// bytes every time: clamd then answers amavisd-new's whole-mail stream from
// its cache of clean objects after the first.) First a check that each filter delivers that
// mail unchanged through the same road (to the receiving server instead of
// smtp-sink), then paired rounds (ours, amavisd), each turn warmed up with 2
// x connections mails; amavisd-new gets a tenth of ours' mails, so that both
// turns last about as long. A turn's figures: messages/s (mails / the
// sender's wall time), the filter's own CPU per mail (ours: inetinfo,
// nvavsd and vlt; amavisd: its master and children and clamd) and the scan
// engine's share of it; the ratio is the median of the per-round ratios.
// The management agent (ours has one, which the sink, vlt and nvavsd share)
// is not counted; its CPU per mail is printed beside ours.
// At the end, the ratios again on one line each, and the load at the start
// and the end, for comparing runs.
//   smtp_pipeline_bench [--short] [--rounds N] [--connections N] [--clean N] [--attachments N] [--infected N]
//                       [--alone-mails N] [--alone-only] [--corpus clean|attachments|infected]
//                       [--signatures realistic|test] [--peer-temp auto|memory|disk]
//                       [--infected-action stop|remove] [--no-rate] [--rate-rounds N] [--rate-connections N]
//                       [--rate-seconds S]
//                       [--p99-bound-ms MS] [--alone-size 5K,100K,1M] [--alone-connections N]
//                       [--alone-load unique|smtp-source] [--alone-zip 1,10,100] [--engines hg|h]
// --corpus times the Postfix rounds of that corpus alone and skips the
// filters alone (the verdict check still takes every corpus).
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/smtp-pipeline/corpus.h"
#include "bench/smtp-pipeline/filter_alone.h"
#include "bench/smtp-pipeline/mail_flow.h"
#include "bench/smtp-pipeline/peers.h"
#include "bench/smtp_path/content_filters.h"
#include "bench/support/bench_report.h"
#include "bench/support/bench_scan_client.h"
#include "bench/support/clamd_peer.h"
#include "bench/support/signature_set.h"
#include "bench/support/temp_place.h"
#include "foundation/alerts/alerts.h"
#include "foundation/policy/product_oids.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "scan-client/manager/memory_request.h"
#include "scan-client/manager/scan_manager.h"
#include "scan-client/manager/scan_request_options.h"
#include "scan-server/daemon/settings.h"
#include "smtp-sink/sink/sink_module.h"
#include "standins/exchange/smtp/host_settings.h"
#include "standins/scanfw/engine_dirs.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/loopback_port.h"
#include "tests/support/mail_chain.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using velmoran::bench::ContentFilter;
using velmoran::pipeline::Corpus;
using velmoran::pipeline::Fate;
using velmoran::pipeline::Receiver;
using Fates = std::multimap<uint64_t, Fate>;

// The targets the summaries check, each figure a median over the rounds.
// Filters alone, 5 KB mail, on the build's test signatures: ours'
// messages/s, ours/amavisd-new, ours' CPU ms per clean mail (inetinfo,
// nvavsd, vlt); on the realistic set: ours/amavisd-new.
constexpr double kAloneMinPerSecond = 2000;
constexpr double kAloneMinRatio = 10;
constexpr double kAloneMaxCpuMs = 1.0;
constexpr double kAloneMinRatioRealistic = 5;
// Through Postfix, each corpus: ours/each peer in messages/s; ours' p99 no
// worse than amavisd-new's (rspamd's p99 is printed, not compared: it refuses
// infected mail before the queue and keeps nothing back).
constexpr double kPostfixMinRatio = 1.0;

const char* Met(bool met) { return met ? "met" : "MISSED"; }

struct Options {
  int rounds = 3;
  int connections = 16;
  size_t counts[3] = {1000, 200, 200};  // clean, attachments, infected
  size_t aloneMails = 20000;            // ours' per timed turn of the filters alone, 5 KB mails
  bool aloneOnly = false;               // the filters alone, no Postfix rounds
  std::string corpus;                   // when set: that corpus's Postfix rounds alone, no filters alone
  bool realistic = true;                // the signature set of signature_set.h, else the build's test hashes
  velmoran::bench::TempKind peerTemp = velmoran::bench::TempKind::Unknown;  // Unknown: like ours'
  bool rate = true;                     // the steady-rate search after the bursts
  int rateRounds = 3;
  int rateConnections = 32;
  double rateSeconds = 5;     // per offered rate, at least kRateMinMails mails
  double p99BoundMs = 1000;   // per started MB of the corpus's largest mail (RateBoundMs)
  std::vector<size_t> aloneSizes = {5 * 1024};
  std::vector<size_t> aloneZips;  // the member counts of --alone-zip
  int aloneConnections = 0;   // 0: --connections
  bool aloneUnique = true;    // the filters alone get every mail with its own serial, not smtp-source's copies
  bool stopInfected = true;   // ours stops an infected mail whole, as amavisd-new discards it; else its default
  std::string engines = "hg";  // nvavsd's engine letters: hg libclamav and the rule engine (its defaults); h libclamav
};

// One system under test: its filter, the Postfix loop in front of it, and
// the folder where it keeps infected mail back (empty when it keeps none).
struct System {
  const char* label;
  ContentFilter* filter;
  velmoran::test::PostfixLoop* loop;
  int passes;  // times a mail passes through Postfix (2 with an after-queue filter)
  pid_t scanPid;  // its scan engine's process (nvavsd, clamd)
  std::function<fs::path()> keptBack;
  std::set<fs::path> seen;  // kept-back files read already
  bool passed = false;
  std::string did;
};

// Mails first .. first+count-1 of `corpus` through `s`, waiting until each
// has a fate (fates of other serials are dropped); false when a submission
// failed or two minutes pass without news.
bool Batch(System& s, Receiver& receiver, int connections, const Corpus& corpus, uint64_t first, size_t count,
           Fates& fates, std::string& why, double perSecond = 0) {
  Fates all;
  if (!velmoran::pipeline::Submit(s.loop->inPort(), connections, corpus, first, count, all, why, perSecond))
    return false;
  auto inRange = [&](uint64_t serial) { return serial >= first && serial < first + count; };
  std::set<uint64_t> done;
  for (const auto& [serial, fate] : all) done.insert(serial);
  auto last = std::chrono::steady_clock::now();
  while (true) {
    Fates news = receiver.Take();
    const fs::path kept = s.keptBack ? s.keptBack() : fs::path();
    if (!kept.empty()) velmoran::pipeline::ReadKeptBack(kept, true, s.seen, news);
    if (!news.empty()) last = std::chrono::steady_clock::now();
    for (auto& [serial, fate] : news) {
      if (!inRange(serial)) continue;
      done.insert(serial);
      all.emplace(serial, std::move(fate));
    }
    if (done.size() == count) break;
    if (std::chrono::steady_clock::now() - last > std::chrono::minutes(2)) {
      why = std::to_string(count - done.size()) + " of " + std::to_string(count) +
            " mails neither arrived, nor were refused or kept back within two minutes of the last news";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fates = std::move(all);
  return true;
}

struct Figures {
  double perSecond = 0, p50Ms = 0, p99Ms = 0;
  ContentFilter::Use used, postfix;
  double scanCpu = 0;  // the scan engine's CPU seconds (within `used`)
  size_t duplicates = 0;
  int64_t lastDueNs = 0, lastFateNs = 0;
  // The scan engine's share of the CPU the system and its Postfix used.
  double ScanShare() const {
    const double all = used.cpuSeconds + postfix.cpuSeconds;
    return all > 0 ? scanCpu / all : 0;
  }
};

Figures Measure(const Fates& fates, size_t count) {
  Figures f;
  std::vector<double> latencyMs;
  int64_t firstNs = INT64_MAX, lastNs = 0;
  uint64_t previous = UINT64_MAX;
  for (const auto& [serial, fate] : fates) {
    if (serial == previous) {
      ++f.duplicates;
      continue;
    }
    previous = serial;
    latencyMs.push_back(static_cast<double>(fate.atNs - fate.submittedNs) / 1e6);
    firstNs = std::min(firstNs, fate.submittedNs);
    lastNs = std::max(lastNs, fate.atNs);
    f.lastDueNs = std::max(f.lastDueNs, fate.submittedNs);
  }
  f.lastFateNs = lastNs;
  f.perSecond = static_cast<double>(count) * 1e9 / static_cast<double>(std::max<int64_t>(lastNs - firstNs, 1));
  f.p50Ms = velmoran::bench::Percentile(latencyMs, 0.50);
  f.p99Ms = velmoran::bench::Percentile(latencyMs, 0.99);
  return f;
}

ContentFilter::Use Minus(const ContentFilter::Use& a, const ContentFilter::Use& b) {
  return {a.cpuSeconds - b.cpuSeconds, a.peakRssMiB};
}

// One timed turn of `s` on `corpus`.
bool Turn(System& s, Receiver& receiver, const Options& o, int warm, const Corpus& corpus, size_t count, uint64_t& next,
          Figures& f, std::string& why) {
  s.seen.clear();
  Fates fates;
  const pid_t postfix = velmoran::pipeline::PostfixMaster(*s.loop);
  const auto started = std::chrono::steady_clock::now();
  bool ok =
      s.filter->Start(why) && Batch(s, receiver, o.connections, corpus, next, static_cast<size_t>(warm), fates, why);
  next += static_cast<uint64_t>(warm);
  // The sink's alert sender starts sending ALERT_FIRST_WAIT_MS after the
  // sink starts (on the turn's first mail); until then alerts wait in its
  // queue. Every system's timed mails come after that start-up.
  std::this_thread::sleep_until(started + std::chrono::milliseconds(ALERT_FIRST_WAIT_MS + 1000));
  const ContentFilter::Use used = s.filter->Used(), postfixUsed = ContentFilter::ProcessTreeUse(postfix);
  const double scanUsed = ContentFilter::ProcessTreeUse(s.scanPid).cpuSeconds;
  ok = ok && Batch(s, receiver, o.connections, corpus, next, count, fates, why);
  next += count;
  if (ok) {
    f = Measure(fates, count);
    f.used = Minus(s.filter->Used(), used);
    f.postfix = Minus(ContentFilter::ProcessTreeUse(postfix), postfixUsed);
    f.scanCpu = ContentFilter::ProcessTreeUse(s.scanPid).cpuSeconds - scanUsed;
  }
  s.filter->Stop();
  return ok;
}

// The steady-rate search of one system on one corpus: the highest offered
// rate it held and the p99 there (0 when it held none).
struct RateResult {
  double held = 0, p99Ms = 0;
};

constexpr int kMaxRateSteps = 12;
constexpr double kRateUp = 1.25, kRateDown = 0.6, kRateResolution = 1.07;
// A step's p99 is read from at least this many mails: with fewer it is the
// slowest single mail, and a step held or missed on one large attachment.
constexpr size_t kRateMinMails = 50;

// The bound a rate is held within on `corpus`: --p99-bound-ms for each
// started megabyte of its largest mail, since a mail of megabytes takes
// close to a second to pass through any of the filters when nothing else
// is offered (the clean and infected corpora: the bound itself).
double RateBoundMs(const Options& o, const Corpus& corpus) {
  size_t largest = 0;
  for (const auto& mail : corpus.mails) largest = std::max(largest, mail.entity.size());
  const size_t megabytes = (largest + (1 << 20) - 1) >> 20;
  return o.p99BoundMs * static_cast<double>(std::max<size_t>(1, megabytes));
}

// Starts `s`, warms it up like a timed turn, then offers `corpus` at steady
// rates (mail after mail at fixed intervals, Submit) for `o.rateSeconds`
// each: up by kRateUp while it holds, down by kRateDown while it holds none,
// then halving the gap (geometrically) between the highest rate held and the
// lowest missed until they are within kRateResolution of each other. A rate
// is held when the p99 of its mails (from when each was due) and the time
// from the last mail's due time to the last fate (the backlog left when the
// offer ended) both stay within the bound. Each step is printed.
bool RateSearch(System& s, Receiver& receiver, const Options& o, int warm, const Corpus& corpus, int round,
                double start, uint64_t& next, RateResult& result, std::string& why) {
  s.seen.clear();
  Fates fates;
  const auto started = std::chrono::steady_clock::now();
  bool ok =
      s.filter->Start(why) && Batch(s, receiver, o.connections, corpus, next, static_cast<size_t>(warm), fates, why);
  next += static_cast<uint64_t>(warm);
  std::this_thread::sleep_until(started + std::chrono::milliseconds(ALERT_FIRST_WAIT_MS + 1000));
  const double boundMs = RateBoundMs(o, corpus);
  double held = 0, missed = 0, rate = start;
  for (int step = 0; ok && step < kMaxRateSteps && rate >= 1; ++step) {
    const size_t count = std::max(kRateMinMails, static_cast<size_t>(rate * o.rateSeconds));
    const std::string before = velmoran::bench::LoadAverage();
    ok = Batch(s, receiver, o.rateConnections, corpus, next, count, fates, why, rate);
    next += count;
    if (!ok) break;
    const Figures f = Measure(fates, count);
    const double backlogMs = static_cast<double>(f.lastFateNs - f.lastDueNs) / 1e6;
    const bool holds = f.p99Ms <= boundMs && backlogMs <= boundMs;
    std::printf("%-11s %-5d %-8s %9.1f %6zu %9.1f %9.1f %11.1f  %-6s   %s -> %s, %u\n", corpus.name.c_str(), round,
                s.label, rate, count, f.p50Ms, f.p99Ms, backlogMs, holds ? "held" : "missed", before.c_str(),
                velmoran::bench::LoadAverage().c_str(), std::thread::hardware_concurrency());
    std::fflush(stdout);
    if (holds && rate > held) {
      held = rate;
      result = {rate, f.p99Ms};
    }
    if (!holds) missed = missed == 0 ? rate : std::min(missed, rate);
    if (missed == 0)
      rate *= kRateUp;
    else if (held == 0)
      rate *= kRateDown;
    else if (missed / held > kRateResolution)
      rate = std::sqrt(held * missed);
    else
      break;
  }
  s.filter->Stop();
  return ok;
}

// Whether a mail still carries its infected file.
bool Carries(const std::string& text, const velmoran::pipeline::CorpusMail& mail) {
  return text.find(mail.virusLine) != std::string::npos;
}

// Every mail of every corpus once through `s`; what it did, and whether it
// removed, refused or kept back every infected mail and delivered every
// clean one unchanged in its text.
bool Verdict(System& s, Receiver& receiver, const std::vector<Corpus>& corpora, velmoran::test::MailChain* chain,
             uint64_t& next, std::string& why) {
  size_t clean = 0, cleanUnchanged = 0, infected = 0, cleaned = 0, refused = 0, keptBack = 0, carried = 0,
         quarantined = 0, duplicates = 0;
  receiver.KeepContent(true);
  s.seen.clear();
  bool ok = s.filter->Start(why);
  for (const Corpus& corpus : corpora) {
    Fates fates;
    const uint64_t first = next;
    next += corpus.mails.size();
    ok = ok && Batch(s, receiver, 1, corpus, first, corpus.mails.size(), fates, why);
    if (!ok) break;
    for (size_t i = 0; i < corpus.mails.size(); ++i) {
      const auto& mail = corpus.mails[i];
      const auto range = fates.equal_range(first + i);
      duplicates += static_cast<size_t>(std::distance(range.first, range.second)) - 1;
      const Fate& fate = range.first->second;
      if (!mail.infected()) {
        ++clean;
        cleanUnchanged +=
            fate.kind == Fate::Kind::Arrived && velmoran::pipeline::BodyOf(fate.content) == mail.Body(first + i);
        continue;
      }
      ++infected;
      if (fate.kind == Fate::Kind::Refused) ++refused;
      if (fate.kind == Fate::Kind::KeptBack) ++keptBack;
      if (fate.kind == Fate::Kind::Arrived) (Carries(fate.content, mail) ? carried : cleaned) += 1;
      // Ours keeps the whole mail in vlt; rows come once vlt has it.
      if (chain != nullptr) {
        const std::string subject = velmoran::pipeline::SubjectOf(first + i);
        for (int wait = 0; wait < 300 && chain->QuarantineRows(subject).empty(); ++wait)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        quarantined += !chain->QuarantineRows(subject).empty();
      }
    }
  }
  s.filter->Stop();
  receiver.KeepContent(false);
  if (!ok) return false;
  auto of = [](size_t n, size_t all) { return std::to_string(n) + " of " + std::to_string(all); };
  std::string did = "clean mail delivered with its text unchanged: " + of(cleanUnchanged, clean);
  if (cleaned) did += "; infected mail delivered with the infected part removed: " + of(cleaned, infected);
  if (refused) did += "; infected mail rejected at SMTP time: " + of(refused, infected) + ", quarantine not kept";
  if (keptBack)
    did += "; infected mail discarded after the queue and kept in its quarantine folder: " + of(keptBack, infected);
  if (chain != nullptr) did += "; infected mail kept whole in vlt's quarantine: " + of(quarantined, infected);
  if (carried) did += "; INFECTED MAIL DELIVERED STILL CARRYING ITS FILE: " + of(carried, infected);
  if (duplicates) did += "; " + std::to_string(duplicates) + " duplicate deliveries";
  s.passed = cleanUnchanged == clean && carried == 0 && cleaned + refused + keptBack == infected;
  s.did = did + (s.passed ? "" : " -- did less than asked: no ratio");
  return true;
}


// The items of a comma-separated list (an empty one between two commas too).
std::vector<std::string> ListItems(const std::string& list) {
  std::vector<std::string> items;
  for (size_t at = 0; at <= list.size();) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    items.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return items;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--short") {
      o.rounds = 1;
      o.connections = 4;
      o.counts[0] = 40;
      o.counts[1] = o.counts[2] = 16;
      o.aloneMails = 400;
      o.rateSeconds = 2;
      o.rateRounds = 1;
    } else if (a == "--engines" && value) {
      o.engines = argv[++i];
      if (o.engines != "h" && o.engines != "hg") return false;
    } else if (a == "--signatures" && value) {
      const std::string v = argv[++i];
      if (v != "realistic" && v != "test") return false;
      o.realistic = v == "realistic";
    } else if (a == "--peer-temp" && value) {
      const std::string v = argv[++i];
      if (v == "auto")
        o.peerTemp = velmoran::bench::TempKind::Unknown;
      else if (v == "memory")
        o.peerTemp = velmoran::bench::TempKind::Memory;
      else if (v == "disk")
        o.peerTemp = velmoran::bench::TempKind::Disk;
      else
        return false;
    } else if (a == "--infected-action" && value) {
      const std::string v = argv[++i];
      if (v != "stop" && v != "remove") return false;
      o.stopInfected = v == "stop";
    } else if (a == "--no-rate") {
      o.rate = false;
    } else if (a == "--rate-rounds" && value) {
      o.rateRounds = std::atoi(argv[++i]);
    } else if (a == "--rate-connections" && value) {
      o.rateConnections = std::atoi(argv[++i]);
    } else if (a == "--rate-seconds" && value) {
      o.rateSeconds = std::atof(argv[++i]);
    } else if (a == "--p99-bound-ms" && value) {
      o.p99BoundMs = std::atof(argv[++i]);
    } else if (a == "--alone-size" && value) {
      o.aloneSizes.clear();
      for (const std::string& item : ListItems(argv[++i])) {
        char* end = nullptr;
        size_t bytes = std::strtoul(item.c_str(), &end, 10);
        if (*end == 'K' || *end == 'k') {
          bytes *= 1024;
          ++end;
        } else if (*end == 'M' || *end == 'm') {
          bytes *= 1024 * 1024;
          ++end;
        }
        if (*end != '\0' || bytes < 1024 || bytes > 64u * 1024 * 1024) return false;
        o.aloneSizes.push_back(bytes);
      }
    } else if (a == "--alone-zip" && value) {
      o.aloneZips.clear();
      for (const std::string& item : ListItems(argv[++i])) {
        char* end = nullptr;
        const size_t members = std::strtoul(item.c_str(), &end, 10);
        if (*end != '\0' || members < 1 || members > 1000) return false;
        o.aloneZips.push_back(members);
      }
    } else if (a == "--alone-load" && value) {
      const std::string v = argv[++i];
      if (v != "unique" && v != "smtp-source") return false;
      o.aloneUnique = v == "unique";
    } else if (a == "--alone-connections" && value) {
      o.aloneConnections = std::atoi(argv[++i]);
      if (o.aloneConnections < 1) return false;
    } else if (a == "--rounds" && value) {
      o.rounds = std::atoi(argv[++i]);
    } else if (a == "--connections" && value) {
      o.connections = std::atoi(argv[++i]);
    } else if (a == "--alone-mails" && value) {
      o.aloneMails = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--alone-only") {
      o.aloneOnly = true;
    } else if (a == "--corpus" && value) {
      o.corpus = argv[++i];
      if (o.corpus != "clean" && o.corpus != "attachments" && o.corpus != "infected") return false;
    } else if ((a == "--clean" || a == "--attachments" || a == "--infected") && value) {
      o.counts[a == "--clean" ? 0 : a == "--attachments" ? 1 : 2] = std::strtoul(argv[++i], nullptr, 10);
    } else {
      return false;
    }
  }
  if (o.aloneConnections == 0) o.aloneConnections = o.connections;
  return o.rounds >= 1 && o.connections >= 1 && o.counts[0] && o.counts[1] && o.counts[2] && o.aloneMails >= 10 &&
         o.rateRounds >= 1 && o.rateConnections >= 1 && o.rateSeconds > 0 && o.p99BoundMs > 0 &&
         !o.aloneSizes.empty();
}

int Fail(const char* step, const std::string& why) {
  std::fprintf(stderr, "smtp_pipeline_bench: %s: %s\n", step, why.c_str());
  return 1;
}

// Points the host's next hop at 127.0.0.1:`port` (over TCP, not Postfix's
// socket), or back at what `backSocket` names when `port` is 0.
bool HostNextHop(uint16_t port, const std::string& backSocket) {
  plat::reg::Key key;
  if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, velmoran::exchange::smtp::kHostSettingsKey, key) !=
      ERROR_SUCCESS)
    return false;
  if (port == 0) return key.SetString("BackSocket", backSocket) == ERROR_SUCCESS;
  const LONG deleted = key.DeleteValue("BackSocket");
  return (deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) &&
         key.SetDword("BackPort", port) == ERROR_SUCCESS;
}

// The filters alone (filter_alone.h): the check, then the paired rounds.
// `nextHop` points a filter's next hop at a port (before its Start).
struct AloneSystem {
  const char* label;
  ContentFilter* filter;
  uint16_t port;  // the filter's
  std::function<bool(uint16_t)> nextHop;
  size_t mails;                       // per timed turn
  std::function<double()> uncounted;  // CPU seconds of helpers not counted (the agents)
  pid_t scanPid;                      // its scan engine's process (within the filter's count)
  std::vector<double> rate, cpuMs, uncountedMs, scanShare;
};

bool AloneCheck(AloneSystem& s, Receiver& receiver, const std::string& body, const fs::path& mailFile,
                std::string& why) {
  receiver.Take();
  receiver.KeepContent(true);
  const size_t count = 4;
  double seconds = 0;
  bool ok = s.nextHop(receiver.port()) && s.filter->Start(why) &&
            velmoran::pipeline::RunSource(s.port, 1, count, mailFile, seconds, why);
  s.filter->Stop();
  receiver.KeepContent(false);
  if (!ok) return false;
  size_t unchanged = 0, arrived = 0;
  std::string changed;
  for (int wait = 0; wait < 100 && arrived < count; ++wait) {
    for (const auto& [serial, fate] : receiver.Take()) {
      ++arrived;
      // smtp-source ends the content with an empty line of its own.
      auto trimmed = [](std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
      };
      if (trimmed(velmoran::pipeline::BodyOf(fate.content)) == trimmed(body))
        ++unchanged;
      else
        changed = fate.content;
    }
    if (arrived < count) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (unchanged != count) {
    const std::string got = velmoran::pipeline::BodyOf(changed);
    size_t at = 0;
    while (at < got.size() && at < body.size() && got[at] == body[at]) ++at;
    why = std::to_string(arrived) + " of " + std::to_string(count) + " mails arrived, " + std::to_string(unchanged) +
          " unchanged" +
          (changed.empty() ? std::string()
                           : "; one differs at byte " + std::to_string(at) + " of its body: \"" +
                                 got.substr(at > 40 ? at - 40 : 0, 120) + "\" (" + std::to_string(got.size()) +
                                 " bytes, not " + std::to_string(body.size()) + ")");
    return false;
  }
  return true;
}

// `count` mails to a filter's `port` over the connections of the filters
// alone, each kept for many mails: smtp-source's copies of `mailFile`, or
// (aloneUnique) the one mail of `one` stamped with serials `next` on, so
// that no two are the same bytes, by the benchmark's own SMTP client. The
// wall time in `seconds`.
bool AloneSend(const Options& o, uint16_t port, size_t count, const fs::path& mailFile, const Corpus& one,
               uint64_t& next, double& seconds, std::string& why) {
  if (!o.aloneUnique) return velmoran::pipeline::RunSource(port, o.aloneConnections, count, mailFile, seconds, why);
  Fates refused;
  const auto started = std::chrono::steady_clock::now();
  const bool ok = velmoran::pipeline::Submit(port, o.aloneConnections, one, next, count, refused, why, 0, false);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  next += count;
  if (ok && !refused.empty())
    why = std::to_string(refused.size()) + " mails refused: " + refused.begin()->second.content;
  return ok && refused.empty();
}

// One timed turn of the filter alone, its next hop `sinkPort`.
bool AloneTurn(AloneSystem& s, const Options& o, uint16_t sinkPort, const fs::path& mailFile, const Corpus& one,
               uint64_t& next, std::string& why) {
  double seconds = 0;
  const std::string before = velmoran::bench::LoadAverage();
  bool ok = s.nextHop(sinkPort) && s.filter->Start(why) &&
            AloneSend(o, s.port, 2 * static_cast<size_t>(o.aloneConnections), mailFile, one, next, seconds, why);
  const double cpu = ok ? s.filter->CpuSeconds() : 0, other = ok && s.uncounted ? s.uncounted() : 0;
  const double scan = ContentFilter::ProcessTreeUse(s.scanPid).cpuSeconds;
  ok = ok && AloneSend(o, s.port, s.mails, mailFile, one, next, seconds, why);
  if (ok) {
    const double n = static_cast<double>(s.mails);
    const double used = s.filter->CpuSeconds() - cpu;
    s.rate.push_back(n / seconds);
    s.cpuMs.push_back(used * 1e3 / n);
    s.uncountedMs.push_back(s.uncounted ? (s.uncounted() - other) * 1e3 / n : 0);
    s.scanShare.push_back(used > 0 ? (ContentFilter::ProcessTreeUse(s.scanPid).cpuSeconds - scan) / used : 0);
    std::printf("  %-8s %7zu %9.1f %12.3f %14.3f %7.0f%%   %s -> %s, %u\n", s.label, s.mails, s.rate.back(),
                s.cpuMs.back(), s.uncountedMs.back(), 100 * s.scanShare.back(), before.c_str(),
                velmoran::bench::LoadAverage().c_str(), std::thread::hardware_concurrency());
    std::fflush(stdout);
  }
  s.filter->Stop();
  return ok;
}

// The CPU seconds a process has used so far (0 when it is gone).
double ProcessCpuSeconds(pid_t pid) { return pid > 0 ? ContentFilter::ProcessTreeUse(pid).cpuSeconds : 0; }

// The whole-mail net's added cost: the sink's second request of a mail
// (the mail whole with the net's options on the inbound defaults), each
// corpus mail once, one request at a time, against the chain's nvavsd
// through the scan client; the wall time per request and nvavsd's CPU per
// mail. False when a request failed.
struct NetCost {
  double wallMs = 0;
  double cpuMs = 0;
};
bool MeasureNet(const Corpus& corpus, const std::string& server, pid_t nvavsd, uint64_t& next, NetCost& cost,
                std::string& why) {
  namespace sc = velmoran::scanclient;
  if (!velmoran::bench::StartBenchScanClient(server, false)) {
    why = "the scan client reaches no nvavsd";
    return false;
  }
  const std::string options = sc::EncodeScanOptions(sc::WholeMailOptions(true, true));
  double wall = 0;
  const double cpu = ProcessCpuSeconds(nvavsd);
  for (const auto& mail : corpus.mails) {
    sc::MemoryScanRequest request("Message", velmoran::pipeline::Stamped(mail, next++, 0));
    request.m_options = options;
    int32_t result = -1;
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    const HRESULT hr = sc::zbsm_ScanContent(&request, nullptr, &result, &text);
    wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (FAILED(hr) || result < 0 || result > 6) {
      why = "the net's request for " + mail.label + " failed";
      sc::zbsm_Destroy();
      return false;
    }
  }
  cost.cpuMs = (ProcessCpuSeconds(nvavsd) - cpu) * 1000 / static_cast<double>(corpus.mails.size());
  cost.wallMs = wall / static_cast<double>(corpus.mails.size());
  sc::zbsm_Destroy();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: smtp_pipeline_bench [--short] [--rounds N] [--connections N] [--clean N] "
                 "[--attachments N] [--infected N] [--alone-mails N] [--alone-only] "
                 "[--corpus clean|attachments|infected] [--signatures realistic|test] "
                 "[--peer-temp auto|memory|disk] [--infected-action stop|remove] [--no-rate] [--rate-rounds N] "
                 "[--rate-connections N] "
                 "[--rate-seconds S] [--p99-bound-ms MS] [--alone-size 5K,100K,1M] [--alone-connections N] "
                 "[--alone-load unique|smtp-source] [--alone-zip 1,10,100] [--engines hg|h]\n");
    return 2;
  }
  if (!velmoran::test::MailChain::Installed() || !velmoran::bench::AmavisdPeer::Installed() ||
      !velmoran::pipeline::RspamdMilterPeer::Installed() || !velmoran::pipeline::NullSink::Installed() ||
      ::access(velmoran::bench::kClamdProgram, X_OK) != 0)
    return Fail("set-up",
                "postfix (with smtp-source and smtp-sink), amavisd-new, rspamd or clamd is not installed "
                "(scripts/setup.sh)");
  const std::vector<Corpus> corpora = velmoran::pipeline::MakeCorpora();
  if (corpora.empty()) return Fail("set-up", "clamav-testfiles is not installed");
  {
    std::vector<velmoran::pipeline::CorpusMail> all;
    for (const Corpus& c : corpora) all.insert(all.end(), c.mails.begin(), c.mails.end());
    for (const size_t size : o.aloneSizes)
      if (size > 5 * 1024) all.push_back(velmoran::pipeline::SizedMail(size));
    for (const size_t members : o.aloneZips) all.push_back(velmoran::pipeline::ZipMail(members));
    std::string why;
    for (const auto& m : all)
      if (!velmoran::pipeline::CheckStamps(m, why)) return Fail("corpus", m.label + ": " + why);
  }
  const std::string loadAtStart = velmoran::bench::LoadAverage();

  // Ours: the whole chain, the host stopped until its turns. With the
  // realistic set, nvavsd runs from a program folder of its own whose
  // database folder holds the set and the build's test signatures.
  const int workers = static_cast<int>(velmoran::exchange::smtp::HostSettings{}.workers);
  const int pool = static_cast<int>(nvavsd::SettingsValues{}.maxConcurrentTransactions);
  velmoran::test::MailChain chain;
  std::string why;
  const fs::path built = fs::path(PIPELINE_NVAVSD).parent_path();
  std::string database = scanfw::DatabaseDirectory(built.string(), scanfw::kClamavEngineId);
  std::vector<std::string> signatures;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(database, ec))
    if (e.is_regular_file()) signatures.push_back(e.path().string());
  if (signatures.empty()) return Fail("set-up", "no signature files in " + database);
  std::string signatureSet = "the build's test signatures";
  if (o.realistic) {
    if (!chain.scanServer().UseProgramFolder((built / "libnvepx32.so").string()))
      return Fail("set-up", "no program folder for nvavsd");
    database = scanfw::DatabaseDirectory((chain.scanServer().root() / "bin").string(), scanfw::kClamavEngineId);
    velmoran::bench::SignatureSet set;
    if (!velmoran::bench::MakeSignatureSet(database, signatures, {}, set, why)) return Fail("signatures", why);
    signatures = set.files;
    signatureSet = set.Describe();
  }
  // The rule engine's shipped rules, which clamd loads too when it runs.
  const fs::path shippedRules =
      fs::path(scanfw::DatabaseDirectory(built.string(), scanfw::kYaraEngineId)) / scanfw::kTestRulesName;
  std::vector<std::string> clamdFiles = signatures;
  if (o.engines.find('g') != std::string::npos) {
    if (!fs::exists(shippedRules)) return Fail("set-up", "no rule file " + shippedRules.string());
    clamdFiles.push_back(shippedRules.string());
  }
  if (o.engines.find('g') != std::string::npos && o.realistic) {
    // The rule engine and its shipped rules beside the libclamav engine.
    const fs::path bin = chain.scanServer().root() / "bin";
    const std::string rules = scanfw::DatabaseDirectory(bin.string(), scanfw::kYaraEngineId);
    fs::create_directories(rules, ec);
    fs::copy_file(built / "libnvdvx.so", bin / "libnvdvx.so", fs::copy_options::overwrite_existing, ec);
    if (!ec)
      fs::copy_file(shippedRules, fs::path(rules) / scanfw::kTestRulesName, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail("set-up", "the rule engine: " + ec.message());
  }
  chain.scanServer().UseEngines(o.engines);
  if (!chain.Start(why, {"sink"})) return Fail("the chain", why);
  namespace t = velmoran::oid::transport;
  const std::string inbound = velmoran::oid::kInboundTransport;
  plat::reg::Key debug;
  if (!velmoran::test::Set(inbound + t::kSpamFiltering, "0") ||
      !velmoran::test::Set(inbound + t::kProactiveVirusThreatDetection, "0") ||
      (o.stopInfected && !velmoran::test::Set(inbound + t::kVirusScanActionOnInfection, "2")) ||
      plat::reg::Key::Create(plat::reg::Hive::LocalMachine, velmoran::smtpsink::kDebugKey, debug) != ERROR_SUCCESS ||
      debug.SetDword("DebugOutput", 0) != ERROR_SUCCESS)
    return Fail("the chain", "policy or trace settings");
  chain.StopHost(SIGTERM);

  // The receiving end and the two Postfix loops relaying to it, set alike.
  Receiver receiver;
  if (!receiver.Start(64, why)) return Fail("the receiving server", why);
  velmoran::test::PostfixLoop milterLoop;
  const uint16_t milterPort = velmoran::test::FreeLoopbackPort();
  if (!velmoran::pipeline::Hook(chain.loop(), velmoran::test::MailChain::kDomain, receiver.port(), workers, 0, why) ||
      !milterLoop.Start(why, {"sink"}) ||
      !velmoran::pipeline::Hook(milterLoop, velmoran::test::MailChain::kDomain, receiver.port(), workers, milterPort,
                                why))
    return Fail("Postfix", why);

  // The peers' temporary folders on the kind of file system ours' engine
  // scratch folder lies on (disk when that cannot be told), or the one asked.
  velmoran::test::TempFolder scratch("velmoran-pipeline");
  std::string ourScratch;
  const velmoran::bench::TempKind ourKind =
      velmoran::bench::HeldScratchKind(chain.scanServer().serverPid(), ourScratch);
  velmoran::bench::TempKind peerKind = o.peerTemp;
  std::string chosen = "asked for";
  if (peerKind == velmoran::bench::TempKind::Unknown) {
    peerKind = ourKind == velmoran::bench::TempKind::Memory ? velmoran::bench::TempKind::Memory
                                                            : velmoran::bench::TempKind::Disk;
    chosen = ourKind == velmoran::bench::TempKind::Unknown ? "disk, since ours' could not be told" : "like ours'";
  }
  // Disk: the temporary directory when it is on a disk (amavis and _rspamd
  // must be able to enter the folder's parents).
  const std::string disk = velmoran::bench::KindOf(fs::temp_directory_path(ec).string()) ==
                                   velmoran::bench::TempKind::Disk
                               ? fs::temp_directory_path(ec).string()
                               : std::string("/var/tmp");
  const std::string peerBase = velmoran::bench::MakeTempFolder(peerKind, disk, "velmoran-peers-");
  if (peerBase.empty() || ::chmod(peerBase.c_str(), 0755) != 0) return Fail("set-up", "no folder for the peers");
  struct RemoveAtEnd {
    std::string dir;
    ~RemoveAtEnd() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } removePeerBase{peerBase};
  const std::string clamdTemp = peerBase + "/clamd-tmp";
  fs::create_directories(clamdTemp, ec);

  // clamd with copies of nvavsd's signature files (and rule file).
  velmoran::bench::ClamdPeer clamd((scratch.path() / "clamd").string(), clamdFiles, pool, 64, true, clamdTemp);
  if (!clamd.ready())
    return Fail("clamd", "no answer (its log: " + (scratch.path() / "clamd/clamd.log").string() + ")");

  velmoran::bench::InetinfoFilter inetinfo(PIPELINE_INETINFO, PIPELINE_REGSVR32, PIPELINE_NVSMTPHK,
                                           std::string("libnvsmtphk.so on its defaults, inbound spam filtering and "
                                                       "outbreak detection off") +
                                               (o.stopInfected ? ", an infected mail stopped and kept whole in vlt "
                                                                 "(action on infection 2), as amavisd-new discards "
                                                                 "it and keeps a copy"
                                                               : ", an infected mail delivered with the infected "
                                                                 "part removed and kept whole in vlt (its default)") +
                                               ", nvavsd (transaction pool " +
                                               std::to_string(pool) +
                                               (o.engines == "hg" ? ", libclamav and rule engines), vlt"
                                                                  : ", libclamav engine), vlt"),
                                           chain.loop().filterPort());
  const pid_t nvavsdPid = chain.scanServer().serverPid();
  inetinfo.CountAlso(nvavsdPid);
  inetinfo.CountAlso(chain.quarantine().Pid());
  velmoran::bench::AmavisdPeer amavisd(chain.loop().filterPort(), chain.loop().backPort(), workers, {}, clamd.port());
  amavisd.SetBase(peerBase);
  amavisd.CountAlso(clamd.pid());
  const int proxies = static_cast<int>(std::thread::hardware_concurrency());
  velmoran::pipeline::RspamdMilterPeer rspamd(milterPort, clamd.port(), proxies, peerBase);
  rspamd.CountAlso(clamd.pid());
  // A stopped mail's fate is its copy in vlt's store.
  std::function<fs::path()> oursKeptBack;
  if (o.stopInfected) oursKeptBack = [&] { return chain.root() / "quarantine"; };
  System ours{"ours", &inetinfo, &chain.loop(), 2, nvavsdPid, oursKeptBack, {}, false, {}};
  System amavis{"amavisd", &amavisd, &chain.loop(), 2, clamd.pid(), [&] { return amavisd.QuarantineDir(); }, {},
                false, {}};
  System milter{"rspamd", &rspamd, &milterLoop, 1, clamd.pid(), {}, {}, false, {}};
  System* systems[] = {&ours, &amavis, &milter};

  std::printf(
      "smtp_pipeline_bench: Postfix -> filter hook -> receiving SMTP server; %d client connections, "
      "Postfix at most %d connections to a content filter; %d paired round(s)\n",
      o.connections, workers, o.rounds);
  for (const System* s : systems) std::printf("  %-8s %s\n", s->label, s->filter->Settings().c_str());
  std::printf("  clamd    %s, MaxThreads %d (nvavsd's transaction pool), ScanMail and ScanArchive yes\n",
              clamd.Version().c_str(), pool);
  std::printf("  signatures (nvavsd and clamd alike): %s; nvavsd reads them from %s, clamd copies\n",
              signatureSet.c_str(), database.c_str());
  // The engines that ran: those nvavsd says it loaded, and what clamd was given.
  {
    std::ifstream out(chain.scanServer().root() / "nvavsd.out");
    std::string engineLines;
    for (std::string l; std::getline(out, l);)
      if (l.find("virus scanner: ") != std::string::npos) engineLines += (engineLines.empty() ? "" : "; ") + l;
    std::printf("  engines: nvavsd \"-e %s\": %s; clamd: its signatures%s\n", o.engines.c_str(),
                engineLines.empty() ? "(none reported)" : engineLines.c_str(),
                clamdFiles.size() > signatures.size() ? " and the rule engine's rule file (YARA)" : " alone");
  }
  std::printf(
      "  temporary folders: ours' engine scratch %s: %s; the peers' (clamd's TemporaryDirectory, amavisd's "
      "$TEMPBASE, rspamd's tmpdir) below %s: %s (%s)\n",
      ourScratch.empty() ? "(none held open)" : ourScratch.c_str(), velmoran::bench::TempKindName(ourKind),
      peerBase.c_str(), velmoran::bench::TempKindName(velmoran::bench::KindOf(peerBase)), chosen.c_str());
  {
    const std::vector<std::string> differ = velmoran::pipeline::SettingsDiffer(
        chain.loop(), milterLoop,
        {"content_filter", "smtpd_milters", "milter_default_action", "milter_protocol"});
    std::printf(
        "  Postfix: in_flow_delay = 0s on both loops (no pause for a client that outruns delivery), no cap on one "
        "client's connections; the loops' main.cf differ only in their folders and the filter hook%s\n",
        differ.empty() ? "" : ", and in:");
    for (const std::string& d : differ) std::printf("    %s (content-filter loop | milter loop)\n", d.c_str());
  }
  for (const Corpus& c : corpora) {
    std::printf("  corpus %-11s", c.name.c_str());
    std::set<std::string> shown;
    for (const auto& m : c.mails)
      if (shown.insert(m.label).second) std::printf(" [%s]", m.label.c_str());
    std::printf("\n");
  }
  std::printf(
      "  every mail's text parts and attachments (and their archive members) carry its serial: no two mails alike, "
      "the infected samples excepted (checked at start: every part still opens)\n");
  std::printf("load average %s, %u cores\n", loadAtStart.c_str(), std::thread::hardware_concurrency());
  std::fflush(stdout);

  // Lines for comparing runs, printed again at the end.
  std::vector<std::string> summary;
  char line[400];

  uint64_t next = 1;
  System* peers[] = {&amavis, &milter};
  const auto wanted = [&](const Corpus& c) { return o.corpus.empty() || c.name == o.corpus; };
  if (!o.aloneOnly) {
    std::printf("verdict check (every corpus mail once):\n");
    for (System* s : systems) {
      if (!Verdict(*s, receiver, corpora, s == &ours ? &chain : nullptr, next, why)) return Fail(s->label, why);
      std::printf("  %-8s %s\n", s->label, s->did.c_str());
      std::fflush(stdout);
    }
    std::printf(
        "the whole-mail net's added cost per mail (ours' second request of each mail: the mail whole with "
        "the net's options, every corpus mail once, one at a time, nvavsd engines \"%s\"):\n",
        o.engines.c_str());
    for (const Corpus& c : corpora) {
      if (!wanted(c)) continue;
      NetCost cost;
      if (!MeasureNet(c, chain.scanServer().address(), nvavsdPid, next, cost, why)) return Fail("the net", why);
      std::printf("  %-11s %.2f ms per mail (nvavsd CPU %.2f ms per mail, %zu mails)\n", c.name.c_str(), cost.wallMs,
                  cost.cpuMs, c.mails.size());
      std::snprintf(line, sizeof(line), "net %-11s %.2f ms per mail, nvavsd CPU %.2f ms", c.name.c_str(), cost.wallMs,
                    cost.cpuMs);
      summary.push_back(line);
    }
    std::fflush(stdout);

    std::printf(
        "bursts: each turn hands its mails to Postfix as fast as %d connections take them; scan %% = the scan "
        "engine's (nvavsd's, clamd's) share of the CPU of the system and its Postfix loop\n",
        o.connections);
    std::printf("%-11s %-5s %-8s %9s %9s %9s %8s %9s %10s %6s %5s   %s\n", "corpus", "round", "system", "msg/s",
                "p50 ms", "p99 ms", "CPU s", "RSS MiB", "Postfix s", "scan %", "dups",
                "load average before -> after, cores");
    struct Summary {
      std::vector<double> ratio[2], p99[3], rate[3], postfixMs[3], scanShare[3];
    };
    std::vector<Summary> bursts(corpora.size());
    for (size_t c = 0; c < corpora.size(); ++c) {
      if (!wanted(corpora[c])) continue;
      for (int r = 0; r < o.rounds; ++r) {
        for (int p = 0; p < 2; ++p) {
          Figures f[2];
          System* pair[] = {&ours, peers[p]};
          for (int k = 0; k < 2; ++k) {
            const std::string before = velmoran::bench::LoadAverage();
            if (!Turn(*pair[k], receiver, o, 2 * workers, corpora[c], o.counts[c], next, f[k], why))
              return Fail(pair[k]->label, corpora[c].name + ", round " + std::to_string(r + 1) + ": " + why);
            std::printf("%-11s %-5d %-8s %9.1f %9.1f %9.1f %8.2f %9.1f %10.2f %6.0f %5zu   %s -> %s, %u\n",
                        corpora[c].name.c_str(), r + 1, pair[k]->label, f[k].perSecond, f[k].p50Ms, f[k].p99Ms,
                        f[k].used.cpuSeconds, f[k].used.peakRssMiB, f[k].postfix.cpuSeconds, 100 * f[k].ScanShare(),
                        f[k].duplicates, before.c_str(), velmoran::bench::LoadAverage().c_str(),
                        std::thread::hardware_concurrency());
            std::fflush(stdout);
          }
          Summary& m = bursts[c];
          m.ratio[p].push_back(f[0].perSecond / f[1].perSecond);
          for (int k = 0; k < 2; ++k) {
            const int at = k == 0 ? 0 : p + 1;
            m.rate[at].push_back(f[k].perSecond);
            m.p99[at].push_back(f[k].p99Ms);
            m.scanShare[at].push_back(f[k].ScanShare());
            m.postfixMs[at].push_back(f[k].postfix.cpuSeconds * 1e3 /
                                      static_cast<double>(o.counts[c] * pair[k]->passes));
          }
        }
      }
    }

    std::printf("bursts, medians:\n");
    for (size_t c = 0; c < corpora.size(); ++c) {
      if (!wanted(corpora[c])) continue;
      const Summary& m = bursts[c];
      using velmoran::bench::Median;
      const char* name = corpora[c].name.c_str();
      const double p99[] = {Median(m.p99[0]), Median(m.p99[1]), Median(m.p99[2])};
      std::printf(
          "  %-11s msg/s ours %.1f, amavisd %.1f, rspamd %.1f; p99 ms ours %.1f, amavisd %.1f, rspamd %.1f "
          "(target: ours no worse than amavisd: %s)\n",
          name, Median(m.rate[0]), Median(m.rate[1]), Median(m.rate[2]), p99[0], p99[1], p99[2],
          Met(p99[0] <= p99[1]));
      std::printf("  %-11s Postfix CPU ms per mail and pass: ours %.1f, amavisd %.1f, rspamd %.1f\n", name,
                  Median(m.postfixMs[0]), Median(m.postfixMs[1]), Median(m.postfixMs[2]));
      std::printf("  %-11s scan engine's share of the CPU: ours (nvavsd) %.0f%%, amavisd (clamd) %.0f%%, rspamd "
                  "(clamd) %.0f%%\n",
                  name, 100 * Median(m.scanShare[0]), 100 * Median(m.scanShare[1]), 100 * Median(m.scanShare[2]));
      for (int p = 0; p < 2; ++p) {
        if (ours.passed && peers[p]->passed) {
          const double ratio = Median(m.ratio[p]);
          std::printf("  %-11s ours/%s: %.2fx messages/s (median of per-round ratios; target at least %.1fx: %s)\n",
                      name, peers[p]->label, ratio, kPostfixMinRatio, Met(ratio >= kPostfixMinRatio));
          std::snprintf(line, sizeof(line), "bursts %-11s ours/%-7s %6.2fx  (p99 ms ours %.0f, %s %.0f)", name,
                        peers[p]->label, ratio, p99[0], peers[p]->label, p99[p + 1]);
          summary.emplace_back(line);
        } else {
          std::printf("  %-11s ours/%s: no ratio (%s did less than asked in the verdict check)\n", name,
                      peers[p]->label, ours.passed ? peers[p]->label : "ours");
        }
      }
    }

    // The steady-rate search, seeded by each system's burst rate.
    if (o.rate) {
      std::printf(
          "steady rate: mails offered at fixed intervals over up to %d connections, %.0f s and at least %zu mails "
          "per rate; a rate is held when the p99 (from each mail's due time) and the backlog at the end of the "
          "offer both stay within %.0f ms per started MB of the corpus's largest mail; %d round(s) of ours, "
          "amavisd, rspamd\n",
          o.rateConnections, o.rateSeconds, kRateMinMails, o.p99BoundMs, o.rateRounds);
      for (const Corpus& corpus : corpora)
        if (wanted(corpus)) std::printf("  bound on %s: %.0f ms\n", corpus.name.c_str(), RateBoundMs(o, corpus));
      std::printf("%-11s %-5s %-8s %9s %6s %9s %9s %11s  %-6s   %s\n", "corpus", "round", "system", "offered", "mails",
                  "p50 ms", "p99 ms", "backlog ms", "", "load average before -> after, cores");
      struct Held {
        std::vector<double> rate[3], p99[3], ratio[2];
      };
      std::vector<Held> held(corpora.size());
      for (size_t c = 0; c < corpora.size(); ++c) {
        if (!wanted(corpora[c])) continue;
        for (int r = 0; r < o.rateRounds; ++r) {
          RateResult got[3];
          for (int k = 0; k < 3; ++k) {
            const double burst = velmoran::bench::Median(bursts[c].rate[k]);
            const double start = burst > 0 ? std::max(2.0, 0.6 * burst) : 20;
            if (!RateSearch(*systems[k], receiver, o, 2 * workers, corpora[c], r + 1, start, next, got[k], why))
              return Fail(systems[k]->label, corpora[c].name + ", steady rate: " + why);
            held[c].rate[k].push_back(got[k].held);
            held[c].p99[k].push_back(got[k].p99Ms);
          }
          for (int p = 0; p < 2; ++p)
            held[c].ratio[p].push_back(got[p + 1].held > 0 ? got[0].held / got[p + 1].held : 0);
        }
      }
      std::printf("steady rate, medians (the highest rate held, msg/s, and the p99 there):\n");
      for (size_t c = 0; c < corpora.size(); ++c) {
        if (!wanted(corpora[c])) continue;
        using velmoran::bench::Median;
        const Held& h = held[c];
        const char* name = corpora[c].name.c_str();
        std::printf("  %-11s ours %.1f (p99 %.0f ms), amavisd %.1f (p99 %.0f ms), rspamd %.1f (p99 %.0f ms)\n", name,
                    Median(h.rate[0]), Median(h.p99[0]), Median(h.rate[1]), Median(h.p99[1]), Median(h.rate[2]),
                    Median(h.p99[2]));
        for (int p = 0; p < 2; ++p) {
          if (!ours.passed || !peers[p]->passed) continue;
          const double ratio = Median(h.ratio[p]);
          std::printf("  %-11s ours/%s: %.2fx the highest rate held (target at least %.1fx: %s)\n", name,
                      peers[p]->label, ratio, kPostfixMinRatio, Met(ratio >= kPostfixMinRatio));
          std::snprintf(line, sizeof(line), "steady %-11s ours/%-7s %6.2fx  (held msg/s ours %.0f, %s %.0f)", name,
                        peers[p]->label, ratio, Median(h.rate[0]), peers[p]->label, Median(h.rate[p + 1]));
          summary.emplace_back(line);
        }
      }
    }
    std::printf("what each system did (verdict check):\n");
    for (const System* s : systems) std::printf("  %-8s %s\n", s->label, s->did.c_str());
    std::printf(
        "not measured: spam checking (off on every side); ours and amavisd-new filter after the queue, "
        "rspamd before it (a refused mail never enters Postfix's queue)\n");
  }

  // The filters alone, for each mail size.
  if (!o.corpus.empty()) return 0;
  velmoran::pipeline::NullSink nullSink;
  if (!nullSink.Start(scratch.path(), why)) return Fail("smtp-sink", why);
  const std::string backSocket = chain.loop().BackSocket();
  velmoran::bench::AmavisdPeer amavisAlone(chain.loop().filterPort(), nullSink.port(), workers, {}, clamd.port());
  amavisAlone.SetBase(peerBase);
  amavisAlone.CountAlso(clamd.pid());
  velmoran::bench::AmavisdPeer amavisCheck(chain.loop().filterPort(), receiver.port(), workers, {}, clamd.port());
  amavisCheck.SetBase(peerBase);
  auto agents = [&] {
    plat::svc::ServiceStatusProcess agent;
    const pid_t pid =
        plat::svc::QueryServiceStatusEx("NVMA", agent) == ERROR_SUCCESS ? static_cast<pid_t>(agent.processId) : 0;
    return ProcessCpuSeconds(pid);
  };
  // The mails alone: one per size asked for, then one per zip.
  struct AloneMail {
    velmoran::pipeline::CorpusMail mail;
    bool small;
  };
  std::vector<AloneMail> aloneMails;
  for (const size_t size : o.aloneSizes) {
    const bool small = size <= 5 * 1024;
    aloneMails.push_back({small ? corpora[0].mails[1] : velmoran::pipeline::SizedMail(size), small});
  }
  for (const size_t members : o.aloneZips) aloneMails.push_back({velmoran::pipeline::ZipMail(members), false});
  for (const AloneMail& alone : aloneMails) {
    const bool small = alone.small;
    const velmoran::pipeline::CorpusMail& aloneMail = alone.mail;
    const size_t size = std::max<size_t>(aloneMail.entity.size(), 5 * 1024);
    const fs::path mailFile = scratch.path() / "alone.eml";
    if (!velmoran::pipeline::WriteSourceMail(aloneMail, mailFile)) return Fail("the filters alone", "mail file");
    const size_t oursMails = std::max<size_t>(small ? o.aloneMails : o.aloneMails * 5120 / size, 200);
    AloneSystem aloneOurs{"ours",
                          &inetinfo,
                          chain.loop().filterPort(),
                          [&](uint16_t port) { return HostNextHop(port, backSocket); },
                          oursMails,
                          agents,
                          nvavsdPid,
                          {},
                          {},
                          {},
                          {}};
    AloneSystem aloneAmavis{"amavisd",
                            &amavisAlone,
                            chain.loop().filterPort(),
                            [](uint16_t) { return true; },
                            std::max<size_t>(oursMails / 10, 10),
                            {},
                            clamd.pid(),
                            {},
                            {},
                            {},
                            {}};
    const size_t bytes = velmoran::pipeline::Stamped(aloneMail, 1, 0).size();
    const Corpus one{"alone", {aloneMail}};
    std::printf(
        "the filters alone: %s over %d connections kept between mails -> filter -> smtp-sink, %s mail "
        "(%zu bytes); %d paired round(s); scan %% = the scan engine's share of the filter's CPU\n",
        o.aloneUnique ? "the benchmark's SMTP client (each mail with a serial of its own in its header and its parts)"
                      : "smtp-source (the same bytes every time: an engine's cache of clean objects may answer the "
                        "repeats, which a low scan % shows)",
        o.aloneConnections, aloneMail.label.c_str(), bytes, o.rounds);
    {
      AloneSystem checkAmavis = aloneAmavis;
      checkAmavis.filter = &amavisCheck;
      for (AloneSystem* s : {&aloneOurs, &checkAmavis}) {
        if (!AloneCheck(*s, receiver, aloneMail.Body(1), mailFile, why)) return Fail(s->label, "alone check: " + why);
      }
      std::printf("  check: both filters delivered the mail unchanged over the same road\n");
    }
    std::printf("  %-8s %7s %9s %12s %14s %8s   %s\n", "system", "mails", "msg/s", "CPU ms/mail", "agents ms/mail",
                "scan %", "load average before -> after, cores");
    std::fflush(stdout);
    for (int r = 0; r < o.rounds; ++r) {
      for (AloneSystem* s : {&aloneOurs, &aloneAmavis}) {
        if (!AloneTurn(*s, o, nullSink.port(), mailFile, one, next, why))
          return Fail(s->label, "alone, round " + std::to_string(r + 1) + ": " + why);
      }
    }
    if (!HostNextHop(0, backSocket)) return Fail("the chain", "host settings");
    using velmoran::bench::Median;
    std::vector<double> aloneRatio;
    for (size_t r = 0; r < aloneOurs.rate.size(); ++r) aloneRatio.push_back(aloneOurs.rate[r] / aloneAmavis.rate[r]);
    const double aloneRate = Median(aloneOurs.rate);
    const double aloneTimes = Median(aloneRatio);
    const double aloneCpuMs = Median(aloneOurs.cpuMs);
    // The targets hold for the 5 KB mail; larger ones print their figures.
    if (small && o.realistic) {
      std::printf(
          "  medians: msg/s ours %.1f, amavisd %.1f; ours/amavisd %.2fx (median of per-round ratios; target at "
          "least %.0fx: %s); CPU ms per mail ours %.3f (inetinfo, nvavsd, vlt; the agents %.3f more), amavisd %.3f "
          "(its processes and clamd); scan share ours %.0f%%, amavisd %.0f%%\n",
          aloneRate, Median(aloneAmavis.rate), aloneTimes, kAloneMinRatioRealistic,
          Met(aloneTimes >= kAloneMinRatioRealistic), aloneCpuMs, Median(aloneOurs.uncountedMs),
          Median(aloneAmavis.cpuMs), 100 * Median(aloneOurs.scanShare), 100 * Median(aloneAmavis.scanShare));
    } else if (small) {
      std::printf(
          "  medians: msg/s ours %.1f (target at least %.0f: %s), amavisd %.1f; ours/amavisd %.2fx (median of "
          "per-round ratios; target at least %.0fx: %s); CPU ms per mail ours %.3f (inetinfo, nvavsd, vlt; target "
          "at most %.1f: %s; the agents %.3f more), amavisd %.3f (its processes and clamd); scan share ours %.0f%%, "
          "amavisd %.0f%%\n",
          aloneRate, kAloneMinPerSecond, Met(aloneRate >= kAloneMinPerSecond), Median(aloneAmavis.rate), aloneTimes,
          kAloneMinRatio, Met(aloneTimes >= kAloneMinRatio), aloneCpuMs, kAloneMaxCpuMs,
          Met(aloneCpuMs <= kAloneMaxCpuMs), Median(aloneOurs.uncountedMs), Median(aloneAmavis.cpuMs),
          100 * Median(aloneOurs.scanShare), 100 * Median(aloneAmavis.scanShare));
    } else {
      std::printf(
          "  medians: msg/s ours %.1f, amavisd %.1f; ours/amavisd %.2fx (median of per-round ratios); CPU ms per "
          "mail ours %.3f (the agents %.3f more), amavisd %.3f; scan share ours %.0f%%, amavisd %.0f%%\n",
          aloneRate, Median(aloneAmavis.rate), aloneTimes, aloneCpuMs, Median(aloneOurs.uncountedMs),
          Median(aloneAmavis.cpuMs), 100 * Median(aloneOurs.scanShare), 100 * Median(aloneAmavis.scanShare));
    }
    std::vector<double> scanMs;
    for (size_t r = 0; r < aloneOurs.cpuMs.size() && r < aloneOurs.scanShare.size(); ++r)
      scanMs.push_back(aloneOurs.cpuMs[r] * aloneOurs.scanShare[r]);
    std::snprintf(line, sizeof(line),
                  "alone  %-11zu ours/amavisd %6.2fx  (msg/s ours %.0f, amavisd %.1f; CPU ms/mail ours %.2f, "
                  "nvavsd %.2f)",
                  bytes, aloneTimes, aloneRate, Median(aloneAmavis.rate), aloneCpuMs, Median(scanMs));
    summary.emplace_back(line);
  }
  const size_t bounces = chain.loop().Bounces() + milterLoop.Bounces();
  std::printf("bounces %zu, mails without a stamp at the receiver %zu, left in Postfix's queues %zu\n", bounces,
              receiver.Unstamped(), chain.loop().QueuedCount() + milterLoop.QueuedCount());
  std::printf("summary (ratios are medians of per-round ratios; compare runs on these lines):\n");
  for (const std::string& ratio : summary) std::printf("  %s\n", ratio.c_str());
  std::printf("load average at the start: %s; at the end: %s, %u cores\n", loadAtStart.c_str(),
              velmoran::bench::LoadAverage().c_str(), std::thread::hardware_concurrency());
  return bounces == 0 ? 0 : 1;
}
