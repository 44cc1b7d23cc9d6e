#pragma once
// The transport statistics record that the managed transport agent hands
// over: in memory a plain struct, on the wire (308 bytes, 4-byte packing,
// little-endian) read and written field by field at fixed offsets.
#include <cstddef>
#include <cstdint>
#include <string>

struct tagTRANSPORT_STATISTICS {
  uint32_t NumProcessedMessages = 0;
  uint32_t NumInfectedMessages = 0;
  uint32_t NumHighVirusRiskMessages = 0;
  uint32_t NumMediumVirusRiskMessages = 0;
  uint32_t NumGraywareMessages = 0;
  uint32_t NumSuspiciousMessages = 0;
  uint32_t NumStrippedAttachments = 0;
  uint32_t NumSpamMessages = 0;
  uint32_t NumBannedMessages = 0;
  int64_t LastResetStatistics = 0;  // file time (100 ns since 1601-01-01 UTC)
  int64_t LastInfectionTime = 0;    // file time
  char16_t LastInfection[128] = {};  // zero-terminated
};
using TRANSPORT_STATISTICS = tagTRANSPORT_STATISTICS;

constexpr size_t kTransportStatisticsSize = 308;
constexpr size_t kTransportStatisticsOffsetReset = 36;
constexpr size_t kTransportStatisticsOffsetInfectionTime = 44;
constexpr size_t kTransportStatisticsOffsetInfection = 52;

// Reads a record from its wire form; false when fewer than 308 bytes are
// given. The last text unit is forced to zero.
bool ReadTransportStatistics(const uint8_t* data, size_t size, tagTRANSPORT_STATISTICS& out);
void WriteTransportStatistics(const tagTRANSPORT_STATISTICS& in, uint8_t (&out)[kTransportStatisticsSize]);

// The nine counters by index 0..8, in record order.
uint32_t& TransportCounter(tagTRANSPORT_STATISTICS& s, size_t index);

// LastInfection as UTF-8 and back (cut to 127 units).
std::string TransportInfectionText(const tagTRANSPORT_STATISTICS& s);
void SetTransportInfectionText(tagTRANSPORT_STATISTICS& s, const std::string& text);

// Seconds since 1970 (UTC) and file times; zero stays zero both ways.
int64_t NvSecondsToFileTime(uint32_t seconds);
uint32_t NvFileTimeToSeconds(int64_t fileTime);
// The current system time as a file time (platform clock).
int64_t NvFileTimeNow();
