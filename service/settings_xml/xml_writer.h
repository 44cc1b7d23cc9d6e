#pragma once
// The XML text of the settings documents: element lines with escaped values.
//
// Values are UTF-8. In a value the five markup characters become "&amp;",
// "&lt;", "&gt;", "&apos;" and "&quot;", and CR becomes "&#13;" (a parser
// reads a CR written as it is as a line feed); what XML 1.0 cannot hold (a control
// character other than TAB, LF and CR, a byte that does not belong to a
// well-formed UTF-8 sequence, an encoded surrogate, U+FFFE and U+FFFF) becomes
// U+FFFD, one for each byte that is not part of a valid sequence. Every other
// character is copied as it is, so the output is well-formed UTF-8 whatever
// the value held. Element names are written as they are (callers pass
// names of their own).
//
// Plain functions over the caller's string; thread-safe.
#include <string>
#include <string_view>

namespace velmoran::settings_xml {

// Appends `value` escaped as above.
void AppendXmlEscaped(std::string& out, std::string_view value);

// Appends "<name>escaped value</name>\n", indented by two blanks per level.
void WriteXmlElement(std::string& document, std::string_view name, std::string_view value, int indent);

}  // namespace velmoran::settings_xml
