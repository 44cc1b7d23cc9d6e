// Fuzzes the parameter reading behind file names: a field body parsed as a
// Content-Disposition and as a Content-Type, the repair of a badly quoted
// value, and the RFC 2231 forms (extended values, sections, charsets) under
// small bounds, which a name must keep to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mime/charset.h"
#include "mime/file_name.h"
#include "mime/media_type.h"

using namespace velmoran::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 18) return 0;
  const CMfcString text(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  MfcLimits limits;
  limits.parameters = 8;
  limits.nameSections = 3;
  limits.nameLength = 16;
  CMfcDispositionType d(text, nullptr);
  const CMfcString extended = ExtendedParameterValue(d.FirstParameter(), "filename", limits);
  if (extended.length() > 16) std::abort();
  CMfcMediaType t(text, nullptr);
  (void)ExtendedParameterValue(t.FirstParameter(), "name", limits);
  for (CMfcParameter* p = t.FirstParameter(); p; p = p->Next()) (void)IsNameAttribute(p->Attribute(), "name");
  (void)QuoteParameterValue(text, "filename");
  (void)QuoteParameterValue(text, "name");
  const CMfcString both = AttachmentNameOf(text, text, limits);
  const CMfcString none = AttachmentNameOf(CMfcString(), CMfcString(), limits);
  if (!none.empty()) std::abort();
  (void)both;
  return 0;
}
