#pragma once
// Files that a part's content carries where a client, or the program it
// hands the file to, unpacks them, though no MIME structure says so. The
// walks scan each as another decoding of the part (mime/decodings.h).
//   - RTF: the data of every embedded object ("\objdata": its hexadecimal
//     digits in any case, blanks, line breaks and other text between them
//     passed over, "\binN" and its N bytes taken as they are, groups of
//     ignorable destinations "{\*...}" inside left out). An OLE1 object
//     (version 0x0501, format embedded) gives its native data; one of
//     class "Package" the file of its Packager data (label, path, file).
//     Data with no OLE1 header is given as it is.
//   - iCalendar: the value of every property in ENCODING=BASE64 (or B, as
//     vCard writes it) decoded, its lines unfolded first (a line end
//     followed by one space or tab goes, RFC 5545); the ATTACH of an
//     inline binary among them.
//   - PDF: the bytes of every embedded file stream ("/EmbeddedFile" in the
//     stream's dictionary) with no filter: its /Length bytes when a direct
//     length ends at "endstream", else up to "endstream". A filtered one is
//     left to the engines, which decode PDF streams.
// Which reading applies comes from the part's type or file name
// (CarrierOf) or from the first bytes of its content (CarrierOfContent).
// Each reader hands every file it finds to a callback, which stops it by
// returning false. A file is never longer than the content; time is linear
// in the content.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "mime/mfc_string.h"

namespace velmoran::mime {

enum class Carrier : uint8_t { kNone, kRtf, kCalendar, kPdf };

// Of a media type (any case) or a file name's extension: text/rtf,
// application/rtf and .rtf are RTF; text/calendar, application/ics,
// text/x-vcalendar, .ics and .vcs iCalendar; application/pdf and .pdf PDF.
Carrier CarrierOf(std::string_view type, std::string_view subtype, std::string_view fileName);
// Of a content's first bytes: "{\rt" at the start (a word processor takes
// any document that begins so as RTF), "BEGIN:VCALENDAR" (any case) at the
// start after blanks and a byte order mark, "%PDF-" within the first
// kPdfHeaderWindow bytes (where PDF readers look for it).
inline constexpr size_t kPdfHeaderWindow = 1024;
// How many of its first bytes CarrierOfContent looks at.
inline constexpr size_t kCarrierSniffBytes = kPdfHeaderWindow + 8;
Carrier CarrierOfContent(std::string_view prefix);

using FoundFile = std::function<bool(CMfcString&&)>;
void ReadRtfObjects(const CMfcString& rtf, const FoundFile& found);
void ReadCalendarBinaries(const CMfcString& calendar, const FoundFile& found);
void ReadPdfRawEmbeddedFiles(const CMfcString& pdf, const FoundFile& found);
// The reader of `carrier` (none for kNone).
void ReadCarried(const CMfcString& content, Carrier carrier, const FoundFile& found);

}  // namespace velmoran::mime
