// nvavsd's scratch folder and memory under unpacking bombs beside clean
// archives: each set sends `bombs` bombs and as many clean archives at once,
// over SCIP network mode, each on a connection of its own.
//
//   bombs_bench [--bombs=6] [--megabytes=300] [--root=DIR]
//
// Sets:
//   gzip mails  mails with a gzip of `megabytes` MB of zeros attached, with
//               the scanners' whole-mail options (max-nested-mime 0), so
//               that libclamav unpacks them into its scratch folder
//   PDFs        PDFs whose one FlateDecode stream inflates to `megabytes` MB
//               of zeros, which libclamav inflates in memory
// Printed per set: how many answers of each kind came, the time to the last
// one, the scratch folder's peak use (sampled every millisecond through the
// server's own mounts) and the server's peak resident size (VmHWM, reset
// before the set). The server runs on its defaults (10 transactions at once)
// under a machine root of its own (below --root, else /tmp).
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/scan/protocol/scip_messages.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scan_server_process.h"
#include "tests/support/scip/scip_test_client.h"

namespace {

namespace fs = std::filesystem;
namespace fx = velmoran::containers::test;
namespace scip = nvavsd::scip;
using nvavsd::test::Bytes;
using nvavsd::test::Get16;
using nvavsd::test::RawClient;

struct Options {
  int bombs = 6;
  uint64_t megabytes = 300;
  std::string root = "/tmp";
};

struct Object {
  std::string bytes;
  std::string name;
  std::string options;  // the connection's default option string
};

// The next message that is not a settings notification; empty when none came.
Bytes ReadAnswer(RawClient& c) {
  Bytes m = c.read(600000);
  while (m.size() >= 8 && Get16(m, 6) == static_cast<uint16_t>(scip::MessageId::ContextChangeNotification))
    m = c.read(600000);
  return m;
}

// One object over a connection of its own: "<code> <text>", or why none came.
std::string ScanOnce(uint16_t port, uint32_t tid, const Object& o) {
  RawClient c(port);
  if (!c.ok() || !c.send(nvavsd::test::Interaction(0x106, 1, "bombs", o.options)) || c.read().size() < 14)
    return "no interaction";
  c.send(nvavsd::test::Validation(0x106, tid, scip::kReturnNever, o.name));
  const Bytes resp = ReadAnswer(c);
  if (resp.size() != scip::kValidationResponseLength || Get16(resp, 14) != scip::kValidationAccepted) return "refused";
  const int data = velmoran::test::ConnectLoopback(static_cast<uint16_t>(resp.at(20) | resp.at(21) << 8));
  if (data < 0) return "no data connection";
  for (size_t off = 0; off < o.bytes.size();) {
    const ssize_t w = ::send(data, o.bytes.data() + off, o.bytes.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::shutdown(data, SHUT_WR);
  const Bytes result = ReadAnswer(c);
  ::close(data);
  if (result.size() < 18 || Get16(result, 6) != static_cast<uint16_t>(scip::MessageId::ValidationResult))
    return "no result";
  const uint16_t n = Get16(result, 16);
  const std::string text =
      n > 0 && result.size() >= 18u + n ? std::string(result.begin() + 18, result.begin() + 18 + n - 1) : "";
  return std::to_string(Get16(result, 14)) + " " + text;
}

long PeakRssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    long kb = 0;
    if (key == "VmHWM:" && status >> kb) return kb;
  }
  return -1;
}

void ResetPeakRss(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

void RunSet(const char* what, uint16_t port, pid_t pid, const fs::path& scratch, const std::vector<Object>& objects) {
  ResetPeakRss(pid);
  std::atomic<bool> running{true};
  std::atomic<uint64_t> peak{0};
  std::thread sampler([&] {
    while (running) {
      struct statvfs v {};
      if (::statvfs(scratch.c_str(), &v) == 0)
        peak = std::max<uint64_t>(peak, static_cast<uint64_t>(v.f_blocks - v.f_bfree) * v.f_frsize);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::string>> answers;
  for (size_t i = 0; i < objects.size(); ++i)
    answers.push_back(
        std::async(std::launch::async, ScanOnce, port, static_cast<uint32_t>(i + 1), std::cref(objects[i])));
  std::map<std::string, int> counts;
  for (auto& a : answers) ++counts[a.get()];
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  running = false;
  sampler.join();
  std::printf("%s: %zu objects in %.1f s; scratch folder at most %llu MB; peak resident size %ld MB\n", what,
              objects.size(), seconds, static_cast<unsigned long long>(peak.load() >> 20), PeakRssKb(pid) >> 10);
  for (const auto& [answer, n] : counts) std::printf("  %3d x %s\n", n, answer.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--bombs=", 0) == 0)
      o.bombs = std::max(1, std::atoi(a.c_str() + 8));
    else if (a.rfind("--megabytes=", 0) == 0)
      o.megabytes = std::max(1, std::atoi(a.c_str() + 12));
    else if (a.rfind("--root=", 0) == 0)
      o.root = a.substr(7);
    else {
      std::fprintf(stderr, "usage: bombs_bench [--bombs=6] [--megabytes=300] [--root=DIR]\n");
      return 2;
    }
  }
  const fs::path root = fs::path(o.root) / ("bombs_bench." + std::to_string(::getpid()));
  ::setenv("VELMORAN_ROOT", root.c_str(), 1);
  int rc = 0;
  {
    velmoran::test::ScanServerProcess server({BOMBS_NVMA, BOMBS_NVMACTL, BOMBS_NVAVSD}, root);
    if (!server.Start()) {
      std::fprintf(stderr, "nvavsd did not start\n");
      rc = 1;
    } else {
      const pid_t pid = server.serverPid();
      // The folder as the server sees it, below its own mounts.
      const fs::path scratch = fs::path("/proc/" + std::to_string(pid) + "/root") /
                               (root / "tmp" / ("engine-scratch." + std::to_string(pid))).relative_path();
      const uint64_t bytes = o.megabytes << 20;
      const std::vector<std::pair<const char*, Object>> kinds = {
          {"gzip mails",
           {fx::MailWithAttachment("zeros.gz", fx::GzipOfZeros(bytes)), "bomb.eml", "-max-nested-mime=0"}},
          {"PDFs", {fx::PdfWithFlateZeros(bytes), "bomb.pdf", ""}},
      };
      for (const auto& [what, bomb] : kinds) {
        std::vector<Object> objects;
        for (int i = 0; i < o.bombs; ++i) {
          objects.push_back(bomb);
          const std::string text = "clean archive " + std::to_string(i) + "\n";
          objects.push_back({fx::Zip({{"notes.txt", text}}), "clean.zip", ""});
        }
        RunSet(what, server.port(), pid, scratch, objects);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
