#pragma once
// RTF to text, the rendering behind the messaging stand-in's text routine.
//
// ReadRtf walks a document once. Each group keeps its own state (skipped
// destination, \ucN, \htmlrtf) and gives the outer one back when it closes;
// the walk ends with the group that opened the document. The kind comes
// from \fromhtml or \fromtext met before any content:
//   - HTML: the encapsulated HTML source, 8-bit in the \ansicpg code page:
//     the content of {\*\htmltag} groups and the text between them, parts
//     inside \htmlrtf ... \htmlrtf0 left out, \par and \line as CRLF, \uN as
//     a numeric character reference;
//   - TEXT (parts inside \htmlrtf left out too) and RTF: UTF-16 text;
//     \par, \line, \row, \page and \sect end lines (CRLF), \tab and \cell
//     are tabs, \'hh and 8-bit text are bytes in the \ansicpg code page
//     (CF_DEFAULT_CODEPAGE when none), \uN is one unit (negative N counts
//     from 65536) followed by \ucN fallback characters that are skipped
//     (default 1), \~ is a no-break space, \_ a hyphen, \- nothing.
// Skipped in every kind: the \fonttbl, \colortbl, \stylesheet, \info and
// \pict destinations, {\*...} groups (but \htmltag in HTML), and the N
// bytes after \bin N. State is kept per group down to kMaxRtfGroupDepth;
// the groups nested deeper share one state, which starts as the group's at
// the limit: a destination skipped there still ends with its group, while
// \htmlrtf0 and \ucN may only make more show (their text is kept, never
// dropped, at any depth). Output stops at kMaxRtfTextUnits (UTF-16 units,
// or bytes of HTML). Memory is bounded by the depth limit and the output
// limit. Stateless: any number of threads at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "standins/cfilt/cfiltlib.h"

namespace velmoran::mapi {

inline constexpr uint32_t kMaxRtfGroupDepth = 256;
inline constexpr size_t kMaxRtfTextUnits = 16u << 20;

enum class RtfKind { kRtf, kText, kHtml };

struct RtfContent {
  RtfKind kind = RtfKind::kRtf;
  uint32_t codePage = CF_DEFAULT_CODEPAGE;  // \ansicpg
  std::u16string text;                      // TEXT and RTF
  std::string html;                         // HTML
};

RtfContent ReadRtf(std::string_view rtf);

// The visible text of a document: ReadRtf's text, or the visible text of
// its HTML (Html2TextA_FromCP in the document's code page).
std::u16string RtfToText(std::string_view rtf);

}  // namespace velmoran::mapi
