// The writer's escaping of arbitrary value bytes: every element it writes
// parses with libxml2 as one element without children, and a value of
// printable ASCII, tabs and line ends (CR included) reads back as it was.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/settings_xml/xml_writer.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Settings>\n";
  velmoran::settings_xml::WriteXmlElement(doc, "Value", value, 1);
  doc += "</Settings>\n";
  xmlDocPtr parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
  if (!parsed) abort();
  xmlNodePtr root = xmlDocGetRootElement(parsed);
  if (!root || xmlChildElementCount(root) != 1) abort();
  xmlNodePtr element = xmlFirstElementChild(root);
  if (!element || xmlChildElementCount(element) != 0) abort();
  xmlChar* content = xmlNodeGetContent(element);
  const std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  xmlFreeDoc(parsed);
  bool plain = true;
  for (unsigned char c : value) plain = plain && ((c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n' || c == '\r');
  if (plain && text != value) abort();
  return 0;
}
