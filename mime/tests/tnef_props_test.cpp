// TNEF attribute records, MAPI property lists, the recipient table and
// attachments: stream forms byte for byte, padding, malformed input, and the
// data and name changes that keep records and properties in step.
#include <string>

#include "mime/tests/mime_fixture.h"
#include "mime/tests/tnef_build.h"
#include "mime/tnef_attachment.h"
#include "mime/tnef_props.h"

namespace velmoran::mime {
namespace {

using testing::Le16;
using testing::Le32;
using testing::MimeTest;
using testing::PropCounted;
using testing::PropList;
using testing::PropObject;
using testing::PropString;
using testing::PropU32;
using testing::S;

class TnefPropsTest : public MimeTest {};

CMfcTnefAttribute Rec(uint8_t level, uint32_t id, const std::string& data) {
  CMfcTnefAttribute a;
  a.Set(level, id, data.data(), static_cast<int32_t>(data.size()));
  return a;
}

std::string Written(const CMfcTnefPropertyList& l) {
  CMfcString out;
  l.WriteAttribute(out);
  return S(out);
}

TEST_F(TnefPropsTest, AttributeWrittenWithItsChecksum) {
  CMfcTnefAttribute a = Rec(2, 0x0006800F, std::string("\x01\x02\x03", 3));
  CMfcString out;
  a.WriteTo(out);
  EXPECT_EQ(std::string("\x02\x0F\x80\x06\x00\x03\x00\x00\x00\x01\x02\x03\x06\x00", 14), S(out));
  CMfcTnefAttribute copy(a);  // owned data is copied, not shared
  EXPECT_NE(a.Data(), copy.Data());
  EXPECT_EQ(6, copy.Checksum());
}

// Property lists decoded and written again: each case is the list data as
// it stands in the stream, which must come back byte for byte.
TEST_F(TnefPropsTest, PropertyFormsRoundTrip) {
  const std::string named = Le32(0x80010003) + std::string(16, 'G') + Le32(1) + Le32(6) +
                            std::string("n\0a\0m\0", 6) + std::string(2, '\0') + Le32(7);
  struct Case {
    const char* what;
    std::string data;
    uint32_t properties;
  };
  const Case cases[] = {
      {"empty list", PropList({}), 0},
      {"32-bit integer", PropList({PropU32(0x0E200003, 42)}), 1},
      {"string of 5 bytes", PropList({PropCounted(0x3707001E, "a.exe")}), 1},
      {"string of 8 bytes", PropList({PropCounted(0x3707001E, "abc.txt")}), 1},
      {"16-bit value with padding", PropList({Le32(0x00170002) + Le16(7) + Le16(0)}), 1},
      {"object with its interface id",
       PropList({Le32(0x3701000D) + Le32(1) + Le32(16 + 3) + std::string(16, 'I') + "obj" +
                 std::string(1, '\0')}),
       1},
      {"named by string", PropList({named}), 1},
      {"multi-valued strings",
       PropList({Le32(0x0E04101E) + Le32(2) + Le32(2) + testing::Padded("a") + Le32(3) +
                 testing::Padded("bc")}),
       1},
  };
  for (const Case& c : cases) {
    CMfcTnefPropertyList list(Rec(2, 0x00069005, c.data));
    EXPECT_FALSE(list.Failed()) << c.what;
    EXPECT_EQ(c.properties, list.Properties().size()) << c.what;
    const std::string w = Written(list);
    EXPECT_EQ(c.data, w.substr(9, w.size() - 11)) << c.what;
    EXPECT_EQ(list.EncodedSize(), w.size()) << c.what;
    EXPECT_EQ(testing::Le16(testing::ByteSum(c.data)), w.substr(w.size() - 2)) << c.what;
  }
  // Sizes that the stream fixes.
  CMfcTnefPropertyList strings(Rec(2, 0x00069005, PropList({PropCounted(0x3707001E, "a.exe")})));
  EXPECT_EQ(5u, strings.Find(0x3707001E)->ValueLength());
  EXPECT_EQ(20u, strings.Find(0x3707001E)->EncodedSize());  // tag, count, length, 5 + 3 padding
  CMfcTnefPropertyList object(Rec(2, 0x00069005, cases[5].data));
  EXPECT_EQ(3u, object.Find(0x3701000D)->ValueLength());  // without the interface id
  CMfcTnefPropertyList namedList(Rec(2, 0x00069005, cases[6].data));
  EXPECT_EQ(28u + 6 + 2 + 4, namedList.Properties()[0].EncodedSize());
}

TEST_F(TnefPropsTest, MalformedAndShortLists) {
  // More properties announced than present: the present ones, no failure.
  std::string more = Le32(5) + PropU32(0x0E200003, 1);
  CMfcTnefPropertyList a(Rec(2, 0x00069005, more));
  EXPECT_FALSE(a.Failed());
  EXPECT_EQ(1u, a.Properties().size());
  // A string that claims more bytes than there are: the list keeps what
  // came before it and fails.
  std::string bad = Le32(2) + PropU32(0x0E200003, 1) + Le32(0x3707001E) + Le32(1) + Le32(1000) + "x";
  CMfcTnefPropertyList b(Rec(2, 0x00069005, bad));
  EXPECT_TRUE(b.Failed());
  ASSERT_EQ(1u, b.Properties().size());
  EXPECT_EQ(0x0E200003u, b.Properties()[0].Tag());
  // Unknown type and a too-short object.
  EXPECT_TRUE(CMfcTnefPropertyList(Rec(2, 0x00069005, Le32(1) + Le32(0x12340099) + Le32(0))).Failed());
  EXPECT_TRUE(CMfcTnefPropertyList(Rec(2, 0x00069005, Le32(1) + Le32(0x3701000D) + Le32(1) +
                                                          Le32(4) + "abcd"))
                  .Failed());
  EXPECT_TRUE(CMfcTnefPropertyList(Rec(2, 0x00069005, "ab")).Failed());
}

TEST_F(TnefPropsTest, ChangesAndCopies) {
  CMfcTnefPropertyList list(Rec(1, 0x00069003, PropList({PropU32(0x0E200003, 1)})));
  list.RemoveTag(0x12340003);  // absent: nothing
  EXPECT_EQ(1, list.Count());
  list.SetText(0x0037001E, "subject", 7, 0);
  EXPECT_EQ(2, list.Count());
  CMfcString v;
  list.Find(0x0037001E)->ValueText(v);
  EXPECT_EQ(std::string("subject\0", 8), S(v));
  // A copy keeps the changed value, also when the record owns its data.
  CMfcTnefPropertyList copy(list);
  CMfcTnefPropertyList assigned;
  assigned = list;
  for (CMfcTnefPropertyList* l : {&copy, &assigned}) {
    ASSERT_NE(nullptr, l->Find(0x0037001E));
    l->Find(0x0037001E)->ValueText(v);
    EXPECT_EQ(std::string("subject\0", 8), S(v));
    EXPECT_EQ(Written(list), Written(*l));
  }
  // A multi-valued property has no single value.
  CMfcTnefPropertyList mv(Rec(1, 0x00069003, PropList({Le32(0x00011003) + Le32(2) + Le32(1) + Le32(2)})));
  mv.Properties()[0].ValueText(v);
  EXPECT_TRUE(v.empty());
  mv.Properties()[0].ValueTextAt(v, 1);
  EXPECT_EQ(Le32(2), S(v));
}

TEST_F(TnefPropsTest, RecipientTable) {
  const std::string rowBoth =
      PropList({PropString(0x3003001E, "a@example.com"), PropCounted(0x300B0102, "SMTP:x@y")});
  const std::string rowKey = PropList({PropCounted(0x300B0102, std::string("SMTP:b@example.com\0", 19))});
  CMfcString out;
  const std::string table = Le32(2) + rowBoth + rowKey;
  CMfcTnefRecipientTable two(CMfcString(table.data(), static_cast<uint32_t>(table.size())));
  two.CollectAddresses(out, "; ");
  EXPECT_EQ("a@example.com; b@example.com", S(out));
  // A row count far beyond the data stops at its end.
  const std::string data = Le32(0xFFFFFFFF) + rowBoth;
  CMfcTnefRecipientTable huge(CMfcString(data.data(), static_cast<uint32_t>(data.size())));
  EXPECT_EQ(1u, huge.Rows().size());
  // A bad row ends the table.
  const std::string broken = Le32(3) + rowBoth + Le32(1) + Le32(0x3003001E) + Le32(1) + Le32(99);
  CMfcTnefRecipientTable cut(CMfcString(broken.data(), static_cast<uint32_t>(broken.size())));
  EXPECT_EQ(2u, cut.Rows().size());
  out.clear();
  cut.CollectAddresses(out, "; ");
  EXPECT_EQ("a@example.com", S(out));
}

// An attachment as the message parser builds it.
CMfcTnefAttachment MakeAttachment(int32_t method, const std::string& data,
                                  const std::vector<std::string>& more) {
  CMfcTnefAttachment a;
  a.SetCodePage(1252);
  a.AddAttribute(Rec(2, 0x00069002, std::string(14, '\x01')));
  if (!data.empty()) a.AddAttribute(Rec(2, 0x0006800F, data));
  a.AddAttribute(Rec(2, 0x00018010, std::string("title\0", 6)));
  std::vector<std::string> props{PropU32(0x37050003, static_cast<uint32_t>(method)),
                                 PropU32(0x0E200003, 1000)};
  props.insert(props.end(), more.begin(), more.end());
  a.AddAttribute(Rec(2, 0x00069005, PropList(props)));
  return a;
}

TEST_F(TnefPropsTest, AttachmentData) {
  // By value, data in attAttachData: replaced, checksum and size follow.
  CMfcTnefAttachment byValue = MakeAttachment(1, "12345", {});
  byValue.SetData("abcdefgh");
  CMfcString d;
  byValue.Data(d);
  EXPECT_EQ("abcdefgh", S(d));
  EXPECT_EQ(testing::ByteSum("abcdefgh"), byValue.FindAttribute(0x0006800F)->Checksum());
  EXPECT_EQ(1003u, byValue.AttachSize());
  // Empty data leaves no zero-length record behind.
  byValue.SetData(CMfcString());
  EXPECT_EQ(nullptr, byValue.FindAttribute(0x0006800F));
  EXPECT_EQ(0u, byValue.DataSize());
  // An embedded message given plain bytes becomes data by value wherever its
  // data lay: the object goes, every other place takes the bytes, and a new
  // level-2 attAttachData holds them when there was no other place.
  struct Embedded {
    const char* what;
    std::string record;
    std::vector<std::string> properties;
    bool recordAfter;  // attAttachData holds the bytes afterwards
  };
  const std::string object = PropObject(0x3701000D, "TNEF");
  const Embedded embeddedCases[] = {
      {"object only", "", {object}, true},
      {"object and binary", "", {object, PropCounted(0x37010102, "old-bin")}, false},
      {"binary and record", "old-record", {PropCounted(0x37010102, "old-bin")}, true},
  };
  for (const Embedded& c : embeddedCases) {
    CMfcTnefAttachment embedded = MakeAttachment(5, c.record, c.properties);
    EXPECT_TRUE(embedded.IsEmbeddedMessage()) << c.what;
    embedded.SetData("plain");
    EXPECT_EQ(nullptr, embedded.FindProperty(0x3701000D)) << c.what;
    EXPECT_EQ(1, embedded.AttachMethod()) << c.what;
    embedded.Data(d);
    EXPECT_EQ("plain", S(d)) << c.what;
    CMfcString v;
    if (CMfcTnefProperty* bin = embedded.FindProperty(0x37010102)) {
      bin->ValueText(v);
      EXPECT_EQ("plain", S(v)) << c.what;
    }
    const CMfcTnefAttribute* record = embedded.FindAttribute(0x0006800F);
    ASSERT_EQ(c.recordAfter, record != nullptr) << c.what;
    if (record) {
      EXPECT_EQ(2, record->Level()) << c.what;
      EXPECT_EQ("plain", std::string(reinterpret_cast<const char*>(record->Data()), 5)) << c.what;
    }
  }
  // By reference, the data in attAttachData is read, replaced and sized like
  // any other.
  CMfcTnefAttachment reference = MakeAttachment(2, "ref", {});
  reference.Data(d);
  EXPECT_EQ("ref", S(d));
  reference.SetData("newer");
  reference.Data(d);
  EXPECT_EQ("newer", S(d));
  EXPECT_EQ(1002u, reference.AttachSize());
  // Data repeated in a second attAttachData record and in two property
  // lists: no copy keeps the old bytes, replaced or removed.
  for (const std::string& replacement : {std::string("new"), std::string()}) {
    CMfcTnefAttachment repeated = MakeAttachment(1, "first", {PropCounted(0x37010102, "bin1")});
    repeated.AddAttribute(Rec(2, 0x0006800F, "second"));
    repeated.AddAttribute(Rec(2, 0x00069005, PropList({PropCounted(0x37010102, "bin2")})));
    repeated.SetData(CMfcString(replacement.data(), static_cast<uint32_t>(replacement.size())));
    int records = 0;
    for (const CMfcTnefAttribute& a : repeated.Attributes()) {
      if (a.Id() != 0x0006800F) continue;
      ++records;
      EXPECT_EQ(replacement, std::string(reinterpret_cast<const char*>(a.Data()), static_cast<size_t>(a.Length())));
    }
    EXPECT_EQ(replacement.empty() ? 0 : 1, records);
    for (const CMfcTnefPropertyList& l : repeated.PropertyLists()) {
      for (const CMfcTnefProperty& p : l.Properties()) {
        if (p.Tag() != 0x37010102) continue;
        CMfcString v;
        p.ValueText(v);
        EXPECT_EQ(replacement, S(v));
      }
    }
  }
}

TEST_F(TnefPropsTest, AttachmentNames) {
  // Only the UTF-16 long file name: converted with the code page.
  CMfcTnefAttachment wide =
      MakeAttachment(1, "x", {PropCounted(0x3707001F, testing::Utf16("r\xE9sum\xE9.doc"))});
  CMfcString name;
  wide.FileName(name);
  EXPECT_EQ(std::string("r\xE9sum\xE9.doc\0", 11), S(name));
  wide.FileNameWide(name);
  EXPECT_EQ(testing::Utf16("r\xE9sum\xE9.doc"), S(name));
  // Both forms of the file name are set; extension and paths emptied.
  CMfcTnefAttachment both = MakeAttachment(
      1, "x",
      {PropString(0x3704001E, "old.txt"), PropCounted(0x3704001F, testing::Utf16("old.txt")),
       PropString(0x3703001E, ".txt"), PropString(0x3708001E, "C:\\old.txt")});
  both.SetFileName("new.exe");
  CMfcString v;
  both.FindProperty(0x3704001E)->ValueText(v);
  EXPECT_EQ(std::string("new.exe\0", 8), S(v));
  both.FindProperty(0x3704001F)->ValueText(v);
  EXPECT_EQ(testing::Utf16("new.exe"), S(v));
  both.FindProperty(0x3703001E)->ValueText(v);
  EXPECT_EQ(std::string(2, '\0'), S(v));
  both.FindProperty(0x3708001E)->ValueText(v);
  EXPECT_EQ(std::string(2, '\0'), S(v));
  both.FileName(name);
  EXPECT_EQ(std::string("new.exe\0", 8), S(name));
  EXPECT_EQ(std::string("new.exe\0", 8),
            std::string(reinterpret_cast<const char*>(both.FindAttribute(0x00018010)->Data()), 8));
  // Embedded messages are named by their title and keep it.
  CMfcTnefAttachment embedded = MakeAttachment(5, "", {PropString(0x3707001E, "inner.msg")});
  embedded.FileName(name);
  EXPECT_EQ(std::string("title\0", 6), S(name));
  embedded.SetFileName("changed");
  embedded.FileName(name);
  EXPECT_EQ(std::string("title\0", 6), S(name));
}

TEST_F(TnefPropsTest, Names) {
  EXPECT_STREQ("attAttachData", AttributeName(0x0006800F));
  EXPECT_STREQ("Unknown", AttributeName(0x12345678));
  EXPECT_STREQ("atpString", AttributeTypeName(1));
  EXPECT_STREQ("unknown", AttributeTypeName(10));
  EXPECT_STREQ("Multivalued property", MultiValueName(0x0E04101E));
  EXPECT_STREQ("NonMultivalued property(single)", MultiValueName(0x0E04001E));
  EXPECT_EQ(0xFFFFu, TypeOf(0x12340099));
  EXPECT_EQ(-1, FixedSize(0x0037001E));
  EXPECT_EQ(16, FixedSize(0x00010048));
  EXPECT_TRUE(IsNamed(0x80000003));
  EXPECT_FALSE(IsNamed(0xFFFF0003));
}

}  // namespace
}  // namespace velmoran::mime
