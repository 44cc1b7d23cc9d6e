// mime_parse FILE|DIR... [--repeat N] [--quiet]
// mime_parse --structure FILE...   prints each message's part tree
// mime_parse --build OUT           writes a multipart message built the way
//                                  the quarantine release builds one
// Parses each message, walks every part, decodes every body (base64,
// quoted-printable, uu/xx, BinHex), writes the message back and tells per
// file whether the output equals the input; then MB/s, messages/s and the
// peak memory. Output lines are "key=value" so run_parse.sh can read them.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mime/binhex.h"
#include "mime/body.h"
#include "mime/codec.h"
#include "mime/message.h"

using namespace velmoran::mime;
namespace fs = std::filesystem;

namespace {

long PeakRssKb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

long CurrentRssKb() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Reads a file straight into one CMfcString buffer (no second copy).
bool ReadFile(const std::string& path, CMfcString& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  if (n < 0 || n > 0x7FFFFFF0L) {
    std::fclose(f);
    return false;
  }
  char* buf = new char[static_cast<size_t>(n) + 1];
  const size_t got = std::fread(buf, 1, static_cast<size_t>(n), f);
  std::fclose(f);
  out = CMfcString(buf, static_cast<uint32_t>(n) + 1, 0, static_cast<uint32_t>(got));
  return true;
}

struct Stats {
  uint64_t decodedBytes = 0;
  uint64_t parts = 0;
};

std::string S(const CMfcString& s) { return std::string(s.data(), s.length()); }

void DecodeLeaf(CMfcEntity* e, Stats& st) {
  CMfcHeaders* h = e->Headers();
  CMfcString out;
  const int32_t cte = h->HasContentTransferEncoding() ? h->ContentTransferEncoding()->AsEnum() : 0;
  const CMfcString& body = e->Body()->AsString();
  switch (cte) {
    case kCteBase64: DecodeBase64(body, out); break;
    case kCteQuotedPrintable: DecodeQuotedPrintable(body, out); break;
    case kCteUuencode: UudecodeString(body, out, 2, 1); break;
    case kCteBinhex: DecodeBinHex(body, out, false); break;
    default:
      st.decodedBytes += body.length();  // identity encodings
      if (e->BodyKind() == kBodySegments) {
        for (CMfcUUBodyPart* s = e->Body()->FirstUUPart(); s; s = s->Next()) {
          if (s->Kind() == kSegBinHex) DecodeBinHex(s->AsString(), out, false);
          else if (s->Kind() != kSegPlain) UudecodeString(s->AsString(), out, 2, 0);
          else continue;
          st.decodedBytes += out.length();
        }
      }
      return;
  }
  st.decodedBytes += out.length();
}

void Walk(CMfcEntity* root, Stats& st) {
  std::vector<CMfcEntity*> todo{root};
  while (!todo.empty()) {
    CMfcEntity* e = todo.back();
    todo.pop_back();
    ++st.parts;
    const int32_t kind = e->BodyKind();
    if (kind == kBodyMultipart || kind == kBodyMessage) {
      for (int32_t i = e->PartCount() - 1; i >= 0; --i)
        if (auto* c = dynamic_cast<CMfcEntity*>(e->PartAt(i))) todo.push_back(c);
      continue;
    }
    DecodeLeaf(e, st);
  }
}

// Compares what WriteTo writes with the input as it streams, so the check
// needs no second copy of the message.
struct CompareSink {
  const char* data;
  size_t size;
  size_t at = 0;
  bool same = true;
};

ssize_t SinkWrite(void* cookie, const char* buf, size_t n) {
  auto* s = static_cast<CompareSink*>(cookie);
  if (s->at + n > s->size || std::memcmp(s->data + s->at, buf, n) != 0) s->same = false;
  s->at += n;
  return static_cast<ssize_t>(n);
}

bool WriteBackIdentical(CMfcMessage& m, const CMfcString& input) {
  CompareSink sink{input.data(), input.length()};
  cookie_io_functions_t io{nullptr, SinkWrite, nullptr, nullptr};
  FILE* f = fopencookie(&sink, "w", io);
  if (!f) return false;
  std::setvbuf(f, nullptr, _IONBF, 0);
  const bool ok = m.WriteTo(f);
  std::fclose(f);
  return ok && sink.same && sink.at == input.length();
}

void Collect(const std::string& arg, std::vector<std::string>& files) {
  std::error_code ec;
  if (fs::is_directory(arg, ec)) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(arg, ec))
      if (e.is_regular_file()) found.push_back(e.path().string());
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  } else {
    files.push_back(arg);
  }
}

// depth:type/subtype; for every entity, in document order.
void PrintStructure(CMfcEntity* e, int depth) {
  std::string t(S(e->MediaTypeStr()));
  if (t.empty()) t = "text/plain";
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::printf("%d:%s;", depth, t.c_str());
  const int32_t kind = e->BodyKind();
  if (kind != kBodyMultipart && kind != kBodyMessage) return;
  for (int32_t i = 0; i < e->PartCount(); ++i)
    if (auto* c = dynamic_cast<CMfcEntity*>(e->PartAt(i))) PrintStructure(c, depth + 1);
}

int Build(const char* out) {
  CMfcMultipartMessage mm;
  mm.SetAutomaticFields();
  mm.SetFrom("Quarantine <quarantine@example.com>");
  mm.SetTo("user@example.com");
  mm.SetSubject("Released message");
  mm.SetDate(1700000000);
  CMfcMultipartBodyPart text;
  CMfcString qp;
  EncodeQuotedPrintable("The released message is attached.\r\nFrom the quarantine.\r\n", qp);
  text.SetCte(kCteQuotedPrintable);
  text.SetBody(qp);
  mm.SetBodyPart(0, text);
  CMfcMultipartBodyPart item;
  item.SetContentType("message/rfc822");
  item.SetDispositionStr("attachment; filename=\"original.eml\"");
  item.SetBody("Subject: original\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
               "--alt\r\nContent-Type: text/plain\r\n\r\nhello\r\n--alt\r\n"
               "Content-Type: text/html\r\n\r\n<p>hello</p>\r\n--alt--\r\n");
  mm.SetBodyPart(1, item);
  CMfcMultipartBodyPart bin;
  bin.SetType(kTypeApplication);
  bin.SetSubtype(kSubOctetStream);
  bin.SetCte(kCteBase64);
  bin.SetDispositionStr("attachment; filename=\"data.bin\"");
  std::string raw(3000, '\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 31);
  CMfcString b64;
  EncodeBase64(CMfcString(raw.data(), static_cast<uint32_t>(raw.size())), b64);
  bin.SetBody(b64);
  mm.SetBodyPart(2, bin);
  return mm.Message()->WriteToFile(out, "wb") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && !std::strcmp(argv[1], "--build")) return Build(argv[2]);
  if (argc >= 3 && !std::strcmp(argv[1], "--structure")) {
    for (int i = 2; i < argc; ++i) {
      CMfcString input;
      if (!ReadFile(argv[i], input)) return 1;
      CMfcMessage m(input, nullptr);
      PrintStructure(&m, 0);
      std::printf("\n");
    }
    return 0;
  }
  std::vector<std::string> files;
  int repeat = 1;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--quiet")) quiet = true;
    else Collect(argv[i], files);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: mime_parse FILE|DIR... [--repeat N] [--quiet]\n");
    return 2;
  }
  // Large buffers are kept by the allocator between messages instead of
  // being mapped afresh each time: page faults on fresh mappings cost more
  // here than the decoding. Both programs use the same setting.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const long baseline = CurrentRssKb();
  uint64_t bytes = 0, messages = 0, largest = 0, different = 0;
  Stats st;
  double seconds = 0;
  for (const auto& path : files) {
    CMfcString input;
    if (!ReadFile(path, input)) {
      std::printf("%s: unreadable\n", path.c_str());
      continue;
    }
    if (input.length() > largest) largest = input.length();
    bool identical = true;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < repeat; ++r) {
      CMfcMessage m(input, nullptr);
      Walk(&m, st);
      identical = WriteBackIdentical(m, input) && identical;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += static_cast<uint64_t>(input.length()) * repeat;
    messages += repeat;
    if (!identical) ++different;
    if (!quiet || !identical) std::printf("%s: %s\n", path.c_str(), identical ? "identical" : "DIFFERENT");
  }
  const long peakKb = PeakRssKb() - baseline;
  std::printf("files=%zu different=%llu parts=%llu decoded_bytes=%llu\n", files.size(),
              static_cast<unsigned long long>(different), static_cast<unsigned long long>(st.parts),
              static_cast<unsigned long long>(st.decodedBytes));
  std::printf("MB_per_s=%.1f messages_per_s=%.1f seconds=%.3f\n",
              seconds > 0 ? bytes / 1e6 / seconds : 0.0, seconds > 0 ? messages / seconds : 0.0,
              seconds);
  std::printf("peak_rss_over_baseline_kb=%ld largest_message_kb=%llu memory_ratio=%.2f\n", peakKb,
              static_cast<unsigned long long>(largest / 1024),
              largest ? static_cast<double>(peakKb) * 1024.0 / static_cast<double>(largest) : 0.0);
  return different ? 1 : 0;
}
