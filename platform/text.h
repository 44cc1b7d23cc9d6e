#pragma once
// Conversions at the UTF-16LE boundary (stored files, wire records, registry
// strings). Inside the code text is UTF-8 in std::string.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Invalid UTF-8 becomes U+FFFD; never fails.
std::u16string Utf8ToUtf16(std::string_view s);
// Unpaired surrogates become U+FFFD; never fails.
std::string Utf16ToUtf8(std::u16string_view s);

// Little-endian bytes of a UTF-16 string, with a terminating NUL unit when
// `terminate` is set (the registry's REG_SZ form).
std::vector<uint8_t> Utf8ToUtf16LeBytes(std::string_view s, bool terminate);
// Reads UTF-16LE bytes up to the first NUL unit or the end; an odd trailing
// byte is ignored.
std::string Utf16LeBytesToUtf8(const uint8_t* data, size_t size);
// Every unit of UTF-16LE bytes, NUL units included; an odd trailing byte is
// ignored.
std::u16string Utf16LeBytesToUtf16(const uint8_t* data, size_t size);

// Length of the valid UTF-8 sequence that starts at s[i] (storing its code
// point in *out when out is not null); 0 when none starts there (bad lead
// byte, truncated, overlong, surrogate or beyond U+10FFFF).
size_t Utf8SequenceAt(std::string_view s, size_t i, char32_t* out);
bool IsValidUtf8(std::string_view s);
// Appends the UTF-8 form of a code point (the caller passes a valid one).
void AppendUtf8(std::string& out, char32_t cp);

// ASCII-only case folding (the registry's and most protocol comparisons).
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool IEquals(std::string_view a, std::string_view b);

}  // namespace plat
