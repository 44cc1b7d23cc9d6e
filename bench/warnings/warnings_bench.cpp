// The MIME warning the sink sends around a mail it warns about, against
// GMime 3 composing the same multipart, in one program and run, on the same
// mails (built at run time from a fixed seed): a 5 KB text mail, 1 MB and
// 10 MB multipart mails with base64 attachments.
//
// Both sides build the same message from the same texts: the warned mail's
// addressing and routing fields copied in order (kWarningCopiedFields), From
// and Subject as UTF-8 text written as RFC 2047 words, multipart/mixed with
// a base64 UTF-8 text/plain part and the warned mail as a message/rfc822
// attachment, written into memory with CRLF line ends (ours: CreateMimeWarn,
// then AsString, the bytes that would be sent; GMime: gmime_warn.h).
//
// Rows per mail:
//   parse+compose  from the warned mail's bytes: parsed as far as GMime's
//                  parser goes (ours: NewMessage, then a walk that parses
//                  every entity's header fields whole and every multipart
//                  and message/rfc822 body into its parts, down to the
//                  leaves, whose contents neither side opens), the warning
//                  composed and written, everything freed;
//   deep+compose   the same with our Parse(true) in place of the walk: it
//                  also opens every leaf body (a non-text body is parsed as
//                  an entity of its own, a plain-text body is cut at
//                  uuencoded sections), work GMime does not do, so GMime's
//                  figure is that of parse+compose and no ratio is printed;
//   compose        the warned mail parsed before the clock starts on both
//                  sides: only the warning composed, written and freed.
// Our parse is lazy and a parsed, unchanged mail is written back as it was
// read; GMime writes a parsed message back from its parts.
//
// Figures: the median over --rounds paired rounds (which side goes first
// alternates each round) of the time of one warning, each sample repeating
// the work over about 20 MB of warned mail; ratio = GMime / ours (above 1:
// ours is faster; the target is 1.5). The machine's load average is printed
// at the start and the end.
//   warnings_bench [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_report.h"
#include "bench/warnings/gmime_warn.h"
#include "mime/codec.h"
#include "mime/ops/message_ops.h"
#include "smtp-sink/scanner/warning_message.h"

namespace {

namespace mime = velmoran::mime;
namespace sink = velmoran::smtpsink;
using Clock = std::chrono::steady_clock;

constexpr size_t kSampleBytes = 20u << 20;

const char kFrom[] = "Velmoran Mail Security <postmaster@example.org>";
const char kSubject[] = "Warnung: Virus in \xC2\xABQuarterly report\xC2\xBB entfernt";
const char kBody[] =
    "The mail below contained a virus. The infected attachment was removed;\r\n"
    "the rest of the mail is attached to this warning as it was sent.\r\n\r\n"
    "  Sender:     sender@example.net\r\n"
    "  Subject:    Quarterly report\r\n"
    "  Attachment: report.dat\r\n"
    "  Virus:      Eicar-Test-Signature\r\n"
    "  Action:     removed\r\n\r\n"
    "Die Nachricht enthielt einen Virus; der infizierte Anhang wurde entfernt.\r\n"
    "Bei Fragen wenden Sie sich bitte an Ihren Administrator \xE2\x80\x93 "
    "postmaster@example.org.\r\n";

volatile size_t g_sink = 0;

struct Mail {
  const char* name;
  std::string bytes;
};

std::mt19937_64 g_random(20261214);

std::string RandomBytes(size_t n) { return velmoran::bench::RandomBytes(g_random, n); }

std::string Headers(const char* subject) {
  return std::string(
             "Return-Path: <sender@example.net>\r\nFrom: Sam Sender <sender@example.net>\r\n"
             "To: user@example.org, Other User <other@example.org>\r\nCc: team@example.org\r\n"
             "Reply-To: sender@example.net\r\nSubject: ") +
         subject +
         "\r\nDate: Mon, 14 Dec 2026 12:00:00 +0000\r\nMessage-ID: <warned-mail@example.net>\r\nMIME-Version: 1.0\r\n";
}

std::string TextLines(size_t bytes) {
  static const std::string line = "The quick brown fox jumps over the lazy dog 0123456789 abcdefghij\r\n";
  std::string t;
  while (t.size() + line.size() <= bytes) t += line;
  return t;
}

// multipart/mixed: a text body, then `count` base64 attachments of `raw`
// bytes each.
std::string Multipart(const char* subject, int count, size_t raw) {
  std::string m = Headers(subject) +
                  "Content-Type: multipart/mixed; boundary=\"=_warned\"\r\n\r\n--=_warned\r\n"
                  "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
                  TextLines(2048);
  for (int i = 0; i < count; ++i) {
    const std::string name = "report-" + std::to_string(i) + ".dat";
    const std::string bytes = RandomBytes(raw);
    mime::CMfcString encoded;
    mime::EncodeBase64(bytes.data(), bytes.size(), encoded);
    m += "--=_warned\r\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + std::string(encoded.data(), encoded.length());
  }
  return m + "--=_warned--\r\n";
}

std::vector<Mail> Mails() {
  std::vector<Mail> mails;
  mails.push_back({"5 KB", Headers("Quarterly report") + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
                               TextLines(5 * 1024 - 400)});
  mails.push_back({"1 MB", Multipart("Quarterly report", 1, 760 * 1024)});
  mails.push_back({"10 MB", Multipart("Quarterly report", 5, 1530 * 1024)});
  return mails;
}

// ---- Ours ----

// Every entity's header fields parsed whole, and every multipart and
// message/rfc822 body split into its parts, down to the leaves.
void ParseStructure(mime::CMfcEntity* entity) {
  entity->Headers()->Parse(true);
  mime::CMfcBody* body = entity->Body();
  switch (body->Kind()) {
    case mime::kBodyMultipart:
      for (mime::CMfcBodyPart* part = body->FirstBodyPart(); part != nullptr; part = part->Next()) ParseStructure(part);
      break;
    case mime::kBodyMessage:
      if (mime::CMfcMessage* inner = body->Message()) ParseStructure(inner);
      break;
    default: break;
  }
}

mime::CMfcMessage* ParseOurs(const std::string& bytes, bool deep) {
  mime::CMfcMessage* message = mime::NewMessage(mime::CMfcString(bytes.data(), static_cast<uint32_t>(bytes.size())));
  if (message == nullptr) return nullptr;
  if (deep)
    message->Parse(true);
  else
    ParseStructure(message);
  return message;
}

// The bytes of our warning around a parsed mail, with them copied to `out`
// when it is non-null.
size_t ComposeOurs(mime::CMfcMessage* warned, std::string* out = nullptr) {
  mime::MfcMessageHolder warning(sink::CreateMimeWarn({kFrom, kSubject, kBody, warned}));
  if (!warning) return 0;
  const mime::CMfcString& text = warning->AsString();
  if (out != nullptr) out->assign(text.data(), text.length());
  return text.length();
}

size_t ParseAndComposeOurs(const std::string& bytes, bool deep) {
  mime::MfcMessageHolder warned(ParseOurs(bytes, deep));
  return warned ? ComposeOurs(warned.Get()) : 0;
}

// ---- GMime ----

const GmimeWarning kGmimeSpec{kFrom, kSubject, kBody, sink::kWarningCopiedFields,
                              std::size(sink::kWarningCopiedFields)};

size_t ParseAndComposeGmime(const std::string& bytes) {
  void* warned = GmimeParseWarned(bytes.data(), bytes.size());
  const size_t n = warned ? GmimeComposeWarning(warned, &kGmimeSpec, nullptr) : 0;
  GmimeFreeWarned(warned);
  return n;
}

// ---- Measuring ----

// Seconds per call over `reps` calls.
template <class Call>
double PerCall(int reps, Call&& call) {
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) g_sink = g_sink + call();
  return std::chrono::duration<double>(Clock::now() - start).count() / reps;
}

// Medians of paired rounds: {ours, GMime} in seconds per warning.
template <class Ours, class Theirs>
std::pair<double, double> Paired(int rounds, int reps, Ours&& ours, Theirs&& theirs) {
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    auto timeOurs = [&] { a.push_back(PerCall(reps, ours)); };
    auto timeTheirs = [&] { b.push_back(PerCall(reps, theirs)); };
    if (r % 2) {
      timeTheirs();
      timeOurs();
    } else {
      timeOurs();
      timeTheirs();
    }
  }
  return {velmoran::bench::Median(a), velmoran::bench::Median(b)};
}

void PrintRow(const char* mail, const char* row, std::pair<double, double> t, bool sameWork = true) {
  std::printf("%-6s %-14s | %12.1f %12.1f | ", mail, row, t.first * 1e6, t.second * 1e6);
  if (sameWork)
    std::printf("%6.2fx\n", t.second / t.first);
  else
    std::printf("%7s\n", "-");
}

// Both warnings built once outside the clock and checked: ours holds the
// warned mail as it was sent, GMime's holds as many bytes at least.
bool Check(const Mail& mail, mime::CMfcMessage* ours, void* theirs, size_t& oursSize, size_t& theirsSize) {
  std::string written;
  oursSize = ComposeOurs(ours, &written);
  char* peer = nullptr;
  theirsSize = GmimeComposeWarning(theirs, &kGmimeSpec, &peer);
  std::free(peer);
  if (oursSize == 0 || written.find(mail.bytes) == std::string::npos || theirsSize < mail.bytes.size()) {
    std::fprintf(stderr, "%s: a warning was not built around the mail (ours %zu, GMime %zu bytes)\n", mail.name,
                 oursSize, theirsSize);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = velmoran::bench::RoundsOption(argc, argv, 9);
  if (rounds < 0) return 2;
  GmimeWarnInit();
  std::printf("load average at the start: %s\n", velmoran::bench::LoadAverage().c_str());
  std::printf("MIME warning: microseconds per warning, medians of %d paired rounds; ratio = GMime / ours\n", rounds);
  std::printf("%-6s %-14s | %12s %12s | %7s\n", "mail", "row", "ours", "GMime", "ratio");
  int failed = 0;
  for (const Mail& mail : Mails()) {
    mime::MfcMessageHolder ours(ParseOurs(mail.bytes, true));
    void* theirs = GmimeParseWarned(mail.bytes.data(), mail.bytes.size());
    size_t oursSize = 0, theirsSize = 0;
    if (!ours || !theirs || !Check(mail, ours.Get(), theirs, oursSize, theirsSize)) {
      GmimeFreeWarned(theirs);
      failed = 1;
      continue;
    }
    const int reps = static_cast<int>(std::max<size_t>(1, kSampleBytes / mail.bytes.size()));
    const auto parsed = Paired(
        rounds, reps, [&] { return ParseAndComposeOurs(mail.bytes, false); },
        [&] { return ParseAndComposeGmime(mail.bytes); });
    PrintRow(mail.name, "parse+compose", parsed);
    const auto deep = Paired(
        rounds, reps, [&] { return ParseAndComposeOurs(mail.bytes, true); },
        [&] { return ParseAndComposeGmime(mail.bytes); });
    PrintRow(mail.name, "deep+compose", {deep.first, parsed.second}, false);
    PrintRow(mail.name, "compose",
             Paired(
                 rounds, reps, [&] { return ComposeOurs(ours.Get()); },
                 [&] { return GmimeComposeWarning(theirs, &kGmimeSpec, nullptr); }));
    std::printf("%-6s %zu bytes; warning written: ours %zu, GMime %zu bytes\n", mail.name, mail.bytes.size(), oursSize,
                theirsSize);
    GmimeFreeWarned(theirs);
  }
  std::printf("load average at the end: %s\n", velmoran::bench::LoadAverage().c_str());
  return failed;
}
