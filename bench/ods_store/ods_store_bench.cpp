// A whole on-demand walk: generated mailboxes (mails with one attachment of
// 5-200 KB, 1 % infected with the anti-virus test file or clamav-testfiles'
// samples) listed, walked newest first and scanned on the pool by the item
// scanner against a real scan server (nvavsd, the build's test signatures),
// against clamdscan --multiscan over the same items exported as .eml files
// with the same signatures, mail scanning on and clamd's MaxThreads equal to
// the pool's slots. Paired rounds: each round restores the store as
// generated (our pass cleans it), runs the peer and ours one after the other
// (their order alternating) and prints both with the load; then the medians
// of items/s and MB/s and their ratios (target >= 1.5), and whether both
// found the same infected items in every round. Then the time of an
// incremental re-run with nothing new and the stop latency.
//   ods_store_bench [--mailboxes N] [--items N] [--slots N] [--rounds N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_report.h"
#include "bench/support/clamd_peer.h"
#include "bench/support/ods_scan_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"
#include "foundation/text/loaded_texts.h"
#include "lib/scan/protocol/policy_oids.h"
#include "ondemand/item_scan/item_scan.h"
#include "ondemand/item_scan/scan_client.h"
#include "ondemand/store_walk/manual_scanner.h"
#include "platform/process/process.h"
#include "scan-client/manager/scan_manager.h"
#include "standins/exchange/store/mail_store.h"
#include "standins/exchange/store/store_generator.h"
#include "tests/support/scan_server_process.h"

namespace {

using namespace velmoran;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char kTestFiles[] = "/usr/share/clamav-testfiles";

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Puts the store back as it was generated.
bool Restore(const fs::path& saved, const fs::path& stores) {
  std::error_code ec;
  fs::remove_all(stores, ec);
  fs::copy(saved, stores, fs::copy_options::recursive, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  // The walk and item scanner run here as in nvstrods, whose allocator is
  // tuned the same way.
  plat::proc::TuneServerAllocator();
  int mailboxOption = 100, itemOption = 1000, roundOption = 3;
  int slotOption = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 1;
  if (!bench::ParseOptions(argc, argv,
                           {{"--mailboxes", &mailboxOption},
                            {"--items", &itemOption},
                            {"--slots", &slotOption},
                            {"--rounds", &roundOption}}))
    return 2;
  const auto mailboxes = static_cast<uint32_t>(mailboxOption), items = static_cast<uint32_t>(itemOption),
             slots = static_cast<uint32_t>(slotOption), rounds = static_cast<uint32_t>(roundOption);
  char dir[] = "/tmp/velmoran-ods-store-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 2;
  const std::string root = dir;
  ::setenv("VELMORAN_ROOT", dir, 1);
  int rc = 0;
  {
    exchange::store::GeneratorOptions o;
    o.mailboxes = mailboxes;
    o.itemsPerMailbox = items;
    o.publicFolders = 0;
    o.hiddenPerMille = 0;
    o.exportDir = root + "/eml";
    if (fs::exists(fs::path(kTestFiles) / "clam.zip")) o.testFilesDir = kTestFiles;
    exchange::store::GeneratorResult generated;
    if (FAILED(exchange::store::GenerateStore(o, generated))) return 1;
    const double megabytes = static_cast<double>(generated.bytes) / (1024.0 * 1024.0);
    initLangSupport();
    setUserLanguage(oid::kProductArea, "eng");
    NvLoadLocalisedTexts(kServiceTextRanges);

    test::ScanServerProcess server({NVMA_BINARY, NVMACTL_BINARY, NVAVSD_BINARY}, root + "/server");
    bench::ClamdPeer clamd(root + "/clamd", {CLAMAV_TEST_DATABASE}, static_cast<int>(slots), 64, true);
    // The scan server runs as many transactions at once as the task has
    // slots, as clamd runs as many threads.
    if (!server.StartAgent() ||
        server.Ctl({"policy", "set", ::nvavsd::oid::kMaxConcurrentTransactions, std::to_string(slots)}) != 0 ||
        !server.Start()) {
      std::fprintf(stderr, "the scan server did not start\n");
      return 1;
    }
    if (!bench::StartOdsScanClient(server.address())) return 1;

    ods::ODSSettingsValues values = ods::test::AllOff();
    values.VirusScanning.Enabled = true;
    values.VirusScanning.AttachmentsToScan = {true, "all", 1, "*"};
    values.VirusScanning.AttemptToDisinfect = true;
    values.ArchiveProcessing.Enabled = true;
    values.Mailboxes.Mode = 1;
    ods::ODSSettingsPtr task(new ods::ODSSettings(values));
    std::mutex foundLock;
    std::set<std::string> found;
    ods::ItemScanEnvironment env;
    env.taskSettings = [&task] { return task; };
    env.addReportItem = [&](const ods::CScanResultList&, const std::string& url) {
      std::lock_guard<std::mutex> lock(foundLock);
      found.insert(url);
    };
    ods::ItemScanner scanner(env);

    // The mailboxes as the directory would list them.
    ods::StorageSources sources;
    sources.mailboxService = [](std::unique_ptr<storage::INVStorageList>&) { return E_FAIL; };
    sources.directoryUsers = [&](bool, const ods::StorageSources::UserSink& sink) {
      for (uint32_t m = 0; m < mailboxes; ++m) {
        const std::string user = "user" + std::to_string(m);
        sink(user.c_str(), (user + "@" + o.domain).c_str(), true);
      }
      return S_OK;
    };
    ods::CStorage storage(sources);
    plat::Handle stop = plat::CreateEvent(true, false);
    plat::Handle global = plat::CreateEvent(true, false);
    storage.EnumerateMBs(global, true, false);
    ods::CPoolThreads pool;
    pool.CreatePool(slots, stop, global);
    ods::ManualScanEnvironment walk;
    walk.storage = &storage;
    walk.pool = &pool;
    walk.globalStop = global;
    walk.scanItem = [&scanner](exchange::cdo::IMessage* m, bool known, uint32_t* changed, uint32_t* quarantined,
                               HANDLE s, const std::string& url, uint32_t index, bool mailbox) {
      return scanner.HrODScanMessage(m, known, changed, quarantined, s, url, index, 0, mailbox);
    };
    // As in nvstrods: an item the scan server could not scan ends the task
    // only when no connection to it is left.
    walk.activeClients = [](plat::Handle s) { return scanclient::zbsm_ActiveClnts(s); };
    ods::ManualScanner mailboxScanner(true, walk);

    std::printf(
        "%u mailboxes x %u items, %.1f MB, %zu infected, %u slots (nvavsd transactions = clamd threads), %u rounds; "
        "%s; load %s\n",
        mailboxes, items, megabytes, generated.infected.size(), slots, rounds, bench::kStoreBenchInteraction,
        bench::LoadAverage().c_str());
    const bool peerReady = clamd.ready() && ::access("/usr/bin/clamdscan", X_OK) == 0;
    if (!peerReady) std::printf("clamd could not start: no peer figures\n");
    const fs::path stores = exchange::store::MailStore::Root();
    const fs::path saved = root + "/stores-generated";
    fs::copy(stores, saved, fs::copy_options::recursive);
    const double n = static_cast<double>(generated.items);
    std::vector<double> ours, peer;
    bool sameSets = true;
    HRESULT full = S_OK;
    for (uint32_t round = 0; round < rounds; ++round) {
      if (!Restore(saved, stores)) {
        std::fprintf(stderr, "the store could not be restored\n");
        return 1;
      }
      {
        std::lock_guard<std::mutex> lock(foundLock);
        found.clear();
      }
      mailboxScanner.ResetCounters();
      double peerSeconds = 0, ourSeconds = 0;
      size_t peerFound = 0;
      const auto runPeer = [&] {
        if (!peerReady) return;
        const std::string out = root + "/clamdscan.out";
        const std::string command = "/usr/bin/clamdscan --multiscan --no-summary --config-file=" + root +
                                    "/clamd/clamd.conf " + o.exportDir + " >" + out + " 2>&1";
        const auto start = Clock::now();
        std::system(command.c_str());
        peerSeconds = Seconds(start);
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) peerFound += line.find(" FOUND") != std::string::npos ? 1 : 0;
      };
      const auto runOurs = [&] {
        const auto start = Clock::now();
        full = mailboxScanner.ms_run(task, stop);
        ourSeconds = Seconds(start);
      };
      // The order alternates, so neither side always runs on a warmer cache.
      if (round % 2 == 0) {
        runPeer();
        runOurs();
      } else {
        runOurs();
        runPeer();
      }
      ours.push_back(ourSeconds);
      const bool same = found.size() == generated.infected.size() &&
                        (!peerReady || peerFound == generated.infectedFiles.size());
      sameSets = sameSets && same;
      std::printf("round %u: ours %.0f items/s (0x%08X, %u not scanned, %zu infected found)", round + 1,
                  n / ourSeconds, static_cast<unsigned>(full), mailboxScanner.ItemsNotScanned(), found.size());
      if (peerReady) {
        peer.push_back(peerSeconds);
        std::printf(", clamdscan %.0f items/s (%zu found)", n / peerSeconds, peerFound);
      }
      std::printf("; load %s\n", bench::LoadAverage().c_str());
      if (found.size() != generated.infected.size()) rc = 1;
    }
    const double ourMedian = bench::Median(ours);
    std::printf("ours (median): %.0f items/s, %.1f MB/s\n", n / ourMedian, megabytes / ourMedian);
    if (!peer.empty()) {
      const double peerMedian = bench::Median(peer);
      std::printf("clamdscan --multiscan (median): %.0f items/s, %.1f MB/s\n", n / peerMedian, megabytes / peerMedian);
      std::printf("ratio items/s %.2f, MB/s %.2f (target >= 1.5); same infected set in every round: %s\n",
                  peerMedian / ourMedian, peerMedian / ourMedian, sameSets ? "yes" : "no");
    }

    // Incremental: once to take the cleaned items again, then with nothing new.
    values.IncrementalScan = true;
    task = ods::ODSSettingsPtr(new ods::ODSSettings(values));
    mailboxScanner.ms_run(task, stop);
    auto start = Clock::now();
    mailboxScanner.ms_run(task, stop);
    std::printf("incremental re-run with nothing new: %.3f s\n", Seconds(start));

    // Stop latency: a full scan stopped a second in.
    values.IncrementalScan = false;
    task = ods::ODSSettingsPtr(new ods::ODSSettings(values));
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      start = Clock::now();
      plat::SetEvent(stop);
    });
    mailboxScanner.ms_run(task, stop);
    pool.WaitStopThreads(true);
    stopper.join();
    std::printf("stop latency: %.3f s; load %s\n", Seconds(start), bench::LoadAverage().c_str());
    ods::StopScanClient();
    pool.DeletePool();
    plat::CloseHandle(stop);
    plat::CloseHandle(global);
  }
  fs::remove_all(root);
  return rc;
}
