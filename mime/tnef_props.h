#pragma once
// TNEF attribute records and the MAPI property lists that the attMsgProps,
// attAttachment and attRecipTable attributes carry: values, properties,
// property lists, the recipient table, and the names of attributes, types
// and property kinds.
//
// Stream format, little-endian throughout:
//   attribute record: level (1: message, 2: attachment), id (4; the
//     attribute type in the upper 16 bits), length n (4), data (n),
//     checksum (2: the sum of the data bytes modulo 65536)
//   property list data: count (4), then each property:
//     tag (4; property id in the upper 16 bits, type in the lower);
//     named ids 0x8000-0xFFFE: GUID (16), kind (4), then id (4) or name
//       length (4) + name, padded to 4;
//     value count (4) for multi-valued tags and the counted types 0x0102,
//       0x001E, 0x001F, 0x000D;
//     each value: fixed types their bytes padded to 4; counted types a
//       length (4; objects count their 16-byte interface id in it), the
//       interface id of an object (16), the bytes, padded to 4.
//
// Ownership: a record either owns its data (copied with the record, freed
// with it) or points into a buffer that someone else keeps alive (the
// message text). Values point into their list's record data unless they
// own a copy. A list therefore must not outlive the buffer of a record that
// does not own its data; copies of a list whose record owns its data point
// into the copy's own data. Decoding never throws and never reads outside
// the given bytes.
#include <cstdint>
#include <functional>
#include <vector>

#include "mime/mfc_string.h"
#include "platform/bytes.h"

namespace velmoran::mime {

// Attribute ids.
inline constexpr uint32_t kAttNull = 0x00000000;
inline constexpr uint32_t kAttFrom = 0x00008000;
inline constexpr uint32_t kAttSubject = 0x00018004;
inline constexpr uint32_t kAttMessageId = 0x00018009;
inline constexpr uint32_t kAttAttachTitle = 0x00018010;
inline constexpr uint32_t kAttBody = 0x0002800C;
inline constexpr uint32_t kAttOwner = 0x00060000;
inline constexpr uint32_t kAttSentFor = 0x00060001;
inline constexpr uint32_t kAttAttachData = 0x0006800F;
inline constexpr uint32_t kAttAttachMetaFile = 0x00068011;
inline constexpr uint32_t kAttAttachRenddata = 0x00069002;
inline constexpr uint32_t kAttMsgProps = 0x00069003;
inline constexpr uint32_t kAttRecipTable = 0x00069004;
inline constexpr uint32_t kAttAttachment = 0x00069005;
inline constexpr uint32_t kAttOemCodepage = 0x00069007;
inline constexpr uint32_t kAttTnefVersion = 0x00089006;
inline constexpr uint32_t kAttMessageClass = 0x00078008;

// The attributes whose data is a property list.
inline bool IsPropertyListRecord(uint32_t attributeId) {
  return attributeId == kAttMsgProps || attributeId == kAttAttachment;
}

// Attribute levels.
inline constexpr uint8_t kLevelMessage = 1;
inline constexpr uint8_t kLevelAttachment = 2;

// Names of attributes ("attSubject"; "Unknown" for others), attribute types
// ("atpString"; "unknown") and of the multi-valued bit.
const char* AttributeName(uint32_t attributeId);
const char* AttributeTypeName(uint32_t type);
const char* MultiValueName(uint32_t tag);

// Property-type helpers: the type when it is one of the 29 known types, else
// 0xFFFF; the fixed size of a value (-1 for counted, unspecified and unknown
// types); whether bit 0x1000 is set; whether the id lies in 0x8000-0xFFFE.
uint32_t TypeOf(uint32_t tag);
int32_t FixedSize(uint32_t tag);
bool IsMultiValued(uint32_t tag);
bool IsNamed(uint32_t tag);

class CMfcTnefAttribute {
 public:
  CMfcTnefAttribute() = default;
  CMfcTnefAttribute(const CMfcTnefAttribute& other);
  CMfcTnefAttribute(CMfcTnefAttribute&& other) noexcept;
  CMfcTnefAttribute& operator=(const CMfcTnefAttribute& other);
  ~CMfcTnefAttribute();

  uint8_t Level() const { return m_level; }
  uint32_t Id() const { return m_id; }
  int32_t Length() const { return m_length; }
  const uint8_t* Data() const { return m_data; }
  uint16_t Checksum() const { return m_checksum; }
  bool Owned() const { return m_owned; }

  // Frees owned data; everything zero.
  void Clear();
  uint16_t ComputeChecksum();
  // Level, id and an owned copy of the bytes with their checksum; no data
  // without bytes or for a length of 0 (or when the copy cannot be made).
  void Set(uint8_t level, uint32_t id, const void* bytes, int32_t length);
  // Points at data kept alive elsewhere, with the checksum as read.
  void SetShared(uint8_t level, uint32_t id, const uint8_t* data, int32_t length,
                 uint16_t checksum);
  // Appends the stream form; the checksum of owned data is computed first.
  void WriteTo(CMfcString& out);

 private:
  uint8_t m_level = 0;
  uint32_t m_id = 0;
  int32_t m_length = 0;
  const uint8_t* m_data = nullptr;
  uint16_t m_checksum = 0;
  bool m_owned = false;
};

class CMfcTnefValue {
 public:
  CMfcTnefValue() = default;
  CMfcTnefValue(const CMfcTnefValue& other);
  CMfcTnefValue(CMfcTnefValue&& other) noexcept;
  CMfcTnefValue& operator=(const CMfcTnefValue& other);
  ~CMfcTnefValue();

  // Reads one value of the tag's type; the bytes consumed, or -1.
  int32_t Decode(uint32_t tag, const uint8_t* bytes, uint32_t available);
  void Encode(CMfcString& out) const;
  void Encode(plat::ByteWriter& out) const;
  uint32_t EncodedSize() const;
  // Stores the tag; the attachment's data object gets IID_IMessage.
  void SetTag(uint32_t tag);
  // An owned copy of the first n bytes (0 < n <= length), otherwise of the
  // whole text followed by one zero byte.
  void SetText(const char* text, uint32_t length, int32_t n);
  // An owned copy of exactly these bytes (none for length 0).
  void SetBytes(const void* bytes, uint32_t length);
  // Appends all data bytes.
  void AppendText(CMfcString& out) const;

  uint32_t Length() const { return m_length; }
  const uint8_t* Data() const { return m_data; }
  uint32_t Tag() const { return m_tag; }
  bool Owned() const { return m_owned; }
  // Points a value that shares its data from one buffer into another copy.
  void Rebase(const uint8_t* from, uint32_t size, const uint8_t* to);

 private:
  void FreeData();

  uint32_t m_length = 0;
  const uint8_t* m_data = nullptr;
  uint8_t m_iid[16] = {};
  uint32_t m_tag = 0;
  bool m_hasIid = false;
  bool m_owned = false;
  bool m_counted = false;
};

class CMfcTnefProperty {
 public:
  // Reads one property with its values; the bytes consumed, or -1.
  int32_t Decode(const uint8_t* bytes, uint32_t available);
  void Encode(CMfcString& out) const;
  void Encode(plat::ByteWriter& out) const;
  uint32_t EncodedSize() const;
  // One value holding the text (SetText rules), count 1.
  void InitText(uint32_t tag, const char* text, uint32_t length, int32_t n);
  // One value holding exactly these bytes, count 1.
  void InitBytes(uint32_t tag, const void* bytes, uint32_t length);
  // The single value's bytes (empty unless the count is 1).
  void ValueText(CMfcString& out) const;
  // The bytes of value index, whatever the count.
  void ValueTextAt(CMfcString& out, uint32_t index) const;
  // Replaces the single value's bytes (nothing unless the count is 1).
  void SetValueText(const char* text, uint32_t length, int32_t n);
  // Replaces the single value by exactly these bytes (nothing unless the
  // count is 1).
  void SetValueBytes(const void* bytes, uint32_t length);
  // The single value's length, else 0.
  uint32_t ValueLength() const;
  // The single value, else null.
  const CMfcTnefValue* SingleValue() const {
    return m_count == 1 && !m_values.empty() ? &m_values[0] : nullptr;
  }

  uint32_t Tag() const { return m_tag; }
  int32_t ValueCount() const { return m_count; }
  const std::vector<CMfcTnefValue>& Values() const { return m_values; }
  void Rebase(const uint8_t* from, uint32_t size, const uint8_t* to);

 private:
  bool WritesCount() const;

  uint32_t m_tag = 0;
  uint8_t m_guid[16] = {};
  uint32_t m_kind = 0;  // 0 numeric id, 1 string name
  uint32_t m_namedId = 0;
  std::vector<uint8_t> m_name;
  int32_t m_count = 0;
  std::vector<CMfcTnefValue> m_values;
};

class CMfcTnefPropertyList {
 public:
  CMfcTnefPropertyList() = default;
  // Copies the record (owned data copied) and decodes it.
  explicit CMfcTnefPropertyList(const CMfcTnefAttribute& record);
  // A list over text's bytes from offset (shared: the text must stay alive
  // and unchanged), as a level-1 attMsgProps record.
  CMfcTnefPropertyList(const CMfcString& text, int32_t offset);
  CMfcTnefPropertyList(const CMfcTnefPropertyList& other);
  // A moved list keeps pointing into the same record data.
  CMfcTnefPropertyList(CMfcTnefPropertyList&& other) noexcept;
  CMfcTnefPropertyList& operator=(const CMfcTnefPropertyList& other);
  ~CMfcTnefPropertyList() = default;

  // Decodes from offset; false when it stopped at a malformed property.
  bool Redecode(int32_t offset);
  CMfcTnefProperty* Find(uint32_t tag);
  const CMfcTnefProperty* Find(uint32_t tag) const;
  // Erases the first property with the tag.
  void RemoveTag(uint32_t tag);
  // Calls `set` on every single-valued property with the tag and erases the
  // others with it (they cannot take one value); how many there were.
  size_t SetEvery(uint32_t tag, const std::function<void(CMfcTnefProperty&)>& set);
  // Sets the property's single value, or appends a new property.
  int32_t SetText(uint32_t tag, const char* text, uint32_t length, int32_t n);
  // The same with exactly these bytes as the value.
  int32_t SetBytes(uint32_t tag, const void* bytes, uint32_t length);
  uint32_t EncodedSize() const;
  // The whole attribute in stream form, its length and checksum from the
  // properties.
  void WriteAttribute(CMfcString& out) const;

  const CMfcTnefAttribute& Record() const { return m_record; }
  const std::vector<CMfcTnefProperty>& Properties() const { return m_properties; }
  int32_t Count() const { return m_count; }
  int32_t ReadOffset() const { return m_readOffset; }
  bool Failed() const { return m_failed; }

 private:
  bool Decode();
  void CopyFrom(const CMfcTnefPropertyList& other);

  CMfcTnefAttribute m_record;
  std::vector<CMfcTnefProperty> m_properties;
  int32_t m_count = 0;
  int32_t m_readOffset = 0;
  bool m_failed = false;
};

// The recipient table: a row count, then one property list per row.
class CMfcTnefRecipientTable {
 public:
  explicit CMfcTnefRecipientTable(const CMfcString& data);
  CMfcTnefRecipientTable(const CMfcTnefRecipientTable&) = delete;
  CMfcTnefRecipientTable& operator=(const CMfcTnefRecipientTable&) = delete;

  // Appends each row's e-mail address (or its search key without "smtp:"),
  // the separator between them.
  void CollectAddresses(CMfcString& out, const char* separator) const;
  const std::vector<CMfcTnefPropertyList>& Rows() const { return m_rows; }

 private:
  CMfcString m_data;
  std::vector<CMfcTnefPropertyList> m_rows;
  uint32_t m_rowCount = 0;
  bool m_empty = true;
};

}  // namespace velmoran::mime
