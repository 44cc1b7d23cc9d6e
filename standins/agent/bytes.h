#pragma once
// The agent's wire records on the platform's byte reader and writer: numbers
// little-endian, blobs and texts as a 32-bit length followed by the bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"

namespace nvma_wire {

class Writer : public plat::ByteWriter {
 public:
  // 32-bit length, then the bytes.
  void blob(const void* p, size_t n) {
    u32le(static_cast<uint32_t>(n));
    raw(p, n);
  }
  void str(std::string_view s) { blob(s.data(), s.size()); }
};

class Reader : public plat::ByteReader {
 public:
  using plat::ByteReader::ByteReader;
  // A length-prefixed field of at most `max` bytes.
  bool blob(std::vector<uint8_t>& out, size_t max) {
    const uint8_t* p = field(max);
    if (p == nullptr) return false;
    out.assign(p, p + m_fieldSize);
    return true;
  }
  bool str(std::string& out, size_t max) {
    const uint8_t* p = field(max);
    if (p == nullptr) return false;
    out.assign(reinterpret_cast<const char*>(p), m_fieldSize);
    return true;
  }

 private:
  const uint8_t* field(size_t max) {
    m_fieldSize = u32le();
    if (!ok() || m_fieldSize > max) {
      fail();
      return nullptr;
    }
    return take(m_fieldSize);
  }
  size_t m_fieldSize = 0;
};

}  // namespace nvma_wire
