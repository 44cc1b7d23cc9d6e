#include "quarantine-client/release/stored_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "foundation/trace/trace.h"
#include "lib/quarantine/interface/quarantine_manager.h"
#include "platform/open_below.h"
#include "platform/paths.h"

namespace velmoran::release {

namespace {

const char* const kTraceModule = "release";

// The descriptor of `path` below the first folder it lies in, or -1 with
// errno (EXDEV when it lies in none).
int OpenInFolders(const std::string& path, const std::vector<std::string>& folders) {
  const std::string mapped = plat::MapPath(path).string();
  errno = EXDEV;
  for (const auto& configured : folders) {
    char folder[PATH_MAX];
    if (configured.empty() || realpath(plat::MapPath(configured).c_str(), folder) == nullptr) continue;
    int fd = plat::OpenBelow(folder, mapped, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != EXDEV) return fd;
  }
  errno = EXDEV;
  return -1;
}

}  // namespace

StoredFile::~StoredFile() {
  if (m_view != nullptr) munmap(m_view, m_size);
}

HRESULT StoredFile::Open(const std::string& storagePath, const std::vector<std::string>& folders) {
  const int fd = OpenInFolders(storagePath, folders);
  if (fd < 0) {
    const bool missing = errno == ENOENT;
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "'%s' is not a file of the quarantine folders\n", storagePath.c_str());
    return missing ? VltProcessStatus::SourceFileNotFound : E_ACCESSDENIED;
  }
  struct stat st {};
  const bool taken = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                     (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  // One beyond what a mapping can hold is not cut.
  if (taken && st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= UINT32_MAX) {
    void* view = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (view != MAP_FAILED) {
      m_view = view;
      m_size = static_cast<size_t>(st.st_size);
    }
  }
  close(fd);
  if (!taken) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "'%s' is not a regular file of this service with one name\n",
            storagePath.c_str());
    return E_ACCESSDENIED;
  }
  if (m_view == nullptr) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "can't create MemoryMappedFile on '%s'\n", storagePath.c_str());
    return VltProcessStatus::SourceFileNotFound;
  }
  return S_OK;
}

std::string_view StoredFile::Content() const {
  return m_view == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(m_view), m_size);
}

}  // namespace velmoran::release
