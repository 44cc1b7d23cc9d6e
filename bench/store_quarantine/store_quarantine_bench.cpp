// Infected items per second on access: mails with a 100 KB infected
// attachment read through the store host (exchis) by 8 readers, each part
// detected by libnvavsapi.so with nvavsd, committed to vlt (a database row
// and a copy in its store) and replaced by the warning attachment (the mail
// rewritten); against clamdscan --multiscan --move=DIR over the same
// attachments as files, with the same signatures, in the same run. Both
// servers load the build's signature files and a hash line of the bench's
// attachment; rounds are paired (the side that goes first alternates) and
// the ratio ours / clamd is of the medians (target >= 1.0). Both sides run
// warm: clamd and exchis start once, and exchis has served an infected item
// and its alert has reached the agent (the library started, its alert
// sender past its start-up wait) before the first round.
//   store_quarantine_bench [--rounds N]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_report.h"
#include "bench/support/clamd_peer.h"
#include "bench/support/store_scan_server.h"
#include "foundation/policy/product_oids.h"
#include "lib/quarantine/interface/quarantine_manager.h"
#include "lib/scan/protocol/policy_oids.h"
#include "mime/codec.h"
#include "platform/com/access.h"
#include "platform/registry/registry.h"
#include "standins/exchange/infostore/host.h"
#include "standins/exchange/infostore/vsapi.h"
#include "standins/exchange/store/mail_store.h"
#include "standins/scanfw/engine_dirs.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/quarantine_service.h"
#include "tests/support/scan_server_process.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace store = velmoran::exchange::store;
namespace infostore = velmoran::exchange::infostore;
namespace vsapi = velmoran::vsapi;
namespace test = velmoran::test;
using Clock = std::chrono::steady_clock;
using plat::reg::Hive;
using plat::reg::Key;

constexpr int kReaders = 8;
constexpr int kMails = 1000;
constexpr int kScanThreads = 8;
constexpr int kDefaultRounds = 3;
constexpr size_t kAttachmentBytes = 100 * 1024;
constexpr const char kInbox[] = "file://./backofficestorage/example.com/MBX/ann/Inbox";
constexpr const char kDetection[] = "Velmoran-Bench-Attachment";
constexpr const char kBenchDatabase[] = "velmoran-bench.hdb";

std::string Attachment() {
  std::mt19937_64 random(4711);
  return velmoran::bench::RandomBytes(random, kAttachmentBytes);
}

std::string Mail(const std::string& attachment, int i) {
  velmoran::mime::CMfcString encoded;
  velmoran::mime::EncodeBase64(attachment.data(), attachment.size(), encoded);
  return "From: Bob Baker <bob@example.com>\r\nTo: Ann Archer <ann@example.com>\r\nSubject: invoice " +
         std::to_string(i) +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\nThe invoice is attached.\r\n"
         "--b1\r\nContent-Type: application/octet-stream; name=\"invoice.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"invoice.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         std::string(encoded.data(), encoded.length()) + "--b1--\r\n";
}

bool SetDword(const char* name, DWORD value) {
  Key k;
  return Key::Create(Hive::LocalMachine, vsapi::kVirusScanKey, k) == ERROR_SUCCESS && k.SetDword(name, value) == ERROR_SUCCESS;
}

class Bench {
 public:
  ~Bench() {
    if (m_hostStarted) velmoran::bench::StopStoreHost(m_host);
    std::error_code ec;
    if (!m_extraDatabase.empty()) fs::remove(m_extraDatabase, ec);
  }
  bool Setup(std::string& why);
  // Our side: items per second; 0 with `why` when an item was not replaced
  // and quarantined.
  double Ours(int round, std::string& why);
  // clamdscan --multiscan --move over the attachments as files.
  double Peer(int round, std::string& why);
  std::string clamdVersion;
  std::string Folders() const {
    return m_root.path().string() + " (" + velmoran::bench::FileSystemOf(m_root.path().string()) + ")";
  }

 private:
  test::TempRoot m_root;
  test::AgentService m_agent;
  std::unique_ptr<test::ScanServerProcess> m_server;
  std::unique_ptr<velmoran::bench::ClamdPeer> m_clamd;
  test::QuarantineService m_vlt;
  std::unique_ptr<store::MailStore> m_store;
  store::StoreUrl m_inbox;
  std::string m_attachment = Attachment();
  std::string m_extraDatabase;
  plat::proc::Process m_host;
  bool m_hostStarted = false;
};

bool Bench::Setup(std::string& why) {
  plat::reg::ResetForTests();
  if (!m_agent.Install() || !m_agent.Start()) return why = "the agent did not start", false;
  if (!test::Set(velmoran::oid::kMibVersion, "1") ||
      !test::Import(m_root.path().string(),
                    std::string(velmoran::oid::kFileListsTable) + " = table\n| 1, \"Unsafe Files\", 1, \"*.pdf\"\n" +
                        velmoran::oid::kMessageTemplatesTable +
                        " = table\n| 1, \"Default Replacement Text\", \"VirusWarning.txt\", "
                        "\"$NAMES-OF-VIRUSES was removed from $NAMES-OF-INFECTED-FILES\"\n"))
    return why = "the agent took no policy", false;
  // The attachment's hash line beside the build's signature files, for both
  // servers.
  const std::string database =
      ::scanfw::DatabaseDirectory(fs::path(NVAVSD_BINARY).parent_path().string(), ::scanfw::kClamavEngineId);
  m_extraDatabase = database + "/" + kBenchDatabase;
  std::ofstream(m_extraDatabase) << ::scanfw::HashSignature(m_attachment, kDetection) << "\n";
  m_server = velmoran::bench::StartStoreScanServer(m_root / "scan", kScanThreads, why);
  if (!m_server) return false;
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(database, ec))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  m_clamd = std::make_unique<velmoran::bench::ClamdPeer>((m_root / "clamd").string(), files, kScanThreads);
  if (!m_clamd->ready()) return why = "clamd did not answer", false;
  clamdVersion = m_clamd->Version();

  // vlt on its embedded database, served by the machine's agent; the
  // library's work files in the protection service's folder.
  Key service;
  if (Key::Create(Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", service) != ERROR_SUCCESS ||
      service.SetString("ImagePath", (m_root / "svc/nvavmsed").string(), true) != ERROR_SUCCESS)
    return why = "cannot register the service path", false;
  fs::create_directories(m_root / "svc");
  std::string error;
  const std::string skip = m_vlt.Prepare(plat::sqldb::Backend::SQLite, m_root.path(), error, false);
  if (!skip.empty() || !error.empty()) return why = "vlt: " + skip + error, false;
  if (!m_vlt.Start() || !test::Eventually([] { return fs::exists(plat::com::ClassSocketPath(CLSID_FQuarantineManager)); },
                                          std::chrono::seconds(30)))
    return why = "vlt did not start", false;

  if (test::Run(EXCHIS_BINARY, {"--install"}) != 0 || test::Run(EXCHSTORE_BINARY, {"create", "MBX1", "mailbox"}) != 0 ||
      test::Run(EXCHSTORE_BINARY, {"mailbox", "MBX1", "example.com", "ann"}) != 0 ||
      test::Run(EXCHREG_BINARY, {NVAVSAPI_MODULE}) != 0)
    return why = "the store or the registration failed", false;
  if (!SetDword("ScanTimeout", 120) || !SetDword("ProactiveScanning", 0)) return why = "cannot set the VirusScan key", false;
  if (!store::ParseStoreUrl(kInbox, m_inbox) || FAILED(store::MailStore::OpenFor(m_inbox, m_store)))
    return why = "cannot open the mailbox", false;
  m_host = test::Spawn(EXCHIS_BINARY, {"--workers", std::to_string(kReaders)});
  m_hostStarted = true;
  if (!test::Eventually([&] { return fs::exists(m_root / "run" / infostore::kSocketName); }, std::chrono::seconds(20)))
    return why = "exchis did not start", false;
  if (FAILED(m_store->AddItem(m_inbox, "warm-up", Mail(m_attachment, -1))) ||
      infostore::ReadThroughHost(std::string(kInbox) + "/warm-up").hr != S_OK ||
      !test::Eventually([] { return !test::AlertIdsFrom(velmoran::oid::kProductArea).empty(); },
                        std::chrono::seconds(30)))
    return why = "exchis served no warm-up item or its alert did not arrive", false;
  return true;
}

double Bench::Ours(int round, std::string& why) {
  std::vector<std::string> urls;
  for (int i = 0; i < kMails; ++i) {
    const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i);
    if (FAILED(m_store->AddItem(m_inbox, name, Mail(m_attachment, i)))) return why = "cannot add an item", 0;
    urls.push_back(std::string(kInbox) + "/" + name);
  }
  // New items carry no scan stamp: each is scanned on its first read.
  const int64_t before = m_vlt.Count();
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < urls.size();) {
        infostore::ReadResult r = infostore::ReadThroughHost(urls[i]);
        if (r.hr != S_OK || r.content.find("filename=\"VirusWarning.txt\"") == std::string::npos) ++failures;
      }
    });
  for (auto& t : readers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t committed = m_vlt.Count() - before;
  if (failures) return why = std::to_string(failures.load()) + " items were not replaced", 0;
  if (committed != kMails) return why = std::to_string(committed) + " items quarantined of " + std::to_string(kMails), 0;
  return kMails / seconds;
}

double Bench::Peer(int round, std::string& why) {
  const fs::path files = m_root / ("files-" + std::to_string(round));
  const fs::path moved = m_root / ("moved-" + std::to_string(round));
  fs::create_directories(files);
  fs::create_directories(moved);
  for (int i = 0; i < kMails; ++i)
    std::ofstream(files / ("invoice-" + std::to_string(i) + ".pdf"), std::ios::binary) << m_attachment;
  const std::string command = "/usr/bin/clamdscan --multiscan --no-summary --move=" + moved.string() +
                              " --config-file=" + (m_root / "clamd/clamd.conf").string() + " " + files.string() +
                              " >/dev/null 2>&1";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  size_t count = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(moved, ec); !ec && it != fs::directory_iterator(); ++it) ++count;
  // clamdscan exits 1 when it found something.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 1 || count != static_cast<size_t>(kMails))
    return why = "clamdscan moved " + std::to_string(count) + " files", 0;
  return kMails / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = velmoran::bench::RoundsOption(argc, argv, kDefaultRounds);
  if (rounds < 0) return 2;
  if (::access(velmoran::bench::kClamdProgram, X_OK) != 0 || ::access("/usr/bin/clamdscan", X_OK) != 0) {
    std::printf("skipped: clamd or clamdscan is not installed\n");
    return 0;
  }
  Bench bench;
  std::string why;
  if (!bench.Setup(why)) {
    std::fprintf(stderr, "set-up failed: %s\n", why.c_str());
    return 1;
  }
  std::printf(
      "infected items on access: %d mails with a %zu KB infected attachment, %d readers, nvavsd pool = clamd "
      "MaxThreads = %d, %d paired rounds\n%s\nclamd: %s\nfolders (the store, vlt's quarantine and database, "
      "clamd's files): %s\nwhat each side makes durable: ours syncs every quarantined copy, its folder and vlt's "
      "database log before the answer, and the store syncs every rewritten mail; clamdscan --move links and unlinks "
      "each file and syncs nothing\nload before: %s\n",
      kMails, kAttachmentBytes / 1024, kReaders, kScanThreads, rounds, velmoran::bench::kStoreBenchInteraction,
      bench.clamdVersion.c_str(), bench.Folders().c_str(), velmoran::bench::LoadAverage().c_str());
  std::vector<double> ours, peer, ratios;
  for (int r = 0; r < rounds; ++r) {
    double o = 0, p = 0;
    if (r % 2 == 0) {
      o = bench.Ours(r, why);
      if (o > 0) p = bench.Peer(r, why);
    } else {
      p = bench.Peer(r, why);
      if (p > 0) o = bench.Ours(r, why);
    }
    if (o <= 0 || p <= 0) {
      std::fprintf(stderr, "round %d: %s\n", r + 1, why.c_str());
      return 1;
    }
    ours.push_back(o);
    peer.push_back(p);
    ratios.push_back(o / p);
    std::printf("round %d: detected, quarantined and replaced %.0f items/s; clamdscan --multiscan --move %.0f items/s "
                "(load %s)\n",
                r + 1, o, p, velmoran::bench::LoadAverage().c_str());
  }
  std::printf("median: ours %.0f items/s, clamdscan %.0f items/s, ratio %.2f (target >= 1.0); load after %s\n",
              velmoran::bench::Median(ours), velmoran::bench::Median(peer), velmoran::bench::Median(ratios),
              velmoran::bench::LoadAverage().c_str());
  return 0;
}
