#pragma once
// Compound files ("D0 CF 11 E0" OLE structured storage) made at test time: a
// root storage whose children are the given streams, for the tests and fuzz
// seeds of the compound-file reader and of OLE packages in attachments.
//
// Layout, in sector order after the header: the allocation table (FAT)
// sectors, the DIFAT sectors (only when the FAT needs more than the header's
// 109 slots), the directory, the mini stream's table (mini FAT), the mini
// stream, then each regular stream in the map's order. Streams under 4096
// bytes live in the mini stream (64-byte mini sectors). `sectorSize` is 512
// (version 3) or 4096 (version 4). The root's children form a balanced,
// correctly coloured red-black tree, ordered as the format orders names
// (shorter first, then by code unit with ASCII letters upper-cased).
// Names are at most 31 UTF-16 code units; a longer name or another sector
// size throws std::invalid_argument.
//
// MemoryLockBytes presents bytes in memory as lock bytes for the reader; it
// counts reads that reach past its end (and refuses them) and can be made
// to fail every read. Reference counted, one thread at a time.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "standins/mapi/ole.h"

namespace velmoran::test {

std::string BuildOleCompoundFile(std::map<std::u16string, std::string> streams, uint32_t sectorSize);

class MemoryLockBytes final : public ILockBytes {
 public:
  // A new object holding one reference.
  static MemoryLockBytes* Create(std::string data) { return new MemoryLockBytes(std::move(data)); }

  HRESULT QueryInterface(const plat::com::IID& iid, void** out) override {
    if (iid != plat::com::IID_IUnknown && iid != IID_ILockBytes) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<ILockBytes*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  HRESULT ReadAt(uint64_t offset, void* buffer, ULONG size, ULONG* read) override {
    *read = 0;
    if (m_readFault != S_OK) return m_readFault;
    if (offset > m_data.size() || size > m_data.size() - offset) {
      ++m_outside;
      return STG_E_READFAULT;
    }
    if (size > 0) std::memcpy(buffer, m_data.data() + offset, size);
    *read = size;
    return S_OK;
  }
  HRESULT WriteAt(uint64_t, const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT Flush() override { return S_OK; }
  HRESULT SetSize(uint64_t) override { return E_NOTIMPL; }
  HRESULT LockRegion(uint64_t, uint64_t, DWORD) override { return S_OK; }
  HRESULT UnlockRegion(uint64_t, uint64_t, DWORD) override { return S_OK; }
  HRESULT Stat(STATSTG* stat, DWORD) override {
    *stat = STATSTG{};
    stat->type = STGTY_LOCKBYTES;
    stat->cbSize = m_data.size();
    return S_OK;
  }

  ULONG refs() const { return m_refs; }
  // How many reads reached past the end.
  int outside() const { return m_outside; }
  void FailReads(HRESULT hr) { m_readFault = hr; }

 private:
  explicit MemoryLockBytes(std::string data) : m_data(std::move(data)) {}
  ~MemoryLockBytes() = default;

  std::atomic<ULONG> m_refs{1};
  std::string m_data;
  int m_outside = 0;
  HRESULT m_readFault = S_OK;
};

}  // namespace velmoran::test
