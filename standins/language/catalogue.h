#pragma once
// Text catalogues of the localisation stand-in.
//
// File format (UTF-8, one entry a line, LF or CR LF line ends, an optional
// UTF-8 byte-order mark at the start):
//
//   # comment                      blank lines and lines starting with '#'
//   1001<TAB>Unknown               string id (decimal, 0..65535), TAB, text
//   oid:1.100.50.20<TAB>Name       OID relative to the product subtree, TAB,
//                                  its display name
//
// Texts and names take the escapes \t, \n, \r and \\; any other backslash
// sequence, invalid UTF-8, an empty name, or a value over its limit makes the
// line rejected (counted, skipped). A later line for the same string id
// replaces the earlier one; OID names keep their file order (look-ups take
// the first key that fits).
//
// Limits: files over kMaxFileBytes are read up to that size only; longer
// lines, texts, OIDs and more entries than the limits are rejected.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nvld {

constexpr size_t kMaxFileBytes = 1u << 20;
constexpr size_t kMaxLineBytes = 8192;
constexpr size_t kMaxTextBytes = 4096;
constexpr size_t kMaxOidBytes = 256;
constexpr size_t kMaxEntries = 16384;
constexpr uint32_t kMaxStringId = 65535;

struct Catalogue {
  std::map<uint32_t, std::string> strings;
  std::vector<std::pair<std::string, std::string>> oidNames;

  bool empty() const { return strings.empty() && oidNames.empty(); }
};

struct ParseStats {
  size_t accepted = 0;
  size_t rejected = 0;
  bool truncated = false;  // input longer than kMaxFileBytes
};

// Adds the entries of `text` to `out` (replacing strings of the same id).
ParseStats ParseCatalogue(std::string_view text, Catalogue& out);

// Reads a catalogue file; false when it cannot be opened or read.
bool LoadCatalogueFile(const std::string& path, Catalogue& out, ParseStats* stats = nullptr);

// The built-in English catalogue for a name (product OID or lower-cased
// module name); null when there is none.
const Catalogue* BuiltinCatalogue(std::string_view name, std::string_view language);

}  // namespace nvld
