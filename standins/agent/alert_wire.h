#pragma once
// The alert record as it travels in message 0x24060000 (8-bit form): u16 size
// marker, source OID and source name (u32 length with NUL, bytes), u16 alert
// id, u16 severity, texts A and B, u16 argument count and the arguments,
// text C, u16 flag, texts D and E, and for the markers 78 and 46 a u32 extra
// value. A text of length 0 is absent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nvma_alert {

constexpr size_t kMaxAlertText = 64 * 1024;
constexpr uint16_t kMaxAlertArgs = 64;

struct WireAlert {
  uint16_t marker = 0;
  std::optional<std::string> sourceOid, sourceName;
  uint16_t alertId = 0;
  uint16_t severity = 0;
  std::optional<std::string> textA, textB;
  std::vector<std::optional<std::string>> args;
  std::optional<std::string> textC;
  uint16_t flag = 0;
  std::optional<std::string> textD, textE;
  uint32_t extra = 0;
};

// Whether records with this marker end with the u32 extra value.
inline bool MarkerHasExtra(uint16_t marker) { return marker == 78 || marker == 46; }

bool ParseWireAlert(const uint8_t* p, size_t n, WireAlert& out);
std::vector<uint8_t> EncodeWireAlert(const WireAlert& a);

}  // namespace nvma_alert
