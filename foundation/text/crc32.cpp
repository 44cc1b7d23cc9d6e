#include "foundation/text/crc32.h"

#include <array>

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i << 24;
    for (int bit = 0; bit < 8; ++bit) v = (v & 0x80000000u) != 0 ? (v << 1) ^ kPolynomial : v << 1;
    table[i] = v;
  }
  return table;
}

// Built at compile time, so threads never race to fill it.
constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t NvCrc32Update(const void* data, size_t length, uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ kTable[((crc >> 24) ^ p[i]) & 0xFFu];
  return crc;
}
