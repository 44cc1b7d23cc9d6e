#pragma once
// Little-endian fields written and read one by one, and a bounds-checked
// reader over a byte range that it does not own. A read past the end sets
// the reader's failed state and returns zeros; nothing is read out of range.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace plat::com {

inline void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadLe64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadLe32(p)) | (static_cast<uint64_t>(LoadLe32(p + 4)) << 32);
}

inline void AppendLe32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  StoreLe32(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void AppendLe64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  StoreLe64(b, v);
  out.insert(out.end(), b, b + 8);
}

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

  bool Ok() const { return m_ok; }
  bool AtEnd() const { return m_ok && m_pos == m_size; }
  size_t Remaining() const { return m_ok ? m_size - m_pos : 0; }

  uint8_t U8() {
    const uint8_t* p = Take(1);
    return p != nullptr ? p[0] : 0;
  }
  uint32_t U32() {
    const uint8_t* p = Take(4);
    return p != nullptr ? LoadLe32(p) : 0;
  }
  uint64_t U64() {
    const uint8_t* p = Take(8);
    return p != nullptr ? LoadLe64(p) : 0;
  }
  // The next `n` bytes in place, or null (and failed) when fewer remain.
  const uint8_t* Take(size_t n) {
    if (!m_ok || n > m_size - m_pos) {
      m_ok = false;
      return nullptr;
    }
    const uint8_t* p = m_data + m_pos;
    m_pos += n;
    return p;
  }
  // The next byte without consuming it; -1 at the end.
  int Peek() const { return m_ok && m_pos < m_size ? m_data[m_pos] : -1; }
  void Fail() { m_ok = false; }

 private:
  const uint8_t* m_data = nullptr;
  size_t m_size = 0;
  size_t m_pos = 0;
  bool m_ok = true;
};

}  // namespace plat::com
