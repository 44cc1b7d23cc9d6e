// The writer's escaping: the five markup characters, what XML 1.0 forbids
// replaced by U+FFFD, valid UTF-8 kept; each result parses with libxml2 and
// reads back as the expected text.
#include "service/settings_xml/xml_writer.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

namespace {

using velmoran::settings_xml::AppendXmlEscaped;
using velmoran::settings_xml::WriteXmlElement;

#define FFFD "\xEF\xBF\xBD"

// The text libxml2 reads from one element holding `escaped`; "<error>" when
// it does not parse.
std::string ParsedText(const std::string& escaped) {
  const std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r>" + escaped + "</r>";
  xmlDocPtr parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!parsed) return "<error>";
  xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(parsed));
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  xmlFreeDoc(parsed);
  return text;
}

TEST(XmlWriterTest, ValuesAreEscapedAndAlwaysParse) {
  struct Case {
    const char* name;
    std::string value, written, read;
  };
  const Case cases[] = {
      {"plain", "Inbound 1", "Inbound 1", "Inbound 1"},
      {"markup", "<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;", "<a href=\"x\">&'</a>"},
      {"white space", "a\tb\nc", "a\tb\nc", "a\tb\nc"},
      // A CR written as it is would be read as a line feed.
      {"carriage return", "a\r\nb\rc", "a&#13;\nb&#13;c", "a\r\nb\rc"},
      {"controls", std::string("a\x01\x1f", 3) + std::string(1, '\0') + "b", "a" FFFD FFFD FFFD "b",
       "a" FFFD FFFD FFFD "b"},
      {"delete is allowed", "a\x7f", "a\x7f", "a\x7f"},
      {"valid UTF-8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"surrogate", "a\xED\xA0\x80", "a" FFFD FFFD FFFD, "a" FFFD FFFD FFFD},
      {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", FFFD FFFD FFFD FFFD FFFD FFFD, FFFD FFFD FFFD FFFD FFFD FFFD},
      {"cut sequence", "a\xC3", "a" FFFD, "a" FFFD},
      {"overlong", "\xC0\xAF\xE0\x80\xAF", FFFD FFFD FFFD FFFD FFFD, FFFD FFFD FFFD FFFD FFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD, FFFD FFFD FFFD FFFD},
      {"lone continuation", "\x80z", FFFD "z", FFFD "z"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendXmlEscaped(out, c.value);
    EXPECT_EQ(out, "x" + c.written) << c.name;
    EXPECT_EQ(ParsedText(out.substr(1)), c.read) << c.name;
  }
}

TEST(XmlWriterTest, ElementLineIsIndentedAndEndsWithALineFeed) {
  std::string doc;
  WriteXmlElement(doc, "Name", "a<b", 1);
  WriteXmlElement(doc, "Cell", "", 3);
  EXPECT_EQ(doc, "  <Name>a&lt;b</Name>\n      <Cell></Cell>\n");
}

}  // namespace
