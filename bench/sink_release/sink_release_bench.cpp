// Release of quarantined mail, the SMTP sink against amavisd-release, like for
// like in one run: one Postfix content-filter loop (tests/support/mail_chain.h:
// Postfix, inetinfo with libnvsmtphk.so, nvavsd with its libclamav engine,
// vlt on its embedded database) where the two filters take turns on the
// filter port, and both release into the same Postfix and the same Maildir.
// In each turn the filter first quarantines --mails mails of 5 KB carrying
// clam.exe (sent inbound from 192.0.2.70 to one local recipient; nothing is
// delivered), untimed; then all of them are released, timed:
//   sink      the sink on its inbound defaults but the action on infection,
//             2 (stopped and quarantined whole), and the notification
//             sender postmaster@example.test, scanning through nvavsd,
//             the items committed to vlt. A release is the request the hook
//             layer makes: the request file "NVAVMSE<id>.VLT" in VLT_Out of
//             the quarantine client's work folder, and the stamped internal
//             request mail from and to the notification sender through
//             Postfix's IN port, which the sink recognises and answers by
//             re-creating and submitting each item through the SMTP host
//             (whose limit of messages submitted per mail is raised to
//             --mails: all the releases of a run are submitted from the one
//             request mail, and the host refuses those past the limit, 100
//             by default). The administrator's step before that (vltctl ->
//             vlt -> plug-in -> hook layer) is left out: the hook layer
//             that turns it into the request is not built yet.
//   amavisd   amavisd-new 2.13 with clamd (the scan server's signatures),
//             infected mail quarantined whole into a local folder and
//             discarded (content_filters.h has its settings); a release is
//             Debian's amavisd-release over AM.PDP, which amavisd answers by
//             sending the quarantined file to Postfix's filter-free port.
// --requests burst (the default): the hook layer's way, all request files
// written and then one request mail, against one amavisd-release reading
// every name from its standard input (one connection, one release after the
// other); each item's time counts from the start of the burst.
// --requests each: per item its request file and its own request mail
// (each sent once Postfix took the one before), against one amavisd-release
// per item, each started when the one before returned (it returns once
// amavisd has handed the mail on); each item's time counts from its own
// request. Either way both sides release one item after the other.
//   releases/s  mails of the round / (last delivery - first request)
//   p50, p99    per mail, from its request to its delivery (the Maildir
//               file's modification time)
// Every mail must arrive once, with clam.exe still in it (released
// unscanned), the sink's with its new Message-ID "<FROMVLT...". No ratio is
// printed while the sink's side leaves out the vltctl -> vlt -> plug-in step
// (the hook layer that makes the request from a vltctl release is not built). Rounds are paired (each side in turn, the order
// alternating); each figure is the median of the rounds. The machine's load
// average is printed before and after every turn.
//   sink_release_bench [--rounds N] [--mails N] [--requests burst|each]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/smtp_path/content_filters.h"
#include "bench/support/bench_report.h"
#include "bench/support/clamd_peer.h"
#include "foundation/policy/product_oids.h"
#include "mime/codec.h"
#include "platform/registry/registry.h"
#include "standins/exchange/smtp/host_settings.h"
#include "standins/scanfw/engine_dirs.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/internal_request.h"
#include "tests/support/mail_chain.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using velmoran::bench::RoundRates;
using velmoran::test::LoopMail;
using velmoran::test::MailChain;

constexpr size_t kMailBytes = 5 * 1024;
constexpr const char kMailbox[] = "rcpt";
constexpr const char kRecipient[] = "rcpt@example.test";
// The notification sender, from and to whom the request mail goes.
constexpr const char kRequestMailbox[] = "postmaster";
constexpr const char kRequestAddress[] = "postmaster@example.test";
constexpr const char kSender[] = "sender@outside.test";
constexpr const char kOutsideClient[] = "192.0.2.70";
constexpr const char kClamExe[] = "/usr/share/clamav-testfiles/clam.exe";
constexpr const char kSubject[] = "Subject: release bench ";
constexpr int kWaitMs = 600000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Base64(const std::string& bytes) {
  velmoran::mime::CMfcString out;
  velmoran::mime::EncodeBase64(bytes.data(), bytes.size(), out);
  return std::string(out.data(), out.length());
}

// clam.exe base64-encoded, and its first 40 characters, which any
// encoding's first line holds: a delivered mail carrying them still
// carries clam.exe.
std::string g_clamExe64, g_clamExeMark;

// Mail number `n`: a text part, then clam.exe, the text grown so the mail
// is about kMailBytes.
std::string Mail(uint64_t n) {
  const std::string head = "From: " + std::string(kSender) + "\r\nTo: " + kRecipient + "\r\n" + kSubject +
                           std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) +
                           ".release@bench.test>\r\nDate: Mon, 14 Dec 2026 12:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: multipart/mixed; boundary=\"=bench=\"\r\n\r\n--=bench=\r\n"
                           "Content-Type: text/plain\r\n\r\n";
  const std::string tail =
      "--=bench=\r\nContent-Type: application/octet-stream; name=\"clam.exe\"\r\n"
      "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"clam.exe\"\r\n\r\n" +
      g_clamExe64 + "--=bench=--\r\n";
  static const std::string line = "The quick brown fox jumps over the lazy dog 0123456789 abcdefghij\r\n";
  std::string text;
  while (head.size() + text.size() + line.size() + tail.size() <= kMailBytes) text += line;
  return head + text + tail;
}

// The mail number in a text holding kSubject, 0 when none.
uint64_t MailNumber(const std::string& text) {
  const size_t at = text.find(kSubject);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + std::strlen(kSubject), nullptr, 10);
}

enum class Requests { Burst, Each };

// One side: its filter taking the filter port, its quarantine, its release.
class Side {
 public:
  virtual ~Side() = default;
  virtual const char* name() const = 0;
  virtual bool Start(std::string& why) = 0;
  virtual void Stop() = 0;
  // Keeps the items of mails first .. first+count-1 quarantined so far (and
  // no others); how many.
  virtual size_t Keep(uint64_t first, size_t count) = 0;
  // Releases the kept items; each one's request time in `startNs` (by its
  // mail number - first).
  virtual bool Release(Requests requests, std::vector<int64_t>& startNs, std::string& why) = 0;
  // What a delivered mail of this side must hold besides its number.
  virtual const char* DeliveredMark() const = 0;
};

class SinkSide final : public Side {
 public:
  explicit SinkSide(MailChain& chain) : m_chain(chain) {}
  const char* name() const override { return "sink"; }
  bool Start(std::string&) override { return m_chain.HostAlive() || m_chain.StartHost(); }
  void Stop() override { m_chain.StopHost(SIGTERM); }
  const char* DeliveredMark() const override { return "<FROMVLT"; }

  size_t Keep(uint64_t first, size_t count) override {
    m_items.clear();
    const auto r = m_chain.quarantine().Sql(
        "SELECT QuarantineId, StoragePath, AgentMetaData, Subject FROM Messages WHERE Subject LIKE 'release bench %'");
    for (const auto& row : r.rows) {
      const uint64_t n = MailNumber("Subject: " + row[3].AsText());
      if (n >= first && n < first + count)
        m_items.push_back({n - first, row[0].AsInt(), row[1].AsText(), row[2].AsBytes()});
    }
    return m_items.size();
  }

  bool Release(Requests requests, std::vector<int64_t>& startNs, std::string& why) override {
    const std::string workDir = (m_chain.root() / "svc/temp").string();
    auto sendRequestMail = [&] {
      return m_chain.Send(
          {kRequestAddress, {kRequestAddress}, velmoran::test::InternalRequestMail(kRequestAddress), "", ""}, why);
    };
    const int64_t burst = NowNs();
    for (const Item& item : m_items) {
      startNs[item.index] = requests == Requests::Burst ? burst : NowNs();
      if (FAILED(velmoran::test::WriteRevertRequest(workDir, true, item.id, item.storagePath, "", item.metaData))) {
        why = "request file of item " + std::to_string(item.id) + " not written";
        return false;
      }
      if (requests == Requests::Each && !sendRequestMail()) return false;
    }
    return requests == Requests::Each || sendRequestMail();
  }

 private:
  struct Item {
    size_t index;
    int64_t id;
    std::string storagePath;
    std::vector<uint8_t> metaData;
  };
  MailChain& m_chain;
  std::vector<Item> m_items;
};

class AmavisdSide final : public Side {
 public:
  explicit AmavisdSide(velmoran::bench::AmavisdPeer& amavisd) : m_amavisd(amavisd) {}
  const char* name() const override { return "amavisd"; }
  bool Start(std::string& why) override { return m_amavisd.Start(why); }
  void Stop() override { m_amavisd.Stop(); }
  const char* DeliveredMark() const override { return ""; }

  size_t Keep(uint64_t first, size_t count) override {
    m_items.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(m_amavisd.QuarantineDir(), ec)) {
      const uint64_t n = MailNumber(velmoran::test::ReadFileBytes(e.path()));
      if (n >= first && n < first + count) m_items.push_back({n - first, e.path().filename().string()});
    }
    return m_items.size();
  }

  bool Release(Requests requests, std::vector<int64_t>& startNs, std::string& why) override {
    const fs::path output = m_amavisd.QuarantineDir().parent_path() / "release.out";
    if (requests == Requests::Burst) {
      const fs::path names = m_amavisd.QuarantineDir().parent_path() / "release.in";
      std::string list;
      for (const Item& item : m_items) list += item.file + "\n";
      velmoran::test::WriteFileBytes(names, list);
      const int64_t burst = NowNs();
      for (const Item& item : m_items) startNs[item.index] = burst;
      return RunRelease("-", names, output, why);
    }
    for (const Item& item : m_items) {
      startNs[item.index] = NowNs();
      if (!RunRelease(item.file, "/dev/null", output, why)) return false;
    }
    return true;
  }

 private:
  struct Item {
    size_t index;
    std::string file;
  };
  // amavisd-release with `argument`, its input from `input`; false unless it
  // ran and every reply it printed accepts ("250 ..."). A reply can come
  // twice, so the deliveries are counted, not the replies.
  bool RunRelease(const std::string& argument, const fs::path& input, const fs::path& output, std::string& why) const {
    plat::proc::SpawnOptions o;
    o.argv = m_amavisd.ReleaseCommand();
    o.argv.push_back(argument);
    o.stdinPath = input.string();
    o.stdoutPath = "/dev/null";
    o.stderrPath = output.string();  // where it prints the replies
    plat::proc::Process p;
    if (plat::proc::Process::Spawn(o, p) != 0 || p.Wait(kWaitMs) != 0 || p.ExitCode() != 0) {
      why = "amavisd-release did not run: " + velmoran::test::ReadFileBytes(output);
      return false;
    }
    const std::string said = velmoran::test::ReadFileBytes(output);
    bool accepted = !said.empty();
    for (size_t at = 0; at < said.size(); at = said.find('\n', at) + 1) {
      accepted = accepted && said.compare(at, 4, "250 ") == 0;
      if (said.find('\n', at) == std::string::npos) break;
    }
    if (accepted) return true;
    why = "amavisd-release " + argument + ": " + said.substr(0, 500);
    return false;
  }

  velmoran::bench::AmavisdPeer& m_amavisd;
  std::vector<Item> m_items;
};

// Sends mails first .. first+count-1 inbound to the recipient.
bool SendMails(MailChain& chain, uint64_t first, size_t count, std::string& why) {
  for (uint64_t n = first; n < first + count; ++n) {
    if (!chain.Send({kSender, {kRecipient}, Mail(n), kOutsideClient, ""}, why)) return false;
  }
  return true;
}

// Waits for the delivery of mails first .. first+count-1, checks each and
// takes the figures; removes the files. False when one is missing, unknown,
// delivered twice or without clam.exe or `mark`.
bool Collect(MailChain& chain, uint64_t first, const std::vector<int64_t>& startNs, const std::string& mark,
             RoundRates& figures, std::string& why) {
  const size_t count = startNs.size();
  const auto files = chain.loop().WaitForMail(kMailbox, count, kWaitMs);
  std::vector<int64_t> deliveredNs(count, 0);
  bool ok = files.size() == count;
  if (!ok) why = std::to_string(files.size()) + " of " + std::to_string(count) + " mails delivered";
  for (const fs::path& f : files) {
    const std::string text = velmoran::test::ReadFileBytes(f);
    const uint64_t n = MailNumber(text);
    struct stat st {};
    if (n < first || n >= first + count || deliveredNs[n - first] != 0 || ::stat(f.c_str(), &st) != 0) {
      ok = false;
      why = "unexpected delivery " + f.string();
    } else if (text.find(g_clamExeMark) == std::string::npos || text.find(mark) == std::string::npos) {
      ok = false;
      why = "delivered without clam.exe or \"" + mark + "\": " + f.string();
    } else {
      deliveredNs[n - first] = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
    std::error_code ec;
    fs::remove(f, ec);
  }
  if (!ok) return false;
  figures = velmoran::bench::Rates(startNs, deliveredNs);
  return true;
}

// Waits until the side has quarantined all of mails first ..
// first+count-1 and Postfix holds none of them any more.
bool Quarantined(MailChain& chain, Side& side, uint64_t first, size_t count, std::string& why) {
  size_t kept = 0;
  velmoran::test::Eventually(
      [&] {
        kept = side.Keep(first, count);
        return kept >= count && chain.loop().QueuedCount() == 0;
      },
      std::chrono::milliseconds(kWaitMs));
  if (kept == count) return true;
  why = std::to_string(kept) + " of " + std::to_string(count) + " mails quarantined";
  return false;
}

// One turn of a side: started, `count` mails quarantined (none delivered),
// all released and measured, stopped.
bool Turn(MailChain& chain, Side& side, Requests requests, size_t count, uint64_t& next, RoundRates& figures,
          std::string& why) {
  const uint64_t first = next;
  next += count;
  std::vector<int64_t> startNs(count, 0);
  bool ok = side.Start(why) && SendMails(chain, first, count, why) && Quarantined(chain, side, first, count, why);
  if (ok && !chain.loop().WaitForMail(kMailbox, 0, 0).empty()) {
    why = "infected mail was delivered instead of quarantined";
    ok = false;
  }
  ok = ok && side.Release(requests, startNs, why) && Collect(chain, first, startNs, side.DeliveredMark(), figures, why);
  side.Stop();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int mails = 200;
  std::string requestsOption = "burst";
  if (!velmoran::bench::ParseOptions(
          argc, argv, {{"--rounds", &rounds}, {"--mails", &mails}, {"--requests", nullptr, 0, &requestsOption}}))
    return 2;
  if (requestsOption != "burst" && requestsOption != "each") {
    std::fprintf(stderr, "usage: sink_release_bench [--rounds N] [--mails N] [--requests burst|each]\n");
    return 2;
  }
  const Requests requests = requestsOption == "burst" ? Requests::Burst : Requests::Each;
  if (!MailChain::Installed() || !velmoran::bench::AmavisdPeer::Installed() ||
      ::access(velmoran::bench::kClamdProgram, X_OK) != 0 || !fs::exists(kClamExe)) {
    std::fprintf(stderr,
                 "sink_release_bench: postfix, amavisd-new, clamd or clamav-testfiles is not installed "
                 "(scripts/setup.sh)\n");
    return 1;
  }
  g_clamExe64 = Base64(velmoran::test::ReadFileBytes(kClamExe));
  g_clamExeMark = g_clamExe64.substr(0, 40);

  std::string why;
  MailChain chain;
  if (!chain.Start(why, {kMailbox, kRequestMailbox}) ||
      !velmoran::test::Set(velmoran::oid::kNotificationSenderAddress, kRequestAddress, true) ||
      !velmoran::test::Set(
          std::string(velmoran::oid::kInboundTransport) + velmoran::oid::transport::kVirusScanActionOnInfection, "2")) {
    std::fprintf(stderr, "sink_release_bench: mail chain: %s\n", why.c_str());
    return 1;
  }
  // A run over VLT_Out submits every release as a message of the one
  // request mail, and the host takes at most MaxMessagesPerMail of them
  // (refusing the rest): raised to the mails of a turn, read when the host
  // starts for the sink's turn.
  const uint32_t perMail =
      std::max<uint32_t>(velmoran::exchange::smtp::HostSettings{}.maxMessagesPerMail, static_cast<uint32_t>(mails));
  plat::reg::Key host;
  if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, velmoran::exchange::smtp::kHostSettingsKey, host) !=
          ERROR_SUCCESS ||
      host.SetDword("MaxMessagesPerMail", perMail) != ERROR_SUCCESS) {
    std::fprintf(stderr, "sink_release_bench: host settings\n");
    return 1;
  }
  // clamd gets every file of nvavsd's libclamav database directory.
  std::vector<std::string> signatures;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(
           scanfw::DatabaseDirectory(fs::path(SINK_RELEASE_NVAVSD).parent_path().string(), scanfw::kClamavEngineId),
           ec))
    if (e.is_regular_file()) signatures.push_back(e.path().string());
  // Mail and archive scanning on: amavisd-new passes each mail whole.
  velmoran::bench::ClamdPeer clamd((chain.root() / "clamd").string(), signatures, 4, 64, true);
  if (signatures.empty() || !clamd.ready()) {
    std::fprintf(stderr, "sink_release_bench: clamd did not start with the scan server's signatures\n");
    return 1;
  }
  velmoran::bench::AmavisdPeer amavisd(chain.loop().filterPort(), chain.loop().backPort(), 4);
  amavisd.QuarantineViruses(clamd.port());
  SinkSide sink(chain);
  AmavisdSide amavisdSide(amavisd);
  Side* both[] = {&sink, &amavisdSide};
  // Each turn starts its side's filter on the filter port and stops it.
  sink.Stop();

  std::printf(
      "sink_release_bench: %d paired rounds; per turn %d mails of 5 KB with clam.exe quarantined (untimed), then "
      "all released into the same Postfix and Maildir (timed); requests: %s\n",
      rounds, mails,
      requests == Requests::Burst
          ? "burst (all request files, then one request mail / one amavisd-release reading every name)"
          : "each (a request file and a request mail per item / one amavisd-release per item)");
  std::printf(
      "  sink      inetinfo (MaxMessagesPerMail %u) + libnvsmtphk.so, nvavsd (libclamav), vlt; the request file and "
      "the stamped request mail as the hook layer sends them (the vltctl -> vlt -> plug-in step is left out: the "
      "hook layer is not built yet)\n",
      perMail);
  std::printf("  amavisd   %s; %s\n", amavisd.Settings().c_str(), clamd.Version().c_str());
  std::printf("load average before: %s (%u cores)\n", velmoran::bench::LoadAverage().c_str(),
              std::thread::hardware_concurrency());
  std::printf("%-6s %-9s %12s %10s %10s   %s\n", "round", "side", "releases/s", "p50 ms", "p99 ms",
              "load average before -> after");

  std::vector<RoundRates> results[2];
  uint64_t next = 1;
  int rc = 0;
  for (int r = 0; r < rounds && rc == 0; ++r) {
    for (int turn = 0; turn < 2 && rc == 0; ++turn) {
      const int which = (r + turn) % 2;
      Side& side = *both[which];
      RoundRates figures;
      const std::string before = velmoran::bench::LoadAverage();
      if (!Turn(chain, side, requests, static_cast<size_t>(mails), next, figures, why)) {
        std::fprintf(stderr, "sink_release_bench: %s, round %d: %s\n", side.name(), r + 1, why.c_str());
        rc = 1;
        break;
      }
      results[which].push_back(figures);
      std::printf("%-6d %-9s %12.1f %10.1f %10.1f   %s -> %s\n", r + 1, side.name(), figures.perSecond, figures.p50Ms,
                  figures.p99Ms, before.c_str(), velmoran::bench::LoadAverage().c_str());
      std::fflush(stdout);
    }
  }
  if (rc == 0) {
    RoundRates median[2];
    for (int i = 0; i < 2; ++i) {
      median[i] = velmoran::bench::MedianRates(results[i]);
      std::printf("median %-9s %12.1f %10.1f %10.1f\n", both[i]->name(), median[i].perSecond, median[i].p50Ms,
                  median[i].p99Ms);
    }
    // The sink's side starts at the request file; amavisd-release's request
    // goes through amavisd's own lookup. Until the hook layer turns a
    // vltctl release into the request, ours does less, so no ratio.
    std::printf("no ratio: the sink's side leaves out the vltctl -> vlt -> plug-in step of a release\n");
  }
  std::printf("load average after: %s\n", velmoran::bench::LoadAverage().c_str());
  if (chain.loop().Bounces() != 0) {
    std::fprintf(stderr, "sink_release_bench: %zu mails bounced\n", chain.loop().Bounces());
    rc = 1;
  }
  return rc;
}
