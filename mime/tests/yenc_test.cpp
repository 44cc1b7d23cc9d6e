// yEnc: the decoder over known blocks (escapes, line ends, pieces, sizes,
// cut blocks), the round trip of every byte, and the blocks the segment
// cutter finds in a text.
#include "mime/yenc.h"

#include <string>
#include <vector>

#include "mime/body.h"
#include "mime/codec.h"
#include "mime/message.h"
#include "mime/tests/mime_fixture.h"
#include "mime/uuencode.h"

namespace velmoran::mime {
namespace {

using testing::MimeTest;
using testing::S;

CMfcString YencM(const std::string& s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

class YencTest : public MimeTest {};

TEST_F(YencTest, DecodesBlocks) {
  // "r" is 'H' + 42; "=@", "=J", "=M", "=}" are the escapes of the bytes
  // that come out as NUL, LF, CR and "=" (byte + 42 + 64).
  const std::string crit = "\xD6\xE0\xE3\x13";
  struct Case {
    const char* what;
    std::string text;
    int32_t code;
    std::string data, name;
  };
  const Case cases[] = {
      {"plain bytes", "=ybegin line=128 size=2 name=a.bin\r\nr\x93\r\n=yend size=2\r\n", 0, "Hi", "a.bin"},
      {"escapes of the critical bytes", "=ybegin line=128 size=4 name=c.bin\r\n=@=J=M=}\r\n=yend size=4\r\n", 0, crit,
       "c.bin"},
      {"escaped dot, tab and blank at line starts",
       "=ybegin line=128 size=6 name=d.bin\r\n=nr\r\n=Ir\r\n=`r\r\n=yend size=6\r\n", 0, "\x04H\xDFH\xF6H", "d.bin"},
      {"an escape of a byte that needs none", "=ybegin line=128 size=1 name=e.bin\r\n=\xB2\r\n=yend size=1\r\n", 0, "H",
       "e.bin"},
      {"LF line ends, no end after =yend", "=ybegin line=128 size=2 name=a.bin\nr\n\x93\n=yend size=2", 0, "Hi",
       "a.bin"},
      {"CR line ends and blank lines", "=ybegin line=128 size=2 name=a.bin\r\rr\r\r\x93\r=yend size=2\r", 0, "Hi",
       "a.bin"},
      {"text before the block, a name with blanks",
       "see\r\n=ybegin line=128 size=2 name=my file.exe  \r\nr\x93\r\n=yend size=2 crc32=00000000\r\n", 0, "Hi",
       "my file.exe"},
      {"a piece of a file",
       "=ybegin part=2 total=3 line=128 size=900 name=big.bin\r\n=ypart begin=101 end=102\r\nr\x93\r\n"
       "=yend size=2 part=2 pcrc32=00000000\r\n",
       0, "Hi", "big.bin"},
      {"a piece whose range is not its length",
       "=ybegin part=2 total=3 line=128 size=900 name=big.bin\r\n=ypart begin=101 end=103\r\nr\x93\r\n"
       "=yend size=2 part=2\r\n",
       1, "Hi", "big.bin"},
      {"a part number unlike the begin line's",
       "=ybegin part=2 line=128 size=900 name=big.bin\r\n=ypart begin=1 end=2\r\nr\x93\r\n=yend size=2 part=3\r\n", 1,
       "Hi", "big.bin"},
      {"size on the begin line too long", "=ybegin line=128 size=9 name=a.bin\r\nr\x93\r\n=yend size=2\r\n", 1, "Hi",
       "a.bin"},
      {"both sizes wrong", "=ybegin line=128 size=9 name=a.bin\r\nr\x93\r\n=yend size=7\r\n", 2, "Hi", "a.bin"},
      {"no size, no name", "=ybegin line=128\r\nr\x93\r\n=yend\r\n", 2, "Hi", ""},
      {"an escape cut by the line end", "=ybegin line=128 size=2 name=a.bin\r\nr=\r\n\x93\r\n=yend size=2\r\n", 1, "Hi",
       "a.bin"},
      {"a stray =ypart line",
       "=ybegin line=128 size=2 name=a.bin\r\nr\r\n=ypart begin=1 end=2\r\n\x93\r\n=yend size=2\r\n", 1, "Hi", "a.bin"},
      {"no =yend: cut short", "=ybegin line=128 size=4 name=a.bin\r\nr\x93\r\n", -1, "Hi", "a.bin"},
      {"another =ybegin before the =yend",
       "=ybegin line=128 size=2 name=a.bin\r\nr\x93\r\n=ybegin line=128 size=1 name=b.bin\r\nr\r\n=yend size=1\r\n", -1,
       "Hi", "a.bin"},
      {"no =ybegin", "=ybeginning\r\nr\x93\r\n=yend size=2\r\n", -1, "", ""},
      {"empty", "", -1, "", ""},
  };
  for (const Case& c : cases) {
    CMfcString out, name;
    const MfcCodecResult r = DecodeYenc(YencM(c.text), out, &name);
    EXPECT_EQ(c.code, r.code) << c.what;
    EXPECT_EQ(c.code != 0, r.HasError()) << c.what;
    EXPECT_EQ(c.data, S(out)) << c.what;
    EXPECT_EQ(c.name, S(name)) << c.what;
    EXPECT_LE(out.length(), c.text.size()) << c.what;
  }
}

TEST_F(YencTest, EveryByteRoundTrips) {
  std::string data;
  for (int round = 0; round < 3; ++round)
    for (int c = 0; c < 256; ++c) data += static_cast<char>(c);
  data += "\x04\xDF\xF6";  // a dot, a tab and a blank once encoded, ending the block
  CMfcString text, out, name;
  EXPECT_EQ(0, EncodeYenc(YencM(data), text, "all bytes.bin").code);
  const std::string encoded = S(text);
  EXPECT_EQ(encoded.find('\0'), std::string::npos);
  for (size_t at = 0; (at = encoded.find('\n', at)) != std::string::npos; ++at) {
    EXPECT_EQ('\r', encoded[at - 1]);
    if (at + 1 < encoded.size()) {
      EXPECT_NE('.', encoded[at + 1]);
    }
  }
  EXPECT_EQ(0, DecodeYenc(text, out, &name).code);
  EXPECT_EQ(data, S(out));
  EXPECT_EQ("all bytes.bin", S(name));
  EXPECT_EQ(0, EncodeYenc(CMfcString(), text, "empty").code);
  EXPECT_EQ(0, DecodeYenc(text, out).code);
  EXPECT_TRUE(out.empty());
}

// The cutter finds yEnc blocks among the other kinds: each decodes under its
// name; a uuencoded block inside a yEnc block is found on its own and cuts
// the yEnc block short, which then does not decode.
TEST_F(YencTest, BlocksInAText) {
  CMfcString block;
  const std::string payload("MZ\x90\x00 payload", 11);
  EncodeYenc(YencM(payload), block, "clam.exe");
  CMfcString uu;
  UuencodeString(YencM("abc"), uu, "a.txt", 0);
  const std::string text = "Hello\r\n" + S(block) + "between\r\n" + S(uu) + "bye\r\n";
  CMfcMessage m(YencM("Subject: y\r\n\r\n" + text), nullptr);
  CMfcBody* segments = m.TextSegments();
  ASSERT_NE(segments, nullptr);
  std::vector<int32_t> kinds;
  for (CMfcUUBodyPart* s = segments->FirstUUPart(); s; s = s->Next()) kinds.push_back(s->Kind());
  EXPECT_EQ((std::vector<int32_t>{kSegPlain, kSegYenc, kSegPlain, kSegUuencode, kSegPlain}), kinds);
  CMfcUUBodyPart* y = segments->UUPartAt(1);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(S(block), S(y->AsString()));
  CMfcString out, name;
  EXPECT_EQ(0, DecodeSegment(*y, out, &name).code);
  EXPECT_EQ(payload, S(out));
  EXPECT_EQ("clam.exe", S(name));

  const std::string cut = "=ybegin line=128 size=9 name=x.exe\r\nr\x93\r\n" + S(uu) + "=yend size=9\r\n";
  CMfcMessage c(YencM("Subject: y\r\n\r\n" + cut), nullptr);
  kinds.clear();
  for (CMfcUUBodyPart* s = c.TextSegments()->FirstUUPart(); s; s = s->Next()) kinds.push_back(s->Kind());
  EXPECT_EQ((std::vector<int32_t>{kSegYenc, kSegUuencode, kSegPlain}), kinds);
  EXPECT_LT(DecodeSegment(*c.TextSegments()->UUPartAt(0), out).code, 0);
  EXPECT_EQ(0, DecodeSegment(*c.TextSegments()->UUPartAt(1), out).code);
  EXPECT_EQ("abc", S(out));
}

}  // namespace
}  // namespace velmoran::mime
