// HTML to its visible text: the bytes are converted from their code page to
// UTF-8, parsed by libxml2's HTML parser (recover mode, no network, no error
// output, the document's own charset hint ignored) and the tree is walked
// without recursion, much as a browser lays the text out.
//
// Two of the parser's costs grow faster than the input, and some of its
// stops would drop the text after them; all are kept in check here:
//   - A start tag's attributes are each compared with all before them, so
//     the parser is handed at most kMaxTagAttributes of one tag. The rest
//     are taken out before parsing, whatever they hold, and the raw text of
//     such a tag is added to the visible text, so nothing that was cut can
//     hide a word.
//   - libxml2 stops parsing where elements nest deeper than its limit. The
//     text up to there is kept and the rest of the HTML is parsed again as a
//     document of its own (read through a callback, so each round copies
//     only what it parses), until the input ends: text at any depth is seen.
//   - A NUL ends the parser's input wherever it stands (in a tag, a value, a
//     script, after a tag). Browsers show nothing for a NUL in text, so NULs
//     are dropped before parsing: the text around one joins, and a word
//     split by NULs is read as one word.
//   - The parser halts at a text node, comment or value past 10,000,000
//     bytes unless told otherwise (XML_PARSE_HUGE); the HTML is bounded
//     (kMaxHtmlBytes, at most three UTF-8 bytes each), which bounds them too.
//     The option lifts the nesting limit as well, which is kept here.
#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "standins/cfilt/cfiltlib.h"

namespace {

// HTML bytes looked at; the rest of a longer text is ignored.
constexpr size_t kMaxHtmlBytes = 8u << 20;
// Attributes of one start tag handed to the parser.
constexpr size_t kMaxTagAttributes = 256;
// libxml2's longest element or attribute name; longer ones go on as a name
// of their own.
constexpr size_t kParserNameChars = 100;

constexpr int kParseOptions = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                              HTML_PARSE_IGNORE_ENC | XML_PARSE_HUGE;

bool NameIs(const xmlNode* n, const char* name) {
  return std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

bool NameIn(const xmlNode* n, const char* const* names) {
  for (; *names; ++names)
    if (NameIs(n, *names)) return true;
  return false;
}

// Elements whose content is not shown.
const char* const kHidden[] = {"script", "style", nullptr};
// Elements that start and end a line of their own.
const char* const kBlocks[] = {
    "address", "article", "aside",    "blockquote", "caption", "center", "dd",   "details", "dialog", "dir", "div",
    "dl",      "dt",      "fieldset", "figcaption", "figure",  "footer", "form", "h1",      "h2",     "h3",  "h4",
    "h5",      "h6",      "header",   "hr",         "legend",  "li",     "main", "menu",    "nav",    "ol",  "p",
    "pre",     "section", "summary",  "table",      "title",   "tr",     "ul",   nullptr};
// Cells: their texts are set apart on a line.
const char* const kCells[] = {"td", "th", nullptr};

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// ---- bounding the attributes of start tags --------------------------------------

// The parser's blanks, name characters and the first character of a name.
bool IsParserBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameStart(char c) { return IsAsciiLetter(c) || c == '_' || c == ':' || c == '.'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool StartsWithNoCase(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (Lower(s[at + i]) != word[i]) return false;
  return true;
}

// The HTML as the parser gets it: start tags with at most kMaxTagAttributes
// attributes, and the raw text of every tag that lost some.
struct BoundedHtml {
  std::string html;
  std::string cutTags;  // one line per tag
};

// Reads one start tag the way libxml2's start-tag parser does (a name, then
// attributes: a name, blanks, "=", blanks and a quoted or bare value; other
// bytes up to a blank are skipped; the tag ends at ">", "/>", a NUL or the
// end of the input) and copies it to `out`, leaving out the attributes past
// kMaxTagAttributes; each run of them becomes one blank. The tag ends where
// the parser ends it, so what is left out cannot move a tag, comment or
// script end, and its raw text joins the visible text. `at` is on the "<"; returns the position after the
// tag, *name gets its lower-case name and *closed whether it ended with "/>".
size_t CopyStartTag(std::string_view in, size_t at, BoundedHtml& out, std::string* name, bool* closed) {
  const size_t n = in.size();
  const size_t tagStart = at;
  size_t i = at + 1;
  name->clear();
  while (i < n && IsNameChar(in[i]) && name->size() < kParserNameChars) name->push_back(Lower(in[i++]));
  auto skipBlanks = [&](size_t j) {
    while (j < n && IsParserBlank(in[j])) ++j;
    return j;
  };
  auto tagGoesOn = [&](size_t j) { return j < n && in[j] != 0 && in[j] != '>' && !(in[j] == '/' && j + 1 < n && in[j + 1] == '>'); };
  out.html.append(in.substr(at, i - at));
  size_t copied = i;  // the input up to here is in out.html
  size_t attributes = 0;
  bool cut = false;
  bool inRun = false;
  i = skipBlanks(i);
  while (tagGoesOn(i)) {
    const size_t token = i;
    bool removable = false;
    if (IsNameStart(in[i])) {
      const size_t nameStart = i;
      while (i < n && IsNameChar(in[i]) && i - nameStart < kParserNameChars) ++i;
      size_t j = skipBlanks(i);
      if (j < n && in[j] == '=') {
        j = skipBlanks(j + 1);
        if (j < n && (in[j] == '"' || in[j] == '\'')) {
          const char quote = in[j];
          ++j;
          while (j < n && in[j] != 0 && in[j] != quote) ++j;
          if (j < n && in[j] == quote) ++j;
        } else {
          while (j < n && in[j] != 0 && in[j] != '>' && !IsParserBlank(in[j])) ++j;
        }
        i = j;
      }
      removable = ++attributes > kMaxTagAttributes;
    } else {
      // Not an attribute: skipped by the parser up to a blank or the end.
      while (tagGoesOn(i) && !IsParserBlank(in[i])) ++i;
    }
    const size_t next = skipBlanks(i);
    if (removable) {
      if (!inRun) {
        out.html.append(in.substr(copied, token - copied));
        out.html.push_back(' ');
        inRun = true;
      }
      copied = next;
      cut = true;
    } else {
      inRun = false;
    }
    i = next;
  }
  *closed = i + 1 < n && in[i] == '/' && in[i + 1] == '>';
  const size_t end = i < n && in[i] == '>' ? i + 1 : *closed ? i + 2 : i;
  out.html.append(in.substr(copied, end - copied));
  if (cut) {
    out.cutTags.append(in.substr(tagStart, end - tagStart));
    out.cutTags.push_back('\n');
  }
  return end;
}

// Copies the HTML, bounding the attributes of every start tag. Comments and
// the content of script and style elements are copied as they are, as the
// parser reads no tags there.
BoundedHtml BoundTagAttributes(std::string_view in) {
  BoundedHtml out;
  out.html.reserve(in.size());
  const size_t n = in.size();
  size_t i = 0;
  std::string name;
  while (i < n) {
    const size_t lt = in.find('<', i);
    if (lt == std::string_view::npos) {
      out.html.append(in.substr(i));
      break;
    }
    out.html.append(in.substr(i, lt - i));
    i = lt;
    if (in.substr(i, 4) == "<!--") {
      const size_t close = in.find("-->", i + 4);
      const size_t end = close == std::string_view::npos ? n : close + 3;
      out.html.append(in.substr(i, end - i));
      i = end;
      continue;
    }
    if (i + 1 >= n || !IsAsciiLetter(in[i + 1])) {
      out.html.push_back('<');
      ++i;
      continue;
    }
    bool closed = false;
    i = CopyStartTag(in, i, out, &name, &closed);
    if (closed || (name != "script" && name != "style")) continue;
    // Raw text up to "</" and the element's name.
    size_t end = i;
    while ((end = in.find("</", end)) != std::string_view::npos && !StartsWithNoCase(in, end + 2, name)) end += 2;
    if (end == std::string_view::npos) end = n;
    out.html.append(in.substr(i, end - i));
    i = end;
  }
  return out;
}

// ---- the visible text -------------------------------------------------------------

// The visible text in UTF-8: runs of white space become one blank, blocks
// and <br> end lines, text inside <pre> keeps its white space.
class TextWriter {
 public:
  void Text(std::string_view s) {
    if (m_pre > 0) {
      for (char c : s) {
        if (c == '\n') {
          LineEnd();
        } else if (c != '\r') {
          m_out.push_back(c);
          m_lineStart = false;
        }
      }
      m_space = false;
      return;
    }
    for (char c : s) {
      if (IsHtmlSpace(c)) {
        m_space = !m_lineStart;
        continue;
      }
      if (m_space) m_out.push_back(' ');
      m_space = false;
      m_out.push_back(c);
      m_lineStart = false;
    }
  }
  // A block's edge: ends the line unless it is empty.
  void BlockEdge() {
    if (!m_lineStart) LineEnd();
    m_space = false;
  }
  void LineEnd() {
    m_out += "\r\n";
    m_lineStart = true;
    m_space = false;
  }
  void Separate() { m_space = !m_lineStart; }
  void EnterPre() { ++m_pre; }
  void LeavePre() { --m_pre; }
  // A document of its own starts: no <pre> is open in it.
  void NewDocument() { m_pre = 0; }
  // The text without the line ends of its last blocks.
  std::string_view Out() const {
    std::string_view out = m_out;
    while (out.ends_with("\r\n")) out.remove_suffix(2);
    return out;
  }

 private:
  std::string m_out;
  int m_pre = 0;
  bool m_lineStart = true;
  bool m_space = false;
};

// Marks the elements that were still open where the parser stopped: their
// ends lie in the rest of the HTML, so leaving them here shows nothing.
char g_openMark;

// Whether the walk goes into the node's children.
bool Enter(const xmlNode* n, TextWriter& w) {
  if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
    if (n->content) w.Text(reinterpret_cast<const char*>(n->content));
    return false;
  }
  if (n->type != XML_ELEMENT_NODE || !n->name) return false;
  if (NameIn(n, kHidden)) return false;
  if (NameIs(n, "br")) w.LineEnd();
  if (NameIn(n, kBlocks)) w.BlockEdge();
  if (NameIs(n, "pre")) w.EnterPre();
  return true;
}

void Leave(const xmlNode* n, TextWriter& w) {
  if (n->type != XML_ELEMENT_NODE || !n->name || NameIn(n, kHidden) || n->_private == &g_openMark) return;
  if (NameIs(n, "pre")) w.LeavePre();
  if (NameIn(n, kBlocks)) w.BlockEdge();
  if (NameIn(n, kCells)) w.Separate();
}

void WalkText(xmlDoc* doc, TextWriter& w) {
  xmlNode* node = doc->children;
  while (node) {
    if (Enter(node, w) && node->children) {
      node = node->children;
      continue;
    }
    for (;;) {
      Leave(node, w);
      if (node->next) {
        node = node->next;
        break;
      }
      node = node->parent;
      if (!node || node == reinterpret_cast<xmlNode*>(doc)) {
        node = nullptr;
        break;
      }
    }
  }
}

// ---- parsing in rounds ------------------------------------------------------------

// One round: the parser reads the HTML from `start` on through ReadRound;
// the start-tag hook notes where it stopped when it did.
struct Round {
  std::string_view html;
  size_t start = 0;
  size_t read = 0;  // next byte handed to the parser
  bool stopped = false;
  size_t stoppedAt = 0;  // on the ">" of the tag it could not take
};

int ReadRound(void* context, char* buffer, int length) {
  auto* r = static_cast<Round*>(context);
  const size_t n = std::min(static_cast<size_t>(std::max(length, 0)), r->html.size() - r->read);
  std::memcpy(buffer, r->html.data() + r->read, n);
  r->read += n;
  return static_cast<int>(n);
}

int CloseRound(void*) { return 0; }

// The tree builder's start-tag handler, watched: when it stops the parser
// (the element would nest too deep), the position and the elements still
// open are noted. XML_PARSE_HUGE lifts libxml2's own nesting limit, and the
// search for an end tag's element grows with the depth, so the limit is kept
// here as libxml2 keeps it without that option: the element past it is
// dropped and the parser stops.
void StartElement(void* context, const xmlChar* name, const xmlChar** attributes) {
  auto* ctxt = static_cast<htmlParserCtxtPtr>(context);
  auto* r = static_cast<Round*>(ctxt->_private);
  size_t at = 0;
  if (ctxt->input) at = r->start + ctxt->input->consumed + static_cast<size_t>(ctxt->input->cur - ctxt->input->base);
  const bool tooDeep = static_cast<unsigned>(ctxt->nodeNr) > xmlParserMaxDepth;
  xmlSAX2StartElement(context, name, attributes);
  if (tooDeep && ctxt->instate != XML_PARSER_EOF) {
    if (xmlNode* made = ctxt->nodeNr > 0 ? nodePop(ctxt) : nullptr) {
      xmlUnlinkNode(made);
      xmlFreeNode(made);
    }
    xmlStopParser(ctxt);
  }
  if (r->stopped || ctxt->instate != XML_PARSER_EOF) return;
  r->stopped = true;
  r->stoppedAt = at;
  for (xmlNode* open = ctxt->node; open && open->type == XML_ELEMENT_NODE; open = open->parent) open->_private = &g_openMark;
}

// Parses `html` round after round into `w`.
void ParseInRounds(std::string_view html, TextWriter& w) {
  htmlParserCtxtPtr ctxt = htmlNewParserCtxt();
  if (!ctxt) return;
  size_t start = 0;
  while (start < html.size()) {
    Round r;
    r.html = html;
    r.start = r.read = start;
    ctxt->_private = &r;
    ctxt->sax->startElement = StartElement;
    xmlDoc* doc = htmlCtxtReadIO(ctxt, ReadRound, CloseRound, &r, nullptr, "UTF-8", kParseOptions);
    if (doc) {
      WalkText(doc, w);
      xmlFreeDoc(doc);
    }
    if (!r.stopped) break;
    size_t next = r.stoppedAt;
    if (html.substr(next, 2) == "/>") next += 2;
    else if (html.substr(next, 1) == ">") next += 1;
    if (next <= start) break;  // no way on (it always has a tag behind it)
    start = next;
    w.NewDocument();
  }
  htmlFreeParserCtxt(ctxt);
}

}  // namespace

bool Html2TextA_FromCP(std::string_view html, uint32_t codePage, std::u16string& out) {
  out.clear();
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  std::u16string wide;
  if (!Ascii2BSTR(html.substr(0, kMaxHtmlBytes), codePage, wide) || wide.empty()) return false;
  std::string utf8 = plat::Utf16ToUtf8(wide);
  wide.clear();
  std::erase(utf8, '\0');
  const BoundedHtml bounded = BoundTagAttributes(utf8);
  TextWriter w;
  ParseInRounds(bounded.html, w);
  if (!bounded.cutTags.empty()) {
    w.BlockEdge();
    w.Text(bounded.cutTags);
  }
  out = plat::Utf8ToUtf16(w.Out());
  return !out.empty();
}
