#pragma once
// Little-endian field writer and bounds-checked reader for the agent's wire
// records. Every multi-byte value is written and read byte by byte.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace nvma_wire {

class Writer {
 public:
  std::vector<uint8_t>& bytes() { return m_b; }
  void u8(uint8_t v) { m_b.push_back(v); }
  void u16(uint16_t v) {
    m_b.push_back(static_cast<uint8_t>(v));
    m_b.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) m_b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    m_b.insert(m_b.end(), c, c + n);
  }
  // 32-bit length, then the bytes.
  void blob(const void* p, size_t n) {
    u32(static_cast<uint32_t>(n));
    raw(p, n);
  }
  void str(std::string_view s) { blob(s.data(), s.size()); }

 private:
  std::vector<uint8_t> m_b;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
  bool ok() const { return m_ok; }
  size_t left() const { return m_ok ? m_n - m_pos : 0; }
  bool atEnd() const { return m_ok && m_pos == m_n; }
  size_t pos() const { return m_pos; }
  uint8_t u8() {
    if (!need(1)) return 0;
    return m_p[m_pos++];
  }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = static_cast<uint16_t>(m_p[m_pos] | (m_p[m_pos + 1] << 8));
    m_pos += 2;
    return v;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(m_p[m_pos + i]) << (8 * i);
    m_pos += 4;
    return v;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  // A length-prefixed field of at most `max` bytes.
  bool blob(std::vector<uint8_t>& out, size_t max) {
    uint32_t n = u32();
    if (!m_ok || n > max || !need(n)) return fail();
    out.assign(m_p + m_pos, m_p + m_pos + n);
    m_pos += n;
    return true;
  }
  bool str(std::string& out, size_t max) {
    uint32_t n = u32();
    if (!m_ok || n > max || !need(n)) return fail();
    out.assign(reinterpret_cast<const char*>(m_p + m_pos), n);
    m_pos += n;
    return true;
  }
  const uint8_t* take(size_t n) {
    if (!need(n)) return nullptr;
    const uint8_t* p = m_p + m_pos;
    m_pos += n;
    return p;
  }
  bool fail() {
    m_ok = false;
    return false;
  }

 private:
  bool need(size_t n) {
    if (!m_ok || m_n - m_pos < n) {
      m_ok = false;
      return false;
    }
    return true;
  }
  const uint8_t* m_p;
  size_t m_n;
  size_t m_pos = 0;
  bool m_ok = true;
};

inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace nvma_wire
