#pragma once
// Text and attribute values made safe for an XML 1.0 document.
//
// AppendXmlText appends UTF-8 text to `out` with the five markup characters
// escaped ('&' "&amp;", '<' "&lt;", '>' "&gt;", '\'' "&apos;", '"' "&quot;")
// and CR as "&#13;" (a parser reads a CR written as it is as a line feed),
// so the result fits both element content and a quoted attribute value.
// What XML 1.0 does not allow in a document becomes U+FFFD: control
// characters other than TAB, LF and CR, U+FFFE and U+FFFF, and every byte
// that does not begin a valid UTF-8 sequence (surrogate code points
// included). Everything else is copied as it is. Stateless; any thread.
#include <string>
#include <string_view>

namespace velmoran::health {

void AppendXmlText(std::string& out, std::string_view text);

}  // namespace velmoran::health
