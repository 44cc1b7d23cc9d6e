#include "platform/modules/elf_section.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace plat::mod {

bool MemorySource::ReadAt(uint64_t offset, void* buf, size_t len) const {
  if (offset > m_size || len > m_size - offset) return false;
  if (len != 0) std::memcpy(buf, m_data + offset, len);
  return true;
}

FileSource::FileSource(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  m_fd = fd;
  m_size = static_cast<uint64_t>(st.st_size);
}

FileSource::~FileSource() {
  if (m_fd >= 0) ::close(m_fd);
}

bool FileSource::ReadAt(uint64_t offset, void* buf, size_t len) const {
  if (m_fd < 0 || offset > m_size || len > m_size - offset) return false;
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(m_fd, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

constexpr uint32_t SHT_NOBITS = 8;
constexpr uint16_t SHN_XINDEX = 0xFFFF;
// Bounds on what a well-formed binary needs.
constexpr uint64_t kMaxSections = 65536;
constexpr uint64_t kMaxNameTable = 4u << 20;

struct Layout {
  bool is64 = false;
  bool bigEndian = false;
};

uint64_t Field(const uint8_t* p, size_t width, bool bigEndian) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    size_t idx = bigEndian ? i : width - 1 - i;
    v = (v << 8) | p[idx];
  }
  return v;
}

struct SectionHeader {
  uint32_t name = 0;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
};

SectionHeader DecodeSection(const uint8_t* p, const Layout& l) {
  SectionHeader s;
  s.name = static_cast<uint32_t>(Field(p + 0, 4, l.bigEndian));
  s.type = static_cast<uint32_t>(Field(p + 4, 4, l.bigEndian));
  if (l.is64) {
    s.offset = Field(p + 24, 8, l.bigEndian);
    s.size = Field(p + 32, 8, l.bigEndian);
    s.link = static_cast<uint32_t>(Field(p + 40, 4, l.bigEndian));
  } else {
    s.offset = Field(p + 16, 4, l.bigEndian);
    s.size = Field(p + 20, 4, l.bigEndian);
    s.link = static_cast<uint32_t>(Field(p + 24, 4, l.bigEndian));
  }
  return s;
}

bool InFile(const ByteSource& src, uint64_t offset, uint64_t size) {
  uint64_t total = src.Size();
  return offset <= total && size <= total - offset;
}

}  // namespace

std::optional<std::string> ReadElfSection(const ByteSource& src, std::string_view name, size_t maxSize) {
  uint8_t ident[64] = {};
  if (!src.ReadAt(0, ident, 16)) return std::nullopt;
  if (ident[0] != 0x7F || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F') return std::nullopt;
  Layout l;
  if (ident[4] == 1) {
    l.is64 = false;
  } else if (ident[4] == 2) {
    l.is64 = true;
  } else {
    return std::nullopt;
  }
  if (ident[5] == 1) {
    l.bigEndian = false;
  } else if (ident[5] == 2) {
    l.bigEndian = true;
  } else {
    return std::nullopt;
  }
  const size_t headerSize = l.is64 ? 64 : 52;
  if (!src.ReadAt(0, ident, headerSize)) return std::nullopt;
  uint64_t shoff;
  uint64_t shentsize;
  uint64_t shnum;
  uint64_t shstrndx;
  if (l.is64) {
    shoff = Field(ident + 0x28, 8, l.bigEndian);
    shentsize = Field(ident + 0x3A, 2, l.bigEndian);
    shnum = Field(ident + 0x3C, 2, l.bigEndian);
    shstrndx = Field(ident + 0x3E, 2, l.bigEndian);
  } else {
    shoff = Field(ident + 0x20, 4, l.bigEndian);
    shentsize = Field(ident + 0x2E, 2, l.bigEndian);
    shnum = Field(ident + 0x30, 2, l.bigEndian);
    shstrndx = Field(ident + 0x32, 2, l.bigEndian);
  }
  const size_t entryNeeded = l.is64 ? 64 : 40;
  if (shoff == 0 || shentsize < entryNeeded) return std::nullopt;

  uint8_t entry[64];
  auto readHeader = [&](uint64_t index, SectionHeader& out) {
    if (index >= kMaxSections) return false;
    uint64_t at = shoff + index * shentsize;
    if (at < shoff || !InFile(src, at, entryNeeded) || !src.ReadAt(at, entry, entryNeeded)) return false;
    out = DecodeSection(entry, l);
    return true;
  };

  // Extended numbering: the real counts live in section 0.
  if (shnum == 0 || shstrndx == SHN_XINDEX) {
    SectionHeader zero;
    if (!readHeader(0, zero)) return std::nullopt;
    if (shnum == 0) shnum = zero.size;
    if (shstrndx == SHN_XINDEX) shstrndx = zero.link;
  }
  if (shnum == 0 || shnum > kMaxSections || shstrndx >= shnum) return std::nullopt;
  if (!InFile(src, shoff, shnum * shentsize)) return std::nullopt;

  SectionHeader strtab;
  if (!readHeader(shstrndx, strtab) || strtab.type == SHT_NOBITS) return std::nullopt;
  if (strtab.size == 0 || strtab.size > kMaxNameTable || !InFile(src, strtab.offset, strtab.size)) {
    return std::nullopt;
  }
  std::vector<char> names(static_cast<size_t>(strtab.size));
  if (!src.ReadAt(strtab.offset, names.data(), names.size())) return std::nullopt;

  for (uint64_t i = 0; i < shnum; ++i) {
    SectionHeader s;
    if (!readHeader(i, s)) return std::nullopt;
    if (s.name >= names.size()) continue;
    const char* n = names.data() + s.name;
    size_t avail = names.size() - s.name;
    size_t len = strnlen(n, avail);
    if (len == avail || std::string_view(n, len) != name) continue;
    if (s.type == SHT_NOBITS) continue;
    if (s.size > maxSize || !InFile(src, s.offset, s.size)) return std::nullopt;
    std::string out(static_cast<size_t>(s.size), '\0');
    if (!out.empty() && !src.ReadAt(s.offset, out.data(), out.size())) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace plat::mod
