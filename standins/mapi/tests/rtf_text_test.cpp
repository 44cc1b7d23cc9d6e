// RTF to text: the constructs of plain RTF, encapsulated text and HTML, and
// the bounds on depth and size.
#include "standins/mapi/rtf_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velmoran::mapi {
namespace {

struct TextCase {
  const char* name;
  std::string rtf;
  std::u16string text;
};

TEST(RtfTextTest, PlainRtfConstructs) {
  const TextCase cases[] = {
      {"par and line", R"({\rtf1 a\par b\line c\par})", u"a\r\nb\r\nc\r\n"},
      {"row, page, sect", R"({\rtf1 a\row b\page c\sect d})", u"a\r\nb\r\nc\r\nd"},
      {"backslash at a line end", "{\\rtf1 a\\\r\nb}", u"a\r\nb"},
      {"tab and cell", R"({\rtf1 a\tab b\cell c})", u"a\tb\tc"},
      {"source line ends", "{\\rtf1 a\r\nb\nc}", u"abc"},
      {"hex in 1252", R"({\rtf1\ansi caf\'e9 \'80\'9f})", u"caf\u00e9 \u20ac\u0178"},
      {"hex in ansicpg", R"({\rtf1\ansi\ansicpg1251 \'c0\'e1})", u"\u0410\u0431"},
      {"double-byte code page", "{\\rtf1\\ansi\\ansicpg932 " + std::string(4095, 'a') + "\\'82\\'a0\x82\xa2}",
       std::u16string(4095, u'a') + u"\u3042\u3044"},
      {"8-bit bytes in the code page", "{\\rtf1\\ansi\\ansicpg1250 \x9a}", u"\u0161"},
      {"broken hex is text", R"({\rtf1 a\'zzb\'4})", u"azzb4"},
      {"u with uc1", R"({\rtf1 \u233?x})", u"\u00e9x"},
      {"u without a number", R"({\rtf1 \u x})", u"x"},
      {"negative u", R"({\rtf1 \u-3?\u-10179?\u-8704?})", u"\ufffd\U0001F600"},
      {"uc0", R"({\rtf1\uc0 \u233 x})", u"\u00e9x"},
      {"uc2 skips hex and words", R"({\rtf1\uc2 \u8364\'80\'80z\u233\tab\par y})", u"\u20acz\u00e9y"},
      {"fallback ends with a group", R"({\rtf1\uc3 \u233{x}})", u"\u00e9x"},
      {"uc belongs to its group", R"({\rtf1{\uc0 \u233}\u233?})", u"\u00e9\u00e9"},
      {"bin skips its bytes", "{\\rtf1 a\\bin6 }{\\b\x01}b}", u"ab"},
      {"bin past the end", R"({\rtf1 a\bin99 xyz})", u"a"},
      {"bin as fallback", "{\\rtf1 \\u233\\bin2 }{b}", u"\u00e9b"},
      {"skipped destinations",
       R"({\rtf1{\fonttbl{\f0\fswiss Arial;}}{\colortbl;\red0\green0\blue0;}{\stylesheet{\s0 Normal;}})"
       R"({\info{\title T}{\author A}}{\pict\wmetafile8 0102{\b x}}x})",
       u"x"},
      {"star destinations", R"({\rtf1{\*\generator G;}{\*\foo{bar}baz}{\*\htmltag <p>}x})", u"x"},
      {"fields show their result", R"({\rtf1{\field{\*\fldinst HYPERLINK "u"}{\fldrslt link}}})", u"link"},
      {"escapes", R"({\rtf1 \\\{\}})", u"\\{}"},
      {"no-break space and hyphens", R"({\rtf1 a\~b\-c\_d})", u"a\u00a0bc-d"},
      {"quotes and dashes", R"({\rtf1 \ldblquote x\rdblquote\emdash\endash\lquote y\rquote\bullet})",
       u"\u201cx\u201d\u2014\u2013\u2018y\u2019\u2022"},
      {"htmlrtf is plain RTF's nothing", R"({\rtf1 a\htmlrtf b\htmlrtf0 c})", u"abc"},
      {"fromhtml after content", R"({\rtf1 x\fromhtml1 y})", u"xy"},
      {"formatting words and parameters", R"({\rtf1\b1\fs-20\lang1033 bold\b0 x})", u"boldx"},
      {"ends with the document", "{\\rtf1 a}b}\0", u"a"},
      {"text before a group", R"(ab{c}d)", u"abc"},
      {"unbalanced close", R"(}a)", u"a"},
      {"control characters dropped", std::string("{\\rtf1 a\0\x01\tb}", 13), u"a\tb"},
  };
  for (const TextCase& c : cases) {
    const RtfContent content = ReadRtf(c.rtf);
    EXPECT_EQ(RtfKind::kRtf, content.kind) << c.name;
    EXPECT_EQ(c.text, content.text) << c.name;
    EXPECT_EQ(c.text, RtfToText(c.rtf)) << c.name;
  }
}

TEST(RtfTextTest, EncapsulatedText) {
  const TextCase cases[] = {
      {"lines", R"({\rtf1\ansi\fromtext \deff0{\fonttbl{\f0 Courier;}}line one\par line two\par})",
       u"line one\r\nline two\r\n"},
      {"htmlrtf parts left out", R"({\rtf1\fromtext a\htmlrtf \par RTF\htmlrtf0 b\htmlrtf1 c\htmlrtf0})", u"ab"},
      {"htmlrtf belongs to its group", R"({\rtf1\fromtext {\htmlrtf a}b\htmlrtf {\htmlrtf0 c}d\htmlrtf0 e})", u"bce"},
      {"escapes decoded", R"({\rtf1\ansi\ansicpg1252\fromtext caf\'e9 \u8364? \{x\}})", u"caf\u00e9 \u20ac {x}"},
  };
  for (const TextCase& c : cases) {
    const RtfContent content = ReadRtf(c.rtf);
    EXPECT_EQ(RtfKind::kText, content.kind) << c.name;
    EXPECT_EQ(c.text, content.text) << c.name;
  }
}

// An encapsulated HTML document as mail clients write it: markup in htmltag
// groups, the text between them, RTF-only parts inside \htmlrtf.
const std::string kEncapsulatedHtml =
    "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\r\n"
    "{\\*\\htmltag19 <html>}{\\*\\htmltag34 <head><style>p\\{color:red\\}</style></head>}\r\n"
    "{\\*\\htmltag50 <body>}\\htmlrtf \\lang1033 \\htmlrtf0 \r\n"
    "{\\*\\htmltag84 <p>}Hello \\u8364?\\htmlrtf  RTF only\\htmlrtf0  caf\\'e9{\\*\\htmltag92 </p>}"
    "\\htmlrtf \\par \\htmlrtf0\r\n"
    "{\\*\\htmltag84 <p>}line\\par two\\tab{\\*\\htmltag84 &amp;}\\u-10179?\\u-8704?{\\*\\htmltag92 </p>}\r\n"
    "{\\*\\mhtmltag84 <img src=\"cid:hidden\">}{\\*\\htmltag58 </body>}{\\*\\htmltag27 </html>}}";

TEST(RtfTextTest, EncapsulatedHtml) {
  const RtfContent content = ReadRtf(kEncapsulatedHtml);
  EXPECT_EQ(RtfKind::kHtml, content.kind);
  EXPECT_EQ(1252u, content.codePage);
  EXPECT_EQ(
      "<html><head><style>p{color:red}</style></head><body>"
      "<p>Hello &#8364; caf\xe9</p><p>line\r\ntwo\t&amp;&#128512;</p></body></html>",
      content.html);
  EXPECT_TRUE(content.text.empty());

  // Lone surrogates become U+FFFD.
  EXPECT_EQ("&#65533;&#65533;a&#65533;", ReadRtf(R"({\rtf1\fromhtml1 \u-8704?\u-10179?a\u-10179?})").html);
  EXPECT_EQ("&#65533;&#65;", ReadRtf(R"({\rtf1\fromhtml1 \u-10179?\u65?})").html);
}

TEST(RtfTextTest, HtmlBodyGivesItsVisibleText) {
  const std::u16string text = RtfToText(kEncapsulatedHtml);
  for (const std::u16string_view word : {u"Hello", u"\u20ac", u"caf\u00e9", u"line", u"two", u"&", u"\U0001F600"})
    EXPECT_NE(std::u16string::npos, text.find(word));
  for (const std::u16string_view hidden : {u"color", u"RTF only", u"hidden", u"htmltag"})
    EXPECT_EQ(std::u16string::npos, text.find(hidden));
}

// Text at any depth is kept: past the depth limit the groups share one
// state, in which a skipped destination still ends with its group and
// \htmlrtf0 and \ucN only make more show; what they set does not reach the
// groups around them within the limit.
TEST(RtfTextTest, TextPastTheGroupDepthLimitIsKept) {
  auto nested = [](uint32_t groups, const std::string& inner) {
    return std::string(groups, '{') + inner + std::string(groups, '}');
  };
  const uint32_t deep = kMaxRtfGroupDepth + 44;
  const TextCase cases[] = {
      {"at the limit", "{\\rtf1 a" + nested(kMaxRtfGroupDepth - 1, "x") + "b}", u"axb"},
      {"one past it", "{\\rtf1 a" + nested(kMaxRtfGroupDepth, "x") + "b}", u"axb"},
      {"far past it", "{\\rtf1 a" + nested(100000, "x") + "b}", u"axb"},
      {"a skipped destination past it",
       "{\\rtf1 a" + nested(deep, "{\\fonttbl hidden}x{\\*\\generator hidden}y") + "b}", u"axyb"},
      {"a skipped destination around the deep groups", "{\\rtf1 a" + nested(deep, "{\\*\\x{{hidden}}}y") + "b}",
       u"ayb"},
      {"a skipped destination starting at the limit",
       "{\\rtf1 a" + nested(kMaxRtfGroupDepth - 1, "{\\fonttbl x}y") + "b}", u"ayb"},
      {"\\uc0 past the limit", "{\\rtf1\\uc3 a" + nested(deep, "\\uc0\\u65 shown") + "b}", u"aAshownb"},
      {"\\htmlrtf0 past the limit", "{\\rtf1\\fromtext a{\\htmlrtf " + nested(deep, "{\\htmlrtf0 shown}") + "}b}",
       u"ashownb"},
      {"state within the limit comes back", "{\\rtf1\\fromtext a{\\htmlrtf " + nested(deep, "\\htmlrtf0 x") + "y}b}",
       u"axb"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(c.text, ReadRtf(c.rtf).text) << c.name;
  // Encapsulated HTML nested past the limit, through the HTML text.
  const std::string html = "{\\rtf1\\fromhtml1 {\\*\\htmltag <p>}" + nested(deep, "hidden word") + "}";
  EXPECT_NE(std::u16string::npos, RtfToText(html).find(u"hidden word"));
}

TEST(RtfTextTest, OutputIsBounded) {
  const std::string rtf = "{\\rtf1 " + std::string(kMaxRtfTextUnits + 10, 'a') + "}";
  EXPECT_EQ(kMaxRtfTextUnits, ReadRtf(rtf).text.size());
  const std::string html = "{\\rtf1\\fromhtml1 " + std::string(kMaxRtfTextUnits + 10, 'a') + "}";
  EXPECT_EQ(kMaxRtfTextUnits, ReadRtf(html).html.size());
}

}  // namespace
}  // namespace velmoran::mapi
