// The XHTML writer against libxml2's xmlTextWriter with indentation on: the
// same calls (elements with attributes and default styles, texts, comments,
// end tags, Close) must give the same bytes. The input is a program of those
// calls; its texts are arbitrary bytes (controls, invalid UTF-8, markup).
#include <libxml/xmlwriter.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ondemand/report/xhtml_builder.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::ods;

namespace {

constexpr const char* kElements[] = {"html", "body", "td", "TD", "br", "meta", "p", "a", "table"};
constexpr const char* kAttributes[] = {"href", "style", "title", "colspan"};

struct Input {
  const uint8_t* p;
  size_t n;
  bool Empty() const { return n == 0; }
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string Text() {
    const size_t len = std::min<size_t>(Byte() % 64, n);
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len, n -= len;
    return s;
  }
};

struct Call {
  enum Kind { kStart, kText, kEnd, kComment, kStyle, kClose } kind = kClose;
  const char* name = nullptr;
  std::string text;
  std::vector<XHTMLBuilder::Attribute> attributes;
};

std::vector<Call> Decode(Input in) {
  std::vector<Call> calls;
  while (!in.Empty()) {
    Call c;
    c.kind = static_cast<Call::Kind>(in.Byte() % 6);
    if (c.kind == Call::kStart || c.kind == Call::kStyle) c.name = kElements[in.Byte() % std::size(kElements)];
    if (c.kind == Call::kStart)
      for (int k = in.Byte() % 3; k > 0; --k)
        c.attributes.emplace_back(kAttributes[in.Byte() % std::size(kAttributes)], in.Text());
    if (c.kind != Call::kStart && c.kind != Call::kEnd && c.kind != Call::kClose) c.text = in.Text();
    const bool close = c.kind == Call::kClose;
    calls.push_back(std::move(c));
    if (close) break;
  }
  return calls;
}

std::string Ours(const std::vector<Call>& calls) {
  const int fd = memfd_create("xhtml", MFD_CLOEXEC);
  if (fd < 0) return {};
  {
    XHTMLBuilder b(fd);
    std::vector<std::unique_ptr<XHTMLBuilder::Element>> open;
    for (const auto& c : calls) {
      using List = std::initializer_list<XHTMLBuilder::Attribute>;
      const auto& a = c.attributes;
      switch (c.kind) {
        case Call::kStart:
          open.push_back(a.empty()       ? std::make_unique<XHTMLBuilder::Element>(b, c.name)
                         : a.size() == 1 ? std::make_unique<XHTMLBuilder::Element>(b, c.name, List{a[0]})
                                         : std::make_unique<XHTMLBuilder::Element>(b, c.name, List{a[0], a[1]}));
          break;
        case Call::kText:
          if (!open.empty()) open.back()->Text(c.text);
          break;
        case Call::kEnd:
          if (!open.empty()) open.pop_back();
          break;
        case Call::kComment: b.Comment("%s", c.text.c_str()); break;
        case Call::kStyle: b.SetStyle(c.name, c.text); break;
        case Call::kClose: b.Close(); break;
      }
    }
    while (!open.empty()) open.pop_back();
    b.Close();
  }
  std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) __builtin_trap();
  close(fd);
  return out;
}

// The writer as it was built over xmlTextWriter.
std::string Reference(const std::vector<Call>& calls) {
  std::string out;
  xmlOutputBufferPtr buffer = xmlOutputBufferCreateIO(
      [](void* context, const char* data, int len) {
        static_cast<std::string*>(context)->append(data, static_cast<size_t>(len));
        return len;
      },
      [](void*) { return 0; }, &out, nullptr);
  xmlTextWriterPtr w = xmlNewTextWriter(buffer);
  auto x = [](const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); };
  auto X = [](const char* s) { return reinterpret_cast<const xmlChar*>(s); };
  xmlTextWriterSetIndent(w, 1);
  xmlTextWriterWriteDTD(w, X("html"), X("-//W3C//DTD XHTML 1.0 Transitional//EN"),
                        X("http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd"), nullptr);
  std::map<std::string, std::string, ElementNameLess> styles;
  std::vector<const char*> open;
  auto end = [&] {
    const std::string name = open.back();
    open.pop_back();
    if (name == "br" || name == "meta") xmlTextWriterEndElement(w);
    else xmlTextWriterFullEndElement(w);
  };
  bool closed = false;
  for (const auto& c : calls) {
    if (closed) break;
    switch (c.kind) {
      case Call::kStart: {
        xmlTextWriterStartElement(w, X(c.name));
        open.push_back(c.name);
        const std::string* caller = nullptr;
        for (const auto& [attr, value] : c.attributes) {
          if (std::string_view(attr) == "style") caller = &value;
          else xmlTextWriterWriteAttribute(w, X(attr), x(CleanXmlText(value)));
        }
        const auto it = styles.find(c.name);
        std::string style = it != styles.end() ? it->second : std::string();
        if (caller != nullptr) style += *caller;
        if (!style.empty()) xmlTextWriterWriteAttribute(w, X("style"), x(CleanXmlText(style)));
        break;
      }
      case Call::kText:
        if (!open.empty()) xmlTextWriterWriteString(w, x(CleanXmlText(c.text)));
        break;
      case Call::kEnd:
        if (!open.empty()) end();
        break;
      case Call::kComment: {
        std::string text = CleanXmlText(c.text.c_str());
        for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at)) text.insert(at + 1, " ");
        if (!text.empty() && text.back() == '-') text.push_back(' ');
        xmlTextWriterWriteComment(w, x(text));
        break;
      }
      case Call::kStyle: styles[c.name] = c.text; break;
      case Call::kClose: closed = true; break;
    }
  }
  while (!closed && !open.empty()) end();
  xmlTextWriterEndDocument(w);
  xmlFreeTextWriter(w);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto calls = Decode({data, size});
  if (Ours(calls) != Reference(calls)) __builtin_trap();
  return 0;
}
