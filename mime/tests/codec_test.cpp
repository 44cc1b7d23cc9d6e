// Base64, quoted-printable, encoded words and line ends: known vectors and
// round trips over random data.
#include <random>
#include <string>

#include "mime/codec.h"
#include "mime/tests/mime_fixture.h"

namespace velmoran::mime {
namespace {

using testing::MimeTest;
using testing::S;

CMfcString CodecM(const std::string& s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

std::string RandomBytes(std::mt19937& rng, size_t n, bool text) {
  std::string s(n, '\0');
  static const char kText[] = "abc XYZ.=\t\r\nFrom 012_~";
  for (auto& c : s)
    c = text ? kText[rng() % (sizeof kText - 1)] : static_cast<char>(rng() & 0xFF);
  return s;
}

class CodecTest : public MimeTest {};

TEST_F(CodecTest, Base64EncodeVectors) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\r\n"},
      {"abc", "YWJj\r\n"},
      {"a", "YQ==\r\n"},
      {"ab", "YWI=\r\n"},
  };
  for (const auto& c : cases) {
    CMfcString out;
    EXPECT_EQ(0, EncodeBase64(CodecM(c.in), out));
    EXPECT_EQ(c.out, S(out)) << c.in;
  }
  // 57 bytes fill one 76-character line, and the text still ends with CR LF.
  CMfcString out;
  EncodeBase64(CodecM(std::string(57, 'a')), out);
  ASSERT_EQ(76u + 4u, out.length());
  EXPECT_EQ("\r\n\r\n", S(out).substr(76));
  EncodeBase64(CodecM(std::string(58, 'a')), out);
  const std::string s = S(out);
  ASSERT_EQ(76u + 2 + 4 + 2, s.size());
  EXPECT_EQ("\r\n", s.substr(76, 2));
  EXPECT_EQ("YQ==\r\n", s.substr(78));
}

TEST_F(CodecTest, Base64DecodeVectors) {
  struct Case {
    std::string in, out;
    int32_t result;
  };
  const Case cases[] = {
      {"YWJj", "abc", 0},
      {"YW\r\nJj YW=Jj\tYWJj", "abcabcabc", 0},
      {"YW*J-j", "abc", 2},
      {"YWJjZ", "abc", 0},       // a lone fifth character gives nothing
      {"YWJjYQ", "abca", 0},     // two leftovers give one byte
      {"YWJjYWI", "abcab", 0},   // three give two
      {"YWJj!!!", "abc", 0},     // trailing junk is not counted
      {"", "", 0},
  };
  for (const auto& c : cases) {
    CMfcString out;
    EXPECT_EQ(c.result, DecodeBase64(CodecM(c.in), out)) << c.in;
    EXPECT_EQ(c.out, S(out)) << c.in;
  }
}

TEST_F(CodecTest, Base64RoundTripAndFastPathAgree) {
  std::mt19937 rng(7);
  for (size_t n : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 1000u, 4099u}) {
    const std::string in = RandomBytes(rng, n, false);
    CMfcString enc, dec;
    EncodeBase64(CodecM(in), enc);
    EXPECT_EQ(0, DecodeBase64(enc, dec));
    EXPECT_EQ(in, S(dec)) << n;
    // The same text with a blank after every character takes the slow path.
    std::string spaced;
    for (char c : S(enc)) {
      spaced += c;
      spaced += ' ';
    }
    EXPECT_EQ(0, DecodeBase64(CodecM(spaced), dec));
    EXPECT_EQ(in, S(dec)) << n;
  }
}

TEST_F(CodecTest, QuotedPrintableEncodeVectors) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"From here\r\nFrom\r\n", "=46rom here\r\nFrom\r\n"},
      {".\r\n.x\r\na.\r\n", "=2E\r\n=2Ex\r\na.\r\n"},
      {"a \r\nb c ", "a=20\r\nb c=20"},
      {"a=b\tc\xe9\x7f", "a=3Db=09c=E9=7F"},
      {"bare\nlf\rcr", "bare=0Alf=0Dcr"},
  };
  for (const auto& c : cases) {
    CMfcString out;
    EXPECT_EQ(0, EncodeQuotedPrintable(CodecM(c.in), out));
    EXPECT_EQ(c.out, S(out)) << c.in;
  }
  CMfcString out;
  EncodeQuotedPrintable(CodecM(std::string(80, 'x')), out);
  EXPECT_EQ(std::string(73, 'x') + "=\r\n" + std::string(7, 'x'), S(out));
  // No soft break where the source breaks the line anyway.
  EncodeQuotedPrintable(CodecM(std::string(73, 'x') + "\r\ny"), out);
  EXPECT_EQ(std::string(73, 'x') + "\r\ny", S(out));
}

TEST_F(CodecTest, QuotedPrintableDecodeVectors) {
  struct Case {
    std::string in, out;
    int32_t result;
  };
  const Case cases[] = {
      {"=3D=3d", "==", 0},
      {"a=G1b", std::string("a") + static_cast<char>((('G' & 0x7F) * 16 + 1) & 0xFF) + "b", -1},
      {"a=4", "a4", -1},
      {"a_b", "a_b", 0},                           // "_" is only a space in Q words
      {"abc=\r\ndef\r\n", "abcdef\r\n", 0},        // soft break joins lines
      {"caf\xe9 ok\r\n", "caf\xe9 ok\r\n", 0},     // 8-bit bytes kept
      {"abc \t \r\nx", "abc\r\nx", 0},             // transport padding stripped
      {"abc\x0b\r\n", "abc\x0b\r\n", 0},           // other controls stay
      {"a==\r\nb", "a=b", 1},
      {"lf only\nnext", "lf only\r\nnext", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    CMfcString out;
    EXPECT_EQ(c.result, DecodeQuotedPrintable(CodecM(c.in), out)) << c.in;
    EXPECT_EQ(c.out, S(out)) << c.in;
  }
}

TEST_F(CodecTest, QuotedPrintableRoundTrip) {
  std::mt19937 rng(11);
  for (bool text : {true, false}) {
    for (size_t n : {1u, 5u, 73u, 74u, 200u, 5000u}) {
      std::string in = RandomBytes(rng, n, text);
      CMfcString enc, dec;
      EncodeQuotedPrintable(CodecM(in), enc);
      // Every encoded line stays within 76 characters.
      const std::string e = S(enc);
      size_t start = 0;
      while (start < e.size()) {
        size_t end = e.find("\r\n", start);
        if (end == std::string::npos) end = e.size();
        EXPECT_LE(end - start, 76u);
        start = end + 2;
      }
      EXPECT_EQ(0, DecodeQuotedPrintable(enc, dec));
      EXPECT_EQ(in, S(dec)) << "n=" << n << " text=" << text;
    }
  }
}

TEST_F(CodecTest, EncodedWords) {
  struct Case {
    std::string in, out;
    int32_t result;
  };
  const Case cases[] = {
      {"plain text", "plain text", 0},
      {"=?iso-8859-1?Q?a_b=3F?=", "a b?", 0},
      {"=?iso-8859-1?B?YWJj?=", "abc", 0},
      {"=?US-ASCII?b?YWJj?=", "abc", 0},
      {"=?iso-8859-1?X?abc?=", "X?abc", -1},
      {"=?utf-8", "", -1},
      {"=?no-such-charset-xyz?Q?a?=", "", -2},
  };
  for (const auto& c : cases) {
    CMfcString out;
    EXPECT_EQ(c.result, DecodeMimeWord(CodecM(c.in), out, false)) << c.in;
    if (c.result != -2 && c.in != "=?utf-8") {
      EXPECT_EQ(c.out, S(out)) << c.in;
    }
  }
  CMfcString out;
  EXPECT_EQ(0, DecodeMimeWord(CodecM("=?no-such-charset-xyz?Q?a?="), out, true));
  EXPECT_EQ("a", S(out));
}

TEST_F(CodecTest, LineEnds) {
  CMfcString crlf, lf, cr;
  EXPECT_EQ(0, ToCrLf(CodecM("a\rb\nc\r\n"), crlf));
  EXPECT_EQ("a\r\nb\r\nc\r\n", S(crlf));
  EXPECT_EQ(0, ToLf(crlf, lf));
  EXPECT_EQ("a\nb\nc\n", S(lf));
  EXPECT_EQ(0, ToCr(CodecM("a\r\nb\nc"), cr));
  EXPECT_EQ("a\rb\rc", S(cr));
  EXPECT_EQ(0, ConvertToCrLf(CodecM("x\n"), crlf));
  EXPECT_EQ("x\r\n", S(crlf));
}

}  // namespace
}  // namespace velmoran::mime
