#include "standins/scanfw/containers/byte_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/unnamed_file.h"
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

// A work file without a name: in memory without a work directory.
int MemberWorkFile(const std::string& dir) {
  return dir.empty() ? memfd_create("velmoran-member", MFD_CLOEXEC) : plat::UnnamedFile(dir);
}

}  // namespace

bool ProducedBytes::Spill() {
  m_fd = MemberWorkFile(m_workDirectory);
  if (m_fd < 0) return false;
  if (!plat::WriteAt(m_fd, m_memory.data(), m_memory.size(), 0)) return false;
  std::string().swap(m_memory);
  return true;
}

bool ProducedBytes::Append(const void* data, size_t count) {
  if (count == 0) return true;
  if (m_fd < 0 && m_size + count > kMemberMemoryBytes && !Spill()) return false;
  if (m_fd >= 0) {
    if (!plat::WriteAt(m_fd, data, count, m_size)) return false;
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
