#include "service/settings_xml/xml_writer.h"

#include <cstdint>

namespace velmoran::settings_xml {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes copied without a look at what follows: printable ASCII other than
// the five markup characters.
constexpr bool PlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '\'' && c != '"';
}

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence of a character XML allows at
// `p` (lead byte at or above 0x80), or 0.
size_t AllowedSequence(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && Continuation(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !Continuation(p[1]) || !Continuation(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;                                     // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;                                    // a surrogate
    if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return 0;  // U+FFFE, U+FFFF
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !Continuation(p[1]) || !Continuation(p[2]) || !Continuation(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void AppendXmlEscaped(std::string& out, std::string_view value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const size_t n = value.size();
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && PlainAscii(p[run])) ++run;
    out.append(value.data() + i, run - i);
    i = run;
    if (i == n) break;
    const unsigned char c = p[i];
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '\'':
        out += "&apos;";
        ++i;
        continue;
      case '"':
        out += "&quot;";
        ++i;
        continue;
      case '\r':
        // A parser turns a CR it reads into a LF; as a reference it stays.
        out += "&#13;";
        ++i;
        continue;
      case '\t':
      case '\n':
        out += static_cast<char>(c);
        ++i;
        continue;
      default: break;
    }
    const size_t len = c >= 0x80 ? AllowedSequence(p + i, n - i) : 0;
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(value.data() + i, len);
      i += len;
    }
  }
}

void WriteXmlElement(std::string& document, std::string_view name, std::string_view value, int indent) {
  document.append(static_cast<size_t>(indent > 0 ? indent : 0) * 2, ' ');
  document += '<';
  document += name;
  document += '>';
  AppendXmlEscaped(document, value);
  document += "</";
  document += name;
  document += ">\n";
}

}  // namespace velmoran::settings_xml
