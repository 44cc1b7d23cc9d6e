// Added latency of a read through the store host (exchis): each item read by
// `exchstore read`'s client call, timed from request to content, with
// scanning off, with libnvavsapi.so (nvavsd behind it) and with the peer
// library that sends the same parts to clamd by INSTREAM. Added latency =
// a library's p50 (p99) minus the p50 (p99) with scanning off, on the same
// mails in the same round. Both servers load the same signature files and
// run the same number of scanning threads, and both get the parts over
// loopback TCP (the scan client's local interaction is off); the host runs
// the same number of workers for every configuration. Rounds are paired
// (each round measures all three configurations, their order rotated); the
// ratios are of the medians over rounds.
//   store_scan_read_latency [--rounds N]
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_report.h"
#include "bench/support/clamd_peer.h"
#include "bench/support/store_scan_server.h"
#include "foundation/policy/product_oids.h"
#include "lib/scan/protocol/policy_oids.h"
#include "mime/codec.h"
#include "platform/registry/registry.h"
#include "standins/exchange/infostore/host.h"
#include "standins/exchange/infostore/vsapi.h"
#include "standins/exchange/store/mail_store.h"
#include "standins/scanfw/engine_dirs.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/scan_server_process.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace store = velmoran::exchange::store;
namespace infostore = velmoran::exchange::infostore;
namespace vsapi = velmoran::vsapi;
namespace test = velmoran::test;
using plat::reg::Hive;
using plat::reg::Key;

// nvavsd's transaction pool and clamd's MaxThreads.
constexpr int kScanThreads = 16;
// The host's scan workers, the same for every configuration.
constexpr int kHostWorkers = 32;
constexpr int kItemsPerMeasurement = 192;
constexpr int kWarmupItems = 64;
constexpr int kDefaultRounds = 5;
constexpr size_t kBodyBytes = 10 * 1024;
constexpr size_t kAttachmentBytes = 50 * 1024;
constexpr const char kInbox[] = "file://./backofficestorage/example.com/MBX/ann/Inbox";
constexpr int kReaderCounts[] = {1, 8, 32};

enum Config { kOff, kOurs, kClamd, kConfigs };
constexpr const char* kConfigNames[kConfigs] = {"off", "nvavsapi", "clamd-peer"};

std::string Base64Lines(const std::string& data) {
  velmoran::mime::CMfcString encoded;
  velmoran::mime::EncodeBase64(data.data(), data.size(), encoded);
  return std::string(encoded.data(), encoded.length());
}

std::string Body() {
  std::mt19937_64 random(46);
  std::string body;
  while (body.size() < kBodyBytes)
    body += "The quarterly figures are attached; see the notes below. " + std::to_string(random() % 1000) + "\r\n";
  return body;
}

std::string Attachment() {
  std::mt19937_64 random(47);
  return velmoran::bench::RandomBytes(random, kAttachmentBytes);
}

// A text mail with an attachment of a type real-time scanning selects by
// default.
std::string Mail(const std::string& body, const std::string& attachment) {
  return "From: Bob Baker <bob@example.com>\r\nTo: Ann Archer <ann@example.com>\r\nSubject: report\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\n" +
         body +
         "\r\n--b1\r\nContent-Type: application/octet-stream; name=\"report.exe\"\r\n"
         "Content-Disposition: attachment; filename=\"report.exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         Base64Lines(attachment) + "--b1--\r\n";
}

bool SetDword(const char* name, DWORD value) {
  Key k;
  return Key::Create(Hive::LocalMachine, vsapi::kVirusScanKey, k) == ERROR_SUCCESS && k.SetDword(name, value) == ERROR_SUCCESS;
}
bool SetString(const char* name, const std::string& value) {
  Key k;
  return Key::Create(Hive::LocalMachine, vsapi::kVirusScanKey, k) == ERROR_SUCCESS && k.SetString(name, value) == ERROR_SUCCESS;
}

struct Figures {
  double p50Ms = 0;
  double p99Ms = 0;
};

class Bench {
 public:
  bool Setup(std::string& why);
  // One configuration on fresh copies of the mail read by `readers` threads.
  bool Measure(Config config, int readers, const std::string& tag, Figures& out, std::string& why);
  // Both parts of a mail reach the library and its server: a test virus in
  // the body, then in the attachment, is not served.
  bool Detects(Config config, std::string& why);
  bool StartHost(Config config, plat::proc::Process& host, std::string& why);
  static void StopHost(plat::proc::Process& host);

  test::TempRoot root;
  test::AgentService agent;
  std::unique_ptr<test::ScanServerProcess> server;
  std::unique_ptr<velmoran::bench::ClamdPeer> clamd;
  std::unique_ptr<store::MailStore> mailStore;
  store::StoreUrl inbox;
  std::string mail = Mail(Body(), Attachment());
  uint32_t version = 1000;
  std::string clamdVersion;
};

bool Bench::Setup(std::string& why) {
  plat::reg::ResetForTests();
  if (!agent.Install() || !agent.Start()) return why = "the agent did not start", false;
  if (!test::Set(velmoran::oid::kMibVersion, "1") ||
      !test::Import(root.path().string(), std::string(velmoran::oid::kFileListsTable) +
                                              " = table\n| 1, \"Unsafe Files\", 1, \"*.com\\n*.exe\\n*.zip\"\n"))
    return why = "the agent took no policy", false;
  server = velmoran::bench::StartStoreScanServer(root / "scan", kScanThreads, why);
  if (!server) return false;
  const std::string database = ::scanfw::DatabaseDirectory(fs::path(NVAVSD_BINARY).parent_path().string(),
                                                                    ::scanfw::kClamavEngineId);
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(database, ec))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  if (files.empty()) return why = "no signature file in " + database, false;
  clamd = std::make_unique<velmoran::bench::ClamdPeer>((root / "clamd").string(), files, kScanThreads);
  if (!clamd->ready()) return why = "clamd did not answer", false;
  clamdVersion = clamd->Version();
  setenv("STORE_SCAN_CLAMD_PORT", std::to_string(clamd->port()).c_str(), 1);

  if (test::Run(EXCHIS_BINARY, {"--install"}) != 0 || test::Run(EXCHSTORE_BINARY, {"create", "MBX1", "mailbox"}) != 0 ||
      test::Run(EXCHSTORE_BINARY, {"mailbox", "MBX1", "example.com", "ann"}) != 0 ||
      test::Run(EXCHREG_BINARY, {NVAVSAPI_MODULE}) != 0)
    return why = "the store or the registration failed", false;
  if (!SetDword("ScanTimeout", 60) || !SetDword("ProactiveScanning", 0)) return why = "cannot set the VirusScan key", false;
  if (!store::ParseStoreUrl(kInbox, inbox) || FAILED(store::MailStore::OpenFor(inbox, mailStore)))
    return why = "cannot open the mailbox", false;
  return true;
}

bool Bench::StartHost(Config config, plat::proc::Process& host, std::string& why) {
  // A Version never used before: nothing the host finds counts as scanned.
  if (!SetDword("Enabled", config == kOff ? 0 : 1) || !SetDword("Version", ++version) ||
      !SetString("Library", config == kClamd ? CLAMD_PEER_MODULE : NVAVSAPI_MODULE))
    return why = "cannot set the VirusScan key", false;
  host = test::Spawn(EXCHIS_BINARY, {"--workers", std::to_string(kHostWorkers)});
  if (!test::Eventually([&] { return fs::exists(root / "run" / infostore::kSocketName); }, std::chrono::seconds(20)))
    return why = "exchis did not start", false;
  return true;
}

void Bench::StopHost(plat::proc::Process& host) { velmoran::bench::StopStoreHost(host); }

bool Bench::Detects(Config config, std::string& why) {
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  const std::string attached = Mail("see attached", eicar), inBody = Mail(eicar, "plain attachment");
  const std::string tag = std::string("check-") + kConfigNames[config];
  if (FAILED(mailStore->AddItem(inbox, tag + "-a", attached)) || FAILED(mailStore->AddItem(inbox, tag + "-b", inBody)))
    return why = "cannot add an item", false;
  plat::proc::Process host;
  if (!StartHost(config, host, why)) return false;
  bool detected = true;
  char answers[64] = "";
  for (const auto& [item, delivered] : {std::pair{"-a", &attached}, std::pair{"-b", &inBody}}) {
    infostore::ReadResult r = infostore::ReadThroughHost(std::string(kInbox) + "/" + tag + item);
    // libnvavsapi.so cleans (the part is emptied), the peer denies the read.
    detected &= r.hr == infostore::EXCHIS_E_DENIED || (r.hr == S_OK && r.content != *delivered);
    const size_t used = std::strlen(answers);
    std::snprintf(answers + used, sizeof answers - used, " 0x%08X%s", static_cast<unsigned>(r.hr),
                  r.hr == S_OK && r.content == *delivered ? " (unchanged)" : "");
  }
  StopHost(host);
  if (!detected) why = std::string("a test virus in the body or the attachment got through; the reads:") + answers;
  return detected;
}

bool Bench::Measure(Config config, int readers, const std::string& tag, Figures& out, std::string& why) {
  std::vector<std::string> urls;
  for (int i = 0; i < kWarmupItems + kItemsPerMeasurement; ++i) {
    const std::string name = tag + "-" + std::to_string(i);
    if (FAILED(mailStore->AddItem(inbox, name, mail))) return why = "cannot add an item", false;
    urls.push_back(std::string(kInbox) + "/" + name);
  }
  plat::proc::Process host;
  if (!StartHost(config, host, why)) return false;

  std::vector<double> ms(urls.size());
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::atomic<uint32_t> firstFailure{0};
  auto readRange = [&](size_t begin, size_t end) {
    next = begin;
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t)
      threads.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < end;) {
          const auto start = std::chrono::steady_clock::now();
          infostore::ReadResult r = infostore::ReadThroughHost(urls[i]);
          ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
          if (r.hr != S_OK || r.content != mail) {
            uint32_t none = 0;
            firstFailure.compare_exchange_strong(none, r.hr == S_OK ? 1u : static_cast<uint32_t>(r.hr));
            ++failures;
          }
        }
      });
    for (auto& t : threads) t.join();
  };
  // Every worker's scan context is started before the timed reads.
  readRange(0, kWarmupItems);
  readRange(kWarmupItems, urls.size());
  StopHost(host);

  // Each timed item was scanned (stamped) exactly when a library was on.
  int stamped = 0;
  for (size_t i = kWarmupItems; i < urls.size(); ++i) {
    store::StoreUrl url;
    store::StoreObject item;
    store::Properties properties;
    if (store::ParseStoreUrl(urls[i], url) && SUCCEEDED(mailStore->Find(url, item))) {
      mailStore->GetProperties(item, properties);
      for (const auto& [name, value] : properties) stamped += name == infostore::kStampProperty;
      mailStore->DeleteItem(item);
    }
  }
  for (int i = 0; i < kWarmupItems; ++i) {
    store::StoreUrl url;
    store::StoreObject item;
    if (store::ParseStoreUrl(urls[size_t(i)], url) && SUCCEEDED(mailStore->Find(url, item))) mailStore->DeleteItem(item);
  }
  if (failures) {
    char first[48];
    std::snprintf(first, sizeof first, " (the first: 0x%08X, 1 = content changed)", firstFailure.load());
    return why = std::to_string(failures.load()) + " reads failed or changed the mail" + first, false;
  }
  if (stamped != (config == kOff ? 0 : kItemsPerMeasurement))
    return why = std::to_string(stamped) + " items stamped of " + std::to_string(kItemsPerMeasurement), false;
  std::vector<double> timed(ms.begin() + kWarmupItems, ms.end());
  out.p50Ms = velmoran::bench::Percentile(timed, 0.5);
  out.p99Ms = velmoran::bench::Percentile(timed, 0.99);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = velmoran::bench::RoundsOption(argc, argv, kDefaultRounds);
  if (rounds < 0) return 2;
  if (::access(velmoran::bench::kClamdProgram, X_OK) != 0) {
    std::printf("skipped: %s is not installed\n", velmoran::bench::kClamdProgram);
    return 0;
  }
  Bench bench;
  std::string why;
  if (!bench.Setup(why)) {
    std::fprintf(stderr, "set-up failed: %s\n", why.c_str());
    return 1;
  }
  for (Config config : {kOurs, kClamd})
    if (!bench.Detects(config, why)) {
      std::fprintf(stderr, "%s: %s\n", kConfigNames[config], why.c_str());
      return 1;
    }
  std::printf(
      "store host read latency: %d rounds, %d items a measurement (after %d warm-up reads), "
      "10 KB body + 50 KB attachment, host workers %d, nvavsd pool = clamd MaxThreads = %d\n"
      "%s\nclamd: %s\nload before: %s\n",
      rounds, kItemsPerMeasurement, kWarmupItems, kHostWorkers, kScanThreads, velmoran::bench::kStoreBenchInteraction,
      bench.clamdVersion.c_str(), velmoran::bench::LoadAverage().c_str());
  constexpr size_t kReaderKinds = std::size(kReaderCounts);
  // added[readers][library][round]: the p50 and p99 added to a read.
  std::vector<double> added50[kReaderKinds][2], added99[kReaderKinds][2], off50[kReaderKinds], off99[kReaderKinds];
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < kReaderKinds; ++k) {
      Figures f[kConfigs];
      for (int c = 0; c < kConfigs; ++c) {
        const Config config = Config((c + round + int(k)) % kConfigs);
        const std::string tag = "r" + std::to_string(round) + "n" + std::to_string(kReaderCounts[k]) + kConfigNames[config];
        if (!bench.Measure(config, kReaderCounts[k], tag, f[config], why)) {
          std::fprintf(stderr, "%s with %d readers: %s\n", kConfigNames[config], kReaderCounts[k], why.c_str());
          return 1;
        }
      }
      std::printf("round %d, %2d readers: p50/p99 ms off %.2f/%.2f nvavsapi %.2f/%.2f clamd-peer %.2f/%.2f (load %s)\n",
                  round + 1, kReaderCounts[k], f[kOff].p50Ms, f[kOff].p99Ms, f[kOurs].p50Ms, f[kOurs].p99Ms,
                  f[kClamd].p50Ms, f[kClamd].p99Ms, velmoran::bench::LoadAverage().c_str());
      off50[k].push_back(f[kOff].p50Ms);
      off99[k].push_back(f[kOff].p99Ms);
      for (int lib = 0; lib < 2; ++lib) {
        added50[k][lib].push_back(f[kOurs + lib].p50Ms - f[kOff].p50Ms);
        added99[k][lib].push_back(f[kOurs + lib].p99Ms - f[kOff].p99Ms);
      }
    }
  }
  std::printf("\nmedians over %d rounds (ms; added = with the library minus scanning off; target ratio <= 0.80)\n",
              rounds);
  std::printf("readers  off p50/p99   added nvavsapi p50/p99   added clamd-peer p50/p99   ratio p50   ratio p99\n");
  for (size_t k = 0; k < kReaderKinds; ++k) {
    using velmoran::bench::Median;
    const double o50 = Median(added50[k][0]), o99 = Median(added99[k][0]);
    const double c50 = Median(added50[k][1]), c99 = Median(added99[k][1]);
    // A ratio means something only when both libraries add time.
    auto ratio = [](double ours, double peer) {
      char text[16] = "   n/a";
      if (ours > 0 && peer > 0) std::snprintf(text, sizeof text, "%6.2fx", ours / peer);
      return std::string(text);
    };
    std::printf("%7d  %6.2f/%-7.2f  %8.2f/%-8.2f          %8.2f/%-8.2f            %s     %s\n", kReaderCounts[k],
                Median(off50[k]), Median(off99[k]), o50, o99, c50, c99, ratio(o50, c50).c_str(),
                ratio(o99, c99).c_str());
  }
  std::printf("load after: %s\n", velmoran::bench::LoadAverage().c_str());
  return 0;
}
