#pragma once
// Field-by-field encoding of binary records (wire messages, stored records):
// ByteWriter appends numbers in little- or big-endian order to a byte vector
// it owns; ByteReader takes them from bytes it does not own, bounds-checked:
// a read past the end returns zero and leaves the reader failed for good, so
// a decoder checks ok() once at the end. The Load/Store functions read and
// write one number at a fixed position of a buffer the caller has sized.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

inline uint16_t LoadU16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint16_t LoadU16be(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t LoadU32le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint32_t LoadU32be(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint64_t LoadU64le(const uint8_t* p) { return uint64_t{LoadU32le(p)} | uint64_t{LoadU32le(p + 4)} << 32; }

inline void StoreU16le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU16be(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreU32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreU32be(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void StoreU64le(uint8_t* p, uint64_t v) {
  StoreU32le(p, static_cast<uint32_t>(v));
  StoreU32le(p + 4, static_cast<uint32_t>(v >> 32));
}

class ByteWriter {
 public:
  ByteWriter() = default;
  // Continues after bytes already there (a header to fill in later).
  explicit ByteWriter(std::vector<uint8_t> start) : m_b(std::move(start)) {}

  std::vector<uint8_t>& bytes() { return m_b; }
  const std::vector<uint8_t>& bytes() const { return m_b; }
  std::vector<uint8_t> take() { return std::move(m_b); }
  size_t size() const { return m_b.size(); }

  void u8(uint8_t v) { m_b.push_back(v); }
  void u16le(uint16_t v) { put(v, 2, false); }
  void u32le(uint32_t v) { put(v, 4, false); }
  void u64le(uint64_t v) { put(v, 8, false); }
  void i32le(int32_t v) { u32le(static_cast<uint32_t>(v)); }
  void u16be(uint16_t v) { put(v, 2, true); }
  void u32be(uint32_t v) { put(v, 4, true); }
  void raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    m_b.insert(m_b.end(), c, c + n);
  }
  void raw(std::string_view s) { raw(s.data(), s.size()); }

 private:
  void put(uint64_t v, int bytes, bool bigEndian) {
    for (int i = 0; i < bytes; ++i) m_b.push_back(static_cast<uint8_t>(v >> (8 * (bigEndian ? bytes - 1 - i : i))));
  }
  std::vector<uint8_t> m_b;
};

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
  explicit ByteReader(std::span<const uint8_t> bytes) : ByteReader(bytes.data(), bytes.size()) {}

  bool ok() const { return m_ok; }
  // Bytes not read yet (0 once failed).
  size_t left() const { return m_ok ? m_n - m_pos : 0; }
  bool atEnd() const { return m_ok && m_pos == m_n; }
  size_t pos() const { return m_pos; }
  // The next byte without taking it; -1 at the end or once failed.
  int peek() const { return m_ok && m_pos < m_n ? m_p[m_pos] : -1; }

  uint8_t u8() { return need(1) ? m_p[m_pos++] : 0; }
  uint16_t u16le() { return need(2) ? advance(LoadU16le(m_p + m_pos), 2) : 0; }
  uint32_t u32le() { return need(4) ? advance(LoadU32le(m_p + m_pos), 4) : 0; }
  uint64_t u64le() { return need(8) ? advance(LoadU64le(m_p + m_pos), 8) : 0; }
  int32_t i32le() { return static_cast<int32_t>(u32le()); }
  uint16_t u16be() { return need(2) ? advance(LoadU16be(m_p + m_pos), 2) : 0; }
  uint32_t u32be() { return need(4) ? advance(LoadU32be(m_p + m_pos), 4) : 0; }
  // The next n bytes (null, and failed, when fewer are left).
  const uint8_t* take(size_t n) { return need(n) ? advance(m_p + m_pos, n) : nullptr; }
  bool skip(size_t n) { return take(n) != nullptr; }
  // Marks the reader failed (a field that decodes but is not acceptable).
  bool fail() {
    m_ok = false;
    return false;
  }

 private:
  bool need(size_t n) {
    if (!m_ok || m_n - m_pos < n) m_ok = false;
    return m_ok;
  }
  template <class T>
  T advance(T value, size_t n) {
    m_pos += n;
    return value;
  }

  const uint8_t* m_p = nullptr;
  size_t m_n = 0;
  size_t m_pos = 0;
  bool m_ok = true;
};

}  // namespace plat
