#include "quarantine-manager/store/quarantine_store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/paths.h"

namespace vlt {

namespace {

CalendarTime FromTm(const std::tm& tm) {
  return CalendarTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

bool KeptInExtension(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A descriptor closed with its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Copies every byte of `in` to `out`, at most `limit`; 0 or an errno.
int CopyBytes(int in, int out, uint64_t limit) {
  uint64_t total = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    total += static_cast<uint64_t>(n);
    if (total > limit) return EFBIG;  // grew while being copied
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

constexpr std::string_view kCopySuffix = ".part";
// Tries at a hidden name before a copy gives up (names are random).
constexpr int kCopyNameTries = 16;

// A new hidden name: "." + 16 random hex digits + ".part".
bool RandomCopyName(std::string& name) {
  uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return false;
  char text[32];
  std::snprintf(text, sizeof text, ".%016llx", static_cast<unsigned long long>(value));
  name = std::string(text) + std::string(kCopySuffix);
  return true;
}

std::mutex g_currentLock;
std::string g_current;

}  // namespace

CalendarTime LocalCalendar(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return FromTm(tm);
}

CalendarTime UtcCalendar(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return FromTm(tm);
}

std::string DayPrefix(const CalendarTime& local) {
  char text[64];
  std::snprintf(text, sizeof text, "Q%04d%02d%02d", local.year, local.month, local.day);
  return text;
}

std::string SubDirectoryName(const CalendarTime& local, uint64_t counter) {
  char text[64];
  std::snprintf(text, sizeof text, "_%.6llu", static_cast<unsigned long long>(counter));
  return DayPrefix(local) + text;
}

bool SubDirectoryCounter(std::string_view name, uint64_t& counter) {
  const size_t underscore = name.find('_');
  if (underscore == std::string_view::npos) return false;
  counter = 0;
  for (size_t i = underscore + 1; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    if (counter > (UINT64_MAX - 9) / 10) break;  // more digits than any counter has
    counter = counter * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return true;
}

std::string StoredExtension(std::string_view objectId) {
  const std::string_view base = plat::BaseName(objectId);
  const size_t dot = base.rfind('.');
  std::string ext;
  if (dot == std::string_view::npos) return ext;
  for (char c : base.substr(dot + 1)) {
    if (ext.size() == kMaxStoredExtensionChars) break;
    if (KeptInExtension(c)) ext += c;
  }
  return ext;
}

std::string StoredName(const CalendarTime& utc, int64_t quarantineId, std::string_view extension) {
  char text[128];
  std::snprintf(text, sizeof text, "Q%04d%02d%02d%02d%02d%02d_%lld.[", utc.year, utc.month, utc.day, utc.hour,
                utc.minute, utc.second, static_cast<long long>(quarantineId));
  return text + std::string(extension) + "]";
}

bool StoredNameId(std::string_view name, int64_t& quarantineId) {
  // "Q" and 14 digits of the time, "_", the id, ".[", the extension, "]".
  if (name.size() < 20 || name[0] != 'Q' || name[15] != '_' || name.back() != ']') return false;
  for (size_t i = 1; i < 15; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  size_t i = 16;
  const bool negative = i < name.size() && name[i] == '-';
  if (negative) ++i;
  const size_t digits = i;
  uint64_t value = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    if (i - digits >= 19) return false;
    value = value * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  if (i == digits || name.compare(i, 2, ".[") != 0) return false;
  for (size_t e = i + 2; e + 1 < name.size(); ++e) {
    const char c = name[e];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  if (name.size() - (i + 3) > kMaxStoredExtensionChars) return false;
  if (value > static_cast<uint64_t>(INT64_MAX)) return false;
  quarantineId = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return true;
}

bool IsStoreCopyName(std::string_view name) {
  return name.size() > 1 + kCopySuffix.size() && name.front() == '.' &&
         name.substr(name.size() - kCopySuffix.size()) == kCopySuffix;
}

bool MakeStoreDirectory(const std::string& path, int* error) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  if (error != nullptr) *error = err;
  return false;
}

int CopyIntoStore(const std::string& source, uid_t caller, const std::string& directory, std::string& copyName) {
  // O_NONBLOCK: a FIFO named as the source must not hold the store.
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (in.fd < 0) return errno;
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (caller != 0 && st.st_uid != caller) return EACCES;
  if (static_cast<uint64_t>(st.st_size) > kMaxStoredItemBytes) return EFBIG;
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return errno;
  // A name of its own: another call's copy (of this or another server) is
  // never taken over.
  int out = -1;
  std::string name;
  for (int i = 0; out < 0 && i < kCopyNameTries; ++i) {
    if (!RandomCopyName(name)) return errno;
    out = ::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) return errno;
  }
  if (out < 0) return EEXIST;
  Fd file(out);
  int err = CopyBytes(in.fd, file.fd, kMaxStoredItemBytes);
  // The caller deletes its work file once told the item is stored: the copy
  // must be on disk by then.
  if (err == 0 && ::fdatasync(file.fd) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dir.fd, name.c_str(), 0);
    return err;
  }
  copyName = name;
  return 0;
}

int RenameStoreCopy(const std::string& directory, const std::string& from, const std::string& to) {
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return errno;
  if (::renameat(dir.fd, from.c_str(), dir.fd, to.c_str()) != 0) return errno;
  return 0;
}

int SyncStoreDirectory(const std::string& directory) {
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return errno;
  if (::fsync(dir.fd) != 0) return errno;
  return 0;
}

int NameStoreCopy(const std::string& directory, const std::string& copyName, const std::string& name) {
  const int error = RenameStoreCopy(directory, copyName, name);
  return error != 0 ? error : SyncStoreDirectory(directory);
}

void SetCurrentQuarantineSubDirectory(const std::string& path) {
  std::lock_guard<std::mutex> g(g_currentLock);
  g_current = path;
}

std::string CurrentQuarantineSubDirectory() {
  std::lock_guard<std::mutex> g(g_currentLock);
  return g_current;
}

}  // namespace vlt
