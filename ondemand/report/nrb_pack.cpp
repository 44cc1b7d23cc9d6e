#include "ondemand/report/nrb_pack.h"

#include <cstring>
#include <limits>
#include <new>

#include "platform/bytes.h"

namespace velmoran::ods {

namespace {

[[noreturn]] void Fail(eaerrcode code) { throw code; }

// Value bytes after the type of the fixed-size types; 0 for 3 and 14, -1
// for a type outside the table.
int FixedSize(uint32_t type) {
  switch (type) {
    case 1:
    case 2:
      return 1;
    case 6:
    case 7:
      return 2;
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
      return 4;
    case 13:
      return 8;
    case 3:
    case 14:
      return 0;
    default:
      return -1;
  }
}

}  // namespace

// ---- CArArr ----

CArArr::CArArr(int32_t growBy) : m_growBy(growBy) {
  if (growBy < 1) Fail(eaerrcode::BadArgument);
}

CArArr::~CArArr() = default;

void CArArr::Grow(int32_t capacity) {
  if (capacity < m_count) Fail(eaerrcode::BadArgument);
  if (capacity == 0) {
    m_data.reset();
    m_capacity = 0;
    return;
  }
  std::unique_ptr<char[]> block(new (std::nothrow) char[static_cast<size_t>(capacity)]);
  if (!block) Fail(eaerrcode::OutOfMemory);
  if (m_count > 0) std::memcpy(block.get(), m_data.get(), static_cast<size_t>(m_count));
  m_data = std::move(block);
  m_capacity = capacity;
}

bool CArArr::GetBytes(int32_t position, void* out, int32_t length) const {
  if (out == nullptr || position < 0 || position >= m_count || length < 0) return false;
  if (static_cast<int64_t>(position) + length > m_count) return false;
  if (length > 0) std::memcpy(out, m_data.get() + position, static_cast<size_t>(length));
  return true;
}

char* CArArr::ElementAt(int32_t index) {
  if (index < 0 || index >= m_count) Fail(eaerrcode::BadArgument);
  return m_data.get() + index;
}

int32_t CArArr::Add(char byte) {
  if (m_count == std::numeric_limits<int32_t>::max()) Fail(eaerrcode::BadArgument);
  if (m_count >= m_capacity) {
    const int64_t wanted = static_cast<int64_t>(m_capacity) + m_growBy;
    Grow(static_cast<int32_t>(std::min<int64_t>(wanted, std::numeric_limits<int32_t>::max())));
  }
  m_data[static_cast<size_t>(m_count)] = byte;
  return ++m_count;
}

void CArArr::Append(const CArArr& other, int32_t position) {
  if (other.m_count > 0) Insert(other.m_data.get(), other.m_count, position);
}

void CArArr::Insert(const void* bytes, int32_t length, int32_t position) {
  if (length < 0) return;
  if (position == -1) position = m_count;
  if (position < 0 || position > m_count || (length > 0 && bytes == nullptr)) Fail(eaerrcode::BadArgument);
  const int64_t total = static_cast<int64_t>(m_count) + length;
  if (total + m_growBy > std::numeric_limits<int32_t>::max()) Fail(eaerrcode::BadArgument);
  if (total >= m_capacity) Grow(static_cast<int32_t>(total + m_growBy));
  char* base = m_data.get();
  if (position < m_count)
    std::memmove(base + position + length, base + position, static_cast<size_t>(m_count - position));
  if (length > 0) std::memcpy(base + position, bytes, static_cast<size_t>(length));
  m_count = static_cast<int32_t>(total);
}

int32_t CArArr::InsertAt(char byte, uint32_t position) {
  const int32_t at = position >= static_cast<uint32_t>(m_count) ? m_count : static_cast<int32_t>(position);
  Insert(&byte, 1, at);
  return at;
}

bool CArArr::SetBytes(const void* bytes, int32_t length, int32_t position) {
  if (length < 1 || position < 0 || bytes == nullptr) return false;
  if (static_cast<int64_t>(position) + length > m_count) return false;
  std::memcpy(m_data.get() + position, bytes, static_cast<size_t>(length));
  return true;
}

bool CArArr::SetAt(char byte, int32_t index) {
  if (index < 0 || index >= m_count) return false;
  m_data[static_cast<size_t>(index)] = byte;
  return true;
}

bool CArArr::RemoveAt(int32_t position, int32_t length) {
  if (position < 0 || position >= m_count || length < 0) return false;
  if (static_cast<int64_t>(position) + length > m_count) return false;
  char* base = m_data.get();
  std::memmove(base + position, base + position + length, static_cast<size_t>(m_count - position - length));
  m_count -= length;
  return true;
}

bool CArArr::SetGrowBy(int32_t step) {
  if (step < 1) return false;
  m_growBy = step;
  return true;
}

void CArArr::SetSize(int32_t n) {
  if (n < 0) Fail(eaerrcode::BadArgument);
  if (n > m_capacity) Grow(n);
  m_count = n;
}

// ---- items ----

CNrbTdfItem CNrbTdfItem::String(const char* text) {
  CNrbTdfItem item{3, 0, text, 0};
  if (text != nullptr) {
    const size_t n = std::strlen(text);
    if (n >= std::numeric_limits<uint32_t>::max()) Fail(eaerrcode::BadArgument);
    item.length = static_cast<uint32_t>(n + 1);
  }
  return item;
}

const char* CNrbTdfItem::GetString() const {
  if (type != 3) Fail(eaerrcode::WrongType);
  return data;
}
uint16_t CNrbTdfItem::GetU16() const {
  if (type != 7) Fail(eaerrcode::WrongType);
  return static_cast<uint16_t>(value);
}
uint32_t CNrbTdfItem::GetU32() const {
  if (type != 8) Fail(eaerrcode::WrongType);
  return static_cast<uint32_t>(value);
}
uint32_t CNrbTdfItem::GetU32b() const {
  if (type != 11) Fail(eaerrcode::WrongType);
  return static_cast<uint32_t>(value);
}

uint32_t CNrbTdfItem::GetSize(const CNrbTdfItem& item) {
  const int fixed = FixedSize(item.type);
  if (fixed < 0) Fail(eaerrcode::WrongType);
  if (item.type == 3) return 8 + item.length;
  if (item.type == 14) return 4 + item.length;
  return 4 + static_cast<uint32_t>(fixed);
}

bool CNrbTdf::WriteItem(const CNrbTdfItem& item) {
  const int fixed = FixedSize(item.type);
  if (fixed < 0) Fail(eaerrcode::WrongType);
  if ((item.type == 3 || item.type == 14) && item.length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
    Fail(eaerrcode::BadArgument);
  uint8_t head[12];
  plat::StoreU32le(head, item.type);
  if (item.type == 3) {
    plat::StoreU32le(head + 4, item.length);
    Insert(head, 8, -1);
    if (item.length > 0) {
      Insert(item.data, static_cast<int32_t>(item.length - 1), -1);
      Add('\0');
    }
  } else if (item.type == 14) {
    if (item.data == nullptr || item.length < 4) Fail(eaerrcode::BadArgument);
    Insert(head, 4, -1);
    Insert(item.data, static_cast<int32_t>(item.length), -1);
  } else {
    for (int i = 0; i < fixed; ++i) head[4 + i] = static_cast<uint8_t>(item.value >> (8 * i));
    Insert(head, 4 + fixed, -1);
  }
  return true;
}

bool CNrbTdf::ReadItem(CNrbTdfItem& item) {
  if (m_cursor < 0) Fail(eaerrcode::BadArgument);
  if (m_cursor >= GetCount()) return false;
  const auto* base = reinterpret_cast<const uint8_t*>(GetData());
  plat::ByteReader r(base + m_cursor, static_cast<size_t>(GetCount() - m_cursor));
  CNrbTdfItem out;
  out.type = r.u32le();
  if (!r.ok()) Fail(eaerrcode::BadArgument);
  const int fixed = FixedSize(out.type);
  if (fixed < 0) Fail(eaerrcode::WrongType);
  if (out.type == 3) {
    out.length = r.u32le();
    if (!r.ok() || out.length > r.left()) Fail(eaerrcode::BadArgument);
    if (out.length > 0) {
      const auto* text = base + m_cursor + r.pos();
      if (text[out.length - 1] != 0) Fail(eaerrcode::BadArgument);  // the string must end with its zero
      out.data = reinterpret_cast<const char*>(text);
    }
    r.skip(out.length);
  } else if (out.type == 14) {
    const size_t at = r.pos();
    out.length = r.u32le();
    if (!r.ok() || out.length < 4 || out.length - 4 > r.left()) Fail(eaerrcode::BadArgument);
    out.data = reinterpret_cast<const char*>(base + m_cursor + at);
    r.skip(out.length - 4);
  } else {
    uint64_t v = 0;
    for (int i = 0; i < fixed; ++i) v |= uint64_t{r.u8()} << (8 * i);
    out.value = v;
  }
  if (!r.ok()) Fail(eaerrcode::BadArgument);
  m_cursor += static_cast<int32_t>(r.pos());
  item = out;
  return true;
}

// ---- records ----

std::vector<uint8_t> NrbTaskStatusRecord::Encode() const {
  plat::ByteWriter w;
  w.u16le(size);
  w.u32le(taskId);
  w.u32le(status);
  w.u32le(lastEvent);
  w.raw(fileName, kNrbFileNameField);
  w.u32le(bytesCopied);
  return w.take();
}

bool NrbTaskStatusRecord::Decode(const uint8_t* bytes, size_t size, NrbTaskStatusRecord& out) {
  if (bytes == nullptr || size != kNrbStatusRecordSize) return false;
  plat::ByteReader r(bytes, size);
  out.size = r.u16le();
  out.taskId = r.u32le();
  out.status = r.u32le();
  out.lastEvent = r.u32le();
  std::memcpy(out.fileName, bytes + r.pos(), kNrbFileNameField);
  out.fileName[kNrbFileNameField - 1] = '\0';
  r.skip(kNrbFileNameField);
  out.bytesCopied = r.u32le();
  return r.ok();
}

bool CNrbPackInfo::Pack(const NrbTaskCreateRecord& record) {
  try {
    RemoveAll();
    Rewind();
    // The record's size is sent as the 32-bit build's (26) when it is 34.
    WriteItem(CNrbTdfItem::U16(record.size == 34 ? 26 : record.size));
    WriteItem(CNrbTdfItem::String(record.path.c_str()));
    WriteItem(CNrbTdfItem::U16(record.constant1));
    WriteItem(CNrbTdfItem::U16(record.constant2));
    WriteItem(CNrbTdfItem::U16(static_cast<uint16_t>(record.further.size())));
    for (const auto& s : record.further) WriteItem(CNrbTdfItem::String(s.c_str()));
    WriteItem(CNrbTdfItem::U32(record.value1));
    WriteItem(CNrbTdfItem::U32b(record.value2));
    WriteItem(CNrbTdfItem::U16(record.last));
    return true;
  } catch (eaerrcode) {
    return false;
  }
}

void CNrbTaskInfo::Load(const void* bytes, size_t size) {
  RemoveAll();
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) Fail(eaerrcode::BadArgument);
  Insert(bytes, static_cast<int32_t>(size), -1);
}

bool CNrbTaskInfo::Unpack(NrbTaskStatusRecord& record, bool* nameTooLong) {
  if (nameTooLong != nullptr) *nameTooLong = false;
  try {
    Rewind();
    CNrbTdfItem item[6];
    for (auto& i : item)
      if (!ReadItem(i)) return false;
    NrbTaskStatusRecord out;
    out.size = item[0].GetU16();
    out.taskId = item[1].GetU32b();
    out.status = item[2].GetU32();
    out.lastEvent = item[3].GetU32();
    const char* name = item[4].GetString();
    out.bytesCopied = item[5].GetU32b();
    if (name != nullptr) {
      const size_t n = std::strlen(name);
      if (n < kNrbFileNameField)
        std::memcpy(out.fileName, name, n + 1);
      else if (nameTooLong != nullptr)
        *nameTooLong = true;
    }
    record = out;
    return true;
  } catch (eaerrcode) {
    return false;
  }
}

std::vector<uint8_t> PackStatusRecord(const NrbTaskStatusRecord& record, const std::string& fileName) {
  CNrbPack pack;
  pack.Rewind();
  pack.WriteItem(CNrbTdfItem::U16(record.size));
  pack.WriteItem(CNrbTdfItem::U32b(record.taskId));
  pack.WriteItem(CNrbTdfItem::U32(record.status));
  pack.WriteItem(CNrbTdfItem::U32(record.lastEvent));
  pack.WriteItem(CNrbTdfItem::String(fileName.c_str()));
  pack.WriteItem(CNrbTdfItem::U32b(record.bytesCopied));
  const auto* p = reinterpret_cast<const uint8_t*>(pack.GetData());
  return std::vector<uint8_t>(p, p + pack.GetCount());
}

}  // namespace velmoran::ods
