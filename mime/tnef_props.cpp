#include "mime/tnef_props.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "mime/tnef_attachment.h"
#include "platform/bytes.h"

namespace velmoran::mime {

namespace {

constexpr uint32_t kPtObject = 0x000D;
constexpr uint32_t kPtString8 = 0x001E;
constexpr uint32_t kPtUnicode = 0x001F;
constexpr uint32_t kPtBinary = 0x0102;
constexpr uint32_t kPtMvString8 = 0x101E;
constexpr uint32_t kPtMvUnicode = 0x101F;
constexpr uint32_t kPtMvBinary = 0x1102;
constexpr uint32_t kUnknownType = 0xFFFF;

constexpr uint32_t kPrEmailAddress = 0x3003001E;
constexpr uint32_t kPrSearchKey = 0x300B0102;

// IID_IMessage {00020307-0000-0000-C000-000000000046} as stored.
constexpr uint8_t kIidIMessage[16] = {0x07, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// The fixed value size of each of the 29 known types; -1 for counted and
// undecodable ones, -2 for types outside the list.
int32_t TypeSize(uint32_t type) {
  switch (type) {
    case 0x0000: case 0x000D: case 0x001E: case 0x001F: case 0x0102: case 0x101E: case 0x101F:
    case 0x1102:
      return -1;
    case 0x0001: return 0;
    case 0x0002: return 2;
    case 0x0003: case 0x0004: case 0x000A: case 0x000B: case 0x1002: case 0x1003: case 0x1004:
      return 4;
    case 0x0005: case 0x0006: case 0x0007: case 0x0014: case 0x0040: case 0x1005: case 0x1006:
    case 0x1007: case 0x1014: case 0x1040:
      return 8;
    case 0x0048: case 0x1048: return 16;
    default: return -2;
  }
}

bool IsCounted(uint32_t type) {
  return type == kPtBinary || type == kPtString8 || type == kPtUnicode || type == kPtObject ||
         type == kPtMvString8 || type == kPtMvBinary || type == kPtMvUnicode;
}

uint32_t Pad4(uint32_t n) { return (4 - (n & 3)) & 3; }

// The property count is the stream's 32-bit field, whatever it held: it
// wraps rather than overflowing.
int32_t AddToCount(int32_t count, int32_t d) {
  return static_cast<int32_t>(static_cast<uint32_t>(count) + static_cast<uint32_t>(d));
}

// Zero bytes up to the next multiple of 4 after n bytes.
void PutPadding(plat::ByteWriter& out, uint32_t n) {
  static constexpr uint8_t kZeros[4] = {};
  out.raw(kZeros, Pad4(n));
}

void AppendTo(CMfcString& out, const plat::ByteWriter& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.bytes().data()), static_cast<uint32_t>(bytes.size()));
}

// An owned copy of n bytes (null when n is 0 or memory runs out).
uint8_t* CopyBytes(const void* bytes, uint32_t n) {
  if (!bytes || n == 0) return nullptr;
  auto* d = new (std::nothrow) uint8_t[n];
  if (d) std::memcpy(d, bytes, n);
  return d;
}

}  // namespace

const char* AttributeName(uint32_t id) {
  struct Entry {
    uint32_t id;
    const char* name;
  };
  static const Entry kNames[] = {
      {0x00000000, "attNull"},           {0x00008000, "attFrom"},
      {0x00018004, "attSubject"},        {0x00018009, "attMessageID"},
      {0x0001800A, "attParentID"},       {0x0001800B, "attConversationID"},
      {0x00018010, "attAttachTitle"},    {0x0002800C, "attBody"},
      {0x00030006, "attDateStart"},      {0x00030007, "attDateEnd"},
      {0x00038005, "attDateSent"},       {0x00038006, "attDateRecd"},
      {0x00038012, "attAttachCreateDate"}, {0x00038013, "attAttachModifyDate"},
      {0x00038020, "attDateModified"},   {0x00040009, "attRequestRes"},
      {0x0004800D, "attPriority"},       {0x00050008, "attAidOwner"},
      {0x00060000, "attOwner"},          {0x00060001, "attSentFor"},
      {0x00060002, "attDelegate"},       {0x00068007, "attMessageStatus"},
      {0x0006800F, "attAttachData"},     {0x00068011, "attAttachMetaFile"},
      {0x00069001, "attAttachTransportFilename"}, {0x00069002, "attAttachRenddata"},
      {0x00069003, "attMAPIProps"},      {0x00069004, "attRecipTable"},
      {0x00069005, "attAttachment"},     {0x00069007, "attOemCodepage"},
      {0x00070006, "attOriginalMessageClass"}, {0x00078008, "attMessageClass"},
      {0x00089006, "attTnefVersion"},
  };
  for (const Entry& e : kNames)
    if (e.id == id) return e.name;
  return "Unknown";
}

const char* AttributeTypeName(uint32_t type) {
  static const char* const kNames[] = {"atpTriples", "atpString", "atpText", "atpDate",
                                       "atpShort",   "atpLong",   "atpByte", "atpWord",
                                       "atpDword",   "atpMax"};
  const uint32_t t = type & 0xFFFF;
  return t < 10 ? kNames[t] : "unknown";
}

const char* MultiValueName(uint32_t tag) {
  return IsMultiValued(tag) ? "Multivalued property" : "NonMultivalued property(single)";
}

uint32_t TypeOf(uint32_t tag) {
  const uint32_t t = tag & 0xFFFF;
  return TypeSize(t) == -2 ? kUnknownType : t;
}

int32_t FixedSize(uint32_t tag) {
  const int32_t size = TypeSize(tag & 0xFFFF);
  return size < 0 ? -1 : size;
}

bool IsMultiValued(uint32_t tag) { return (tag & 0x1000) != 0; }

bool IsNamed(uint32_t tag) {
  const uint32_t id = tag >> 16;
  return id >= 0x8000 && id <= 0xFFFE;
}

// ------------------------------------------------------------ attribute

CMfcTnefAttribute::CMfcTnefAttribute(const CMfcTnefAttribute& other)
    : m_level(other.m_level), m_id(other.m_id), m_length(other.m_length),
      m_data(other.m_data), m_checksum(other.m_checksum), m_owned(other.m_owned) {
  if (m_owned) {
    m_data = CopyBytes(other.m_data, static_cast<uint32_t>(other.m_length));
    if (!m_data) m_length = 0;
  }
}

CMfcTnefAttribute::CMfcTnefAttribute(CMfcTnefAttribute&& other) noexcept
    : m_level(other.m_level), m_id(other.m_id), m_length(other.m_length),
      m_data(other.m_data), m_checksum(other.m_checksum), m_owned(other.m_owned) {
  other.m_owned = false;
  other.m_data = nullptr;
  other.m_length = 0;
}

CMfcTnefAttribute& CMfcTnefAttribute::operator=(const CMfcTnefAttribute& other) {
  if (this == &other) return *this;
  CMfcTnefAttribute copy(other);
  Clear();
  m_level = copy.m_level;
  m_id = copy.m_id;
  m_length = copy.m_length;
  m_data = copy.m_data;
  m_checksum = copy.m_checksum;
  m_owned = copy.m_owned;
  copy.m_owned = false;  // the buffer moves here
  return *this;
}

CMfcTnefAttribute::~CMfcTnefAttribute() { Clear(); }

void CMfcTnefAttribute::Clear() {
  if (m_owned) delete[] m_data;
  m_level = 0;
  m_id = 0;
  m_length = 0;
  m_data = nullptr;
  m_checksum = 0;
  m_owned = false;
}

uint16_t CMfcTnefAttribute::ComputeChecksum() {
  uint32_t sum = 0;
  for (int32_t i = 0; i < m_length; ++i) sum += m_data[i];
  m_checksum = static_cast<uint16_t>(sum);
  return m_checksum;
}

void CMfcTnefAttribute::Set(uint8_t level, uint32_t id, const void* bytes, int32_t length) {
  Clear();
  m_level = level;
  m_id = id;
  if (!bytes || length <= 0) return;
  m_data = CopyBytes(bytes, static_cast<uint32_t>(length));
  if (!m_data) return;
  m_length = length;
  m_owned = true;
  ComputeChecksum();
}

void CMfcTnefAttribute::SetShared(uint8_t level, uint32_t id, const uint8_t* data, int32_t length,
                                  uint16_t checksum) {
  Clear();
  m_level = level;
  m_id = id;
  m_data = data;
  m_length = data ? length : 0;
  m_checksum = checksum;
}

void CMfcTnefAttribute::WriteTo(CMfcString& out) {
  if (m_owned) ComputeChecksum();
  uint8_t head[9];
  head[0] = m_level;
  plat::StoreU32le(head + 1, m_id);
  plat::StoreU32le(head + 5, static_cast<uint32_t>(m_length));
  out.append(reinterpret_cast<const char*>(head), sizeof head);
  if (m_length > 0) out.append(reinterpret_cast<const char*>(m_data), static_cast<uint32_t>(m_length));
  uint8_t checksum[2];
  plat::StoreU16le(checksum, m_checksum);
  out.append(reinterpret_cast<const char*>(checksum), sizeof checksum);
}

// ---------------------------------------------------------------- value

CMfcTnefValue::CMfcTnefValue(const CMfcTnefValue& other)
    : m_length(other.m_length), m_data(other.m_data), m_tag(other.m_tag),
      m_hasIid(other.m_hasIid), m_owned(other.m_owned), m_counted(other.m_counted) {
  std::memcpy(m_iid, other.m_iid, sizeof m_iid);
  if (m_owned) {
    m_data = CopyBytes(other.m_data, other.m_length);
    if (!m_data) {
      m_length = 0;
      m_owned = false;
    }
  }
}

CMfcTnefValue::CMfcTnefValue(CMfcTnefValue&& other) noexcept
    : m_length(other.m_length), m_data(other.m_data), m_tag(other.m_tag),
      m_hasIid(other.m_hasIid), m_owned(other.m_owned), m_counted(other.m_counted) {
  std::memcpy(m_iid, other.m_iid, sizeof m_iid);
  other.m_owned = false;
  other.m_data = nullptr;
  other.m_length = 0;
}

CMfcTnefValue& CMfcTnefValue::operator=(const CMfcTnefValue& other) {
  if (this == &other) return *this;
  CMfcTnefValue copy(other);
  FreeData();
  m_length = copy.m_length;
  m_data = copy.m_data;
  std::memcpy(m_iid, copy.m_iid, sizeof m_iid);
  m_tag = copy.m_tag;
  m_hasIid = copy.m_hasIid;
  m_owned = copy.m_owned;
  m_counted = copy.m_counted;
  copy.m_owned = false;
  return *this;
}

CMfcTnefValue::~CMfcTnefValue() { FreeData(); }

void CMfcTnefValue::FreeData() {
  if (m_owned) delete[] m_data;
  m_owned = false;
  m_data = nullptr;
  m_length = 0;
}

int32_t CMfcTnefValue::Decode(uint32_t tag, const uint8_t* bytes, uint32_t available) {
  FreeData();
  m_hasIid = false;
  m_counted = false;
  m_tag = tag;
  if (tag == 0) return 0;
  const uint32_t type = TypeOf(tag);
  if (IsCounted(type)) {
    plat::ByteReader r(bytes, available);
    int64_t length = r.i32le();
    if (type == kPtObject) {
      const uint8_t* iid = r.take(16);
      if (!iid) return -1;
      std::memcpy(m_iid, iid, 16);
      m_hasIid = true;
      length -= 16;
    }
    if (!r.ok() || length < 0 || static_cast<uint64_t>(length) > r.left()) return -1;
    m_length = static_cast<uint32_t>(length);
    m_data = r.take(m_length);
    m_counted = true;
    return static_cast<int32_t>(r.pos() + Pad4(m_length));
  }
  const int32_t fixed = FixedSize(tag);
  if (fixed < 0 || static_cast<uint32_t>(fixed) > available) return -1;
  m_data = bytes;
  m_length = static_cast<uint32_t>(fixed);
  // Fixed values are padded to 4 bytes (a 16-bit value takes 2 + 2); the
  // last value of a list may lack its padding.
  const uint32_t consumed = m_length + Pad4(m_length);
  return static_cast<int32_t>(consumed < available ? consumed : available);
}

void CMfcTnefValue::Encode(CMfcString& out) const {
  plat::ByteWriter w;
  Encode(w);
  AppendTo(out, w);
}

void CMfcTnefValue::Encode(plat::ByteWriter& out) const {
  if (m_tag == 0) return;
  const uint32_t type = TypeOf(m_tag);
  if (IsCounted(type)) {
    const bool object = type == kPtObject;
    out.u32le(m_length + (object ? 16 : 0));
    // An object always carries its interface id, so that the length is right.
    if (object) out.raw(m_iid, 16);
    if (m_length) out.raw(m_data, m_length);
    PutPadding(out, m_length);
    return;
  }
  if (type == kUnknownType) return;
  if (m_length) out.raw(m_data, m_length);
  PutPadding(out, m_length);
}

uint32_t CMfcTnefValue::EncodedSize() const {
  if (m_tag == 0) return 0;
  const uint32_t type = TypeOf(m_tag);
  if (IsCounted(type)) return (type == kPtObject ? 20 : 4) + m_length + Pad4(m_length);
  if (type == kUnknownType) return 0;
  return m_length + Pad4(m_length);
}

void CMfcTnefValue::SetTag(uint32_t tag) {
  m_tag = tag;
  if (tag == kPrAttachDataObj && !m_hasIid) {
    std::memcpy(m_iid, kIidIMessage, 16);
    m_hasIid = true;
  }
}

void CMfcTnefValue::SetText(const char* text, uint32_t length, int32_t n) {
  FreeData();
  uint32_t size;
  uint8_t* d;
  if (n > 0 && static_cast<uint32_t>(n) <= length) {
    size = static_cast<uint32_t>(n);
    d = CopyBytes(text, size);
  } else {
    size = length + 1;
    d = new (std::nothrow) uint8_t[size];
    if (d) {
      if (length) std::memcpy(d, text, length);
      d[length] = 0;
    }
  }
  if (!d) return;
  m_data = d;
  m_length = size;
  m_owned = true;
}

void CMfcTnefValue::SetBytes(const void* bytes, uint32_t length) {
  FreeData();
  uint8_t* d = CopyBytes(bytes, length);
  if (!d) return;
  m_data = d;
  m_length = length;
  m_owned = true;
}

void CMfcTnefValue::AppendText(CMfcString& out) const {
  if (m_data && m_length) out.append(reinterpret_cast<const char*>(m_data), m_length);
}

void CMfcTnefValue::Rebase(const uint8_t* from, uint32_t size, const uint8_t* to) {
  if (m_owned || !m_data || !from || !to) return;
  if (m_data >= from && m_data + m_length <= from + size) m_data = to + (m_data - from);
}

// ------------------------------------------------------------- property

int32_t CMfcTnefProperty::Decode(const uint8_t* bytes, uint32_t available) {
  m_values.clear();
  m_name.clear();
  m_count = 0;
  plat::ByteReader r(bytes, available);
  m_tag = r.u32le();
  if (!r.ok()) return -1;
  if (IsNamed(m_tag)) {
    const uint8_t* guid = r.take(16);
    m_kind = r.u32le();
    const uint32_t idOrLength = r.u32le();
    if (!r.ok()) return -1;
    std::memcpy(m_guid, guid, 16);
    if (m_kind == 0) {
      m_namedId = idOrLength;
    } else if (m_kind == 1) {
      const uint8_t* name = r.take(idOrLength);
      if (!name || !r.skip(Pad4(idOrLength))) return -1;
      m_name.assign(name, name + idOrLength);
    } else {
      return -1;
    }
  }
  m_count = WritesCount() ? r.i32le() : 1;
  if (!r.ok()) return -1;
  for (int32_t i = 0; i < m_count && r.left() > 0; ++i) {
    CMfcTnefValue v;
    const int32_t n = v.Decode(m_tag, bytes + r.pos(), static_cast<uint32_t>(r.left()));
    if (n < 0 || !r.skip(static_cast<uint32_t>(n))) return -1;
    m_values.push_back(std::move(v));
  }
  return static_cast<int32_t>(r.pos());
}

bool CMfcTnefProperty::WritesCount() const {
  const uint32_t t = m_tag & 0xFFFF;
  return IsMultiValued(m_tag) || t == kPtBinary || t == kPtString8 || t == kPtUnicode ||
         t == kPtObject;
}

void CMfcTnefProperty::Encode(CMfcString& out) const {
  plat::ByteWriter w;
  Encode(w);
  AppendTo(out, w);
}

void CMfcTnefProperty::Encode(plat::ByteWriter& out) const {
  out.u32le(m_tag);
  if (IsNamed(m_tag)) {
    out.raw(m_guid, 16);
    out.u32le(m_kind);
    if (m_kind == 0) {
      out.u32le(m_namedId);
    } else {
      const uint32_t n = static_cast<uint32_t>(m_name.size());
      out.u32le(n);
      if (n) out.raw(m_name.data(), n);
      PutPadding(out, n);
    }
  }
  if (WritesCount()) out.u32le(static_cast<uint32_t>(m_count));
  for (const CMfcTnefValue& v : m_values) v.Encode(out);
}

uint32_t CMfcTnefProperty::EncodedSize() const {
  uint32_t size = 4 + (WritesCount() ? 4 : 0);
  if (IsNamed(m_tag)) {
    const uint32_t n = static_cast<uint32_t>(m_name.size());
    size += m_kind == 0 ? 24 : 24 + n + Pad4(n);
  }
  for (const CMfcTnefValue& v : m_values) size += v.EncodedSize();
  return size;
}

void CMfcTnefProperty::InitText(uint32_t tag, const char* text, uint32_t length, int32_t n) {
  m_values.clear();
  m_name.clear();
  m_tag = tag;
  CMfcTnefValue v;
  v.SetTag(tag);
  v.SetText(text, length, n);
  m_values.push_back(v);
  m_count = 1;
}

void CMfcTnefProperty::InitBytes(uint32_t tag, const void* bytes, uint32_t length) {
  InitText(tag, "", 0, 0);
  m_values[0].SetBytes(bytes, length);
}

void CMfcTnefProperty::ValueText(CMfcString& out) const {
  out.clear();
  if (m_count == 1 && !m_values.empty()) m_values[0].AppendText(out);
}

void CMfcTnefProperty::ValueTextAt(CMfcString& out, uint32_t index) const {
  out.clear();
  if (index < m_values.size()) m_values[index].AppendText(out);
}

void CMfcTnefProperty::SetValueText(const char* text, uint32_t length, int32_t n) {
  if (m_count == 1 && !m_values.empty()) m_values[0].SetText(text, length, n);
}

void CMfcTnefProperty::SetValueBytes(const void* bytes, uint32_t length) {
  if (m_count == 1 && !m_values.empty()) m_values[0].SetBytes(bytes, length);
}

uint32_t CMfcTnefProperty::ValueLength() const {
  return m_count == 1 && !m_values.empty() ? m_values[0].Length() : 0;
}

void CMfcTnefProperty::Rebase(const uint8_t* from, uint32_t size, const uint8_t* to) {
  for (CMfcTnefValue& v : m_values) v.Rebase(from, size, to);
}

// -------------------------------------------------------- property list

CMfcTnefPropertyList::CMfcTnefPropertyList(const CMfcTnefAttribute& record) : m_record(record) {
  m_failed = !Decode();
}

CMfcTnefPropertyList::CMfcTnefPropertyList(const CMfcString& text, int32_t offset)
    : m_readOffset(offset) {
  m_record.SetShared(kLevelMessage, kAttMsgProps, reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<int32_t>(text.length()), 0);
  m_failed = !Decode();
}

CMfcTnefPropertyList::CMfcTnefPropertyList(const CMfcTnefPropertyList& other) { CopyFrom(other); }

// The owned record data moves with its buffer, so the values' pointers
// stay valid.
CMfcTnefPropertyList::CMfcTnefPropertyList(CMfcTnefPropertyList&& other) noexcept
    : m_record(std::move(other.m_record)), m_properties(std::move(other.m_properties)),
      m_count(other.m_count), m_readOffset(other.m_readOffset), m_failed(other.m_failed) {}

CMfcTnefPropertyList& CMfcTnefPropertyList::operator=(const CMfcTnefPropertyList& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

// The properties are copied one by one (changed values included); values
// that share the source record's own data are pointed into the copy's.
void CMfcTnefPropertyList::CopyFrom(const CMfcTnefPropertyList& other) {
  m_record = other.m_record;
  m_properties = other.m_properties;
  m_count = other.m_count;
  m_readOffset = other.m_readOffset;
  m_failed = other.m_failed;
  if (other.m_record.Owned() && other.m_record.Data() != m_record.Data()) {
    const uint32_t size = static_cast<uint32_t>(other.m_record.Length());
    for (CMfcTnefProperty& p : m_properties)
      p.Rebase(other.m_record.Data(), size, m_record.Data());
  }
}

bool CMfcTnefPropertyList::Decode() {
  m_properties.clear();
  const uint8_t* d = m_record.Data();
  const int64_t length = m_record.Length();
  if (!d || m_readOffset < 0 || length - m_readOffset < 4) return false;
  m_count = static_cast<int32_t>(plat::LoadU32le(d + m_readOffset));
  m_readOffset += 4;
  // Every property takes at least 4 bytes.
  if (m_count > 0) m_properties.reserve(static_cast<size_t>(std::min<int64_t>(m_count, (length - m_readOffset) / 4)));
  while (m_readOffset < length && static_cast<int64_t>(m_properties.size()) < m_count) {
    CMfcTnefProperty p;
    const int32_t r = p.Decode(d + m_readOffset, static_cast<uint32_t>(length - m_readOffset));
    if (r < 0) return false;
    m_properties.push_back(std::move(p));
    m_readOffset += r;
  }
  return true;
}

bool CMfcTnefPropertyList::Redecode(int32_t offset) {
  m_readOffset = offset;
  m_failed = !Decode();
  return !m_failed;
}

CMfcTnefProperty* CMfcTnefPropertyList::Find(uint32_t tag) {
  for (CMfcTnefProperty& p : m_properties)
    if (p.Tag() == tag) return &p;
  return nullptr;
}

const CMfcTnefProperty* CMfcTnefPropertyList::Find(uint32_t tag) const {
  for (const CMfcTnefProperty& p : m_properties)
    if (p.Tag() == tag) return &p;
  return nullptr;
}

void CMfcTnefPropertyList::RemoveTag(uint32_t tag) {
  for (auto it = m_properties.begin(); it != m_properties.end(); ++it) {
    if (it->Tag() != tag) continue;
    m_properties.erase(it);
    m_count = AddToCount(m_count, -1);
    return;
  }
}

size_t CMfcTnefPropertyList::SetEvery(uint32_t tag, const std::function<void(CMfcTnefProperty&)>& set) {
  size_t found = 0;
  std::vector<CMfcTnefProperty> kept;
  kept.reserve(m_properties.size());
  for (CMfcTnefProperty& p : m_properties) {
    if (p.Tag() == tag) {
      ++found;
      if (!p.SingleValue()) {
        m_count = AddToCount(m_count, -1);
        continue;
      }
      set(p);
    }
    kept.push_back(std::move(p));
  }
  m_properties = std::move(kept);
  return found;
}

int32_t CMfcTnefPropertyList::SetText(uint32_t tag, const char* text, uint32_t length,
                                      int32_t n) {
  if (CMfcTnefProperty* p = Find(tag)) {
    p->SetValueText(text, length, n);
    return 0;
  }
  CMfcTnefProperty p;
  p.InitText(tag, text, length, n);
  m_properties.push_back(std::move(p));
  m_count = AddToCount(m_count, 1);
  return 0;
}

int32_t CMfcTnefPropertyList::SetBytes(uint32_t tag, const void* bytes, uint32_t length) {
  if (CMfcTnefProperty* p = Find(tag)) {
    p->SetValueBytes(bytes, length);
    return 0;
  }
  CMfcTnefProperty p;
  p.InitBytes(tag, bytes, length);
  m_properties.push_back(std::move(p));
  m_count = AddToCount(m_count, 1);
  return 0;
}

uint32_t CMfcTnefPropertyList::EncodedSize() const {
  uint32_t size = 15;
  for (const CMfcTnefProperty& p : m_properties) size += p.EncodedSize();
  return size;
}

void CMfcTnefPropertyList::WriteAttribute(CMfcString& out) const {
  const uint32_t size = EncodedSize();
  plat::ByteWriter w;
  w.bytes().reserve(size);
  w.u8(m_record.Level());
  w.u32le(m_record.Id());
  w.u32le(size - 11);
  w.u32le(static_cast<uint32_t>(m_count));
  for (const CMfcTnefProperty& p : m_properties) p.Encode(w);
  uint32_t sum = 0;
  for (size_t i = 9; i < w.size(); ++i) sum += w.bytes()[i];
  w.u16le(static_cast<uint16_t>(sum));
  AppendTo(out, w);
}

// ------------------------------------------------------ recipient table

CMfcTnefRecipientTable::CMfcTnefRecipientTable(const CMfcString& data) : m_data(data) {
  if (m_data.length() <= 3) return;
  m_rowCount = plat::LoadU32le(reinterpret_cast<const uint8_t*>(m_data.data()));
  m_data.erase(0, 4);
  CMfcTnefPropertyList row(m_data, 0);
  // Rows stop at the first that fails and at the end of the data, whatever
  // count the table announced.
  for (uint32_t i = 0; i < m_rowCount; ++i) {
    m_rows.push_back(row);
    if (row.Failed() || row.ReadOffset() >= static_cast<int32_t>(m_data.length())) break;
    row.Redecode(row.ReadOffset());
  }
  m_empty = false;
}

void CMfcTnefRecipientTable::CollectAddresses(CMfcString& out, const char* separator) const {
  if (m_empty) return;
  bool written = false;
  CMfcString text;
  for (const CMfcTnefPropertyList& row : m_rows) {
    if (const CMfcTnefProperty* p = row.Find(kPrEmailAddress)) {
      p->ValueText(text);
    } else if (const CMfcTnefProperty* k = row.Find(kPrSearchKey)) {
      k->ValueText(text);
      if (text.length() > 5 && strncasecmp(text.data(), "smtp:", 5) == 0) text.erase(0, 5);
    } else {
      continue;
    }
    if (text.empty()) continue;
    if (written) out.append(separator);
    out.append(text);
    // The stored strings end with a zero byte, which is not part of the
    // address.
    if (out.length() > 0 && out.data()[out.length() - 1] == '\0') out.resize(out.length() - 1);
    written = true;
  }
}

}  // namespace velmoran::mime
