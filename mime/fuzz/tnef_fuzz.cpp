// Fuzzes TNEF streams: parsing, every part and text getter, changes, and
// writing back. An unchanged stream is written back as given; a stream that
// parsed whole is written, after changes, as one that parses whole again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mime/tnef_message.h"

using namespace velmoran::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const CMfcString text(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  CMfcTnefMessage m(text, nullptr);
  const int32_t parts = m.TnefPartCount();
  const bool failed = m.ParseFailed();
  CMfcString out;
  for (int32_t i = -1; i <= parts; ++i) {
    m.PartData(i, out);
    m.PartName(i, out);
    m.PartNameWide(i, out);
    (void)m.IsEmbeddedMessage(i);
  }
  (void)m.Subject();
  (void)m.SenderAddress();
  (void)m.RecipientAddresses();
  (void)m.CorrelationKey();
  (void)m.MessageCodePage();
  (void)m.Headers()->NumFields();
  m.BodyText(out);
  if (!(m.AsString() == text)) std::abort();

  CMfcTnefMessage copy(m);
  // A removed attachment stays as a placeholder, unless the metafile and
  // the data the removal drops were all it had.
  int32_t expected = parts;
  if (parts > 1) {
    bool onlyDropped = true;
    for (const CMfcTnefAttribute& r : copy.Attachments()[0].Attributes())
      if (r.Id() != kAttAttachMetaFile && r.Id() != kAttAttachData) onlyDropped = false;
    if (onlyDropped && copy.Attachments()[0].PropertyLists().empty()) --expected;
    copy.SetPart("replaced", parts - 1);
    copy.SetPartName(parts - 1, "renamed.txt");
    copy.RemovePart(1);
  }
  copy.SetSubject("RE: fuzz");
  copy.SetBody("body");
  copy.SetProperty(0x0E1D001E, CMfcString("x"), 0);
  CMfcTnefMessage again(copy.AsString(), nullptr);
  if (!failed && again.ParseFailed()) std::abort();
  if (!failed && again.TnefPartCount() != expected) std::abort();
  return 0;
}
