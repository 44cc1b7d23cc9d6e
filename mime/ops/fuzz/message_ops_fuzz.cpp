// Fuzzes the message operations over any text: the checks, the kind and
// every part query and extraction, the encoded blocks of text parts, every
// part parsed again as a nested message on the mail's budget, the second
// readings of blocks that read two ways, the files of the mail taken apart
// as a container (without a bound, and within one a byte short of what they
// hold, which must fail), its parts' other decodings alone and the mails it
// holds as a file, then a replacement, an added part and the disclaimer
// mark; the changed message must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mime/ops/checks.h"
#include "mime/ops/message_ops.h"
#include "mime/uuencode.h"

using namespace velmoran::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const CMfcString text(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  (void)is_rfc822(text);
  uint32_t start = 0;
  (void)LooksLikeHtml(text, &start);
  CMfcMessage* m = NewMessage(text);
  if (!m) return 0;
  MfcLimits limits;
  limits.nestingDepth = 8;
  limits.parts = 50;
  m->SetLimits(limits);
  CMfcString reasons, out;
  (void)IsMessageHeaderSuspicious(m, reasons, 2000);
  (void)ContentSubtype(m);
  const int32_t parts = GetNumParts(m);
  for (int32_t i = -1; i <= parts; ++i) {
    bool compound = false;
    (void)IsPartAttachment(m, i, &compound);
    (void)GetAttachmentName(m, i, out);
    (void)GetPartMimeType(m, i, out);
    (void)GetPartEncodedSize(m, i);
    (void)ExtractAttachmentToString(m, i, out);
    if (CMfcBody* segments = GetTextSegments(m, i)) {
      CMfcString decoded;
      for (CMfcUUBodyPart* s = segments->FirstUUPart(); s; s = s->Next()) (void)DecodeSegment(*s, decoded);
    }
    if (compound && i >= 0 && i < parts) {
      MessageHolder nested(NewNestedMessage(out, m));
      (void)GetNumParts(nested.Get());
      if (nested.Get()) (void)UnwalkedRest(*nested.Get());
    }
  }
  (void)UnwalkedRest(*m);
  // The second readings, the framing texts and the files of a container.
  std::vector<CMfcString> texts;
  if (OtherReadings(*m, texts)) {
    for (const CMfcString& reading : texts) {
      MessageHolder other(NewNestedMessage(reading, m));
      if (other.Get()) (void)GetNumParts(other.Get());
    }
  }
  texts.clear();
  FramingTexts(*m, texts);
  std::vector<MfcEncodedFile> files;
  for (const CMfcString& framing : texts) (void)ListEncodedFiles(framing, files);
  // Without a bound and within one: a bounded listing holds no more.
  const bool whole = ListContainerFiles(text, files);
  uint64_t held = 0;
  for (const MfcEncodedFile& f : files) held += uint64_t{f.name.length()} + f.content.length();
  if (whole && held > 0 && ListContainerFiles(text, files, held - 1)) std::abort();
  // The other decodings alone, and the mails the text holds as a file.
  (void)ListOtherDecodingFiles(text, files, 1 << 22);
  (void)ListHeldMailFiles(text, files, 1 << 22);
  (void)GetToText(m);
  (void)GetFromText(m);
  (void)GetSubjectText(m);
  (void)GetMessageIdText(m);
  (void)GetMessageCodepage(m);
  (void)GetTnefCorrelator(m);
  if (parts > 0) (void)replace_bodypart(m, parts - 1, "f.txt", "replacement", true);
  (void)add_bodypart(m, "added\r\n");
  CMfcBasicMessage basic(m);
  (void)MarkDisclaimer(basic);
  CMfcMessage* again = NewMessage(m->AsString());
  if (!again) std::abort();
  (void)GetNumParts(again);
  CMfcString ending(text);
  AddCrlfDotCrlf(ending);
  DeleteMessage(again);
  DeleteMessage(m);
  return 0;
}
