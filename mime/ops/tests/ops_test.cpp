// The message operations over the four kinds of message: kinds, part
// counts, attachment tests and names, extraction and replacement round
// trips, added parts, the SMTP ending, the disclaimer mark, code pages and
// the TNEF correlation key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/codec.h"
#include "mime/ops/message_ops.h"
#include "mime/tests/mime_fixture.h"
#include "mime/tests/tnef_build.h"

namespace velmoran::mime {
namespace {

using testing::MimeTest;
using testing::S;

CMfcString M(const std::string& s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

const std::string kSingle =
    "MIME-Version: 1.0\r\nSubject: single\r\n"
    "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nYWJj\r\n";

const std::string kMultipart =
    "From: a@example.com\r\nTo: b@example.com\r\nSubject: multi\r\nMessage-ID: <1@x>\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
    "preamble\r\n"
    "--B\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbody text\r\n"
    "--B\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nUERG\r\n"
    "--B\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner\r\n"
    "--B\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: 7bit\r\n\r\nraw\r\n"
    "--B\r\nContent-Type: application/ms-tnef\r\n\r\nTNEF\r\n"
    "--B\r\nContent-Type: text/plain\r\nContent-Disposition: inline\r\n\r\ninline\r\n"
    "--B--\r\nepilogue\r\n";

const std::string kUu =
    "From: a@example.com\r\nSubject: uu\r\n\r\nhello\r\n"
    "begin 644 file.txt\r\n#86)C\r\n`\r\nend\r\nbye\r\n";

const std::string kPlain = "From: a@example.com\r\nSubject: plain\r\n\r\njust text\r\n";

std::string Tnef() {
  using namespace testing;
  return Stream(Record(1, 0x00018004, std::string("Hi there\0", 9)) +
                Record(1, 0x0002800C, std::string("text\0", 5)) +
                Record(1, 0x00069003,
                       PropList({PropCounted(0x007F0102, "  CorrKey-7 "), PropU32(0x3FFD0003, 1252)})) +
                Attachment("a.txt", "AAAA") + Attachment("b.exe", "MZMZ"));
}

struct Owned {
  explicit Owned(const std::string& text) : m(NewMessage(M(text))) {}
  ~Owned() { DeleteMessage(m); }
  CMfcMessage* m;
};

class OpsTest : public MimeTest {};

TEST_F(OpsTest, KindsAndPartCounts) {
  struct Case {
    std::string text;
    int32_t kind, type, subtype, parts;
  };
  const Case cases[] = {
      {kSingle, kKindSingleMime, kTypeApplication, kSubOctetStream, 1},
      {kMultipart, kKindMultipartMime, kTypeMultipart, kSubMixed, 6},
      {kUu, kKindRfc822, kTypeText, kSubPlain, 3},
      {kPlain, kKindRfc822, kTypeText, kSubPlain, 0},
      {Tnef(), kKindTnef, -7, -7, 3},
  };
  for (const Case& c : cases) {
    Owned o(c.text);
    ASSERT_NE(nullptr, o.m);
    int32_t type = -7, subtype = -7;
    EXPECT_EQ(c.kind, GetMessageKind(o.m, &type, &subtype)) << c.text;
    EXPECT_EQ(c.type, type) << c.text;
    EXPECT_EQ(c.subtype, subtype) << c.text;
    EXPECT_EQ(c.parts, GetNumParts(o.m)) << c.text;
  }
  EXPECT_TRUE(IsMessage(M(kMultipart)));
  EXPECT_TRUE(IsMessage(M(Tnef())));
  EXPECT_FALSE(IsMessage(M("hello world, no header here\r\n")));
  // The component form counts a non-empty preamble and epilogue.
  Owned o(kMultipart);
  EXPECT_EQ(8, GetNumParts(static_cast<CMfcMessageComponent*>(o.m)));
  EXPECT_EQ(6, GetNumParts(static_cast<CMfcMessageComponent*>(o.m->Body())));
  EXPECT_EQ(0, GetNumParts(static_cast<CMfcMessage*>(nullptr)));
}

TEST_F(OpsTest, AttachmentsAndNames) {
  Owned mp(kMultipart);
  struct Case {
    int32_t index;
    bool attachment, compound;
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {0, false, false, "nameless_attachment_0", "text/plain"},
      {1, true, false, "r.pdf", "application/pdf"},
      {2, false, true, "nameless_attachment_2", "message/rfc822"},
      {3, true, false, "nameless_attachment_3", "application/octet-stream"},
      {4, true, true, "nameless_attachment_4", "application/ms-tnef"},
      {5, true, false, "nameless_attachment_5", "text/plain"},
  };
  for (const Case& c : cases) {
    bool compound = !c.compound;
    EXPECT_EQ(c.attachment, IsPartAttachment(mp.m, c.index, &compound)) << c.index;
    EXPECT_EQ(c.compound, compound) << c.index;
    CMfcString name, type;
    EXPECT_TRUE(GetAttachmentName(mp.m, c.index, name));
    EXPECT_EQ(c.name, S(name));
    EXPECT_TRUE(GetPartMimeType(mp.m, c.index, type));
    EXPECT_EQ(c.type, S(type));
  }
  CMfcString out("unchanged");
  EXPECT_FALSE(GetAttachmentName(mp.m, 6, out));
  EXPECT_FALSE(IsPartAttachment(mp.m, 6));
  EXPECT_FALSE(GetPartMimeType(mp.m, 9, out));

  // TNEF: part 0 is the message text until it is removed; names are UTF-16.
  Owned t(Tnef());
  bool compound = false;
  EXPECT_FALSE(IsPartAttachment(t.m, 0, &compound));
  EXPECT_TRUE(IsPartAttachment(t.m, 1, &compound));
  EXPECT_FALSE(compound);
  CMfcString name;
  EXPECT_TRUE(GetAttachmentName(t.m, 2, name));
  EXPECT_EQ(testing::Utf16("b.exe"), S(name));
  EXPECT_TRUE(GetAttachmentName(t.m, 0, name));
  EXPECT_EQ(std::string(2, '\0'), S(name));  // no substitute name for TNEF parts
  EXPECT_FALSE(GetPartMimeType(t.m, 1, name));
  EXPECT_TRUE(RemoveBodyPart(t.m, 0));
  EXPECT_TRUE(IsPartAttachment(t.m, 0));
  EXPECT_EQ(2, GetNumParts(t.m));

  // RFC 822 pieces: the uuencoded file has a name, the plain text none.
  Owned uu(kUu);
  EXPECT_TRUE(IsPartAttachment(uu.m, 1));
  EXPECT_FALSE(IsPartAttachment(uu.m, 0));
  EXPECT_TRUE(GetAttachmentName(uu.m, 1, name));
  EXPECT_EQ("file.txt", S(name));

  EXPECT_FALSE(MakeBodyPartName(0, 2, name));
  EXPECT_TRUE(name.empty());
  EXPECT_TRUE(MakeBodyPartName(1, 2, name));
  EXPECT_EQ("body_part_2", S(name));
}

// RFC 2231 names reach the walkers' name lookups, and a text part named
// only that way is an attachment, not a plain body.
TEST_F(OpsTest, ExtendedNamesThroughTheOperations) {
  Owned mp(
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename*=UTF-8''evil.exe\r\n\r\nMZ\r\n"
      "--B\r\nContent-Type: text/plain; name*0=ev; name*1*=il%2Ebat\r\n\r\necho\r\n--B--\r\n");
  CMfcString name;
  ASSERT_TRUE(GetAttachmentName(mp.m, 0, name));
  EXPECT_EQ("evil.exe", S(name));
  ASSERT_TRUE(GetAttachmentName(mp.m, 1, name));
  EXPECT_EQ("evil.bat", S(name));
  CMfcEntity* text = mp.m->Body()->BodyPartAt(1);
  int32_t kind = -1;
  EXPECT_TRUE(HasNameParameter(text));
  EXPECT_FALSE(IsPlainTextBody(text, kind));
  Owned single(
      "MIME-Version: 1.0\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename*0*=UTF-8''ev; filename*1=il.exe\r\n\r\nMZ\r\n");
  ASSERT_TRUE(GetAttachmentName(single.m, 0, name));
  EXPECT_EQ("evil.exe", S(name));
}

TEST_F(OpsTest, HeaderTextsCharsetsAndTextBodies) {
  Owned mp(kMultipart);
  EXPECT_EQ("b@example.com", S(*GetToText(mp.m)));
  EXPECT_EQ("multi", S(*GetSubjectText(mp.m)));
  EXPECT_EQ("<1@x>", S(*GetMessageIdText(mp.m)));
  EXPECT_TRUE(GetSubjectText(Owned(kPlain).m)->length() > 0);
  EXPECT_EQ(nullptr, GetFromText(nullptr));
  Owned t(Tnef());
  EXPECT_EQ(std::string("Hi there\0", 9), S(*GetSubjectText(t.m)));
  EXPECT_EQ("  CorrKey-7 ", S(*GetMessageIdText(t.m)));
  CMfcBodyPart* first = mp.m->Body()->BodyPartAt(0);
  EXPECT_EQ("utf-8", S(GetCharsetParameter(first)));
  EXPECT_EQ(65001, GetPartCodePage(first));
  int32_t kind = -1;
  EXPECT_TRUE(IsPlainTextBody(first, kind));
  EXPECT_EQ(1, kind);
  EXPECT_FALSE(IsPlainTextBody(mp.m->Body()->BodyPartAt(1), kind));
  EXPECT_EQ(0, kind);
  EXPECT_TRUE(HasNameParameter(mp.m->Body()->BodyPartAt(1)));
  EXPECT_FALSE(HasNameParameter(first));
  EXPECT_EQ(4, GetPartEncodedSize(mp.m, 1));  // "UERG" (the line end belongs to the delimiter)
  EXPECT_EQ(4, GetPartEncodedSize(t.m, 1));
}

// Every kind: extract a part, replace it by other bytes, write the message,
// read it again and extract the new bytes.
TEST_F(OpsTest, ExtractReplaceRoundTrips) {
  struct Case {
    std::string text;
    int32_t index;
    std::string before;
  };
  const Case cases[] = {
      {kSingle, 0, "abc"},
      {kMultipart, 1, "PDF"},
      {kMultipart, 3, "raw"},
      {kUu, 1, "abc"},
      {Tnef(), 2, "MZMZ"},
      {Tnef(), 0, std::string("text\0", 5)},
  };
  const std::string replacement("new \x01\xFF bytes\r\n.line", 19);
  for (const Case& c : cases) {
    Owned o(c.text);
    CMfcString out;
    ASSERT_TRUE(ExtractAttachmentToString(o.m, c.index, out)) << c.text;
    EXPECT_EQ(c.before, S(out)) << c.text;
    ASSERT_TRUE(ReplaceBodyPartFromString(o.m, c.index, "file.txt", M(replacement))) << c.text;
    Owned again(S(o.m->AsString()));
    ASSERT_TRUE(ExtractAttachmentToString(again.m, c.index, out)) << c.text;
    const std::string expected =
        c.text == Tnef() && c.index == 0 ? replacement + std::string(1, '\0') : replacement;
    EXPECT_EQ(expected, S(out)) << c.text;
  }
  // A part that does not exist is a failure, not empty data.
  Owned mp(kMultipart);
  CMfcString out("x");
  EXPECT_FALSE(ExtractAttachmentToString(mp.m, 17, out));
  // Part 1 of a single-part message cannot be replaced; it stays as it was.
  Owned single(kSingle);
  EXPECT_FALSE(ReplaceBodyPartFromString(single.m, 1, "", M("zzz")));
  EXPECT_EQ(kSingle, S(single.m->AsString()));
  EXPECT_FALSE(ReplaceBodyPartFromString(single.m, 0, "", CMfcString()));
  // Appending to a quoted-printable body adds the newly encoded content.
  Owned qp("Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nold=\r\n");
  ASSERT_TRUE(replace_bodypart(qp.m, 0, "", M("caf\xE9"), false));
  EXPECT_EQ("old=\r\ncaf=E9", S(CMfcBasicMessage(qp.m).BodyText()));
  // The body-part form and extraction of a body part.
  CMfcBodyPart* pdf = mp.m->Body()->BodyPartAt(1);
  ASSERT_TRUE(ReplaceBodyPartFromString(pdf, M("%PDF-1.4")));
  ASSERT_TRUE(ExtractBodyPartToString(pdf, out));
  EXPECT_EQ("%PDF-1.4", S(out));
}

TEST_F(OpsTest, CompoundReplacementAndRemoval) {
  // A single-part message is replaced by a new object, made before the old
  // one goes.
  CMfcMessage* m = NewMessage(M(kSingle));
  MfcLimits limits;
  limits.parts = 7;
  m->SetLimits(limits);
  const CMfcMessage* before = m;
  ASSERT_TRUE(ReplaceCompoundBodyPartFromString(m, 0, "", M("xyz")));
  ASSERT_NE(nullptr, m);
  EXPECT_NE(before, m);
  ASSERT_NE(nullptr, m->OwnLimits());
  EXPECT_EQ(7, m->OwnLimits()->parts);
  CMfcString out;
  ASSERT_TRUE(ExtractAttachmentToString(m, 0, out));
  EXPECT_EQ("xyz", S(out));
  EXPECT_FALSE(ReplaceCompoundBodyPartFromString(m, 1, "", M("xyz")));
  DeleteMessage(m);

  Owned mp(kMultipart);
  EXPECT_TRUE(RemoveBodyPart(mp.m, 1));
  EXPECT_EQ(5, GetNumParts(mp.m));
  EXPECT_FALSE(RemoveBodyPart(mp.m, 9));
  Owned uu(kUu);
  EXPECT_TRUE(RemoveBodyPart(uu.m, 1));
  EXPECT_EQ(0, GetNumParts(uu.m));  // no named piece left
}

TEST_F(OpsTest, AddedParts) {
  // A MIME message with a nameless text/plain body becomes multipart/mixed
  // once; later calls only add a part.
  Owned mime("MIME-Version: 1.0\r\nContent-Type: text/plain\r\nSubject: s\r\n\r\nfirst\r\n");
  ASSERT_TRUE(add_bodypart(mime.m, M("second\r\n")));
  EXPECT_EQ(kKindMultipartMime, GetMessageKind(mime.m));
  EXPECT_EQ(2, GetNumParts(mime.m));
  EXPECT_EQ(1, convert_to_multipart_mixed(mime.m));
  ASSERT_TRUE(AddToBody(mime.m, M("third\r\n")));
  EXPECT_EQ(3, GetNumParts(mime.m));
  Owned again(S(mime.m->AsString()));
  CMfcString out;
  ASSERT_TRUE(ExtractAttachmentToString(again.m, 0, out));
  EXPECT_EQ("first\r\n", S(out));
  ASSERT_TRUE(ExtractAttachmentToString(again.m, 2, out));
  EXPECT_EQ("third\r\n", S(out));
  // A plain RFC 822 text gets a further piece.
  Owned plain(kPlain);
  ASSERT_TRUE(add_bodypart(plain.m, M("-- \r\nfooter\r\n")));
  EXPECT_EQ(kPlain + "-- \r\nfooter\r\n", S(plain.m->AsString()));
  // TNEF is left alone.
  Owned t(Tnef());
  EXPECT_FALSE(add_bodypart(t.m, M("x")));
  EXPECT_EQ(0, convert_to_multipart_mixed(t.m));
  EXPECT_EQ(Tnef(), S(t.m->AsString()));
}

TEST_F(OpsTest, SmtpEnding) {
  struct Case {
    std::string in, out;
  };
  const std::string fifty = std::string(45, 'x') + "\r\n.\r\n";
  const Case cases[] = {
      {fifty, fifty},
      {"abc", "abc\r\n.\r\n"},
      {"abc\r\n", "abc\r\n.\r\n"},
      {".start\r\nmid\r\n.\r\nend\r\n", "..start\r\nmid\r\n..\r\nend\r\n.\r\n"},
      {"a\r\n.\r\nb" + std::string(200, 'y'), "a\r\n..\r\nb" + std::string(200, 'y') + "\r\n.\r\n"},
      {"", ".\r\n"},
      // Already terminated: the lines before the terminator are stuffed too.
      {"a\r\n.\r\nb\r\n.\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {".x\r\n" + fifty, "..x\r\n" + fifty},
      {"\r\n.\r\n", "\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    CMfcString t = M(c.in);
    AddCrlfDotCrlf(t);
    EXPECT_EQ(c.out, S(t)) << c.in;
  }
  CMfcString t = M("a\rb\nc\r\n");
  ConvertToCrlf(t);
  EXPECT_EQ("a\r\nb\r\nc\r\n", S(t));
}

TEST_F(OpsTest, DisclaimerCodePagesAndCorrelator) {
  struct Marks {
    std::string headers;
    bool before;
    const char* keywords;
  };
  const Marks marks[] = {
      {"Keywords: Urgent, Budget\r\n", false, "urgent, budget,disclaimer"},
      {"", false, "disclaimer"},
      {"Keywords: NoDisclaimers\r\n", true, "NoDisclaimers"},
  };
  for (const Marks& c : marks) {
    Owned o(c.headers + "Subject: s\r\n\r\nbody\r\n");
    CMfcBasicMessage b(o.m);
    EXPECT_EQ(c.before, HasDisclaimer(b)) << c.headers;
    EXPECT_EQ(!c.before, MarkDisclaimer(b)) << c.headers;
    Owned again(S(o.m->AsString()));
    EXPECT_EQ(c.keywords, S(again.m->Headers()->FindField("keywords")->FieldBodyStr()));
    CMfcBasicMessage b2(again.m);
    EXPECT_TRUE(HasDisclaimer(b2));
  }

  struct Pages {
    std::string text;
    int32_t cp;
  };
  const Pages pages[] = {
      {"Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
       "Content-Type: multipart/alternative; boundary=C\r\n\r\n--C\r\n"
       "Content-Type: text/plain; charset=koi8-r\r\n\r\nx\r\n--C--\r\n--B--\r\n",
       20866},
      {"Content-Type: text/plain; charset=windows-1251\r\n\r\nx\r\n", 1251},
      {"Subject: =?gbk?B?\?=\r\n\r\nx\r\n", 0},  // no more than 10 characters
      {"Subject: =?iso-8859-15?Q?Caf=E9_cr=E8me?=\r\n\r\nx\r\n", 28605},
      {testing::Stream(testing::Record(1, 0x00018004, std::string("=?big5?B?pKSk5Q==?=\0", 21))),
       950},
      {Tnef(), 1252},
  };
  for (const Pages& c : pages) {
    Owned o(c.text);
    EXPECT_EQ(c.cp, GetMessageCodepage(o.m)) << c.text;
  }
  Owned t(Tnef());
  EXPECT_EQ("corrkey-7", S(GetTnefCorrelator(t.m)));
  Owned mime("X-MS-TNEF-Correlator:  <ABC@Example>  \r\n\r\nx\r\n");
  EXPECT_EQ("<abc@example>", S(GetTnefCorrelator(mime.m)));
  EXPECT_TRUE(GetTnefCorrelator(Owned(kPlain).m).empty());
}

}  // namespace
}  // namespace velmoran::mime
