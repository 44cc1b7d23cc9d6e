#include "scan-server/cleaner/cleaner.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/text/files.h"
#include "foundation/threads/nv_thread.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/scip_messages.h"
#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/timers/clock.h"
#include "scan-server/cleaner/alerts.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/net/server_utils.h"

namespace nvavsd {

namespace {

constexpr const char* kModule = "cleaner";

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// The system's text of an error without its last full stop and what follows.
std::string ErrorText(int error) {
  std::string t = std::strerror(error);
  size_t dot = t.rfind('.');
  if (dot != std::string::npos) t.resize(dot);
  return t;
}

bool StartsWithPrefix(const char* name) { return strncasecmp(name, kWorkFilePrefix, std::strlen(kWorkFilePrefix)) == 0; }

// The regular files of a directory whose names begin with the work-file
// prefix (any case); links and other kinds are left alone.
template <typename F>
void ForEachPrefixedFile(const std::string& dir, F&& fn) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (!StartsWithPrefix(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      NVTRACE(kModule, TRACE_ERROR, 1, "failed to get timestamp for %s\n", (dir + e->d_name).c_str());
      if (!fn(dfd, e->d_name, nullptr)) break;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (!fn(dfd, e->d_name, &st)) break;
  }
  ::closedir(d);
}

// When the file was last touched: read or written. Access times alone lag
// behind reads on most mounts (relatime), writes move the other.
int64_t LastTouched(const struct stat& st) {
  return std::max(static_cast<int64_t>(st.st_atime), static_cast<int64_t>(st.st_mtime));
}

std::string FolderOfKind(int kind) { return kind == 1 ? "infect" : kind == 2 ? "suspect" : "uncert"; }

// The extension of the content's name as it may stand in a quarantine name.
std::string SafeExtension(const std::string& fileName) {
  const char* ext = NvGetFileExtension(fileName.c_str());
  std::string out;
  if (ext == nullptr) return out;
  for (const char* p = ext; *p != '\0' && out.size() < kQuarantineExtensionMax; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) || c == '_' || c == '-') out += static_cast<char>(c);
  }
  return out;
}

// Copies an in-memory object to `out`: 0, or the errno of the read or write
// that failed (*writeFailed says which).
int CopySource(IScanDataSource& from, int out, bool* writeFailed) {
  *writeFailed = false;
  FFileDataSource to(out);
  char buf[65536];
  for (int64_t offset = 0;;) {
    uint32_t got = 0;
    if (!from.readAt(offset, buf, sizeof(buf), &got)) return EIO;
    if (got == 0) return 0;
    errno = 0;
    if (!to.writeAt(offset, buf, got)) {
      *writeFailed = true;
      return errno != 0 ? errno : EIO;
    }
    offset += got;
  }
}

std::atomic<uint32_t> g_sequence{0};
std::once_flag g_sequenceSeed;

// Whether process `pid` runs under account `owner` (its effective or file
// system user) and was started by `lastWritten` (wall seconds), so that it
// may still be the one writing a file last written then.
bool MayStillWrite(pid_t pid, uid_t owner, int64_t lastWritten) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  bool ownersMatch = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    uid_t real = 0, effective = 0, saved = 0, files = 0;
    ownersMatch =
        static_cast<bool>(ids >> real >> effective >> saved >> files) && (effective == owner || files == owner);
    break;
  }
  const uint64_t startTicks = plat::proc::ProcessStartTime(pid);
  if (!ownersMatch || startTicks == 0) return false;
  // Its start on the wall clock: ticks count from the boot.
  timespec wall{}, boot{};
  if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return true;
  const int64_t ticksPerSecond = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  const int64_t started = static_cast<int64_t>(wall.tv_sec) - static_cast<int64_t>(boot.tv_sec) +
                          static_cast<int64_t>(startTicks) / ticksPerSecond;
  // Both times are whole seconds here, each rounded down: two of slack.
  return started <= lastWritten + 2;
}

}  // namespace

size_t SweepSpoolFilesOfGoneClients(const std::string& spoolFolder, int64_t now, const std::function<bool()>& stop) {
  const int dir = ::open(spoolFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return 0;
  struct stat folder {};
  if (::fstat(dir, &folder) != 0 || (folder.st_uid != 0 && folder.st_uid != ::geteuid())) {
    NVTRACE(kModule, TRACE_WARNING, 2, "The spool folder %s is another account's: not swept\n", spoolFolder.c_str());
    ::close(dir);
    return 0;
  }
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    ::close(dir);
    return 0;
  }
  size_t removed = 0;
  while (dirent* e = ::readdir(listing)) {
    if (stop && stop()) break;
    const uint32_t pid = scip::SpoolFileClientPid(e->d_name);
    struct stat st {};
    if (pid == 0 || ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1)
      continue;
    // Its last write: only its owner may set that time, and a live client
    // that writes moves it on.
    const int64_t written = static_cast<int64_t>(st.st_mtime);
    if (now - written < kSpoolSweepMinAgeSec || MayStillWrite(static_cast<pid_t>(pid), st.st_uid, written)) continue;
    if (::unlinkat(dir, e->d_name, 0) == 0) {
      ++removed;
      NVTRACE(kModule, TRACE_INFO, 3, "Removed %s%s, left by client process %u\n", WithSlash(spoolFolder).c_str(),
              scip::EscapedName(e->d_name).c_str(), pid);
    }
  }
  ::closedir(listing);  // closes dir
  return removed;
}

// ---- cleaner threads ----

CleanerThread::~CleanerThread() {
  stop();
  if (m_stop != nullptr) plat::CloseHandle(m_stop);
  if (m_changed != nullptr) plat::CloseHandle(m_changed);
}

bool CleanerThread::start() {
  if (m_thread != nullptr) return true;
  if (m_stop == nullptr) m_stop = plat::CreateEvent(true, false);
  if (m_changed == nullptr) m_changed = plat::CreateEvent(true, true);
  if (m_stop == nullptr || m_changed == nullptr) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't create events\n");
    return false;
  }
  plat::ResetEvent(m_stop);
  plat::SetEvent(m_changed);
  m_thread = nv_thread_create(&CleanerThread::body, this, false);
  if (m_thread == nullptr) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't create thread\n");
    return false;
  }
  return true;
}

bool CleanerThread::stop() {
  if (m_thread == nullptr) return false;
  plat::SetEvent(m_stop);
  plat::SetEvent(m_changed);
  nv_thread_join(m_thread);
  m_thread = nullptr;
  return true;
}

bool CleanerThread::update() {
  if (m_changed == nullptr) return false;
  plat::SetEvent(m_changed);
  return true;
}

bool CleanerThread::stopRequested() const { return m_stop != nullptr && plat::WaitForSingle(m_stop, 0) == WAIT_OBJECT_0; }

void CleanerThread::body(void* arg) {
  auto* self = static_cast<CleanerThread*>(arg);
  while (!self->stopRequested()) {
    bool reread = plat::WaitForSingle(self->m_changed, 0) == WAIT_OBJECT_0;
    if (reread) plat::ResetEvent(self->m_changed);
    uint32_t waitMs = self->pass(reread);
    if (self->stopRequested()) break;
    if (plat::WaitForSingle(self->m_changed, waitMs) == WAIT_OBJECT_0)
      NVTRACE(kModule, TRACE_INFO, 5, "the event has been fired\n");
  }
}

// ---- spool folder ----

SpoolSweeper::~SpoolSweeper() { stop(); }

uint32_t SpoolSweeper::pass(bool reread) {
  if (reread) m_folder = m_settings().spoolFolder;
  if (!m_folder.empty())
    SweepSpoolFilesOfGoneClients(m_folder, plat::WallSeconds(), [this] { return stopRequested(); });
  return kSpoolSweepPeriodMs;
}

// ---- work directory ----

WorkDirCleaner::~WorkDirCleaner() { stop(); }

uint32_t WorkDirCleaner::pass(bool reread) {
  if (reread) {
    CleanerSettings s = m_settings();
    m_directory = WithSlash(s.workingDirectory);
    m_interval = s.workDirCleanInterval;
    NVTRACE(kModule, TRACE_INFO, 1, "Will clean each %ld seconds\n", static_cast<long>(m_interval));
    NVTRACE(kModule, TRACE_INFO, 1, "File mask for files to be removed: %s%s*\n", m_directory.c_str(), kWorkFilePrefix);
  }
  const int64_t now = plat::WallSeconds();
  if (!m_directory.empty() && now - m_lastCleanup >= static_cast<int64_t>(m_interval)) {
    NVTRACE(kModule, TRACE_INFO, 3, "*** Cleaning up work.directory... ***\n");
    ForEachPrefixedFile(m_directory, [&](int dfd, const char* name, const struct stat* st) {
      const std::string path = m_directory + name;
      if (st == nullptr) return !stopRequested();
      const int64_t touched = LastTouched(*st);
      if (now - touched > static_cast<int64_t>(m_interval)) {
        if (::unlinkat(dfd, name, 0) == 0) {
          NVTRACE(kModule, TRACE_WARNING, 1,
                  "File %s has been deleted because it was touched(processed) from %d to %d ... time-to-keep %d\n",
                  path.c_str(), static_cast<int>(touched), static_cast<int>(now), static_cast<int>(m_interval));
        } else {
          int e = errno;
          NVTRACE(kModule, TRACE_ERROR, 1, "Failed deleting %s. Error: %d\n", path.c_str(), e);
          noqueue::report_event(alerts::kFileRemoveFailed, path.c_str(), ErrorText(e).c_str());
        }
      } else {
        NVTRACE(kModule, TRACE_INFO, 5, "file shouldn't be deleted\n");
      }
      nv_thread_yield();
      return !stopRequested();
    });
    m_lastCleanup = now;
  }
  check_and_report_wdir_diskspace();
  return std::min<uint64_t>(static_cast<uint64_t>(m_interval) * 1000, kWorkDirCleanerMaxWaitMs);
}

void WorkDirCleaner::check_and_report_wdir_diskspace() {
  const int64_t now = plat::WallSeconds();
  if (now - m_lastDiskCheck < kDiskSpaceCheckSec) return;
  CleanerSettings s = m_settings();
  NVTRACE(kModule, TRACE_INFO, 5, "Free space limit: %ld MB\n", static_cast<long>(s.workDirFreeSpaceLimit));
  NVTRACE(kModule, TRACE_INFO, 5, "Checking disk space in '%s'...\n", s.workingDirectory.c_str());
  uint64_t freeKb = 0, totalKb = 0;
  if (get_disk_space_kb(s.workingDirectory.c_str(), &freeKb, &totalKb)) {
    NVTRACE(kModule, TRACE_INFO, 5, "Free disk space: %lu kilobytes, total: %lu kilobytes\n",
            static_cast<unsigned long>(freeKb), static_cast<unsigned long>(totalKb));
    if (freeKb <= static_cast<uint64_t>(s.workDirFreeSpaceLimit) * 1024) noqueue::report_event(alerts::kWorkDirectoryLowSpace);
  }
  m_lastDiskCheck = now;
}

// ---- quarantine ----

ServerQuarantine::~ServerQuarantine() { stop(); }

bool ServerQuarantine::find_mass_mailer_keywords(const std::string& reason) {
  std::string list = m_settings().massWormKeywords;
  if (list.empty()) return false;
  std::string text = reason;
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(list.begin(), list.end(), list.begin(), [](unsigned char c) { return std::tolower(c); });
  NVTRACE(kModule, TRACE_INFO, 5, "Trying to find mass infection keywords in '%s'...\n", text.c_str());
  for (size_t pos = 0; pos <= list.size();) {
    size_t end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    std::string key = list.substr(pos, end - pos);
    pos = end + 1;
    if (key.empty()) continue;
    NVTRACE(kModule, TRACE_INFO, 5, "Keyword to find: '%s'\n", key.c_str());
    if (text.find(key) != std::string::npos) return true;
  }
  return false;
}

std::string ServerQuarantine::make_quarantine_path(int kind, const std::string& fileName) {
  std::call_once(g_sequenceSeed, [] { g_sequence = static_cast<uint32_t>(plat::WallSeconds()); });
  const std::string base = WithSlash(m_settings().quarantineDirectory);
  if (base.empty()) return {};
  const std::string dir = base + FolderOfKind(kind);
  NVTRACE(kModule, TRACE_INFO, 5, "Subdir to be used: '%s'\n", dir.c_str());
  // Content of other accounts lands here: the folders are the server's own.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::string ext = SafeExtension(fileName);
  time_t t = static_cast<time_t>(plat::WallSeconds());
  tm utc{};
  gmtime_r(&t, &utc);
  for (int attempt = 0; attempt < 2; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof(name), "NVAVS%04d%02d%02d%08lX.[%s]", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  static_cast<unsigned long>(g_sequence.fetch_add(1)), ext.c_str());
    // The name (not its folder) is what must be a valid file name; the
    // extension is already reduced to safe characters, so this only trips
    // on the brackets around an empty or odd extension.
    std::string plain = std::string(name, std::strlen(name));
    std::string check = plain;
    check.erase(std::remove_if(check.begin(), check.end(), [](char c) { return c == '[' || c == ']'; }), check.end());
    if (NvIsValidFileName(check.c_str(), true)) return dir + "/" + plain;
    NVTRACE(kModule, TRACE_WARNING, 1, "Quarantine filename is invalid: '%s'. Generating a new one\n", plain.c_str());
    ext.clear();
  }
  return {};
}

bool ServerQuarantine::copyInto(const std::string& from, const std::string& to, int64_t* size, int* error) {
  *size = -1;
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    *error = errno;
    return false;
  }
  struct stat st {};
  bool ok = false;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = EINVAL;
  } else {
    *size = st.st_size;
    ok = store(
        from, st.st_size, to, [in](int out, bool* writeFailed) { return plat::CopyDescriptor(in, out, writeFailed); },
        error);
  }
  ::close(in);
  return ok;
}

bool ServerQuarantine::storeObject(const std::string& name, IScanDataSource& object, const std::string& to,
                                   int64_t* size, int* error) {
  *size = object.size();
  return store(
      name, *size, to, [&object](int out, bool* writeFailed) { return CopySource(object, out, writeFailed); }, error);
}

bool ServerQuarantine::store(const std::string& what, int64_t size, const std::string& to,
                             const std::function<int(int out, bool* writeFailed)>& fill, int* error) {
  update_quarn_size(size);
  NVTRACE(kModule, TRACE_INFO, 3, "File %s (%ld bytes) will be quarantined as %s\n", what.c_str(),
          static_cast<long>(size), to.c_str());
  // A fresh file: an existing name (or a link planted there) is not written
  // through.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    *error = errno;
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed to open '%s' due to error %ld\n", to.c_str(), static_cast<long>(*error));
    return false;
  }
  bool ok = true;
  bool writeFailed = false;
  if (int e = fill(out, &writeFailed); e != 0) {
    *error = e;
    ok = false;
    if (writeFailed)
      NVTRACE(kModule, TRACE_ERROR, 1, "Failed to write to '%s' due to error %ld\n", to.c_str(), static_cast<long>(e));
  }
  if (::close(out) != 0 && ok) {
    *error = errno;
    ok = false;
  }
  if (!ok) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed moving file to the quarantine. Error: %ld\n", static_cast<long>(*error));
    ::unlink(to.c_str());
  }
  return ok;
}

bool ServerQuarantine::doQuarantineFile(const QuarantineRequest& r) {
  if (m_settings().quarantineMassWorms == 0 && find_mass_mailer_keywords(r.reason)) {
    NVTRACE(kModule, TRACE_INFO, 1, "File %s is not quarantined as it's found to be infected with a mass infection\n",
            r.fileName.c_str());
    return false;
  }
  const std::string client = std::to_string(r.clientType), tid = std::to_string(r.transactionId);
  std::string target = make_quarantine_path(r.kind, r.fileName);
  int64_t size = -1;
  int error = 0;
  bool ok = false;
  // An engine file record stands for the object it was made for.
  std::string content = r.contentPath;
  if (const emx_file_t* record = FindCachedFile(content.c_str())) content = record->name;
  if (target.empty()) {
    error = errno != 0 ? errno : ENOENT;
  } else if (IsInMemoryName(content.c_str())) {
    // Content held in memory is taken from the server's own registry, never
    // from an address in its name.
    if (IScanDataSource* object = MemoryObjectSource(content)) {
      ok = storeObject(content, *object, target, &size, &error);
    } else {
      NVTRACE(kModule, TRACE_ERROR, 1, "fm_file_t* file_to_process = ... Failed\n");
      error = EINVAL;
      size = 0;
    }
  } else {
    ok = copyInto(content, target, &size, &error);
  }
  const std::string sizeText = size < 0 ? "n/a" : std::to_string(size);
  if (ok) {
    noqueue::report_event(alerts::kQuarantined, target.c_str(), r.fileName.c_str(), sizeText.c_str(), r.reason.c_str(),
                          r.sender.c_str(), r.recipients.c_str(), r.protocol.c_str(), client.c_str(), tid.c_str());
  } else {
    noqueue::report_event(alerts::kNotQuarantined, ErrorText(error).c_str(), r.fileName.c_str(), sizeText.c_str(),
                          r.reason.c_str(), r.sender.c_str(), r.recipients.c_str(), r.protocol.c_str(), client.c_str(),
                          tid.c_str());
  }
  return ok;
}

void ServerQuarantine::update_quarn_size(int64_t delta) {
  int64_t total = 0;
  {
    std::lock_guard<std::mutex> g(m_sizeLock);
    if (m_size < 0) return;
    m_size += delta;
    total = m_size;
    NVTRACE(kModule, TRACE_INFO, 5, "Total size of the quarantine: %lu bytes\n", static_cast<unsigned long>(total));
    if (total == 0) return;
    const int64_t now = plat::WallSeconds();
    if (now - m_lastSizeAlert < kQuarantineSizeAlertSec) {
      NVTRACE(kModule, TRACE_INFO, 5, "No alert this time\n");
      return;
    }
    CleanerSettings s = m_settings();
    if (s.quarantineSizeThreshold == 0 || total / 1048576 < static_cast<int64_t>(s.quarantineSizeThreshold)) return;
    m_lastSizeAlert = now;
  }
  uint64_t freeKb = 0, totalKb = 0;
  get_disk_space_kb(m_settings().quarantineDirectory.c_str(), &freeKb, &totalKb);
  noqueue::report_event(alerts::kQuarantineFull, std::to_string(freeKb / 1024).c_str());
}

int64_t ServerQuarantine::size() const {
  std::lock_guard<std::mutex> g(m_sizeLock);
  return m_size;
}

uint32_t ServerQuarantine::pass(bool reread) {
  if (reread) {
    CleanerSettings s = m_settings();
    m_directory = WithSlash(s.quarantineDirectory);
    m_maxAge = static_cast<int64_t>(s.quarantineInterval) * 86400;
    NVTRACE(kModule, TRACE_INFO, 1, "Quarantine dir: %s\n", m_directory.c_str());
    NVTRACE(kModule, TRACE_INFO, 1, "Will remove files older %ld days\n", static_cast<long>(s.quarantineInterval));
  }
  int64_t total = 0;
  const int64_t now = plat::WallSeconds();
  for (const char* sub : {"infect", "suspect", "uncert"}) {
    if (m_directory.empty() || stopRequested()) break;
    const std::string dir = m_directory + sub + "/";
    ForEachPrefixedFile(dir, [&](int dfd, const char* name, const struct stat* st) {
      if (st == nullptr) return !stopRequested();
      const int64_t age = now - LastTouched(*st);
      if (m_maxAge > 0 && age > m_maxAge) {
        NVTRACE(kModule, TRACE_INFO, 3, "Removing %s\n", (dir + name).c_str());
        if (::unlinkat(dfd, name, 0) == 0) {
          NVTRACE(kModule, TRACE_INFO, 3, "file is been successfully deleted\n");
        } else {
          NVTRACE(kModule, TRACE_ERROR, 1, "Failed deleting %s. Error: %d\n", (dir + name).c_str(), errno);
          total += static_cast<uint32_t>(st->st_size);
        }
      } else {
        NVTRACE(kModule, TRACE_INFO, 5, "file %s not old enough to be deleted\n", (dir + name).c_str());
        total += static_cast<uint32_t>(st->st_size);
      }
      nv_thread_yield();
      return !stopRequested();
    });
  }
  NVTRACE(kModule, TRACE_INFO, 3, "Total size of the quarantine: %lu bytes\n", static_cast<unsigned long>(total));
  {
    std::lock_guard<std::mutex> g(m_sizeLock);
    m_size = total;
  }
  update_quarn_size(0);
  return kQuarantineCleanerWaitMs;
}

}  // namespace nvavsd
