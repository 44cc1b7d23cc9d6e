// mime_parse FILE|DIR... [--repeat N] [--quiet]
// mime_parse --structure FILE...   prints each message's part tree
// mime_parse --build OUT           writes a multipart message built the way
//                                  the quarantine release builds one
// Parses each message, walks its parts, decodes every leaf, writes the
// message back into memory and tells per file whether the output equals the
// input; then MB/s, messages/s and the peak memory. Output lines are
// "key=value" so run_parse.sh can read them.
//
// The walk is the one gmime_parse and py_parse.py make, so that the three
// do the same work: a part whose Content-Type says multipart/* is walked
// into its parts; one that says message/rfc822 into the message it holds;
// every other part is a leaf whose content is decoded by its
// Content-Transfer-Encoding (base64, quoted-printable, x-uuencode; any other
// encoding is counted as it stands).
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
    default:
      st.decodedBytes += body.length();  // any other encoding as it stands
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
    CMfcHeaders* h = e->Headers();
    const bool typed = h->HasContentType();
    const int32_t type = typed ? h->ContentType()->Type() : kTypeNone;
    if (type == kTypeMultipart) {
      for (int32_t i = e->Body()->PartCount() - 1; i >= 0; --i)
        if (CMfcBodyPart* c = e->Body()->BodyPartAt(i)) todo.push_back(c);
      continue;
    }
    if (type == kTypeMessage && h->ContentType()->Subtype() == kSubRfc822) {
      if (e->BodyKind() == kBodyMessage && e->Body()->Message()) todo.push_back(e->Body()->Message());
      continue;
    }
    DecodeLeaf(e, st);
  }
}

// Writes the message back into memory, as the peers do, and compares.
bool WriteBackIdentical(CMfcMessage& m, const CMfcString& input) {
  CMfcString out;
  out.reserve(m.Length());
  m.AppendTo(out);
  return out == input;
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
