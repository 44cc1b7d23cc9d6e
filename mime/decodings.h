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
//     line give it;
//   - a file (BodyFields::file) in no transfer encoding, 7bit, 8bit or
//     binary whose body holds CR LF: the body with line feeds alone as line
//     ends, as a mail store that keeps lines so gives it to a reader (the
//     bare line feeds of a binary file became CR LF on the way);
//   - HTML, SVG, CSS or XML: the decoded data of each data: URI in the
//     content and in the decodings above (base64 or percent-encoded, as a
//     browser decodes it), which a client that shows the part opens. The
//     first kMaxDataUris each alone, those past them one after another as
//     one more.
// At most kMaxOtherDecodings decodings, each at most twice as long as the body
// (quoted-printable ends lines with CR LF). Time is linear in the body.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "mime/body.h"
#include "mime/mechanism.h"

namespace velmoran::mime {

// Decodings of an encoding by a name the library does not know and of
// base64 read line by line.
inline constexpr size_t kLenientDecodings = 3;
// data: URIs listed alone.
inline constexpr size_t kMaxDataUris = 16;
// Lenient decodings, the line-feed form, the data: URIs alone and the rest
// of them.
inline constexpr size_t kMaxOtherDecodings = kLenientDecodings + 1 + kMaxDataUris + 1;

// What a part's fields say of its body.
struct BodyFields {
  int32_t cte = kCteNone;  // its transfer encoding (TransferEncodingOf)
  bool text = true;        // its content is text (HoldsText)
  bool file = false;       // a client saves it as a file (SavedAsFile)
  bool markup = false;     // HTML, SVG, CSS or XML (IsMarkupSubtype)
};

// The transfer encoding of an entity's body (MechanismCode; kCteNone
// without the field).
int32_t TransferEncodingOf(CMfcEntity& entity);
// Whether an entity's content is text: no Content-Type, or one of type
// text or without a type word.
bool HoldsText(CMfcEntity& entity);
// Whether a client saves an entity's content as a file: it has a file name,
// or its content is not text.
bool SavedAsFile(CMfcEntity& entity);
// Whether a media subtype (any case) is one a browser reads as HTML, SVG,
// CSS or XML: "html", "css", "xml" or one ending in "+xml".
bool IsMarkupSubtype(std::string_view subtype);
BodyFields FieldsOf(CMfcEntity& entity);

// Whether a body of these fields can have other decodings at all (so that a
// walker need not build an entity to ask).
bool MayDecodeOtherwise(const BodyFields& fields);
// The other decodings of `body`, a body of `fields` in its transfer
// encoding.
std::vector<CMfcString> OtherDecodings(const CMfcString& body, const BodyFields& fields);
// The same for an entity's body.
std::vector<CMfcString> OtherDecodings(CMfcEntity& entity);

}  // namespace velmoran::mime
