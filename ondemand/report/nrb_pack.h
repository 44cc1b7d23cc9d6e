#pragma once
// The report-transfer broker's packs: a tagged, little-endian byte format.
// A pack is its items one after another, no header, no count; an item is a
// u32 type followed by its value:
//
//   type 1, 2                  1 byte
//   type 3 (8-bit string)      u32 L (string length + 1, 0 for a null string),
//                              then L bytes: the string and its zero
//   type 6, 7 (7: u16)         2 bytes
//   type 8..12 (8, 11: u32)    4 bytes
//   type 13                    8 bytes
//   type 14 (blob)             a blob whose leading u32 (at least 4) counts
//                              its bytes from its start
//
// CArArr is the growable byte array under the packs; CNrbTdf reads and writes
// items at its cursor; CNrbPackInfo packs a create record, CNrbTaskInfo
// unpacks a status record. Readers never trust a length: a string running
// past the pack or lacking its zero, a blob length below 4 or past the pack,
// a type outside the table are refused (eaerrcode), never read out of bounds.
//
// Objects belong to one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmoran::ods {

// The exception value of the pack classes.
enum class eaerrcode : int {
  BadArgument = 1,  // bad argument, index or size, or an exhausted pack
  WrongType = 2,    // wrong item type, or a type outside the table
  OutOfMemory = 3,
};

// A growable byte array: count, capacity and grow-by step.
class CArArr {
 public:
  // Throws BadArgument for a step below 1.
  explicit CArArr(int32_t growBy);
  virtual ~CArArr();
  CArArr(const CArArr&) = delete;
  CArArr& operator=(const CArArr&) = delete;

  // Copies `length` bytes from `position`; false when any of them lies
  // outside the array or `out` is null.
  bool GetBytes(int32_t position, void* out, int32_t length) const;
  // Address of a byte; throws BadArgument outside the array.
  char* ElementAt(int32_t index);
  // Appends one byte; the new count.
  int32_t Add(char byte);
  void Append(const CArArr& other, int32_t position);
  // Inserts bytes at `position` (-1: at the end). Throws BadArgument for a
  // position past the end, nothing happens for a negative length.
  void Insert(const void* bytes, int32_t length, int32_t position);
  // Inserts one byte (0xFFFFFFFF or beyond the count: at the end); its index.
  int32_t InsertAt(char byte, uint32_t position);
  // Overwrites inside the array; false when length < 1 or the bytes do not
  // lie inside it.
  bool SetBytes(const void* bytes, int32_t length, int32_t position);
  bool SetAt(char byte, int32_t index);
  // Removes bytes; false when the range does not lie inside the array.
  bool RemoveAt(int32_t position, int32_t length);
  void RemoveAll() { m_count = 0; }
  int32_t GetCount() const { return m_count; }
  int32_t GetCapacity() const { return m_capacity; }
  int32_t GetGrowBy() const { return m_growBy; }
  bool SetGrowBy(int32_t step);

  // Sets the count (growing the capacity to n when needed); throws
  // BadArgument for a negative n.
  void SetSize(int32_t n);
  // The bytes, null when the array is empty.
  const char* GetData() const { return m_count < 1 ? nullptr : m_data.get(); }

 private:
  void Grow(int32_t capacity);
  int32_t m_count = 0;
  int32_t m_capacity = 0;
  int32_t m_growBy;
  std::unique_ptr<char[]> m_data;
};

// One tagged value. String and blob items point into bytes they do not own.
struct CNrbTdfItem {
  uint32_t type = 0;
  uint64_t value = 0;
  const char* data = nullptr;  // type 3 (null for a null string) and 14
  uint32_t length = 0;         // type 3: L; type 14: the blob's leading u32

  static CNrbTdfItem String(const char* text);
  static CNrbTdfItem U16(uint16_t v) { return {7, v, nullptr, 0}; }
  static CNrbTdfItem U32(uint32_t v) { return {8, v, nullptr, 0}; }
  static CNrbTdfItem U32b(uint32_t v) { return {11, v, nullptr, 0}; }
  // Getters; each throws WrongType for another type.
  const char* GetString() const;
  uint16_t GetU16() const;
  uint32_t GetU32() const;   // type 8
  uint32_t GetU32b() const;  // type 11

  // Bytes of the item on the wire: 4 + the value bytes (3: 4 + L, 14: the
  // blob's u32). Throws WrongType for a type outside the table.
  static uint32_t GetSize(const CNrbTdfItem& item);
};

// Items at a cursor: -1 after construction, 0 after Rewind.
class CNrbTdf : public CArArr {
 public:
  CNrbTdf() : CArArr(10) {}
  void Rewind() { m_cursor = 0; }
  // Appends the item; throws WrongType for a type outside the table.
  bool WriteItem(const CNrbTdfItem& item);
  // Reads the item at the cursor and moves past it; false at the end. Throws
  // WrongType for an unknown type and BadArgument for an item that runs past
  // the pack or is malformed.
  bool ReadItem(CNrbTdfItem& item);

 private:
  int32_t m_cursor = -1;
};

class CNrbPack : public CNrbTdf {};

// What the on-demand scanner asks the broker to carry.
struct NrbTaskCreateRecord {
  uint16_t size = 34;
  std::string path;
  uint16_t constant1 = 1;
  uint16_t constant2 = 7;
  std::vector<std::string> further;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  uint16_t last = 1;
};

// The broker's report on a transfer (278 bytes as a record).
constexpr size_t kNrbFileNameField = 260;
constexpr size_t kNrbStatusRecordSize = 278;
constexpr uint32_t kNrbEventDone = 8;    // the transfer ended successfully
constexpr uint32_t kNrbEventFailed = 11;  // it ended otherwise
struct NrbTaskStatusRecord {
  uint16_t size = 0;
  uint32_t taskId = 0;
  uint32_t status = 0;
  uint32_t lastEvent = 0;
  char fileName[kNrbFileNameField] = {};
  uint32_t bytesCopied = 0;

  // The record's 278 bytes (fields little-endian, in order) and back.
  std::vector<uint8_t> Encode() const;
  static bool Decode(const uint8_t* bytes, size_t size, NrbTaskStatusRecord& out);
};

class CNrbPackInfo : public CNrbPack {
 public:
  // Empties the pack and writes the record's items; false on failure.
  bool Pack(const NrbTaskCreateRecord& record);
};

class CNrbTaskInfo : public CNrbPack {
 public:
  // Reads the six items (types 7, 11, 8, 8, 3, 11) into the record; false
  // when one is missing, has another type or is malformed. A file name that does not fit the record's field leaves the
  // field empty and sets `nameTooLong`.
  bool Unpack(NrbTaskStatusRecord& record, bool* nameTooLong = nullptr);
  // The bytes of a received pack.
  void Load(const void* bytes, size_t size);
};

// The pack of a status record (what the broker sends), for the broker's
// peers and tests.
std::vector<uint8_t> PackStatusRecord(const NrbTaskStatusRecord& record, const std::string& fileName);

}  // namespace velmoran::ods
