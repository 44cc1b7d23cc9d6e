#pragma once
// GUIDs of classes, interfaces and applications.
//
// Text form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (registry keys; hex
// digits of either case are read, upper case is written). Wire form: 16
// bytes, Data1, Data2 and Data3 little-endian, then the 8 bytes of Data4 as
// they stand. Plain values; nothing is shared.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat::com {

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};
  friend constexpr bool operator==(const GUID&, const GUID&) = default;
};
using CLSID = GUID;
using IID = GUID;

constexpr size_t kGuidWireBytes = 16;

namespace detail {
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// `digits` hex digits of `text` from `pos`; nullopt when one is not a digit.
constexpr std::optional<uint32_t> HexField(std::string_view text, size_t pos, size_t digits) {
  uint32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    int d = HexValue(text[pos + i]);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}
}  // namespace detail

// The braced text form; nullopt for anything else.
constexpr std::optional<GUID> ParseGuid(std::string_view text) {
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-')
    return std::nullopt;
  GUID g;
  auto d1 = detail::HexField(text, 1, 8);
  auto d2 = detail::HexField(text, 10, 4);
  auto d3 = detail::HexField(text, 15, 4);
  if (!d1 || !d2 || !d3) return std::nullopt;
  g.Data1 = *d1;
  g.Data2 = static_cast<uint16_t>(*d2);
  g.Data3 = static_cast<uint16_t>(*d3);
  constexpr size_t kData4At[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) {
    auto b = detail::HexField(text, kData4At[i], 2);
    if (!b) return std::nullopt;
    g.Data4[i] = static_cast<uint8_t>(*b);
  }
  return g;
}

// A GUID constant from its text; a malformed text does not compile.
consteval GUID MakeGuid(std::string_view text) {
  auto g = ParseGuid(text);
  if (!g) throw "malformed GUID text";
  return *g;
}

std::string GuidToString(const GUID& g);
void GuidToWire(const GUID& g, uint8_t* out);
GUID GuidFromWire(const uint8_t* in);

}  // namespace plat::com
