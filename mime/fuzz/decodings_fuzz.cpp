// Fuzzes what readers make of a body where they differ (the other decodings
// of base64 and of encodings by unknown names, base64 read line by line,
// the line-feed form of a file, the data: URIs of markup as a browser reads
// them, yEnc, the files of RTF, calendar and PDF carriers)
// and the mails a file holds (the mails of an mbox, a SignedData's
// content): bounded counts and sizes, content always from within the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mime/codec.h"
#include "mime/decodings.h"
#include "mime/enclosed.h"
#include "mime/mechanism.h"

using namespace velmoran::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const CMfcString in(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  CMfcString out;
  if (DecodeBase64Lines(in, out).code != CheckBase64Lines(in).code || out.length() > in.length()) std::abort();
  for (int32_t cte : {kCteBase64, kCteUnknown, kCteQuotedPrintable, kCte7bit}) {
    for (unsigned kind = 0; kind < 32; ++kind) {
      const BodyFields fields{cte,
                              (kind & 1) != 0,
                              (kind & 2) != 0,
                              (kind & 4) != 0,
                              (kind & 8) != 0 ? static_cast<Carrier>(1 + (kind >> 4)) : Carrier::kNone,
                              cte == kCteUnknown && (kind & 16) != 0};
      const std::vector<CMfcString> decodings = OtherDecodings(in, fields);
      // A body of other fields has only the files of a carrier it begins as.
      if (decodings.size() > (MayDecodeOtherwise(fields) ? kMaxOtherDecodings : kMaxCarriedFiles + 1)) std::abort();
      for (size_t i = 0; i < decodings.size(); ++i) {
        const CMfcString& r = decodings[i];
        if (r.empty() || r == in || r.length() > 2 * uint64_t{in.length()}) std::abort();
        for (size_t j = 0; j < i; ++j)
          if (decodings[j] == r) std::abort();
      }
    }
  }
  if (SignedDataContent(in, out) ? out.length() >= in.length() : !out.empty()) std::abort();
  std::vector<CMfcString> mails;
  if (MboxMails(in, mails, 16)) {
    uint64_t total = 0;
    for (const CMfcString& m : mails) total += m.length();
    if (mails.empty() || mails.size() > 16 || total > in.length()) std::abort();
  }
  return 0;
}
