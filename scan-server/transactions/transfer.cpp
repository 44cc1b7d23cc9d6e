// Content transfer helpers: work-file names, the pace of a transfer, the
// receive loop of the input data connection, and the checks of what a
// local-mode client names.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/trace/trace.h"
#include "lib/scan/protocol/sockets.h"
#include "platform/named/named.h"
#include "platform/named/segment.h"
#include "platform/open_below.h"
#include "platform/timers/clock.h"
#include "scan-server/scan/file_helpers.h"
#include "scan-server/transactions/transaction.h"

namespace nvavsd {

std::string ObjectNameExtension(const std::string& objectName) {
  const char* ext = get_file_extension(objectName.c_str());
  if (ext == nullptr || *ext == '\0') return "tmp";
  return std::string(WorkFileExtension(ext));
}

std::string MakeWorkFileName(const std::string& directory, const std::string& objectName) {
  return UniqueWorkFileName(directory, kWorkFilePrefix, ObjectNameExtension(objectName));
}

size_t RemoveLeftoverWorkFiles(const std::string& directory) {
  int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  DIR* listing = fdopendir(dir);
  if (listing == nullptr) {
    ::close(dir);
    return 0;
  }
  const std::string prefix = kWorkFilePrefix;
  size_t removed = 0;
  while (dirent* e = readdir(listing)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      continue;
    }
    if (unlinkat(dir, e->d_name, 0) == 0) {
      ++removed;
      NVTRACE("transac", TRACE_INFO, 3, "Removed the work file '%s' of an earlier run\n",
              scip::EscapedName(name).c_str());
    }
  }
  closedir(listing);  // closes dir
  return removed;
}

namespace {

// Bytes free for an unprivileged writer, from a statvfs record.
bool FreeOf(const struct statvfs& s, uint64_t& free) {
  if (s.f_blocks == 0) return false;  // no size known
  free = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  return true;
}

// Free space is looked at again after this many bytes.
constexpr uint64_t kSpaceCheckEvery = 1u << 20;

// Writes all of `count` bytes at the file's position; false with `error`.
bool WriteAll(int fd, const char* p, size_t count, int& error) {
  while (count) {
    ssize_t w = ::write(fd, p, count);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error = w < 0 ? errno : ENOSPC;
      return false;
    }
    p += w;
    count -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

namespace test {
bool g_workFilesWithoutTmpfile = false;
}  // namespace test

FReceivedContent::FReceivedContent(std::string directory, std::string objectName, uint64_t memoryLimit)
    : m_directory(std::move(directory)), m_objectName(std::move(objectName)), m_memoryLimit(memoryLimit) {}

FReceivedContent::~FReceivedContent() {
  m_file.reset();
  if (m_fd >= 0) ::close(m_fd);
  for (const std::string* name : {&m_name, &m_copyName}) {
    if (!name->empty() && ::unlink(name->c_str()) != 0) {
      NVTRACE("transac", TRACE_ERROR, 1, "Failed to delete the file due to error: %d\n", errno);
    }
  }
}

bool FReceivedContent::goesToDisk(size_t count) const { return m_fd >= 0 || m_buffer.size() + count > m_memoryLimit; }

bool FReceivedContent::freeSpace(uint64_t& free) const {
  struct statvfs s {};
  if (m_fd >= 0 ? fstatvfs(m_fd, &s) != 0 : statvfs(m_directory.c_str(), &s) != 0) return false;
  return FreeOf(s, free);
}

bool FReceivedContent::openWorkFile(int& error) {
  // Unnamed: no name to reopen, remove or leave behind.
  if (!test::g_workFilesWithoutTmpfile) {
    m_fd = ::open(m_directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_fd >= 0) return true;
    // Only a file system (or kernel) without O_TMPFILE leads to a named file.
    if (errno != EOPNOTSUPP && errno != EISDIR) {
      error = errno;
      return false;
    }
  }
  std::string name = MakeWorkFileName(m_directory, m_objectName);
  m_fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_fd < 0) {
    error = errno;
    m_name.clear();
    return false;
  }
  m_name = std::move(name);
  return true;
}

bool FReceivedContent::append(const char* data, size_t count, int& error) {
  if (!goesToDisk(count)) {
    // Grows at most to the limit, so a buffer never holds more than that.
    if (m_buffer.size() + count > m_buffer.capacity()) {
      m_buffer.reserve(static_cast<size_t>(
          std::min<uint64_t>(m_memoryLimit, std::max<uint64_t>(2 * m_buffer.capacity(), m_buffer.size() + count))));
    }
    m_buffer.append(data, count);
    return true;
  }
  if (m_fd < 0) {
    if (!openWorkFile(error)) {
      m_createFailed = true;
      return false;
    }
    NVTRACE("transac", TRACE_INFO, 4, "Receiving content into the work file in '%s'\n",
            scip::EscapedName(where()).c_str());
    // What came so far moves to the file; the memory goes back at once.
    if (!WriteAll(m_fd, m_buffer.data(), m_buffer.size(), error)) return false;
    m_written = m_buffer.size();
    std::string().swap(m_buffer);
  }
  if (!WriteAll(m_fd, data, count, error)) return false;
  m_written += count;
  return true;
}

uint64_t FReceivedContent::size() {
  if (m_memory || m_file) return static_cast<uint64_t>(source().size());
  return m_fd >= 0 ? m_written : m_buffer.size();
}

IScanDataSource& FReceivedContent::source() {
  if (m_fd >= 0) {
    // Only the unnamed file is the server's alone: a named one is read back.
    if (!m_file)
      m_file = m_name.empty() ? std::make_unique<FWorkFileDataSource>(m_fd) : std::make_unique<FFileDataSource>(m_fd);
    return *m_file;
  }
  if (!m_memory) m_memory = std::make_unique<FMemoryDataSource>(std::move(m_buffer));
  return *m_memory;
}

long FReceivedContent::readAt(uint64_t offset, char* buffer, size_t count) {
  if (m_fd >= 0) {
    ssize_t n;
    do n = pread(m_fd, buffer, count, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
  }
  const std::string& data = m_memory ? m_memory->data() : m_buffer;
  if (offset >= data.size()) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count, data.size() - offset));
  std::memcpy(buffer, data.data() + offset, n);
  return static_cast<long>(n);
}

std::string FReceivedContent::where() const { return m_name.empty() ? m_directory : m_name; }

std::string FReceivedContent::namedFile() {
  if (!m_name.empty()) return m_name;
  if (!m_copyName.empty()) return m_copyName;
  std::string name = MakeWorkFileName(m_directory, m_objectName);
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  m_copyName = name;
  char buffer[kTransferBlock];
  int error = 0;
  bool ok = true;
  for (uint64_t at = 0;;) {
    long n = readAt(at, buffer, sizeof(buffer));
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!WriteAll(fd, buffer, static_cast<size_t>(n), error)) {
      ok = false;
      break;
    }
    at += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return ok ? m_copyName : std::string();
}

FTransferPace::FTransferPace(const TransferRateFloor& floor)
    : m_floor(floor), m_windowStart(plat::TickCount64() + floor.graceMs), m_windowEnd(m_windowStart) {}

bool FTransferPace::keepsUp(uint64_t total) {
  if (m_floor.bytesPerSecond == 0 || m_floor.windowMs == 0) return true;
  const uint64_t now = plat::TickCount64();
  if (now < m_windowEnd) return true;
  if (m_started) {
    m_judgedBytes = total - m_bytesAtStart;
    m_judgedMs = now - m_windowStart;
    if (m_judgedBytes * 1000 < uint64_t{m_floor.bytesPerSecond} * m_judgedMs) return false;
  }
  // The grace period is over, or a window passed: the next one starts.
  m_started = true;
  m_windowStart = now;
  m_windowEnd = now + m_floor.windowMs;
  m_bytesAtStart = total;
  return true;
}

uint32_t FTransferPace::msToNextLook() const {
  if (m_floor.bytesPerSecond == 0 || m_floor.windowMs == 0) return 0xFFFFFFFFu;
  return plat::RemainingMs(m_windowEnd);
}

ReceiveStatus ReceiveStream(int sock, FReceivedContent& into, int timeoutSec,
                            std::chrono::steady_clock::time_point deadline, FTransferPace& pace, uint64_t maxSize,
                            uint64_t freeSpaceLimit, uint64_t& received, int& error) {
  received = 0;
  error = 0;
  // On the stack: static thread-local storage would be reserved in every
  // thread of the process, the engines' and timers' too.
  char buffer[kTransferBlock];
  uint64_t nextCheck = 0;
  // Cut off for taking too long, as a receive that timed out.
  auto cut = [&](ReceiveStatus why) {
    set_socket_error(WSAETIMEDOUT);
    error = WSAETIMEDOUT;
    return why;
  };
  for (;;) {
    // What has arrived is taken at once; only an empty socket is waited for.
    long r = socket_recv_nowait(sock, buffer, sizeof(buffer));
    if (r < 0 && socket_last_error() == WSAEWOULDBLOCK) {
      if (!pace.keepsUp(received)) return cut(ReceiveStatus::TooSlow);
      // Each wait restarts the time-out but never passes the deadline, so a
      // trickling sender cannot hold the transfer open; nor does it pass the
      // end of the pace's window, so a silent sender is judged on time.
      const auto now = std::chrono::steady_clock::now();
      const bool last = now + std::chrono::seconds(timeoutSec) >= deadline;
      const auto look = now + std::chrono::milliseconds(pace.msToNextLook());
      if (look < (last ? deadline : now + std::chrono::seconds(timeoutSec))) {
        // Whatever ends the wait, the next receive tells.
        socket_wait_readable_until(sock, look);
        continue;
      }
      if (!(last ? socket_wait_readable_until(sock, deadline) : socket_wait_readable(sock, timeoutSec))) {
        error = socket_errno();
        return last ? ReceiveStatus::Overdue : ReceiveStatus::TimedOut;
      }
      continue;
    }
    if (r < 0) {
      error = socket_errno();
      return ReceiveStatus::ReadFailed;
    }
    if (r == 0) return ReceiveStatus::Complete;
    // A sender that always has more ready is held to the deadline too.
    if (std::chrono::steady_clock::now() > deadline) return cut(ReceiveStatus::Overdue);
    if (!pace.keepsUp(received + static_cast<uint64_t>(r))) return cut(ReceiveStatus::TooSlow);
    if (static_cast<uint64_t>(r) > maxSize - received) {
      return ReceiveStatus::TooLarge;
    }
    if (freeSpaceLimit && into.goesToDisk(static_cast<size_t>(r)) && received + static_cast<uint64_t>(r) >= nextCheck) {
      uint64_t free = 0;
      if (into.freeSpace(free) && free < freeSpaceLimit + kSpaceCheckEvery + static_cast<uint64_t>(r)) {
        return ReceiveStatus::NoSpace;
      }
      nextCheck = received + kSpaceCheckEvery;
    }
    if (!into.append(buffer, static_cast<size_t>(r), error)) {
      return into.created() ? ReceiveStatus::WriteFailed : ReceiveStatus::CreateFailed;
    }
    received += static_cast<uint64_t>(r);
  }
}

namespace {

constexpr int kSpoolFileFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

}  // namespace

int OpenSpoolFile(const std::string& path, const SpoolFolder& spool, uid_t owner, struct stat* info) {
  if (path.empty() || path[0] != '/' || spool.path.empty()) return -1;
  char resolved[PATH_MAX];
  if (!spool.canonical && !realpath(spool.path.c_str(), resolved)) return -1;
  const char* spoolReal = spool.canonical ? spool.path.c_str() : resolved;
  // Opened from the spool folder's descriptor, so no name swapped in after
  // any check can lead outside it.
  int fd = plat::OpenBelow(spoolReal, path, kSpoolFileFlags);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) {
    ::close(fd);
    return -1;
  }
  // O_NONBLOCK stays: it only kept the open from waiting on a FIFO and does
  // nothing to a regular file's reads and writes.
  if (info) *info = st;
  return fd;
}

bool IsClientSectionName(const std::string& name) {
  std::string prefix = kSharedMemoryPrefix;
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return name.size() <= scip::kMaxSharedMemoryName;
}

FSectionDataSource::FSectionDataSource(const std::string& name, uid_t owner, uint64_t wanted) {
  using plat::named::Header;
  using plat::named::kHeaderBytes;
  // Where the client's account keeps its objects.
  int fd = plat::named::OpenObjectFile(name, owner, O_RDWR);
  if (fd < 0) {
    m_why = "Cannot open the shared-memory section '" + name + "': " + std::strerror(errno);
    return;
  }
  struct stat st {};
  unsigned char head[offsetof(Header, dataSize) + sizeof(uint64_t)];
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    m_why = "The shared-memory section '" + name + "' is not a section";
  } else if (st.st_uid != owner) {
    m_why = "The shared-memory section '" + name + "' belongs to another account";
  } else if (static_cast<uint64_t>(st.st_size) < kHeaderBytes ||
             pread(fd, head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head))) {
    m_why = "The shared-memory section '" + name + "' is too short";
  } else {
    uint32_t kind = 0, dead = 0;
    uint64_t declared = 0;
    std::memcpy(&kind, head + offsetof(Header, kind), sizeof(kind));
    std::memcpy(&dead, head + offsetof(Header, dead), sizeof(dead));
    std::memcpy(&declared, head + offsetof(Header, dataSize), sizeof(declared));
    const uint64_t holds = static_cast<uint64_t>(st.st_size) - kHeaderBytes;
    if (kind != static_cast<uint32_t>(plat::named::SegKind::Mapping) || dead != 0) {
      m_why = "The shared-memory object '" + name + "' is not a file mapping";
    } else if (declared > holds) {
      m_why = "The shared-memory section '" + name + "' holds fewer bytes than its header says";
    } else {
      m_fd = fd;
      m_capacity = declared;
      m_size = wanted == 0 || wanted > declared ? declared : wanted;
      return;
    }
  }
  ::close(fd);
}

FSectionDataSource::~FSectionDataSource() {
  if (m_fd >= 0) ::close(m_fd);
}

bool FSectionDataSource::stillHolds(uint64_t end) {
  struct stat st {};
  if (fstat(m_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= plat::named::kHeaderBytes + end) return true;
  m_shrank = true;
  return false;
}

int64_t FSectionDataSource::size() { return static_cast<int64_t>(m_size); }

bool FSectionDataSource::readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) {
  *done = 0;
  if (offset < 0 || m_fd < 0) return false;
  if (static_cast<uint64_t>(offset) >= m_size) return true;
  size_t want = static_cast<size_t>(std::min<uint64_t>(count, m_size - static_cast<uint64_t>(offset)));
  size_t got = 0;
  while (got < want) {
    ssize_t n = pread(m_fd, static_cast<char*>(buffer) + got, want - got,
                      static_cast<off_t>(plat::named::kHeaderBytes + static_cast<uint64_t>(offset) + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      m_shrank = true;  // cut short by the client
      return false;
    }
    got += static_cast<size_t>(n);
  }
  *done = static_cast<uint32_t>(got);
  return true;
}

bool FSectionDataSource::writeAt(int64_t offset, const void* buffer, uint32_t count) {
  if (offset < 0 || m_fd < 0) return false;
  const uint64_t end = static_cast<uint64_t>(offset) + count;
  if (end > m_capacity) return false;  // a section never grows
  // Writing past a shrunken end would grow the client's object again.
  if (!stillHolds(end)) return false;
  const char* p = static_cast<const char*>(buffer);
  uint64_t at = plat::named::kHeaderBytes + static_cast<uint64_t>(offset);
  while (count > 0) {
    ssize_t n = pwrite(m_fd, p, count, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    at += static_cast<uint64_t>(n);
    count -= static_cast<uint32_t>(n);
  }
  m_size = std::max(m_size, end);
  return true;
}

bool FSectionDataSource::setSize(int64_t size) {
  if (size < 0 || static_cast<uint64_t>(size) > m_capacity) return false;
  m_size = static_cast<uint64_t>(size);
  return true;
}

}  // namespace nvavsd
