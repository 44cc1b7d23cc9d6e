#include "foundation/text/files.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/text/strings.h"
#include "platform/paths.h"
#include "platform/wildcard.h"

namespace {

constexpr size_t kMaxNameChars = 256;

bool StartsWithDevice(std::string_view name) {
  static constexpr const char* kDevices[] = {"AUX",  "CON",  "PRN",  "NUL",  "LPT1", "LPT2", "LPT3",
                                             "COM1", "COM2", "COM3", "COM4", "CLOCK$"};
  for (const char* dev : kDevices) {
    std::string_view upper(dev);
    if (name.substr(0, upper.size()) == upper) return true;
    std::string lower(upper);
    for (auto& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (name.substr(0, lower.size()) == lower) return true;
  }
  return false;
}

// Search-pattern match as the system's file search does it: characters
// compared without regard to case, "*" also matching a leading dot, and a
// final ".*" also matching a name without extension.
bool MatchesSearchPattern(const std::string& pattern, const std::string& name) {
  const std::u32string p = NvDecodeUtf8(NvToLower(pattern));
  const std::u32string n = NvDecodeUtf8(NvToLower(name));
  if (plat::WildcardMatch(n, p)) return true;
  if (p.size() > 2 && p.compare(p.size() - 2, 2, U".*") == 0) return plat::WildcardMatch(n, p.substr(0, p.size() - 2));
  return false;
}

}  // namespace

bool NvIsValidFileName(const char* name, bool strict) {
  if (name == nullptr || *name == '\0') return false;
  std::string_view n(name);
  if (StartsWithDevice(n)) return false;
  const char* bad = strict ? "\\/,;:|<>\"+=[]*?" : "\\/,;:|<>\"+=[]";
  if (n.find_first_of(bad) != std::string_view::npos) return false;
  if (NvCharCount(n) > kMaxNameChars) return false;
  size_t dot = n.find('.');
  if (dot != std::string_view::npos) {
    if (dot == 0) return false;
    if (NvCharCount(n.substr(0, dot)) > kMaxNameChars) return false;
    if (NvCharCount(n.substr(dot + 1)) > kMaxNameChars) return false;
  }
  return true;
}

const char* NvGetFileName(const char* path) {
  if (path == nullptr) return nullptr;
  const char* slash = std::strrchr(path, '/');
  const char* backslash = std::strrchr(path, '\\');
  const char* last = slash > backslash ? slash : backslash;
  return last != nullptr ? last + 1 : path;
}

const char* NvGetFileExtension(const char* path) {
  const char* name = NvGetFileName(path);
  if (name == nullptr) return nullptr;
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr ? dot + 1 : nullptr;
}

int64_t NvFileExists(const char* pathOrPattern) {
  if (pathOrPattern == nullptr || *pathOrPattern == '\0') return -1;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path path = plat::MapPath(pathOrPattern);
  std::string last = path.filename().string();
  if (last.find_first_of("*?") == std::string::npos) {
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return -1;
    if (fs::is_directory(st)) return 0;
    auto size = fs::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(size);
  }
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string best;
  int64_t bestSize = -1;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (!MatchesSearchPattern(last, entry)) continue;
    if (!best.empty() && entry >= best) continue;
    std::error_code sizeEc;
    int64_t size = 0;
    if (!it->is_directory(sizeEc)) {
      auto s = it->file_size(sizeEc);
      if (sizeEc) continue;
      size = static_cast<int64_t>(s);
    }
    best = entry;
    bestSize = size;
  }
  return bestSize;
}
