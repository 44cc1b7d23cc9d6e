// The 308-byte transport statistics record read field by field.
#include "foundation/statistics/transport_statistics.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/text.h"

TEST(TransportStatistics, FieldsAreReadAtTheirOffsets) {
  uint8_t wire[kTransportStatisticsSize];
  for (size_t i = 0; i < sizeof(wire); ++i) wire[i] = 0;
  for (uint32_t i = 0; i < 9; ++i) {
    wire[4 * i] = static_cast<uint8_t>(i + 1);
    wire[4 * i + 3] = 0x80;  // high byte: counters are unsigned
  }
  // LastResetStatistics at 36 and LastInfectionTime at 44, not 8-aligned.
  const uint8_t reset[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t infection[8] = {0x10, 0, 0, 0, 0, 0, 0, 0x01};
  std::memcpy(wire + 36, reset, 8);
  std::memcpy(wire + 44, infection, 8);
  const char16_t name[] = u"EICAR-\u00e9";
  for (size_t i = 0; name[i]; ++i) {
    wire[52 + 2 * i] = static_cast<uint8_t>(name[i]);
    wire[53 + 2 * i] = static_cast<uint8_t>(name[i] >> 8);
  }
  tagTRANSPORT_STATISTICS s;
  ASSERT_TRUE(ReadTransportStatistics(wire, sizeof(wire), s));
  EXPECT_EQ(s.NumProcessedMessages, 0x80000001u);
  EXPECT_EQ(s.NumInfectedMessages, 0x80000002u);
  EXPECT_EQ(s.NumSpamMessages, 0x80000008u);
  EXPECT_EQ(s.NumBannedMessages, 0x80000009u);
  EXPECT_EQ(s.LastResetStatistics, 0x0807060504030201LL);
  EXPECT_EQ(s.LastInfectionTime, 0x0100000000000010LL);
  EXPECT_EQ(TransportInfectionText(s), "EICAR-\xC3\xA9");

  uint8_t back[kTransportStatisticsSize];
  WriteTransportStatistics(s, back);
  EXPECT_EQ(std::memcmp(back, wire, sizeof(wire)), 0);
  EXPECT_FALSE(ReadTransportStatistics(wire, 307, s));
  EXPECT_FALSE(ReadTransportStatistics(nullptr, 308, s));
}

TEST(TransportStatistics, InfectionTextIsAlwaysTerminated) {
  uint8_t wire[kTransportStatisticsSize];
  std::memset(wire, 'A', sizeof(wire));
  tagTRANSPORT_STATISTICS s;
  ASSERT_TRUE(ReadTransportStatistics(wire, sizeof(wire), s));
  EXPECT_EQ(plat::Utf8ToUtf16(TransportInfectionText(s)).size(), 127u);
  SetTransportInfectionText(s, std::string(300, 'x'));
  EXPECT_EQ(TransportInfectionText(s), std::string(127, 'x'));
}

TEST(TransportStatistics, TimesConvertBetweenSecondsAndFileTimes) {
  EXPECT_EQ(NvSecondsToFileTime(0), 0);
  EXPECT_EQ(NvFileTimeToSeconds(0), 0u);
  EXPECT_EQ(NvSecondsToFileTime(1), 116444736010000000LL);
  EXPECT_EQ(NvFileTimeToSeconds(116444736010000000LL), 1u);
  EXPECT_EQ(NvFileTimeToSeconds(NvSecondsToFileTime(1700000000u)), 1700000000u);
  EXPECT_EQ(NvFileTimeToSeconds(NvSecondsToFileTime(1700000000u) + 9999999), 1700000000u);
}
