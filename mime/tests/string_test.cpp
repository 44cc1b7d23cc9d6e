#include <cstring>
#include <thread>
#include <vector>

#include "mime/mfc_string.h"
#include "mime/tests/mime_fixture.h"

namespace velmoran::mime::testing {
namespace {

using StringTest = MimeTest;

TEST_F(StringTest, SubstringsShareUntilWritten) {
  CMfcString a("hello world");
  CMfcString b(a, 6, CMfcString::npos);
  EXPECT_EQ(a.rep(), b.rep());
  EXPECT_EQ(S(b), "world");
  b.append("!");
  EXPECT_NE(a.rep(), b.rep());
  EXPECT_EQ(S(a), "hello world");
  EXPECT_EQ(S(b), "world!");
}

TEST_F(StringTest, NullSourcesFollowTheirRules) {
  CMfcString a("abc");
  a.append(static_cast<const char*>(nullptr), 5);
  EXPECT_EQ(S(a), "abc");
  a.append(static_cast<const char*>(nullptr));
  EXPECT_TRUE(a.empty());
}

TEST_F(StringTest, ErasingPrefixMovesStartOnly) {
  CMfcString a("0123456789");
  const CMfcStringRep* rep = a.rep();
  a.erase(0, 2);
  EXPECT_EQ(a.rep(), rep);
  EXPECT_EQ(a.start(), 2u);
  EXPECT_EQ(S(a), "23456789");
  a.erase(3, CMfcString::npos);
  EXPECT_EQ(S(a), "234");
  CMfcString b("abcdef");
  b.erase(1, 2);
  EXPECT_EQ(S(b), "adef");
}

TEST_F(StringTest, EditsInPlaceKeepContent) {
  struct Case {
    const char* init;
    uint32_t erasePrefix;
    uint32_t pos, len1;
    const char* src;
    const char* want;
  } cases[] = {
      {"abcdefgh", 0, 2, 3, "X", "abXfgh"},          // shrinking
      {"abcdefgh", 0, 2, 1, "XYZ", "abXYZdefgh"},    // room after the end
      {"abcdefghij", 4, 1, 0, "XY", "eXYfghij"},     // room before the start
      {"abcdefgh", 0, 8, 0, "tail", "abcdefghtail"}, // append
      {"abcdefgh", 0, 0, 8, "", ""},                 // replace all by nothing
  };
  for (const auto& c : cases) {
    CMfcString s(c.init);
    s.erase(0, c.erasePrefix);
    s.replace(c.pos, c.len1, c.src);
    EXPECT_EQ(S(s), c.want) << c.init << " " << c.src;
    EXPECT_EQ(std::strlen(s.c_str()), s.length());
  }
  // Growing into the room before the start of a full buffer.
  CMfcString big(31, 'a');
  big.erase(0, 5);
  const CMfcStringRep* rep = big.rep();
  big.insert(3, "XYZ");
  EXPECT_EQ(big.rep(), rep);
  EXPECT_EQ(S(big), std::string(3, 'a') + "XYZ" + std::string(23, 'a'));
}

TEST_F(StringTest, SelfReferentialEdits) {
  CMfcString a("abc");
  a.append(a);
  EXPECT_EQ(S(a), "abcabc");
  a.insert(1, a, 3, 2);
  EXPECT_EQ(S(a), "aabbcabc");
}

TEST_F(StringTest, CapacityRule) {
  EXPECT_EQ(CMfcString::CapacityFor(31), 32u);
  EXPECT_EQ(CMfcString::CapacityFor(32), 64u);
  EXPECT_EQ(CMfcString::CapacityFor(16382), 16384u);
  EXPECT_EQ(CMfcString::CapacityFor(16383), 32768u);
  EXPECT_EQ(CMfcString::CapacityFor(32767), 49152u);
  EXPECT_EQ(CMfcString::CapacityFor(32767 - 100), 32768u + 1024u - 100u);
}

TEST_F(StringTest, Searches) {
  CMfcString t("abc");
  EXPECT_EQ(t.find("bc"), 1u);
  EXPECT_EQ(CMfcString("ab").find("abc"), CMfcString::npos);
  EXPECT_EQ(t.find_first_of("", 1), 1u);
  EXPECT_EQ(t.find_first_not_of("", 1), CMfcString::npos);
  EXPECT_EQ(t.rfind('a'), 0u);
  EXPECT_EQ(CMfcString().rfind('a'), CMfcString::npos);
  EXPECT_EQ(CMfcString("a.b.c").rfind(".", CMfcString::npos), 3u);
  EXPECT_EQ(CMfcString("xxaxx").find_last_not_of("x"), 2u);
  CMfcString bin("a\0b\0c", 5);
  EXPECT_EQ(bin.length(), 5u);
  EXPECT_EQ(bin.find('c'), 4u);
  EXPECT_EQ(bin.find(CMfcString("\0c", 2)), 3u);
}

TEST_F(StringTest, AtAndCStr) {
  const CMfcString t("abc");
  EXPECT_EQ(*t.at(3), '\0');
  EXPECT_EQ(t.at(4), t.data());
  CMfcString shared(t);
  const char* p = shared.c_str();  // shared buffer: copied first
  EXPECT_NE(p, t.data());
  EXPECT_STREQ(p, "abc");
}

TEST_F(StringTest, ComparisonsSignedAndUnsigned) {
  CMfcString hi("\x80"), lo("a");
  EXPECT_GT(hi.compare(lo), 0);
  EXPECT_LT(Compare(hi, lo), 0);
  EXPECT_TRUE(hi < lo);
  EXPECT_EQ(CompareNoCase(CMfcString("Content-Type"), "content-type"), 0);
  EXPECT_NE(CompareNoCase(CMfcString("Content-Typ"), "content-type"), 0);
  EXPECT_TRUE(CMfcString("a\0b", 3) != CMfcString("a\0c", 3));
}

TEST_F(StringTest, ResizeTrimCaseBuffers) {
  CMfcString a("abc");
  a.resize(5);
  EXPECT_EQ(a.length(), 5u);
  EXPECT_EQ(a.data()[4], '\0');
  a.resize(1);
  EXPECT_EQ(S(a), "a");
  CMfcString b("  \t x y \r\n");
  b.Trim();
  EXPECT_EQ(S(b), "x y");
  CMfcString c("MiXeD");
  CMfcString d(c);
  d.ToLower();
  EXPECT_EQ(S(c), "MiXeD");
  EXPECT_EQ(S(d), "mixed");
  char* arr;
  uint32_t cap, start, len;
  d.ReleaseBuffer(&arr, &cap, &start, &len);
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(std::string(arr + start, len), "mixed");
  CMfcString e(arr, cap, start, len);
  EXPECT_EQ(S(e), "mixed");
  EXPECT_EQ(S(CMfcString::FromNumber(-42)), "-42");
  char buf[4] = {'.', '.', '.', '.'};
  EXPECT_EQ(CMfcString("abcdef").CopyTo(buf, 4, 1), 3u);
  EXPECT_EQ(std::string(buf, 4), ".abc");
  EXPECT_EQ(CMfcString("abc").CopyTo(buf, 4, 4), 0u);
}

TEST_F(StringTest, WriteToFile) {
  auto path = (m_root / "out.txt").string();
  CMfcString t("line\r\n\0x", 8);
  ASSERT_TRUE(t.WriteToFile(path.c_str(), "wb"));
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[16];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), std::string("line\r\n\0x", 8));
  EXPECT_FALSE(t.WriteToFile((m_root / "no/such/dir").string().c_str()));
}

TEST_F(StringTest, SharedCopiesAcrossThreads) {
  // Each thread copies, substrings and edits its own copies of one buffer.
  CMfcString base(std::string(1000, 'x').c_str());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&base] {
      for (int i = 0; i < 2000; ++i) {
        CMfcString c(base);
        CMfcString s = c.substr(10, 20);
        s.append("y");
        if (s.length() != 21) std::abort();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(base.length(), 1000u);
  EXPECT_FALSE(base.IsShared());
}

}  // namespace
}  // namespace velmoran::mime::testing

namespace velmoran::mime::testing {
namespace {

class StringBufferTest : public MimeTest {};

// A buffer handed over with no spare byte still gives a terminated view.
TEST_F(StringBufferTest, TakenBufferWithoutRoomForTheTerminator) {
  char* buf = new char[3];
  std::memcpy(buf, "abc", 3);
  CMfcString s(buf, 3, 0, 3);
  EXPECT_STREQ("abc", s.c_str());
  s[1] = 'X';
  EXPECT_STREQ("aXc", s.c_str());
}

}  // namespace
}  // namespace velmoran::mime::testing
