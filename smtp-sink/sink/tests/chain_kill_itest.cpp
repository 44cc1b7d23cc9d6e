// The whole mail path while its servers go away: with vlt stopped, infected
// mail is still delivered clean and its whole-mail quarantine is spooled,
// then replayed by the sink itself soon after vlt is back (every item
// exactly once); nvavsd killed
// with SIGKILL during a run of 300 infected mails: Postfix keeps what could
// not be scanned and delivers it scanned once the server is back, so no
// mail arrives unscanned, twice or not at all. One chain for the suite.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "lib/quarantine/interface/quarantine_manager.h"
#include "quarantine-client/quarantine_client.h"
#include "smtp-sink/sink/tests/chain_test.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velmoran::smtpsink::test;
using velmoran::test::Eventually;

const char* const kLocalParts[] = {"ann", "bob", "cy"};

// Mail `n` of a run named `run`: to one of the local parts, clam.exe
// attached, its number in its Message-ID.
std::string RunMail(const std::string& run, int n) {
  return ChainMail(run + "-" + std::to_string(n),
                   AttachmentPart("clam.exe", "application/octet-stream", ClamFile("clam.exe")), "s@outside.test",
                   std::string(kLocalParts[n % 3]) + "@example.test");
}

class SinkChainKill : public ChainSuite {
 protected:
  // Short rescan bounds, so that a mail the sink cannot scan is deferred
  // within seconds; the reconnection interval keeps its default (600 s): a
  // restarted scan server that is the only one is tried again at once.
  // Infected mail from the intranet is stopped.
  static void SetUpTestSuite() {
    namespace t = velmoran::oid::transport;
    StartChain({std::begin(kLocalParts), std::end(kLocalParts)},
               std::string(velmoran::oid::kMaxRescans) + " = 1\n" + velmoran::oid::kRescanInterval + " = 1\n" +
                   velmoran::oid::kMessageScanBudget + " = 5\n" + Internal(t::kVirusScanActionOnInfection) + " = 2\n");
  }

  // Sends mails 0..count-1 of `run` from four threads; the failures.
  static std::vector<std::string> SendRun(const std::string& run, int count) {
    std::atomic<int> next{0};
    std::mutex lock;
    std::vector<std::string> failures;
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&] {
        for (int n; (n = next++) < count;) {
          std::string why;
          if (!chain->Send({"s@outside.test",
                            {std::string(kLocalParts[n % 3]) + "@example.test"},
                            RunMail(run, n),
                            "192.0.2.80",
                            ""},
                           why)) {
            std::lock_guard<std::mutex> g(lock);
            failures.push_back(std::to_string(n) + ": " + why);
          }
        }
      });
    }
    for (auto& t : senders) t.join();
    return failures;
  }
  // The mails of `run` delivered so far, by number, with how often each
  // arrived and whether one still carried clam.exe.
  struct Deliveries {
    std::map<int, int> times;
    std::vector<int> unscanned;
  };
  static Deliveries Delivered(const std::string& run) {
    const std::regex id("Message-ID: <" + run + "-([0-9]+)@chain\\.test>");
    Deliveries d;
    for (const char* who : kLocalParts) {
      for (const fs::path& file : chain->loop().WaitForMail(who, 0, 0)) {
        const std::string text = velmoran::test::PostfixLoop::Delivered(file);
        std::smatch m;
        if (!std::regex_search(text, m, id)) continue;
        const int n = std::stoi(m[1]);
        ++d.times[n];
        if (CarriesClamExe(text)) d.unscanned.push_back(n);
      }
    }
    return d;
  }
  static int64_t Rows(const std::string& run, const std::string& condition = "1=1") {
    return chain->quarantine().Count("Subject LIKE '" + run + "-%' AND " + condition);
  }
  // Request files the quarantine client spooled.
  static size_t Spooled() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(chain->root(), ec); it != fs::end(it); it.increment(ec))
      n += it->is_regular_file() && it->path().parent_path().filename() == kSpoolInFolder;
    return n;
  }
};

TEST_F(SinkChainKill, WithVltStoppedQuarantineIsSpooledAndReplayedOnce) {
  constexpr int kMails = 20;
  chain->quarantine().Stop(SIGTERM);
  EXPECT_EQ(SendRun("spooled", kMails), std::vector<std::string>());
  ASSERT_TRUE(Eventually([] { return Delivered("spooled").times.size() == kMails; }, 60s)) << chain->loop().Log();
  const Deliveries d = Delivered("spooled");
  EXPECT_EQ(d.unscanned, std::vector<int>());
  EXPECT_EQ(Spooled(), static_cast<size_t>(kMails));

  // vlt back: the sink replays what it spooled on its own, with no
  // protection service.
  ASSERT_TRUE(chain->quarantine().Start());
  EXPECT_TRUE(Eventually([] { return Spooled() == 0 && Rows("spooled") == kMails; }, 120s))
      << Spooled() << " spooled, " << Rows("spooled") << " quarantined";
  EXPECT_EQ(Rows("spooled"), kMails);
  EXPECT_EQ(Rows("spooled", "Reason=" + std::to_string(Infected)), kMails);
  const auto twice = chain->quarantine().Sql("SELECT Subject FROM Messages GROUP BY Subject HAVING count(*) > 1");
  EXPECT_TRUE(twice.rows.empty()) << twice.rows.size() << " mails quarantined twice";
  EXPECT_EQ(Spooled(), 0u);
}

// Stopped mails quarantined while vlt is down: the protection service,
// started again before vlt, replays the spool and leaves the whole mails it
// cannot commit yet; the sink, started again, keeps the work files they
// name; once vlt is back the replay commits each mail once and nothing is
// left behind.
TEST_F(SinkChainKill, StoppedMailsSpooledWhileVltIsDownAreQuarantinedOnceAfterRestarts) {
  constexpr int kMails = 5;
  const fs::path work = chain->root() / "svc/temp";
  auto workFiles = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work / "SMTP_Work", ec))
      n += e.is_regular_file() && e.path().filename().string().rfind("NVAVMSE", 0) == 0;
    return n;
  };
  chain->quarantine().Stop(SIGTERM);
  for (int n = 0; n < kMails; ++n) {
    std::string why;
    ASSERT_TRUE(chain->Send({"s@intranet.test",
                             {std::string(kLocalParts[n % 3]) + "@example.test"},
                             RunMail("stopped", n),
                             kIntranetClient,
                             ""},
                            why))
        << why;
  }
  ASSERT_TRUE(Eventually([&] { return Spooled() == kMails && chain->loop().QueuedCount() == 0; }, 60s))
      << chain->loop().Queue() << chain->Trace();
  EXPECT_TRUE(Delivered("stopped").times.empty());
  EXPECT_EQ(workFiles(), static_cast<size_t>(kMails));

  // The protection service starts again first: its replay finds vlt away.
  ASSERT_TRUE(CreateQuarantineManager(QuarantineClientOptions{}));
  velmoran::quarantine::test::RunReplayPass();
  DestroyQuarantineManager();
  EXPECT_EQ(Spooled(), static_cast<size_t>(kMails));
  // The sink starts again (its first mail starts it) and sweeps its folder.
  chain->StopHost(SIGTERM);
  ASSERT_TRUE(chain->StartHost());
  std::string why;
  ASSERT_TRUE(
      chain->Send({"s@outside.test", {"ann@example.test"}, ChainMail("after restart"), kOutsideClient, ""}, why))
      << why;
  ASSERT_FALSE(chain->WaitForDelivered("ann", "body of after restart", 60000).empty());
  EXPECT_EQ(workFiles(), static_cast<size_t>(kMails));

  // vlt back: the service's next pass and the sink's own replay, side by
  // side, commit every mail once.
  ASSERT_TRUE(chain->quarantine().Start());
  ASSERT_TRUE(CreateQuarantineManager(QuarantineClientOptions{}));
  velmoran::quarantine::test::RunReplayPass();
  DestroyQuarantineManager();
  EXPECT_TRUE(Eventually([] { return Spooled() == 0 && Rows("stopped") == kMails; }, 120s))
      << Spooled() << " spooled, " << Rows("stopped") << " quarantined";
  EXPECT_EQ(Rows("stopped"), kMails);
  const auto twice = chain->quarantine().Sql(
      "SELECT Subject FROM Messages WHERE Subject LIKE 'stopped-%' GROUP BY Subject HAVING count(*) > 1");
  EXPECT_TRUE(twice.rows.empty()) << twice.rows.size() << " mails quarantined twice";
  EXPECT_EQ(Spooled(), 0u);
  EXPECT_EQ(workFiles(), 0u);
}

TEST_F(SinkChainKill, ScanServerKilledDuringARunDefersAndDeliversEveryMailScannedOnce) {
  constexpr int kMails = 300, kBeforeKill = 100;
  const size_t bounces = chain->loop().Bounces();
  std::vector<std::string> failures;
  std::thread run([&] { failures = SendRun("killed", kMails); });
  ASSERT_TRUE(Eventually([] { return Delivered("killed").times.size() >= kBeforeKill; }, 60s)) << chain->loop().Log();
  chain->scanServer().Crash();
  // Postfix keeps what the sink could not scan.
  const bool deferred =
      Eventually([] { return chain->loop().Log().find("status=deferred") != std::string::npos; }, 60s);
  run.join();
  EXPECT_TRUE(deferred) << chain->loop().Queue();
  ASSERT_TRUE(chain->scanServer().Start());
  // Postfix retries the deferred mail when told to, and it is all delivered
  // within a minute of the restart.
  ASSERT_TRUE(Eventually(
      [] {
        if (chain->loop().QueuedCount() == 0 && Delivered("killed").times.size() == kMails) return true;
        chain->loop().Flush();
        std::this_thread::sleep_for(2s);
        return false;
      },
      60s))
      << Delivered("killed").times.size() << " delivered\n"
      << chain->loop().Queue();

  EXPECT_EQ(failures, std::vector<std::string>());
  const Deliveries d = Delivered("killed");
  EXPECT_EQ(d.unscanned, std::vector<int>());
  for (const auto& [n, times] : d.times) EXPECT_EQ(times, 1) << "mail " << n;
  EXPECT_EQ(chain->loop().Bounces(), bounces);
  // None was quarantined merely because no scan server answered.
  EXPECT_EQ(Rows("killed", "Reason=" + std::to_string(ScanFailure)), 0);
  EXPECT_TRUE(chain->HostAlive());
}

}  // namespace
}  // namespace velmoran::smtpsink
