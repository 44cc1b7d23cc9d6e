#include <cstring>
#include <string>

#include "mime/charset.h"
#include "mime/mechanism.h"
#include "mime/tests/mime_fixture.h"

namespace velmoran::mime::testing {
namespace {

using CharsetTest = MimeTest;

TEST_F(CharsetTest, TableLookups) {
  EXPECT_EQ(CharsetIdByName("ISO-8859-1", -1), 2);
  EXPECT_EQ(CharsetIdByName("Windows-1251", -1), 12);
  EXPECT_EQ(CharsetIdByName("utf-8", -1), -1);
  EXPECT_EQ(CharsetIdByName(nullptr, -1), 0);
  EXPECT_EQ(CharsetIdByName("us-asciiXYZ", 8), 1);
  EXPECT_EQ(CharsetIdOf(CMfcString("iso")), 2);
  EXPECT_EQ(CharsetIdOf(CMfcString("KOI8-R")), 13);
  EXPECT_STREQ(CharsetByNumber(14).name, "unknown-8bit");
  EXPECT_EQ(CharsetByNumber(0).number, -1);
  EXPECT_STREQ(CharsetByNumber(0).name, "");
}

TEST_F(CharsetTest, ConverterKnownNamesAreAccepted) {
  struct {
    const char* name;
    int id;
  } cases[] = {
      {"utf-8", kCharsetOtherKnown},       {"UTF-8", kCharsetOtherKnown},
      {"iso-8859-15", kCharsetOtherKnown}, {"gb2312", kCharsetOtherKnown},
      {"windows-1252", kCharsetOtherKnown}, {"no-such-charset", -1},
      {"utf-8\x01", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CharsetIdOf(CMfcString(c.name)), c.id) << c.name;
  EXPECT_EQ(CharsetIdOf(CMfcString("utf-8\0x", 7)), -1);
  EXPECT_EQ(CharsetIdOf(CMfcString(std::string(200, 'a').c_str())), -1);
}

TEST_F(CharsetTest, FindNoCaseBound) {
  const char* text = "abc\nContent-Type: multipart/mixed";
  EXPECT_EQ(FindNoCase(text, "\ncontent-type:", 40), text + 3);
  EXPECT_EQ(FindNoCase(text, "ABC", 3), text);       // ends exactly at the bound
  EXPECT_EQ(FindNoCase(text, "abc\n", 3), nullptr);  // would need a byte beyond it
  EXPECT_EQ(FindNoCase(text, "", 0), text);
  EXPECT_EQ(FindNoCase("", "a", 5), nullptr);
  const char* aab = "aab";
  EXPECT_EQ(FindNoCase(aab, "AB", 3), aab + 1);
  EXPECT_EQ(FindNoCase("xab", "ab", 2), nullptr);
}

TEST_F(CharsetTest, QuoteParameterValue) {
  struct {
    std::string in;
    const char* param;
    std::string out;
  } cases[] = {
      {"attachment; filename=a b.doc", "filename", "attachment; filename=\"a b.doc\""},
      {"attachment; filename=\"a.doc\"", "filename", "attachment; filename=\"a.doc\""},
      {"attachment; filename=ab\"cd", "filename", "attachment; filename=\"abxcd\""},
      {"attachment; FILENAME = x.txt", "filename", "attachment; FILENAME = \"x.txt\""},
      {"attachment", "filename", "attachment"},
      {"attachment; filename x", "filename", "attachment; filename x"},
      {std::string("inline\0; x", 10), "filename", "inline.; x"},
      {"application/x; name=\"a\"b\"; x=1", "name", "application/x; name=\"axb\"; x=1\""},
  };
  for (const auto& c : cases) {
    CMfcString in(c.in.data(), static_cast<uint32_t>(c.in.size()));
    EXPECT_EQ(S(QuoteParameterValue(in, c.param)), c.out) << c.in;
  }
  // The repaired text parses into the whole name.
  CMfcDispositionType d(QuoteParameterValue(CMfcString("attachment; filename=my file.exe"),
                                            "filename"),
                        nullptr);
  EXPECT_EQ(S(d.Filename()), "my file.exe");
}

}  // namespace
}  // namespace velmoran::mime::testing
