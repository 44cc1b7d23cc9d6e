#include "service/health/xml_text.h"

#include "platform/text.h"

namespace velmoran::health {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool AllowedInXml(char32_t c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  return c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

void AppendXmlText(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t n = plat::Utf8SequenceAt(text, i, &c);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      // A parser turns a CR it reads into a LF; as a reference it stays.
      case '\r': out += "&#13;"; break;
      default:
        if (AllowedInXml(c))
          out.append(text.substr(i, n));
        else
          out += kReplacement;
    }
    i += n;
  }
}

}  // namespace velmoran::health
