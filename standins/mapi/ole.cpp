// The compound-file reader of ole.h: the header, the sector allocation
// table (through the header's and the DIFAT sectors' slots), the directory,
// the mini stream's table and the mini stream, all read through the lock
// bytes and bounded by their size.
#include "standins/mapi/ole.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace velmoran::mapi {
namespace {

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint32_t kHeaderSize = 512;
constexpr uint32_t kHeaderDifatSlots = 109;
constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr uint32_t kNoStream = 0xFFFFFFFFu;
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFAu;
constexpr uint32_t kEntrySize = 128;
constexpr uint32_t kMiniSectorSize = 64;
constexpr uint32_t kMiniStreamCutoff = 4096;
constexpr uint8_t kTypeStream = 2;
constexpr uint8_t kTypeRoot = 5;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

// Names compare without regard to case: ASCII and Latin-1 letters fold to
// upper case.
char16_t Upper(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 0x20);
  return c;
}

bool SameName(const std::u16string& a, const char16_t* b) {
  size_t i = 0;
  for (; i < a.size(); ++i) {
    if (b[i] == 0 || Upper(a[i]) != Upper(b[i])) return false;
  }
  return b[i] == 0;
}

struct DirEntry {
  std::u16string name;
  uint8_t type = 0;
  uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  uint32_t start = kEndOfChain;
  uint64_t size = 0;
};

// A compound file read through its lock bytes. Open reads the tables;
// ReadStream copies one stream's bytes.
class CompoundFile {
 public:
  explicit CompoundFile(ILockBytes* bytes) : m_bytes(bytes) {}

  HRESULT Open() {
    STATSTG stat;
    HRESULT hr = m_bytes->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    m_fileSize = stat.cbSize;
    if (m_fileSize < kHeaderSize) return STG_E_INVALIDHEADER;
    uint8_t header[kHeaderSize];
    if (FAILED(hr = ReadExact(0, header, kHeaderSize))) return hr;
    if (std::memcmp(header, kSignature, sizeof kSignature) != 0 || Get16(header + 28) != 0xFFFE) {
      return STG_E_INVALIDHEADER;
    }
    const uint16_t major = Get16(header + 26), shift = Get16(header + 30);
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12)) || Get16(header + 32) != 6 ||
        Get32(header + 56) != kMiniStreamCutoff) {
      return STG_E_INVALIDHEADER;
    }
    m_sectorSize = 1u << shift;
    m_sizeHighBits = major == 4;
    if (m_fileSize < m_sectorSize) return STG_E_INVALIDHEADER;
    // Only whole sectors after the header sector count.
    m_sectorCount = static_cast<uint32_t>(std::min<uint64_t>(m_fileSize / m_sectorSize - 1, kMaxRegularSector + 1ull));

    if (FAILED(hr = ReadFat(header))) return hr;
    if (FAILED(hr = ReadDirectory(Get32(header + 48)))) return hr;
    std::vector<uint32_t> miniFatSectors;
    if (FAILED(hr = Chain(m_fat, Get32(header + 60), m_sectorCount, miniFatSectors))) return hr;
    if (FAILED(hr = ReadTable(miniFatSectors, m_miniFat))) return hr;
    const DirEntry& root = m_entries[0];
    const uint64_t miniStreamSize = StreamSize(root);
    if (miniStreamSize > 0) {
      if (FAILED(hr = Chain(m_fat, root.start, m_sectorCount, m_miniStreamSectors))) return hr;
      if (miniStreamSize > uint64_t{m_miniStreamSectors.size()} * m_sectorSize) return STG_E_DOCFILECORRUPT;
    }
    // A last mini sector cut by the mini stream's size still lies inside
    // its chain, whose length is a multiple of the sector size.
    m_miniSectorCount =
        static_cast<uint32_t>(std::min<uint64_t>((miniStreamSize + kMiniSectorSize - 1) / kMiniSectorSize, UINT32_MAX));
    return S_OK;
  }

  // The stream among the root's children named `name`: every child is
  // visited once (the tree's order is not relied on), so a sibling link
  // that loops or leaves the directory gives STG_E_DOCFILECORRUPT.
  HRESULT Find(const char16_t* name, const DirEntry** found) const {
    *found = nullptr;
    // The root is nobody's sibling.
    std::vector<bool> seen(m_entries.size());
    seen[0] = true;
    std::vector<uint32_t> pending{m_entries[0].child};
    while (!pending.empty()) {
      const uint32_t id = pending.back();
      pending.pop_back();
      if (id == kNoStream) continue;
      if (id >= m_entries.size() || seen[id]) return STG_E_DOCFILECORRUPT;
      seen[id] = true;
      const DirEntry& e = m_entries[id];
      if (e.type == kTypeStream && SameName(e.name, name)) {
        *found = &e;
        return S_OK;
      }
      pending.push_back(e.left);
      pending.push_back(e.right);
    }
    return STG_E_FILENOTFOUND;
  }

  // Appends the bytes of stream `e` to `out`.
  HRESULT ReadStream(const DirEntry& e, IStream* out) const {
    const uint64_t size = StreamSize(e);
    if (size > kMaxOleStreamBytes) return STG_E_MEDIUMFULL;
    if (size == 0) return S_OK;
    const bool mini = size < kMiniStreamCutoff;
    const uint32_t unit = mini ? kMiniSectorSize : m_sectorSize;
    std::vector<uint32_t> chain;
    HRESULT hr =
        mini ? Chain(m_miniFat, e.start, m_miniSectorCount, chain) : Chain(m_fat, e.start, m_sectorCount, chain);
    if (FAILED(hr)) return hr;
    if (size > uint64_t{chain.size()} * unit) return STG_E_DOCFILECORRUPT;
    std::vector<uint8_t> buffer(unit);
    uint64_t left = size;
    for (uint32_t id : chain) {
      if (left == 0) break;
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(unit, left));
      uint64_t offset = SectorOffset(id);
      if (mini) {
        const uint64_t inMini = uint64_t{id} * kMiniSectorSize;
        offset = SectorOffset(m_miniStreamSectors[inMini / m_sectorSize]) + inMini % m_sectorSize;
      }
      if (FAILED(hr = ReadExact(offset, buffer.data(), n))) return hr;
      ULONG written = 0;
      if (FAILED(hr = out->Write(buffer.data(), n, &written))) return hr;
      if (written != n) return STG_E_MEDIUMFULL;
      left -= n;
    }
    return S_OK;
  }

 private:
  uint64_t SectorOffset(uint32_t sector) const { return (uint64_t{sector} + 1) * m_sectorSize; }

  // Version 3 files keep only the low 32 bits of a stream's size.
  uint64_t StreamSize(const DirEntry& e) const { return m_sizeHighBits ? e.size : e.size & 0xFFFFFFFFu; }

  HRESULT ReadExact(uint64_t offset, void* buffer, uint32_t size) const {
    if (offset > m_fileSize || size > m_fileSize - offset) return STG_E_READFAULT;
    ULONG read = 0;
    const HRESULT hr = m_bytes->ReadAt(offset, buffer, size, &read);
    if (FAILED(hr)) return hr;
    return read == size ? S_OK : STG_E_READFAULT;
  }

  // The sectors of the chain from `first` through `table`; every number
  // must be below `count` (and inside the table), and a chain longer than
  // `count` has a loop.
  static HRESULT Chain(const std::vector<uint32_t>& table, uint32_t first, uint32_t count, std::vector<uint32_t>& out) {
    out.clear();
    for (uint32_t id = first; id != kEndOfChain; id = table[id]) {
      if (id >= count || id >= table.size() || out.size() >= count) return STG_E_DOCFILECORRUPT;
      out.push_back(id);
    }
    return S_OK;
  }

  // The little-endian 32-bit slots of the given sectors.
  HRESULT ReadTable(const std::vector<uint32_t>& sectors, std::vector<uint32_t>& table) const {
    const uint32_t perSector = m_sectorSize / 4;
    table.assign(sectors.size() * size_t{perSector}, 0);
    std::vector<uint8_t> buffer(m_sectorSize);
    for (size_t s = 0; s < sectors.size(); ++s) {
      const HRESULT hr = ReadExact(SectorOffset(sectors[s]), buffer.data(), m_sectorSize);
      if (FAILED(hr)) return hr;
      for (uint32_t i = 0; i < perSector; ++i) table[s * perSector + i] = Get32(buffer.data() + 4 * i);
    }
    return S_OK;
  }

  // The FAT sectors are listed in the header's 109 slots, then in a chain
  // of DIFAT sectors whose last slot is the next one's number.
  HRESULT ReadFat(const uint8_t* header) {
    const uint32_t fatSectors = Get32(header + 44);
    if (fatSectors > m_sectorCount) return STG_E_DOCFILECORRUPT;
    std::vector<uint32_t> sectors;
    sectors.reserve(fatSectors);
    for (uint32_t i = 0; i < kHeaderDifatSlots && sectors.size() < fatSectors; ++i) {
      sectors.push_back(Get32(header + 76 + 4 * i));
    }
    const uint32_t perSector = m_sectorSize / 4;
    std::vector<uint8_t> buffer(m_sectorSize);
    uint32_t difat = Get32(header + 68);
    // Each DIFAT sector adds perSector - 1 FAT sectors, so this ends within
    // fatSectors / (perSector - 1) + 1 reads.
    while (sectors.size() < fatSectors) {
      if (difat >= m_sectorCount) return STG_E_DOCFILECORRUPT;
      const HRESULT hr = ReadExact(SectorOffset(difat), buffer.data(), m_sectorSize);
      if (FAILED(hr)) return hr;
      for (uint32_t i = 0; i + 1 < perSector && sectors.size() < fatSectors; ++i) {
        sectors.push_back(Get32(buffer.data() + 4 * i));
      }
      difat = Get32(buffer.data() + 4 * (perSector - 1));
    }
    for (uint32_t s : sectors) {
      if (s >= m_sectorCount) return STG_E_DOCFILECORRUPT;
    }
    return ReadTable(sectors, m_fat);
  }

  HRESULT ReadDirectory(uint32_t first) {
    const uint32_t perSector = m_sectorSize / kEntrySize;
    const uint32_t maxSectors = std::min(m_sectorCount, kMaxOleDirectoryEntries / perSector);
    std::vector<uint32_t> sectors;
    HRESULT hr = Chain(m_fat, first, maxSectors, sectors);
    if (FAILED(hr)) return hr;
    if (sectors.empty()) return STG_E_DOCFILECORRUPT;
    m_entries.resize(sectors.size() * size_t{perSector});
    std::vector<uint8_t> buffer(m_sectorSize);
    for (size_t s = 0; s < sectors.size(); ++s) {
      if (FAILED(hr = ReadExact(SectorOffset(sectors[s]), buffer.data(), m_sectorSize))) return hr;
      for (uint32_t i = 0; i < perSector; ++i) {
        const uint8_t* p = buffer.data() + i * kEntrySize;
        DirEntry& e = m_entries[s * perSector + i];
        // The name's length in bytes counts its terminating zero.
        const uint32_t units = std::min<uint32_t>(Get16(p + 64), 64) / 2;
        for (uint32_t c = 0; c < units && Get16(p + 2 * c) != 0; ++c)
          e.name.push_back(static_cast<char16_t>(Get16(p + 2 * c)));
        e.type = p[66];
        e.left = Get32(p + 68);
        e.right = Get32(p + 72);
        e.child = Get32(p + 76);
        e.start = Get32(p + 116);
        e.size = Get64(p + 120);
      }
    }
    return m_entries[0].type == kTypeRoot ? S_OK : STG_E_DOCFILECORRUPT;
  }

  ILockBytes* m_bytes;
  uint64_t m_fileSize = 0;
  uint32_t m_sectorSize = 0;
  uint32_t m_sectorCount = 0;
  bool m_sizeHighBits = false;
  std::vector<uint32_t> m_fat;
  std::vector<DirEntry> m_entries;
  std::vector<uint32_t> m_miniFat;
  std::vector<uint32_t> m_miniStreamSectors;
  uint32_t m_miniSectorCount = 0;
};

class Storage final : public IStorage {
 public:
  explicit Storage(ILockBytes* bytes) : m_bytes(bytes), m_file(bytes) { m_bytes->AddRef(); }

  HRESULT QueryInterface(const plat::com::IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid != plat::com::IID_IUnknown && iid != IID_IStorage) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IStorage*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Open() { return m_file.Open(); }

  HRESULT OpenStream(const char16_t* name, void* reserved1, DWORD, DWORD reserved2, IStream** stream) override {
    if (!stream) return STG_E_INVALIDPOINTER;
    *stream = nullptr;
    if (!name) return STG_E_INVALIDPOINTER;
    if (reserved1 || reserved2) return E_INVALIDARG;
    const DirEntry* entry = nullptr;
    HRESULT hr = m_file.Find(name, &entry);
    if (FAILED(hr)) return hr;
    plat::com::ComPtr<IStream> out;
    if (FAILED(hr = CreateStreamOnHGlobal(nullptr, 1, out.put()))) return hr;
    if (FAILED(hr = m_file.ReadStream(*entry, out.get()))) return hr;
    if (FAILED(hr = out->Seek(0, STREAM_SEEK_SET, nullptr))) return hr;
    *stream = out.detach();
    return S_OK;
  }

 private:
  ~Storage() { m_bytes->Release(); }

  std::atomic<ULONG> m_refs{1};
  ILockBytes* m_bytes;
  CompoundFile m_file;
};

}  // namespace
}  // namespace velmoran::mapi

HRESULT StgIsStorageILockBytes(ILockBytes* bytes) {
  if (!bytes) return STG_E_INVALIDPOINTER;
  STATSTG stat;
  HRESULT hr = bytes->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  if (stat.cbSize < velmoran::mapi::kHeaderSize) return S_FALSE;
  uint8_t signature[sizeof velmoran::mapi::kSignature];
  ULONG read = 0;
  if (FAILED(hr = bytes->ReadAt(0, signature, sizeof signature, &read))) return hr;
  return read == sizeof signature && std::memcmp(signature, velmoran::mapi::kSignature, sizeof signature) == 0
             ? S_OK
             : S_FALSE;
}

HRESULT StgOpenStorageOnILockBytes(ILockBytes* bytes, IStorage* priority, DWORD, void* exclude, DWORD reserved,
                                   IStorage** storage) {
  if (!storage) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  if (!bytes) return STG_E_INVALIDPOINTER;
  if (priority || exclude || reserved) return E_INVALIDARG;
  auto* opened = new (std::nothrow) velmoran::mapi::Storage(bytes);
  if (!opened) return E_OUTOFMEMORY;
  const HRESULT hr = opened->Open();
  if (FAILED(hr)) {
    opened->Release();
    return hr;
  }
  *storage = opened;
  return S_OK;
}
