#include "quarantine-manager/files/disk_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/trace/trace.h"
#include "quarantine-manager/store/quarantine_store.h"

namespace vlt {

namespace {

// The file's trace lines carry the path of its source as their module.
constexpr const char* kModule = "../COMMON/\\diskfile.cpp";
constexpr int kTraceLevel = 7;

const char* YesNo(bool v) { return v ? "true" : "false"; }

bool PathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

uint32_t Seconds(const struct timespec& t) { return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec)); }

}  // namespace

CDiskFile::CDiskFile(const char* name) : m_name(name != nullptr ? name : ""), m_hasName(name != nullptr) {}

CDiskFile::CDiskFile(const char* name, int mode, int access, int share, int flags) : CDiskFile(name) {
  open(mode, access, share, flags);
}

CDiskFile::~CDiskFile() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void CDiskFile::fail(int error) {
  m_lastError = error;
  m_error = true;
}

void CDiskFile::clearError() {
  m_eof = false;
  m_error = false;
  m_lastError = 0;
}

bool CDiskFile::open(int mode, int access, int /*share*/, int flags) {
  if (!close() || !m_hasName) {
    m_error = true;
    return false;
  }
  int how = O_CLOEXEC | O_NOCTTY;
  switch (mode) {
    case OpenAlways: how |= O_CREAT; break;
    case CreateNew: how |= O_CREAT | O_EXCL; break;
    case CreateAlways: how |= O_CREAT | O_TRUNC; break;
    case TruncateExisting: how |= O_TRUNC; break;
    default: break;
  }
  m_canRead = access == Read || access == ReadWrite;
  m_canWrite = access == Write || access == ReadWrite;
  how |= m_canRead && m_canWrite ? O_RDWR : (m_canWrite ? O_WRONLY : O_RDONLY);
  if ((flags & kWriteThrough) != 0) how |= O_DSYNC;
  m_fd = ::open(m_name.c_str(), how, 0600);
  if (m_fd < 0) {
    m_lastError = errno;
    NVTRACE(kModule, TRACE_ERROR, kTraceLevel, "CDiskFile::open() %d: CreateFile() failed, error %d, '%s'\n", m_fd,
            m_lastError, m_name.c_str());
  } else {
    ::posix_fadvise(m_fd, 0, 0, (flags & kSequential) != 0 ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
  }
  m_eof = false;
  m_error = m_fd < 0;
  return !m_error;
}

bool CDiskFile::close() {
  if (m_fd >= 0 && ::close(m_fd) != 0 && errno != EBADF && errno != EINTR) {
    NVTRACE(kModule, TRACE_ERROR, kTraceLevel, "CDiskFile::close() %d: CloseHandle() failed, error %d\n", m_fd, errno);
    return false;
  }
  m_fd = -1;
  clearError();
  return true;
}

bool CDiskFile::unlink() {
  close();
  if (!PathExists(m_name)) return false;
  if (::unlink(m_name.c_str()) != 0) {
    m_lastError = errno;
    NVTRACE(kModule, TRACE_ERROR, kTraceLevel, "CDiskFile::unlink(): DeleteFile() failed, error %d, '%s'\n",
            m_lastError, m_name.c_str());
    return false;
  }
  return true;
}

uint32_t CDiskFile::read(void* buffer, uint32_t size, int) {
  if (m_fd < 0) {
    NVTRACE(kModule, TRACE_ERROR, kTraceLevel, "CDiskFile::read() %d: File is not open, %d/%d bytes read\n", m_fd, 0,
            static_cast<int>(size));
    m_error = true;
    return 0;
  }
  if (m_eof || m_error) {
    NVTRACE(kModule, TRACE_WARNING, kTraceLevel,
            "CDiskFile::read() %d: Previous error not cleared, isEof()==%s, isError()==%s, %d/%d bytes read\n", m_fd,
            YesNo(m_eof), YesNo(m_error), 0, static_cast<int>(size));
    return 0;
  }
  ssize_t n;
  do {
    n = m_canRead ? ::read(m_fd, buffer, size) : (errno = EBADF, -1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    fail(errno);
    NVTRACE(kModule, TRACE_ERROR, kTraceLevel, "CDiskFile::read() %d: ReadFile() failed, error %d, %d/%d bytes read\n",
            m_fd, m_lastError, 0, static_cast<int>(size));
    return 0;
  }
  if (n == 0 && size > 0) m_eof = true;
  return static_cast<uint32_t>(n);
}

uint32_t CDiskFile::write(const void* buffer, uint32_t size, int flags) {
  if (m_fd < 0) {
    NVTRACE(kModule, TRACE_ERROR, kTraceLevel, "CDiskFile::write() %d: File is not open, %d/%d bytes written\n", m_fd,
            0, static_cast<int>(size));
    m_error = true;
    return 0;
  }
  if (m_error) {
    NVTRACE(kModule, TRACE_WARNING, kTraceLevel,
            "CDiskFile::write() %d: Previous error not cleared, isEof()==%s, isError()==%s, %d/%d bytes written\n",
            m_fd, YesNo(m_eof), YesNo(m_error), 0, static_cast<int>(size));
    return 0;
  }
  if ((flags & kAppend) != 0 && !wind()) {
    fail(m_lastError != 0 ? m_lastError : errno);
    NVTRACE(kModule, TRACE_ERROR, kTraceLevel, "CDiskFile::write() %d: wind() failed, %d/%d bytes written\n", m_fd, 0,
            static_cast<int>(size));
    return 0;
  }
  uint32_t done = 0;
  while (done < size) {
    const ssize_t n =
        m_canWrite ? ::write(m_fd, static_cast<const char*>(buffer) + done, size - done) : (errno = EBADF, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail(errno);
      NVTRACE(kModule, TRACE_ERROR, kTraceLevel,
              "CDiskFile::write() %d: WriteFile() failed, error %d, %d/%d bytes written\n", m_fd, m_lastError,
              static_cast<int>(done), static_cast<int>(size));
      return done;
    }
    done += static_cast<uint32_t>(n);
  }
  return done;
}

bool CDiskFile::flush() {
  if (m_fd < 0) {
    m_error = true;
    return false;
  }
  if (m_error) return false;
  if (::fsync(m_fd) != 0) {
    fail(errno);
    return false;
  }
  return true;
}

uint64_t CDiskFile::getPosition() {
  if (m_fd < 0) return 0;
  const off_t at = ::lseek(m_fd, 0, SEEK_CUR);
  if (at < 0) {
    NVTRACE(kModule, TRACE_ERROR, kTraceLevel,
            "CDiskFile::getPosition() %d: Failed getting file pointer, error %d, returning 0\n", m_fd, errno);
    return 0;
  }
  return static_cast<uint64_t>(at);
}

bool CDiskFile::setPosition(int64_t offset, int origin, uint64_t* newPosition) {
  if (m_fd < 0) return offset == 0;
  const int whence = origin == 0 ? SEEK_SET : (origin == 2 ? SEEK_END : SEEK_CUR);
  const off_t at = ::lseek(m_fd, static_cast<off_t>(offset), whence);
  if (at < 0) {
    m_lastError = errno;
    NVTRACE(kModule, TRACE_ERROR, kTraceLevel,
            "CDiskFile::setPosition() %d: Failed setting file pointer, error %d, returning false\n", m_fd, errno);
    return false;
  }
  if (newPosition != nullptr) *newPosition = static_cast<uint64_t>(at);
  m_eof = false;
  return true;
}

bool CDiskFile::rewind() {
  if (!setPosition(0, 0)) return false;
  clearError();
  return true;
}

bool CDiskFile::wind() {
  if (!setPosition(0, 2)) return false;
  clearError();
  return true;
}

uint64_t CDiskFile::size() {
  struct stat st {};
  const int rc = m_fd >= 0 ? ::fstat(m_fd, &st) : ::stat(m_name.c_str(), &st);
  return rc == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool CDiskFile::setSize(uint64_t length) {
  if (m_fd < 0) {
    if (!open(OpenAlways, ReadWrite, ShareNone, 0)) return false;
    const bool ok = setSize(length);
    close();
    return ok;
  }
  const uint64_t at = getPosition();
  if (!setPosition(static_cast<int64_t>(length), 0)) return false;
  const bool ok = ::ftruncate(m_fd, static_cast<off_t>(length)) == 0;
  if (!ok) m_lastError = errno;
  setPosition(static_cast<int64_t>(at), 0);
  return ok;
}

bool CDiskFile::truncate() { return exists() ? setSize(0) : true; }

uint32_t CDiskFile::getTime(int which) {
  if (which != CreationTime && which != LastAccessTime && which != LastWriteTime) return 0;
  struct statx sx {};
  const int rc = m_fd >= 0 ? ::statx(m_fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx)
                           : ::statx(AT_FDCWD, m_name.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx);
  if (rc != 0) return 0;
  const struct statx_timestamp& t = which == LastAccessTime            ? sx.stx_atime
                                    : which == LastWriteTime           ? sx.stx_mtime
                                    : (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime
                                                                       : sx.stx_ctime;
  return Seconds(timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)});
}

bool CDiskFile::exists() { return m_fd >= 0 || PathExists(m_name); }

bool CDiskFile::isEmpty() { return !exists() || size() == 0; }

bool CreateDirectoryWithAccessRights(const std::string& path) {
  if (PathExists(path)) {
    NVTRACE("", TRACE_INFO, 1, "Directory '%s' is already exists.\n", path.c_str());
    return true;
  }
  if (!CreateDirectoryPath(path)) return false;
  NVTRACE("", TRACE_INFO, 3, "Adjust Access Rights to the directory '%s' is ok.\n", path.c_str());
  return true;
}

bool CreateDirectoryPath(const std::string& path) {
  const std::string full = path.empty() || path.back() != '/' ? path + "/" : path;
  for (size_t slash = full.find('/', 1); slash != std::string::npos; slash = full.find('/', slash + 1)) {
    const std::string prefix = full.substr(0, slash);
    if (PathExists(prefix)) continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      NVTRACE("", TRACE_INFO, 1, "Couldn't create directory %s. Error code %d\n", prefix.c_str(), errno);
      return false;
    }
  }
  return true;
}

bool RemoveEmptyQuarantineDirectory(const std::string& filePath) {
  const std::string current = CurrentQuarantineSubDirectory();
  if (current.empty()) return true;
  if (filePath.find(current) != std::string::npos) return false;  // the current one stays
  const size_t slash = filePath.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string dir = filePath.substr(0, slash);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    ::closedir(d);
    return false;
  }
  const bool readFailed = errno != 0;
  ::closedir(d);
  if (readFailed) return false;
  const bool removed = ::rmdir(dir.c_str()) == 0;
  NVTRACE("", TRACE_INFO, 1, "Operation of removing empty quarantine directory for [%s] returns [%d].\n", dir.c_str(),
          removed ? 1 : 0);
  return removed;
}

}  // namespace vlt
