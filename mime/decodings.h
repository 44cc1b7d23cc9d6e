#pragma once
// What mail readers make of a part's body where they differ. A walker
// decodes a body by its Content-Transfer-Encoding as the library does
// (base64, quoted-printable, uuencode; 7bit, 8bit, binary and an encoding
// by a name the library does not know give the text as it stands) and
// scans, besides that content, every other decoding OtherDecodings lists,
// as a file of the same part. Nothing can be written back through another
// decoding: one that needs a change takes its part with it.
//
// The other decodings, each different from the content and from one
// another:
//   - an encoding by a name the library does not know ("bas64",
//     "x-base64", "b64", "base-64", "base64; x=1"): a reader that does not
//     know it shows the text, a lenient one decodes it: its base64
//     decodings (as a stream and line by line) when base64 lines hold at
//     least half of the text, its quoted-printable decoding when it holds
//     an escape ("=" and two hexadecimal digits);
//   - base64 with lines that are no base64 (a junk first line, letters a
//     stream decoder takes in and so shifts all that follows): the
//     decoding of the base64 lines alone, as readers that decode line by
//     line give it.
// At most kMaxOtherDecodings decodings, each at most twice as long as the body
// (quoted-printable ends lines with CR LF).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mime/body.h"

namespace velmoran::mime {

inline constexpr size_t kMaxOtherDecodings = 3;

// The transfer encoding of an entity's body (MechanismCode; kCteNone
// without the field).
int32_t TransferEncodingOf(CMfcEntity& entity);
// Whether an entity's content is text: no Content-Type, or one of type
// text or without a type word.
bool HoldsText(CMfcEntity& entity);

// The other decodings of `body`, a body in transfer encoding `cte` whose
// content is text or not (`text`: quoted-printable keeps the line break
// that ends a text).
std::vector<CMfcString> OtherDecodings(const CMfcString& body, int32_t cte, bool text);
// The same for an entity's body.
std::vector<CMfcString> OtherDecodings(CMfcEntity& entity);

}  // namespace velmoran::mime
