#include "quarantine-client/release/release_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/process/process.h"

namespace {

constexpr uint32_t kErrorFileExists = 80;

HRESULT FromErrno(int err) {
  if (err == EEXIST) return HResultFromWin32(kErrorFileExists);
  return HResultFromWin32(static_cast<uint32_t>(plat::proc::ErrorFromErrno(err)));
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

HRESULT WriteBufferListToFile(const std::string& path, const BufferList& buffers) {
  if (path.empty()) return E_INVALIDARG;
  static std::atomic<uint32_t> counter{0};
  std::filesystem::path target = plat::MapPath(path);
  std::filesystem::path temp = target.parent_path() / ("." + target.filename().string() + "." +
                                                       std::to_string(getpid()) + "." +
                                                       std::to_string(counter.fetch_add(1)) + ".tmp");
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    HRESULT hr = FromErrno(errno);
    NVTRACE("", TRACE_ERROR, 1, "CreateFile('%s') Failed : 0x%08X\n", path.c_str(), static_cast<unsigned>(hr));
    return hr;
  }
  bool written = true;
  for (const auto& [data, size] : buffers) {
    if (size > 0 && (data == nullptr || !WriteAll(fd, data, size))) {
      written = false;
      break;
    }
  }
  int err = written ? 0 : (errno != 0 ? errno : EIO);
  if (written && fsync(fd) != 0) {
    written = false;
    err = errno;
  }
  close(fd);
  if (!written) {
    unlink(temp.c_str());
    HRESULT hr = FromErrno(err);
    NVTRACE("", TRACE_ERROR, 1, "WriteFile() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    return hr;
  }
  int linked = link(temp.c_str(), target.c_str());
  err = errno;
  unlink(temp.c_str());
  if (linked != 0) {
    HRESULT hr = FromErrno(err);
    NVTRACE("", TRACE_ERROR, 1, "CreateFile('%s') Failed : 0x%08X\n", path.c_str(), static_cast<unsigned>(hr));
    return hr;
  }
  return S_OK;
}
