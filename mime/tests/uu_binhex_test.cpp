// Uuencode, xxencode and BinHex 4.0: known vectors, line tests, round trips
// and the decoded attachments of the clamav test files.
#include <random>
#include <string>

#include "mime/binhex.h"
#include "mime/body.h"
#include "mime/codec.h"
#include "mime/tests/corpus.h"
#include "mime/tests/mime_fixture.h"
#include "mime/uuencode.h"
#include "tests/support/binhex_text.h"

namespace velmoran::mime {
namespace {

using testing::MimeTest;
using testing::S;

CMfcString UuBinhexM(const std::string& s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

class UuTest : public MimeTest {};
class BinHexTest : public MimeTest {};

TEST_F(UuTest, EncodeVectors) {
  struct Case {
    std::string data, name;
    bool xx;
    std::string out;
  };
  const Case cases[] = {
      {"abc", "a.txt", false, "begin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n"},
      {"", "", false, "begin 644 \r\n`\r\nend\r\n"},
      {"A", "f", false, "begin 644 f\r\n!00``\r\n`\r\nend\r\n"},
      {"A", "f", true, "begin 644 f\r\n-EExx\r\n+\r\nend\r\n"},
  };
  for (const auto& c : cases) {
    CMfcUuencode uu;
    uu.SetName(c.name.c_str());
    uu.SetDecoded(UuBinhexM(c.data));
    EXPECT_TRUE(uu.Encode(c.xx));
    EXPECT_EQ(c.out, S(uu.Encoded())) << c.data << " xx=" << c.xx;
  }
  CMfcUuencode uu;
  uu.SetName("x");
  uu.SetDecoded(UuBinhexM(std::string(46, 'z')));
  uu.Encode(false);
  const std::string s = S(uu.Encoded());
  const size_t l1 = s.find("\r\n") + 2;
  EXPECT_EQ('M', s[l1]);
  const size_t l2 = s.find("\r\n", l1) + 2;
  EXPECT_EQ(61u, l2 - l1 - 2);
  EXPECT_EQ("!", s.substr(l2, 1));
  const size_t l3 = s.find("\r\n", l2) + 2;
  EXPECT_EQ(5u, l3 - l2 - 2);
  EXPECT_EQ("`\r\nend\r\n", s.substr(l3));
}

TEST_F(UuTest, DecodeVectors) {
  struct Case {
    std::string text, data;
    int32_t result;
  };
  const Case cases[] = {
      {"begin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n", "abc", 0},
      // Spaces for zero values decode like backquotes.
      {"begin 644 a\r\n#86)C\r\n`\r\nend\r\n", "abc", 0},
      // One extra valid character after the groups: a problem, the line's bytes lost.
      {"begin 644 a\r\n#86)CX\r\n#86)C\r\n`\r\nend\r\n", "abc", 1},
      // A capitalised begin line is still found by the decoder.
      {"BEGIN 600 x\r\n#86)C\r\nend\r\n", "abc", 0},
      // No begin line at all.
      {"just text\r\n", "", 0},
      // A line shorter than its count is fatal.
      {"begin 644 a\r\n#86)C\r\nM86)C\r\nend\r\n", "abc", -1},
  };
  for (const auto& c : cases) {
    CMfcUuencode uu;
    uu.SetEncoded(UuBinhexM(c.text));
    EXPECT_EQ(c.result, uu.Decode(2, false, true, true, true, true)) << c.text;
    EXPECT_EQ(c.data, S(uu.Decoded())) << c.text;
  }
  CMfcUuencode uu;
  uu.SetEncoded(UuBinhexM("begin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n"));
  uu.Decode(2, false, true, true, true, true);
  EXPECT_STREQ("a.txt", uu.Name());
  EXPECT_EQ(420, uu.Mode());
}

TEST_F(UuTest, RoundTripUuAndXx) {
  std::mt19937 rng(3);
  for (bool xx : {false, true}) {
    for (size_t n : {1u, 2u, 3u, 44u, 45u, 46u, 1000u}) {
      std::string data(n, '\0');
      for (auto& c : data) c = static_cast<char>(rng());
      CMfcString enc, dec;
      ASSERT_EQ(0, UuencodeString(UuBinhexM(data), enc, "f.bin", xx ? 1 : 0));
      EXPECT_EQ(0, UudecodeString(enc, dec, 2, 0)) << n;
      EXPECT_EQ(data, S(dec)) << "n=" << n << " xx=" << xx;
    }
  }
}

TEST_F(UuTest, LineTests) {
  struct Case {
    std::string line;
    bool begin;
    int32_t mode;
    std::string name;
    int32_t kind;
  };
  const Case cases[] = {
      {"begin 644 file.txt  \r\n", true, 0644, "file.txt", kSegUndecided},
      {"begin  file name\r\n", true, -1, "file name", kSegUndecided},
      {"BEGIN 600 x\r\n", false, 0, "", 0},
      {"begin\r\n", false, 0, "", 0},
      {"(This file must be converted with BinHex 4.0)\r\n", true, -1, "binhex.$$$", kSegBinHex},
  };
  for (const auto& c : cases) {
    uint32_t pos = 0;
    int32_t mode = 0, kind = 0;
    CMfcString name;
    EXPECT_EQ(c.begin, IsBeginLine(c.line.data(), static_cast<uint32_t>(c.line.size()), pos, mode,
                                   name, kind))
        << c.line;
    if (!c.begin) continue;
    EXPECT_EQ(c.mode, mode);
    EXPECT_EQ(c.name, S(name));
    EXPECT_EQ(c.kind, kind);
    EXPECT_EQ(c.line.size(), pos);
  }
  // A line that only uuencode reads decides the kind.
  std::string uu = "#86)C\r\n";
  uint32_t pos = 0;
  int32_t kind = kSegUndecided;
  EXPECT_TRUE(IsEncodedLine(uu.data(), static_cast<uint32_t>(uu.size()), pos, kind));
  EXPECT_EQ(kSegUuencode, kind);
  // A checksum character after the groups is accepted by the line test.
  std::string sum = "#86)CX\r\n";
  pos = 0;
  EXPECT_TRUE(IsEncodedLine(sum.data(), static_cast<uint32_t>(sum.size()), pos, kind));
  std::string prose = "Hello there, how are you?\r\n";
  pos = 0;
  kind = kSegUndecided;
  EXPECT_FALSE(IsEncodedLine(prose.data(), static_cast<uint32_t>(prose.size()), pos, kind));
  std::string end = "end  \r\nmore";
  pos = 0;
  EXPECT_TRUE(IsEndLine(end.data(), static_cast<uint32_t>(end.size()), pos, kSegUuencode));
  EXPECT_EQ(7u, pos);
  std::string hqxEnd = "!!!!:  \r\n";
  pos = 0;
  EXPECT_TRUE(IsEndLine(hqxEnd.data(), static_cast<uint32_t>(hqxEnd.size()), pos, kSegBinHex));
}

using velmoran::test::BinHexEscape;
using velmoran::test::BinHexStream;
using velmoran::test::BinHexText;
using velmoran::test::HqxText;

TEST_F(BinHexTest, CrcMatchesXmodem) {
  const std::string v = "123456789";
  EXPECT_EQ(0x31C3, BinHexCrc(reinterpret_cast<const unsigned char*>(v.data()), 9));
}

TEST_F(BinHexTest, DecodeVectors) {
  struct Case {
    std::string text, out;
    int32_t result;
  };
  const Case cases[] = {
      {"no colon at a line start: here\r\n", "", -1},
      {HqxText(std::string("A\x90\x00" "B", 4)), "A\x90" "B", 0},
      {HqxText("A\x90\x05"), "AAAAA", 0},
      {HqxText("A\x90\x01"), "A", 0},
      {HqxText("\x90\x03xyz"), "", -3},
  };
  for (const auto& c : cases) {
    CMfcString out;
    EXPECT_EQ(c.result, DecodeBinHex(UuBinhexM(c.text), out, true)) << c.text;
    EXPECT_EQ(c.out, S(out)) << c.text;
  }
  // Characters outside the alphabet between valid ones are skipped and counted.
  std::string t = HqxText("Hello");
  t.insert(t.find(':') + 3, "~~");
  CMfcString out;
  EXPECT_EQ(2, DecodeBinHex(UuBinhexM(t), out, true));
  EXPECT_EQ("Hello", S(out));
}

TEST_F(BinHexTest, SplitAndRewrite) {
  const std::string data = std::string("ab\x90\x90\x90\x90\x90" "cd") + std::string(300, 'z');
  const std::string text = HqxText(BinHexEscape(BinHexStream("name.txt", "old", "RES")));
  CMfcString name, dataFork, resFork;
  uint32_t type = 0, creator = 0;
  uint16_t flags = 1;
  EXPECT_EQ(0, SplitBinHex(UuBinhexM(text), name, type, creator, flags, dataFork, resFork));
  EXPECT_EQ("name.txt", S(name));
  EXPECT_EQ(0x54455854u, type);
  EXPECT_EQ(0x74747874u, creator);
  EXPECT_EQ(0, flags);
  EXPECT_EQ("old", S(dataFork));
  EXPECT_EQ("RES", S(resFork));

  CMfcString rewritten;
  ASSERT_EQ(0, RewriteBinHex(UuBinhexM(data), rewritten, UuBinhexM(text)));
  CMfcString stream;
  ASSERT_EQ(0, DecodeBinHex(rewritten, stream, true));
  EXPECT_EQ(BinHexStream("name.txt", data, "RES"), S(stream));
  CMfcString fork;
  EXPECT_EQ(0, DecodeBinHex(rewritten, fork, false));
  EXPECT_EQ(data, S(fork));
  // Lines hold 64 characters counted from the colon.
  const std::string r = S(rewritten);
  const size_t colon = r.find("\r\n:") + 2;
  EXPECT_EQ(64u, r.find("\r\n", colon) - colon);

  // A stream too short for its own lengths.
  const std::string shortText = HqxText(BinHexEscape(BinHexStream("n", "data", "")).substr(0, 20));
  EXPECT_EQ(-10, SplitBinHex(UuBinhexM(shortText), name, type, creator, flags, dataFork, resFork));
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(-1, RewriteBinHex(UuBinhexM(data), rewritten, UuBinhexM("garbage")));
}

// Runs expand a text about 95 times; the stream may be 8 times as long as
// the text (4 KiB in any case), and a text that would expand further is not
// decoded at all: it has no room.
TEST_F(BinHexTest, RunsExpandWithinABound) {
  // A header (23 bytes), "z", then runs that make `count` more "z" each.
  auto runs = [](size_t n, unsigned char count) {
    std::string raw = std::string("\x01n\0TEXTttxt\0\0", 13) + velmoran::test::BinHexBe32(0x7FFFFFFF) +
                      velmoran::test::BinHexBe32(0) + "ccz";
    for (size_t i = 0; i < n; ++i) raw += std::string("\x90") + static_cast<char>(count + 1);
    return HqxText(raw);
  };
  struct Case {
    size_t runs;
    unsigned char count;
    int32_t result;
  } cases[] = {{10, 254, 0}, {200, 254, -2}, {100000, 254, -2}, {20000, 6, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runs);
    const CMfcString text = UuBinhexM(runs(c.runs, c.count));
    CMfcString out("left over");
    EXPECT_EQ(c.result, DecodeBinHex(text, out, true).code);
    EXPECT_EQ(c.result < 0 ? 0u : 24 + c.count * c.runs, out.length());
    EXPECT_LE(out.length(), BinHexStreamLimit(text.length()));
    CMfcString name, dataFork, resFork;
    uint32_t type = 0, creator = 0;
    uint16_t flags = 0;
    EXPECT_EQ(c.result < 0 ? c.result : -10, SplitBinHex(text, name, type, creator, flags, dataFork, resFork).code);
    EXPECT_TRUE(dataFork.empty());
  }
  // A new data fork of long runs: within the floor it reads back whole; far
  // past it, the rewritten text has no room.
  for (const size_t length : {size_t{3000}, size_t{300000}}) {
    const std::string data = std::string(length, 'a') + "tail";
    CMfcString rewritten, fork;
    ASSERT_EQ(0, RewriteBinHex(UuBinhexM(data), rewritten, UuBinhexM(BinHexText("n.txt", "old", ""))));
    EXPECT_EQ(length < 4096 ? 0 : -2, DecodeBinHex(rewritten, fork, false).code);
    EXPECT_EQ(length < 4096 ? data : "", S(fork));
  }
}

TEST_F(BinHexTest, TruncatedTextStaysBounded) {
  std::string t = HqxText(BinHexEscape(BinHexStream("n", std::string(5000, 'q'), "")));
  for (size_t cut : {t.size() / 2, t.size() / 3, size_t{60}}) {
    CMfcString out;
    const int32_t r = DecodeBinHex(UuBinhexM(t.substr(0, cut)), out, false);
    EXPECT_GE(r, 0);
    EXPECT_LE(out.length(), 5000u);
  }
}

// The decoded attachments of the clamav test files equal clam.exe.
TEST_F(BinHexTest, ClamFixturesDecodeToTheExecutable) {
  std::string exe, hqx, uu, b64;
  const std::string dir = testing::kClamFiles;
  MIME_READ_OR_SKIP(dir + "/clam.exe", exe);
  MIME_READ_OR_SKIP(dir + "/clam.exe.binhex", hqx);
  MIME_READ_OR_SKIP(dir + "/clam.exe.mbox.uu", uu);
  MIME_READ_OR_SKIP(dir + "/clam.exe.mbox.base64", b64);

  CMfcString out;
  EXPECT_EQ(0, DecodeBinHex(UuBinhexM(hqx), out, false));
  EXPECT_EQ(exe, S(out));

  for (const std::string* msg : {&uu, &b64}) {
    CMfcMessage m(UuBinhexM(*msg), nullptr);
    // Find the leaf whose transfer encoding is uuencode or base64.
    std::vector<CMfcEntity*> todo{&m};
    bool found = false;
    while (!todo.empty()) {
      CMfcEntity* e = todo.back();
      todo.pop_back();
      const int32_t kind = e->BodyKind();
      if (kind == kBodyMultipart || kind == kBodyMessage) {
        for (int32_t i = 0; i < e->PartCount(); ++i)
          todo.push_back(static_cast<CMfcEntity*>(e->PartAt(i)));
        continue;
      }
      CMfcHeaders* h = e->Headers();
      if (!h->HasContentTransferEncoding()) continue;
      const int32_t cte = h->ContentTransferEncoding()->AsEnum();
      CMfcString data;
      if (cte == kCteBase64) DecodeBase64(e->Body()->AsString(), data);
      else if (cte == kCteUuencode) EXPECT_GE(UudecodeString(e->Body()->AsString(), data, 2, 0), 0);
      else continue;
      EXPECT_EQ(exe, S(data));
      found = true;
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace velmoran::mime
