// Disclaimer insertions per second into a 2 MB TNEF mail: a TNEF stream
// whose compressed RTF body decodes to about 1.5 MB and one attachment that
// brings it to 2 MB. One round parses the stream, appends the five-line
// default disclaimer to the RTF body as the sink does (AddTextToTnefRtfBody:
// decompress, insert, compress, store, sync properties) and writes the
// stream back into memory. Figures: the median of the rounds' times as
// insertions per second; there is no peer to compare with, so no ratio.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/content/sections.h"
#include "bench/support/bench_report.h"
#include "mime/rtf_compressed.h"
#include "mime/tests/tnef_build.h"
#include "mime/tnef_message.h"
#include "smtp-sink/scanner/rtf_body.h"

namespace velmoran::bench::content {
namespace {

namespace tnef = mime::testing;

constexpr size_t kRtfTextSize = 1536 * 1024;
constexpr size_t kMailSize = 2048 * 1024;
constexpr int kWarmupRounds = 2;

// The sink's default disclaimer: five lines.
const std::u16string kDisclaimer =
    u"\n---------------------------------------------------------\n"
    u"This message was scanned for viruses and unwanted content.\n"
    u"It is meant for the addressees only; if you received it in error,\n"
    u"please tell the sender and delete it.\n"
    u"---------------------------------------------------------\n";

// RTF a mail client would write: paragraphs of words from a fixed seed with
// some formatting and escaped characters.
std::string RtfText(size_t size) {
  static const char* const kWords[] = {"quarterly", "report",          "the",    "figures", "attached", "meeting",
                                       "please",    "review",          "budget", "and",     "team",     "schedule",
                                       "Caf\\'e9",  "{\\b important}", "next",   "week",    "\\u8364?", "numbers"};
  std::mt19937 random(20261214);
  std::string rtf =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1033{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}}"
      "{\\*\\generator Riched20 5.50.99.2010;}\\viewkind4\\uc1\\pard\\f0\\fs20 ";
  while (rtf.size() < size - 32) {
    for (int w = 0; w < 12; ++w) {
      rtf += kWords[random() % (sizeof kWords / sizeof kWords[0])];
      rtf += ' ';
    }
    rtf += std::to_string(random() % 100000) + "\\par\r\n";
  }
  return rtf + "\\par\r\n}\r\n";
}

std::string RandomBytes(size_t n) {
  std::mt19937_64 random(42);
  return velmoran::bench::RandomBytes(random, n);
}

// The TNEF stream: the message's properties with the compressed RTF, and an
// attachment that fills it up to the mail size.
std::string TnefMail() {
  const mime::CMfcString rtf = mime::PackRtf(mime::CMfcString(RtfText(kRtfTextSize).c_str()), true);
  const std::string compressed(rtf.data(), rtf.length());
  const std::string properties = tnef::Record(1, mime::kAttMsgProps,
                                              tnef::PropList({tnef::PropString(mime::kPrSubject, "Quarterly report"),
                                                              tnef::PropCounted(mime::kPrRtfCompressed, compressed),
                                                              tnef::PropU32(mime::kPrRtfSyncBodyCount, 1000)}));
  const size_t used = properties.size() + 200;
  return tnef::Stream(properties +
                      tnef::Attachment("figures.xls", RandomBytes(kMailSize > used ? kMailSize - used : 0)));
}

}  // namespace

int RunDisclaimerSection(int rounds) {
  const std::string text = TnefMail();
  const mime::CMfcString mail(text.data(), static_cast<uint32_t>(text.size()));
  std::vector<double> seconds;
  size_t written = 0;
  for (int round = 0; round < kWarmupRounds + rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    mime::CMfcTnefMessage message(mail, nullptr);
    if (!smtpsink::AddTextToTnefRtfBody(&message, kDisclaimer)) {
      std::fprintf(stderr, "disclaimer: the RTF body was not changed\n");
      return 1;
    }
    mime::CMfcString out;
    message.AppendTo(out);
    written = out.length();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (round >= kWarmupRounds) seconds.push_back(took.count());
  }
  const double median = Median(seconds);
  std::printf(
      "disclaimer into a TNEF mail of %.2f MB (RTF text %.2f MB, written back %.2f MB): "
      "%.1f insertions/s (%.1f ms each, median of %d rounds)\n",
      static_cast<double>(text.size()) / (1 << 20), static_cast<double>(kRtfTextSize) / (1 << 20),
      static_cast<double>(written) / (1 << 20), median > 0 ? 1 / median : 0.0, median * 1000, rounds);
  return 0;
}

}  // namespace velmoran::bench::content
