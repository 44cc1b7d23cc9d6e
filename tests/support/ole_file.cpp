// The compound-file writer of ole_file.h.
#include "tests/support/ole_file.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmoran::test {
namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr uint32_t kFreeSector = 0xFFFFFFFFu;
constexpr uint32_t kFatSector = 0xFFFFFFFDu;
constexpr uint32_t kDifatSector = 0xFFFFFFFCu;
constexpr uint32_t kNoStream = 0xFFFFFFFFu;
constexpr uint32_t kMiniSectorSize = 64;
constexpr uint32_t kMiniStreamCutoff = 4096;
constexpr uint32_t kEntrySize = 128;
constexpr uint32_t kHeaderDifatSlots = 109;

void Put16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void Put64(std::string& out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t Sectors(uint64_t bytes, uint32_t unit) { return static_cast<uint32_t>((bytes + unit - 1) / unit); }

// The format's order of sibling names: shorter first, then by code unit
// with ASCII letters upper-cased.
bool NameBefore(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return upper(a[i]) < upper(b[i]);
  }
  return false;
}

struct Entry {
  std::u16string name;
  uint8_t type = 0;    // 5 root, 2 stream
  uint8_t colour = 1;  // 0 red, 1 black
  uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  uint32_t start = kEndOfChain;
  uint64_t size = 0;
};

// Links entries order[from, to) as a balanced search tree and returns its
// root; nodes at the deepest level of a tree that is not perfect are red,
// so every path from the root down has as many black nodes.
uint32_t LinkTree(std::vector<Entry>& entries, const std::vector<uint32_t>& order, size_t from, size_t to, int depth,
                  int redDepth) {
  if (from >= to) return kNoStream;
  const size_t middle = from + (to - from) / 2;
  Entry& node = entries[order[middle]];
  node.colour = depth == redDepth ? 0 : 1;
  node.left = LinkTree(entries, order, from, middle, depth + 1, redDepth);
  node.right = LinkTree(entries, order, middle + 1, to, depth + 1, redDepth);
  return order[middle];
}

}  // namespace

std::string BuildOleCompoundFile(std::map<std::u16string, std::string> streams, uint32_t sectorSize) {
  if (sectorSize != 512 && sectorSize != 4096) throw std::invalid_argument("sector size");
  const uint32_t fatPerSector = sectorSize / 4;

  std::vector<Entry> entries(1);
  entries[0].name = u"Root Entry";
  entries[0].type = 5;
  uint64_t miniBytes = 0;
  uint32_t regularSectors = 0;
  for (const auto& [name, data] : streams) {
    if (name.size() > 31) throw std::invalid_argument("stream name");
    Entry e;
    e.name = name;
    e.type = 2;
    e.size = data.size();
    if (data.size() < kMiniStreamCutoff) {
      miniBytes += Sectors(data.size(), kMiniSectorSize) * uint64_t{kMiniSectorSize};
    } else {
      regularSectors += Sectors(data.size(), sectorSize);
    }
    entries.push_back(std::move(e));
  }

  const uint32_t directorySectors = Sectors(entries.size() * uint64_t{kEntrySize}, sectorSize);
  const uint32_t miniSectors = static_cast<uint32_t>(miniBytes / kMiniSectorSize);
  const uint32_t miniFatSectors = Sectors(miniSectors * uint64_t{4}, sectorSize);
  const uint32_t miniStreamSectors = Sectors(miniBytes, sectorSize);
  const uint32_t contentSectors = directorySectors + miniFatSectors + miniStreamSectors + regularSectors;
  uint32_t fatSectors = 1, difatSectors = 0;
  for (;;) {
    difatSectors = fatSectors > kHeaderDifatSlots ? Sectors(fatSectors - kHeaderDifatSlots, fatPerSector - 1) : 0;
    if (uint64_t{fatSectors} * fatPerSector >= contentSectors + fatSectors + difatSectors) break;
    ++fatSectors;
  }
  const uint32_t total = fatSectors + difatSectors + contentSectors;

  std::vector<uint32_t> fat(uint64_t{fatSectors} * fatPerSector, kFreeSector);
  uint32_t next = 0;
  // Allocates `count` consecutive sectors as one chain; its first sector.
  auto chain = [&](uint32_t count) {
    if (count == 0) return kEndOfChain;
    const uint32_t first = next;
    for (uint32_t i = 0; i < count; ++i, ++next) fat[next] = i + 1 < count ? next + 1 : kEndOfChain;
    return first;
  };
  const uint32_t firstFat = next;
  for (uint32_t i = 0; i < fatSectors; ++i) fat[next++] = kFatSector;
  const uint32_t firstDifat = difatSectors ? next : kEndOfChain;
  for (uint32_t i = 0; i < difatSectors; ++i) fat[next++] = kDifatSector;
  const uint32_t firstDirectory = chain(directorySectors);
  const uint32_t firstMiniFat = chain(miniFatSectors);
  entries[0].start = chain(miniStreamSectors);
  entries[0].size = miniBytes;

  std::string file(uint64_t{sectorSize} * (total + 1), '\0');
  auto at = [&](uint32_t sector) { return (uint64_t{sector} + 1) * sectorSize; };

  std::vector<uint32_t> miniFat(uint64_t{miniFatSectors} * fatPerSector, kFreeSector);
  uint32_t nextMini = 0;
  size_t index = 1;
  for (const auto& [name, data] : streams) {
    Entry& e = entries[index++];
    if (data.size() < kMiniStreamCutoff) {
      const uint32_t count = Sectors(data.size(), kMiniSectorSize);
      e.start = count ? nextMini : kEndOfChain;
      for (uint32_t i = 0; i < count; ++i, ++nextMini) {
        miniFat[nextMini] = i + 1 < count ? nextMini + 1 : kEndOfChain;
        const uint64_t offset = uint64_t{nextMini} * kMiniSectorSize;
        const uint32_t sector = entries[0].start + static_cast<uint32_t>(offset / sectorSize);
        const size_t n = std::min<size_t>(kMiniSectorSize, data.size() - size_t{i} * kMiniSectorSize);
        file.replace(at(sector) + offset % sectorSize, n, data, size_t{i} * kMiniSectorSize, n);
      }
    } else {
      e.start = chain(Sectors(data.size(), sectorSize));
      file.replace(at(e.start), data.size(), data);
    }
  }

  // The root's children as a red-black tree.
  std::vector<uint32_t> order;
  for (uint32_t i = 1; i < entries.size(); ++i) order.push_back(i);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return NameBefore(entries[a].name, entries[b].name); });
  int height = 0;
  while ((size_t{1} << height) - 1 < order.size()) ++height;
  const bool perfect = (size_t{1} << height) - 1 == order.size();
  entries[0].child = LinkTree(entries, order, 0, order.size(), 0, perfect ? -1 : height - 1);

  // Header.
  const char kSignature[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  file.replace(0, 8, kSignature, 8);
  Put16(file, 24, 0x003E);
  Put16(file, 26, sectorSize == 512 ? 3 : 4);
  Put16(file, 28, 0xFFFE);
  Put16(file, 30, sectorSize == 512 ? 9 : 12);
  Put16(file, 32, 6);
  Put32(file, 40, sectorSize == 512 ? 0 : directorySectors);
  Put32(file, 44, fatSectors);
  Put32(file, 48, firstDirectory);
  Put32(file, 56, kMiniStreamCutoff);
  Put32(file, 60, firstMiniFat);
  Put32(file, 64, miniFatSectors);
  Put32(file, 68, firstDifat);
  Put32(file, 72, difatSectors);
  for (uint32_t i = 0; i < kHeaderDifatSlots; ++i) Put32(file, 76 + 4 * i, i < fatSectors ? firstFat + i : kFreeSector);

  // DIFAT sectors: the FAT sectors past the header's slots, then the next
  // DIFAT sector.
  for (uint32_t d = 0; d < difatSectors; ++d) {
    const uint64_t base = at(firstDifat + d);
    for (uint32_t i = 0; i + 1 < fatPerSector; ++i) {
      const uint32_t fatIndex = kHeaderDifatSlots + d * (fatPerSector - 1) + i;
      Put32(file, base + 4 * i, fatIndex < fatSectors ? firstFat + fatIndex : kFreeSector);
    }
    Put32(file, base + 4 * (fatPerSector - 1), d + 1 < difatSectors ? firstDifat + d + 1 : kEndOfChain);
  }
  for (uint32_t i = 0; i < fat.size(); ++i)
    Put32(file, at(firstFat + i / fatPerSector) + 4 * (i % fatPerSector), fat[i]);
  for (uint32_t i = 0; i < miniFat.size(); ++i) {
    Put32(file, at(firstMiniFat + i / fatPerSector) + 4 * (i % fatPerSector), miniFat[i]);
  }

  // Directory; unused slots are empty entries without siblings.
  for (uint32_t i = 0; i < directorySectors * (sectorSize / kEntrySize); ++i) {
    const uint64_t base = at(firstDirectory + i * kEntrySize / sectorSize) + i * kEntrySize % sectorSize;
    Put32(file, base + 68, kNoStream);
    Put32(file, base + 72, kNoStream);
    Put32(file, base + 76, kNoStream);
    if (i >= entries.size()) continue;
    const Entry& e = entries[i];
    for (size_t c = 0; c < e.name.size(); ++c) Put16(file, base + 2 * c, static_cast<uint16_t>(e.name[c]));
    Put16(file, base + 64, static_cast<uint16_t>(2 * (e.name.size() + 1)));
    file[base + 66] = static_cast<char>(e.type);
    file[base + 67] = static_cast<char>(e.colour);
    Put32(file, base + 68, e.left);
    Put32(file, base + 72, e.right);
    Put32(file, base + 76, e.child);
    Put32(file, base + 116, e.start);
    Put64(file, base + 120, e.size);
  }
  return file;
}

}  // namespace velmoran::test
