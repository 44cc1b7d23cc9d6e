#pragma once
// XHTMLBuilder: writes one XHTML 1.0 Transitional document in UTF-8 into a
// file descriptor the caller owns, through an output buffer of its own.
// Elements are scope objects: constructing one writes the start tag,
// destroying it the end tag, so the nesting of the document follows the
// nesting of scopes. The document starts directly with its document type
// declaration (no XML declaration) and is indented one space per level, the
// layout libxml2's xmlTextWriter gives with indentation on: every start tag
// and comment on a line of its own, an end tag on the same line as text that
// precedes it. Attribute values write characters beyond ASCII as character
// references.
//
// Every start tag gets the default style registered for its element name
// (names compared without regard to ASCII case) followed directly by the
// caller's "style" value (the last such pair wins), as one "style" attribute
// after the others. Texts, attribute values and comments pass through
// CleanXmlText first, so text from mail or the scan server cannot make the
// document unparseable.
//
// Failures throw XhtmlError. Close ends the document once; the destructor
// closes without throwing (a failure is traced). A builder and its scopes
// belong to one thread.
#include <cstdarg>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace velmoran::ods {

class XhtmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text with invalid UTF-8 and characters XML 1.0 forbids (controls other
// than tab, line feed and carriage return, U+FFFE, U+FFFF, surrogates)
// replaced by U+FFFD.
std::string CleanXmlText(std::string_view text);

// Case-insensitive (ASCII) order of element names.
struct ElementNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class XHTMLBuilder {
 public:
  using Attribute = std::pair<const char*, std::string>;

  // Starts the document on `fd` (not closed by the builder).
  explicit XHTMLBuilder(int fd);
  ~XHTMLBuilder();
  XHTMLBuilder(const XHTMLBuilder&) = delete;
  XHTMLBuilder& operator=(const XHTMLBuilder&) = delete;

  // Ends the document and flushes it; a second call does nothing.
  void Close();
  void Comment(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The default style of an element name, replacing an earlier one.
  void SetStyle(const std::string& element, std::string style);

  class Element {
   public:
    Element(XHTMLBuilder& builder, const char* name, std::initializer_list<Attribute> attributes = {});
    ~Element();
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
    void Text(const std::string& text);
    void Text(const char* text) { Text(std::string(text)); }
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

   private:
    XHTMLBuilder& m_builder;
    const char* m_name;
  };

 private:
  void Check(bool ok, const char* what);
  struct Writer;
  Writer* m_writer = nullptr;
  std::map<std::string, std::string, ElementNameLess> m_styles;
};

// The element kinds of the fixed name table.
struct XhtmlUl : XHTMLBuilder::Element {
  explicit XhtmlUl(XHTMLBuilder& b, std::initializer_list<XHTMLBuilder::Attribute> a = {}) : Element(b, "ul", a) {}
};
struct XhtmlLi : XHTMLBuilder::Element {
  explicit XhtmlLi(XHTMLBuilder& b, std::initializer_list<XHTMLBuilder::Attribute> a = {}) : Element(b, "li", a) {}
};
struct XhtmlTr : XHTMLBuilder::Element {
  explicit XhtmlTr(XHTMLBuilder& b, std::initializer_list<XHTMLBuilder::Attribute> a = {}) : Element(b, "tr", a) {}
};
struct XhtmlTd : XHTMLBuilder::Element {
  explicit XhtmlTd(XHTMLBuilder& b, std::initializer_list<XHTMLBuilder::Attribute> a = {}) : Element(b, "td", a) {}
};
struct XhtmlTh : XHTMLBuilder::Element {
  explicit XhtmlTh(XHTMLBuilder& b, std::initializer_list<XHTMLBuilder::Attribute> a = {}) : Element(b, "th", a) {}
};
struct XhtmlTable : XHTMLBuilder::Element {
  explicit XhtmlTable(XHTMLBuilder& b, std::initializer_list<XHTMLBuilder::Attribute> a = {})
      : Element(b, "table", a) {}
};
struct XhtmlBr : XHTMLBuilder::Element {
  explicit XhtmlBr(XHTMLBuilder& b) : Element(b, "br") {}
};

}  // namespace velmoran::ods
