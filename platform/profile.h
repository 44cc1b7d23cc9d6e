#pragma once
// Initialisation files read and written the way the profile-string calls do
// ("[section]" lines, "key=value" lines, ';' comment lines). Section and key
// names compare without regard to ASCII case and are trimmed of blanks, as
// are values; a value wrapped in one pair of double or single quotes loses
// them. Lines without '=' outside a section header are ignored; when a key
// is given twice the first one counts. CR LF and LF line ends are both read.
//
// Files are outside input: at most kMaxProfileBytes are read (a longer file
// reads as empty), lines are bounded by the file. Sections and keys are
// indexed by name, so reading and looking up grow as n log n with the
// number of names, whatever the file holds. Writing replaces the
// whole file through a temporary file in the same folder (mode 0644 for a
// new file, the old mode otherwise). Stateless and thread-safe.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat::ini {

constexpr size_t kMaxProfileBytes = 1024u * 1024u;

// Orders names without regard to ASCII case; looks up by string_view.
struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using NameIndex = std::map<std::string, size_t, NameLess>;

// `sections` and `entries` are read by callers and changed only through
// ParseProfile and Profile::Set, which keep the indexes (positions in the
// vectors by name) in step with them.
struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;
  NameIndex keys;
};

struct Profile {
  std::vector<Section> sections;
  NameIndex sectionIndex;
  // The first section and key of that name; null when missing.
  const Section* Find(std::string_view section) const;
  const std::string* Value(std::string_view section, std::string_view key) const;
  void Set(std::string_view section, std::string_view key, std::string_view value);
  // The file's text: sections in order, "key=value" lines, LF line ends.
  std::string Text() const;
};

Profile ParseProfile(std::string_view text);
// False when the file cannot be read or is larger than kMaxProfileBytes.
bool ReadProfile(const std::string& path, Profile& out);
bool WriteProfile(const std::string& path, const Profile& profile);

// GetPrivateProfileString: the value, or `def` when the file, section or key
// is missing.
std::string GetString(const std::string& path, std::string_view section, std::string_view key,
                      std::string_view def = {});
// GetPrivateProfileInt: `def` when the key is missing; otherwise the
// leading decimal number of the value (an optional '-'), 0 when it has none.
int32_t GetInt(const std::string& path, std::string_view section, std::string_view key, int32_t def);
// WritePrivateProfileString: sets the key (adding the section or key when
// missing). False when the file cannot be written.
bool WriteString(const std::string& path, std::string_view section, std::string_view key, std::string_view value);

}  // namespace plat::ini
