#include "scan-server/net/server_utils.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/text/strings.h"
#include "platform/timers/clock.h"

namespace nvavsd {

bool is_directory(const char* path) {
  if (!path || !*path) return false;
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void make_quarantine_file_name(char* buffer, size_t bufferSize, uint32_t number, const char* directory,
                               const char* extension) {
  if (!buffer || bufferSize == 0) return;
  std::time_t now = std::chrono::system_clock::to_time_t(plat::WallNow());
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::snprintf(buffer, bufferSize, "%s/NVAVS%04d%02d%02d%08lX.[%s]", directory ? directory : "",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, static_cast<unsigned long>(number),
                extension ? extension : "");
}

bool get_disk_space_kb(const char* path, uint64_t* freeKb, uint64_t* totalKb) {
  if (!path) return false;
  struct statvfs vfs;
  if (::statvfs(path, &vfs) != 0) return false;
  uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  if (freeKb) *freeKb = (static_cast<uint64_t>(vfs.f_bavail) * unit) >> 10;
  if (totalKb) *totalKb = (static_cast<uint64_t>(vfs.f_blocks) * unit) >> 10;
  return true;
}

namespace {

bool MakeOne(const std::string& dir) {
  if (dir.empty() || is_directory(dir.c_str())) return true;
  if (::mkdir(dir.c_str(), 0750) == 0) return true;
  return errno == EEXIST && is_directory(dir.c_str());
}

}  // namespace

int make_directory_path(const char* path) {
  if (!path || !*path) return -1;
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // Each prefix that ends before a separator, the first character excepted.
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] == '/' && p[i - 1] != '/') {
      if (!MakeOne(p.substr(0, i))) return -1;
    }
  }
  return MakeOne(p) ? 0 : -1;
}

char* trim_left(char* s) { return TrimInPlace(s, TrimSet::Ascii, true, false); }
char* trim_right(char* s) { return TrimInPlace(s, TrimSet::Ascii, false, true); }
char* trim(char* s) { return TrimInPlace(s, TrimSet::Ascii); }

char* append_bounded(char* buffer, const char* text, size_t size) {
  if (!buffer || size == 0) return buffer;
  size_t len = strnlen(buffer, size);
  if (len >= size - 1) {
    buffer[size - 1] = '\0';
    return buffer;
  }
  if (!text) return buffer;
  size_t room = size - 1 - len;
  size_t n = strnlen(text, room);
  std::memcpy(buffer + len, text, n);
  buffer[len + n] = '\0';
  return buffer;
}

}  // namespace nvavsd
