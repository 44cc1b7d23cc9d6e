#pragma once
// Windows code pages through ICU: the numbers that TNEF streams and the
// message operations use for 8-bit text, their converters, and the
// conversions between 8-bit text in a code page and UTF-16.
//
// Charset2Codepage and Ascii2BSTR are the two calls the message operations
// make of the content-filtering library; they live here until that library's
// stand-in exists. Converters are opened once per thread and code page and
// kept for the thread's life. Invalid input bytes become U+FFFD; characters a
// code page cannot hold become "?".
#include <cstdint>
#include <string>

#include "mime/mfc_string.h"

namespace velmoran::mime {

// The code page used for 0 and for numbers without a converter.
inline constexpr uint32_t kDefaultCodePage = 1252;

// ICU converter name of a Windows code page number; null when none is known.
const char* CodePageConverterName(uint32_t codePage);

// Windows code page of a MIME charset name (any name or alias ICU knows);
// 0 when the name is unknown.
int32_t Charset2Codepage(const CMfcString& charset);

// 8-bit text in a code page to UTF-16 (0 and unknown numbers use the
// default). False only when the conversion cannot be made at all.
bool CodePageToUtf16(const char* bytes, uint32_t length, uint32_t codePage, std::u16string& out);
// UTF-16 to 8-bit text in a code page.
bool Utf16ToCodePage(const char16_t* text, size_t length, uint32_t codePage, std::string& out);

// 8-bit text in a MIME charset (any name ICU knows) to UTF-16; false when
// the charset is unknown.
bool CharsetToUtf16(const CMfcString& charset, const char* bytes, uint32_t length,
                    std::u16string& out);

// The 16-bit form of an 8-bit text in the code page.
std::u16string Ascii2BSTR(const CMfcString& text, uint32_t codePage);

}  // namespace velmoran::mime
