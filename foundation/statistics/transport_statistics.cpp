#include "foundation/statistics/transport_statistics.h"

#include <chrono>

#include "platform/bytes.h"
#include "platform/text.h"
#include "platform/timers/clock.h"

namespace {

constexpr int64_t kEpochDifference = 116444736000000000LL;  // 1601 to 1970 in 100 ns
constexpr int64_t kUnitsPerSecond = 10000000LL;
constexpr size_t kTransportStatisticsInfectionUnits = 128;

}  // namespace

uint32_t& TransportCounter(tagTRANSPORT_STATISTICS& s, size_t index) {
  uint32_t* counters[] = {&s.NumProcessedMessages,       &s.NumInfectedMessages,   &s.NumHighVirusRiskMessages,
                          &s.NumMediumVirusRiskMessages, &s.NumGraywareMessages,   &s.NumSuspiciousMessages,
                          &s.NumStrippedAttachments,     &s.NumSpamMessages,       &s.NumBannedMessages};
  return *counters[index < 9 ? index : 8];
}

bool ReadTransportStatistics(const uint8_t* data, size_t size, tagTRANSPORT_STATISTICS& out) {
  if (!data || size < kTransportStatisticsSize) return false;
  tagTRANSPORT_STATISTICS s;
  for (size_t i = 0; i < 9; ++i) TransportCounter(s, i) = plat::LoadU32le(data + 4 * i);
  s.LastResetStatistics = static_cast<int64_t>(plat::LoadU64le(data + kTransportStatisticsOffsetReset));
  s.LastInfectionTime = static_cast<int64_t>(plat::LoadU64le(data + kTransportStatisticsOffsetInfectionTime));
  for (size_t i = 0; i < kTransportStatisticsInfectionUnits; ++i) {
    const uint8_t* p = data + kTransportStatisticsOffsetInfection + 2 * i;
    s.LastInfection[i] = static_cast<char16_t>(plat::LoadU16le(p));
  }
  s.LastInfection[kTransportStatisticsInfectionUnits - 1] = 0;
  out = s;
  return true;
}

void WriteTransportStatistics(const tagTRANSPORT_STATISTICS& in, uint8_t (&out)[kTransportStatisticsSize]) {
  tagTRANSPORT_STATISTICS copy = in;
  for (size_t i = 0; i < 9; ++i) plat::StoreU32le(out + 4 * i, TransportCounter(copy, i));
  plat::StoreU64le(out + kTransportStatisticsOffsetReset, static_cast<uint64_t>(in.LastResetStatistics));
  plat::StoreU64le(out + kTransportStatisticsOffsetInfectionTime, static_cast<uint64_t>(in.LastInfectionTime));
  for (size_t i = 0; i < kTransportStatisticsInfectionUnits; ++i) {
    plat::StoreU16le(out + kTransportStatisticsOffsetInfection + 2 * i, static_cast<uint16_t>(in.LastInfection[i]));
  }
}

std::string TransportInfectionText(const tagTRANSPORT_STATISTICS& s) {
  size_t n = 0;
  while (n < kTransportStatisticsInfectionUnits && s.LastInfection[n] != 0) ++n;
  return plat::Utf16ToUtf8(std::u16string_view(s.LastInfection, n));
}

void SetTransportInfectionText(tagTRANSPORT_STATISTICS& s, const std::string& text) {
  std::u16string units = plat::Utf8ToUtf16(text);
  if (units.size() > kTransportStatisticsInfectionUnits - 1) {
    units.resize(kTransportStatisticsInfectionUnits - 1);
    // Do not leave half of a surrogate pair at the end.
    if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  }
  std::fill(std::begin(s.LastInfection), std::end(s.LastInfection), u'\0');
  std::copy(units.begin(), units.end(), s.LastInfection);
}

int64_t NvSecondsToFileTime(uint32_t seconds) {
  return seconds == 0 ? 0 : static_cast<int64_t>(seconds) * kUnitsPerSecond + kEpochDifference;
}

uint32_t NvFileTimeToSeconds(int64_t fileTime) {
  if (fileTime == 0) return 0;
  return static_cast<uint32_t>((fileTime - kEpochDifference) / kUnitsPerSecond);
}

int64_t NvFileTimeNow() {
  auto since = std::chrono::duration_cast<std::chrono::microseconds>(plat::WallNow().time_since_epoch()).count();
  return static_cast<int64_t>(since) * 10 + kEpochDifference;
}
