// What a walker of a mail relies on: part access by index that stays true
// through edits, one part budget for a mail and the messages it carries,
// the text a limit left out of the parts, and the encoded blocks of every
// text part wherever it stands.
#include <algorithm>
#include <string>
#include <vector>

#include "mime/body.h"
#include "mime/codec.h"
#include "mime/ops/message_ops.h"
#include "mime/tests/corpus.h"
#include "mime/tests/mime_fixture.h"
#include "mime/yenc.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/binhex_text.h"
#include "tests/support/lenient_reader.h"
#include "tests/support/mail_shapes.h"

namespace velmoran::mime {
namespace {

using testing::MimeTest;
using testing::S;

CMfcString WalkM(const std::string& s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

std::string Multipart(int parts, const std::string& boundary = "B", const std::string& last = "") {
  std::string text = "Content-Type: multipart/mixed; boundary=" + boundary + "\r\n\r\n";
  for (int i = 0; i < parts; ++i) text += "--" + boundary + "\r\n\r\npart" + std::to_string(i) + "\r\n";
  if (!last.empty()) text += "--" + boundary + "\r\n" + last + "\r\n";
  return text + "--" + boundary + "--\r\n";
}

std::string UuBlock(const std::string& name, const std::string& bytes) {
  CMfcString encoded;
  UuencodeString(WalkM(bytes), encoded, name.c_str(), 0);
  return S(encoded);
}

class WalkTest : public MimeTest {};

CMfcString EncodeOf(const std::string& text) {
  CMfcString out;
  EncodeBase64(WalkM(text), out);
  return out;
}

// The index agrees with the lists after every kind of edit.
TEST_F(WalkTest, IndexFollowsEveryEdit) {
  CMfcMessage m(WalkM(Multipart(6)), nullptr);
  CMfcBody* body = m.Body();
  auto check = [&](const char* what) {
    std::vector<CMfcBodyPart*> chain;
    for (CMfcBodyPart* p = body->FirstBodyPart(); p; p = p->Next()) chain.push_back(p);
    ASSERT_EQ(static_cast<int32_t>(chain.size()), body->BodyPartCount()) << what;
    ASSERT_EQ(static_cast<int32_t>(chain.size()), body->PartCount()) << what;
    for (size_t i = 0; i < chain.size(); ++i)
      EXPECT_EQ(chain[i], body->BodyPartAt(static_cast<int32_t>(i))) << what << " " << i;
    EXPECT_EQ(nullptr, body->BodyPartAt(static_cast<int32_t>(chain.size()))) << what;
    EXPECT_EQ(nullptr, body->BodyPartAt(-1)) << what;
  };
  check("parsed");
  body->AddBodyPart(NewBodyPart(WalkM("\r\nappended"), nullptr));
  check("appended");
  body->AddBodyPart(NewBodyPart(WalkM("\r\nfirst"), nullptr), 0);
  check("put first");
  body->AddBodyPart(NewBodyPart(WalkM("\r\nmiddle"), nullptr), 3);
  check("put after the fourth");
  body->AddBodyPart(NewBodyPart(WalkM("\r\nfar"), nullptr), 99);
  check("past the end");
  EXPECT_TRUE(body->RemoveBodyPart(body->BodyPartAt(0)));
  check("first removed");
  EXPECT_TRUE(m.RemovePartAt(body->BodyPartCount() - 1));
  check("last removed");
  CMfcBodyPart* detached = body->BodyPartAt(2);
  EXPECT_TRUE(body->DetachBodyPart(detached));
  EXPECT_FALSE(body->DetachBodyPart(detached));
  delete detached;
  check("detached");
  body->FromString(body->AsString());
  check("parsed again");
  EXPECT_NE(std::string::npos, S(m.AsString()).find("middle"));

  // Segments of a plain text body, by index through the message operations.
  CMfcMessage uu(
      WalkM("Subject: s\r\n\r\nhi\r\n" + UuBlock("a.exe", "MZ") + "between\r\n" + UuBlock("b.exe", "MZMZ") + "bye\r\n"),
      nullptr);
  ASSERT_EQ(5, GetNumParts(&uu));
  CMfcString name;
  ASSERT_TRUE(RemoveBodyPart(&uu, 1));
  ASSERT_EQ(4, uu.Body()->UUPartCount());
  EXPECT_TRUE(GetAttachmentName(&uu, 2, name));
  EXPECT_EQ("b.exe", S(name));
  EXPECT_EQ(uu.Body()->UUPartAt(3), uu.Body()->UUPartAt(2)->Next());
}

// A walk by index over 40,000 parts and 20,000 segments, at a size where a
// look-up that starts from the first part each time costs billions of steps.
TEST_F(WalkTest, IndexedWalkStaysLinear) {
  MfcLimits limits;
  limits.parts = 1000000;
  std::string mime = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int i = 0; i < 40000; ++i)
    mime += "--b\r\nContent-Type: text/plain; name=p" + std::to_string(i) + "\r\n\r\nx\r\n";
  CMfcMessage m(WalkM(mime), nullptr);
  m.SetLimits(limits);
  ASSERT_EQ(40000, GetNumParts(&m));
  CMfcString name;
  for (int32_t i = 0; i < 40000; ++i) {
    ASSERT_TRUE(GetAttachmentName(&m, i, name));
    ASSERT_EQ(std::to_string(i), S(name).substr(1));
  }
  std::string uu = "Subject: uu\r\n\r\n";
  for (int i = 0; i < 20000; ++i) uu += "begin 644 a.exe\r\n`\r\nend\r\n";
  CMfcMessage u(WalkM(uu), nullptr);
  u.SetLimits(limits);
  ASSERT_EQ(20000, GetNumParts(&u));
  int32_t named = 0;
  for (int32_t i = 0; i < 20000; ++i) named += IsPartAttachment(&u, i);
  EXPECT_EQ(20000, named);
}

// Parts, encoded blocks and the attached messages a walker parses again all
// take from one budget; what a limit left out comes back whole, as a
// message of its own.
TEST_F(WalkTest, OneBudgetAndTheRestLeftOut) {
  MfcLimits limits;
  limits.parts = 10;
  const std::string inner = "Subject: inner\r\n" + Multipart(6, "C", "Content-Type: application/x\r\n\r\nVIRUS");
  CMfcMessage outer(WalkM(Multipart(2, "B", "Content-Type: message/rfc822\r\n\r\n" + inner)), nullptr);
  outer.SetLimits(limits);
  ASSERT_EQ(3, GetNumParts(&outer));  // 3 of 10 spent
  EXPECT_EQ(0u, UnwalkedRest(outer).defects);
  CMfcString attached;
  ASSERT_TRUE(ExtractAttachmentToString(&outer, 2, attached));

  MessageHolder first(NewNestedMessage(attached, &outer));
  ASSERT_EQ(7, GetNumParts(first.Get()));  // 10 of 10 spent
  EXPECT_EQ(0u, UnwalkedRest(*first.Get()).defects);
  // The same message again, as a second attachment would be: the budget is
  // spent, the walk gets no part and the whole body back as the rest.
  MessageHolder second(NewNestedMessage(attached, &outer));
  EXPECT_EQ(0, GetNumParts(second.Get()));
  const MfcUnwalked rest = UnwalkedRest(*second.Get());
  EXPECT_EQ(MfcDefects{kDefectPartLimit}, rest.defects);
  EXPECT_TRUE(MessageDefects(*second.Get()) & kDefectPartLimit);
  // The rest parses on its own into the parts that were left out.
  CMfcMessage again(rest.text, nullptr);
  ASSERT_EQ(7, GetNumParts(&again));
  CMfcString last;
  ASSERT_TRUE(ExtractAttachmentToString(&again, 6, last));
  EXPECT_EQ("VIRUS", S(last));
  // A message made alone keeps a budget of its own.
  MessageHolder alone(NewNestedMessage(attached, nullptr));
  EXPECT_EQ(7, GetNumParts(alone.Get()));

  // Encoded blocks count too, and the rest of the text past the budget
  // holds the blocks that were not cut out.
  std::string text = "Subject: uu\r\n\r\n";
  for (int i = 0; i < 5; ++i) text += "line\r\n" + UuBlock("f" + std::to_string(i) + ".exe", "MZ" + std::to_string(i));
  CMfcMessage uu(WalkM(text), nullptr);
  limits.parts = 3;
  uu.SetLimits(limits);
  int encoded = 0;
  for (CMfcUUBodyPart* s = uu.Body()->FirstUUPart(); s; s = s->Next()) encoded += s->Kind() != kSegPlain;
  EXPECT_EQ(3, encoded);
  const MfcUnwalked uuRest = UnwalkedRest(uu);
  EXPECT_EQ(MfcDefects{kDefectPartLimit}, uuRest.defects);
  EXPECT_EQ(0u, S(uuRest.text).find("Subject: uu\r\n\r\nbegin 644 f3.exe"));
  EXPECT_NE(std::string::npos, S(uuRest.text).find("f4.exe"));
  EXPECT_EQ(text, S(uu.AsString()));
}

// Limits met below the top: each entity whose parts a walker walks reports
// its own rest; a nested multipart past the nesting cap comes back whole.
TEST_F(WalkTest, RestOfNestedEntities) {
  const std::string inner = Multipart(4, "C");
  CMfcMessage m(WalkM(Multipart(1, "B", inner)), nullptr);
  MfcLimits limits;
  limits.parts = 4;
  m.SetLimits(limits);
  ASSERT_EQ(2, m.Body()->PartCount());
  CMfcBodyPart* nested = m.Body()->BodyPartAt(1);
  ASSERT_EQ(2, nested->Body()->PartCount());
  EXPECT_EQ(0u, UnwalkedRest(m).defects);
  const MfcUnwalked rest = UnwalkedRest(*nested);
  EXPECT_EQ(MfcDefects{kDefectPartLimit}, rest.defects);
  EXPECT_EQ("Content-Type: multipart/mixed; boundary=C\r\n\r\n\r\n--C\r\n\r\npart2\r\n--C\r\n\r\npart3\r\n--C--\r\n",
            S(rest.text));
  EXPECT_TRUE(MessageDefects(m) & kDefectPartLimit);
  // A leaf part has nothing left out, even past the budget.
  EXPECT_EQ(0u, UnwalkedRest(*m.Body()->BodyPartAt(0)).defects);

  CMfcMessage deep(WalkM(Multipart(1, "B", "Content-Type: message/rfc822\r\n\r\n" + Multipart(1, "C", inner))),
                   nullptr);
  limits = MfcLimits();
  limits.nestingDepth = 2;
  deep.SetLimits(limits);
  CMfcEntity* level = deep.Body()->BodyPartAt(1);
  ASSERT_NE(nullptr, level);
  CMfcMessage* attached = level->Body()->Message();
  ASSERT_NE(nullptr, attached);
  const MfcUnwalked whole = UnwalkedRest(*attached);
  EXPECT_EQ(MfcDefects{kDefectNestingLimit}, whole.defects);
  EXPECT_EQ(S(attached->AsString()), S(whole.text));
}

// uuencoded, xxencoded and BinHex blocks in text parts of every shape and
// transfer encoding, found and decoded wherever the part stands.
TEST_F(WalkTest, EncodedBlocksInEveryTextPart) {
  static const char kBytes[] = "MZ\x90\x00\x03\r\n\xff payload";
  const std::string bytes(kBytes, sizeof kBytes - 1);
  const std::string uu = "see below\r\n" + UuBlock("evil.exe", bytes) + "end of text\r\n";
  CMfcString qp, b64;
  EncodeQuotedPrintable(WalkM(uu), qp);
  EncodeBase64(WalkM(uu), b64);
  auto part = [](const std::string& headers, const std::string& body) { return headers + "\r\n" + body; };
  struct Case {
    const char* what;
    std::string mail;
    std::vector<int> path;  // body part indexes down to the text part
  };
  const std::string plain7 = part("Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n", uu);
  const Case cases[] = {
      {"7bit part of a multipart", Multipart(1, "B", plain7), {1}},
      {"no Content-Type in a multipart", Multipart(1, "B", part("X-Note: none\r\n", uu)), {1}},
      {"quoted-printable",
       Multipart(1, "B", part("Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n", S(qp))),
       {1}},
      {"base64 html",
       Multipart(1, "B", part("Content-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n", S(b64))),
       {1}},
      {"alternative in mixed", Multipart(1, "B", Multipart(0, "C", plain7)), {1, 0}},
      {"three levels", Multipart(0, "B", Multipart(0, "C", Multipart(0, "D", plain7))), {0, 0, 0}},
      {"single 7bit part", "MIME-Version: 1.0\r\n" + plain7, {}},
      // Without a Content-Type the body is text; its blocks are in the
      // decoded text, not in the base64 or quoted-printable that carries it.
      {"base64 part without a Content-Type",
       Multipart(1, "B", part("Content-Transfer-Encoding: base64\r\n", S(b64))),
       {1}},
      {"base64 message without a Content-Type",
       "Subject: s\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n\r\n" + S(b64),
       {}},
      {"quoted-printable message without a Content-Type",
       "Subject: s\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + S(qp),
       {}},
  };
  for (const Case& c : cases) {
    CMfcMessage m(WalkM(c.mail), nullptr);
    CMfcEntity* e = &m;
    for (int i : c.path) e = e ? e->Body()->BodyPartAt(i) : nullptr;
    ASSERT_NE(nullptr, e) << c.what;
    CMfcBody* segments = e->TextSegments();
    ASSERT_NE(nullptr, segments) << c.what;
    ASSERT_EQ(3, segments->UUPartCount()) << c.what;
    CMfcUUBodyPart* block = segments->UUPartAt(1);
    EXPECT_EQ(kSegUuencode, block->Kind()) << c.what;
    CMfcString out, name;
    EXPECT_GE(DecodeSegment(*block, out, &name).code, 0) << c.what;
    EXPECT_EQ(bytes, S(out)) << c.what;
    EXPECT_EQ("evil.exe", S(name)) << c.what;
    EXPECT_EQ(c.mail, S(m.AsString())) << c.what;
  }
  // Through the message operations, by part index.
  CMfcMessage single(WalkM("MIME-Version: 1.0\r\n" + plain7), nullptr);
  ASSERT_NE(nullptr, GetTextSegments(&single, 0));
  EXPECT_EQ(nullptr, GetTextSegments(&single, 1));
  CMfcMessage multi(WalkM(Multipart(1, "B", plain7)), nullptr);
  EXPECT_EQ(1, GetTextSegments(&multi, 0)->UUPartCount());  // "part0": plain text only
  EXPECT_EQ(3, GetTextSegments(&multi, 1)->UUPartCount());
  CMfcMessage notText(WalkM(Multipart(1, "B", part("Content-Type: application/pdf\r\n", uu))), nullptr);
  EXPECT_EQ(nullptr, GetTextSegments(&notText, 1));
  CMfcMessage rfc822(WalkM("Subject: s\r\n\r\n" + uu), nullptr);
  EXPECT_EQ(nullptr, GetTextSegments(&rfc822, 0));
}

// The files of a text's yEnc blocks: a whole block decoded under its name,
// one cut short (here by a uuencoded block) given as it stands, as a
// uuencoded block that does not decode is.
TEST_F(WalkTest, YencBlocksAreListedDecodedOrAsTheyStand) {
  CMfcString whole;
  EncodeYenc(WalkM(std::string("MZ\x00\x90 payload", 11)), whole, "whole.exe");
  const std::string cut = "=ybegin line=128 size=9 name=cut.exe\r\nr\x93\r\n";
  const std::string text = "Content-Type: text/plain\r\n\r\nsee\r\n" + S(whole) + "and\r\n" + cut +
                           UuBlock("a.txt", "abc") + "=yend size=9\r\n";
  std::vector<MfcEncodedFile> files;
  ASSERT_TRUE(ListEncodedFiles(WalkM(text), files));
  ASSERT_EQ(3u, files.size());
  EXPECT_EQ("whole.exe", S(files[0].name));
  EXPECT_EQ(std::string("MZ\x00\x90 payload", 11), S(files[0].content));
  EXPECT_EQ("cut.exe", S(files[1].name));
  EXPECT_EQ(cut, S(files[1].content));
  EXPECT_EQ("a.txt", S(files[2].name));
  EXPECT_EQ("abc", S(files[2].content));
}

// A BinHex block is decoded to its data fork and named by the name inside
// it, as a piece of a plain mail and as a block of a text part.
TEST_F(WalkTest, BinHexBlocksDecodeToTheirDataFork) {
  std::string binhex, exe;
  MIME_READ_OR_SKIP(std::string(testing::kClamFiles) + "/clam.exe.binhex", binhex);
  MIME_READ_OR_SKIP(std::string(testing::kClamFiles) + "/clam.exe", exe);
  const std::string text = "Subject: s\r\n\r\nattached:\r\n" + binhex + "\r\nbye\r\n";
  MessageHolder plain(NewMessage(WalkM(text)));
  const int32_t n = GetNumParts(plain.Get());
  int found = 0;
  for (int32_t i = 0; i < n; ++i) {
    CMfcString name, out;
    if (!IsPartAttachment(plain.Get(), i)) continue;
    ASSERT_TRUE(ExtractAttachmentToString(plain.Get(), i, out));
    EXPECT_EQ(exe, S(out));
    ++found;
  }
  EXPECT_EQ(1, found);

  CMfcMessage multi(WalkM(Multipart(1, "B",
                                    "Content-Type: text/plain; charset=us-ascii\r\n"
                                    "Content-Transfer-Encoding: 7bit\r\n\r\n" +
                                        binhex)),
                    nullptr);
  CMfcBody* segments = multi.Body()->BodyPartAt(1)->TextSegments();
  ASSERT_NE(nullptr, segments);
  CMfcUUBodyPart* block = nullptr;
  for (CMfcUUBodyPart* s = segments->FirstUUPart(); s; s = s->Next())
    if (s->Kind() == kSegBinHex) block = s;
  ASSERT_NE(nullptr, block);
  CMfcString out, name;
  ASSERT_GE(DecodeSegment(*block, out, &name).code, 0);
  EXPECT_EQ(exe, S(out));
  EXPECT_EQ("clam.exe", S(name));
}

// A BinHex block's resource fork is content too: given beside the data
// fork, as far as the stream holds it when the stream is cut short.
TEST_F(WalkTest, BinHexBlocksGiveTheirResourceFork) {
  static const char kResource[] = "MZ\x90\x00 the resource fork";
  const std::string data = "the data fork", resource(kResource, sizeof kResource - 1);
  const std::string whole = velmoran::test::BinHexText("forks.bin", data, resource);
  // Cut after the data fork and 10 bytes of the resource fork: 31 bytes of
  // header ("forks.bin" and the fields), the data fork and its CRC.
  const std::string stream = velmoran::test::BinHexStream("forks.bin", data, resource);
  const std::string cut =
      velmoran::test::HqxText(velmoran::test::BinHexEscape(stream.substr(0, 31 + data.size() + 2 + 10)));
  struct Case {
    const char* what;
    std::string text, resource;
  } cases[] = {
      {"whole stream", whole, resource},
      {"resource fork cut short", cut, resource.substr(0, 10)},
      {"no resource fork", velmoran::test::BinHexText("forks.bin", data, ""), ""},
  };
  for (const Case& c : cases) {
    CMfcMessage m(WalkM("Subject: s\r\n\r\nattached:\r\n" + c.text + "bye\r\n"), nullptr);
    CMfcBody* segments = m.TextSegments();
    ASSERT_NE(nullptr, segments) << c.what;
    CMfcUUBodyPart* block = nullptr;
    for (CMfcUUBodyPart* s = segments->FirstUUPart(); s; s = s->Next())
      if (s->Kind() == kSegBinHex) block = s;
    ASSERT_NE(nullptr, block) << c.what;
    CMfcString out, name, fork;
    ASSERT_GE(DecodeSegment(*block, out, &name, &fork).code, 0) << c.what;
    EXPECT_EQ(data, S(out)) << c.what;
    EXPECT_EQ("forks.bin", S(name)) << c.what;
    EXPECT_EQ(c.resource, S(fork)) << c.what;
  }
}

// The other reading of a header block that gives a content field twice
// takes the last of each; a block read one way has none.
TEST_F(WalkTest, OtherReadingTakesTheLastField) {
  const std::string body = "\r\n--a\r\n\r\nx\r\n--a--\r\n";
  const struct {
    const char* header;
    bool twoWays;
    const char* other;
  } cases[] = {
      {"Content-Type: text/plain\r\nSubject: s\r\nContent-Type: multipart/mixed; boundary=a\r\n", true,
       "Subject: s\r\nContent-Type: multipart/mixed; boundary=a\r\n"},
      {"Content-Transfer-Encoding: 7bit\r\nContent-Transfer-Encoding: base64\r\n", true,
       "Content-Transfer-Encoding: base64\r\n"},
      {"Content-Type: multipart/mixed; boundary=\"x\"; boundary=\"a\"\r\n", true,
       "Content-Type: multipart/mixed; boundary=\"a\"\r\n"},
      {"Content-Type: text/plain\r\nContent-Type: TEXT/Plain; charset=x\r\n", false, ""},
      {"Content-Transfer-Encoding: 7bit\r\nContent-Transfer-Encoding: 8bit\r\n", false, ""},
      {"Content-Type: text/plain\r\nContent-Type: text/html\r\nContent-Type: text/plain\r\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    MessageHolder m(NewMessage(WalkM(std::string(c.header) + body)));
    EXPECT_EQ(ReadsTwoWays(*m.Get()), c.twoWays);
    std::vector<CMfcString> readings;
    ASSERT_TRUE(OtherReadings(*m.Get(), readings));
    ASSERT_EQ(readings.size(), c.twoWays ? 1u : 0u);
    if (c.twoWays) {
      EXPECT_EQ(S(readings[0]), std::string(c.other) + body);
    }
  }
  // Two blocks that read two ways: their readings combine.
  MessageHolder two(
      NewMessage(WalkM("Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=a\r\n\r\n"
                       "--a\r\nContent-Type: text/plain\r\nContent-Type: image/png\r\n\r\nx\r\n--a--\r\n")));
  std::vector<CMfcString> readings;
  EXPECT_FALSE(OtherReadings(*two.Get(), readings));
}

// A container's files: every leaf decoded under its name, the files encoded
// in its texts and in its preambles and epilogues, at any depth.
TEST_F(WalkTest, ContainerFilesReachEveryLeaf) {
  const std::string uu = UuBlock("in-text.exe", "uuencoded bytes");
  const std::string inner = "Content-Type: multipart/mixed; boundary=i\r\n\r\n" + UuBlock("preamble.exe", "p") +
                            "--i\r\nContent-Type: text/plain\r\n\r\nsee\r\n" + uu +
                            "--i\r\nContent-Type: application/octet-stream; name=a.bin\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\nYWJj\r\n--i--\r\n" +
                            UuBlock("epilogue.exe", "e");
  const std::string container = "Content-Type: multipart/signed; boundary=s\r\n\r\n--s\r\n" + inner +
                                "\r\n--s\r\nContent-Type: message/global\r\n\r\nSubject: x\r\n\r\nold\r\n--s--\r\n";
  std::vector<MfcEncodedFile> files;
  ASSERT_TRUE(ListContainerFiles(WalkM(container), files));
  std::vector<std::string> names, contents, types;
  uint64_t bytes = 0;
  for (const MfcEncodedFile& f : files) {
    names.push_back(S(f.name));
    contents.push_back(S(f.content));
    types.push_back(S(f.contentType));
    bytes += f.name.length() + f.content.length();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"preamble.exe", "epilogue.exe", "", "in-text.exe", "a.bin", ""}));
  EXPECT_EQ(contents[3], "uuencoded bytes");
  EXPECT_EQ(contents[4], "abc");
  EXPECT_EQ(contents[5], "old");
  // Leaves carry their type (text/plain without one); decoded files none.
  EXPECT_EQ(types, (std::vector<std::string>{"", "", "text/plain", "", "application/octet-stream", "text/plain"}));
  // What the files hold together is bounded: a byte less and the listing
  // stops.
  EXPECT_TRUE(ListContainerFiles(WalkM(container), files, bytes));
  EXPECT_FALSE(ListContainerFiles(WalkM(container), files, bytes - 1));
  const std::string text = "Content-Type: text/plain\r\n\r\n" + uu;
  ASSERT_TRUE(ListEncodedFiles(WalkM(text), files, 26));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(ListEncodedFiles(WalkM(text), files, 25));
  // A multipart sent base64 and a partial mail of one piece.
  const std::string encoded = "Content-Type: multipart/mixed; boundary=e\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                              S(EncodeOf("--e\r\nContent-Type: application/x; name=b64.bin\r\n\r\nxyz\r\n--e--\r\n"));
  const std::string partial = "Content-Type: message/partial; number=1; total=1; id=p\r\n\r\n"
                              "Content-Type: application/x; name=part.bin\r\n\r\nuvw";
  for (const std::string& c : {encoded, partial}) {
    ASSERT_TRUE(ListContainerFiles(WalkM(c), files));
    bool found = false;
    for (const MfcEncodedFile& f : files) found = found || S(f.content) == "xyz" || S(f.content) == "uvw";
    EXPECT_TRUE(found) << c;
  }
  // Past the part budget: not all of it could be read.
  EXPECT_FALSE(ListContainerFiles(WalkM(Multipart(DefaultLimits().parts + 1)), files));
}

// The shapes only some readers decode: every one gives the file among the
// container's files byte for byte; the mails a file holds (an opaque
// signature's entity, an mbox) are listed from the file itself too.
TEST_F(WalkTest, ContainerFilesHoldWhatReadersDecode) {
  const std::string file = std::string("MZ\x90\0\x03\r\n\xff", 8) + "the file " + std::string(100, '\xc0');
  std::vector<MfcEncodedFile> files;
  const auto holds = [&] {
    return std::any_of(files.begin(), files.end(), [&](const MfcEncodedFile& f) { return S(f.content) == file; });
  };
  for (const auto& shape : velmoran::test::shapes::ClientShapes(file, "data.bin")) {
    SCOPED_TRACE(shape.id);
    // The mail less its first fields: the container a store hands over.
    ASSERT_TRUE(ListContainerFiles(WalkM(shape.mail), files));
    EXPECT_TRUE(holds());
  }
  namespace sh = velmoran::test::shapes;
  const std::string entity =
      sh::Multi("s", {sh::Part("application/octet-stream", "base64", sh::Base64(file), "a.bin")});
  const std::string mail = sh::Mail("third", entity);
  for (const std::string& held : {sh::SignedData("MIME-Version: 1.0\r\n" + entity, true),
                                  sh::Mbox({sh::Mail("first", "\r\nhi"), sh::Mail("second", "\r\nho"), mail})}) {
    ASSERT_TRUE(ListHeldMailFiles(WalkM(held), files));
    EXPECT_TRUE(holds());
  }
  ASSERT_TRUE(ListHeldMailFiles(WalkM(file), files));
  EXPECT_TRUE(files.empty());
  // An mbox of more mails than the part budget: not all of it could be read.
  EXPECT_FALSE(ListHeldMailFiles(
      WalkM(sh::Mbox(std::vector<std::string>(static_cast<size_t>(DefaultLimits().parts) + 1, mail))), files));
}

// The probe of the container walk against a lenient reader (Python's email
// package): over shapes that bend the header and delimiter rules, every
// file the reader decodes is among the walk's files, and the reader does
// decode the one each shape carries.
TEST_F(WalkTest, ContainerFilesHoldWhatALenientReaderDecodes) {
  const std::string marker = "QZXJ7MARKERPAYLOAD0042QZXJ";
  std::string file = std::string("MZ\x90\0", 4) + marker;
  for (int i = 0; i < 256; ++i) file += static_cast<char>(i);
  const std::vector<velmoran::test::MailShape> shapes = velmoran::test::LenientShapes(file);
  std::vector<std::string> mails;
  for (const velmoran::test::MailShape& c : shapes) mails.push_back(c.mail);
  const auto leaves = velmoran::test::LenientLeaves(mails, m_root.path());
  if (!leaves) GTEST_SKIP() << "python3 with its email package is not installed";
  for (size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(shapes[i].what);
    std::vector<MfcEncodedFile> files;
    EXPECT_TRUE(ListContainerFiles(WalkM(mails[i]), files));
    std::vector<std::string> ours;
    for (const MfcEncodedFile& f : files) ours.push_back(S(f.content));
    bool carried = false;
    for (const std::string& leaf : (*leaves)[i]) {
      if (leaf.find(marker) == std::string::npos) continue;
      carried = carried || leaf == file;
      EXPECT_NE(std::find(ours.begin(), ours.end(), leaf), ours.end()) << leaf.size() << " bytes";
    }
    EXPECT_TRUE(carried) << "the reader decodes the file";
  }
}

// What the store's walk lists beside the parts a store hands over as they
// stand (ListOtherDecodingFiles) holds the data of a data: URI in HTML, CSS
// or SVG: a file base64 or percent-encoded, the rule engine's text pattern.
TEST_F(WalkTest, OtherDecodingFilesHoldTheDataOfDataUris) {
  const std::string file = std::string("MZ\x90\0\x03\r\n\xff", 8) + "the file " + std::string(100, '\xc0');
  const std::string pattern = "notes of the day " + scanfw::TextTestPattern() + " and more";
  std::vector<MfcEncodedFile> files;
  for (const std::string& data : {file, pattern}) {
    for (bool percent : {false, true}) {
      for (const auto& shape : velmoran::test::shapes::DataUriShapes(data, percent)) {
        SCOPED_TRACE(shape.id + (data == file ? ", file" : ", text pattern"));
        ASSERT_TRUE(ListOtherDecodingFiles(WalkM(shape.mail), files));
        EXPECT_TRUE(
            std::any_of(files.begin(), files.end(), [&](const MfcEncodedFile& f) { return S(f.content) == data; }));
      }
    }
  }
}

}  // namespace
}  // namespace velmoran::mime
