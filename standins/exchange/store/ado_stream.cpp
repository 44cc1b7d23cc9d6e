#include "standins/exchange/store/ado_stream.h"

#include <algorithm>
#include <new>

#include "platform/text.h"

namespace velmoran::exchange::ado {

HRESULT Stream::Create(plat::com::ComPtr<Stream>* out) {
  if (!out) return E_POINTER;
  Stream* stream = new (std::nothrow) Stream();
  if (!stream) return E_OUTOFMEMORY;
  *out = plat::com::ComPtr<Stream>::Adopt(stream);
  return S_OK;
}

HRESULT Stream::QueryInterface(const plat::com::IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != plat::com::IID_IUnknown) return E_NOINTERFACE;
  *out = static_cast<plat::com::IUnknown*>(this);
  AddRef();
  return S_OK;
}

ULONG Stream::AddRef() { return ++m_refs; }

ULONG Stream::Release() {
  ULONG left = --m_refs;
  if (left == 0) delete this;
  return left;
}

HRESULT Stream::Open(LONG mode) {
  if (m_open) return ADO_E_OBJECT_OPEN;
  if (mode != adModeUnknown && mode != adModeReadWrite) return ADO_E_INVALID_ARGUMENT;
  m_open = true;
  return S_OK;
}

HRESULT Stream::OpenOnRecord(const Record& record, LONG mode) {
  if (m_open) return ADO_E_OBJECT_OPEN;
  if (mode != adModeUnknown && mode != adModeReadWrite && mode != adModeRead) return ADO_E_INVALID_ARGUMENT;
  if (record.State() != adStateOpen) return ADO_E_OBJECT_CLOSED;
  std::string content;
  HRESULT hr = record.ReadContent(content, kMaxRecordStreamBytes);
  if (FAILED(hr)) return hr;
  try {
    m_bytes.assign(content.begin(), content.end());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  m_position = 0;
  m_open = true;
  const Record* source = &record;
  m_sink = [source](const std::vector<uint8_t>& bytes, LONG) {
    return source->WriteContent(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  return S_OK;
}

HRESULT Stream::CopyTo(Stream* dest, LONG count) {
  if (!m_open || dest == nullptr || !dest->m_open) return ADO_E_OBJECT_CLOSED;
  if (dest == this || count < adReadAll) return ADO_E_INVALID_ARGUMENT;
  if (m_type != dest->m_type) return ADO_E_ILLEGAL_OPERATION;
  const size_t left = m_bytes.size() - std::min(m_position, m_bytes.size());
  const size_t n = count == adReadAll ? left : std::min(left, static_cast<size_t>(count));
  const size_t end = dest->m_position + n;
  HRESULT hr = dest->GrowTo(end);
  if (FAILED(hr)) return hr;
  std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_position), n,
              dest->m_bytes.begin() + static_cast<std::ptrdiff_t>(dest->m_position));
  m_position += n;
  dest->m_position = end;
  return S_OK;
}

HRESULT Stream::get_Type(LONG& type) const {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  type = m_type;
  return S_OK;
}

HRESULT Stream::put_Type(LONG type) {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  if (type != adTypeBinary && type != adTypeText) return ADO_E_INVALID_ARGUMENT;
  if (m_position != 0) return ADO_E_ILLEGAL_OPERATION;
  m_type = type;
  return S_OK;
}

HRESULT Stream::get_Position(LONG& position) const {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  position = static_cast<LONG>(m_position);
  return S_OK;
}

HRESULT Stream::put_Position(LONG position) {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  if (position < 0) return ADO_E_INVALID_ARGUMENT;
  if (HRESULT hr = GrowTo(static_cast<size_t>(position)); FAILED(hr)) return hr;
  m_position = static_cast<size_t>(position);
  return S_OK;
}

HRESULT Stream::get_Size(LONG& size) const {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  size = static_cast<LONG>(m_bytes.size());
  return S_OK;
}

HRESULT Stream::Read(LONG count, Variant& data) {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  if (m_type != adTypeBinary) return ADO_E_ILLEGAL_OPERATION;
  if (count < adReadAll) return ADO_E_INVALID_ARGUMENT;
  size_t left = m_bytes.size() - m_position;
  if (left == 0) {
    data = Variant::Null();
    return S_OK;
  }
  size_t n = count == adReadAll ? left : std::min(left, static_cast<size_t>(count));
  try {
    auto from = m_bytes.begin() + static_cast<std::ptrdiff_t>(m_position);
    data = Variant::FromBytes(std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(n)));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  m_position += n;
  return S_OK;
}

HRESULT Stream::Write(const Variant& data) {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  if (m_type != adTypeBinary) return ADO_E_ILLEGAL_OPERATION;
  const std::vector<uint8_t>* bytes = data.Bytes();
  if (!bytes) return ADO_E_INVALID_ARGUMENT;
  if (bytes->size() > static_cast<size_t>(kMaxStreamSize) - m_position) return E_OUTOFMEMORY;
  size_t end = m_position + bytes->size();
  if (HRESULT hr = GrowTo(end); FAILED(hr)) return hr;
  std::copy(bytes->begin(), bytes->end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_position));
  m_position = end;
  return S_OK;
}

HRESULT Stream::ReadText(LONG count, std::string& text) {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  if (m_type != adTypeText) return ADO_E_ILLEGAL_OPERATION;
  if (count < adReadAll) return ADO_E_INVALID_ARGUMENT;
  size_t end = m_position;
  try {
    std::u16string units;
    const size_t wanted = count == adReadAll ? std::numeric_limits<size_t>::max() : static_cast<size_t>(count);
    for (; end + 1 < m_bytes.size(); end += 2) {
      const auto unit = static_cast<char16_t>(m_bytes[end] | (m_bytes[end + 1] << 8));
      // The low half of a pair goes with its high half.
      const bool low = unit >= 0xDC00 && unit <= 0xDFFF && !units.empty() && units.back() >= 0xD800 &&
                       units.back() <= 0xDBFF;
      if (units.size() >= wanted && !low) break;
      units.push_back(unit);
    }
    text = plat::Utf16ToUtf8(units);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  m_position = count == adReadAll ? m_bytes.size() : end;
  return S_OK;
}

HRESULT Stream::WriteText(const std::string& text) {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  if (m_type != adTypeText) return ADO_E_ILLEGAL_OPERATION;
  std::vector<uint8_t> bytes;
  try {
    const std::u16string units = plat::Utf8ToUtf16(text);
    bytes.reserve(units.size() * 2);
    for (char16_t unit : units) {
      bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
      bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (bytes.size() > static_cast<size_t>(kMaxStreamSize) - m_position) return E_OUTOFMEMORY;
  const size_t end = m_position + bytes.size();
  if (HRESULT hr = GrowTo(end); FAILED(hr)) return hr;
  std::copy(bytes.begin(), bytes.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_position));
  m_position = end;
  return S_OK;
}

HRESULT Stream::SetEOS() {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  m_bytes.resize(m_position);
  return S_OK;
}

HRESULT Stream::Flush() {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  return m_sink ? m_sink(m_bytes, m_type) : S_OK;
}

HRESULT Stream::GrowTo(size_t size) {
  if (size > static_cast<size_t>(kMaxStreamSize)) return E_OUTOFMEMORY;
  if (size <= m_bytes.size()) return S_OK;
  try {
    m_bytes.resize(size);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace velmoran::exchange::ado
