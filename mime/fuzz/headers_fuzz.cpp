// Fuzzes the header block: splitting, the defect scan, every field body,
// changes and composition. A block recomposed from unchanged fields must equal its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mime/charset.h"
#include "mime/headers.h"

using namespace velmoran::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  CMfcString text(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  {
    CMfcHeaders h(text, nullptr);
    h.Parse(true);
    if (h.NumFields() < DefaultLimits().fields) {
      h.SetModified();
      const CMfcString& out = h.AsString();
      if (!(out == text)) std::abort();
    }
  }
  CMfcHeaders h(text, nullptr);
  (void)h.Defects();
  for (CMfcField* f = h.FirstField(); f; f = f->Next()) {
    (void)f->FieldNameStr();
    if (CMfcFieldBody* b = f->FieldBody()) b->Parse(true);
  }
  CMfcMediaType* ct = h.ContentType();
  (void)ct->Boundary();
  for (CMfcParameter* p = ct->FirstParameter(); p; p = p->Next()) (void)p->Value();
  ct->SetParam("charset", "utf-8");
  CMfcDispositionType* cd = h.ContentDisposition();
  cd->SetFilename(cd->Filename());
  (void)h.ContentTransferEncoding()->AsEnum();
  (void)h.Date()->EpochSeconds();
  (void)h.From()->First();
  (void)h.To()->First();
  (void)h.MessageId()->Domain();
  CMfcString out = h.AsString();
  CMfcHeaders again(out, nullptr);
  again.Parse(true);
  (void)again.ContentType()->NumParameters();
  (void)QuoteParameterValue(h.FindField("content-disposition")->FieldBodyStr(), "filename");
  CMfcString copy(text);
  const char* z = copy.c_str();
  (void)FindNoCase(z, "\ncontent-type: multipart/", copy.length());
  (void)CharsetIdOf(text.substr(0, 40));
  return 0;
}
