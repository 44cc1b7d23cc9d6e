// CreateStreamOnHGlobal: a stream over memory of its own that grows as it is
// written.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "standins/mapi/mapi.h"

namespace velmoran::mapi {
namespace {

class MemoryStream final : public IStream {
 public:
  HRESULT QueryInterface(const plat::com::IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid != plat::com::IID_IUnknown) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<plat::com::IUnknown*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    if (!buffer && size > 0) return E_POINTER;
    const uint64_t available = m_position < m_data.size() ? m_data.size() - m_position : 0;
    const auto n = static_cast<ULONG>(std::min<uint64_t>(size, available));
    if (n > 0) std::memcpy(buffer, m_data.data() + m_position, n);
    m_position += n;
    if (read) *read = n;
    return S_OK;
  }

  HRESULT Write(const void* buffer, ULONG size, ULONG* written) override {
    if (written) *written = 0;
    if (!buffer && size > 0) return E_POINTER;
    if (size == 0) return S_OK;
    try {
      if (m_position + size > m_data.size()) m_data.resize(m_position + size);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
      return E_OUTOFMEMORY;
    }
    std::memcpy(m_data.data() + m_position, buffer, size);
    m_position += size;
    if (written) *written = size;
    return S_OK;
  }

  HRESULT Seek(int64_t move, DWORD origin, uint64_t* position) override {
    int64_t base = 0;
    switch (origin) {
      case STREAM_SEEK_SET: break;
      case STREAM_SEEK_CUR: base = static_cast<int64_t>(m_position); break;
      case STREAM_SEEK_END: base = static_cast<int64_t>(m_data.size()); break;
      default: return E_INVALIDARG;
    }
    if (move < 0 ? base < -move : move > INT64_MAX - base) return E_INVALIDARG;
    m_position = static_cast<uint64_t>(base + move);
    if (position) *position = m_position;
    return S_OK;
  }

  HRESULT SetSize(uint64_t size) override {
    try {
      m_data.resize(size);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  HRESULT Commit(DWORD) override { return S_OK; }

 private:
  std::atomic<ULONG> m_refs{1};
  std::vector<uint8_t> m_data;
  uint64_t m_position = 0;
};

}  // namespace
}  // namespace velmoran::mapi

HRESULT CreateStreamOnHGlobal(void* memory, BOOL, IStream** stream) {
  if (!stream) return E_POINTER;
  *stream = nullptr;
  if (memory) return E_INVALIDARG;
  *stream = new (std::nothrow) velmoran::mapi::MemoryStream();
  return *stream ? S_OK : E_OUTOFMEMORY;
}
