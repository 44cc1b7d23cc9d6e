#include "quarantine-client/work/work_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "foundation/trace/trace.h"
#include "quarantine-client/paths.h"

namespace velmoran::quarantine {
namespace {

constexpr const char kWorkFileModule[] = "quarantine";

}  // namespace

WorkFile::~WorkFile() {
  if (!m_path.empty()) unlink(m_path.c_str());
}

HRESULT WorkFile::Write(CQuarantineManager& client, const BufferList& buffers) {
  client.setQuarantineDirectory(false);
  std::string directory, folder;
  HRESULT hr = client.getWorkFileDirectory(directory);
  if (FAILED(hr)) return hr;
  // Held before the file exists, so no starting host sweeps it away.
  ProcessWorkFolderHold().Take(directory, false);
  hr = PrepareSpoolFolder(directory, kSinkWorkFolder, folder);
  if (FAILED(hr)) {
    NVTRACE(kWorkFileModule, TRACE_ERROR, 1, "Work folder '%s/%s' refused : 0x%08X\n", directory.c_str(),
            kSinkWorkFolder, static_cast<unsigned>(hr));
    return hr;
  }
  std::string name;
  const std::string path = JoinPath(folder, MakeSpoolFileName(name, false, 0));
  hr = WriteBufferListToFile(path.c_str(), buffers);
  if (FAILED(hr)) {
    NVTRACE(kWorkFileModule, TRACE_ERROR, 1, "WriteData2File('%s') Failed : 0x%08X\n", path.c_str(),
            static_cast<unsigned>(hr));
    return hr;
  }
  m_path = path;
  return S_OK;
}

size_t RemoveLeftWorkFiles(const std::string& workingDir) {
  const std::string folder = JoinPath(workingDir, kSinkWorkFolder);
  // Missing, a link, or open to others: nothing to do.
  if (FAILED(CheckSpoolFolder(folder))) return 0;
  // The files any waiting request names, of this client or another; when
  // that cannot be known, nothing goes.
  std::set<std::string> named;
  if (!SpooledWorkFileNames(workingDir, named)) {
    NVTRACE(kWorkFileModule, TRACE_WARNING, 1, "Spooled requests unreadable: no work file removed\n");
    return 0;
  }
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return 0;
  DIR* d = fdopendir(dir);
  if (d == nullptr) {
    close(dir);
    return 0;
  }
  size_t removed = 0;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    struct stat st {};
    if (!IsSpoolFileName(name + kSpoolExtension) || fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    if (named.count(name) != 0) continue;
    if (unlinkat(dir, e->d_name, 0) == 0) {
      ++removed;
      NVTRACE(kWorkFileModule, TRACE_WARNING, 2,
              "Removed the work file '%s' of a host that ended before handing it on\n", name.c_str());
    }
  }
  closedir(d);
  return removed;
}

size_t SinkWorkFolderHold::Take(const std::string& workingDir, bool sweep) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_fd >= 0) return 0;
  std::string folder;
  if (FAILED(PrepareSpoolFolder(workingDir, kSinkWorkFolder, folder))) return 0;
  const std::string path = JoinPath(folder, kSinkHostLockFile);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    NVTRACE(kWorkFileModule, TRACE_ERROR, 1, "Work folder lock '%s' refused\n", path.c_str());
    if (fd >= 0) close(fd);
    return 0;
  }
  size_t removed = 0;
  // Alone: the files in the folder belong to hosts that ended. Another
  // host's sweep holds it exclusively only while it sweeps.
  if (sweep && flock(fd, LOCK_EX | LOCK_NB) == 0) {
    removed = RemoveLeftWorkFiles(workingDir);
  } else if (sweep) {
    NVTRACE(kWorkFileModule, TRACE_INFO, 1, "Another host runs: its work files stay\n");
  }
  int rc;
  while ((rc = flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    NVTRACE(kWorkFileModule, TRACE_ERROR, 1, "Work folder lock '%s' not taken : %d\n", path.c_str(), errno);
    close(fd);
    return removed;
  }
  m_fd = fd;
  return removed;
}

void SinkWorkFolderHold::Release() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_fd < 0) return;
  close(m_fd);
  m_fd = -1;
}

bool SinkWorkFolderHold::Held() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_fd >= 0;
}

SinkWorkFolderHold& ProcessWorkFolderHold() {
  static SinkWorkFolderHold hold;
  return hold;
}

}  // namespace velmoran::quarantine
