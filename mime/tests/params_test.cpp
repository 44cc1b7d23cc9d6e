#include <string>
#include <thread>

#include "mime/headers.h"
#include "mime/mechanism.h"
#include "mime/media_type.h"
#include "mime/tests/mime_fixture.h"

namespace velmoran::mime::testing {
namespace {

using ParamsTest = MimeTest;

TEST_F(ParamsTest, MechanismCodes) {
  struct {
    const char* text;
    int code;
    const char* written;
  } cases[] = {
      {"", 0, ""},           {"7bit", 2, "7bit"},       {"8BIT", 3, "8bit"},
      {"Binary", 4, "binary"}, {"quoted-printable", 5, "quoted-printable"},
      {"BASE64", 6, "base64"}, {"uuencode", 7, "x-uuencode"}, {"x-uuencode", 7, "x-uuencode"},
      {"xxencode", 8, "x-xxencode"}, {"x-binhex", 9, "x-binhex"}, {"base64x", 1, ""},
      {"base64 ", 6, "base64"}, {"\"base64\"", 6, "base64"}, {" \"Quoted-Printable\" ", 5, "quoted-printable"},
      {"\"\"", 1, ""},
  };
  for (const auto& c : cases) {
    CMfcMechanism m(CMfcString(c.text), nullptr);
    EXPECT_EQ(m.AsEnum(), c.code) << c.text;
    EXPECT_EQ(S(m.AsString()), c.text);  // unchanged: written as read
    m.SetAsEnum(m.AsEnum());
    EXPECT_EQ(S(m.AsString()), c.written) << c.text;
  }
}

TEST_F(ParamsTest, TypeTables) {
  EXPECT_EQ(MediaTypeCode(CMfcString("model")), 1);
  EXPECT_STREQ(MediaTypeName(9), "model");
  EXPECT_STREQ(MediaTypeName(42), "unknown");
  EXPECT_EQ(MediaSubtypeCode(CMfcString("AppleDouble")), 10);
  EXPECT_STREQ(MediaSubtypeName(10), "unknown");
  EXPECT_EQ(MediaSubtypeCode(CMfcString("applefile")), 18);
  EXPECT_EQ(MediaSubtypeCode(CMfcString("")), 0);
  EXPECT_EQ(MediaSubtypeCode(CMfcString("plai")), 1);
  EXPECT_STREQ(MechanismName(99), "");
}

TEST_F(ParamsTest, DispositionCases) {
  struct {
    const char* text;
    int code;
    const char* type;
    int params;
    const char* filename;
  } cases[] = {
      {"attachment; filename=\"a b.doc\"", 3, "attachment", 1, "a b.doc"},
      {"ATTACHMENT", 3, "ATTACHMENT", 0, ""},
      {"attach", 1, "attach", 0, ""},
      {"x-foo", 1, "x-foo", 0, ""},
      {"", 0, "", 0, ""},
      {"; filename=x", 1, "filename", 0, ""},
      {"inline; a; b=c", 2, "inline", 1, ""},
      {"inline; size=100; FileName=\"q\\\"x\"", 2, "inline", 2, "q\"x"},
      {"attachment; filename=", 3, "attachment", 0, ""},
      {"attachment; filename=\"unterminated", 3, "attachment", 1, "unterminated"},
      // Continuations are separate parameters, kept in order.
      {"attachment; filename*0=\"a\"; filename*1=\"b.txt\"", 3, "attachment", 2, ""},
      {"attachment; filename*=utf-8''%e2%82%ac.txt", 3, "attachment", 1, ""},
  };
  for (const auto& c : cases) {
    CMfcDispositionType d(CMfcString(c.text), nullptr);
    EXPECT_EQ(d.Type(), c.code) << c.text;
    EXPECT_EQ(S(d.TypeStr()), c.type) << c.text;
    EXPECT_EQ(d.NumParameters(), c.params) << c.text;
    EXPECT_EQ(S(d.Filename()), c.filename) << c.text;
    EXPECT_EQ(S(d.AsString()), c.text) << c.text;
  }
  CMfcDispositionType cont(CMfcString("attachment; filename*0=\"a\"; filename*1=\"b.txt\""),
                           nullptr);
  CMfcParameter* p = cont.FirstParameter();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(S(p->Attribute()), "filename*0");
  EXPECT_EQ(S(p->Next()->Attribute()), "filename*1");
  EXPECT_EQ(S(p->Next()->Value()), "b.txt");
}

TEST_F(ParamsTest, DispositionRecomposes) {
  CMfcDispositionType d(CMfcString("attachment; filename=\"a b.doc\""), nullptr);
  d.SetFilename("c.txt");
  EXPECT_EQ(S(d.AsString()), "attachment;\r\n filename=\"c.txt\"");
  CMfcDispositionType f(CMfcString("attachment; filename=\"a b.doc\""), nullptr);
  f.SetFold(0);
  f.SetFilename("c.txt");
  EXPECT_EQ(S(f.AsString()), "attachment; filename=\"c.txt\"");
  CMfcDispositionType s(CMfcString("inline; size=100"), nullptr);
  s.SetFold(0);
  s.FirstParameter()->SetValue(s.FirstParameter()->Value());
  EXPECT_EQ(S(s.AsString()), "inline; size=\"100\"");
  CMfcDispositionType n(CMfcString("inline"), nullptr);
  n.SetFilename("new.bin");
  n.SetType(kDispAttachment);
  n.SetFold(0);
  EXPECT_EQ(S(n.AsString()), "attachment; filename=\"new.bin\"");
  CMfcDispositionType e(CMfcString("inline; a=b"), nullptr);
  e.SetTypeStr("");
  EXPECT_EQ(S(e.AsString()), "");
}

TEST_F(ParamsTest, ParameterValuesAreEscapedAndCleaned) {
  struct {
    const char* value;
    const char* written;
  } cases[] = {
      {"plain", "n=\"plain\""},
      {"a\"b", "n=\"a\\\"b\""},
      {"C:\\dir\\x.exe", "n=\"C:\\\\dir\\\\x.exe\""},
      {"x\r\nBcc: evil@example.com", "n=\"xBcc: evil@example.com\""},
  };
  for (const auto& c : cases) {
    CMfcParameter p;
    p.SetAttribute("n");
    p.SetValue(c.value);
    EXPECT_EQ(S(p.AsString()), c.written) << c.value;
    // What is written reads back as the same value (less the dropped bytes).
    CMfcParameter back(p.AsString(), nullptr);
    std::string want = c.value;
    std::erase(want, '\r');
    std::erase(want, '\n');
    EXPECT_EQ(S(back.Value()), want);
  }
  CMfcParameter nul;
  nul.SetAttribute("a\r\nb");
  nul.SetValue(CMfcString("x\0y", 3));
  EXPECT_EQ(S(nul.AsString()), "ab=\"xy\"");
  CMfcParameter empty(CMfcString(""), nullptr);
  EXPECT_EQ(S(empty.Attribute()), "");
  EXPECT_EQ(empty.State(), kStateUnparsed);
}

TEST_F(ParamsTest, ParameterCaps) {
  std::string text = "attachment";
  for (int i = 0; i < 1200; ++i) text += "; p" + std::to_string(i) + "=v";
  text += "; filename=keep.exe";
  CMfcDispositionType d(CMfcString(text.c_str()), nullptr);
  EXPECT_EQ(d.NumParameters(), 1001);
  EXPECT_EQ(S(d.Filename()), "keep.exe");

  std::string ct = "multipart/mixed";
  for (int i = 0; i < 1199; ++i) ct += "; p" + std::to_string(i) + "=v";
  ct += "; boundary=\"b1\"";
  CMfcMediaType m(CMfcString(ct.c_str()), nullptr);
  EXPECT_EQ(m.NumParameters(), 1001);
  EXPECT_EQ(S(m.Boundary()), "b1");
}

TEST_F(ParamsTest, MediaTypeCases) {
  struct {
    const char* text;
    int type, sub;
    const char* typeStr;
    const char* subStr;
    int params;
  } cases[] = {
      {"TEXT/Plain; charset=us-ascii", 2, 2, "TEXT", "Plain", 1},
      {"multipart/alternative; boundary=\"=_x\"", 3, 7, "multipart", "alternative", 1},
      {"text", 2, 0, "text", "", 0},
      {"", 0, 0, "", "", 0},
      {"text/plain; charset; name=a.txt", 2, 2, "text", "plain", 1},
      {"text/html;;; charset=\"utf-8\" ;", 2, 5, "text", "html", 1},
      {"application/octet-stream;\r\n\tname=\"x.bin\"", 5, 15, "application", "octet-stream", 1},
      {"image/jpeg; name=a=b", 6, 19, "image", "jpeg", 1},
  };
  for (const auto& c : cases) {
    CMfcMediaType m(CMfcString(c.text), nullptr);
    EXPECT_EQ(m.Type(), c.type) << c.text;
    EXPECT_EQ(m.Subtype(), c.sub) << c.text;
    EXPECT_EQ(S(m.TypeStr()), c.typeStr) << c.text;
    EXPECT_EQ(S(m.SubtypeStr()), c.subStr) << c.text;
    EXPECT_EQ(m.NumParameters(), c.params) << c.text;
  }
  CMfcMediaType m(CMfcString("text/plain; charset; name=a.txt"), nullptr);
  EXPECT_EQ(S(m.Name()), "a.txt");
}

// A value folded inside its quotes is read unfolded, as mail readers take it:
// the line end goes, the blank after it stays.
TEST_F(ParamsTest, FoldedQuotedValuesAreUnfolded) {
  const struct {
    const char* text;
    const char* boundary;
  } cases[] = {
      {"multipart/mixed; boundary=\"ab\r\n cd\"", "ab cd"},
      {"multipart/mixed; boundary=\"ab\n\tcd\"", "ab\tcd"},
      {"multipart/mixed; boundary=\"a\\\"b\r\n c\"", "a\"b c"},
      {"multipart/mixed; boundary=\"ab\rcd\"", "ab\rcd"},
  };
  for (const auto& c : cases) {
    CMfcMediaType m(CMfcString(c.text), nullptr);
    EXPECT_EQ(S(m.Boundary()), c.boundary) << c.text;
  }
}

TEST_F(ParamsTest, EnclosedMailTypes) {
  for (const char* t : {"message/rfc822", "Message/Global", "message/NEWS"}) EXPECT_TRUE(IsEnclosedMailType(t)) << t;
  for (const char* t : {"message/partial", "message/delivery-status", "text/rfc822", "message", "messages/global", ""})
    EXPECT_FALSE(IsEnclosedMailType(t)) << t;
}

TEST_F(ParamsTest, MediaTypeComposes) {
  CMfcMediaType m(CMfcString("text/plain; charset=us-ascii; format=flowed"), nullptr);
  m.SetSubtype(kSubHtml);
  EXPECT_EQ(S(m.AsString()), "text/html;\r\n  charset=us-ascii;\r\n  format=flowed");
  m.SetSubtype(kSubAppledouble);
  m.SetFold(0);
  EXPECT_EQ(S(m.AsString()), "text/unknown; charset=us-ascii; format=flowed");
  m.SetTypeStr("");
  EXPECT_EQ(S(m.AsString()), "");
  CMfcMediaType b(CMfcString("multipart/mixed"), nullptr);
  b.SetFold(0);
  b.SetBoundary("abc");
  EXPECT_EQ(S(b.AsString()), "multipart/mixed; boundary=\"abc\"");
  CMfcMediaType clone(b);
  EXPECT_EQ(S(clone.Boundary()), "abc");
  EXPECT_EQ(clone.FirstParameter()->Parent(), &clone);
}

TEST_F(ParamsTest, CreateBoundary) {
  struct {
    int level;
    const char* digits;
  } cases[] = {{0, ""}, {7, "7"}, {42, "42"}, {1234, "234"}, {100, "100"}};
  for (const auto& c : cases) {
    CMfcMediaType m(CMfcString("multipart/mixed"), nullptr);
    m.CreateBoundary(c.level);
    std::string b = S(m.Boundary());
    ASSERT_EQ(b.size(), 39u) << c.level;
    std::string head = std::string("----") + c.digits + "=_";
    EXPECT_EQ(b.substr(0, head.size()), head);
    for (char ch : b.substr(head.size())) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch)));
  }
}

TEST_F(ParamsTest, BoundariesOfSeparateThreadsDiffer) {
  // Each thread (and each process) draws from its own seeded generator, so a
  // body built elsewhere cannot carry a boundary predicted from here.
  std::string a, b;
  std::thread t1([&] {
    CMfcMediaType m(CMfcString("multipart/mixed"), nullptr);
    m.CreateBoundary(0);
    a = S(m.Boundary());
  });
  std::thread t2([&] {
    CMfcMediaType m(CMfcString("multipart/mixed"), nullptr);
    m.CreateBoundary(0);
    b = S(m.Boundary());
  });
  t1.join();
  t2.join();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velmoran::mime::testing
