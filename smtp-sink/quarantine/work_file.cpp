#include "smtp-sink/quarantine/work_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/trace/trace.h"
#include "quarantine-client/paths.h"
#include "smtp-sink/settings/trace_module.h"

namespace velmoran::smtpsink {

WorkFile::~WorkFile() {
  if (!m_path.empty()) unlink(m_path.c_str());
}

HRESULT WorkFile::Write(CQuarantineManager& client, const BufferList& buffers) {
  client.setQuarantineDirectory(false);
  std::string directory, folder;
  HRESULT hr = client.getWorkFileDirectory(directory);
  if (FAILED(hr)) return hr;
  hr = PrepareSpoolFolder(directory, kSinkWorkFolder, folder);
  if (FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "Work folder '%s/%s' refused : 0x%08X\n", directory.c_str(), kSinkWorkFolder,
            static_cast<unsigned>(hr));
    return hr;
  }
  std::string name;
  const std::string path = JoinPath(folder, MakeSpoolFileName(name, false, 0));
  hr = WriteBufferListToFile(path.c_str(), buffers);
  if (FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "WriteData2File('%s') Failed : 0x%08X\n", path.c_str(),
            static_cast<unsigned>(hr));
    return hr;
  }
  m_path = path;
  return S_OK;
}

size_t RemoveLeftWorkFiles(const std::string& workingDir) {
  const std::string folder = JoinPath(workingDir, kSinkWorkFolder);
  const std::string spool = JoinPath(workingDir, kSpoolInFolder);
  // Missing, a link, or open to others: nothing to do.
  if (FAILED(CheckSpoolFolder(folder))) return 0;
  // A request spooled for a work file carries the file's name; without a
  // confined spool folder no request can be told apart, so nothing goes.
  const bool spoolThere = GetPathType(spool) == 2;
  if (spoolThere && FAILED(CheckSpoolFolder(spool))) return 0;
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
    if (spoolThere && IsNamedBySpooledRequest(spool, name)) continue;
    if (unlinkat(dir, e->d_name, 0) == 0) {
      ++removed;
      NVTRACE(kTraceModule, TRACE_WARNING, 2, "Removed the work file '%s' of a host that ended before handing it on\n",
              name.c_str());
    }
  }
  closedir(d);
  return removed;
}

}  // namespace velmoran::smtpsink
