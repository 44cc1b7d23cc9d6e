// The SMTP sink's own cost on one mail against the same walk in GMime 3, in
// one program and run, on the same mails:
//   sink        the routing sink's scan of a mail as the hook runs it: the
//               content copied once and parsed by the MIME library, the
//               message scanner's whole part walk (last part first, every
//               part decoded, attachment rules by name and real type,
//               winmail.dat opened as a TNEF message and its attachments
//               walked), each object handed to an instant in-process scan
//               answer (clean; it reads the object whole in 64 KB reads, as
//               the scan client does), and the message written back into
//               memory (the hook writes back only a changed mail: this
//               always does, as the peer does);
//   GMime 3     the mail copied into a memory stream and parsed, every leaf
//               part decoded whole into memory, the message written back
//               into memory (gmime_walk.h);
//   sink+client the sink's walk with each object sent through the real scan
//               client to tests/support's scripted scan server answering
//               clean at once over loopback (it runs in this process). It
//               does more than the peer (a scan protocol round trip per
//               object), so it is reported without a ratio.
// The sink does at least the peer's work: on the TNEF mail it also parses
// the TNEF stream and scans its attachments, which GMime does not open.
//
// Mails (built at run time from a fixed seed): a 5 KB text mail, a 1 MB
// base64 attachment, 20 parts in 5 MB, a 2 MB mail whose winmail.dat holds
// three attachments. Settings: the inbound defaults (scanning of all files,
// stripping of disallowed files, real-type recognition on, three nesting
// levels), the file lists filled as below.
//
// Figures per mail and side:
//   p50, p99    latency of one mail over --rounds paired rounds: sink and
//               GMime alternate which goes first, sink+client runs after
//               them; after --warmup rounds that are not counted
//   peak MB     growth of the resident set during one mail: a fresh process
//               per side (this program with --memory) builds the mail, walks
//               it twice, trims the allocator, resets the peak
//               (/proc/self/clear_refs) and walks it once more; the figure is
//               the peak (VmHWM) less the resident set before that walk
//   ratio       GMime p50 / sink p50 (above 1: the sink is faster)
// Then the walk's growth with the size of a pathological mail: for each
// shape (uuencoded blocks of nothing back to back, empty MIME parts, 16
// attached messages of many parts each, a BinHex block whose runs would
// expand it about 95 times) at 1 KB, 10 KB, 100 KB and 1 MB, the
// sink's p50 over --shape-rounds walks, its cost per KB and the growth from
// the size ten times smaller (linear: about 10x; a walk bound by the part
// budget grows less past it, where the rest is scanned whole).
// The machine's load average is printed at the start and the end.
//   sink_walk_bench [--rounds N] [--warmup N] [--shape-rounds N]
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/sink_walk/gmime_walk.h"
#include "bench/support/bench_report.h"
#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"
#include "foundation/text/loaded_texts.h"
#include "mime/codec.h"
#include "mime/ops/message_ops.h"
#include "mime/tests/tnef_build.h"
#include "platform/kobj/kobj.h"
#include "scan-client/filetype/ftr.h"
#include "scan-client/manager/scan_manager.h"
#include "smtp-sink/scanner/message_scanner.h"
#include "smtp-sink/scanner/tests/match_lists.h"
#include "smtp-sink/settings/direction_policy.h"
#include "tests/support/binhex_text.h"
#include "tests/support/scip_script_server.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace velmoran::smtpsink;
namespace mime = velmoran::mime;

// ---- Mails ----

struct Mail {
  const char* name;
  std::string bytes;
};

std::mt19937_64 g_random(20261214);

std::string RandomBytes(size_t n) { return velmoran::bench::RandomBytes(g_random, n); }

std::string Base64(const std::string& bytes) {
  mime::CMfcString encoded;
  mime::EncodeBase64(bytes.data(), bytes.size(), encoded);
  return std::string(encoded.data(), encoded.length());
}

std::string Headers(const char* subject) {
  return std::string("From: sender@example.net\r\nTo: user@example.org\r\nSubject: ") + subject +
         "\r\nDate: Mon, 14 Dec 2026 12:00:00 +0000\r\nMessage-ID: <sink-walk@example.net>\r\nMIME-Version: 1.0\r\n";
}

std::string TextLines(size_t bytes) {
  static const std::string line = "The quick brown fox jumps over the lazy dog 0123456789 abcdefghij\r\n";
  std::string t;
  while (t.size() + line.size() <= bytes) t += line;
  return t;
}

// A multipart/mixed mail: a short text body, then each attachment
// base64-encoded under its name and type.
struct FilePart {
  std::string name;
  std::string type;
  std::string bytes;
};
std::string Multipart(const char* subject, const std::vector<FilePart>& attachments) {
  std::string m = Headers(subject) +
                  "Content-Type: multipart/mixed; boundary=\"=_sink_walk\"\r\n\r\n--=_sink_walk\r\n"
                  "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
                  TextLines(1024);
  for (const FilePart& a : attachments) {
    m += "--=_sink_walk\r\nContent-Type: " + a.type + "; name=\"" + a.name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + a.name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(a.bytes);
  }
  return m + "--=_sink_walk--\r\n";
}

std::vector<Mail> Mails() {
  std::vector<Mail> mails;
  mails.push_back({"text 5 KB",
                   Headers("text") + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + TextLines(5 * 1024 - 250)});
  mails.push_back({"1 MB base64",
                   Multipart("one attachment", {{"report.dat", "application/octet-stream", RandomBytes(768 * 1024)}})});
  // 19 attachments of about 270 KB encoded, and the body: 5 MB.
  static const char* kinds[][2] = {
      {"pdf", "application/pdf"}, {"jpg", "image/jpeg"}, {"dat", "application/octet-stream"}};
  std::vector<FilePart> many;
  for (int i = 0; i < 19; ++i) {
    const auto& k = kinds[i % 3];
    many.push_back({"part-" + std::to_string(i) + "." + k[0], k[1], RandomBytes(200 * 1024)});
  }
  mails.push_back({"20 parts 5 MB", Multipart("twenty parts", many)});
  // winmail.dat with three attachments of 480 KB: 2 MB encoded.
  namespace tnef = velmoran::mime::testing;
  std::string records = tnef::Record(1, 0x00089006, std::string("\0\0\1\0", 4)) +
                        tnef::Record(1, 0x00018004, std::string("Three attachments") + '\0');
  for (int i = 0; i < 3; ++i)
    records += tnef::Attachment("sheet-" + std::to_string(i) + ".xls", RandomBytes(480 * 1024));
  mails.push_back({"TNEF 2 MB", Multipart("tnef", {{"winmail.dat", "application/ms-tnef", tnef::Stream(records)}})});
  return mails;
}

// Pathological shapes of about `bytes` bytes (the budget of the MIME
// library's parts is 10,000 in one mail).
std::string UuBlocks(size_t bytes) {
  std::string m = Headers("uu blocks") + "\r\n";
  while (m.size() < bytes) m += "begin 644 a.exe\r\n`\r\nend\r\n";
  return m;
}
std::string EmptyParts(size_t bytes) {
  std::string m = Headers("parts") + "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  while (m.size() + 6 < bytes) m += "--b\r\n\r\nx\r\n";
  return m + "--b--\r\n";
}
std::string AttachedMessages(size_t bytes) {
  std::string inner = "Subject: inner\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n";
  while ((inner.size() + 40) * 16 < bytes) inner += "--c\r\n\r\nx\r\n";
  inner += "--c--\r\n";
  std::string m = Headers("attached") + "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int i = 0; i < 16; ++i) m += "--b\r\nContent-Type: message/rfc822\r\n\r\n" + inner;
  return m + "--b--\r\n";
}

// A BinHex block whose runs would expand it about 95 times (a header, then
// one byte repeated 255 times per run marker): it is not decoded.
std::string BinHexRuns(size_t bytes) {
  const size_t runs = bytes * 3 / 8;
  std::string raw = std::string(
                        "\x05"
                        "a.exe\0TEXTttxt\0\0",
                        17) +
                    velmoran::test::BinHexBe32(static_cast<uint32_t>(1 + 254 * runs)) + velmoran::test::BinHexBe32(0) +
                    "ccz";
  for (size_t i = 0; i < runs; ++i) raw += "\x90\xFF";
  return Headers("hqx") + "\r\nsee the file\r\n" + velmoran::test::HqxText(raw + std::string(4, '\0'));
}

struct Shape {
  const char* name;
  std::string (*make)(size_t bytes);
};
const Shape kShapes[] = {
    {"uu blocks", UuBlocks},
    {"MIME parts", EmptyParts},
    {"16 attached", AttachedMessages},
    {"BinHex runs", BinHexRuns},
};

// ---- The sink ----

// The inbound defaults as the settings store makes them, with the file
// lists the walk consults filled in.
void InboundDefaults(DirectionSettings& s) {
  using test::Patterns;
  s.stripAttachments = true;
  s.AttachFilteringSettings.AttachmentsToStrip =
      Patterns(kDisallowedFilesList, "*.exe\n*.com\n*.pif\n*.scr\n*.vbs\n*.bat\n");
  s.actionOnDisallowedAttachments = 1;
  s.quarantineStrippedAttachments = true;
  s.stripAttachmentsAdminNotification = 1;
  s.virusScan = true;
  s.virusScanHeuristic = true;
  s.VirusScanning.AttachmentsToScan = Patterns("All Files", "*\n");
  s.virusScanActionOnInfection = 1;
  s.virusScanQuarantineInfected = true;
  s.VirusScanning.QuarantineExclusions = Patterns(kMassMailerWormsList, "W32/Sober*\n");
  s.virusScanAdminNotification = 1;
  s.virusScanInsideArchive = true;
  s.ArchiveProcessing.AttachmentsToScan = Patterns(kUnsafeFilesList, "*.exe\n*.com\n*.doc\n*.xls\n");
  s.maxArchiveNestedLevel = 3;
  s.actionOnArchivesExceededNestLevels = 1;
  s.actionOnPwdProtectedArchives = 1;
  s.quarantineDroppedArchives = true;
  s.proactiveVirusThreatDetection = true;
  s.useFileTypeRecognition = true;
  s.maxMailNestedLevel = 3;
  s.actionOnMalformedMails = 1;
  s.actionOnMailsExceededNestLevels = 1;
  s.quarantineProblematicMails = true;
  s.graywareScan = true;
  s.actionOnGrayware = 2;
  s.quarantineGrayware = true;
}

struct Scanned {
  unsigned long objects = 0;
  unsigned long long bytes = 0;
};
Scanned g_scanned;

// The instant in-process answer: clean, after reading the object whole.
HRESULT InstantClean(velmoran::scanclient::SM_CONTEXT_IF* context, HANDLE, int32_t* result, std::string* text) {
  static std::vector<char> buffer(64 * 1024);
  uint32_t flags1 = 0, flags2 = 0;
  context->GetScanFlags(&flags1, &flags2);
  (void)context->GetScanOptions();
  uint32_t offset = 0, read = 0;
  while (SUCCEEDED(context->ReadStream(offset, buffer.data(), static_cast<uint32_t>(buffer.size()), &read)) &&
         read > 0) {
    offset += read;
  }
  ++g_scanned.objects;
  g_scanned.bytes += offset;
  *result = verdict::kClean;
  text->clear();
  return S_OK;
}

class Sink {
 public:
  explicit Sink(bool inProcess) {
    InboundDefaults(m_settings);
    m_scanSettings.settings = &m_settings;
    m_scanSettings.scanCall = inProcess ? &InstantClean : nullptr;
    m_stop = plat::CreateEvent(true, false);
  }
  ~Sink() { plat::CloseHandle(m_stop); }

  // One mail as the hook scans it; false unless it was delivered unchanged.
  // The written-back message is left in `out`.
  bool Walk(const std::string& mail, std::string& out) {
    const mime::CMfcString text(mail.data(), static_cast<uint32_t>(mail.size()));
    mime::MessageHolder message(mime::NewMessage(text));
    if (message.Get() == nullptr) return false;
    MessageScanSummary summary;
    NVMessageScanner scanner(message.Get(), 0, &m_scanSettings, &summary, m_stop, nullptr, nullptr);
    bool changed = false;
    const int action = scanner.scan(changed);
    const mime::CMfcString& written = message.Get()->AsString();
    out.assign(written.data(), written.length());
    return action == kScanDeliver && !changed;
  }

 private:
  test::BlankDirection m_settings;
  MessageScanSettings m_scanSettings;
  HANDLE m_stop = nullptr;
};

// ---- Sides ----

enum Side { kSinkInProcess = 0, kGmime = 1, kSinkClient = 2, kSides = 3 };
const char* const kSideNames[kSides] = {"sink", "GMime 3", "sink+client"};

// What every process sets up: a scratch root, the texts, the type database,
// GMime.
struct Process {
  Process() {
    if (root.empty()) std::exit(2);
    setenv("VELMORAN_ROOT", root.path().c_str(), 1);
    if (!initLangSupport() || !setUserLanguage(velmoran::oid::kProductArea, "eng") ||
        !NvLoadLocalisedTexts(kServiceTextRanges))
      std::fprintf(stderr, "warning: the localised texts were not loaded\n");
    if (!velmoran::scanclient::ftr_initialize() ||
        !velmoran::scanclient::ftr_updateMagicDatabase(SINK_WALK_TYPE_DATABASE))
      std::fprintf(stderr, "warning: no type database: real types are not recognised\n");
    GmimeWalkInit();
  }
  velmoran::test::TempFolder root{"velmoran-sink-walk"};
};

bool StartScanClient(const std::string& server) {
  velmoran::scanclient::ZBSM_INIT_PARAMS p;
  p.clientType = 2;
  p.servers = server.c_str();
  p.defaultService = velmoran::scanclient::kDefaultService;
  p.connectionTimeoutSec = 10;
  p.reconnectIntervalSec = 1;
  return velmoran::scanclient::zbsm_Init(&p) == S_OK;
}

// One walk of the mail by the side; false when it failed.
class Walker {
 public:
  bool Walk(Side side, const std::string& mail) {
    if (side == kGmime) {
      GmimeWalkFigures f;
      return GmimeWalk(mail.data(), mail.size(), 0, &f) == 0;
    }
    // A fresh buffer for the written-back mail, as GMime's is.
    std::string out;
    return (side == kSinkInProcess ? m_inProcess : m_client).Walk(mail, out);
  }

 private:
  Sink m_inProcess{true};
  Sink m_client{false};
};

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return -1;
}

// --memory MAIL SIDE SERVER: the peak growth of one walk in this fresh
// process, printed in KB.
int MeasureMemory(size_t mailIndex, Side side, const std::string& server) {
  Process process;
  const std::vector<Mail> mails = Mails();
  if (mailIndex >= mails.size() || (side == kSinkClient && !StartScanClient(server))) return 2;
  const std::string& mail = mails[mailIndex].bytes;
  Walker walker;
  if (!walker.Walk(side, mail) || !walker.Walk(side, mail)) return 3;
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKb("VmRSS:");
  if (!walker.Walk(side, mail)) return 3;
  std::printf("%ld\n", StatusKb("VmHWM:") - before);
  if (side == kSinkClient) velmoran::scanclient::zbsm_Destroy();
  return 0;
}

// The peak growth of one walk in a fresh process, in KB; negative when it
// could not be measured.
long PeakKb(size_t mailIndex, Side side, const std::string& server) {
  const std::string command = "/proc/" + std::to_string(getpid()) + "/exe --memory " + std::to_string(mailIndex) + " " +
                              std::to_string(side) + " " + server;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  long kb = -1;
  if (std::fscanf(p, "%ld", &kb) != 1) kb = -1;
  const int rc = pclose(p);
  return rc == 0 ? kb : -1;
}

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--memory") == 0)
    return MeasureMemory(std::strtoul(argv[2], nullptr, 10), static_cast<Side>(std::atoi(argv[3])), argv[4]);
  int rounds = 200, warmup = 5, shapeRounds = 5;
  if (!velmoran::bench::ParseOptions(argc, argv,
                                     {{"--rounds", &rounds}, {"--warmup", &warmup, 0}, {"--shape-rounds", &shapeRounds}}))
    return 2;
  std::printf("load average at start: %s\n", velmoran::bench::LoadAverage().c_str());
  Process process;
  velmoran::test::ScipScriptServer server(
      [](const velmoran::test::ScriptedRequest&) { return velmoran::test::ScriptedReply{}; });
  const std::vector<Mail> mails = Mails();

  // Memory first, each side in a process of its own.
  std::vector<std::vector<long>> peak(mails.size(), std::vector<long>(kSides));
  for (size_t m = 0; m < mails.size(); ++m)
    for (int s = 0; s < kSides; ++s) peak[m][s] = PeakKb(m, static_cast<Side>(s), server.address());

  if (!StartScanClient(server.address())) {
    std::fprintf(stderr, "the scan client did not start\n");
    return 1;
  }
  Walker walker;
  Sink check(true);
  std::printf(
      "%d paired rounds per mail after %d warm-up rounds; latency in ms, peak = resident growth during one mail\n",
      rounds, warmup);
  std::printf("%-14s %9s  %-12s %8s %8s %8s  %s\n", "mail", "bytes", "side", "p50", "p99", "peak KB", "work");
  for (size_t m = 0; m < mails.size(); ++m) {
    const std::string& mail = mails[m].bytes;
    // What each side does with the mail, checked once.
    std::string out;
    g_scanned = {};
    const bool sinkOk = check.Walk(mail, out);
    const bool sinkSame = out == mail;
    const Scanned scanned = g_scanned;
    GmimeWalkFigures peer{};
    const bool peerOk = GmimeWalk(mail.data(), mail.size(), 1, &peer) == 0;
    if (!sinkOk || !peerOk) {
      std::printf("%s: a side failed (sink %d, GMime %d)\n", mails[m].name, sinkOk, peerOk);
      return 1;
    }
    std::vector<std::vector<double>> ms(kSides);
    for (int r = -warmup; r < rounds; ++r) {
      const Side first = r % 2 == 0 ? kSinkInProcess : kGmime;
      const Side order[kSides] = {first, first == kGmime ? kSinkInProcess : kGmime, kSinkClient};
      for (Side s : order) {
        const double t0 = NowMs();
        if (!walker.Walk(s, mail)) {
          std::printf("%s: %s failed\n", mails[m].name, kSideNames[s]);
          return 1;
        }
        if (r >= 0) ms[s].push_back(NowMs() - t0);
      }
    }
    char work[kSides][160];
    std::snprintf(work[kSinkInProcess], sizeof work[0], "%lu object(s) scanned, %.2f MB; written back %s",
                  scanned.objects, static_cast<double>(scanned.bytes) / 1e6, sinkSame ? "identical" : "DIFFERENT");
    std::snprintf(work[kGmime], sizeof work[0], "%lu leaf part(s) decoded, %.2f MB; written back %s", peer.leaves,
                  static_cast<double>(peer.decoded) / 1e6, peer.identical ? "identical" : "DIFFERENT");
    std::snprintf(work[kSinkClient], sizeof work[0], "the sink's walk plus a scan round trip per object");
    for (int s = 0; s < kSides; ++s) {
      const std::string bytes = s == 0 ? std::to_string(mail.size()) : "";
      std::printf("%-14s %9s  %-12s %8.3f %8.3f %8ld  %s\n", s == 0 ? mails[m].name : "", bytes.c_str(), kSideNames[s],
                  velmoran::bench::Percentile(ms[s], 0.5), velmoran::bench::Percentile(ms[s], 0.99), peak[m][s],
                  work[s]);
    }
    const double ratio =
        velmoran::bench::Percentile(ms[kGmime], 0.5) / velmoran::bench::Percentile(ms[kSinkInProcess], 0.5);
    std::printf(
        "%-14s ratio GMime/sink p50 %.2fx (target 1.5x: %s); sink+client: no ratio, it does more than the peer\n", "",
        ratio, ratio >= 1.5 ? "met" : "MISSED");
  }
  // Growth with the size of pathological mails, the sink alone.
  std::printf("\nthe sink's walk of pathological mails by size, p50 of %d walks after one unmeasured\n", shapeRounds);
  std::printf("%-12s %9s %10s %10s %8s  %s\n", "shape", "bytes", "p50 ms", "us/KB", "growth", "work");
  for (const Shape& shape : kShapes) {
    double previous = 0;
    for (size_t size : {size_t{1} << 10, size_t{10} << 10, size_t{100} << 10, size_t{1} << 20}) {
      const std::string mail = shape.make(size);
      std::string out;
      g_scanned = {};
      check.Walk(mail, out);
      const Scanned scanned = g_scanned;
      std::vector<double> ms;
      for (int r = 0; r < shapeRounds; ++r) {
        const double t0 = NowMs();
        check.Walk(mail, out);
        ms.push_back(NowMs() - t0);
      }
      const double p50 = velmoran::bench::Percentile(ms, 0.5);
      char growth[16] = "";
      if (previous > 0) std::snprintf(growth, sizeof growth, "%.1fx", p50 / previous);
      std::printf("%-12s %9zu %10.3f %10.2f %8s  %lu object(s) scanned, %.2f MB\n", size == 1024 ? shape.name : "",
                  mail.size(), p50, p50 * 1000.0 / (static_cast<double>(mail.size()) / 1024.0), growth,
                  scanned.objects, static_cast<double>(scanned.bytes) / 1e6);
      previous = p50;
    }
  }
  std::printf("load average at end: %s\n", velmoran::bench::LoadAverage().c_str());
  velmoran::scanclient::zbsm_Destroy();
  return 0;
}
