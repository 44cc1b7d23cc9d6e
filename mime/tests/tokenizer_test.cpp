#include <string>
#include <vector>

#include "mime/tests/mime_fixture.h"
#include "mime/tokenizer.h"

namespace velmoran::mime::testing {
namespace {

using TokenizerTest = MimeTest;

// "type:text" for each token up to the end.
template <class Tok>
std::vector<std::string> Tokens(const std::string& text) {
  CMfcString t(text.data(), static_cast<uint32_t>(text.size()));
  Tok tok(t);
  std::vector<std::string> out;
  for (int type = tok.CurrentType(); type != kTokEnd; type = tok.Advance())
    out.push_back(std::to_string(type) + ":" + S(tok.CurrentToken()));
  return out;
}

using V = std::vector<std::string>;

TEST_F(TokenizerTest, Rfc822Cases) {
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      {" \t\r\n ", {}},
      {"a.b", {"2:a", "1:.", "2:b"}},
      {"name=value", {"2:name=value"}},
      {"a\r\n b", {"2:a", "2:b"}},
      {"\"q\\\" x\" y", {"4:\"q\\\" x\"", "2:y"}},
      {"\"open quote", {"4:\"open quote"}},
      {"\"ends in backslash\\", {"-1:"}},
      {"(a (nested) c) z", {"3:(a (nested) c)", "2:z"}},
      {"(unterminated x", {"-1:"}},
      {"[1.2.3.4] x", {"5:[1.2.3.4]", "2:x"}},
      {"[open", {"-1:"}},
      {") ]", {"1:)", "1:]"}},
      {"<a@b>", {"1:<", "2:a", "1:@", "2:b", "1:>"}},
      {"x\x80y", {"2:x\x80y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens<CMfcRfc822Tokenizer>(c.text), c.want) << c.text;
}

TEST_F(TokenizerTest, Rfc1521Cases) {
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      {"a.b", {"7:a.b"}},
      {"name=value", {"7:name", "6:=", "7:value"}},
      {"text/plain; charset=\"us-ascii\"",
       {"7:text", "6:/", "7:plain", "6:;", "7:charset", "6:=", "4:\"us-ascii\""}},
      {"a?b", {"7:a", "6:?", "7:b"}},
      {"x (c) y", {"7:x", "3:(c)", "7:y"}},
      {"filename*0*=utf-8''a%20b", {"7:filename*0*", "6:=", "7:utf-8''a%20b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens<CMfcRfc1521Tokenizer>(c.text), c.want) << c.text;
}

TEST_F(TokenizerTest, EndTokenStartsAtEndOfText) {
  CMfcRfc822Tokenizer tok(CMfcString("   "));
  EXPECT_EQ(tok.CurrentType(), kTokEnd);
  EXPECT_EQ(tok.TokenStart(), 3u);
  CMfcRfc822Tokenizer err(CMfcString("a (b"));
  EXPECT_EQ(err.Advance(), kTokError);
  EXPECT_EQ(err.Advance(), kTokEnd);
  EXPECT_EQ(err.Restart(), kTokAtom);
}

TEST_F(TokenizerTest, StripDelimiters) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {{"()", ""}, {"(a\\)b)", "a\\)b"}, {"\"q\"", "q"}, {"[d]", "d"}, {"x", "x"},
               {"\"open", "open"}};
  for (const auto& c : cases) {
    CMfcRfc822Tokenizer tok(c.text);
    tok.StripDelimiters();
    EXPECT_EQ(S(tok.CurrentToken()), c.want) << c.text;
  }
}

TEST_F(TokenizerTest, TokenStringKeepsTextBetweenTokens) {
  CMfcString text("a (x)\r\n b, c");
  CMfcRfc822Tokenizer tok(text);
  CMfcTokenString ts(text);
  ts.StartAt(tok);
  ts.ExtendUpTo(tok);
  EXPECT_EQ(S(ts.Text()), "");
  ts.ExtendThrough(tok);
  EXPECT_EQ(S(ts.Text()), "a");
  while (!tok.IsSpecial(',')) tok.Advance();
  ts.ExtendUpTo(tok);
  EXPECT_EQ(S(ts.Text()), "a (x)\r\n b");
  EXPECT_EQ(ts.Text().rep(), text.rep());  // a substring, not a copy
}

}  // namespace
}  // namespace velmoran::mime::testing
