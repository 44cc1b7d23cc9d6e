// Fuzzes the message parser under small limits: entity split, multipart
// delimiters, uuencoded segments, nested messages, every decoder on every
// leaf, the encoded blocks of text parts, the text a limit left out, the
// part index against the lists, the defect set, then an edit of one part.
// An unchanged message must be written back byte for byte, also where a
// limit stopped the splitting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mime/binhex.h"
#include "mime/body.h"
#include "mime/codec.h"
#include "mime/message.h"

using namespace velmoran::mime;

namespace {
void DecodeLeaf(CMfcEntity* e) {
  CMfcHeaders* h = e->Headers();
  const CMfcString& body = e->Body()->AsString();
  CMfcString out;
  switch (h->HasContentTransferEncoding() ? h->ContentTransferEncoding()->AsEnum() : 0) {
    case kCteBase64: DecodeBase64(body, out); break;
    case kCteQuotedPrintable: DecodeQuotedPrintable(body, out); break;
    case kCteUuencode: UudecodeString(body, out, 2, 1); break;
    case kCteBinhex: DecodeBinHex(body, out, false); break;
    default: break;
  }
  for (int32_t i = 0; i < e->PartCount(); ++i) {
    auto* seg = dynamic_cast<CMfcUUBodyPart*>(e->PartAt(i));
    if (!seg) continue;
    if (seg->Kind() == kSegBinHex) DecodeBinHex(seg->AsString(), out, false);
    else if (seg->Kind() != kSegPlain) UudecodeString(seg->AsString(), out, 2, 0);
  }
  if (CMfcBody* segments = e->TextSegments()) {
    CMfcString name, resource;
    for (CMfcUUBodyPart* s = segments->FirstUUPart(); s; s = s->Next()) (void)DecodeSegment(*s, out, &name, &resource);
  }
  (void)e->AttachmentName();
}

// The index answers what the list holds.
void CheckIndex(CMfcBody* body) {
  int32_t i = 0;
  for (CMfcBodyPart* p = body->FirstBodyPart(); p; p = p->Next(), ++i)
    if (body->BodyPartAt(i) != p) std::abort();
  if (i != body->BodyPartCount()) std::abort();
  i = 0;
  for (CMfcUUBodyPart* p = body->FirstUUPart(); p; p = p->Next(), ++i)
    if (body->UUPartAt(i) != p) std::abort();
  if (i != body->UUPartCount()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const CMfcString text(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  MfcLimits limits;
  limits.nestingDepth = 6;
  limits.fields = 40;
  limits.parameters = 8;
  limits.parts = 60;
  limits.lineLength = 200;
  CMfcMessage m(text, nullptr);
  m.SetLimits(limits);
  (void)MessageDefects(m);
  std::vector<CMfcEntity*> todo{&m};
  CMfcEntity* lastLeaf = nullptr;
  while (!todo.empty()) {
    CMfcEntity* e = todo.back();
    todo.pop_back();
    const int32_t kind = e->BodyKind();
    const MfcUnwalked rest = UnwalkedRest(*e);
    if (rest.defects != 0 && rest.text.empty()) std::abort();
    if (kind == kBodyMultipart || kind == kBodyMessage) {
      for (int32_t i = 0; i < e->PartCount(); ++i)
        if (auto* c = dynamic_cast<CMfcEntity*>(e->PartAt(i))) todo.push_back(c);
      CheckIndex(e->Body());
      continue;
    }
    DecodeLeaf(e);
    lastLeaf = e;
  }
  if (!(m.AsString() == text)) std::abort();
  // Change one leaf and check that every way of writing agrees.
  if (lastLeaf && lastLeaf != &m) {
    lastLeaf->Body()->FromString("changed\r\n");
    lastLeaf->SetModified();
    CMfcString appended;
    m.AppendTo(appended);
    const uint32_t n = m.Length();
    if (appended.length() != n) std::abort();
    std::vector<char> buf(n + 1);
    if (m.CopyTo(buf.data(), n + 1, 0) != static_cast<int32_t>(n)) std::abort();
    if (!(m.AsString() == appended)) std::abort();
  }
  CMfcMessage copy(text, nullptr);
  copy.SetLimits(limits);
  copy.Parse(true);
  (void)copy.MoveContentFieldsToNewPart();
  (void)copy.AsString();
  return 0;
}
