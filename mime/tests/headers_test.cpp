#include "mime/headers.h"

#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mime/header_facts.h"
#include "mime/message.h"
#include "mime/tests/mime_fixture.h"

namespace velmoran::mime::testing {
namespace {

using HeadersTest = MimeTest;

const char kBlock[] =
    "Return-Path: <bounce@example.net>\r\n"
    "Received: from mx.example.net (mx.example.net [192.0.2.1])\r\n"
    "\tby relay.example.org; Tue, 15 Jun 2004 14:05:09 +0200\r\n"
    "From:   \"Doe, John\"   <jd@example.net> (work)\r\n"
    "To: a@example.org,\r\n   Team: b@example.org, c@example.org;\r\n"
    "Subject: =?utf-8?q?caf=C3=A9?= menu\r\n"
    "  continued\r\n"
    "Date: Tue, 15 Jun 2004 14:05:09 +0200 (CEST)\r\n"
    "Message-ID: <20040615.1@example.net>\r\n"
    "MIME-Version: 1.0 (produced by hand)\r\n"
    "Content-Type: multipart/mixed; (comment) boundary=\"=_b1\";\r\n"
    "\tcharset=\"us-ascii\"\r\n"
    "no colon line\n"
    "X-Bare-LF: yes\n"
    "X-Empty:\r\n";

TEST_F(HeadersTest, UnchangedBlockIsByteIdentical) {
  CMfcHeaders h(CMfcString(kBlock), nullptr);
  EXPECT_EQ(h.NumFields(), 12);
  // Reading values parses without changing anything.
  EXPECT_EQ(S(h.Subject()->AsString()), "=?utf-8?q?caf=C3=A9?= menu\r\n  continued");
  EXPECT_EQ(S(h.From()->First()->LocalPart()), "jd");
  EXPECT_EQ(h.Date()->Day(), 15);
  EXPECT_EQ(S(h.ContentType()->Boundary()), "=_b1");
  EXPECT_EQ(S(h.AsString()), kBlock);
  CMfcString out;
  h.AppendTo(out);
  EXPECT_EQ(S(out), kBlock);
  EXPECT_EQ(h.Length(), sizeof kBlock - 1);
}

TEST_F(HeadersTest, ChangingOneParameterRecomposesOnlyThatField) {
  CMfcHeaders h(CMfcString(kBlock), nullptr);
  CMfcMediaType* ct = h.ContentType();
  CMfcField* field = h.FindField("content-type");
  CMfcField* subject = h.FindField("SUBJECT");
  ct->SetParam("charset", "utf-8");
  EXPECT_EQ(ct->State(), kStateModified);
  EXPECT_EQ(field->State(), kStateModified);
  EXPECT_EQ(h.State(), kStateModified);
  EXPECT_NE(subject->State(), kStateModified);
  std::string want = kBlock;
  const std::string oldCt =
      "Content-Type: multipart/mixed; (comment) boundary=\"=_b1\";\r\n\tcharset=\"us-ascii\"\r\n";
  const std::string newCt =
      "Content-Type: multipart/mixed;\r\n  boundary=\"=_b1\";\r\n  charset=\"utf-8\"\r\n";
  want.replace(want.find(oldCt), oldCt.size(), newCt);
  // Length and CopyTo work field by field before the block is recomposed.
  EXPECT_EQ(h.Length(), want.size());
  std::string buf(want.size(), '\0');
  EXPECT_EQ(h.CopyTo(buf.data(), static_cast<uint32_t>(buf.size()), 0),
            static_cast<int32_t>(want.size()));
  EXPECT_EQ(buf, want);
  EXPECT_EQ(h.CopyTo(buf.data(), static_cast<uint32_t>(buf.size() - 1), 0), -1);
  EXPECT_EQ(S(h.AsString()), want);
  EXPECT_EQ(h.State(), kStateParsed);
}

TEST_F(HeadersTest, FieldSplitting) {
  struct {
    const char* text;
    int fields;
    const char* firstBody;
  } cases[] = {
      {"", 0, ""},
      {"A: 1", 1, "1"},
      {"A: 1\r\nB: 2\r\n", 2, "1"},
      {"A: 1\rB: 2\r", 2, "1"},
      {"A: 1\n\tmore\nB: 2", 2, "1\n\tmore"},
      {"Content-Type: multipart/mixed;\r\nboundary=\"x\"\r\nB: 2\r\n", 2,
       "multipart/mixed;\r\nboundary=\"x\""},
      {"A: 1\r\nboundary", 2, "1"},  // fewer than 9 bytes follow
      {"A: 1\r\nBoundary=x\r\n", 1, "1\r\nBoundary=x"},
      {"A:\t  spaced  \t\r\n", 1, "spaced"},
  };
  for (const auto& c : cases) {
    CMfcHeaders h(CMfcString(c.text), nullptr);
    EXPECT_EQ(h.NumFields(), c.fields) << c.text;
    if (c.fields) {
      EXPECT_EQ(S(h.FirstField()->FieldBodyStr()), c.firstBody) << c.text;
    }
    EXPECT_EQ(S(h.AsString()), c.text);
  }
}

TEST_F(HeadersTest, FieldCapKeepsContentFields) {
  std::string block;
  for (int i = 0; i < 2500; ++i) block += "X-F" + std::to_string(i) + ": v\r\n";
  block += "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n";
  CMfcHeaders h(CMfcString(block.c_str()), nullptr);
  EXPECT_EQ(h.NumFields(), 2002);
  EXPECT_TRUE(h.HasContentType());
  EXPECT_EQ(h.ContentTransferEncoding()->AsEnum(), kCteBase64);
}

TEST_F(HeadersTest, CommentsRemovedFromContentFieldsOnly) {
  CMfcHeaders h(CMfcString("Date: 1 Jan 2001 10:00 GMT (x)\r\n"
                           "Content-Type: text/plain (a (nested) c); name=\"(kept)\"\r\n"
                           "Content-Transfer-Encoding: base64 (why)\r\n"
                           "Content-Description: a) b (c\r\n"
                           "Mime-Version: 1.0 (x)\r\n"),
                nullptr);
  EXPECT_EQ(S(h.FindField("date")->FieldBodyStr()), "1 Jan 2001 10:00 GMT (x)");
  EXPECT_EQ(S(h.FindField("content-type")->FieldBodyStr()), "text/plain ; name=\"(kept)\"");
  EXPECT_EQ(S(h.ContentType()->Name()), "(kept)");
  EXPECT_EQ(h.ContentTransferEncoding()->AsEnum(), kCteBase64);
  EXPECT_EQ(S(h.FindField("content-description")->FieldBodyStr()), "ac");
  EXPECT_EQ(S(h.FindField("mime-version")->FieldBodyStr()), "1.0 ");
}

// The content facts of a block: its Content-* fields in order with their
// words and the file name and boundary values as they stand. Fields that
// differ only in case, or an encoding only in the blank a comment left,
// agree, so the defects find nothing here.
TEST_F(HeadersTest, ContentFactsAgreeAcrossCaseAndComments) {
  CMfcHeaders h(CMfcString("Content-Type: text/plain; boundary=b; name=a.txt; NAME=A.TXT\r\n"
                           "Subject: s\r\n"
                           "Content-Disposition: attachment; filename=x; filename=X\r\n"
                           "Content-Transfer-Encoding: 7bit (plain)\r\n"
                           "content-type: TEXT/Plain; name=A.txt; boundary=b\r\n"
                           "Content-Transfer-Encoding: 7BIT\r\n"),
                nullptr);
  const HeaderFacts facts = ReadHeaderFacts(h);
  using K = ContentFieldKind;
  using P = ContentParameter;
  struct Expected {
    K kind;
    const char* word;
    bool first;
    std::vector<std::pair<P::Kind, const char*>> parameters;
  };
  const Expected expected[] = {
      {K::kType, "text", true, {{P::kBoundary, "b"}, {P::kName, "a.txt"}, {P::kName, "A.TXT"}}},
      {K::kDisposition, "attachment", true, {{P::kName, "x"}, {P::kName, "X"}}},
      {K::kEncoding, "7bit ", true, {}},
      {K::kType, "TEXT", false, {{P::kName, "A.txt"}, {P::kBoundary, "b"}}},
      {K::kEncoding, "7BIT", false, {}},
  };
  ASSERT_EQ(std::size(expected), facts.fields.size());
  for (size_t i = 0; i < facts.fields.size(); ++i) {
    const ContentFieldFacts& f = facts.fields[i];
    EXPECT_EQ(expected[i].kind, f.kind) << i;
    EXPECT_EQ(expected[i].word, S(f.word)) << i;
    EXPECT_EQ(expected[i].first, f.first) << i;
    EXPECT_TRUE(f.sameAsFirst) << i;
    ASSERT_EQ(expected[i].parameters.size(), f.parameters.size()) << i;
    for (size_t k = 0; k < f.parameters.size(); ++k) {
      EXPECT_EQ(expected[i].parameters[k].first, f.parameters[k].kind) << i << "/" << k;
      EXPECT_EQ(expected[i].parameters[k].second, S(f.parameters[k].value)) << i << "/" << k;
    }
  }
  EXPECT_EQ(&facts.fields[2], facts.First(K::kEncoding));
  EXPECT_EQ(kTypeText, facts.fields[3].typeCode);
  EXPECT_EQ(0u, h.Defects());
}

TEST_F(HeadersTest, BodyClassesByName) {
  struct {
    const char* name;
    int classId;
  } cases[] = {
      {"To", kIdAddressList},        {"RESENT-BCC", kIdAddressList}, {"from", kIdMailBoxList},
      {"Resent-From", kIdMailBoxList}, {"Sender", kIdMailBox},       {"Return-Path", kIdMailBox},
      {"Date", kIdDateTime},         {"Resent-Date", kIdDateTime},   {"Content-ID", kIdMsgId},
      {"Message-Id", kIdMsgId},      {"Content-Type", kIdMediaType}, {"Resent-To", kIdText},
      {"Content-Transfer-Encoding", kIdMechanism},
      {"Content-Disposition", kIdDispositionType},
      {"Subject", kIdText},          {"", kIdText},                  {"Contents", kIdText},
  };
  for (const auto& c : cases) {
    CMfcFieldBody* b = NewFieldBody(CMfcString(c.name), CMfcString(""), nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ClassId(), c.classId) << c.name;
    delete b;
  }
}

TEST_F(HeadersTest, EditingOperations) {
  CMfcHeaders h(CMfcString("A: 1\r\nB: 2\r\n"), nullptr);
  EXPECT_FALSE(h.HasSubject());
  h.Subject();
  EXPECT_EQ(S(h.AsString()), "A: 1\r\nB: 2\r\nSubject: \r\n");
  h.FindField("subject")->SetBodyText("hello");
  EXPECT_EQ(S(h.AsString()), "A: 1\r\nB: 2\r\nSubject: hello\r\n");

  auto* f = NewField(CMfcString("C: 3\r\n"), nullptr);
  h.InsertFieldAt(1, f);
  auto* g = NewField(CMfcString("D: 4\r\n"), nullptr);
  h.InsertFieldAt(3, g);
  EXPECT_EQ(S(h.AsString()), "C: 3\r\nA: 1\r\nD: 4\r\nB: 2\r\nSubject: hello\r\n");
  h.ReplaceOrAddField(NewField(CMfcString("a: one\r\n"), nullptr));
  EXPECT_EQ(S(h.AsString()), "C: 3\r\na: one\r\nD: 4\r\nB: 2\r\nSubject: hello\r\n");
  h.RemoveField(g);
  EXPECT_EQ(g->Parent(), nullptr);
  delete g;
  h.FindField("b")->SetBodyText("two");
  EXPECT_EQ(S(h.AsString()), "C: 3\r\na: one\r\nB: two\r\nSubject: hello\r\n");
  EXPECT_EQ(h.NumFields(), 4);
  h.FindField("b")->SetFieldNameStr("Date");
  EXPECT_EQ(h.Date()->ClassId(), kIdDateTime);  // remade for the new name
  h.DeleteAllFields();
  EXPECT_EQ(h.NumFields(), 0);
  EXPECT_EQ(S(h.AsString()), "");
}

TEST_F(HeadersTest, CopiedBodyReplacesFieldBody) {
  CMfcHeaders h(CMfcString("Message-Id: <old@x>\r\nDate: 1 Jan 2001 10:00 GMT\r\n"), nullptr);
  CMfcMsgId fresh(CMfcString("<new@y>"), nullptr);
  *h.MessageId() = fresh;
  EXPECT_EQ(h.State(), kStateModified);
  EXPECT_EQ(S(h.AsString()), "Message-Id: <new@y>\r\nDate: 1 Jan 2001 10:00 GMT\r\n");
  CMfcHeaders copy(h);
  EXPECT_EQ(S(copy.AsString()), S(h.AsString()));
  EXPECT_EQ(copy.FirstField()->Parent(), &copy);

  // A free-standing body assigned through the base class carries its text.
  CMfcText text(CMfcString("Wed, 1 Jan 2020 00:00:00 +0000"), nullptr);
  CMfcFieldBody& date = *copy.Date();
  date = text;
  EXPECT_EQ(S(copy.AsString()),
            "Message-Id: <new@y>\r\nDate: Wed, 1 Jan 2020 00:00:00 +0000\r\n");
  EXPECT_EQ(copy.Date()->Year(), 2020);
}

TEST_F(HeadersTest, ComponentStateRules) {
  CMfcText t(CMfcString("x"), nullptr);
  EXPECT_EQ(t.State(), kStateUnparsed);
  CMfcText& alias = t;
  t = alias;  // self-assignment changes nothing
  EXPECT_EQ(t.State(), kStateUnparsed);
  t.SetModified();
  t.FromString("new");
  EXPECT_EQ(t.State(), kStateUnparsed);
  EXPECT_EQ(S(t.AsString()), "new");
  char buf[8];
  EXPECT_EQ(t.CopyTo(buf, 8, 8), -1);
  EXPECT_EQ(t.CopyTo(buf, 8, 6), -1);
  EXPECT_EQ(t.CopyTo(buf, 8, 5), 3);
  CMfcText empty;
  EXPECT_EQ(empty.Length(), 0u);
  EXPECT_EQ(empty.CopyTo(buf, 8, 8), 0);
  EXPECT_TRUE(empty.WriteToFile((m_root / "empty").string().c_str()));
  EXPECT_FALSE(t.WriteToFile((m_root / "missing/x").string().c_str()));

  // SetModified stops at the first ancestor already modified.
  CMfcHeaders h(CMfcString("Subject: a\r\nTo: b@c\r\n"), nullptr);
  h.FindField("subject")->SetBodyText("a2");
  EXPECT_EQ(h.State(), kStateModified);
  CMfcField* to = h.FindField("to");
  static_cast<CMfcAddressList*>(to->FieldBody())->First();
  to->FieldBody()->SetModified();
  EXPECT_EQ(to->State(), kStateModified);
  EXPECT_EQ(S(h.AsString()), "Subject: a2\r\nTo: b@c\r\n");
}

TEST_F(HeadersTest, AChangeAfterTheMessageWasWrittenShowsInTheNextWrite) {
  std::unique_ptr<CMfcMessage> m(CMfcMessage::Create(CMfcString("Subject: a\r\n\r\nbody\r\n"), nullptr));
  for (const char* subject : {"b", "c"}) {
    SetFieldBodyText(m->Headers(), "Subject", CMfcString(subject));
    EXPECT_EQ(S(m->AsString()), std::string("Subject: ") + subject + "\r\n\r\nbody\r\n");
  }
}

}  // namespace
}  // namespace velmoran::mime::testing
