// The broker's packs: the create record's bytes, refused status packs, the
// byte array's bounds and round trips of status records.
#include "ondemand/report/nrb_pack.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/bytes.h"

namespace velmoran::ods {
namespace {

std::vector<uint8_t> Bytes(const CArArr& a) {
  const auto* p = reinterpret_cast<const uint8_t*>(a.GetData());
  return p ? std::vector<uint8_t>(p, p + a.GetCount()) : std::vector<uint8_t>{};
}

// Items written by hand: (type, value bytes).
struct Raw {
  plat::ByteWriter w;
  Raw& Item(uint32_t type, std::initializer_list<uint8_t> value) {
    w.u32le(type);
    for (uint8_t b : value) w.u8(b);
    return *this;
  }
  Raw& U16(uint32_t type, uint16_t v) { return Item(type, {uint8_t(v), uint8_t(v >> 8)}); }
  Raw& U32(uint32_t type, uint32_t v) { return Item(type, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
  Raw& Str(uint32_t length, const std::string& bytes) {
    w.u32le(3);
    w.u32le(length);
    w.raw(bytes);
    return *this;
  }
};

Raw GoodStatus() {
  Raw r;
  r.U16(7, 278).U32(11, 5).U32(8, 0).U32(8, 8).Str(6, std::string("a.htm\0", 6)).U32(11, 1234);
  return r;
}

bool Unpack(const std::vector<uint8_t>& bytes, NrbTaskStatusRecord& out, bool* tooLong = nullptr) {
  CNrbTaskInfo info;
  info.Load(bytes.data(), bytes.size());
  return info.Unpack(out, tooLong);
}

TEST(NrbPack, CreateRecordBytes) {
  NrbTaskCreateRecord record;
  record.path = "/srv/r.htm";
  CNrbPackInfo pack;
  ASSERT_TRUE(pack.Pack(record));
  Raw expected;
  expected.U16(7, 26).Str(11, std::string("/srv/r.htm\0", 11)).U16(7, 1).U16(7, 7).U16(7, 0).U32(8, 0).U32(11, 0).U16(7, 1);
  EXPECT_EQ(Bytes(pack), expected.w.bytes());
  record.size = 40;  // only 34 is sent as 26
  ASSERT_TRUE(pack.Pack(record));
  EXPECT_EQ(Bytes(pack)[4], 40);
}

TEST(NrbPack, GoodStatusUnpacks) {
  NrbTaskStatusRecord s;
  ASSERT_TRUE(Unpack(GoodStatus().w.bytes(), s));
  EXPECT_EQ(s.size, 278);
  EXPECT_EQ(s.taskId, 5u);
  EXPECT_EQ(s.lastEvent, 8u);
  EXPECT_STREQ(s.fileName, "a.htm");
  EXPECT_EQ(s.bytesCopied, 1234u);
}

TEST(NrbPack, RefusedStatusPacks) {
  const std::vector<uint8_t> good = GoodStatus().w.bytes();
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  Raw wrongType, noZero, pastEnd, type15, blob2, nullName;
  wrongType.U16(7, 278).U32(8, 5).U32(8, 0).U32(8, 8).Str(2, std::string("a\0", 2)).U32(11, 1);
  noZero.U16(7, 278).U32(11, 5).U32(8, 0).U32(8, 8).Str(3, "abc").U32(11, 1);
  pastEnd.U16(7, 278).U32(11, 5).U32(8, 0).U32(8, 8).Str(4000, std::string("a\0", 2));
  type15.U16(7, 278).U32(11, 5).U32(8, 0).Item(15, {1, 2, 3, 4}).Str(2, std::string("a\0", 2)).U32(11, 1);
  blob2.U16(7, 278).U32(11, 5).U32(8, 0).U32(14, 2).Str(2, std::string("a\0", 2)).U32(11, 1);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"second item type 8 instead of 11", wrongType.w.bytes()},
      {"missing last item", cut(good.size() - 8)},
      {"last item cut", cut(good.size() - 2)},
      {"string without its zero", noZero.w.bytes()},
      {"string length past the end", pastEnd.w.bytes()},
      {"type 15", type15.w.bytes()},
      {"blob length 2", blob2.w.bytes()},
      {"empty", {}},
      {"type cut", cut(2)},
  };
  for (const auto& c : cases) {
    NrbTaskStatusRecord s;
    s.taskId = 99;
    EXPECT_FALSE(Unpack(c.bytes, s)) << c.name;
    EXPECT_EQ(s.taskId, 99u) << c.name;  // the record is not touched
  }
  // A null string is no failure: the name stays empty.
  nullName.U16(7, 278).U32(11, 5).U32(8, 0).U32(8, 11).Str(0, "").U32(11, 0);
  NrbTaskStatusRecord s;
  EXPECT_TRUE(Unpack(nullName.w.bytes(), s));
  EXPECT_STREQ(s.fileName, "");
}

TEST(NrbPack, OverlongNameIsRefusedNotCopied) {
  NrbTaskStatusRecord s;
  s.lastEvent = kNrbEventDone;
  const std::string name(300, 'x');
  const auto bytes = PackStatusRecord(s, name);
  bool tooLong = false;
  ASSERT_TRUE(Unpack(bytes, s, &tooLong));
  EXPECT_TRUE(tooLong);
  EXPECT_STREQ(s.fileName, "");
  ASSERT_TRUE(Unpack(PackStatusRecord(s, std::string(259, 'y')), s, &tooLong));
  EXPECT_FALSE(tooLong);
  EXPECT_EQ(std::string(s.fileName), std::string(259, 'y'));
}

TEST(NrbPack, RoundTripOfRandomRecords) {
  std::mt19937 rng(51);
  for (int i = 0; i < 200; ++i) {
    NrbTaskStatusRecord in;
    in.size = static_cast<uint16_t>(rng());
    in.taskId = rng();
    in.status = rng();
    in.lastEvent = rng();
    in.bytesCopied = rng();
    std::string name(rng() % 260, '\0');
    for (char& c : name) c = static_cast<char>(1 + rng() % 255);
    NrbTaskStatusRecord out;
    ASSERT_TRUE(Unpack(PackStatusRecord(in, name), out));
    EXPECT_EQ(out.size, in.size);
    EXPECT_EQ(out.taskId, in.taskId);
    EXPECT_EQ(out.status, in.status);
    EXPECT_EQ(out.lastEvent, in.lastEvent);
    EXPECT_EQ(out.bytesCopied, in.bytesCopied);
    EXPECT_EQ(std::string(out.fileName), name);
    // The 278-byte record form keeps every field too.
    NrbTaskStatusRecord decoded;
    ASSERT_TRUE(NrbTaskStatusRecord::Decode(out.Encode().data(), kNrbStatusRecordSize, decoded));
    EXPECT_EQ(decoded.Encode(), out.Encode());
  }
}

TEST(NrbPack, ByteArrayBounds) {
  EXPECT_THROW(CArArr(0), eaerrcode);
  CArArr a(4);
  for (char c : std::string("abcdef")) a.Add(c);
  EXPECT_EQ(a.GetCount(), 6);
  char out[4] = {};
  EXPECT_TRUE(a.GetBytes(2, out, 4));
  EXPECT_EQ(std::string(out, 4), "cdef");
  EXPECT_FALSE(a.GetBytes(3, out, 4));
  EXPECT_FALSE(a.GetBytes(-1, out, 1));
  EXPECT_FALSE(a.GetBytes(6, out, 0));
  EXPECT_THROW(a.ElementAt(6), eaerrcode);
  EXPECT_FALSE(a.RemoveAt(4, 3));  // beyond the count: refused, nothing moved
  EXPECT_FALSE(a.RemoveAt(6, 0));
  EXPECT_FALSE(a.RemoveAt(-1, 1));
  EXPECT_EQ(Bytes(a), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}));
  EXPECT_TRUE(a.RemoveAt(1, 2));
  EXPECT_EQ(a.InsertAt('X', 0xFFFFFFFFu), 4);
  EXPECT_EQ(a.InsertAt('Y', 0), 0);
  EXPECT_FALSE(a.SetBytes("zz", 2, 5));
  EXPECT_TRUE(a.SetBytes("zz", 2, 4));
  EXPECT_FALSE(a.SetAt('q', 6));
  EXPECT_EQ(Bytes(a), (std::vector<uint8_t>{'Y', 'a', 'd', 'e', 'z', 'z'}));
  EXPECT_THROW(a.Insert("x", 1, 7), eaerrcode);
  EXPECT_THROW(a.SetSize(-1), eaerrcode);
  EXPECT_FALSE(a.SetGrowBy(0));
  a.RemoveAll();
  EXPECT_EQ(a.GetData(), nullptr);
  EXPECT_GE(a.GetCapacity(), 6);
}

}  // namespace
}  // namespace velmoran::ods
