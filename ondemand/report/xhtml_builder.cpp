#include "ondemand/report/xhtml_builder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/crash/crash_handler.h"
#include "foundation/trace/trace.h"
#include "ondemand/common/text_format.h"

namespace velmoran::ods {

namespace {

constexpr char kDoctype[] =
    "<!DOCTYPE html\nPUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\"\n"
    "       \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";
constexpr char kReplacement[] = "\xEF\xBF\xBD";
// Output is collected up to this size before it is written.
constexpr size_t kFlushAt = 64 * 1024;

// Elements whose content model is empty: closed as <br/>, every other one
// with a full end tag so that browsers reading the file as HTML nest it right.
bool IsVoid(const char* name) {
  return std::string_view(name) == "br" || std::string_view(name) == "hr" || std::string_view(name) == "meta";
}

bool XmlAllowed(uint32_t c) {
  if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

// A comment may not hold "--" nor end with "-".
std::string CleanComment(std::string_view text) {
  std::string out = CleanXmlText(text);
  for (size_t at = out.find("--"); at != std::string::npos; at = out.find("--", at)) out.insert(at + 1, " ");
  if (!out.empty() && out.back() == '-') out.push_back(' ');
  return out;
}

// Printable ASCII, tab and line ends: nothing to replace.
bool PlainText(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80 || (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD)) return false;
  return true;
}

// What a byte of clean text becomes: itself (nullptr) or an entity. Element
// text escapes the markup characters, the quote and carriage return;
// attribute values also tab and line feed, and write every character beyond
// ASCII as a character reference (see AppendAttribute).
struct EscapeTable {
  const char* text[256] = {};
  const char* attribute[256] = {};
  constexpr EscapeTable() {
    for (auto* t : {text, attribute}) {
      t[static_cast<unsigned char>('<')] = "&lt;";
      t[static_cast<unsigned char>('>')] = "&gt;";
      t[static_cast<unsigned char>('&')] = "&amp;";
      t[static_cast<unsigned char>('"')] = "&quot;";
      t[static_cast<unsigned char>('\r')] = "&#13;";
    }
    attribute[static_cast<unsigned char>('\n')] = "&#10;";
    attribute[static_cast<unsigned char>('\t')] = "&#9;";
  }
};
constexpr EscapeTable kEscape;

// Appends clean element text with its markup escaped.
void AppendText(std::string& out, std::string_view text) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity = kEscape.text[static_cast<unsigned char>(text[i])];
    if (entity == nullptr) continue;
    out.append(text.data() + from, i - from);
    out.append(entity);
    from = i + 1;
  }
  out.append(text.data() + from, text.size() - from);
}

// Appends a clean (valid UTF-8) attribute value, escaped, with every
// character beyond ASCII as a hexadecimal character reference.
void AppendAttribute(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t from = 0;
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      const char* entity = kEscape.attribute[b];
      if (entity == nullptr) {
        ++i;
        continue;
      }
      out.append(text.data() + from, i - from);
      out.append(entity);
      from = ++i;
      continue;
    }
    out.append(text.data() + from, i - from);
    const size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t c = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    char ref[16];
    out.append(ref, static_cast<size_t>(std::snprintf(ref, sizeof ref, "&#x%X;", c)));
    i += len;
    from = i;
  }
  out.append(text.data() + from, n - from);
}

// Calls `append` with the text as XML may hold it, copied only when it must
// change.
template <class A>
void AppendClean(std::string& out, std::string_view text, A append) {
  if (PlainText(text))
    append(out, text);
  else
    append(out, CleanXmlText(text));
}

}  // namespace

std::string CleanXmlText(std::string_view text) {
  if (PlainText(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    size_t len = 0;
    uint32_t c = 0;
    if (b < 0x80) {
      len = 1, c = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07;
    }
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms of three and four bytes, and values past U+10FFFF.
    if (ok && ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)))) ok = false;
    if (!ok) {
      out += kReplacement;
      ++i;  // resynchronise at the next byte
      continue;
    }
    if (XmlAllowed(c))
      out.append(text.substr(i, len));
    else
      out += kReplacement;
    i += len;
  }
  return out;
}

bool ElementNameLess::operator()(const std::string& a, const std::string& b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const char x = fold(a[i]), y = fold(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

// The document being written: pending output and the open elements. Each
// element's line starts indented by one space per enclosing element; an end
// tag goes on a line of its own unless text was written last.
struct XHTMLBuilder::Writer {
  struct Open {
    const char* name;
    bool startTagEnded;  // ">" written, content may follow
  };
  int fd = -1;
  int error = 0;
  std::string out;
  std::vector<Open> open;
  bool indentEndTag = true;

  void Indent(size_t depth) { out.append(depth, ' '); }
  // Ends the start tag of the innermost element when it still takes
  // attributes; `newline` when markup, not text, follows.
  void EndStartTag(bool newline) {
    if (open.empty() || open.back().startTagEnded) return;
    out += newline ? ">\n" : ">";
    open.back().startTagEnded = true;
  }
  void Start(const char* name) {
    EndStartTag(true);
    Indent(open.size());
    open.push_back({name, false});
    out += '<';
    out += name;
  }
  // The innermost element's end: "<x/>" when it has no content and
  // `selfClose`, else "</x>".
  void End(bool selfClose) {
    const Open top = open.back();
    if (!top.startTagEnded && selfClose) {
      out += "/>";
      indentEndTag = true;
    } else {
      if (!top.startTagEnded) {
        out += '>';
        indentEndTag = false;
      }
      if (indentEndTag) Indent(open.size() - 1);
      indentEndTag = true;
      out += "</";
      out += top.name;
      out += '>';
    }
    out += '\n';
    open.pop_back();
  }
  void Attribute(const char* name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendClean(out, value, AppendAttribute);
    out += '"';
  }
  void Text(std::string_view text) {
    EndStartTag(false);
    indentEndTag = false;
    AppendClean(out, text, AppendText);
  }
  void Comment(std::string_view text) {
    EndStartTag(true);
    Indent(open.size());
    out += "<!--";
    out += text;
    out += "-->\n";
    indentEndTag = false;
  }
  // Writes what is pending once enough has gathered (or always, `all`);
  // false after a failed write, which every later call repeats.
  bool Flush(bool all) {
    if (error != 0) return false;
    if (!all && out.size() < kFlushAt) return true;
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    out.clear();
    return true;
  }
};

XHTMLBuilder::XHTMLBuilder(int fd) : m_writer(new Writer) {
  m_writer->fd = fd;
  m_writer->out.reserve(kFlushAt + 4096);
  m_writer->out = kDoctype;
}

XHTMLBuilder::~XHTMLBuilder() {
  SeTranslatorScope translator;
  try {
    Close();
  } catch (const SE_Exception& e) {
    ReportSeException(e);
  } catch (const std::exception& e) {
    NVTRACE("", TRACE_ERROR, 0, "XHTMLBuilder destructor: %s\n", e.what());
  }
  delete m_writer;
}

void XHTMLBuilder::Check(bool ok, const char* what) {
  if (ok) return;
  std::string text = std::string("XML writer failed in ") + what;
  if (m_writer != nullptr && m_writer->error != 0) text += std::string(": ") + std::strerror(m_writer->error);
  throw XhtmlError(text);
}

void XHTMLBuilder::Close() {
  if (m_writer == nullptr) return;
  Writer* w = m_writer;
  m_writer = nullptr;
  while (!w->open.empty()) w->End(true);
  const bool flushed = w->Flush(true);
  const int error = w->error;
  delete w;
  if (!flushed)
    throw XhtmlError("XML writer failed to end the document" +
                     (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
}

void XHTMLBuilder::Comment(const char* format, ...) {
  if (m_writer == nullptr) throw XhtmlError("document closed");
  va_list args;
  va_start(args, format);
  const std::string text = CleanComment(FormatV(format, args));
  va_end(args);
  m_writer->Comment(text);
  Check(m_writer->Flush(false), "WriteComment");
}

void XHTMLBuilder::SetStyle(const std::string& element, std::string style) {
  m_styles[element] = std::move(style);
}

XHTMLBuilder::Element::Element(XHTMLBuilder& builder, const char* name, std::initializer_list<Attribute> attributes)
    : m_builder(builder), m_name(name) {
  if (builder.m_writer == nullptr) throw XhtmlError("document closed");
  Writer& w = *builder.m_writer;
  builder.Check(w.error == 0, "StartElement");
  w.Start(name);
  const std::string* callerStyle = nullptr;
  for (const auto& pair : attributes) {
    const char* attr = pair.first;
    const std::string& value = pair.second;
    if (attr == nullptr) break;
    if (std::string_view(attr) == "style") {
      callerStyle = &value;  // the last one wins
      continue;
    }
    w.Attribute(attr, value);
  }
  const auto it = builder.m_styles.find(name);
  const std::string* style = it != builder.m_styles.end() ? &it->second : nullptr;
  std::string joined;
  if (callerStyle != nullptr) {
    joined = (style != nullptr ? *style : std::string()) + *callerStyle;
    style = &joined;
  }
  if (style != nullptr && !style->empty()) w.Attribute("style", *style);
  builder.Check(w.Flush(false), "WriteAttribute");
}

XHTMLBuilder::Element::~Element() {
  // A closed or failed writer takes no more end tags; Close ends what is open.
  if (m_builder.m_writer == nullptr) return;
  Writer& w = *m_builder.m_writer;
  if (w.open.empty() || w.error != 0) {
    NVTRACE("", TRACE_ERROR, 0, "XHTMLBuilder: end tag of %s failed\n", m_name);
    return;
  }
  w.End(IsVoid(m_name));
  if (!w.Flush(false)) NVTRACE("", TRACE_ERROR, 0, "XHTMLBuilder: end tag of %s failed\n", m_name);
}

void XHTMLBuilder::Element::Text(const std::string& text) {
  if (m_builder.m_writer == nullptr) throw XhtmlError("document closed");
  Writer& w = *m_builder.m_writer;
  m_builder.Check(w.error == 0, "WriteString");
  w.Text(text);
  m_builder.Check(w.Flush(false), "WriteString");
}

void XHTMLBuilder::Element::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatV(format, args);
  va_end(args);
  Text(text);
}

}  // namespace velmoran::ods
