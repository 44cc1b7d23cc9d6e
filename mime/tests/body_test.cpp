// Entities, bodies and messages: header/body split, multipart delimiters,
// uuencoded segments, partial rewriting, nesting limits and hostile input.
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mime/body.h"
#include "mime/codec.h"
#include "mime/message.h"
#include "mime/tests/corpus.h"
#include "mime/tests/mime_fixture.h"

namespace velmoran::mime {
namespace {

using testing::MimeTest;
using testing::S;

CMfcString M(const std::string& s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

// Visits every entity below e (e included) depth first.
void Walk(CMfcEntity* e, const std::function<void(CMfcEntity*, int)>& f, int depth = 0) {
  f(e, depth);
  const int32_t kind = e->BodyKind();
  if (kind != kBodyMultipart && kind != kBodyMessage) return;
  for (int32_t i = 0; i < e->PartCount(); ++i)
    if (auto* c = dynamic_cast<CMfcEntity*>(e->PartAt(i))) Walk(c, f, depth + 1);
}

// Every way of writing a component gives the same bytes.
std::string Written(CMfcMessageComponent& c) {
  CMfcString appended;
  c.AppendTo(appended);
  std::string buf(c.Length(), '\0');
  EXPECT_EQ(static_cast<int32_t>(buf.size()), c.CopyTo(buf.data(), static_cast<uint32_t>(buf.size()), 0));
  EXPECT_EQ(S(appended), buf);
  const std::string composed = S(c.AsString());
  EXPECT_EQ(composed, buf);
  return composed;
}

const std::string kMultipart =
    "From: a@example.com\r\n"
    "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n"
    "\r\n"
    "This is the preamble.\r\n"
    "--XYZ\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "first part\r\n"
    "--XYZ  \r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "YWJj\r\n"
    "--XYZ (a comment)\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>third</p>\r\n"
    "--XYZ--\r\n"
    "epilogue\r\n";

class BodyTest : public MimeTest {};

// A header block ends where a lenient reader ends it; where a reader that
// waits for an empty line finds another body, the entity reads two ways and
// its other reading holds that reader's fields and body.
TEST_F(BodyTest, EntitySplit) {
  struct Case {
    std::string text, headers, body;
    std::string other;  // the empty-line reading, when there is one
  };
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"\r\nbody", "", "body", ""},
      {"\nbody", "", "body", ""},
      {"A: b\r\n\r\nbody", "A: b\r\n", "body", ""},
      {"A: b\n\nbody", "A: b\n", "body", ""},
      {"A: b\r\n \r\nbody", "A: b\r\n ", "body", ""},  // a one-blank line ends the headers
      {"A: b\r\n\r\r\nbody", "A: b\r\n", "body", ""},  // so does a line of one CR
      {"A: b\rC: d\r\rbody", "A: b\rC: d\r", "body", ""},
      {"A: b\r\nC: d", "A: b\r\nC: d", "", ""},
      {"", "", "", ""},
      {"From a@b Mon\r\nA: b\r\n:\r\nC : d\r\n\r\nbody", "From a@b Mon\r\nA: b\r\n:\r\nC : d\r\n", "body", ""},
      {"A: multipart/mixed;\r\nboundary=x\r\n  y\r\n\r\nbody", "A: multipart/mixed;\r\nboundary=x\r\n  y\r\n", "body",
       ""},
      // Ended by a lone CR, a line of NUL, form feed or several blanks, a
      // line that is no field.
      {"A: b\r\n\rbody\r\n\r\n", "A: b\r\n", "body\r\n\r\n", "A: b\r\n\r\n"},
      {"A: b\r\n" + nul + "\r\nbody\r\n\r\nend", "A: b\r\n", "body\r\n\r\nend", "A: b\r\n\r\nend"},
      {"A: b\r\n\f\r\nbody", "A: b\r\n", "body", "A: b\r\n\r\n"},
      // A line of blanks with a field below it goes on with the field above
      // (lenient readers take it as folding).
      {"A: b\r\n  \r\nC: d\r\n\r\nbody", "A: b\r\n  \r\nC: d\r\n", "body", ""},
      // A reader that takes a line of one blank for an empty one reads it
      // otherwise.
      {"A: b\r\n\t\r\nC: d\r\nYWJj\r\n", "A: b\r\n\t\r\nC: d\r\n", "YWJj\r\n", "A: b\r\n\r\nC: d\r\nYWJj\r\n"},
      {" \r\nA: b\r\n\r\nbody", " \r\nA: b\r\n", "body", ""},
      {"A: b\r\nYWJj\r\n\r\nZGVm", "A: b\r\n", "YWJj\r\n\r\nZGVm", "A: b\r\n\r\nZGVm"},
      {"A: b\r\n;\r\n continued\r\nC: d\r\n\r\nbody", "A: b\r\n", ";\r\n continued\r\nC: d\r\n\r\nbody",
       "A: b\r\nC: d\r\n\r\nbody"},
      {"A b: c\r\n\r\nbody", "", "A b: c\r\n\r\nbody", "\r\nbody"},
      {"N\xc3\xa4me: x\r\n\r\nbody", "", "N\xc3\xa4me: x\r\n\r\nbody", "\r\nbody"},
      {"YWJj\r\nZGVm", "", "YWJj\r\nZGVm", "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CMfcEntity e(M(c.text), nullptr);
    EXPECT_EQ(c.headers, S(e.Headers()->AsString()));
    EXPECT_EQ(c.body, S(e.Body()->AsString()));
    EXPECT_EQ(c.text, S(e.AsString()));
    EXPECT_EQ(c.other, S(e.EmptyLineReading()));
    EXPECT_EQ(!c.other.empty(), (e.Defects() & kDefectHeaderEnd) != 0);
    // The other reading reads one way.
    if (!c.other.empty()) {
      CMfcEntity other(M(c.other), nullptr);
      EXPECT_EQ(0u, other.Defects() & kDefectHeaderEnd) << c.other;
    }
    // A changed body is written below the header block and an empty line.
    e.Body()->FromString(CMfcString("new"));
    e.SetModified();
    EXPECT_EQ(c.headers + "\r\nnew", S(e.AsString()));
  }
}

TEST_F(BodyTest, MultipartParts) {
  CMfcMessage m(M(kMultipart), nullptr);
  ASSERT_EQ(kBodyMultipart, m.BodyKind());
  ASSERT_EQ(3, m.PartCount());
  EXPECT_EQ("This is the preamble.", S(m.Body()->Preamble()->AsString()));
  EXPECT_EQ("epilogue\r\n", S(m.Body()->Epilogue()->AsString()));
  auto* p0 = static_cast<CMfcBodyPart*>(m.PartAt(0));
  auto* p1 = static_cast<CMfcBodyPart*>(m.PartAt(1));
  auto* p2 = static_cast<CMfcBodyPart*>(m.PartAt(2));
  EXPECT_EQ("first part", S(p0->Body()->AsString()));
  EXPECT_EQ("YWJj", S(p1->Body()->AsString()));
  EXPECT_EQ("<p>third</p>", S(p2->Body()->AsString()));
  EXPECT_EQ("text/html", S(p2->MediaTypeStr()));
  EXPECT_EQ(kMultipart, S(m.AsString()));
}

TEST_F(BodyTest, DelimiterEdgeCases) {
  struct Case {
    std::string name, body;
    int parts;
    bool preamble;
    std::string lastPart;
  };
  const std::string head = "Content-Type: multipart/mixed; boundary=K\r\n\r\n";
  const Case cases[] = {
      {"no delimiter", "just text\r\n", 0, true, ""},
      {"missing close", "--K\r\n\r\none\r\n--K\r\n\r\ntwo\r\n", 2, false, "two\r\n"},
      {"inside a line", "--K\r\n\r\nsee --K here\r\n--K--\r\n", 1, false, "see --K here"},
      {"lf only", "--K\n\none\n--K\n\ntwo\n--K--\n", 2, false, "two"},
      {"nested same boundary",
       "--K\r\nContent-Type: multipart/mixed; boundary=K\r\n\r\n--K\r\n\r\ninner\r\n--K--\r\n"
       "\r\nafter\r\n--K\r\n\r\nsecond\r\n--K--\r\n",
       2, false, "second"},
  };
  for (const auto& c : cases) {
    CMfcMessage m(M(head + c.body), nullptr);
    EXPECT_EQ(c.parts, m.PartCount()) << c.name;
    EXPECT_EQ(c.preamble, m.Body()->Preamble() != nullptr) << c.name;
    if (c.parts > 0 && m.PartCount() == c.parts) {
      auto* last = static_cast<CMfcBodyPart*>(m.PartAt(c.parts - 1));
      EXPECT_EQ(c.lastPart, S(last->Body()->AsString())) << c.name;
    }
    EXPECT_EQ(head + c.body, S(m.AsString())) << c.name;
  }
  // A missing close delimiter is added when the body is rewritten.
  CMfcMessage m(M(head + "--K\r\n\r\none\r\n"), nullptr);
  CMfcMultipartMessage mm(&m);
  mm.SetPartBody(0, "ONE");
  EXPECT_EQ(head + "--K\r\n\r\nONE\r\n--K--\r\n", Written(m));
}

TEST_F(BodyTest, EditingOnePartChangesOnlyItsBytes) {
  CMfcMessage m(M(kMultipart), nullptr);
  CMfcMultipartMessage mm(&m);
  ASSERT_EQ(1, mm.SetPartBody(1, "ZGVm"));
  std::string expected = kMultipart;
  // The delimiter lines are written afresh (trailing blanks and comments go).
  expected.replace(expected.find("YWJj"), 4, "ZGVm");
  expected.replace(expected.find("--XYZ  \r\n"), 9, "--XYZ\r\n");
  expected.replace(expected.find("--XYZ (a comment)\r\n"), 19, "--XYZ\r\n");
  EXPECT_EQ(expected, Written(m));

  // Without a preamble the first delimiter starts the body again.
  const std::string noPre =
      "Content-Type: multipart/mixed; boundary=K\r\n\r\n--K\r\n\r\na\r\n--K\r\n\r\nb\r\n--K--\r\n";
  CMfcMessage n(M(noPre), nullptr);
  CMfcMultipartMessage nm(&n);
  nm.SetPartBody(0, "A");
  std::string e2 = noPre;
  e2.replace(e2.find("\r\n\r\na\r\n") + 4, 1, "A");
  EXPECT_EQ(e2, Written(n));
}

TEST_F(BodyTest, RemovingTheFirstPart) {
  CMfcMessage m(M(kMultipart), nullptr);
  ASSERT_TRUE(m.RemovePartAt(0));
  const std::string out = Written(m);
  EXPECT_EQ(2, CMfcMessage(M(out), nullptr).PartCount());
  EXPECT_NE(std::string::npos, out.find("This is the preamble.\r\n--XYZ\r\nContent-Type: application"));
  EXPECT_NE(std::string::npos, out.find("<p>third</p>\r\n--XYZ--\r\nepilogue\r\n"));
  EXPECT_EQ(std::string::npos, out.find("first part"));
}

std::string UuBlock(const std::string& data, const std::string& name) {
  CMfcString enc;
  UuencodeString(M(data), enc, name.c_str(), 0);
  return S(enc);
}

TEST_F(BodyTest, PlainTextSegments) {
  std::string data(20 * 45, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::string block = UuBlock(data, "one.bin");
  const std::string text = "Hello\r\n\r\n" + block + "bye\r\n" + UuBlock("abc", "two.txt") + "end of mail\r\n";
  CMfcMessage m(M("Subject: x\r\n\r\n" + text), nullptr);
  CMfcUUMessage uu(&m);
  ASSERT_EQ(5, uu.NumberOfParts());
  const int kinds[] = {kSegPlain, kSegUuencode, kSegPlain, kSegUuencode, kSegPlain};
  for (int i = 0; i < 5; ++i) {
    auto* seg = static_cast<CMfcUUBodyPart*>(uu.PartAt(i));
    EXPECT_EQ(kinds[i], seg->Kind()) << i;
    EXPECT_EQ(kinds[i] != kSegPlain, uu.PartHasName(i)) << i;
  }
  CMfcString name, seg;
  uu.PartName(1, name);
  EXPECT_EQ("one.bin", S(name));
  EXPECT_EQ(0644, static_cast<CMfcUUBodyPart*>(uu.PartAt(1))->Mode());
  uu.PartText(1, seg);
  EXPECT_EQ(block, S(seg));
  CMfcString decoded;
  UudecodeString(seg, decoded, 2, 0);
  EXPECT_EQ(data, S(decoded));

  // Replacing one section rewrites only that section.
  const std::string other = UuBlock("zz", "one.bin");
  ASSERT_EQ(1, uu.SetPartText(1, M(other)));
  std::string expected = "Subject: x\r\n\r\n" + text;
  expected.replace(expected.find(block), block.size(), other);
  EXPECT_EQ(expected, Written(m));
  EXPECT_EQ(0, uu.AddPart(CMfcString()));
  EXPECT_EQ(1, uu.RemovePart(1));
  EXPECT_EQ(4, uu.NumberOfParts());

  // A begin line followed by prose and no end line stays plain text.
  std::string prose = "begin 644 notes.txt\r\n";
  for (int i = 0; i < 100; ++i) prose += "this is an ordinary line of prose number " + std::to_string(i) + "\r\n";
  CMfcMessage p(M("Content-Type: text/plain\r\n\r\n" + prose), nullptr);
  ASSERT_EQ(1, p.PartCount());
  EXPECT_EQ(kSegPlain, static_cast<CMfcUUBodyPart*>(p.PartAt(0))->Kind());
}

TEST_F(BodyTest, MediaTypeAndAttachmentNames) {
  struct Case {
    std::string headers, media, name;
  };
  const Case cases[] = {
      {"Content-Type: image\r\n", "image/plain", ""},
      {"Content-Disposition: attachment; filename=\"\"\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n",
       "application/pdf", "r.pdf"},
      {"Content-Disposition: attachment; filename=\"a\"b.exe\"\r\n", "", "axb.exe"},
      {"Subject: none\r\n", "", ""},
  };
  for (const auto& c : cases) {
    CMfcMessage m(M(c.headers + "\r\nbody"), nullptr);
    EXPECT_EQ(c.media, S(m.MediaTypeStr())) << c.headers;
    EXPECT_EQ(c.name, S(m.AttachmentName())) << c.headers;
    CMfcBasicMessage b(&m);
    EXPECT_EQ(c.name, S(b.AttachmentName())) << c.headers;
  }
}

TEST_F(BodyTest, MultipartHolders) {
  CMfcMessage m(M(kMultipart), nullptr);
  CMfcMultipartMessage mm(&m);
  CMfcMultipartBodyPart part;
  EXPECT_EQ(1, mm.BodyPart(-1, part));
  EXPECT_EQ("first part", S(part.Body()));
  EXPECT_EQ(0, mm.BodyPart(7, part));
  EXPECT_TRUE(part.ContentType().empty());
  EXPECT_TRUE(part.Body().empty());

  CMfcMessage two(M("Content-Type: multipart/mixed; boundary=K\r\n\r\n--K\r\n\r\na\r\n--K\r\n"
                    "Content-Type: text/plain\r\n\r\nb\r\n--K--\r\n"),
                  nullptr);
  CMfcMultipartMessage tm(&two);
  EXPECT_EQ(1, tm.BodyPart(0, part));
  EXPECT_EQ("text/plain", S(part.ContentType()));  // a part without Content-Type
  CMfcMultipartBodyPart fill;
  fill.SetType(kTypeApplication);
  fill.SetSubtype(kSubOctetStream);
  fill.SetBody("payload");
  EXPECT_EQ(0, tm.SetBodyPart(-1, fill));
  EXPECT_EQ(1, tm.SetBodyPart(5, fill));
  EXPECT_EQ(6, tm.NumberOfParts());
  const std::string out = Written(two);
  CMfcMessage back(M(out), nullptr);
  ASSERT_EQ(6, back.PartCount());
  EXPECT_EQ("application/octet-stream", S(static_cast<CMfcBodyPart*>(back.PartAt(5))->MediaTypeStr()));
  EXPECT_EQ("payload", S(static_cast<CMfcBodyPart*>(back.PartAt(5))->Body()->AsString()));
  EXPECT_EQ(1, tm.RemoveBodyPart(5));
  EXPECT_EQ(0, tm.RemoveBodyPart(5));
}

TEST_F(BodyTest, MoveContentFieldsToNewPart) {
  CMfcMessage m(M("Subject: s\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\nPGI+\r\n"),
                nullptr);
  ASSERT_EQ(1, m.MoveContentFieldsToNewPart());
  const std::string out = Written(m);
  CMfcMessage back(M(out), nullptr);
  EXPECT_EQ("multipart/mixed", S(back.MediaTypeStr()));
  EXPECT_FALSE(back.Headers()->ContentType()->Boundary().empty());
  EXPECT_FALSE(back.Headers()->HasContentTransferEncoding());
  ASSERT_EQ(1, back.PartCount());
  auto* p = static_cast<CMfcBodyPart*>(back.PartAt(0));
  EXPECT_EQ("text/html", S(p->MediaTypeStr()));
  EXPECT_EQ(kCteBase64, p->Headers()->ContentTransferEncoding()->AsEnum());
  EXPECT_EQ("PGI+\r\n", S(p->Body()->AsString()));

  CMfcMessage plain(M("Subject: s\r\n\r\nhello\r\n"), nullptr);
  ASSERT_EQ(1, plain.MoveContentFieldsToNewPart());
  CMfcMessage back2(M(Written(plain)), nullptr);
  ASSERT_EQ(1, back2.PartCount());
  EXPECT_EQ("text/plain", S(static_cast<CMfcBodyPart*>(back2.PartAt(0))->MediaTypeStr()));
}

TEST_F(BodyTest, WrapperOwnership) {
  auto* m = new CMfcMessage(M("Subject: keep\r\n\r\nx"), nullptr);
  {
    CMfcBasicMessage b(m);
    EXPECT_EQ("keep", S(b.SubjectText()));
    EXPECT_EQ(-1, b.Date());
    EXPECT_TRUE(b.ToText().empty());
    EXPECT_FALSE(m->Headers()->HasTo());  // getters create nothing
  }
  EXPECT_EQ("keep", S(m->Headers()->Subject()->AsString()));
  delete m;
}

// Messages nested far deeper than the cap parse, write back unchanged and
// leave the bottom levels as opaque text.
TEST_F(BodyTest, DeepNestingIsCapped) {
  for (bool multipart : {false, true}) {
    const int depth = 10000;
    std::string text;
    if (multipart) {
      for (int i = 0; i < depth; ++i) text += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
      text += "\r\nleaf\r\n";
    } else {
      for (int i = 0; i < depth; ++i) text += "Content-Type: message/rfc822\r\n\r\n";
      text += "Subject: leaf\r\n\r\nleaf\r\n";
    }
    CMfcMessage m(M(text), nullptr);
    int deepest = 0;
    Walk(&m, [&](CMfcEntity* e, int d) {
      if (d > deepest) deepest = d;
      e->Body()->AsString();
    });
    EXPECT_LE(deepest, 2 * DefaultLimits().nestingDepth + 2) << multipart;
    EXPECT_GE(deepest, DefaultLimits().nestingDepth / 2) << multipart;
    EXPECT_EQ(text, S(m.AsString()));
    m.Parse(true);  // a deep parse stays bounded too
    EXPECT_EQ(text, S(m.AsString()));
  }
}

TEST_F(BodyTest, HostileInputParsesTolerantly) {
  const std::string hugeLine(2 * 1024 * 1024, 'Q');
  struct Case {
    std::string name, text;
  };
  const Case cases[] = {
      {"duplicate content types",
       "Content-Type: multipart/mixed; boundary=A\r\nContent-Type: text/plain\r\n\r\n--A\r\n\r\nx\r\n--A--\r\n"},
      {"huge base64 line",
       "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" + hugeLine},
      {"empty boundary", "Content-Type: multipart/mixed\r\n\r\n--\r\n\r\na\r\n----\r\n"},
      {"many begin lines", std::string("Subject: x\r\n\r\n") + [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "begin 644 f\r\nM\r\n";
         return s;
       }()},
      {"long boundary over a long header-free part",
       "Content-Type: multipart/mixed; boundary=" + std::string(5000, 'a') + "b\r\n\r\n--" +
           std::string(5000, 'a') + "b\r\nX: " + std::string(1 << 20, 'a')},
      {"bare carriage returns in a header block", [] {
         std::string s = "Content-Type: multipart/mixed; boundary=q\r\n";
         for (int i = 0; i < 400; ++i) s += "A: b\r\r";
         return s + "\nContent-Disposition: x\nContent-Transfer-Encoding: y\n\nbody";
       }()},
      {"boundary declared many times", "Content-Type: multipart/mixed; boundary=K\r\n\r\n--K\r\n" + [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "X-A: x; boundary=K\r\n";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    CMfcMessage m(M(c.text), nullptr);
    Walk(&m, [](CMfcEntity* e, int) {
      CMfcString out;
      DecodeBase64(e->Body()->AsString(), out);
    });
    EXPECT_EQ(c.text, S(m.AsString())) << c.name;
  }
  CMfcMessage dup(M(cases[0].text), nullptr);
  EXPECT_EQ(kBodyMultipart, dup.BodyKind());  // the first Content-Type counts
  CMfcMessage huge(M(cases[1].text), nullptr);
  CMfcString decoded;
  EXPECT_EQ(0, DecodeBase64(huge.Body()->AsString(), decoded));
  EXPECT_EQ(hugeLine.size() / 4 * 3, decoded.length());
}

// Every corpus message parsed, walked to its leaves and written back is
// byte-identical to its input.
TEST_F(BodyTest, CorpusRoundTrip) {
  const auto files = testing::CorpusMessages();
  if (files.empty()) GTEST_SKIP() << "no mail corpus installed (setup.sh)";
  int leaves = 0;
  for (const auto& path : files) {
    std::string text;
    ASSERT_TRUE(testing::ReadWholeFile(path, text));
    CMfcMessage m(M(text), nullptr);
    m.Parse(true);
    Walk(&m, [&](CMfcEntity* e, int) {
      const int32_t kind = e->BodyKind();
      if (kind == kBodyMultipart || kind == kBodyMessage) return;
      ++leaves;
      for (int32_t i = 0; i < e->PartCount(); ++i) e->PartAt(i)->AsString();
    });
    EXPECT_EQ(text, S(m.AsString())) << path;
    CMfcString appended;
    m.AppendTo(appended);
    EXPECT_EQ(text.size(), appended.length()) << path;
  }
  EXPECT_GT(leaves, static_cast<int>(files.size()));
}

// A message built the way the quarantine release builds one is valid MIME
// that Python's email package reads with the same structure.
TEST_F(BodyTest, BuiltMessageReadsTheSameInPython) {
  const std::string attachment = std::string("MZ\x90\0binary\xff", 11) + std::string(200, '\x01');
  CMfcMultipartMessage mm;
  mm.SetAutomaticFields();
  mm.SetFrom("Sender <sender@example.com>");
  mm.SetTo("rcpt@example.com");
  mm.SetSubject("Released item");
  mm.SetDate(1700000000);
  CMfcMultipartBodyPart text;
  CMfcString qp;
  EncodeQuotedPrintable("From the quarantine.\r\nLine two =\r\n", qp);
  text.SetCte(kCteQuotedPrintable);
  text.SetBody(qp);
  ASSERT_EQ(1, mm.SetBodyPart(0, text));
  CMfcMultipartBodyPart bin;
  bin.SetContentType("application/octet-stream; name=\"item.bin\"");
  bin.SetCte(kCteBase64);
  bin.SetDispositionStr("attachment; filename=\"item.bin\"");
  CMfcString b64;
  EncodeBase64(M(attachment), b64);
  bin.SetBody(b64);
  ASSERT_EQ(1, mm.SetBodyPart(1, bin));
  const std::string out = S(mm.AsString());

  // Our own reading of it.
  CMfcMessage back(M(out), nullptr);
  std::string ours;
  Walk(&back, [&](CMfcEntity* e, int d) { ours += std::to_string(d) + ":" + S(e->MediaTypeStr()) + ";"; });
  EXPECT_EQ("0:multipart/mixed;1:text/plain;1:application/octet-stream;", ours);

  const auto msgPath = (m_root / "built.eml").string();
  const auto pyPath = (m_root / "structure.py").string();
  std::ofstream(msgPath, std::ios::binary) << out;
  std::ofstream(pyPath) << "import email, email.policy, sys\n"
                           "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)\n"
                           "def walk(p, d):\n"
                           "    sys.stdout.write('%d:%s;' % (d, p.get_content_type()))\n"
                           "    if p.is_multipart():\n"
                           "        for c in p.get_payload(): walk(c, d + 1)\n"
                           "walk(m, 0)\n"
                           "parts = m.get_payload()\n"
                           "sys.stdout.write('|%s|%s|%d' % (parts[1].get_filename(), parts[0].get_content(),"
                           " len(m.defects) + sum(len(p.defects) for p in m.walk())))\n"
                           "sys.stdout.write('|' + parts[1].get_payload(decode=True).hex())\n";
  FILE* p = popen(("python3 " + pyPath + " " + msgPath).c_str(), "r");
  if (!p) GTEST_SKIP() << "python3 not available";
  std::string py;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) py.append(buf, n);
  if (pclose(p) != 0 && py.empty()) GTEST_SKIP() << "python3 not available";
  std::string hex;
  for (unsigned char c : attachment) {
    static const char kH[] = "0123456789abcdef";
    hex += kH[c >> 4];
    hex += kH[c & 15];
  }
  EXPECT_EQ(ours + "|item.bin|From the quarantine.\r\nLine two =\r\n|0|" + hex, py);
}

}  // namespace
}  // namespace velmoran::mime
