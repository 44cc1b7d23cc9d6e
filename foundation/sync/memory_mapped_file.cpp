#include "foundation/sync/memory_mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/trace/trace.h"
#include "platform/paths.h"

MemoryMappedFile::MemoryMappedFile() { NVTRACE("", TRACE_INFO, 0, "MemoryMappedFile::MemoryMappedFile\n"); }

MemoryMappedFile::MemoryMappedFile(const char* path, uint32_t size) {
  NVTRACE("", TRACE_INFO, 0, "MemoryMappedFile::MemoryMappedFile\n");
  Open(path, size);
}

MemoryMappedFile::~MemoryMappedFile() {
  NVTRACE("", TRACE_INFO, 0, "MemoryMappedFile::~MemoryMappedFile\n");
  if (m_isOpen) Close();
}

bool MemoryMappedFile::Open(const char* path, uint32_t size) {
  if (m_hFile >= 0 || path == nullptr) {
    m_error = kNotOpen;
    return false;
  }
  m_writable = size > 0;
  std::string file = plat::MapPath(path).string();
  int fd = m_writable ? open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644) : open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    m_error = kNotOpen;
    return false;
  }
  if (m_writable) {
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      close(fd);
      m_error = kNotOpen;
      return false;
    }
    m_dwSize = size;
  } else {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      close(fd);
      m_error = kNotOpen;
      return false;
    }
    m_dwSize = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu);
  }
  // A mapping of nothing (an empty file) cannot be made.
  if (m_dwSize == 0) {
    close(fd);
    m_error = kMappingFailed;
    return false;
  }
  m_hasMapping = true;
  void* view = mmap(nullptr, m_dwSize, m_writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    m_hasMapping = false;
    close(fd);
    m_error = kViewFailed;
    return false;
  }
  m_hFile = fd;
  m_pView = view;
  m_error = kOpen;
  m_isOpen = true;
  return true;
}

bool MemoryMappedFile::Flush() {
  if (m_pView == nullptr) return false;
  return msync(m_pView, m_dwSize, MS_SYNC) == 0;
}

bool MemoryMappedFile::Close() {
  bool ok = m_pView != nullptr && munmap(m_pView, m_dwSize) == 0;
  m_pView = nullptr;
  m_hasMapping = false;
  if (m_hFile >= 0) close(m_hFile);
  m_hFile = -1;
  m_error = kNotOpen;
  m_isOpen = false;
  return ok;
}
