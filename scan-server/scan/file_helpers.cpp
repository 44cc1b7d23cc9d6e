#include "scan-server/scan/file_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "foundation/text/files.h"
#include "foundation/text/strings.h"
#include "platform/timers/clock.h"
#include "platform/types.h"
#include "platform/wildcard.h"

namespace nvavsd {

namespace {

constexpr size_t kMaxMaskChars = 255;
constexpr size_t kMaxWordChars = 256;
constexpr size_t kMaxExtensionChars = 257;

std::atomic<uint32_t> g_workFileCounter{0};

bool IsBlank(char c) { return c == ' '; }

bool ExistingDirectory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int32_t get_file_size(const char* path) {
  if (path == nullptr) return -1;
  struct stat st {};
  if (::stat(path, &st) != 0) return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
}

const char* get_file_extension(const char* path) { return NvGetFileExtension(path); }

std::string_view WorkFileExtension(const char* extension) {
  if (extension == nullptr || std::strpbrk(extension, "\\/:*?\"<>|") != nullptr) return "tmp";
  return extension;
}

std::string UniqueWorkFileName(std::string_view directory, std::string_view prefix, std::string_view extension) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(plat::WallNow().time_since_epoch()).count();
  char middle[64];
  std::snprintf(middle, sizeof(middle), "%x%lx%lu.", static_cast<unsigned>(getpid()),
                static_cast<unsigned long>(seconds), static_cast<unsigned long>(++g_workFileCounter));
  std::string out(directory);
  if (out.empty() || (out.back() != '/' && out.back() != '\\')) out += '/';
  out.append(prefix).append(middle).append(extension);
  return out;
}

std::string make_work_file_name(const char* directory, const char* prefix, const char* extension) {
  if (directory == nullptr || !ExistingDirectory(directory)) return {};
  std::string dir(directory);
  if (dir.size() > MAX_PATH) dir.resize(MAX_PATH);
  std::string result = UniqueWorkFileName(dir, prefix != nullptr ? prefix : "tmp", WorkFileExtension(extension));
  if (result.size() > MAX_PATH) result.resize(MAX_PATH);
  return result;
}

void append_backslash(char* path, size_t size) {
  if (path == nullptr) return;
  size_t n = std::strlen(path);
  if (n == 0 || path[n - 1] == '/' || path[n - 1] == '\\' || n + 2 > size) return;
  path[n] = '/';
  path[n + 1] = '\0';
}

void append_backslash(std::string& path) {
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
}

bool match_wildcard(const char* name, const char* pattern) {
  if (name == nullptr || pattern == nullptr) return false;
  if (*name == '\0') return *pattern == '\0';
  if (*pattern == '\0') return false;
  plat::WildcardRules rules;
  rules.foldAsciiCase = true;
  rules.lenientStars = true;
  return plat::WildcardMatch(std::string_view(name), std::string_view(pattern), rules);
}

bool match_mask_list(const char* name, const char* masks) {
  if (name == nullptr || masks == nullptr || *name == '\0' || *masks == '\0') return false;
  std::string_view list(masks);
  while (!list.empty()) {
    size_t end = std::min(list.find_first_of("\r\n"), list.size());
    std::string line(list.substr(0, std::min(end, kMaxMaskChars)));
    if (!line.empty() && match_wildcard(name, line.c_str())) return true;
    list.remove_prefix(end < list.size() ? end + 1 : end);
  }
  return false;
}

bool match_extension_list(const char* fileName, const char* extensions) {
  if (fileName == nullptr || extensions == nullptr || *fileName == '\0' || *extensions == '\0') return false;
  const char* ext = get_file_extension(fileName);
  std::string e = ext != nullptr ? std::string(ext).substr(0, kMaxExtensionChars) : std::string();
  bool found = false;
  ForEachWord(extensions, IsBlank, [&](std::string_view word) {
    if (found) return;
    std::string w(word.substr(0, kMaxWordChars));
    found = e.empty() ? (w == "." || w == "*") : match_wildcard(e.c_str(), w.c_str());
  });
  return found;
}

void make_wildcard_list(const char* extensions, std::string& out) {
  if (extensions == nullptr || *extensions == '\0') return;
  std::string result;
  ForEachWord(extensions, IsBlank, [&](std::string_view word) {
    if (!result.empty()) result += "\n";
    result += word == "." ? std::string("*.") : "*." + std::string(word);
  });
  out = result;
}

char* trim_string(char* text) { return TrimInPlace(text, TrimSet::Ascii); }

std::string& trim_string(std::string& text) {
  text = std::string(Trimmed(text, TrimSet::Ascii));
  return text;
}

}  // namespace nvavsd
