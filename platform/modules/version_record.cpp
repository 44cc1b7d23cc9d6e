#include "platform/modules/version_record.h"

#include <cctype>

#include "platform/modules/elf_section.h"
#include "platform/text.h"

namespace plat::mod {

namespace {
constexpr size_t kMaxEntries = 1024;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<VersionRecord> VersionRecord::Parse(std::string_view text) {
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  if (text.size() > kMaxVersionRecord) return std::nullopt;
  std::string_view magic(kVersionMagic);
  if (text.substr(0, magic.size()) != magic) return std::nullopt;
  text.remove_prefix(magic.size());
  if (!text.empty() && text.front() != '\n') return std::nullopt;

  VersionRecord rec;
  while (!text.empty() && rec.m_entries.size() < kMaxEntries) {
    if (text.front() == '\n') text.remove_prefix(1);
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view key = line.substr(0, eq);
    if (rec.Query(key) != nullptr) continue;
    rec.m_entries.emplace_back(std::string(key), std::string(line.substr(eq + 1)));
  }
  return rec;
}

const std::string* VersionRecord::Query(std::string_view path) const {
  for (const auto& [k, v] : m_entries) {
    if (IEquals(k, path)) return &v;
  }
  return nullptr;
}

bool VersionRecord::FirstTranslation(uint16_t& language, uint16_t& codePage) const {
  const std::string* t = Query("\\VarFileInfo\\Translation");
  if (t == nullptr) return false;
  size_t i = 0;
  while (i < t->size() && (*t)[i] == ' ') ++i;
  if (t->size() - i < 8) return false;
  uint32_t v = 0;
  for (size_t k = 0; k < 8; ++k) {
    int d = HexDigit((*t)[i + k]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  if (i + 8 < t->size() && (*t)[i + 8] != ' ') return false;
  language = static_cast<uint16_t>(v >> 16);
  codePage = static_cast<uint16_t>(v & 0xFFFF);
  return true;
}

std::optional<VersionRecord> ReadVersionRecord(const std::string& path) {
  FileSource src(path);
  if (!src.IsOpen()) return std::nullopt;
  auto bytes = ReadElfSection(src, kVersionSection, kMaxVersionRecord);
  if (!bytes) return std::nullopt;
  return VersionRecord::Parse(*bytes);
}

}  // namespace plat::mod
