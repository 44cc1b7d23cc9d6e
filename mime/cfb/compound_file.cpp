#include "mime/cfb/compound_file.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/bytes.h"
#include "platform/text.h"

namespace velmoran::cfb {
namespace {

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint32_t kFreeSect = 0xFFFFFFFF;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFatSect = 0xFFFFFFFD;
constexpr uint32_t kMaxRegSect = 0xFFFFFFFA;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
constexpr size_t kHeaderDifat = 109;
constexpr size_t kEntrySize = 128;

bool Fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

// The format's order of siblings: shorter names first, then by the upper
// case of their UTF-16 units.
bool NameLess(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i] >= u'a' && a[i] <= u'z' ? static_cast<char16_t>(a[i] - 32) : a[i];
    char16_t y = b[i] >= u'a' && b[i] <= u'z' ? static_cast<char16_t>(b[i] - 32) : b[i];
    if (x != y) return x < y;
  }
  return false;
}

// A name as siblings are told apart: its UTF-16 units, a to z in upper case.
std::u16string FoldedName(const std::string& name) {
  std::u16string folded = plat::Utf8ToUtf16(name);
  for (char16_t& c : folded)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return folded;
}

bool ValidName(const std::string& name) {
  if (name.empty() || !plat::IsValidUtf8(name)) return false;
  if (plat::Utf8ToUtf16(name).size() > kMaxNameUnits) return false;
  return name.find_first_of("/\\:!") == std::string::npos;
}

class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, std::string* why) : m_bytes(bytes), m_why(why) {}

  bool Run(CompoundFile& out) {
    if (m_bytes.size() < 512 || m_bytes.size() > kMaxFileBytes) return Fail(m_why, "size");
    if (std::memcmp(m_bytes.data(), kSignature, 8) != 0) return Fail(m_why, "signature");
    const uint8_t* h = m_bytes.data();
    const uint16_t major = plat::LoadU16le(h + 26);
    const uint16_t shift = plat::LoadU16le(h + 30);
    if (plat::LoadU16le(h + 28) != 0xFFFE) return Fail(m_why, "byte order");
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12))) return Fail(m_why, "version");
    if (plat::LoadU16le(h + 32) != 6) return Fail(m_why, "mini sector size");
    m_sector = 1u << shift;
    m_cutoff = plat::LoadU32le(h + 56);
    if (m_cutoff != kMiniStreamCutoff) return Fail(m_why, "cut-off");
    m_sectors = m_bytes.size() <= m_sector ? 0 : static_cast<uint32_t>((m_bytes.size() - m_sector) / m_sector);
    if (!ReadFat(h)) return false;
    std::vector<uint8_t> directory;
    if (!ReadChain(m_fat, plat::LoadU32le(h + 48), m_sector, SIZE_MAX, directory)) return Fail(m_why, "directory");
    if (directory.size() / kEntrySize == 0) return Fail(m_why, "no root");
    if (directory.size() / kEntrySize > kMaxEntries) return Fail(m_why, "too many entries");
    m_directory = std::move(directory);
    const uint8_t* root = m_directory.data();
    if (root[66] != static_cast<uint8_t>(EntryType::kRoot)) return Fail(m_why, "root type");
    // The mini stream and its allocation table.
    const uint64_t miniSize = plat::LoadU32le(root + 120);
    if (miniSize > 0) {
      if (!ReadChain(m_fat, plat::LoadU32le(root + 116), m_sector, miniSize, m_mini)) return Fail(m_why, "mini stream");
      std::vector<uint8_t> miniFatBytes;
      if (!ReadChain(m_fat, plat::LoadU32le(h + 60), m_sector, SIZE_MAX, miniFatBytes))
        return Fail(m_why, "mini allocation table");
      for (size_t i = 0; i + 4 <= miniFatBytes.size(); i += 4) m_miniFat.push_back(plat::LoadU32le(&miniFatBytes[i]));
    }
    m_seen.assign(m_directory.size() / kEntrySize, false);
    CompoundFile file(Clsid{});
    Entry& r = file.entry(0);
    std::memcpy(r.clsid.data(), root + 80, 16);
    r.stateBits = plat::LoadU32le(root + 96);
    m_seen[0] = true;
    if (!Children(file, 0, plat::LoadU32le(root + 76), 0)) return false;
    out = std::move(file);
    return true;
  }

 private:
  bool ReadFat(const uint8_t* h) {
    const uint32_t fatSectors = plat::LoadU32le(h + 44);
    if (fatSectors > m_sectors) return Fail(m_why, "allocation table size");
    std::vector<uint32_t> index;
    for (size_t i = 0; i < kHeaderDifat && index.size() < fatSectors; ++i) index.push_back(plat::LoadU32le(h + 76 + 4 * i));
    uint32_t difat = plat::LoadU32le(h + 68);
    uint32_t hops = 0;
    while (index.size() < fatSectors) {
      if (difat >= m_sectors || ++hops > m_sectors) return Fail(m_why, "index chain");
      const uint8_t* s = SectorAt(difat);
      const uint32_t per = m_sector / 4 - 1;
      for (uint32_t i = 0; i < per && index.size() < fatSectors; ++i) index.push_back(plat::LoadU32le(s + 4 * i));
      difat = plat::LoadU32le(s + 4 * per);
    }
    for (uint32_t sector : index) {
      if (sector >= m_sectors) return Fail(m_why, "allocation table sector");
      const uint8_t* s = SectorAt(sector);
      for (uint32_t i = 0; i < m_sector; i += 4) m_fat.push_back(plat::LoadU32le(s + i));
    }
    return true;
  }
  const uint8_t* SectorAt(uint32_t n) const { return m_bytes.data() + (static_cast<size_t>(n) + 1) * m_sector; }

  // Follows a chain of the sectors (or mini sectors) until its end or
  // `limit` bytes; false for a broken or looping chain, one shorter than
  // the limit when a limit is given, or one that runs into a sector another
  // chain read already: every sector is read once at most, so the work and
  // the memory stay linear in the file however its entries point.
  bool ReadChain(const std::vector<uint32_t>& fat, uint32_t start, uint32_t unit, size_t limit,
                 std::vector<uint8_t>& out) {
    out.clear();
    const bool mini = &fat == &m_miniFat;
    const size_t units = mini ? m_mini.size() / kMiniSectorSize : m_sectors;
    std::vector<bool>& used = mini ? m_miniUsed : m_used;
    if (used.size() < units) used.resize(units, false);
    uint32_t n = start;
    while (n != kEndOfChain && out.size() < limit) {
      if (n > kMaxRegSect || n >= units || n >= fat.size() || used[n]) return false;
      used[n] = true;
      const uint8_t* p = mini ? m_mini.data() + static_cast<size_t>(n) * kMiniSectorSize : SectorAt(n);
      out.insert(out.end(), p, p + unit);
      n = fat[n];
    }
    if (limit != SIZE_MAX) {
      if (out.size() < limit) return false;
      out.resize(limit);
    }
    return true;
  }

  // Adds the siblings of the tree under `node` as children of `parent`.
  bool Children(CompoundFile& file, size_t parent, uint32_t node, size_t depth) {
    if (depth > kMaxDepth) return Fail(m_why, "depth");
    std::vector<uint32_t> stack;
    std::vector<uint32_t> order;
    // In-order walk of the sibling tree, iteratively.
    uint32_t current = node;
    while (current != kNoStream || !stack.empty()) {
      while (current != kNoStream) {
        if (current >= m_seen.size() || m_seen[current]) return Fail(m_why, "tree");
        m_seen[current] = true;
        stack.push_back(current);
        current = plat::LoadU32le(&m_directory[current * kEntrySize + 68]);
      }
      current = stack.back();
      stack.pop_back();
      order.push_back(current);
      current = plat::LoadU32le(&m_directory[current * kEntrySize + 72]);
    }
    for (uint32_t id : order) {
      const uint8_t* e = &m_directory[id * kEntrySize];
      const uint16_t nameBytes = plat::LoadU16le(e + 64);
      if (nameBytes < 2 || nameBytes > 64 || nameBytes % 2 != 0) return Fail(m_why, "name");
      const std::string name = plat::Utf16LeBytesToUtf8(e, nameBytes - 2u);
      const uint8_t type = e[66];
      int index = -1;
      if (type == static_cast<uint8_t>(EntryType::kStream)) {
        const uint64_t size = IsVersion3() ? plat::LoadU32le(e + 120) : plat::LoadU64le(e + 120);
        if (size > kMaxFileBytes) return Fail(m_why, "stream size");
        std::vector<uint8_t> data;
        const bool small = size < m_cutoff;
        if (size > 0 && !ReadChain(small ? m_miniFat : m_fat, plat::LoadU32le(e + 116),
                                   small ? kMiniSectorSize : m_sector, static_cast<size_t>(size), data))
          return Fail(m_why, "stream chain");
        index = file.AddStream(parent, name, std::move(data));
      } else if (type == static_cast<uint8_t>(EntryType::kStorage)) {
        Clsid clsid;
        std::memcpy(clsid.data(), e + 80, 16);
        index = file.AddStorage(parent, name, clsid);
        if (index >= 0 && !Children(file, static_cast<size_t>(index), plat::LoadU32le(e + 76), depth + 1)) return false;
      } else {
        return Fail(m_why, "entry type");
      }
      if (index < 0) return Fail(m_why, "entry");
      file.entry(static_cast<size_t>(index)).stateBits = plat::LoadU32le(e + 96);
    }
    return true;
  }
  bool IsVersion3() const { return m_sector == 512; }

  std::span<const uint8_t> m_bytes;
  std::string* m_why;
  uint32_t m_sector = 512;
  uint32_t m_cutoff = kMiniStreamCutoff;
  uint32_t m_sectors = 0;
  std::vector<uint32_t> m_fat;
  std::vector<uint32_t> m_miniFat;
  std::vector<uint8_t> m_mini;
  std::vector<uint8_t> m_directory;
  std::vector<bool> m_seen;
  // Sectors and mini sectors some chain has read.
  std::vector<bool> m_used;
  std::vector<bool> m_miniUsed;
};

uint32_t Ceil(uint64_t bytes, uint32_t unit) { return static_cast<uint32_t>((bytes + unit - 1) / unit); }

}  // namespace

CompoundFile::CompoundFile(const Clsid& rootClsid) {
  Entry root;
  root.name = "Root Entry";
  root.type = EntryType::kRoot;
  root.clsid = rootClsid;
  m_entries.push_back(std::move(root));
}

bool CompoundFile::Parse(std::span<const uint8_t> bytes, CompoundFile& out, std::string* why) {
  Reader reader(bytes, why);
  return reader.Run(out);
}

int CompoundFile::Find(size_t storage, const std::string& name) const {
  const auto found = m_names.find({storage, FoldedName(name)});
  return found == m_names.end() ? -1 : static_cast<int>(found->second);
}

int CompoundFile::Add(size_t storage, const std::string& name, EntryType type) {
  if (storage >= m_entries.size() || m_entries[storage].type == EntryType::kStream || !ValidName(name) ||
      m_entries.size() >= kMaxEntries)
    return -1;
  const size_t index = m_entries.size();
  if (!m_names.try_emplace({storage, FoldedName(name)}, index).second) return -1;
  Entry e;
  e.name = name;
  e.type = type;
  m_entries.push_back(std::move(e));
  m_entries[storage].children.push_back(index);
  return static_cast<int>(index);
}

int CompoundFile::AddStream(size_t storage, const std::string& name, std::vector<uint8_t> data) {
  if (data.size() > kMaxFileBytes) return -1;
  int index = Add(storage, name, EntryType::kStream);
  if (index >= 0) m_entries[static_cast<size_t>(index)].data = std::move(data);
  return index;
}

int CompoundFile::AddStorage(size_t storage, const std::string& name, const Clsid& clsid) {
  int index = Add(storage, name, EntryType::kStorage);
  if (index >= 0) m_entries[static_cast<size_t>(index)].clsid = clsid;
  return index;
}

namespace {

// Where a written file puts everything: each stream's first sector or mini
// sector, the mini stream and its allocation table, the allocation table,
// and the first sectors of the directory, the mini table and the mini
// stream.
struct Layout {
  std::vector<uint32_t> start;
  std::vector<uint32_t> miniFat;
  std::vector<uint8_t> mini;
  uint32_t dirSectors = 0, miniFatSectors = 0, miniSectors = 0, fatSectors = 0, total = 0;
  std::vector<uint32_t> fat;
  uint32_t dirStart = 0, miniFatStart = 0, miniStart = 0;
};

// The layout of the entries; false when the allocation table needs more
// sectors than the header indexes.
bool LayOut(const std::vector<Entry>& entries, Layout& layout) {
  const size_t count = entries.size();
  // Where each stream goes: the mini stream (below the cut-off) or sectors.
  layout.start.assign(count, kEndOfChain);
  std::vector<uint32_t>& miniFat = layout.miniFat;
  std::vector<uint8_t>& mini = layout.mini;
  uint32_t bigSectors = 0;
  for (size_t i = 1; i < count; ++i) {
    const Entry& e = entries[i];
    if (e.type != EntryType::kStream || e.data.empty()) continue;
    if (e.data.size() < kMiniStreamCutoff) {
      const uint32_t first = static_cast<uint32_t>(miniFat.size());
      const uint32_t n = Ceil(e.data.size(), kMiniSectorSize);
      for (uint32_t k = 0; k < n; ++k) miniFat.push_back(k + 1 == n ? kEndOfChain : first + k + 1);
      layout.start[i] = first;
      mini.insert(mini.end(), e.data.begin(), e.data.end());
      mini.resize(static_cast<size_t>(miniFat.size()) * kMiniSectorSize, 0);
    } else {
      bigSectors += Ceil(e.data.size(), kSectorSize);
    }
  }
  layout.dirSectors = Ceil(count * kEntrySize, kSectorSize);
  layout.miniFatSectors = Ceil(miniFat.size() * 4, kSectorSize);
  layout.miniSectors = Ceil(mini.size(), kSectorSize);
  const uint64_t others = uint64_t{layout.dirSectors} + layout.miniFatSectors + layout.miniSectors + bigSectors;
  uint32_t fatSectors = 1;
  while ((others + fatSectors) > uint64_t{fatSectors} * (kSectorSize / 4)) ++fatSectors;
  if (fatSectors > kHeaderDifat) return false;
  layout.fatSectors = fatSectors;
  layout.total = static_cast<uint32_t>(others + fatSectors);

  std::vector<uint32_t>& fat = layout.fat;
  fat.assign(static_cast<size_t>(fatSectors) * (kSectorSize / 4), kFreeSect);
  for (uint32_t i = 0; i < fatSectors; ++i) fat[i] = kFatSect;
  uint32_t next = fatSectors;
  auto chain = [&](uint32_t n) {
    const uint32_t first = next;
    for (uint32_t k = 0; k < n; ++k) fat[first + k] = k + 1 == n ? kEndOfChain : first + k + 1;
    next += n;
    return n == 0 ? kEndOfChain : first;
  };
  layout.dirStart = chain(layout.dirSectors);
  layout.miniFatStart = chain(layout.miniFatSectors);
  layout.miniStart = chain(layout.miniSectors);
  for (size_t i = 1; i < count; ++i) {
    const Entry& e = entries[i];
    if (e.type == EntryType::kStream && e.data.size() >= kMiniStreamCutoff)
      layout.start[i] = chain(Ceil(e.data.size(), kSectorSize));
  }
  return true;
}

// The directory's tree: each storage's children as a balanced tree in the
// format's order (all black), by their left and right siblings and the
// storage's child.
struct DirectoryTree {
  std::vector<uint32_t> left, right, child;
};

DirectoryTree BuildDirectoryTree(const std::vector<Entry>& entries, const std::vector<std::u16string>& names) {
  const size_t count = entries.size();
  DirectoryTree tree{std::vector<uint32_t>(count, kNoStream), std::vector<uint32_t>(count, kNoStream),
                     std::vector<uint32_t>(count, kNoStream)};
  std::function<uint32_t(const std::vector<size_t>&, size_t, size_t)> build =
      [&](const std::vector<size_t>& sorted, size_t from, size_t to) -> uint32_t {
    if (from >= to) return kNoStream;
    const size_t mid = from + (to - from) / 2;
    const size_t node = sorted[mid];
    tree.left[node] = build(sorted, from, mid);
    tree.right[node] = build(sorted, mid + 1, to);
    return static_cast<uint32_t>(node);
  };
  for (size_t i = 0; i < count; ++i) {
    std::vector<size_t> sorted = entries[i].children;
    std::sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) { return NameLess(names[a], names[b]); });
    tree.child[i] = build(sorted, 0, sorted.size());
  }
  return tree;
}

// Sector n of the file being written (the header takes the first 512
// bytes).
uint8_t* SectorAt(std::vector<uint8_t>& out, uint32_t n) {
  return out.data() + (static_cast<size_t>(n) + 1) * kSectorSize;
}

// The header and the allocation table's sectors.
void WriteHeaderAndFat(std::vector<uint8_t>& out, const Layout& layout) {
  uint8_t* h = out.data();
  std::memcpy(h, kSignature, 8);
  plat::StoreU16le(h + 24, 0x3E);
  plat::StoreU16le(h + 26, 3);
  plat::StoreU16le(h + 28, 0xFFFE);
  plat::StoreU16le(h + 30, 9);
  plat::StoreU16le(h + 32, 6);
  plat::StoreU32le(h + 44, layout.fatSectors);
  plat::StoreU32le(h + 48, layout.dirStart);
  plat::StoreU32le(h + 56, kMiniStreamCutoff);
  plat::StoreU32le(h + 60, layout.miniFatStart);
  plat::StoreU32le(h + 64, layout.miniFatSectors);
  plat::StoreU32le(h + 68, kEndOfChain);
  for (size_t i = 0; i < kHeaderDifat; ++i)
    plat::StoreU32le(h + 76 + 4 * i, i < layout.fatSectors ? static_cast<uint32_t>(i) : kFreeSect);
  for (size_t i = 0; i < layout.fat.size(); ++i)
    plat::StoreU32le(SectorAt(out, static_cast<uint32_t>(i / 128)) + 4 * (i % 128), layout.fat[i]);
}

// The directory's sectors: one entry per record, the rest of the last
// sector empty records.
void WriteDirectory(std::vector<uint8_t>& out, const std::vector<Entry>& entries,
                    const std::vector<std::u16string>& names, const DirectoryTree& tree, const Layout& layout) {
  const size_t count = entries.size();
  for (size_t i = 0; i < static_cast<size_t>(layout.dirSectors) * (kSectorSize / kEntrySize); ++i) {
    uint8_t* e = SectorAt(out, layout.dirStart + static_cast<uint32_t>(i / 4)) + (i % 4) * kEntrySize;
    plat::StoreU32le(e + 68, kNoStream);
    plat::StoreU32le(e + 72, kNoStream);
    plat::StoreU32le(e + 76, kNoStream);
    if (i >= count) continue;
    const Entry& entry = entries[i];
    for (size_t k = 0; k < names[i].size(); ++k) plat::StoreU16le(e + 2 * k, names[i][k]);
    plat::StoreU16le(e + 64, static_cast<uint16_t>(2 * (names[i].size() + 1)));
    e[66] = static_cast<uint8_t>(entry.type);
    e[67] = 1;  // black
    plat::StoreU32le(e + 68, tree.left[i]);
    plat::StoreU32le(e + 72, tree.right[i]);
    plat::StoreU32le(e + 76, tree.child[i]);
    if (entry.type != EntryType::kStream) std::memcpy(e + 80, entry.clsid.data(), 16);
    plat::StoreU32le(e + 96, entry.stateBits);
    if (entry.type == EntryType::kRoot) {
      plat::StoreU32le(e + 116, layout.mini.empty() ? kEndOfChain : layout.miniStart);
      plat::StoreU32le(e + 120, static_cast<uint32_t>(layout.mini.size()));
    } else if (entry.type == EntryType::kStream) {
      plat::StoreU32le(e + 116, layout.start[i]);
      plat::StoreU32le(e + 120, static_cast<uint32_t>(entry.data.size()));
    }
  }
}

// The mini table, the mini stream and the streams in sectors of their own.
void WriteStreams(std::vector<uint8_t>& out, const std::vector<Entry>& entries, const Layout& layout) {
  for (size_t i = 0; i < layout.miniFatSectors * (kSectorSize / 4); ++i)
    plat::StoreU32le(SectorAt(out, layout.miniFatStart + static_cast<uint32_t>(i / 128)) + 4 * (i % 128),
                     i < layout.miniFat.size() ? layout.miniFat[i] : kFreeSect);
  if (!layout.mini.empty()) std::memcpy(SectorAt(out, layout.miniStart), layout.mini.data(), layout.mini.size());
  for (size_t i = 1; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.type == EntryType::kStream && e.data.size() >= kMiniStreamCutoff)
      std::memcpy(SectorAt(out, layout.start[i]), e.data.data(), e.data.size());
  }
}

}  // namespace

std::vector<uint8_t> CompoundFile::Serialize() const {
  Layout layout;
  if (!LayOut(m_entries, layout)) return {};
  std::vector<std::u16string> names(m_entries.size());
  for (size_t i = 0; i < m_entries.size(); ++i) names[i] = plat::Utf8ToUtf16(m_entries[i].name);
  const DirectoryTree tree = BuildDirectoryTree(m_entries, names);
  std::vector<uint8_t> out((static_cast<size_t>(layout.total) + 1) * kSectorSize, 0);
  WriteHeaderAndFat(out, layout);
  WriteDirectory(out, m_entries, names, tree, layout);
  WriteStreams(out, m_entries, layout);
  return out;
}

HRESULT Stream::SetSize(uint64_t size) {
  if (size > kMaxFileBytes) return STG_E_MEDIUMFULL;
  m_data.resize(static_cast<size_t>(size), 0);
  return S_OK;
}

HRESULT Stream::Seek(uint64_t position) {
  if (position > kMaxFileBytes) return E_INVALIDARG;
  m_position = position;
  return S_OK;
}

HRESULT Stream::Write(const void* data, uint32_t size, uint32_t* written) {
  if (written) *written = 0;
  if (data == nullptr && size != 0) return E_INVALIDARG;
  if (m_position + size > kMaxFileBytes) return STG_E_MEDIUMFULL;
  if (m_data.size() < m_position + size) m_data.resize(static_cast<size_t>(m_position + size), 0);
  if (size) std::memcpy(m_data.data() + m_position, data, size);
  m_position += size;
  if (written) *written = size;
  return S_OK;
}

HRESULT Stream::Read(void* data, uint32_t size, uint32_t* read) {
  if (read) *read = 0;
  if (data == nullptr && size != 0) return E_INVALIDARG;
  const uint64_t n = m_position >= m_data.size() ? 0 : std::min<uint64_t>(size, m_data.size() - m_position);
  if (n) std::memcpy(data, m_data.data() + m_position, static_cast<size_t>(n));
  m_position += n;
  if (read) *read = static_cast<uint32_t>(n);
  return S_OK;
}

HRESULT Stream::Commit() {
  m_storage.m_file.entry(m_index).data = m_data;
  return m_storage.Commit();
}

HRESULT Storage::OpenOnBlock(std::vector<uint8_t>& block, std::unique_ptr<Storage>& out) {
  std::unique_ptr<Storage> s(new Storage(block));
  if (!CompoundFile::Parse(block, s->m_file)) return STG_E_FILEALREADYEXISTS;
  out = std::move(s);
  return S_OK;
}

HRESULT Storage::OpenStream(const std::string& name, std::unique_ptr<Stream>& out) {
  const int index = m_file.Find(0, name);
  if (index < 0 || m_file.entry(static_cast<size_t>(index)).type != EntryType::kStream) return STG_E_FILENOTFOUND;
  out.reset(new Stream(*this, static_cast<size_t>(index), m_file.entry(static_cast<size_t>(index)).data));
  return S_OK;
}

HRESULT Storage::Commit() {
  std::vector<uint8_t> bytes = m_file.Serialize();
  if (bytes.empty()) return STG_E_MEDIUMFULL;
  m_block = std::move(bytes);
  return S_OK;
}

}  // namespace velmoran::cfb
