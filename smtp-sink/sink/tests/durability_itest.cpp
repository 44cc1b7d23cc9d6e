// No mail is lost while the servers of the mail path die: a mixed run of
// mails (clean text and HTML, harmless attachments, clam.exe plain, zipped,
// in an attached mail and in a TNEF file) goes through the whole chain while
// inetinfo, nvavsd and vlt are killed with SIGKILL and restarted. Afterwards
// every mail has ended exactly once, delivered (cleaned where infected, an
// infected one also quarantined whole) and none bounced; Postfix's queue is
// empty and no work, spool or pickup file is left. A mail may arrive or be
// quarantined twice only when a killed host had already passed it on but
// not yet answered the end of DATA: Postfix logs that attempt as "may be
// sent more than once" and retries it. Such mails are counted, not failed.
//
// The CI case kills the host and then nvavsd while 100 mails flow. A host
// killed between writing a quarantine work file and handing it on leaves
// that file until the sink starts again, so both cases fail on files left
// once the run has settled. The long run (disabled;
// bench/smtp-pipeline/durability.sh runs it) kills the three at random
// moments; DURABILITY_MAILS sets its size (10,000 by default) and
// DURABILITY_SEED its kills.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "lib/quarantine/interface/quarantine_manager.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/work/work_file.h"
#include "smtp-sink/sink/tests/chain_test.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velmoran::smtpsink::test;
using velmoran::quarantine::kSinkHostLockFile;
using velmoran::quarantine::kSinkWorkFolder;
using velmoran::test::Eventually;
using velmoran::test::PostfixLoop;

const char* const kDurabilityLocalParts[] = {"ann", "bob", "cy"};

// The kinds of the mixed corpus; mail n is of kind n % kKinds.
enum Kind { kText, kHtml, kPdf, kZip, kDocx, kClamExe, kClamZip, kClamEml, kClamTnef, kKinds };
bool IsInfected(int n) { return n % kKinds >= kClamExe; }

// Harmless text in lines of 76 letters, different from mail to mail.
std::string Filler(int n, size_t size) {
  std::string bytes;
  bytes.reserve(size);
  for (uint32_t x = static_cast<uint32_t>(n) * 2654435761u + 1; bytes.size() < size; x = x * 1664525u + 1013904223u)
    bytes += bytes.size() % 78 == 76 ? '\r' : bytes.size() % 78 == 77 ? '\n' : static_cast<char>('a' + (x >> 24) % 26);
  return bytes;
}
size_t AttachmentSize(int n) { return 20000 + static_cast<size_t>(n) * 7919 % 180000; }

std::string PartOf(int n) {
  const std::string exe = ClamFile("clam.exe");
  switch (n % kKinds) {
    case kText: return "Content-Type: text/plain\r\n\r\n" + Filler(n, 5000) + "\r\n";
    case kHtml:
      return "Content-Type: multipart/alternative; boundary=\"=alt=\"\r\n\r\n--=alt=\r\nContent-Type: "
             "text/plain\r\n\r\nnews " +
             std::to_string(n) + "\r\n--=alt=\r\nContent-Type: text/html\r\n\r\n<html><body><p>news " +
             std::to_string(n) + "</p>" + Filler(n, 4000) + "</body></html>\r\n--=alt=--\r\n";
    case kPdf: return AttachmentPart("report.pdf", "application/pdf", "%PDF-1.4\n" + Filler(n, AttachmentSize(n)));
    case kZip:
      return AttachmentPart("data.zip", "application/zip",
                            containers::test::Zip({{"data.txt", Filler(n, AttachmentSize(n))}}));
    case kDocx:
      return AttachmentPart("letter.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                            containers::test::Zip({{"[Content_Types].xml", "<Types/>"},
                                                   {"word/document.xml",
                                                    "<w:document>" + Filler(n, AttachmentSize(n)) + "</w:document>"}}));
    case kClamExe: return AttachmentPart("clam.exe", "application/octet-stream", exe);
    case kClamZip: return AttachmentPart("clam.zip", "application/zip", ClamFile("clam.zip"));
    case kClamEml:
      return "Content-Type: message/rfc822; name=\"forward.eml\"\r\nContent-Disposition: attachment; "
             "filename=\"forward.eml\"\r\n\r\n" +
             ChainMail("inner", AttachmentPart("clam.exe", "application/octet-stream", exe));
    default: return AttachmentPart("winmail.dat", "application/ms-tnef", ClamFile("clam.tnef"));
  }
}

std::string IdOf(const std::string& run, int n) { return run + "-" + std::to_string(n); }
std::string To(int n) { return std::string(kDurabilityLocalParts[n % 3]) + "@example.test"; }
std::string MailOf(const std::string& run, int n) {
  return ChainMail(IdOf(run, n), PartOf(n), "s@outside.test", To(n));
}

// The number of the mail of `run` that `text` names (its Message-ID), or -1.
int NumberIn(const std::string& text, const std::string& run) {
  const std::string key = "<" + run + "-";
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + key.size());
}

// Postfix's log by mail of `run`: the lines of every queue id that carried
// it (the mail as sent, and each re-injected copy).
std::map<int, std::string> LogByMail(const std::string& log, const std::string& run) {
  std::map<std::string, int> numbers;  // queue id -> mail
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t start = line.find("]: ");
    const size_t end = start == std::string::npos ? start : line.find(": ", start + 3);
    if (end == std::string::npos) continue;
    std::string queueId = line.substr(start + 3, end - start - 3);
    if (line.find("message-id=", end) != std::string::npos) {
      const int n = NumberIn(line, run);
      if (n >= 0) numbers[queueId] = n;
    }
    lines.emplace_back(std::move(queueId), std::move(line));
  }
  std::map<int, std::string> out;
  for (const auto& [queueId, line] : lines)
    if (auto it = numbers.find(queueId); it != numbers.end()) out[it->second] += line + "\n";
  return out;
}

// What became of each mail of a run, and what was left behind.
struct Accounting {
  int mails = 0;
  std::map<int, int> delivered, quarantined;  // mail -> times
  std::vector<int> lost, unscanned, changed, infectedNotQuarantined, cleanQuarantined, doubled;
  std::vector<std::string> otherReasons;
  int windowDuplicates = 0;
  size_t bounces = 0, queued = 0;
  std::vector<std::string> leftBehind;
  std::set<int> window;
  std::map<int, std::string> history;  // Postfix's log of each mail doubled outside the window

  std::string Text() const {
    std::ostringstream o;
    size_t deliveries = 0, rows = 0;
    for (const auto& [n, times] : delivered) deliveries += times;
    for (const auto& [n, times] : quarantined) rows += times;
    o << "mails " << mails << ": " << deliveries << " deliveries of " << delivered.size() << " mails, " << rows
      << " quarantine rows of " << quarantined.size() << " mails\n"
      << "lost " << lost.size() << ", bounced " << bounces << ", delivered unscanned " << unscanned.size()
      << ", clean mail changed " << changed.size() << ", infected not quarantined " << infectedNotQuarantined.size()
      << ", clean quarantined " << cleanQuarantined.size() << ", other quarantine reasons " << otherReasons.size()
      << "\n"
      << "duplicates in the window (host killed after passing the mail on) " << windowDuplicates << " of "
      << window.size() << " mails logged as \"may be sent more than once\"; duplicates outside it " << doubled.size()
      << "\n"
      << "still queued " << queued << ", files left behind " << leftBehind.size() << "\n";
    auto list = [&o](const char* what, const std::vector<int>& v) {
      if (v.empty()) return;
      o << what << ":";
      for (size_t i = 0; i < v.size() && i < 20; ++i) o << ' ' << v[i];
      o << (v.size() > 20 ? " ...\n" : "\n");
    };
    list("lost", lost);
    list("unscanned", unscanned);
    list("changed", changed);
    list("infected not quarantined", infectedNotQuarantined);
    list("clean quarantined", cleanQuarantined);
    list("doubled outside the window", doubled);
    for (const auto& [n, lines] : history) o << "mail " << n << " in Postfix's log:\n" << lines;
    for (const auto& r : otherReasons) o << "quarantined for another reason: " << r << "\n";
    for (const auto& p : leftBehind) o << "left behind: " << p << "\n";
    return o.str();
  }
};

class SinkDurability : public ChainSuite {
 protected:
  // Short rescan bounds and reconnection interval, so that mail the sink
  // cannot scan is deferred, and scanned once the server is back, within
  // seconds; internal mail loses its programs by name.
  static void SetUpTestSuite() {
    namespace t = velmoran::oid::transport;
    StartChain({std::begin(kDurabilityLocalParts), std::end(kDurabilityLocalParts)},
               std::string(velmoran::oid::kMaxRescans) + " = 1\n" + velmoran::oid::kRescanInterval + " = 1\n" +
                   velmoran::oid::kMessageScanBudget + " = 5\n" + velmoran::oid::kSCIPRestoreConnectionInterval +
                   " = 2\n" + velmoran::oid::kFileListsTable + " = table\n| 1, \"Programs\", 1, \"*.exe\"\n" +
                   Internal(t::kStripAttachments) + " = 1\n" + Internal(t::kStripAttachmentsList) +
                   " = \"Programs\"\n");
  }

  // Mails 0..count-1 of a run handed to Postfix from four threads in the
  // background.
  class Sender {
   public:
    Sender(const std::string& run, int count) {
      for (int s = 0; s < 4; ++s)
        m_threads.emplace_back([this, run, count] {
          for (int n; (n = m_next++) < count;) {
            std::string why;
            if (!chain->Send({"s@outside.test", {To(n)}, MailOf(run, n), "192.0.2.80", ""}, why)) {
              std::lock_guard<std::mutex> g(m_lock);
              m_failures.push_back(std::to_string(n) + ": " + why);
            }
          }
        });
    }
    ~Sender() { Join(); }
    std::vector<std::string> Join() {
      for (auto& t : m_threads)
        if (t.joinable()) t.join();
      return m_failures;
    }

   private:
    std::atomic<int> m_next{0};
    std::mutex m_lock;
    std::vector<std::string> m_failures;
    std::vector<std::thread> m_threads;
  };

  // Message files delivered so far, to every local part.
  static size_t Arrived() {
    size_t n = 0;
    for (const char* who : kDurabilityLocalParts) n += chain->loop().WaitForMail(who, 0, 0).size();
    return n;
  }

  // The victims, each killed with SIGKILL and started again.
  enum Victim { Host, ScanServer, Quarantine, kVictims };
  static constexpr const char* kVictimNames[] = {"inetinfo", "nvavsd", "vlt"};
  static void Kill(Victim v) {
    switch (v) {
      case Host: chain->StopHost(SIGKILL); break;
      case ScanServer: chain->scanServer().Crash(); break;
      default: chain->quarantine().Stop(SIGKILL);
    }
  }
  static bool Restart(Victim v) {
    switch (v) {
      case Host: return chain->StartHost();
      case ScanServer: return chain->scanServer().Start();
      default: return chain->quarantine().Start();
    }
  }

  // Once every part runs again: deferred mail retried until Postfix's queue
  // is empty and `expected` files have arrived (or `limit` passed).
  static bool Settle(size_t expected, std::chrono::seconds limit) {
    return Eventually(
        [expected] {
          if (chain->loop().QueuedCount() == 0 && Arrived() >= expected) return true;
          chain->loop().Flush();
          std::this_thread::sleep_for(2s);
          return false;
        },
        limit);
  }

  static Accounting Account(const std::string& run, int count, size_t bounces) {
    // Commits the sink spooled (vlt slow to answer or down) are replayed
    // first, as the protection service's replay thread would.
    ReplaySpool();
    Accounting a;
    a.mails = count;
    for (const char* who : kDurabilityLocalParts) {
      for (const fs::path& file : chain->loop().WaitForMail(who, 0, 0)) {
        const std::string text = PostfixLoop::Delivered(file);
        const int n = NumberIn(text, run);
        if (n < 0 || n >= count) continue;
        if (++a.delivered[n] > 1) continue;
        if (IsInfected(n) && CarriesClamExe(text)) a.unscanned.push_back(n);
        if (n % kKinds == kText && text != MailOf(run, n)) a.changed.push_back(n);
      }
    }
    const auto rows = chain->quarantine().Sql("SELECT Subject, Reason FROM Messages WHERE Subject LIKE ?",
                                              {plat::sqldb::Value::Text(run + "-%")});
    for (const auto& row : rows.rows) {
      const int n = NumberIn("<" + row[0].AsText(), run);
      if (n < 0 || n >= count) continue;
      ++a.quarantined[n];
      if (row[1].AsInt() != Infected) a.otherReasons.push_back(row[0].AsText() + " " + std::to_string(row[1].AsInt()));
    }
    // Postfix retries a mail whose end of DATA the killed host never
    // answered, logged as "may be sent more than once": the host may have
    // passed it on already.
    const std::map<int, std::string> logs = LogByMail(chain->loop().Log(), run);
    for (const auto& [n, lines] : logs)
      if (lines.find("may be sent more than once") != std::string::npos) a.window.insert(n);
    for (int n = 0; n < count; ++n) {
      const int delivered = a.delivered.count(n) ? a.delivered[n] : 0;
      const int quarantined = a.quarantined.count(n) ? a.quarantined[n] : 0;
      if (delivered == 0 && quarantined == 0) a.lost.push_back(n);
      if (IsInfected(n) && quarantined == 0) a.infectedNotQuarantined.push_back(n);
      if (!IsInfected(n) && quarantined > 0) a.cleanQuarantined.push_back(n);
      if (delivered > 1 || quarantined > 1) {
        if (a.window.count(n))
          ++a.windowDuplicates;
        else
          a.doubled.push_back(n);
        if (!a.window.count(n) && a.history.size() < 5) a.history[n] = logs.count(n) ? logs.at(n) : "";
      }
    }
    a.bounces = chain->loop().Bounces() - bounces;
    a.queued = chain->loop().QueuedCount();
    for (const fs::path& folder : {chain->root() / "svc/temp", chain->root() / "exchange/pickup"}) {
      std::error_code ec;
      // The running host's hold on its work folder is not left behind.
      for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::end(it); it.increment(ec))
        if (it->is_regular_file() && it->path().filename() != kSinkHostLockFile)
          a.leftBehind.push_back(it->path().string());
    }
    return a;
  }

  static void ExpectNoMailLost(const Accounting& a, const std::vector<std::string>& failures) {
    EXPECT_EQ(failures, std::vector<std::string>());
    EXPECT_EQ(a.lost, std::vector<int>());
    EXPECT_EQ(a.bounces, 0u);
    EXPECT_EQ(a.unscanned, std::vector<int>());
    EXPECT_EQ(a.changed, std::vector<int>());
    EXPECT_EQ(a.infectedNotQuarantined, std::vector<int>());
    EXPECT_EQ(a.cleanQuarantined, std::vector<int>());
    EXPECT_EQ(a.otherReasons, std::vector<std::string>());
    EXPECT_EQ(a.doubled, std::vector<int>());
    EXPECT_EQ(a.queued, 0u);
  }
};

TEST_F(SinkDurability, HostAndThenScanServerKilledWhileMailFlowsLoseNothing) {
  constexpr int kMails = 100;
  const size_t bounces = chain->loop().Bounces(), before = Arrived();
  Sender sender("flow", kMails);
  // The host dies with mail in its hands; Postfix keeps what it had not
  // been answered for.
  ASSERT_TRUE(Eventually([&] { return Arrived() >= before + 25; }, 120s)) << chain->loop().Log();
  Kill(Host);
  // A work file the killed host wrote and never handed on (whether the kill
  // itself left one depends on its moment): the host that starts again
  // removes it.
  const fs::path workFolder = chain->root() / "svc/temp" / kSinkWorkFolder;
  fs::create_directories(workFolder);
  fs::permissions(workFolder, fs::perms::owner_all);
  std::ofstream(workFolder / "NVAVMSE20261216000000099") << "left by the killed host";
  ASSERT_TRUE(Restart(Host));
  ASSERT_TRUE(Eventually([&] { return Arrived() >= before + 50; }, 180s)) << chain->loop().Queue();
  // nvavsd dies: the sink defers what it cannot scan until it is back.
  const size_t deferred = chain->loop().Log().find("status=deferred");
  Kill(ScanServer);
  Eventually([&] { return chain->loop().Log().rfind("status=deferred") != deferred; }, 60s);
  ASSERT_TRUE(Restart(ScanServer));
  const std::vector<std::string> failures = sender.Join();
  EXPECT_TRUE(Settle(before + kMails, 300s)) << chain->loop().Queue();

  const Accounting a = Account("flow", kMails, bounces);
  std::cout << a.Text();
  ExpectNoMailLost(a, failures);
  EXPECT_EQ(a.leftBehind, std::vector<std::string>());
  EXPECT_TRUE(chain->HostAlive());
}

// A mail quarantined during its walk (its program attachment, found by name
// without the scan server) and then deferred (its body cannot be scanned
// while nvavsd is down) comes back from Postfix again and again, also to a
// host that died and started again meanwhile: it stays quarantined once, and
// is delivered once the server is back.
TEST_F(SinkDurability, MailQuarantinedAndThenDeferredIsQuarantinedOnce) {
  const std::string mail = ChainMail("deferred after quarantine",
                                     AttachmentPart("tool.exe", "application/octet-stream", Program("tool.exe")));
  auto deferrals = [] {
    const std::string log = chain->loop().Log();
    size_t n = 0;
    for (size_t at = log.find("a routing sink answered"); at != std::string::npos;
         at = log.find("a routing sink answered", at + 1))
      ++n;
    return n;
  };
  const size_t before = deferrals();
  Kill(ScanServer);
  std::string why;
  ASSERT_TRUE(chain->Send({"s@outside.test", {"ann@example.test"}, mail, kIntranetClient, ""}, why)) << why;
  EXPECT_TRUE(Eventually([&] { return deferrals() >= before + 2; }, 120s)) << chain->loop().Log();
  Kill(Host);
  ASSERT_TRUE(Restart(Host));
  const size_t afterRestart = deferrals();
  EXPECT_TRUE(Eventually([&] { return deferrals() > afterRestart; }, 120s)) << chain->loop().Log();
  ASSERT_TRUE(Restart(ScanServer));
  EXPECT_FALSE(chain->WaitForDelivered("ann", "body of deferred after quarantine", 120000).empty())
      << chain->loop().Queue();
  EXPECT_EQ(chain->QuarantineRows("deferred after quarantine").size(), 1u);
}

// The long run: inetinfo, nvavsd and vlt killed at random moments (one at a
// time, down for up to three seconds) until nine in ten mails have arrived
// (or half a second a mail passed, at least half an hour).
TEST_F(SinkDurability, DISABLED_RandomKillsOfEveryServerLoseNothing) {
  const char* mails = std::getenv("DURABILITY_MAILS");
  const char* seedText = std::getenv("DURABILITY_SEED");
  const int count = mails != nullptr ? std::atoi(mails) : 10000;
  const unsigned seed = seedText != nullptr ? static_cast<unsigned>(std::atol(seedText)) : std::random_device{}();
  std::cout << "mails " << count << ", seed " << seed << std::endl;
  const size_t bounces = chain->loop().Bounces(), before = Arrived();
  const auto start = std::chrono::steady_clock::now();

  std::mt19937 random(seed);
  int kills[kVictims] = {};
  Sender sender("random", count);
  const auto limit = std::max(std::chrono::seconds(1800), std::chrono::seconds(count / 2));
  while (Arrived() < before + static_cast<size_t>(count) * 9 / 10 && std::chrono::steady_clock::now() - start < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2000 + random() % 10000));
    const auto victim = static_cast<Victim>(random() % kVictims);
    Kill(victim);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3000));
    ASSERT_TRUE(Restart(victim)) << kVictimNames[victim];
    ++kills[victim];
    std::cout << "killed " << kVictimNames[victim] << " with " << Arrived() - before << " arrived" << std::endl;
  }
  const std::vector<std::string> failures = sender.Join();
  const bool settled = Settle(before + static_cast<size_t>(count), 1800s);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

  const Accounting a = Account("random", count, bounces);
  std::cout << "kills: inetinfo " << kills[Host] << ", nvavsd " << kills[ScanServer] << ", vlt " << kills[Quarantine]
            << "; " << seconds.count() << " s, settled " << (settled ? "yes" : "no") << "\n"
            << a.Text();
  EXPECT_TRUE(settled) << chain->loop().Queue();
  ExpectNoMailLost(a, failures);
  EXPECT_EQ(a.leftBehind, std::vector<std::string>());
}

}  // namespace
}  // namespace velmoran::smtpsink
