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
//     know it shows the text, a lenient one decodes it: its yEnc decoding
//     under the names a mail client decodes as yEnc ("x-yencode",
//     "yencode"), its base64 decodings (as a stream and line by line) when
//     base64 lines hold at least half of the text, its quoted-printable
//     decoding when it holds an escape ("=" and two hexadecimal digits);
//   - base64 with lines that are no base64 (a junk first line, letters a
//     stream decoder takes in and so shifts all that follows): the
//     decoding of the base64 lines alone, as readers that decode line by
//     line give it;
//   - a file (BodyFields::file) in no transfer encoding, 7bit, 8bit or
//     binary whose body holds CR LF: the body with line feeds alone as line
//     ends, as a mail store that keeps lines so gives it to a reader (the
//     bare line feeds of a binary file became CR LF on the way);
//   - HTML, SVG, CSS or XML: the decoded data of each data: URI in the
//     content and in the decodings above, as a browser reads it: character
//     references resolved (numeric ones and the common named ones), CSS
//     escapes read ("\3a ", "\:"), tabs and line ends inside the URL
//     dropped (also inside its scheme), percent escapes decoded, then
//     base64 decoded where the URI says so. The first kMaxDataUris each
//     alone, those past them one after another as one more;
//   - an RTF document, an iCalendar text or a PDF (by the part's type or
//     file name, or by the first bytes of the content or of a decoding
//     above): the files it carries (mime/carriers.h), the first
//     kMaxCarriedFiles each alone, those past them one after another as
//     one more.
// At most kMaxOtherDecodings decodings, each at most twice as long as the body
// (quoted-printable ends lines with CR LF). Time is linear in the body.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "mime/body.h"
#include "mime/carriers.h"
#include "mime/mechanism.h"

namespace velmoran::mime {

// Decodings of an encoding by a name the library does not know and of
// base64 read line by line.
inline constexpr size_t kLenientDecodings = 4;
// data: URIs listed alone.
inline constexpr size_t kMaxDataUris = 16;
// Carried files listed alone.
inline constexpr size_t kMaxCarriedFiles = 16;
// Lenient decodings, the line-feed form, the data: URIs alone and the rest
// of them, the carried files alone and the rest of them.
inline constexpr size_t kMaxOtherDecodings = kLenientDecodings + 1 + kMaxDataUris + 1 + kMaxCarriedFiles + 1;

// What a part's fields say of its body.
struct BodyFields {
  int32_t cte = kCteNone;  // its transfer encoding (TransferEncodingOf)
  bool text = true;        // its content is text (HoldsText)
  bool file = false;       // a client saves it as a file (SavedAsFile)
  bool markup = false;     // HTML, SVG, CSS or XML (IsMarkupSubtype)
  // A carrier by its type or file name (CarrierOf).
  Carrier carrier = Carrier::kNone;
  // An encoding by a name a mail client decodes as yEnc (IsYencName).
  bool yenc = false;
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
// Whether a Content-Transfer-Encoding (any case, blanks and quotes
// around it) names yEnc as a mail client reads it: "x-yencode", "yencode".
bool IsYencName(std::string_view encoding);
BodyFields FieldsOf(CMfcEntity& entity);

// Whether a body of these fields can have other decodings whatever it
// holds (so that a walker need not build an entity to ask): markup, a
// carrier, base64, an encoding by a name the library does not know, a
// file. Any other body has them only when its content begins as a carrier
// does (CarrierOfContent).
bool MayDecodeOtherwise(const BodyFields& fields);
// The other decodings of `body`, a body of `fields` in its transfer
// encoding.
std::vector<CMfcString> OtherDecodings(const CMfcString& body, const BodyFields& fields);
// The same for an entity's body.
std::vector<CMfcString> OtherDecodings(CMfcEntity& entity);

}  // namespace velmoran::mime
