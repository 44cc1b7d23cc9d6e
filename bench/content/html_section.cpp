// The HTML section of content_bench: HTML to visible text
// (Html2TextA_FromCP) and RTF with encapsulated HTML to text (RtfToText) on
// inputs of 1 KB to 1 MB of the shapes that once grew faster than the
// input or lost their text: elements nested without end, nested elements
// closed by tags that match none of them, one start tag with ever more
// distinct attributes (bare, and each with a value holding "&"), and RTF
// groups nested without end (past the depth whose groups keep a state of
// their own). No peer. The time per KB stays flat when the cost is linear.
#include <cstdio>
#include <string>

#include "bench/content/sections.h"
#include "bench/support/bench_report.h"
#include "bench/support/growth.h"
#include "standins/cfilt/cfiltlib.h"
#include "standins/mapi/rtf_text.h"

namespace velmoran::bench::content {
namespace {

std::string HtmlNested(size_t size) {
  std::string html;
  while (html.size() + 14 < size) html += "<b>";
  return html + "hidden word";
}

std::string HtmlNestedUnmatched(size_t size) {
  std::string open, close;
  while (open.size() + close.size() + 18 < size) {
    open += "<b>";
    close += "</i>";
  }
  return open + "hidden word" + close;
}

std::string HtmlAttributes(size_t size) {
  std::string html = "<html><body><a";
  for (size_t i = 0; html.size() + 18 < size; ++i) html += " a" + std::to_string(i);
  return html + ">hidden word";
}

// The same with a value holding "&" in each, as every URL with a query has.
std::string HtmlAttributesWithAmpersands(size_t size) {
  std::string html = "<html><body><a";
  for (size_t i = 0; html.size() + 24 < size; ++i) html += " a" + std::to_string(i) + "=\"&\"";
  return html + ">hidden word";
}

std::string HtmlInRtfAttributes(size_t size) {
  std::string rtf = "{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag <a";
  for (size_t i = 0; rtf.size() + 20 < size; ++i) rtf += " a" + std::to_string(i);
  return rtf + ">}hidden word}";
}

// RTF groups nested half the size deep around the word.
std::string RtfNested(size_t size) {
  const std::string head = "{\\rtf1\\ansi ", word = "hidden word";
  const size_t groups = size > head.size() + word.size() + 1 ? (size - head.size() - word.size() - 1) / 2 : 0;
  return head + std::string(groups, '{') + word + std::string(groups, '}') + "}";
}

int g_htmlTextLost = 0;

void HtmlThroughHtml2Text(const std::string& html) {
  std::u16string text;
  if (!Html2TextA_FromCP(html, 65001, text) || text.find(u"hidden word") == std::u16string::npos) ++g_htmlTextLost;
}

void HtmlThroughRtfToText(const std::string& rtf) {
  if (velmoran::mapi::RtfToText(rtf).find(u"hidden word") == std::u16string::npos) ++g_htmlTextLost;
}

}  // namespace

int RunHtmlSection(int rounds) {
  std::printf("\nHTML to text, 1 KB to 1 MB of each shape; best of %d runs per size\n", rounds);
  std::printf("load average: %s\n", LoadAverage().c_str());
  const double nested = PrintGrowth("<b> nested without end", HtmlNested, HtmlThroughHtml2Text, rounds);
  const double unmatched = PrintGrowth("<b> nested, closed by </i>", HtmlNestedUnmatched, HtmlThroughHtml2Text, rounds);
  const double attributes = PrintGrowth("distinct attributes in one tag", HtmlAttributes, HtmlThroughHtml2Text, rounds);
  const double ampersands =
      PrintGrowth("the same, each value holding &", HtmlAttributesWithAmpersands, HtmlThroughHtml2Text, rounds);
  const double rtf = PrintGrowth("the same through RtfToText (\\fromhtml1)", HtmlInRtfAttributes, HtmlThroughRtfToText, rounds);
  const double groups =
      PrintGrowth("RTF groups nested without end (RtfToText)", RtfNested, HtmlThroughRtfToText, rounds);
  std::printf("time per KB at 1 MB against 1 KB: %.2f, %.2f, %.2f, %.2f, %.2f, %.2f\n", nested, unmatched, attributes,
              ampersands, rtf, groups);
  if (g_htmlTextLost) std::fprintf(stderr, "%d runs lost the text\n", g_htmlTextLost);
  return g_htmlTextLost ? 1 : 0;
}

}  // namespace velmoran::bench::content
