// The content-filtering library stand-in: code pages, keyword filters and
// HTML to text.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "standins/cfilt/cfiltlib.h"

namespace {

std::u16string U(const std::string& utf8) { return plat::Utf8ToUtf16(utf8); }
std::string S(const std::u16string& utf16) { return plat::Utf16ToUtf8(utf16); }

TEST(CodePages, CharsetsAndConversions) {
  struct Case {
    const char* charset;
    int32_t codePage;   // -1: a number of our own
    std::string bytes;  // in the charset
    std::string utf8;   // the same text
  };
  const Case cases[] = {
      {"utf-8", 65001,
       "stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e"},
      {"UTF8", 65001, "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"iso-8859-1", 28591, "caf\xE9", "caf\xC3\xA9"},
      {"latin1", 28591, "\xFC", "\xC3\xBC"},
      {"windows-1251", 1251, "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"koi8-r", 20866, "\xF0\xD2\xC9", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"shift_jis", 932, "\x82\xA0", "\xE3\x81\x82"},
      {"gb2312", 936, "\xC4\xE3", "\xE4\xBD\xA0"},
      {"iso-8859-10", -1, "\xBD", "\xE2\x80\x95"},
      {"x-mac-cyrillic", -1, "\x80", "\xD0\x90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    const int32_t cp = Charset2Codepage(c.charset);
    if (c.codePage > 0)
      EXPECT_EQ(c.codePage, cp);
    else
      EXPECT_GT(cp, 0xFFFF);
    // Stable for the process.
    EXPECT_EQ(cp, Charset2Codepage(c.charset));
    ASSERT_NE(nullptr, Codepage2Converter(static_cast<uint32_t>(cp)));
    std::u16string wide;
    ASSERT_TRUE(Ascii2BSTR(c.bytes, static_cast<uint32_t>(cp), wide));
    EXPECT_EQ(c.utf8, S(wide));
    ASSERT_TRUE(Ascii2Unicode(c.bytes, static_cast<uint32_t>(cp), wide));
    EXPECT_EQ(c.utf8, S(wide));
    std::string back;
    ASSERT_TRUE(Unicode2Ascii(wide, static_cast<uint32_t>(cp), back));
    EXPECT_EQ(c.bytes, back);
  }
  // Two ICU-only charsets get two numbers; aliases of one charset one.
  EXPECT_NE(Charset2Codepage("iso-8859-10"), Charset2Codepage("x-mac-cyrillic"));
  EXPECT_EQ(Charset2Codepage("iso-8859-10"), Charset2Codepage("latin6"));
  for (const char* unknown : {"", "no-such-charset", "x-unknown-8bit"}) EXPECT_EQ(0, Charset2Codepage(unknown));
  EXPECT_EQ(0, Charset2Codepage(std::string("utf-8\0x", 7)));
  EXPECT_EQ(nullptr, Codepage2Converter(12345));
}

TEST(CodePages, DefaultsAndSubstitutes) {
  std::u16string wide;
  // 0 and numbers without a converter convert as windows-1252.
  for (uint32_t cp : {0u, 12345u, 0x7FFFFFFFu}) {
    ASSERT_TRUE(Ascii2BSTR("\x80", cp, wide));
    EXPECT_EQ(u"\u20AC", wide);
  }
  // Invalid input becomes U+FFFD; what the code page cannot hold "?".
  ASSERT_TRUE(Ascii2BSTR("a\xFF", 65001, wide));
  EXPECT_EQ(u"a\uFFFD", wide);
  std::string narrow;
  ASSERT_TRUE(Unicode2Ascii(u"a\u4E2Db", 1252, narrow));
  EXPECT_EQ("a?b", narrow);
  ASSERT_TRUE(Ascii2BSTR("", 1252, wide));
  EXPECT_TRUE(wide.empty());
}

// Compiles a list into a held filter.
struct Filter {
  explicit Filter(const std::string& list) : handle(ContentFiltering_Compile(list.c_str(), 10)) {
    ContentFiltering_AddRef(handle);
  }
  ~Filter() { ContentFiltering_Release(handle); }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  // The keyword found; "(none)" when none, "(found)" when it does not fit.
  std::string Match(const std::string& text, uint32_t chars = CF_MATCHED_KEYWORD_CHARS) const {
    const std::u16string wide = U(text);
    std::vector<char16_t> matched(chars + 1, u'#');
    const int32_t found = ContentFiltering_MatchWithResult(handle, wide.data(), static_cast<uint32_t>(wide.size()),
                                                           matched.data(), chars);
    const std::string keyword = S(matched.data());
    if (found && keyword.empty()) return "(found)";
    return found ? keyword : "(none)" + keyword;
  }
  CF_FILTER handle;
};

TEST(Keywords, Matching) {
  struct Case {
    const char* list;
    const char* text;
    const char* found;
  };
  const Case cases[] = {
      // Case and Unicode case folding.
      {"Viagra", "buy VIAGRA now", "Viagra"},
      {"STRASSE",
       "Hauptstra\xC3\x9F"
       "e 5",
       "STRASSE"},
      {"stra\xC3\x9F"
       "e",
       "HAUPTSTRASSE",
       "stra\xC3\x9F"
       "e"},
      {"\xCE\xA3\xCE\x97\xCE\xA3", "\xCF\x83\xCE\xB7\xCF\x82", "\xCE\xA3\xCE\x97\xCE\xA3"},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", "\xC3\x89t\xC3\xA9"},
      {"\xE2\x84\xAA"
       "ey",
       "KEY",
       "\xE2\x84\xAA"
       "ey"},
      // White-space runs, in the keyword or the text, are one blank.
      {"free   money", "get free\t\r\n money", "free   money"},
      {"free money", "free\xC2\xA0\xE2\x80\x83money", "free money"},
      {"free money", "freemoney", ""},
      // Inside a longer word.
      {"cash", "cashback", "cash"},
      {"ash", "cashback", "ash"},
      // One keyword a line, trimmed; CR LF or LF; blank lines ignored.
      {"\r\n  alpha \r\n\n\t beta\t\n", "the beta", "beta"},
      {"one\ntwo\r\nthree", "three two one", "three"},
      // The first found: the earliest end, then the first in the list.
      {"she\nhe\nhers", "ushers", "she"},
      {"he\nshe", "ushers", "he"},
      {"abcd\nbc", "abcd", "bc"},
      {"abcde\nbcd\nc", "xabcdex", "c"},
      {"nope\nabsent", "nothing here", ""},
      // Failure links after partial matches.
      {"aab", "aaab", "aab"},
      {"ababx\nbabc", "ababcx", "babc"},
      {"a b c", "a  b  c", "a b c"},
      {"b c", "a  b  c", "b c"},
      // Characters outside the BMP and unpaired surrogates.
      {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80X", "\xF0\x9F\x98\x80x"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},
  };
  // 20,000 more keywords of one CJK character each: too many classes for a
  // dense row per state, so all but the shallowest states are looked up
  // through their edges and failure links.
  std::string padding;
  for (char32_t c = 0x4E00; c < 0x4E00 + 20000; ++c) {
    padding += '\n';
    plat::AppendUtf8(padding, c);
  }
  for (const Case& c : cases) {
    for (const std::string& more : {std::string(), padding}) {
      SCOPED_TRACE(std::string(c.list) + " | " + c.text + (more.empty() ? "" : " | padded"));
      Filter f(c.list + more);
      ASSERT_NE(nullptr, f.handle);
      EXPECT_EQ(*c.found ? c.found : "(none)", f.Match(c.text));
    }
  }
  Filter f("abc");
  const char16_t lone[] = {u'a', 0xD800, u'b', u'c'};
  char16_t matched[8];
  EXPECT_EQ(0, ContentFiltering_MatchWithResult(f.handle, lone, 4, matched, 8));
}

TEST(Keywords, ListsAndResults) {
  for (const char* empty : {"", "\n", " \r\n\t\n"}) EXPECT_EQ(nullptr, ContentFiltering_Compile(empty, 10));
  EXPECT_EQ(nullptr, ContentFiltering_Compile(nullptr, 10));
  char16_t matched[4] = {u'x'};
  EXPECT_EQ(0, ContentFiltering_MatchWithResult(nullptr, u"a", 1, matched, 4));
  EXPECT_EQ(0, matched[0]);
  // The keyword is cut to the buffer, never in the middle of a pair.
  Filter f("abcdef\n\xF0\x9F\x98\x80z");
  EXPECT_EQ("abc", f.Match("xabcdefx", 4));
  EXPECT_EQ("(found)", f.Match("\xF0\x9F\x98\x80z", 2));
  EXPECT_EQ("\xF0\x9F\x98\x80", f.Match("\xF0\x9F\x98\x80z", 3));
  EXPECT_NE(0, ContentFiltering_MatchWithResult(f.handle, u"abcdef", 6, nullptr, 0));
  // Many keywords: more states than the dense table is for is no concern
  // of the caller; each one is found.
  std::string list;
  for (int i = 0; i < 3000; ++i) list += "kw" + std::to_string(i * 7919) + "x\n";
  Filter many(list);
  for (int i : {0, 1, 1500, 2999}) {
    const std::string kw = "kw" + std::to_string(i * 7919) + "x";
    EXPECT_EQ(kw, many.Match("text " + kw + " text"));
  }
  EXPECT_EQ("(none)", many.Match("kw7919 kw15838y"));
}

TEST(Keywords, ReferenceCountsAndThreads) {
  CF_FILTER f = ContentFiltering_Compile("needle", 10);
  ASSERT_NE(nullptr, f);
  ContentFiltering_AddRef(f);
  ContentFiltering_AddRef(f);
  ContentFiltering_Release(f);
  // Still held once: matching works from several threads at once.
  std::u16string hay(100000, u'a');
  hay += u"NEEDLE";
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        found += ContentFiltering_MatchWithResult(f, hay.data(), static_cast<uint32_t>(hay.size()), nullptr, 0) != 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(80, found.load());
  ContentFiltering_Release(f);  // frees it (AddressSanitizer sees a leak otherwise)
  EXPECT_EQ(0, ContentFiltering_DelayLoadInitialize());
}

TEST(HtmlText, VisibleText) {
  struct Case {
    const char* html;
    const char* text;
  };
  const Case cases[] = {
      {"<html><body><p>Hello <b>big</b>   world</p></body></html>", "Hello big world"},
      {"<script>var secret = 1;</script><style>p {color: red}</style>shown", "shown"},
      {"<head><title>T</title><script>x</script></head><body>b</body>", "T\r\nb"},
      {"caf&eacute; &amp; &lt;tea&gt; &#x41;&#66;&nbsp;x", "caf\xC3\xA9 & <tea> AB\xC2\xA0x"},
      {"<p>one</p><p>two</p><div>three<br>four</div>", "one\r\ntwo\r\nthree\r\nfour"},
      {"<ul><li>a</li><li>b</li></ul><h1>c</h1>d", "a\r\nb\r\nc\r\nd"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\r\nc"},
      {"<pre>x   y\n z</pre>after", "x   y\r\n z\r\nafter"},
      {"  lead\n\n  and   trail  ", "lead and trail"},
      // Broken HTML.
      {"<p>unclosed <b>bold <i>both</p>next", "unclosed bold both\r\nnext"},
      {"<div><<>>text</div></span>", "<<>>text"},
      {"text <!-- comment --> more", "text more"},
      {"a<br><br>b", "a\r\n\r\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    std::u16string out;
    EXPECT_TRUE(Html2TextA_FromCP(c.html, 65001, out));
    EXPECT_EQ(c.text, S(out));
  }
  std::u16string out;
  // The code page, not the document's own hint, decides.
  ASSERT_TRUE(Html2TextA_FromCP("<meta charset=\"utf-8\"><p>caf\xE9</p>", 1252, out));
  EXPECT_EQ("caf\xC3\xA9", S(out));
  EXPECT_FALSE(Html2TextA_FromCP("", 1252, out));
  EXPECT_FALSE(Html2TextA_FromCP("<script>only</script>", 1252, out));
  // Text below the parser's nesting limit is read as well, at any depth and
  // after it, without a break where the parser had to stop.
  for (const int depth : {250, 300, 100000}) {
    SCOPED_TRACE(depth);
    std::string nested = "<p>";
    for (int i = 0; i < depth; ++i) nested += i % 2 ? "<div>" : "<b>";
    ASSERT_TRUE(Html2TextA_FromCP(nested + "bottom" + "</b></div>after", 1252, out));
    EXPECT_EQ("bottom\r\nafter", S(out));
  }
  std::string inline256 = "<p>";
  for (int i = 0; i < 256; ++i) inline256 += "<b>";
  ASSERT_TRUE(Html2TextA_FromCP(inline256 + "forb<b>idden word", 1252, out));
  EXPECT_EQ("forbidden word", S(out));
}

// What ends libxml2's input or halts it early hides nothing after it: NULs
// are dropped wherever they stand (a word split by them reads as one), and
// a text node, script or comment past 10,000,000 bytes does not stop the
// parse.
TEST(HtmlText, NulsAndLongRunsHideNoText) {
  using namespace std::string_literals;
  struct Case {
    std::string html;
    uint32_t codePage;
    const char* text;
  };
  const Case cases[] = {
      {"<html><body><p\0>SECRET</p>"s, 1252, "SECRET"},
      {"<p class=\"a\0b\">SECRET</p>"s, 1252, "SECRET"},
      {"<p class=a\0b>SECRET</p>"s, 65001, "SECRET"},
      {"<script>x\0y</script>SECRET"s, 1252, "SECRET"},
      {"<b>x</b>\0SECRET"s, 1252, "xSECRET"},
      {"<!-- a\0b -->SECRET"s, 1252, "SECRET"},
      {"SEC\0R\0\0ET word"s, 1252, "SECRET word"},
      {"<\0p>SECRET"s, 1252, "SECRET"},
      // UTF-16LE: a NUL character, not a NUL byte of a character.
      {"<\0p\0\0\0>\0S\0E\0C\0R\0E\0T\0"s, 1200, "SECRET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.html));
    std::u16string out;
    ASSERT_TRUE(Html2TextA_FromCP(c.html, c.codePage, out));
    EXPECT_EQ(c.text, S(out));
  }
  // Every other control byte after a tag and inside one.
  for (int b = 1; b < 0x20; ++b) {
    SCOPED_TRACE(b);
    const std::string control(1, static_cast<char>(b));
    std::u16string out;
    ASSERT_TRUE(Html2TextA_FromCP("<p" + control + ">one</p>" + control + "<b>SECRET</b>", 1252, out));
    EXPECT_NE(S(out).find("SECRET"), std::string::npos) << S(out);
  }
  // 3.4 MB of 0x80 in windows-1252 are over 10 MB of UTF-8 (the euro sign):
  // as text, as a script and as a comment, each followed by the word.
  const std::string run(3'400'000, '\x80');
  for (const auto& [open, close] :
       {std::pair{"<html><body><p>", "</p>"}, std::pair{"<script>", "</script>"}, std::pair{"<!--", "-->"}}) {
    SCOPED_TRACE(open);
    std::u16string out;
    ASSERT_TRUE(Html2TextA_FromCP(open + run + close + " SECRETWORD", 1252, out));
    EXPECT_TRUE(S(out).ends_with("SECRETWORD")) << S(out).substr(0, 40);
  }
}

// The parser is handed at most 256 attributes of a start tag (it compares
// each with all before it); the raw text of a tag that lost some is added to
// the text, so nothing can be hidden in what was cut.
TEST(HtmlText, AttributesOfOneTagAreBounded) {
  auto tag = [](int attributes, const std::string& more = "") {
    std::string t = "<a";
    for (int i = 0; i < attributes; ++i) t += " a" + std::to_string(i) + "=\"v\"";
    return t + more + ">";
  };
  std::u16string out;
  ASSERT_TRUE(Html2TextA_FromCP("before " + tag(256) + "text", 65001, out));
  EXPECT_EQ("before text", S(out));
  ASSERT_TRUE(Html2TextA_FromCP("before " + tag(300) + "text", 65001, out));
  EXPECT_EQ("before text\r\n" + tag(300).substr(0, 40), S(out).substr(0, 53));
  EXPECT_NE(S(out).find(" a299=\"v\">"), std::string::npos);
  // What the parser shows of a tag it reads otherwise than the bound does
  // (a script ends inside a quoted value) stays in the text.
  struct Case {
    std::string html;
    const char* word;
  } cases[] = {
      {"<script>" + tag(300, " secret") + "</script>shown", "shown"},
      {"<script><a x=\"</script>\"" + tag(300, " secret").substr(2) + "", "secret"},
      {"<script><a x=\"</script>\"" + tag(300, " &#115;ecret").substr(2) + "", "secret"},
      {"<!--" + tag(300) + "--> after the comment", "after the comment"},
      {tag(300, " b=\"<i>\" c=x&amp;y d=\"-->\"") + "tail", "tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html.substr(0, 60));
    ASSERT_TRUE(Html2TextA_FromCP(c.html, 65001, out));
    EXPECT_NE(S(out).find(c.word), std::string::npos) << S(out).substr(0, 200);
  }
  // A megabyte of attributes in one tag, as the fuzzing found it: bare
  // names, and values holding what entities, tags and controls are made of.
  for (const char* value : {"", "=\"&\"", "=\"&amp;<b>\x01\"", "=x&y"}) {
    SCOPED_TRACE(value);
    std::string many = "<html><body><a";
    for (int i = 0; many.size() < (1 << 20); ++i) many += " a" + std::to_string(i) + value;
    ASSERT_TRUE(Html2TextA_FromCP(many + ">visible", 65001, out));
    EXPECT_EQ(S(out).substr(0, 7), "visible");
  }
}

}  // namespace
