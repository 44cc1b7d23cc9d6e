// Stored messages per second: a Maildir of generated mails (about 5 KB
// each, a third with an attachment, none infected) scanned item by item
// with the on-demand item scanner against a real scan server (nvavsd with
// its libclamav engine, the build's test signatures), and the same Maildir
// through clamdscan --multiscan with clamd's mail and archive scanning on
// and the same signatures, in the same run. Prints both rates and the
// ratio ours / clamd (target >= 1.0).
//   ods_items_bench [--mails N] [--threads T]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_report.h"
#include "bench/support/clamd_peer.h"
#include "bench/support/ods_scan_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"
#include "foundation/text/loaded_texts.h"
#include "mime/codec.h"
#include "ondemand/item_scan/item_scan.h"
#include "ondemand/item_scan/scan_client.h"
#include "standins/exchange/cdo/cdo.h"
#include "tests/support/scan_server_process.h"

namespace {

using namespace velmoran;
using Clock = std::chrono::steady_clock;
using plat::com::ComPtr;
namespace fs = std::filesystem;

constexpr size_t kMailBytes = 5 * 1024;

std::string Words(std::mt19937& rng, size_t bytes) {
  static const char* const kWords[] = {"report", "quarter", "numbers", "meeting", "project", "budget", "review",
                                       "please", "attached", "thanks", "schedule", "update"};
  std::string out;
  while (out.size() < bytes) {
    out += kWords[rng() % 12];
    out += (rng() % 12 == 0) ? "\r\n" : " ";
  }
  return out;
}

std::string MakeMail(std::mt19937& rng, int i) {
  std::string m = "From: sender" + std::to_string(i) + "@example.test\r\nTo: john@example.test\r\nSubject: mail " +
                  std::to_string(i) + "\r\nMIME-Version: 1.0\r\n";
  if (i % 3 != 0) {
    m += "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + Words(rng, kMailBytes - m.size() - 60) + "\r\n";
    return m;
  }
  std::string payload = Words(rng, kMailBytes / 2);
  mime::CMfcString encoded;
  mime::EncodeBase64(mime::CMfcString(payload.data(), static_cast<uint32_t>(payload.size())), encoded);
  m += "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n" +
       Words(rng, kMailBytes / 4) + "\r\n--b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
       "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
       std::string(encoded.data(), encoded.length()) + "\r\n--b--\r\n";
  return m;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ScanItem(ods::ItemScanner& scanner, const std::string& text) {
  ComPtr<exchange::cdo::IMessage> message;
  ComPtr<exchange::ado::Stream> stream;
  ComPtr<exchange::cdo::IDataSource> source;
  if (FAILED(exchange::cdo::CreateMessage(exchange::cdo::CLSID_Message, exchange::cdo::IID_IMessage,
                                          message.put_void())) ||
      FAILED(exchange::ado::Stream::Create(&stream)) || FAILED(stream->Open(exchange::ado::adModeReadWrite)) ||
      FAILED(stream->put_Type(exchange::ado::adTypeBinary)) ||
      FAILED(stream->Write(exchange::Variant::FromBytes(std::vector<uint8_t>(text.begin(), text.end())))) ||
      FAILED(message->get_DataSource(source.put())) || FAILED(source->OpenObject(stream.get(), "_Stream")))
    return false;
  uint32_t changed = 0, quarantined = 0;
  return scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, "/MBX/john/Inbox/x", 0, 1,
                                 true) == S_OK &&
         changed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int mails = 10000, threads = 16, rounds = 3;
  if (!velmoran::bench::ParseOptions(argc, argv, {{"--mails", &mails}, {"--threads", &threads}, {"--rounds", &rounds}}))
    return 2;
  char dir[] = "/tmp/velmoran-ods-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 2;
  const std::string root = dir;
  ::setenv("VELMORAN_ROOT", dir, 1);
  int rc = 0;
  {
    // The Maildir.
    const fs::path maildir = fs::path(root) / "Maildir";
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
    std::mt19937 rng(42);
    std::vector<std::string> texts;
    for (int i = 0; i < mails; ++i) {
      texts.push_back(MakeMail(rng, i));
      std::ofstream(maildir / "cur" / (std::to_string(i) + ".eml:2,"), std::ios::binary) << texts.back();
    }
    initLangSupport();
    setUserLanguage(oid::kProductArea, "eng");
    NvLoadLocalisedTexts(kServiceTextRanges);

    test::ScanServerProcess server({NVMA_BINARY, NVMACTL_BINARY, NVAVSD_BINARY}, root + "/server");
    bench::ClamdPeer clamd(root + "/clamd", {CLAMAV_TEST_DATABASE}, threads, 64, true);
    if (!server.Start()) {
      std::fprintf(stderr, "the scan server did not start\n");
      return 1;
    }
    if (!bench::StartOdsScanClient(server.address())) return 1;

    ods::ODSSettingsValues values = ods::test::AllOff();
    values.VirusScanning.Enabled = true;
    values.VirusScanning.AttachmentsToScan = {true, "all", 1, "*"};
    values.ArchiveProcessing.Enabled = true;
    ods::ODSSettingsPtr task(new ods::ODSSettings(values));
    ods::ItemScanEnvironment env;
    env.taskSettings = [task] { return task; };
    ods::ItemScanner scanner(env);
    // Warm-up: the first connection.
    ScanItem(scanner, texts[0]);

    std::atomic<bool> bad{false};
    // One pass of the item scanner over the Maildir, in messages per second.
    auto ours = [&] {
      std::atomic<int> next{0};
      const auto start = Clock::now();
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
          for (int i; (i = next.fetch_add(1)) < mails;)
            if (!ScanItem(scanner, ReadFile(maildir / "cur" / (std::to_string(i) + ".eml:2,")))) bad = true;
        });
      for (auto& t : pool) t.join();
      return mails / std::chrono::duration<double>(Clock::now() - start).count();
    };
    // One clamdscan --multiscan over the same Maildir; 0 when it failed.
    const bool peerReady = clamd.ready() && ::access("/usr/bin/clamdscan", X_OK) == 0;
    auto peer = [&] {
      const std::string command = "/usr/bin/clamdscan --multiscan --no-summary --config-file=" + root +
                                  "/clamd/clamd.conf " + maildir.string() + " >/dev/null 2>&1";
      const auto start = Clock::now();
      const int status = std::system(command.c_str());
      const double rate = mails / std::chrono::duration<double>(Clock::now() - start).count();
      return status == 0 ? rate : 0.0;
    };
    std::printf("%d mails, %d threads on each side, %d paired rounds, %s, load %s\n", mails, threads, rounds,
                bench::kStoreBenchInteraction, bench::LoadAverage().c_str());
    std::vector<double> oursRates, peerRates, ratios;
    for (int r = 0; r < rounds; ++r) {
      double o = 0, p = 0;
      if (r % 2 == 0) {
        o = ours();
        p = peerReady ? peer() : 0;
      } else {
        p = peerReady ? peer() : 0;
        o = ours();
      }
      oursRates.push_back(o);
      if (p > 0) {
        peerRates.push_back(p);
        ratios.push_back(o / p);
      }
      std::printf("round %d: item scanner %.0f msg/s, clamdscan --multiscan %s msg/s\n", r + 1, o,
                  p > 0 ? std::to_string(static_cast<int>(p)).c_str() : "-");
    }
    ods::StopScanClient();
    std::printf("median: item scanner %.0f msg/s%s", bench::Median(oursRates), bad ? " (some scans failed)" : "");
    if (static_cast<int>(ratios.size()) == rounds)
      std::printf(", clamdscan --multiscan %.0f msg/s, ratio %.2f (target >= 1.0)", bench::Median(peerRates),
                  bench::Median(ratios));
    std::printf("; load %s\n", bench::LoadAverage().c_str());
    rc = bad ? 1 : 0;
  }
  fs::remove_all(root);
  return rc;
}
