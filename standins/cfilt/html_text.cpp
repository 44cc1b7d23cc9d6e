// HTML to its visible text: the bytes are converted from their code page to
// UTF-8, parsed by libxml2's HTML parser (recover mode, no network, no error
// output, the document's own charset hint ignored) and the tree is walked
// without recursion, much as a browser lays the text out.
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "standins/cfilt/cfiltlib.h"

namespace {

// HTML bytes looked at; the rest of a longer text is ignored.
constexpr size_t kMaxHtmlBytes = 8u << 20;

constexpr int kParseOptions =
    HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_IGNORE_ENC;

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

// The visible text in UTF-8: runs of white space become one blank, blocks
// and <br> end lines, text inside <pre> keeps its white space.
class TextWriter {
 public:
  void Text(const char* s) {
    if (m_pre > 0) {
      for (; *s; ++s) {
        if (*s == '\n') {
          LineEnd();
        } else if (*s != '\r') {
          m_out.push_back(*s);
          m_lineStart = false;
        }
      }
      m_space = false;
      return;
    }
    for (; *s; ++s) {
      if (IsHtmlSpace(*s)) {
        m_space = !m_lineStart;
        continue;
      }
      if (m_space) m_out.push_back(' ');
      m_space = false;
      m_out.push_back(*s);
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
  if (n->type != XML_ELEMENT_NODE || !n->name || NameIn(n, kHidden)) return;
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

}  // namespace

bool Html2TextA_FromCP(std::string_view html, uint32_t codePage, std::u16string& out) {
  out.clear();
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  std::u16string wide;
  if (!Ascii2BSTR(html.substr(0, kMaxHtmlBytes), codePage, wide) || wide.empty()) return false;
  const std::string utf8 = plat::Utf16ToUtf8(wide);
  wide.clear();
  xmlDoc* doc = htmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", kParseOptions);
  if (!doc) return false;
  TextWriter w;
  WalkText(doc, w);
  xmlFreeDoc(doc);
  out = plat::Utf8ToUtf16(w.Out());
  return !out.empty();
}
