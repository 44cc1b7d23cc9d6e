#include "ondemand/report/xhtml_builder.h"

#include <libxml/xmlwriter.h>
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

constexpr char kPublicId[] = "-//W3C//DTD XHTML 1.0 Transitional//EN";
constexpr char kSystemId[] = "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd";
constexpr char kReplacement[] = "\xEF\xBF\xBD";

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

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Printable ASCII, tab and line ends: nothing to replace.
bool PlainText(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80 || (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD)) return false;
  return true;
}

// Calls `write` with the text as XML may hold it, copied only when it must
// change.
template <class W>
int WriteClean(const std::string& text, W write) {
  if (PlainText(text)) return write(X(text.c_str()));
  return write(X(CleanXmlText(text).c_str()));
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

struct XHTMLBuilder::Writer {
  int fd = -1;
  int error = 0;
  xmlTextWriterPtr writer = nullptr;

  static int Write(void* context, const char* buffer, int len) {
    auto* self = static_cast<Writer*>(context);
    size_t done = 0;
    while (done < static_cast<size_t>(len)) {
      const ssize_t n = ::write(self->fd, buffer + done, static_cast<size_t>(len) - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        self->error = n < 0 ? errno : EIO;
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return len;
  }
  static int CloseOutput(void*) { return 0; }
};

XHTMLBuilder::XHTMLBuilder(int fd) : m_writer(new Writer) {
  m_writer->fd = fd;
  xmlOutputBufferPtr out = xmlOutputBufferCreateIO(&Writer::Write, &Writer::CloseOutput, m_writer, nullptr);
  if (out != nullptr) m_writer->writer = xmlNewTextWriter(out);  // owns `out` from here
  if (m_writer->writer == nullptr) {
    if (out != nullptr) xmlOutputBufferClose(out);
    delete m_writer;
    m_writer = nullptr;
    throw XhtmlError("cannot create the XML writer");
  }
  try {
    Check(xmlTextWriterSetIndent(m_writer->writer, 1), "SetIndent");
    Check(xmlTextWriterWriteDTD(m_writer->writer, X("html"), X(kPublicId), X(kSystemId), nullptr), "WriteDTD");
  } catch (...) {
    xmlFreeTextWriter(m_writer->writer);
    delete m_writer;
    m_writer = nullptr;
    throw;
  }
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
  if (m_writer != nullptr) {
    xmlFreeTextWriter(m_writer->writer);
    delete m_writer;
  }
}

void XHTMLBuilder::Check(int rc, const char* what) {
  if (rc >= 0) return;
  std::string text = std::string("XML writer failed in ") + what;
  if (m_writer != nullptr && m_writer->error != 0) text += std::string(": ") + std::strerror(m_writer->error);
  throw XhtmlError(text);
}

void XHTMLBuilder::Close() {
  if (m_writer == nullptr) return;
  Writer* w = m_writer;
  m_writer = nullptr;
  const int ended = xmlTextWriterEndDocument(w->writer);
  const int flushed = ended < 0 ? ended : xmlTextWriterFlush(w->writer);
  xmlFreeTextWriter(w->writer);
  const int error = w->error;
  delete w;
  if (ended < 0 || flushed < 0 || error != 0)
    throw XhtmlError(std::string("XML writer failed to end the document") +
                     (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
}

void XHTMLBuilder::Comment(const char* format, ...) {
  if (m_writer == nullptr) throw XhtmlError("document closed");
  va_list args;
  va_start(args, format);
  const std::string text = CleanComment(FormatV(format, args));
  va_end(args);
  Check(xmlTextWriterWriteComment(m_writer->writer, X(text.c_str())), "WriteComment");
}

void XHTMLBuilder::SetStyle(const std::string& element, std::string style) {
  m_styles[element] = std::move(style);
}

XHTMLBuilder::Element::Element(XHTMLBuilder& builder, const char* name, std::initializer_list<Attribute> attributes)
    : m_builder(builder), m_name(name) {
  if (builder.m_writer == nullptr) throw XhtmlError("document closed");
  xmlTextWriterPtr w = builder.m_writer->writer;
  builder.Check(xmlTextWriterStartElement(w, X(name)), "StartElement");
  const std::string* callerStyle = nullptr;
  for (const auto& pair : attributes) {
    const char* attr = pair.first;
    const std::string& value = pair.second;
    if (attr == nullptr) break;
    if (std::string_view(attr) == "style") {
      callerStyle = &value;  // the last one wins
      continue;
    }
    builder.Check(WriteClean(value, [&](const xmlChar* v) { return xmlTextWriterWriteAttribute(w, X(attr), v); }),
                  "WriteAttribute");
  }
  const auto it = builder.m_styles.find(name);
  const std::string* style = it != builder.m_styles.end() ? &it->second : nullptr;
  std::string joined;
  if (callerStyle != nullptr) {
    joined = (style != nullptr ? *style : std::string()) + *callerStyle;
    style = &joined;
  }
  if (style != nullptr && !style->empty())
    builder.Check(WriteClean(*style, [&](const xmlChar* v) { return xmlTextWriterWriteAttribute(w, X("style"), v); }),
                  "WriteAttribute");
}

XHTMLBuilder::Element::~Element() {
  // A closed or failed writer takes no more end tags; Close ends what is open.
  if (m_builder.m_writer == nullptr) return;
  xmlTextWriterPtr w = m_builder.m_writer->writer;
  const int rc = IsVoid(m_name) ? xmlTextWriterEndElement(w) : xmlTextWriterFullEndElement(w);
  if (rc < 0) NVTRACE("", TRACE_ERROR, 0, "XHTMLBuilder: end tag of %s failed\n", m_name);
}

void XHTMLBuilder::Element::Text(const std::string& text) {
  if (m_builder.m_writer == nullptr) throw XhtmlError("document closed");
  xmlTextWriterPtr w = m_builder.m_writer->writer;
  m_builder.Check(WriteClean(text, [&](const xmlChar* t) { return xmlTextWriterWriteString(w, t); }), "WriteString");
}

void XHTMLBuilder::Element::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatV(format, args);
  va_end(args);
  Text(text);
}

}  // namespace velmoran::ods
