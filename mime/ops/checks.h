#pragma once
// Message checks made before a mail is parsed and scanned: what a text is
// (TNEF stream, RFC 822 message, HTML document), whether a header block is
// malformed in the ways used to hide attachments from scanners, and whether
// a disclaimer may be appended without breaking a signature, an encryption,
// a calendar item or a report. Heuristics with fixed limits; none of them
// fails. Texts are read only; results are traced under "mimeops".
#include <cstdint>

#include "mime/message.h"

namespace velmoran::mime {

// Results of is_header_suspicious (bit set).
inline constexpr int32_t kHeaderClean = 0;
inline constexpr int32_t kHeaderIrregular = 1;
inline constexpr int32_t kHeaderSuspicious = 3;

// Longer than 5 bytes and starting with the TNEF signature.
bool is_tnef(const CMfcString& text);
// The start of the text is an RFC 822 header (at most 4000 characters and 20
// fields looked at).
bool is_rfc822(const CMfcString& text);
// An HTML document with its html and body elements in order; start receives
// where it begins (the doctype or the html tag, or an earlier comment).
bool LooksLikeHtml(const CMfcString& text, uint32_t* start = nullptr);

// The header check; reasons receives the findings separated by ", " (at
// most five). A maximum of 0 or less checks no size.
int32_t is_header_suspicious(CMfcHeaders* headers, CMfcString& reasons, int32_t maximum);
// The check on the headers of a MIME message, entity or body part, or on a
// header block itself; 0 for any other component.
int32_t IsComponentHeaderSuspicious(CMfcMessageComponent* component, CMfcString& reasons,
                                    int32_t maximum);
// 0 for a TNEF message, else the check on its headers.
int32_t IsMessageHeaderSuspicious(CMfcMessage* message, CMfcString& reasons, int32_t maximum);
int32_t IsBasicMessageHeaderSuspicious(CMfcBasicMessage& message, CMfcString& reasons,
                                       int32_t maximum);

// Whether a disclaimer may be added to the message.
bool ContentSubtype(CMfcMessage* message);
// Whether a Content-Type text is message/partial.
bool IsMessagePartial(const CMfcString& contentType);
// A copy with every character that is neither printable nor white space
// shown as ".".
CMfcString MaskNonPrintable(const CMfcString& text);
// The text for a trace line: quoted, masked, cut to 24 + "~~~" + 24 when
// longer than 50, then its length in square brackets.
CMfcString MakeExcerpt(const CMfcString& text);

}  // namespace velmoran::mime
