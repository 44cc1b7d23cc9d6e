// Mail objects through the container layer: the members of a message and
// their attributes, archives inside mails, headerless encoded texts, every
// shape that carries a file reached decoded byte for byte (or the request's
// limit reported when a parse limit leaves it out), the shapes only some
// readers decode, mbox files, and the header check with each of its
// problem types.
#include <gtest/gtest.h>

#include <cstring>

#include "mime/codec.h"
#include "mime/limits.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/binhex_text.h"
#include "tests/support/mail_shapes.h"

namespace velmoran::containers::test {
namespace {

std::string Uuencode(const std::string& bytes, const char* name) {
  mime::CMfcString out;
  mime::UuencodeString(mime::CMfcString(bytes.data(), static_cast<uint32_t>(bytes.size())), out, name, 0);
  return std::string(out.data(), out.length());
}

struct Listed {
  std::string name;
  uint32_t flags;
  uint32_t packetType;
  std::string bytes;
};

// Every member of a mail object with its attributes.
std::vector<Listed> List(Object& mail) {
  std::vector<Listed> out;
  MemberRecord rec;
  for (bool ok = mail.FirstMember(&rec); ok; ok = mail.NextMember(&rec)) {
    auto m = mail.OpenMember(OpenOptions{});
    EXPECT_TRUE(m) << rec.name;
    if (!m) continue;
    MailAttributes a;
    EXPECT_TRUE(m->QueryMailAttributes(&a));
    EXPECT_EQ(a.attachmentName, rec.name);
    out.push_back({rec.name, a.flags, m->PacketType(), Contents(*m)});
  }
  EXPECT_EQ(mail.LastError(), kFmNoMoreFiles);
  return out;
}

OpenResult OpenText(const std::string& text, ScanBudget& budget) {
  return Open(std::make_shared<MemorySource>(text), "mail.eml", OpenOptions{}, budget);
}

TEST(Mail, MembersAreHeadersAndDecodedParts) {
  const std::string test = scanfw::StandardTestFile();
  const std::string zip = Zip({{"x.txt", "inside the zip"}});
  const std::string mail =
      "From: sender@example.com\r\n"
      "Subject: Quarterly =?UTF-8?Q?report?=\r\n"
      "Message-ID: <m1@example.com>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
      "\r\n"
      "--outer\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n"
      "\r\n"
      "Hello, see attached.\r\n" +
      Uuencode("uu content", "notes.txt") +
      "--outer\r\n"
      "Content-Type: application/octet-stream; name=\"=?UTF-8?B?cmVwb3J0LmV4ZQ==?=\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"=?UTF-8?B?cmVwb3J0LmV4ZQ==?=\"\r\n"
      "\r\n" +
      Base64(test) +
      "--outer\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "<p>caf=C3=A9</p>\r\n"
      "--outer\r\n"
      "Content-Type: message/rfc822\r\n"
      "Content-Disposition: attachment; filename=\"fwd.eml\"\r\n"
      "\r\n"
      "From: inner@example.com\r\n"
      "Subject: inner\r\n"
      "Content-Type: application/zip; name=\"inner.zip\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n" +
      Base64(zip) + "--outer--\r\n";
  ScanBudget budget;
  OpenResult r = OpenText(mail, budget);
  ASSERT_TRUE(r.object);
  EXPECT_EQ(r.object->PacketType(), kPacketMail);
  MailAttributes self;
  ASSERT_TRUE(r.object->QueryMailAttributes(&self));
  EXPECT_EQ(self.flags, 0u);
  EXPECT_EQ(self.messageId, "<m1@example.com>");
  EXPECT_EQ(self.subject, "Quarterly report");
  HeaderCheck check;
  ASSERT_TRUE(r.object->QueryHeaderCheck(&check));
  EXPECT_TRUE(check.problems.empty());

  std::vector<Listed> members = List(*r.object);
  struct Want {
    const char* name;
    uint32_t flags;
    uint32_t packetType;
  } want[] = {
      {"", kMailMessageHeader, kPacketMail}, {"", kMailPartHeader, kPacketMail},
      {"", 0, kPacketMail},                  {"notes.txt", kMailAttachment, kPacketMail},
      {"", kMailPartHeader, kPacketMail},    {"report.exe", kMailAttachment, kPacketMail},
      {"", kMailPartHeader, kPacketMail},    {"", 0, kPacketMail},
      {"", kMailPartHeader, kPacketMail},    {"fwd.eml", kMailAttachment, kPacketMail},
  };
  ASSERT_EQ(members.size(), std::size(want));
  for (size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(members[i].name, want[i].name);
    EXPECT_EQ(members[i].flags, want[i].flags);
    EXPECT_EQ(members[i].packetType, want[i].packetType);
  }
  EXPECT_EQ(members[0].bytes.rfind("From: sender@example.com\r\n", 0), 0u);
  EXPECT_EQ(members[3].bytes, "uu content");
  EXPECT_EQ(members[5].bytes, test);
  EXPECT_EQ(members[7].bytes, "<p>caf\xC3\xA9</p>");  // the line end before a delimiter is the delimiter's

  // The text whose uuencoded block is a member already is not taken apart again.
  MemberRecord rec;
  ASSERT_TRUE(r.object->FirstMember(&rec));
  ASSERT_TRUE(r.object->NextMember(&rec));
  ASSERT_TRUE(r.object->NextMember(&rec));
  auto text = r.object->OpenMember(OpenOptions{});
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->FirstMember(&rec));

  // The embedded message opens as a mail of its own, its zip as a zip that
  // still carries the mail's attributes.
  ASSERT_TRUE(r.object->FirstMember(&rec));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(r.object->NextMember(&rec));
  auto inner = r.object->OpenMember(OpenOptions{});
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->Depth(), 1u);
  std::vector<Listed> innerMembers = List(*inner);
  ASSERT_EQ(innerMembers.size(), 2u);
  EXPECT_EQ(innerMembers[1].name, "inner.zip");
  EXPECT_EQ(innerMembers[1].packetType, kPacketZip);
  ASSERT_TRUE(inner->FirstMember(&rec));
  ASSERT_TRUE(inner->NextMember(&rec));
  auto innerZip = inner->OpenMember(OpenOptions{});
  ASSERT_TRUE(innerZip);
  MailAttributes zipAttributes;
  ASSERT_TRUE(innerZip->QueryMailAttributes(&zipAttributes));
  EXPECT_EQ(zipAttributes.subject, "inner");
  Walked w;
  WalkInto(*innerZip, w);
  EXPECT_TRUE(w.Holds("inside the zip"));
  // A header block is text to scan, never a container again.
  ASSERT_TRUE(inner->FirstMember(&rec));
  auto header = inner->OpenMember(OpenOptions{});
  ASSERT_TRUE(header);
  EXPECT_FALSE(header->FirstMember(&rec));
  EXPECT_FALSE(header->QueryHeaderCheck(&check));
  EXPECT_EQ(header->LastError(), kFmInappropriate);
}

TEST(Mail, MessageFlagsAndDecodeFailures) {
  struct Case {
    const char* what;
    std::string mail;
    uint32_t messageFlags;
    uint32_t lastMemberFlags;
  } cases[] = {
      {"partial", "Subject: part 1\r\nContent-Type: message/partial; id=\"x\"; number=1; total=2\r\n\r\nfragment\r\n",
       kMailPartial, 0},
      {"broken base64",
       "Subject: s\r\nContent-Type: application/octet-stream; name=a.bin\r\nContent-Transfer-Encoding: base64\r\n"
       "\r\nQUJD!!!!REVG\r\n",
       0, kMailAttachment | kMailDecodeFailed},
      {"malformed", "Subject: s\r\nthis line is no field\r\nTo: t@example.com\r\n\r\nbody\r\n", kMailMalformed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanBudget budget;
    OpenResult r = OpenText(c.mail, budget);
    ASSERT_TRUE(r.object);
    MailAttributes a;
    ASSERT_TRUE(r.object->QueryMailAttributes(&a));
    EXPECT_EQ(a.flags, c.messageFlags);
    std::vector<Listed> members = List(*r.object);
    ASSERT_FALSE(members.empty());
    EXPECT_EQ(members.back().flags, c.lastMemberFlags);
  }
}

TEST(Mail, HeaderlessEncodedTextsAreMailObjects) {
  const std::string test = scanfw::StandardTestFile();
  ScanBudget budget;
  OpenResult r = OpenText("Here is the file:\n\n" + Uuencode(test, "sample.com") + "\nbye\n", budget);
  ASSERT_TRUE(r.object);
  EXPECT_EQ(r.object->PacketType(), kPacketMail);
  std::vector<Listed> members = List(*r.object);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "sample.com");
  EXPECT_EQ(members[0].bytes, test);
  HeaderCheck check;
  EXPECT_FALSE(r.object->QueryHeaderCheck(&check));  // no message, no headers

  // A text that only talks about beginnings stays plain.
  OpenResult plain = OpenText("begin the meeting at nine\nM this is not encoded\nend\n", budget);
  ASSERT_TRUE(plain.object);
  EXPECT_EQ(plain.object->PacketType(), kPacketPlain);
}

// Quoted-printable as a sender writes it for content of the kind.
std::string QuotedPrintable(const std::string& bytes, bool text = false) {
  mime::CMfcString out;
  mime::EncodeQuotedPrintableBody(mime::CMfcString(bytes.data(), static_cast<uint32_t>(bytes.size())), out, text);
  return std::string(out.data(), out.length());
}

// A multipart entity (its Content-Type and body) of the parts.
std::string Multi(const std::string& boundary, const std::vector<std::string>& parts) {
  std::string m = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  for (const std::string& p : parts) m += "--" + boundary + "\r\n" + p + "\r\n";
  return m + "--" + boundary + "--\r\n";
}

std::string Top(const std::string& entity) {
  return "From: a@example.org\r\nTo: b@example.org\r\nSubject: shapes\r\nMIME-Version: 1.0\r\n" + entity;
}

std::string Part(const std::string& headers, const std::string& body) { return headers + "\r\n" + body; }

// Multiparts nested `levels` deep, the innermost holding the part (no
// boundary begins another).
std::string Nested(int levels, const std::string& part) {
  std::string entity = part;
  for (int i = levels; i > 0; --i) entity = Multi("n" + std::to_string(i) + "z", {entity});
  return entity;
}

// Every shape a mail carries a file in: the file reached decoded byte for
// byte (as a hash signature needs it), wherever it stands; past the part
// budget the listing ends with the request's member limit instead.
TEST(Mail, EveryShapeReachesTheFileDecoded) {
  const std::string clam = ReadFile(std::string(kTestfiles) + "/clam.exe");
  if (clam.empty()) GTEST_SKIP() << "clamav-testfiles is not installed";
  const std::string text = "Content-Type: text/plain\r\n\r\nsee attached";
  const std::string uuText = "see the file\r\n" + Uuencode(clam, "clam.exe") + "bye\r\n";
  const std::string exe =
      Part("Content-Type: application/octet-stream; name=\"clam.exe\"\r\nContent-Transfer-Encoding: base64\r\n",
           Base64(clam));
  const std::string qp = Part(
      "Content-Type: application/octet-stream; name=\"clam.exe\"\r\nContent-Transfer-Encoding: quoted-printable\r\n",
      QuotedPrintable(clam));
  const std::string binhex = velmoran::test::BinHexText("clam.exe", clam, "");
  const std::string forks = velmoran::test::BinHexText("readme.txt", "harmless data fork", clam);
  std::vector<std::string> many(static_cast<size_t>(mime::DefaultLimits().parts) + 5, "\r\nx");
  many.push_back(exe);
  struct Case {
    const char* what;
    std::string mail;
    bool capped = false;  // a parse limit ends the listing before the file
  } cases[] = {
      {"base64 attachment", Top(Multi("a", {text, exe}))},
      {"quoted-printable attachment", Top(Multi("a", {text, qp}))},
      {"quoted-printable attachment, blank line before the delimiter", Top(Multi("a", {text, qp + "\r\n"}))},
      {"uuencoded in a 7bit text part", Top(Multi("a", {Part("Content-Type: text/plain\r\nContent-Transfer-Encoding: "
                                                             "7bit\r\n",
                                                             uuText)}))},
      {"uuencoded after 8 KB of a 7bit text part",
       Top(Multi("a", {Part("Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n",
                            std::string(9000, '.') + "\r\n" + uuText)}))},
      {"uuencoded in an HTML part", Top(Multi("a", {text, Part("Content-Type: text/html\r\n", uuText)}))},
      {"uuencoded in a quoted-printable text part",
       Top(Multi("a", {text, Part("Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n",
                                  QuotedPrintable(uuText, true))}))},
      {"uuencoded in a base64 body without a Content-Type",
       Top("Content-Transfer-Encoding: base64\r\n\r\n" + Base64(uuText))},
      {"BinHex in a text part", Top(Multi("a", {text, Part("Content-Type: text/plain\r\n", "see\r\n" + binhex)}))},
      {"BinHex part", Top(Multi("a", {text, Part("Content-Type: application/mac-binhex40\r\n", binhex)}))},
      {"BinHex resource fork in a text part",
       Top(Multi("a", {text, Part("Content-Type: text/plain\r\n", "see\r\n" + forks)}))},
      {"BinHex resource fork of a BinHex part",
       Top(Multi("a", {text, Part("Content-Type: application/mac-binhex40\r\n", forks)}))},
      {"uuencoded in the preamble",
       Top("Content-Type: multipart/mixed; boundary=\"a\"\r\n\r\n" + uuText + "--a\r\n" + text + "\r\n--a--\r\n")},
      {"uuencoded in the epilogue", Top(Multi("a", {text}) + uuText)},
      {"multipart without a delimiter", Top("Content-Type: multipart/mixed; boundary=\"a\"\r\n\r\n" + uuText)},
      {"three nested multiparts", Top(Nested(3, exe))},
      {"multiparts nested past the parser's limit", Top(Nested(mime::DefaultLimits().nestingDepth + 10, exe))},
      {"attached message holding a nested multipart",
       Top(Multi("a", {text, "Content-Type: message/rfc822\r\n\r\n" + Top(Nested(2, exe))}))},
      {"attached message without headers",
       Top(Multi("a", {text, "Content-Type: message/rfc822\r\n\r\n\r\n" + uuText}))},
      {"past the part cap", Top(Multi("m", many)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanBudget budget;
    Walked w = WalkBytes(c.mail, budget);
    if (c.capped) {
      EXPECT_EQ(budget.Stopped(), BudgetStop::kMembers);
      EXPECT_STREQ(budget.SuspicionText(), "Exceeded maximum number of files in archive");
    } else {
      EXPECT_TRUE(w.Holds(clam)) << w.contents.size() << " members";
      EXPECT_EQ(budget.Stopped(), BudgetStop::kNone);
    }
  }
}

// Shapes whose file a mail reader decodes although the MIME structure
// bends or hides it (quoted-printable with every byte escaped, transfer
// encodings by names readers do not know, base64 whose first line is junk,
// an opaquely signed mail, an mbox holding it in its third mail): the file
// is a member byte for byte.
TEST(Mail, ReaderDecodingsReachTheFile) {
  const std::string clam = ReadFile(std::string(kTestfiles) + "/clam.exe");
  if (clam.empty()) GTEST_SKIP() << "clamav-testfiles is not installed";
  for (const auto& shape : velmoran::test::shapes::ClientShapes(clam, "data.bin")) {
    SCOPED_TRACE(shape.id);
    ScanBudget budget;
    const Walked w = WalkBytes(shape.mail, budget);
    EXPECT_TRUE(w.Holds(clam)) << w.contents.size() << " members";
    EXPECT_EQ(budget.Stopped(), BudgetStop::kNone);
  }
}

// The file in a data: URI percent-encoded, and the rule engine's text
// pattern in one base64 or percent-encoded, where a client that shows HTML,
// CSS or SVG opens it (the file base64 is a reader decoding above): the data
// is a member byte for byte.
TEST(Mail, DataUrisReachTheirData) {
  const std::string clam = ReadFile(std::string(kTestfiles) + "/clam.exe");
  if (clam.empty()) GTEST_SKIP() << "clamav-testfiles is not installed";
  const std::string pattern = "notes of the day " + scanfw::TextTestPattern() + " and more";
  for (const auto& [data, percent] : {std::pair{clam, true}, {pattern, false}, {pattern, true}}) {
    for (const auto& shape : velmoran::test::shapes::DataUriShapes(data, percent)) {
      SCOPED_TRACE(shape.id + (data == clam ? ", clam.exe" : ", text pattern"));
      ScanBudget budget;
      const Walked w = WalkBytes(shape.mail, budget);
      EXPECT_TRUE(w.Holds(data)) << w.contents.size() << " members";
      EXPECT_EQ(budget.Stopped(), BudgetStop::kNone);
    }
  }
}

// An mbox's mails are its members, each opening as a mail; past the member
// limit the listing ends with that limit.
TEST(Mail, AnMboxListsEveryMail) {
  using velmoran::test::shapes::Mbox;
  const std::string mail = "Subject: one\r\n\r\nbody\r\n";
  ScanBudget budget;
  OpenResult r = OpenText(Mbox({mail, mail, mail}), budget);
  ASSERT_TRUE(r.object);
  std::vector<Listed> members = List(*r.object);
  ASSERT_EQ(members.size(), 3u);
  for (const Listed& m : members) EXPECT_EQ(m.packetType, kPacketMail);
  BudgetLimits limits;
  limits.members = 4;
  ScanBudget small(limits);
  WalkBytes(Mbox(std::vector<std::string>(8, mail)), small);
  EXPECT_EQ(small.Stopped(), BudgetStop::kMembers);
}

// A quoted-printable member of binary content is its content byte for byte
// whatever line break precedes the delimiter; a text keeps its last line
// break.
TEST(Mail, QuotedPrintableMembersAreExact) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  binary += "\r\nend\r\n\r\n";
  for (const std::string& content : {binary, binary + "x", binary.substr(0, 255)}) {
    for (const char* before : {"", "\r\n"}) {
      SCOPED_TRACE(::testing::Message() << content.size() << " bytes, " << std::strlen(before) << " before");
      const std::string mail = Top(Multi("q", {Part("Content-Type: application/octet-stream; name=\"b.bin\"\r\n"
                                                    "Content-Transfer-Encoding: quoted-printable\r\n",
                                                    QuotedPrintable(content) + before)}));
      ScanBudget budget;
      EXPECT_TRUE(WalkBytes(mail, budget).Holds(content));
    }
  }
  ScanBudget budget;
  const std::string mail = Top(Multi(
      "q", {Part("Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n", "caf=C3=A9\r\n")}));
  EXPECT_TRUE(WalkBytes(mail, budget).Holds("caf\xC3\xA9\r\n"));
}

TEST(Mail, TheHeaderCheckFindsEachProblemType) {
  for (const HeaderProblemCase& c : HeaderProblemCases()) {
    SCOPED_TRACE(c.what);
    const std::string mail = c.Mail();
    ScanBudget budget;
    OpenResult r = OpenText(mail, budget);
    ASSERT_TRUE(r.object);
    HeaderCheck check;
    ASSERT_TRUE(r.object->QueryHeaderCheck(&check));
    EXPECT_EQ(check.problems, c.problems);
    EXPECT_EQ(check.text.empty(), c.problems.empty());
    MailAttributes a;
    ASSERT_TRUE(r.object->QueryMailAttributes(&a));
    EXPECT_EQ((a.flags & kMailMalformed) != 0, !c.problems.empty());
  }
}

TEST(Mail, ObjectsOutsideMailsAnswerNoMailQuery) {
  ScanBudget budget;
  OpenResult r = Open(std::make_shared<MemorySource>(Zip({{"a", "a"}})), "x.zip", OpenOptions{}, budget);
  ASSERT_TRUE(r.object);
  MailAttributes a;
  HeaderCheck h;
  EXPECT_FALSE(r.object->QueryMailAttributes(&a));
  EXPECT_EQ(r.object->LastError(), kFmInappropriate);
  EXPECT_FALSE(r.object->QueryHeaderCheck(&h));
}

}  // namespace
}  // namespace velmoran::containers::test
