// The PBAG record byte for byte, the reader's checks, growth and walking.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/bytes.h"
#include "quarantine-client/property_bag.h"

namespace {

std::vector<uint8_t> Bytes(const CPropertyBag& bag) {
  const uint8_t* p = bag.GetBag();
  return std::vector<uint8_t>(p, p + bag.GetSize());
}

const std::vector<uint8_t> kEmptyBag = {0x50, 0x42, 0x41, 0x47, 0x21, 0x54, 0x9C, 0x09, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST(PropertyBag, Vectors) {
  CPropertyBag empty;
  EXPECT_EQ(Bytes(empty), kEmptyBag);
  EXPECT_EQ(CPropertyBag::CalcCrc(kEmptyBag.data()), 0x099C5421u);

  CPropertyBag typed;
  typed.SetType(0xCCCCCCCC);
  ASSERT_TRUE(typed.AddDword(0x2001, 300));
  const std::vector<uint8_t> expected = {0x50, 0x42, 0x41, 0x47, 0x7C, 0x70, 0x2A, 0x78, 0xCC, 0xCC, 0xCC,
                                         0xCC, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x20,
                                         0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00};
  EXPECT_EQ(Bytes(typed), expected);

  // Wide strings: UTF-16LE with the terminating zero unit (a pair for U+1F600);
  // a null string is the empty one; 8-bit strings keep their zero byte.
  CPropertyBag strings;
  ASSERT_TRUE(strings.AddStringW(1, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  ASSERT_TRUE(strings.AddStringW(2, static_cast<const char*>(nullptr)));
  ASSERT_TRUE(strings.AddStringA(3, "ab"));
  uint32_t id = 0, size = 0;
  const uint8_t* v = strings.GetFirst(id, size);
  const uint8_t wide[] = {0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00};
  ASSERT_EQ(size, sizeof wide);
  EXPECT_EQ(0, memcmp(v, wide, sizeof wide));
  EXPECT_EQ(CPropertyBag::StringW(v, size), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  v = strings.GetNext(id, size);
  EXPECT_EQ(id, 2u);
  ASSERT_EQ(size, 2u);
  EXPECT_EQ(v[0] | v[1], 0);
  v = strings.GetNext(id, size);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(0, memcmp(v, "ab", 3));
  EXPECT_EQ(strings.GetSize(), 20u + (8 + 10) + (8 + 2) + (8 + 3));
}

TEST(PropertyBag, WithoutBufferReadsAsTheEmptyBag) {
  CPropertyBag bag;
  bag.AddDword(1, 2);
  bag.Free();
  EXPECT_EQ(bag.GetSize(), 20u);
  EXPECT_EQ(bag.GetCount(), 0);
  EXPECT_EQ(bag.GetType(), -1);
  EXPECT_EQ(Bytes(bag), kEmptyBag);
  bag.SetType(5);  // ignored without a buffer
  EXPECT_EQ(bag.GetType(), -1);
  CPropertyBag copy(bag);
  EXPECT_FALSE(copy.isError());
  EXPECT_EQ(Bytes(copy), kEmptyBag);
}

TEST(PropertyBag, AssignBagChecksInOrder) {
  CPropertyBag source;
  source.SetType(7);
  source.AddStringW(0x2000, "name");
  source.AddDword(0x2003, 1234);
  const std::vector<uint8_t> good = Bytes(source);

  CPropertyBag bag;
  EXPECT_FALSE(bag.AssignBag(nullptr, 20));
  EXPECT_TRUE(bag.isError());
  EXPECT_FALSE(bag.AssignBag(good.data(), 19));
  std::vector<uint8_t> magic = good;
  magic[0] = 'Q';
  EXPECT_FALSE(bag.AssignBag(magic.data(), static_cast<uint32_t>(magic.size())));
  EXPECT_FALSE(bag.AssignBag(good.data(), static_cast<uint32_t>(good.size() - 1)));  // data runs past the size
  // One changed byte anywhere from offset 8 on fails the CRC.
  for (size_t i = 8; i < good.size(); ++i) {
    std::vector<uint8_t> flipped = good;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(bag.AssignBag(flipped.data(), static_cast<uint32_t>(flipped.size()))) << i;
    EXPECT_TRUE(bag.isError());
    EXPECT_EQ(Bytes(bag), kEmptyBag) << i;  // a rejected record leaves an empty bag
  }
  // Extra bytes after the record are accepted and dropped.
  std::vector<uint8_t> longer = good;
  longer.insert(longer.end(), {1, 2, 3});
  ASSERT_TRUE(bag.AssignBag(longer.data(), static_cast<uint32_t>(longer.size())));
  EXPECT_FALSE(bag.isError());
  EXPECT_EQ(Bytes(bag), good);
  EXPECT_EQ(bag.GetType(), 7);
  EXPECT_EQ(bag.GetCount(), 2);
}

TEST(PropertyBag, GrowsBeforeARecordFillsTheBuffer) {
  CPropertyBag bag;
  // 20 + (4068 + 8) = 4096: exactly the first buffer, which counts as full.
  std::vector<uint8_t> value(4068, 0xAB);
  ASSERT_TRUE(bag.AddProperty(9, value.data(), static_cast<uint32_t>(value.size())));
  ASSERT_TRUE(bag.AddDword(10, 1));
  uint32_t id = 0, size = 0;
  const uint8_t* v = bag.GetFirst(id, size);
  ASSERT_EQ(size, value.size());
  EXPECT_EQ(0, memcmp(v, value.data(), size));
  EXPECT_NE(bag.GetNext(id, size), nullptr);
  EXPECT_EQ(id, 10u);
  // Many small records across several growths keep their order.
  for (uint32_t i = 0; i < 2000; ++i) ASSERT_TRUE(bag.AddDword(100 + i, i));
  CPropertyBag copy(bag);
  EXPECT_EQ(Bytes(copy), Bytes(bag));
  EXPECT_EQ(copy.GetCount(), 2002);
  EXPECT_FALSE(bag.AddProperty(1, nullptr, 1));  // a null value with a size
  EXPECT_FALSE(bag.isError());
}

TEST(PropertyBag, WalkingFrontInsertsEmptyValuesAndTheEnd) {
  CPropertyBag bag;
  bag.AddDword(1, 11);
  bag.AddProperty(2, nullptr, 0);
  bag.AddDword(3, 33, true);
  uint32_t id = 0, size = 0;
  std::vector<uint32_t> ids;
  for (const uint8_t* v = bag.GetFirst(id, size); v != nullptr; v = bag.GetNext(id, size)) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 1, 2}));
  // The empty value points where its value would begin: the end of the data.
  bag.GetFirst(id, size);
  bag.GetNext(id, size);
  const uint8_t* empty = bag.GetNext(id, size);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(empty, bag.GetBag() + bag.GetSize());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bag.GetNext(id, size), nullptr);
    EXPECT_EQ(id, CPropertyBag::kEndId);
    EXPECT_EQ(size, 0u);
  }

  // A record whose size runs past the data (with a valid CRC) ends the walk.
  std::vector<uint8_t> bad = Bytes(bag);
  bad[20 + 4] = 0xFF;
  plat::StoreU32le(&bad[4], CPropertyBag::CalcCrc(bad.data()));
  CPropertyBag loaded;
  ASSERT_TRUE(loaded.AssignBag(bad.data(), static_cast<uint32_t>(bad.size())));
  EXPECT_EQ(loaded.GetFirst(id, size), nullptr);
  EXPECT_EQ(id, CPropertyBag::kEndId);
}

TEST(PropertyBag, CopiesAndAssignment) {
  CPropertyBag a;
  a.SetType(0x33333333);
  a.AddStringW(0x1000, "x");
  CPropertyBag b;
  b.AddDword(1, 1);
  b = a;
  EXPECT_EQ(Bytes(b), Bytes(a));
  const CPropertyBag& same = b;
  b = same;  // self-assignment keeps the contents
  EXPECT_EQ(Bytes(b), Bytes(a));
  CPropertyBag c(a.GetBag(), a.GetSize());
  EXPECT_EQ(Bytes(c), Bytes(a));
  // Init empties a filled bag in place.
  c.Init();
  EXPECT_EQ(Bytes(c), kEmptyBag);
}

}  // namespace
