#pragma once
// The version record every deliverable carries: product name, file
// description, company, versions, comments, internal and original file names
// and legal notices, written at build time (VersionRecord.cmake) into the
// ELF section ".velmoran_version" so that any process can read it from the
// file without running it.
//
// The record is UTF-8 text, one entry a line:
//   velmoran-version 1
//   \VarFileInfo\Translation=040904B0
//   \StringFileInfo\040904B0\ProductName=Velmoran
// Each key is the query path of the entry (compared without regard to ASCII
// case); the translation entry lists language and code page pairs, eight
// hexadecimal digits each, separated by blanks. The record ends at the first
// NUL byte or the end of the section.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat::mod {

inline constexpr const char* kVersionSection = ".velmoran_version";
inline constexpr const char* kVersionMagic = "velmoran-version 1";
inline constexpr size_t kMaxVersionRecord = 64 * 1024;

class VersionRecord {
 public:
  // Parses a record; nothing when the text does not start with the magic
  // line. Lines without '=' or with an empty key are skipped; the first of
  // two equal keys wins.
  static std::optional<VersionRecord> Parse(std::string_view text);

  // The value under a query path, or null. The pointer lives as long as the
  // record.
  const std::string* Query(std::string_view path) const;
  // The first language and code page pair of "\VarFileInfo\Translation".
  bool FirstTranslation(uint16_t& language, uint16_t& codePage) const;

  const std::vector<std::pair<std::string, std::string>>& Entries() const { return m_entries; }

 private:
  std::vector<std::pair<std::string, std::string>> m_entries;
};

// The record of an ELF file; nothing when the file cannot be read or carries
// no (valid) record.
std::optional<VersionRecord> ReadVersionRecord(const std::string& path);

}  // namespace plat::mod
