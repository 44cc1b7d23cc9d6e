#pragma once
// The file name a part gives its content: the "filename" parameter of its
// Content-Disposition, else the "name" parameter of its Content-Type, each
// in any of the forms mail writes them:
//
//   filename="a b.doc"               plain (a badly quoted value is repaired
//                                    first, QuoteParameterValue)
//   filename*=UTF-8''evil.exe        RFC 2231: charset'language'%XX-encoded
//   filename*0="ev"; filename*1*=%69l.exe
//                                    RFC 2231 sections, joined in number order
//                                    (a section ending in "*" is %XX-encoded;
//                                    the charset comes from section 0)
//
// An RFC 2231 form wins over the plain parameter of the same field. The
// value is turned from its charset into UTF-8 when the code-page converter
// knows the charset (kept as bytes otherwise); NUL bytes become ".". Bounds
// (MfcLimits): at most nameSections sections and nameLength bytes, each
// keeping the end of the name, where its extension is.
#include <cstdint>

#include "mime/limits.h"
#include "mime/mechanism.h"

namespace velmoran::mime {

// The RFC 2231 value of attribute among the parameters from first on (the
// single extended form, else its sections); empty when it has none.
CMfcString ExtendedParameterValue(CMfcParameter* first, const char* attribute,
                                  const MfcLimits& limits = DefaultLimits());

// The file name of a part from the bodies of its Content-Disposition and
// Content-Type fields (either may be empty); empty when it has none.
CMfcString AttachmentNameOf(const CMfcString& disposition, const CMfcString& contentType,
                            const MfcLimits& limits = DefaultLimits());

}  // namespace velmoran::mime
