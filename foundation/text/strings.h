#pragma once
// Small text helpers shared by every deliverable.
//
// Text is UTF-8. "Character" means a Unicode character (code point), so
// limits count characters, not bytes. Case mapping is Unicode-aware through
// the C.UTF-8 locale's simple one-to-one mappings (towlower/towupper); where
// that locale is missing only ASCII letters change. White space is ASCII
// TAB, LF, VT, FF, CR and SPACE plus U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
#include <cstdint>
#include <string>
#include <string_view>

// What a trim removes: every white-space character above, the ASCII ones
// only (TAB, LF, VT, FF, CR, SPACE: what "C" isspace takes), U+0020 only, or
// SPACE and TAB.
enum class TrimSet { Unicode, Ascii, Blank, SpaceTab };
// The one trim: the part of the text without white space of the set at its
// start (with `left`) and its end (with `right`).
std::string_view Trimmed(std::string_view text, TrimSet set = TrimSet::Unicode, bool left = true, bool right = true);
// The same on a terminated buffer, in place; returns the buffer (null stays
// null).
char* TrimInPlace(char* text, TrimSet set, bool left = true, bool right = true);

// The one word splitter: calls `word` with each run of characters between
// separators (`isSeparator(char)`); runs of separators count as one, so no
// word is empty.
template <class IsSeparator, class F>
void ForEachWord(std::string_view text, IsSeparator isSeparator, F&& word) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSeparator(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    if (end > i) word(text.substr(i, end - i));
    i = end;
  }
}

// Leading and trailing white space removed in place; returns the text.
std::string& Trim(std::string& text);
// Trailing white space removed in place; returns the text.
std::string& TrimRight(std::string& text);
// Leading white space removed in place; returns the text.
std::string& TrimLeft(std::string& text);
// Leading and trailing U+0020 removed in place.
void trim_blanks(std::string& text);
// First occurrence of `sought` in `text` (case-sensitive), null when it does
// not occur or either is null; an empty `sought` gives `text`.
const char* NvWcsStr(const char* text, const char* sought);
// The first character of the text, 0 for an empty text.
char32_t NvFirstChar(std::string_view text);

bool NvIsSpace(char32_t c);
// The text from its first character that is not white space.
std::string_view NvSkipLeadingSpace(std::string_view text);
std::string NvToLower(std::string_view text);
std::string NvToUpper(std::string_view text);

// UTF-8 <-> code points. Invalid bytes decode as U+FFFD.
std::u32string NvDecodeUtf8(std::string_view text);
std::string NvEncodeUtf8(std::u32string_view text);
// Number of characters in the text.
size_t NvCharCount(std::string_view text);

// Takes the next non-empty line from `cursor` (line breaks: CR, LF, CR LF;
// empty lines are passed over) into `line`, lower-cased, or upper-cased with
// `upper`; advances the cursor past it. False at the end of the text.
bool NvReadLine(std::string_view& cursor, std::string& line, bool upper);

// Decodes %XX escapes in place. A pair of hexadecimal digits becomes the
// byte it names; decoded bytes that form valid UTF-8 sequences stay as they
// are, any other decoded byte from 0x80 up becomes the character U+0080..
// U+00FF. A '%' without two hexadecimal digits after it is kept. A decoded
// NUL ends the text.
void NvUrlDecode(std::string& text);
// Value of a hexadecimal digit (0-9, A-F, a-f).
bool NvHexDigitValue(char32_t c, uint32_t& value);

// Conversions at the UTF-16 boundary (invalid input becomes U+FFFD).
std::string NvWideToAnsiAlloc(std::u16string_view text);
std::u16string NvAnsiToWideAlloc(std::string_view text);
