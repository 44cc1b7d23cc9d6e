#pragma once
// The content-filtering library stand-in: compiled keyword filters and their
// matching, HTML turned into its visible text, and 8-bit text in Windows code
// pages (through ICU) turned into UTF-16 and back.
//
// Keyword lists are UTF-8, one keyword per line; blank lines are ignored.
// A keyword matches a text without regard to case (Unicode case folding),
// a run of white space in either standing for one blank; matching is linear
// in the text whatever the keywords. Filters are reference counted: a
// compile gives a filter that holds no reference yet, AddRef takes one, and
// the Release that brings the count back to 0 frees it. A filter is
// read-only once compiled: any number of threads match with it at once.
//
// Code pages: Windows numbers for the code pages mail and TNEF streams
// declare; any other charset that ICU knows gets a number of its own above
// 0xFFFF, stable for the life of the process. 0 and unknown numbers convert
// as windows-1252. Invalid input bytes become U+FFFD; characters a code page
// cannot hold become "?".
//
// HTML to text: libxml2's HTML parser in recover mode without network
// access; script and style are skipped, entities decoded, block elements end
// lines; NULs are dropped (they show nothing). The input is bounded
// (8 MiB); text below any nesting depth and after any long run is kept, and
// the work grows linearly with the input whatever its shape.
#include <cstdint>
#include <string>
#include <string_view>

using CF_FILTER = void*;

// The code page used for 0 and for numbers without a converter.
inline constexpr uint32_t CF_DEFAULT_CODEPAGE = 1252;
// Characters of the matched keyword ContentFiltering_MatchWithResult fills.
inline constexpr uint32_t CF_MATCHED_KEYWORD_CHARS = 256;

// 0: the library is there.
int32_t ContentFiltering_DelayLoadInitialize();

// A filter of the keywords; null when the list holds no keyword. `flags` is
// the callers' compile mode (10).
CF_FILTER ContentFiltering_Compile(const char* keywords, int32_t flags);
void ContentFiltering_AddRef(CF_FILTER filter);
void ContentFiltering_Release(CF_FILTER filter);
// Non-zero when a keyword occurs in the text; the first keyword found (as it
// was written in the list, cut to fit) is copied zero-terminated into
// `matched`.
int32_t ContentFiltering_MatchWithResult(CF_FILTER filter, const char16_t* text, uint32_t length,
                                         char16_t* matched, uint32_t matchedChars);

// Windows code page of a MIME charset name (any name or alias ICU knows); 0
// when unknown.
int32_t Charset2Codepage(std::string_view charset);
// The Windows converter name of a code page number; null when none.
const char* Codepage2Converter(uint32_t codePage);
// 8-bit text in a code page to UTF-16; false when it cannot be converted.
bool Ascii2BSTR(std::string_view text, uint32_t codePage, std::u16string& out);
bool Ascii2Unicode(std::string_view text, uint32_t codePage, std::u16string& out);
// UTF-16 to 8-bit text in a code page.
bool Unicode2Ascii(std::u16string_view text, uint32_t codePage, std::string& out);
// The visible text of 8-bit HTML in a code page; false when none.
bool Html2TextA_FromCP(std::string_view html, uint32_t codePage, std::u16string& out);
