#include "platform/bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Bytes, BothByteOrdersRoundTrip) {
  plat::ByteWriter w;
  w.u8(0x01);
  w.u16le(0x0302);
  w.u32le(0x07060504);
  w.u16be(0x0809);
  w.u32be(0x0A0B0C0D);
  w.u64le(0x15141312'11100F0Eull);
  w.raw("xy");
  const std::vector<uint8_t> expect = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                                       0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 'x',  'y'};
  ASSERT_EQ(w.bytes(), expect);

  plat::ByteReader r(expect);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16le(), 0x0302);
  EXPECT_EQ(r.u32le(), 0x07060504u);
  EXPECT_EQ(r.u16be(), 0x0809);
  EXPECT_EQ(r.u32be(), 0x0A0B0C0Du);
  EXPECT_EQ(r.u64le(), 0x15141312'11100F0Eull);
  EXPECT_EQ(r.left(), 2u);
  EXPECT_EQ(r.take(2)[1], 'y');
  EXPECT_TRUE(r.atEnd());
}

TEST(Bytes, ReadingPastTheEndFailsForGood) {
  const uint8_t three[] = {1, 2, 3};
  plat::ByteReader r(three, sizeof three);
  EXPECT_EQ(r.u16be(), 0x0102);
  EXPECT_EQ(r.u32le(), 0u);  // one byte left: zero, failed
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0);  // the byte that is left is not handed out any more
  EXPECT_EQ(r.left(), 0u);
  EXPECT_FALSE(r.atEnd());
  plat::ByteReader huge(three, sizeof three);
  EXPECT_EQ(huge.take(SIZE_MAX), nullptr);  // no overflow in the bounds check
  EXPECT_FALSE(huge.ok());
}

TEST(Bytes, FixedPositions) {
  uint8_t b[8] = {};
  plat::StoreU32be(b, 0x01020304);
  plat::StoreU16le(b + 4, 0x0605);
  EXPECT_EQ(plat::LoadU32le(b), 0x04030201u);
  EXPECT_EQ(plat::LoadU16be(b + 4), 0x0506);
}

}  // namespace
