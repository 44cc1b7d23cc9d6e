#include "standins/scanfw/containers/byte_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "standins/scanfw/containers/budget.h"

namespace velmoran::containers {

bool MemorySource::ReadAt(uint64_t offset, void* buffer, size_t count, size_t* done) {
  *done = 0;
  if (offset >= m_bytes.size()) return true;
  *done = static_cast<size_t>(std::min<uint64_t>(count, m_bytes.size() - offset));
  std::memcpy(buffer, m_bytes.data() + offset, *done);
  return true;
}

ProducedBytes::~ProducedBytes() {
  if (m_fd >= 0) ::close(m_fd);
}

namespace {

// A work file without a name: O_TMPFILE where the file system has it, else a
// name that is removed at once.
int UnnamedFile(const std::string& dir) {
  if (dir.empty()) return memfd_create("velmoran-member", MFD_CLOEXEC);
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string tmpl = dir + "/velmoran-member-XXXXXX";
  fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(tmpl.c_str());
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n, uint64_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += static_cast<uint64_t>(w);
  }
  return true;
}

}  // namespace

bool ProducedBytes::Spill() {
  m_fd = UnnamedFile(m_workDirectory);
  if (m_fd < 0) return false;
  if (!WriteAll(m_fd, m_memory.data(), m_memory.size(), 0)) return false;
  std::string().swap(m_memory);
  return true;
}

bool ProducedBytes::Append(const void* data, size_t count) {
  if (count == 0) return true;
  if (m_fd < 0 && m_size + count > kMemberMemoryBytes && !Spill()) return false;
  if (m_fd >= 0) {
    if (!WriteAll(m_fd, static_cast<const char*>(data), count, m_size)) return false;
  } else {
    m_memory.append(static_cast<const char*>(data), count);
  }
  m_size += count;
  return true;
}

bool ProducedBytes::ReadAt(uint64_t offset, void* buffer, size_t count, size_t* done) {
  *done = 0;
  if (offset >= m_size) return true;
  count = static_cast<size_t>(std::min<uint64_t>(count, m_size - offset));
  if (m_fd < 0) {
    std::memcpy(buffer, m_memory.data() + offset, count);
    *done = count;
    return true;
  }
  while (*done < count) {
    ssize_t r = ::pread(m_fd, static_cast<char*>(buffer) + *done, count - *done,
                        static_cast<off_t>(offset + *done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    *done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace velmoran::containers
