#include "standins/mapi/rtf_text.h"

#include <algorithm>
#include <array>
#include <vector>

namespace velmoran::mapi {
namespace {

// Longest parameter of a control word that is read as a number.
constexpr size_t kMaxParamDigits = 10;

struct GroupState {
  bool skip = false;     // in a destination that is not text
  bool htmlrtf = false;  // between \htmlrtf and \htmlrtf0
  int32_t uc = 1;        // fallback characters after \uN
};

struct CharacterWord {
  std::string_view word;
  char16_t unit;
};
constexpr std::array<CharacterWord, 9> kCharacterWords{{{"tab", u'\t'},
                                                        {"cell", u'\t'},
                                                        {"emdash", u'\u2014'},
                                                        {"endash", u'\u2013'},
                                                        {"bullet", u'\u2022'},
                                                        {"lquote", u'\u2018'},
                                                        {"rquote", u'\u2019'},
                                                        {"ldblquote", u'\u201C'},
                                                        {"rdblquote", u'\u201D'}}};
constexpr std::array<std::string_view, 5> kLineWords{"par", "line", "row", "page", "sect"};
constexpr std::array<std::string_view, 5> kSkippedDestinations{"fonttbl", "colortbl", "stylesheet", "info", "pict"};

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Bytes of the source that can be text: not line ends or other control
// characters (but the tab).
bool IsText(char c) { return c == '\t' || static_cast<unsigned char>(c) >= 0x20; }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <size_t N>
bool OneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

class RtfWalker {
 public:
  explicit RtfWalker(std::string_view rtf) : m_in(rtf) { m_groups.emplace_back(); }

  RtfContent Run() {
    while (m_pos < m_in.size() && !m_done) {
      const char c = m_in[m_pos++];
      if (c == '{') {
        m_fallback = 0;
        Open();
      } else if (c == '}') {
        m_fallback = 0;
        Close();
      } else if (c == '\\') {
        Control();
      } else if (!IsText(c)) {
        // line ends and other control characters of the source are not text
      } else if (!SkipFallback()) {
        const size_t start = m_pos - 1;
        while (m_pos < m_in.size() && IsText(m_in[m_pos]) && m_in[m_pos] != '\\' && m_in[m_pos] != '{' &&
               m_in[m_pos] != '}')
          ++m_pos;
        Text(m_in.substr(start, m_pos - start));
      }
    }
    Flush();
    if (m_out.kind == RtfKind::kHtml) LoneSurrogate();
    return std::move(m_out);
  }

 private:
  bool Deep() const { return m_depth > kMaxRtfGroupDepth; }
  GroupState& Top() { return Deep() ? m_deep : m_groups.back(); }
  bool Visible() {
    const GroupState& g = Top();
    return !g.skip && m_skipFrom == 0 && !(g.htmlrtf && m_out.kind != RtfKind::kRtf);
  }

  void Open() {
    ++m_depth;
    if (!Deep()) {
      m_groups.push_back(Top());
    } else if (m_depth == kMaxRtfGroupDepth + 1) {
      m_deep = m_groups.back();  // the groups past the limit start from the group at it
    }
  }
  void Close() {
    if (m_depth == 0) return;
    if (!Deep()) m_groups.pop_back();
    if (m_depth == m_skipFrom) m_skipFrom = 0;
    if (--m_depth == 0) m_done = true;
  }
  // The group just opened is a destination that is not text. Past the depth
  // limit the group that starts skipping is remembered by its depth, so that
  // its end ends the skipping.
  void SkipGroup() {
    if (!Deep()) {
      Top().skip = true;
    } else if (m_skipFrom == 0) {
      m_skipFrom = m_depth;
    }
  }

  // A token read while the fallback of the last \uN is still being skipped.
  bool SkipFallback() {
    if (m_fallback == 0) return false;
    --m_fallback;
    return true;
  }

  // After a backslash: a control word, \'hh, a line end (\par) or a
  // control symbol.
  void Control() {
    if (m_pos >= m_in.size()) return;
    const char c = m_in[m_pos];
    if (IsLetter(c)) return Word();
    ++m_pos;
    if (c == '\'') {
      int value = -1;
      if (m_pos + 1 < m_in.size() && HexValue(m_in[m_pos]) >= 0 && HexValue(m_in[m_pos + 1]) >= 0) {
        value = HexValue(m_in[m_pos]) * 16 + HexValue(m_in[m_pos + 1]);
        m_pos += 2;
      }
      if (SkipFallback() || value < 0) return;
      return Byte(static_cast<char>(value));
    }
    if (SkipFallback()) return;
    switch (c) {
      case '\r':
      case '\n': return Break();
      case '\\':
      case '{':
      case '}': return Byte(c);
      case '~': return Unit(u'\u00A0');
      case '_': return Byte('-');
      case '*': return Star();
      default: return;  // \- and the other symbols have no text
    }
  }

  void Word() {
    const size_t start = m_pos;
    while (m_pos < m_in.size() && IsLetter(m_in[m_pos])) ++m_pos;
    const std::string_view word = m_in.substr(start, m_pos - start);
    bool negative = false;
    if (m_pos + 1 < m_in.size() && m_in[m_pos] == '-' && IsDigit(m_in[m_pos + 1])) {
      negative = true;
      ++m_pos;
    }
    const bool hasParam = m_pos < m_in.size() && IsDigit(m_in[m_pos]);
    int64_t value = 0;
    for (size_t digits = 0; m_pos < m_in.size() && IsDigit(m_in[m_pos]); ++m_pos, ++digits)
      if (digits < kMaxParamDigits) value = value * 10 + (m_in[m_pos] - '0');
    value = std::clamp<int64_t>(negative ? -value : value, INT32_MIN, INT32_MAX);
    const auto param = static_cast<int32_t>(value);
    if (m_pos < m_in.size() && m_in[m_pos] == ' ') ++m_pos;

    if (word == "bin") {
      // Binary data is never text, fallback or not.
      m_pos += std::min<size_t>(param > 0 ? static_cast<size_t>(param) : 0, m_in.size() - m_pos);
      SkipFallback();
      return;
    }
    if (SkipFallback()) return;
    Apply(word, hasParam, param);
  }

  // Past the depth limit the groups share one state, which \htmlrtf0 and
  // \ucN may only make show more (a group there that ends cannot give the
  // one around it its state back): text at any depth is kept.
  void Apply(std::string_view word, bool hasParam, int32_t param) {
    GroupState& g = Top();
    if (OneOf(word, kLineWords)) return Break();
    for (const CharacterWord& w : kCharacterWords)
      if (word == w.word) return w.unit < 0x80 ? Byte(static_cast<char>(w.unit)) : Unit(w.unit);
    if (word == "u") {
      if (!hasParam) return;
      Unit(static_cast<char16_t>(param < 0 ? param + 65536 : param));
      m_fallback = g.uc;
    } else if (word == "uc") {
      if (hasParam) g.uc = Deep() ? std::min(g.uc, std::max(param, 0)) : std::max(param, 0);
    } else if (word == "htmlrtf") {
      const bool on = !hasParam || param != 0;
      if (!Deep() || !on) g.htmlrtf = on;
    } else if (word == "ansicpg") {
      if (param > 0) {
        Flush();
        m_out.codePage = static_cast<uint32_t>(param);
      }
    } else if (word == "fromhtml" || word == "fromtext") {
      if (!m_content && !g.skip && m_skipFrom == 0 && m_out.kind == RtfKind::kRtf)
        m_out.kind = word == "fromhtml" ? RtfKind::kHtml : RtfKind::kText;
    } else if (OneOf(word, kSkippedDestinations)) {
      SkipGroup();
    }
  }

  // {\*\dest ...}: a destination to skip unless it holds encapsulated HTML.
  void Star() {
    constexpr std::string_view kHtmlTag = "\\htmltag";
    const std::string_view rest = m_in.substr(m_pos);
    const bool htmlTag = m_out.kind == RtfKind::kHtml && rest.starts_with(kHtmlTag) &&
                         !(rest.size() > kHtmlTag.size() && IsLetter(rest[kHtmlTag.size()]));
    if (!htmlTag) SkipGroup();
  }

  // 8-bit text in the document's code page.
  void Text(std::string_view bytes) {
    if (!Visible()) return;
    m_content = true;
    if (m_out.kind == RtfKind::kHtml) {
      LoneSurrogate();
      return AppendHtml(bytes);
    }
    // Converted when a character or line end follows (or at the end), so
    // that a character of a multi-byte code page is never cut in two.
    m_pending.append(bytes);
  }
  void Byte(char c) { Text(std::string_view(&c, 1)); }

  void Unit(char16_t unit) {
    if (!Visible()) return;
    m_content = true;
    if (m_out.kind == RtfKind::kHtml) return HtmlReference(unit);
    Flush();
    AppendText(std::u16string_view(&unit, 1));
  }

  void Break() {
    if (!Visible()) return;
    m_content = true;
    if (m_out.kind == RtfKind::kHtml) {
      LoneSurrogate();
      return AppendHtml("\r\n");
    }
    Flush();
    AppendText(u"\r\n");
  }

  // \uN in HTML: a character reference; surrogate pairs are joined, a lone
  // surrogate is U+FFFD.
  void HtmlReference(char16_t unit) {
    const bool high = unit >= 0xD800 && unit < 0xDC00;
    const bool low = unit >= 0xDC00 && unit < 0xE000;
    char32_t code = unit;
    if (low && m_highSurrogate) {
      code = 0x10000 + ((char32_t{m_highSurrogate} - 0xD800) << 10) + (unit - 0xDC00);
    } else {
      LoneSurrogate();
      if (low) code = 0xFFFD;
    }
    m_highSurrogate = high ? unit : 0;
    if (!high) AppendHtml("&#" + std::to_string(static_cast<uint32_t>(code)) + ";");
  }

  // A high surrogate that no low one followed.
  void LoneSurrogate() {
    if (m_highSurrogate) AppendHtml("&#65533;");
    m_highSurrogate = 0;
  }

  // 8-bit text collected so far, converted from the document's code page.
  void Flush() {
    if (m_pending.empty()) return;
    std::u16string converted;
    if (Ascii2Unicode(m_pending, m_out.codePage, converted)) AppendText(converted);
    m_pending.clear();
  }

  void AppendText(std::u16string_view text) {
    m_out.text.append(text.substr(0, kMaxRtfTextUnits - m_out.text.size()));
    if (m_out.text.size() >= kMaxRtfTextUnits) m_done = true;
  }
  void AppendHtml(std::string_view html) {
    m_out.html.append(html.substr(0, kMaxRtfTextUnits - m_out.html.size()));
    if (m_out.html.size() >= kMaxRtfTextUnits) m_done = true;
  }

  std::string_view m_in;
  size_t m_pos = 0;
  // The state of each open group up to the depth limit, the outermost
  // (before any group) first; the one state of the groups past it, and the
  // depth of the outermost of them that skips (0 for none).
  std::vector<GroupState> m_groups;
  GroupState m_deep;
  uint32_t m_skipFrom = 0;
  uint32_t m_depth = 0;
  int32_t m_fallback = 0;  // fallback tokens still to skip
  bool m_content = false;  // some text was kept: the kind stays
  bool m_done = false;
  char16_t m_highSurrogate = 0;
  std::string m_pending;
  RtfContent m_out;
};

}  // namespace

RtfContent ReadRtf(std::string_view rtf) { return RtfWalker(rtf).Run(); }

std::u16string RtfToText(std::string_view rtf) {
  RtfContent content = ReadRtf(rtf);
  if (content.kind != RtfKind::kHtml) return std::move(content.text);
  std::u16string text;
  if (!Html2TextA_FromCP(content.html, content.codePage, text)) return {};
  if (text.size() > kMaxRtfTextUnits) text.resize(kMaxRtfTextUnits);
  return text;
}

}  // namespace velmoran::mapi
