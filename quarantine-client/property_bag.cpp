#include "quarantine-client/property_bag.h"

#include <array>
#include <cstring>
#include <new>

#include "foundation/text/crc32.h"
#include "platform/bytes.h"
#include "platform/text.h"

using plat::LoadU32le;
using plat::StoreU32le;

namespace {

constexpr uint32_t kAllocationUnit = 4096;
constexpr uint32_t kSpare = 512;
constexpr uint32_t kTypeAt = 8, kCountAt = 12, kLengthAt = 16;

// The process's read-only empty bag.
const std::array<uint8_t, CPropertyBag::kHeaderSize>& EmptyBag() {
  static const std::array<uint8_t, CPropertyBag::kHeaderSize> bag = [] {
    std::array<uint8_t, CPropertyBag::kHeaderSize> b{};
    StoreU32le(&b[0], CPropertyBag::kMagic);
    StoreU32le(&b[kTypeAt], CPropertyBag::kNoType);
    StoreU32le(&b[4], CPropertyBag::CalcCrc(b.data()));
    return b;
  }();
  return bag;
}

void WriteEmptyHeader(uint8_t* p) { std::memcpy(p, EmptyBag().data(), CPropertyBag::kHeaderSize); }

}  // namespace

CPropertyBag::CPropertyBag() { Init(); }

CPropertyBag::CPropertyBag(const CPropertyBag& other) { AssignBag(other.GetBag(), other.GetSize()); }

CPropertyBag::CPropertyBag(const void* record, uint32_t size) { AssignBag(record, size); }

CPropertyBag& CPropertyBag::operator=(const CPropertyBag& other) {
  if (this != &other) AssignBag(other.GetBag(), other.GetSize());
  return *this;
}

CPropertyBag::~CPropertyBag() { Free(); }

bool CPropertyBag::Grow(uint64_t capacity) {
  if (capacity > kMaxCapacity) return false;
  std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[capacity]);
  if (!bigger) return false;
  if (m_buffer) std::memcpy(bigger.get(), m_buffer.get(), GetSize());
  m_buffer = std::move(bigger);
  m_capacity = static_cast<uint32_t>(capacity);
  return true;
}

void CPropertyBag::Init() {
  EmptyBag();
  m_cursor = kHeaderSize;
  m_error = false;
  if (!m_buffer && !Grow(kAllocationUnit)) {
    m_error = true;
    return;
  }
  WriteEmptyHeader(m_buffer.get());
}

void CPropertyBag::Free() {
  m_buffer.reset();
  m_capacity = 0;
  m_cursor = kHeaderSize;
  m_error = false;
}

bool CPropertyBag::AssignBag(const void* record, uint32_t size) {
  Init();
  const auto* r = static_cast<const uint8_t*>(record);
  bool accepted = r != nullptr && size >= kHeaderSize && LoadU32le(r) == kMagic &&
                  size - kHeaderSize >= LoadU32le(r + kLengthAt) && CalcCrc(r) == LoadU32le(r + 4);
  if (accepted) {
    const uint32_t taken = kHeaderSize + LoadU32le(r + kLengthAt);
    if (m_capacity < taken) {
      m_buffer.reset();
      m_capacity = 0;
      accepted = Grow((uint64_t{taken} + kSpare) / kAllocationUnit * kAllocationUnit + kAllocationUnit);
    }
    if (accepted) {
      std::memcpy(m_buffer.get(), r, taken);
    } else if (Grow(kAllocationUnit)) {
      WriteEmptyHeader(m_buffer.get());
    }
  }
  m_cursor = kHeaderSize;
  m_error = !accepted;
  return accepted;
}

const uint8_t* CPropertyBag::GetBag() const {
  if (!m_buffer) return EmptyBag().data();
  uint8_t* p = m_buffer.get();
  StoreU32le(p, kMagic);
  StoreU32le(p + 4, CalcCrc(p));
  return p;
}

uint32_t CPropertyBag::GetSize() const {
  return m_buffer ? kHeaderSize + LoadU32le(m_buffer.get() + kLengthAt) : kHeaderSize;
}

int32_t CPropertyBag::GetCount() const {
  return m_buffer ? static_cast<int32_t>(LoadU32le(m_buffer.get() + kCountAt)) : 0;
}

int32_t CPropertyBag::GetType() const {
  return m_buffer ? static_cast<int32_t>(LoadU32le(m_buffer.get() + kTypeAt)) : -1;
}

void CPropertyBag::SetType(uint32_t type) {
  if (m_buffer) StoreU32le(m_buffer.get() + kTypeAt, type);
}

const uint8_t* CPropertyBag::GetFirst(uint32_t& id, uint32_t& size) {
  m_cursor = kHeaderSize;
  return GetNext(id, size);
}

const uint8_t* CPropertyBag::GetNext(uint32_t& id, uint32_t& size) {
  const uint32_t end = GetSize();
  // A record whose header or value would run past the data ends the walk.
  if (m_buffer && m_cursor < end && end - m_cursor >= 8) {
    const uint8_t* rec = m_buffer.get() + m_cursor;
    const uint32_t valueSize = LoadU32le(rec + 4);
    if (valueSize <= end - m_cursor - 8) {
      id = LoadU32le(rec);
      size = valueSize;
      m_cursor += valueSize + 8;
      return rec + 8;
    }
    m_cursor = end;
  }
  id = kEndId;
  size = 0;
  return nullptr;
}

bool CPropertyBag::AddProperty(uint32_t id, const void* value, uint32_t size, bool atFront) {
  if (value == nullptr && size != 0) return false;
  if (!m_buffer) Init();
  if (!m_buffer) {
    m_error = true;
    return false;
  }
  const uint64_t length = uint64_t{size} + 8;
  const uint32_t used = GetSize();
  if (used + length >= m_capacity &&
      !Grow((length + m_capacity + kSpare) / kAllocationUnit * kAllocationUnit + kAllocationUnit)) {
    m_error = true;
    return false;
  }
  uint8_t* p = m_buffer.get();
  uint8_t* at = p + (atFront ? kHeaderSize : used);
  if (atFront) std::memmove(p + kHeaderSize + length, p + kHeaderSize, used - kHeaderSize);
  StoreU32le(at, id);
  StoreU32le(at + 4, size);
  if (size > 0) std::memcpy(at + 8, value, size);
  StoreU32le(p + kLengthAt, static_cast<uint32_t>(LoadU32le(p + kLengthAt) + length));
  StoreU32le(p + kCountAt, LoadU32le(p + kCountAt) + 1);
  return true;
}

bool CPropertyBag::AddStringW(uint32_t id, const char* utf8, bool atFront) {
  std::u16string text = plat::Utf8ToUtf16(utf8 != nullptr ? utf8 : "");
  const uint64_t bytes = (uint64_t{text.size()} + 1) * 2;
  if (bytes > kMaxCapacity) {
    m_error = true;
    return false;
  }
  std::unique_ptr<uint8_t[]> value(new (std::nothrow) uint8_t[bytes]);
  if (!value) {
    m_error = true;
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    value[2 * i] = static_cast<uint8_t>(text[i]);
    value[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  value[bytes - 2] = value[bytes - 1] = 0;
  return AddProperty(id, value.get(), static_cast<uint32_t>(bytes), atFront);
}

bool CPropertyBag::AddStringA(uint32_t id, const char* text, bool atFront) {
  if (text == nullptr) text = "";
  const size_t bytes = std::strlen(text) + 1;
  if (bytes > kMaxCapacity) {
    m_error = true;
    return false;
  }
  return AddProperty(id, text, static_cast<uint32_t>(bytes), atFront);
}

bool CPropertyBag::AddDword(uint32_t id, uint32_t value, bool atFront) {
  uint8_t b[4];
  StoreU32le(b, value);
  return AddProperty(id, b, sizeof b, atFront);
}

uint32_t CPropertyBag::CalcCrc(const void* record) {
  if (record == nullptr) return 0xFFFFFFFF;
  const auto* r = static_cast<const uint8_t*>(record);
  return NvCrc32Update(r + kTypeAt, 12 + size_t{LoadU32le(r + kLengthAt)}, 0);
}

std::string CPropertyBag::StringW(const uint8_t* value, uint32_t size) {
  return value != nullptr ? plat::Utf16LeBytesToUtf8(value, size) : std::string();
}
