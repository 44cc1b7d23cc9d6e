#pragma once
// CPropertyBag: numbered properties kept in one buffer that is, byte for
// byte, a PBAG record (integers little-endian, no padding anywhere):
//
//   0   u32  magic "PBAG" (0x47414250)
//   4   u32  CRC-32 (polynomial 0x04C11DB7 from 0, no inversion) of bytes 8
//            to the end of the record
//   8   u32  bag type, 0xFFFFFFFF when never set
//   12  u32  count of property records
//   16  u32  data length: the bytes of all property records
//   20  ...  property records, each u32 id, u32 value size, the value bytes,
//            the next record right after (no alignment)
//
// Values are untyped bytes. By convention wide strings are UTF-16LE with
// their terminating zero unit (the text is UTF-8 on our side), 8-bit
// strings carry their zero byte, numbers are 4 bytes.
//
// Ownership: the bag owns its buffer. GetBag and the value pointers of
// GetFirst/GetNext point into it and stay valid until the bag is changed,
// reassigned or freed. A bag belongs to one thread at a time; the shared
// empty bag is built once and only read afterwards.
#include <cstdint>
#include <memory>
#include <string>

class CPropertyBag {
 public:
  static constexpr uint32_t kMagic = 0x47414250;
  static constexpr uint32_t kHeaderSize = 20;
  static constexpr uint32_t kNoType = 0xFFFFFFFF;
  static constexpr uint32_t kEndId = 0xFFFFFFFF;
  // The largest buffer a bag grows to; a larger one is an allocation failure.
  static constexpr uint32_t kMaxCapacity = 0x7FFFF000;

  CPropertyBag();
  CPropertyBag(const CPropertyBag& other);
  CPropertyBag(const void* record, uint32_t size);
  CPropertyBag& operator=(const CPropertyBag& other);
  ~CPropertyBag();

  // Empties the bag (keeping its buffer); allocates 4096 bytes when it has none.
  void Init();
  // Releases the buffer.
  void Free();
  // Validates and copies a stored record: not null, at least 20 bytes, the
  // magic, 20 + data length within `size`, the CRC, in this order. A
  // rejected record leaves an empty bag with the error flag set.
  bool AssignBag(const void* record, uint32_t size);
  bool isError() const { return m_error; }

  // The record with magic and CRC made valid; the shared empty bag when the
  // bag has no buffer.
  const uint8_t* GetBag() const;
  uint32_t GetSize() const;
  int32_t GetCount() const;
  int32_t GetType() const;
  void SetType(uint32_t type);

  // The first (next) property's value, its id and size; id kEndId, size 0
  // and null at the end, and at a record that would run past the data.
  const uint8_t* GetFirst(uint32_t& id, uint32_t& size);
  const uint8_t* GetNext(uint32_t& id, uint32_t& size);

  // Appends a property, or inserts it before all others with `atFront`. A
  // null value with a non-zero size is refused; a failed growth sets the
  // error flag, which stays set until the bag is initialised again.
  bool AddProperty(uint32_t id, const void* value, uint32_t size, bool atFront = false);
  // A UTF-8 text (null: empty) stored as UTF-16LE with its zero unit.
  bool AddStringW(uint32_t id, const char* utf8, bool atFront = false);
  bool AddStringW(uint32_t id, const std::string& utf8, bool atFront = false) {
    return AddStringW(id, utf8.c_str(), atFront);
  }
  // An 8-bit text (null: empty) with its zero byte.
  bool AddStringA(uint32_t id, const char* text, bool atFront = false);
  bool AddDword(uint32_t id, uint32_t value, bool atFront = false);

  // The CRC of a whole record (its data length bytes must be readable);
  // 0xFFFFFFFF for null.
  static uint32_t CalcCrc(const void* record);
  // A wide-string value as UTF-8, up to its first zero unit.
  static std::string StringW(const uint8_t* value, uint32_t size);

 private:
  bool Grow(uint64_t capacity);

  std::unique_ptr<uint8_t[]> m_buffer;
  uint32_t m_capacity = 0;
  uint32_t m_cursor = kHeaderSize;
  bool m_error = false;
};
