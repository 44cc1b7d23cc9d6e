#pragma once
// Text forms the directory layer composes and reads: escaped filter values
// (RFC 4515), escaped attribute values of a distinguished name (RFC 4514),
// directory paths ("LDAP://" and a DN or "rootDSE") and ranged attribute
// names ("member;range=0-499").
//
// Everything here is pure string work on UTF-8 and takes any bytes.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmoran::exchange::adsi {

// A value for an equality or other assertion of a search filter: "*", "(",
// ")", "\", control characters and bytes that do not form UTF-8 become "\"
// and two hex digits, so the value can only ever match itself.
std::string EscapeFilterValue(std::string_view value);

// An attribute value for a relative name of a DN: ",", "+", """, "\", "<",
// ">", ";" and "=" take a backslash; a leading "#" or space and a trailing
// space take one too; control characters (which parsers may take for blanks)
// and bytes that do not form UTF-8 become "\" and two hex digits.
std::string EscapeDnValue(std::string_view value);

// The filter with redundant outer parentheses removed ("((a=b))" gives
// "(a=b)"), which this directory accepts and LDAP servers refuse; any other
// text comes back as it is.
std::string NormalizeFilter(std::string_view filter);

// A parsed directory path. The provider prefix "LDAP://" is matched without
// regard to case; the rest is "rootDSE" (any case) or a DN, whose "\/" pairs
// (the path form of a slash) become "/". A server name before the DN
// ("LDAP://host/DN") is not taken: this layer binds the configured server.
struct AdsPath {
  bool rootDse = false;
  std::string dn;
};
// False for anything else (another provider, a server part, an empty DN,
// a NUL byte).
bool ParseAdsPath(std::string_view path, AdsPath& out);

// A ranged attribute name "attr;range=low-high" or "attr;range=low-*"
// (case-insensitive keyword). `hasRange` is false for a plain name (which
// must not contain ";"); then `attribute` is the name. False for a malformed
// range, high below low or numbers beyond 32 bits.
struct RangedName {
  std::string attribute;
  bool hasRange = false;
  uint32_t low = 0;
  uint32_t high = 0;      // meaningful unless `toEnd`
  bool toEnd = false;
};
bool ParseRangedName(std::string_view name, RangedName& out);

}  // namespace velmoran::exchange::adsi
