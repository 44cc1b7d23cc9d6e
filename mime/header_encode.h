#pragma once
// Header values made from outside text (a subject, a file name, a display
// name): cleaned so that no value can end its field or start another, and
// encoded so that any text survives in a 7-bit header with lines of at most
// kHeaderLineTarget characters.
//
// - CleanHeaderText: CR, LF, the other C0 controls, DEL and the C1 controls
//   become a blank; bytes that are not UTF-8 become U+FFFD.
// - EncodeUnstructured (Subject and the like): printable ASCII is folded at
//   its blanks; text with other characters, a word too long to fold or "=?"
//   becomes RFC 2047 words "=?utf-8?B?...?=" of at most 75 characters, one
//   per line.
// - EncodeParameter: `name="value"` with `"` and `\` escaped for a short
//   ASCII value; otherwise RFC 2231 sections (`name*0="..."` for ASCII,
//   `name*0*=utf-8''%XX...` for other text), one per folded line.
//
// Input is UTF-8; results are ASCII with CR LF TAB or CR LF SPACE folds.
// Nothing is kept between calls.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmoran::mime {

constexpr size_t kHeaderLineTarget = 78;
constexpr size_t kEncodedWordMax = 75;
// Longest value section of a parameter.
constexpr size_t kParameterSectionMax = 60;

std::string CleanHeaderText(std::string_view text);
// `used`: characters already on the field's first line ("Subject: " is 9).
std::string EncodeUnstructured(std::string_view text, size_t used);
std::string EncodeParameter(std::string_view name, std::string_view value);

}  // namespace velmoran::mime
