#include "quarantine-manager/manager/quarantine_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/trace/trace.h"
#include "lib/quarantine/events/event_map.h"
#include "lib/quarantine/events/process_events.h"
#include "platform/com/server.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "quarantine-manager/actionlog/action_log.h"
#include "quarantine-manager/manager/alerts.h"
#include "quarantine-manager/settings/settings.h"
#include "quarantine-manager/statistics/statistics.h"
#include "quarantine-manager/store/quarantine_store.h"
#include "quarantine-manager/tools/vlt_tools.h"

namespace vlt {

namespace {

constexpr HRESULT DISP_E_EXCEPTION = MakeHr(0x80020009u);
constexpr const char* kQuarantineMailAction = "Quarantine mail";
constexpr const char* kQuarantineAttachmentAction = "Quarantine attachment";
constexpr const char* kReprocessingAction = "Reprocessing mail";
constexpr double kMegabyte = 1048576.0;

// The categories as the statistics are initialised, in this order.
struct Category {
  int32_t reason;
  const char* name;
};
constexpr Category kCategories[] = {{Infected, "Infected"},
                                    {ScanFailure, "ScanFailure"},
                                    {Suspicious, "Suspicious"},
                                    {BannedContent, "BannedContent"},
                                    {Disallowed, "DisallowedContent"},
                                    {Grayware, "Grayware"},
                                    {Spam, "Spam"},
                                    {Unsafe, "Unsafe"}};

// The store's root: the quarantine directory as the service tools give it,
// placed on this machine, with a trailing "/".
std::string QuarantineDirectoryPath() {
  const std::string configured = VltTools::GetPathToQuarantineDirectory();
  if (configured.empty()) return std::string();
  std::string path = plat::MapPath(configured).string();
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

bool IsDirectory(const std::string& path, bool followLinks = true) {
  struct stat st {};
  return (followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 && S_ISDIR(st.st_mode);
}

int32_t MaxFilesPerSubDirectory() {
  return g_settings != nullptr ? g_settings->getQuarantineSubdirFilesMaximumNumber() : 0;
}

// The calling client's account: the platform's caller during a call from
// another process, this process's own otherwise.
uid_t CallerAccount() {
  plat::com::Caller caller;
  return plat::com::CurrentCaller(caller) ? caller.uid : ::geteuid();
}

std::string Cut(const std::string& text, size_t units) {
  const std::u16string wide = plat::Utf8ToUtf16(text);
  return wide.size() <= units ? text : plat::Utf16ToUtf8(wide.substr(0, units));
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t SizeOf(int32_t size) { return size > 0 ? static_cast<uint64_t>(size) : 0; }

std::mutex g_stepHookLock;
std::function<void(test::CommitStep)> g_stepHook;

void ReachedStep(test::CommitStep step) {
  std::function<void(test::CommitStep)> hook;
  {
    std::lock_guard<std::mutex> g(g_stepHookLock);
    hook = g_stepHook;
  }
  if (hook) hook(step);
}

// The text of the exception being handled.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// What QuarantineMail and QuarantineAttachment share: the record of either
// kind and how it is inserted and stored.
struct CFQuarantineManager::Item {
  const VLT_QUARANTINE_MAIL_INFO* mail = nullptr;
  const VLT_QUARANTINE_ATTACHMENT_INFO* attachment = nullptr;
  int32_t reason() const { return mail != nullptr ? mail->reason : attachment->reason; }
  int32_t size() const { return mail != nullptr ? mail->messageSize : attachment->attachmentSize; }
  const std::string& storagePath() const { return mail != nullptr ? mail->storagePath : attachment->storagePath; }
  const std::string& commitToken() const { return mail != nullptr ? mail->commitToken : attachment->commitToken; }
};

CFQuarantineManager::CFQuarantineManager() {
  NVTRACE("", TRACE_INFO, 3, "CFQuarantineManager::CFQuarantineManager().\n");
  try {
    m_database = std::make_unique<CVltDatabase>();
  } catch (const std::exception&) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't create vltDB object.\n");
    throw;
  }
  m_dirChangedEvent = plat::CreateEvent(false, false);
  if (m_dirChangedEvent == nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "Failed to create m_hQuarantineDirChangedEvent event.\n");
    throw std::runtime_error("no event");
  }
  m_hostIdentity = VltTools::GetStoredHostIdentity();
  if (m_hostIdentity.empty()) {
    NVTRACE("", TRACE_ERROR, 1, "Error occured in time of getting host identity.\n");
    plat::CloseHandle(m_dirChangedEvent);
    throw std::runtime_error("no host identity");
  }
  // Before the store's state is read: copies a killed process left.
  RemoveUnfinishedCopies();
  if (!InitializeQuarantineDirectory()) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't initialize quarantine directory.\n");
    plat::CloseHandle(m_dirChangedEvent);
    throw std::runtime_error("no quarantine directory");
  }
  ReadThresholds();
  CleanUpOldEmptyFolders();
  InitializeStatistics(*m_database);
  m_thresholdTimer = plat::CreateWaitableTimer(false);
  if (m_thresholdTimer == nullptr ||
      !plat::SetWaitableTimer(m_thresholdTimer, kThresholdPeriodMs, kThresholdPeriodMs)) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't set threshold waitable timer. Error = %d\n",
            static_cast<int>(plat::GetLastError()));
    if (m_thresholdTimer != nullptr) plat::CloseHandle(m_thresholdTimer);
    plat::CloseHandle(m_dirChangedEvent);
    throw std::runtime_error("no threshold timer");
  }
  if (!m_policyWatcher.Start("CFQuarantineManager::PolicyNotifyThread", &CFQuarantineManager::PolicyNotificationWatcher,
                             this)) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't start policy notification thread.\n");
    plat::CloseHandle(m_thresholdTimer);
    plat::CloseHandle(m_dirChangedEvent);
    throw std::runtime_error("no policy watcher");
  }
  g_QuarantineDirChanged.Add(m_dirChangedEvent);
  NVTRACE("", TRACE_INFO, 3, "g_QuarantineDirChanged map size = %d\n", static_cast<int>(g_QuarantineDirChanged.Size()));
}

CFQuarantineManager::~CFQuarantineManager() {
  NVTRACE("", TRACE_INFO, 3, "CFQuarantineManager::~CFQuarantineManager().\n");
  m_policyWatcher.SignalStop();
  g_QuarantineDirChanged.Remove(m_dirChangedEvent);
  NVTRACE("", TRACE_INFO, 3, "g_QuarantineDirChanged map size = %d\n", static_cast<int>(g_QuarantineDirChanged.Size()));
  m_policyWatcher.Stop(kPolicyWatcherStopMs);
  m_database.reset();
  plat::CloseHandle(m_thresholdTimer);
  plat::CloseHandle(m_dirChangedEvent);
}

void CFQuarantineManager::ReadThresholds() {
  if (g_settings == nullptr) return;
  m_itemsThreshold = g_settings->getQuarantinedItemsThreshold();
  m_sizeThreshold = g_settings->getQuarantineSizeThreshold();
  m_thresholdNotification = g_settings->getNotifyWhenQuarantineThresholdIsReached();
}

uint32_t CFQuarantineManager::FileCount() {
  FLockGuard guard(&m_storeLock);
  return m_fileCount;
}

size_t CFQuarantineManager::WaitingCommits() {
  std::lock_guard<std::mutex> g(m_groupLock);
  return m_waiting.size();
}

bool CFQuarantineManager::InitializeQuarantineDirectory() {
  const std::string directory = QuarantineDirectoryPath();
  if (directory.empty() || !IsDirectory(directory)) {
    const std::string shown = Cut(VltTools::GetPathToQuarantineDirectory(), 259);
    NVTRACE("", TRACE_ERROR, 1, "Error: could't get access to new quarantine directory '%s'.\n", shown.c_str());
    noqueue::report_event(alerts::kDirectoryNotReached, shown);
    return false;
  }
  NVTRACE("", TRACE_INFO, 3, "New quarantine directory: '%s'.\n", directory.c_str());
  if (!GetCurrentQuarantineSubDirectory(directory)) {
    NVTRACE("", TRACE_ERROR, 1, "Error occured in time of getting current quarantine sub directory.\n");
    return false;
  }
  m_quarantineDirectory = directory;
  NVTRACE("", TRACE_INFO, 3, "New current quarantine subdirectory: '%s'.\n", CurrentQuarantineSubDirectory().c_str());
  return true;
}

bool CFQuarantineManager::GetCurrentQuarantineSubDirectory(const std::string& quarantineDirectory) {
  const CalendarTime today = LocalCalendar(plat::WallNow());
  const std::string prefix = DayPrefix(today);
  NVTRACE("", TRACE_INFO, 3, "fileMask to search current Q-dir: '%s'...\n",
          (quarantineDirectory + prefix + "*").c_str());
  // The greatest of today's sub-directories (links are not sub-directories).
  std::string greatest;
  if (DIR* d = ::opendir(quarantineDirectory.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.compare(0, prefix.size(), prefix) != 0 || name <= greatest) continue;
      if (IsDirectory(quarantineDirectory + name, false)) greatest = name;
    }
    ::closedir(d);
  } else {
    NVTRACE("", TRACE_ERROR, 1, "Error in time of calling FindFirstFile(). Error = %d. Assume that no dir exists.\n",
            errno);
  }
  uint32_t count = 0;
  if (!greatest.empty()) {
    const std::string sub = quarantineDirectory + greatest;
    if (DIR* d = ::opendir(sub.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;  // ".", ".." and copies in progress
        if (!IsDirectory(sub + "/" + e->d_name, false)) ++count;
      }
      ::closedir(d);
    } else {
      NVTRACE("", TRACE_ERROR, 1, "Error in time of calling FindFirstFile().\n");
    }
  }
  const int32_t maximum = MaxFilesPerSubDirectory();
  std::string current;
  bool create = true;
  uint64_t counter = 0;
  if (greatest.empty()) {
    current = quarantineDirectory + SubDirectoryName(today, 1);
  } else if (static_cast<int64_t>(count) < maximum) {
    current = quarantineDirectory + greatest;
    create = false;
  } else if (SubDirectoryCounter(greatest, counter)) {
    current = quarantineDirectory + SubDirectoryName(today, counter + 1);
    count = 0;
  } else {
    current = quarantineDirectory + SubDirectoryName(today, 1);
    count = 0;
  }
  SetCurrentQuarantineSubDirectory(current);
  m_fileCount = count;
  int error = 0;
  if (create && !MakeStoreDirectory(current, &error)) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't create new subdirectory %s. Error = %d.\n", current.c_str(), error);
    return false;
  }
  return true;
}

HRESULT CFQuarantineManager::CreateNewSubDirectory() {
  NVTRACE("", TRACE_INFO, 3, "CFQuarantineManager::CreateNewSubDirectory().\n");
  const std::string current = CurrentQuarantineSubDirectory();
  uint64_t counter = 0;
  if (!SubDirectoryCounter(BaseName(current), counter)) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't parse old directory %s.\n", current.c_str());
    return E_FAIL;
  }
  // The counter goes on across days.
  const std::string next = m_quarantineDirectory + SubDirectoryName(LocalCalendar(plat::WallNow()), counter + 1);
  int error = 0;
  if (!MakeStoreDirectory(next, &error)) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't create new subdirectory %s. Error = %d\n", next.c_str(), error);
    return E_FAIL;
  }
  SetCurrentQuarantineSubDirectory(next);
  m_fileCount = 0;
  return S_OK;
}

HRESULT CFQuarantineManager::CompileQuarantinedMailName(int64_t quarantineId, std::string& name) {
  name = StoredName(UtcCalendar(plat::WallNow()), quarantineId, kMailExtension);
  return S_OK;
}

HRESULT CFQuarantineManager::CompileQuarantinedAttachmentName(int64_t quarantineId, const std::string& objectId,
                                                              std::string& name) {
  name = StoredName(UtcCalendar(plat::WallNow()), quarantineId, StoredExtension(objectId));
  return S_OK;
}

HRESULT CFQuarantineManager::CopyToQuarantineStorage(const std::string& source, StoreCopy& copy) {
  // The directory and the file's place in its count are taken under the
  // store lock; the copy and its sync run without it.
  {
    FLockGuard guard(&m_storeLock);
    if (static_cast<int64_t>(m_fileCount) >= MaxFilesPerSubDirectory()) {
      NVTRACE("", TRACE_INFO, 3, "Start to create new directory.\n");
      const HRESULT hr = CreateNewSubDirectory();
      if (FAILED(hr)) {
        NVTRACE("", TRACE_ERROR, 1, "Couldn't create new sub directory. Error %x.\n", static_cast<unsigned>(hr));
        return hr;
      }
    }
    copy.directory = CurrentQuarantineSubDirectory();
    ++m_fileCount;
  }
  const int error = CopyIntoStore(source, CallerAccount(), copy.directory, copy.name);
  FLockGuard guard(&m_storeLock);
  // Counts belong to the current sub-directory: a rollover meanwhile began
  // a new count.
  const bool current = copy.directory == CurrentQuarantineSubDirectory();
  if (error != 0) {
    if (current && m_fileCount > 0) --m_fileCount;
    NVTRACE("", TRACE_ERROR, 1, "CopyFile returns error: %d.\n", error);
    return E_FAIL;
  }
  NVTRACE("", TRACE_INFO, 3, "path to source location = %s; copied to '%s'\n", source.c_str(), copy.path().c_str());
  // A cluster node counts what every node stored there (hidden copies, this
  // one among them, are not enumerated).
  std::string cluster;
  if (current && VltTools::IsCluster(cluster)) m_fileCount = VltTools::CountFiles(copy.directory, "*", false) + 1;
  NVTRACE("", TRACE_INFO, 3, "Total files at '%s': %d.\n", copy.directory.c_str(), static_cast<int>(m_fileCount));
  return S_OK;
}

HRESULT CFQuarantineManager::NameStoredCopy(const StoreCopy& copy, const std::string& name, std::string& stored) {
  stored = copy.directory + "/" + name;
  NVTRACE("", TRACE_INFO, 3, "path to quarantined location = %s\n", stored.c_str());
  const int error = NameStoreCopy(copy.directory, copy.name, name);
  if (error != 0) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't rename '%s' to its stored name. Error %d.\n", copy.path().c_str(), error);
    return E_FAIL;
  }
  return S_OK;
}

void CFQuarantineManager::ForgetStoredFile(const std::string& stored) {
  FLockGuard guard(&m_storeLock);
  if (::unlink(stored.c_str()) != 0) return;
  const size_t slash = stored.rfind('/');
  if (slash != std::string::npos && stored.substr(0, slash) == CurrentQuarantineSubDirectory() && m_fileCount > 0)
    --m_fileCount;
}

uint32_t CFQuarantineManager::RemoveUnfinishedCopies() {
  if (VltTools::IsQuarantineDirectoryShared()) {
    // Another server may be copying into it right now.
    NVTRACE("", TRACE_INFO, 3, "Shared quarantine directory: unfinished copies are left alone.\n");
    return 0;
  }
  const std::string directory = QuarantineDirectoryPath();
  if (directory.empty() || !IsDirectory(directory)) return 0;
  std::vector<std::pair<int64_t, std::string>> rows;
  const bool known = m_database->GetStoragePaths(rows);
  std::unordered_map<int64_t, std::string> stored;
  for (auto& [id, path] : rows) stored[id] = std::string(plat::BaseName(path));
  uint32_t removed = 0, unnamed = 0;
  DIR* top = ::opendir(directory.c_str());
  if (top == nullptr) return 0;
  while (const dirent* sub = ::readdir(top)) {
    uint64_t counter = 0;
    const std::string subPath = directory + sub->d_name;
    if (sub->d_name[0] != 'Q' || !SubDirectoryCounter(sub->d_name, counter) || !IsDirectory(subPath, false)) continue;
    DIR* d = ::opendir(subPath.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      const std::string path = subPath + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (IsStoreCopyName(name)) {
        if (::unlink(path.c_str()) == 0) {
          NVTRACE("", TRACE_INFO, 3, "Removed '%s': a copy that was never named.\n", path.c_str());
          ++removed;
        }
        continue;
      }
      int64_t id = 0;
      if (!known || (StoredNameId(name, id) && stored.count(id) != 0 && stored[id] == name)) continue;
      NVTRACE("", TRACE_WARNING, 3, "'%s' is not named by any quarantined item; left in place.\n", path.c_str());
      ++unnamed;
    }
    ::closedir(d);
  }
  ::closedir(top);
  if (removed != 0) NVTRACE("", TRACE_WARNING, 1, "Removed %u unfinished copies from the quarantine store.\n", removed);
  if (unnamed != 0)
    NVTRACE("", TRACE_WARNING, 1, "%u files of the quarantine store are not named by any quarantined item.\n", unnamed);
  return removed;
}

void CFQuarantineManager::CleanUpOldEmptyFolders() {
  NVTRACE("", TRACE_INFO, 3, "CleanUpOldEmptyFolders()\n");
  const std::string current = CurrentQuarantineSubDirectory();
  DIR* d = ::opendir(m_quarantineDirectory.c_str());
  if (d == nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "Error in time of calling FindFirstFile(). Error = %d. Assume that no dir exists.\n",
            errno);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const std::string path = m_quarantineDirectory + name;
    if (name == "." || name == ".." || path == current || !IsDirectory(path, false)) continue;
    NVTRACE("", TRACE_INFO, 3, "Try to remove '%s' dir\n", path.c_str());
    ::rmdir(path.c_str());  // only an empty one goes
  }
  ::closedir(d);
}

std::string CFQuarantineManager::GetCurrentQuarantineSubDirectoryPath() { return CurrentQuarantineSubDirectory(); }

DWORD CFQuarantineManager::PolicyNotificationWatcher(SafeThreadStartInfo* info) {
  auto* self = static_cast<CFQuarantineManager*>(info->lpParam);
  NVTRACE("", TRACE_INFO, 3, "PolicyNotificationWatcher().\n");
  for (;;) {
    HANDLE events[4];
    DWORD n = 0;
    if (g_hGobalExitEvent != nullptr) events[n++] = g_hGobalExitEvent;
    events[n++] = info->hStopEvent;
    const DWORD changed = n;
    events[n++] = self->m_dirChangedEvent;
    events[n++] = self->m_thresholdTimer;
    const DWORD r = plat::WaitForMultiple(n, events, false, INFINITE);
    if (r == WAIT_FAILED || r >= WAIT_OBJECT_0 + n) {
      NVTRACE("", TRACE_ERROR, 1,
              "Error occured in time of waiting at PolicyNotificationWatcher. Exit from waiting.\n");
      break;
    }
    const DWORD index = r - WAIT_OBJECT_0;
    if (index < changed) {
      NVTRACE("", TRACE_INFO, 3, "PolicyNotificationWatcher: Got exit event.\n");
      break;
    }
    if (index == changed) {
      NVTRACE("", TRACE_INFO, 3, "PolicyNotificationWatcher: Got policy change notification event.\n");
      FLockGuard guard(&self->m_storeLock);
      plat::SleepMs(20 + 20 * (plat::CurrentThreadId() % 10));
      if (!self->InitializeQuarantineDirectory()) {
        NVTRACE("", TRACE_ERROR, 1, "PolicyNotificationWatcher: Couldn't initialize quarantine dir.\n");
        continue;
      }
      if (g_settings == nullptr) continue;
      if (g_settings->getQuarantinedItemsThreshold() != self->m_itemsThreshold) {
        self->m_itemsThreshold = g_settings->getQuarantinedItemsThreshold();
        self->m_itemsCountdown = 0;
      }
      if (g_settings->getQuarantineSizeThreshold() != self->m_sizeThreshold) {
        self->m_sizeThreshold = g_settings->getQuarantineSizeThreshold();
        self->m_sizeCountdown = 0;
      }
      self->m_thresholdNotification = g_settings->getNotifyWhenQuarantineThresholdIsReached();
    } else {
      NVTRACE("", TRACE_INFO, 3, "PolicyNotificationWatcher: Fired threshold waitable timer.\n");
      self->NotifyIfQuarantineThreshholdSizeReached();
    }
  }
  NVTRACE("", TRACE_INFO, 3, "PolicyNotificationWatcher: Exit from policy notification loop.\n");
  return 0;
}

void CFQuarantineManager::NotifyIfQuarantineThreshholdSizeReached() {
  if (g_statistics == nullptr) {
    NVTRACE("", TRACE_ERROR, 1,
            "CFQuarantineManager::NotifyIfQuarantineThreshholdSizeReached(): g_statistics == NULL.\n");
    return;
  }
  // Decided under the store lock, sent after it.
  bool sizeAlert = false, itemsAlert = false;
  double size = 0, freeSpace = 0;
  uint32_t items = 0;
  uint32_t severity = 0;
  {
    FLockGuard guard(&m_storeLock);
    const std::string configured = g_settings != nullptr ? g_settings->getQuarantineStoragePath() : std::string();
    struct statvfs vfs {};
    if (::statvfs(plat::MapPath(configured).c_str(), &vfs) == 0) {
      freeSpace = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / kMegabyte;
    } else {
      NVTRACE("", TRACE_ERROR, 1,
              "Error occured while executing GetDiskFreeSpaceEx.  Quarantine directory=%s . Error = %d.\n",
              configured.c_str(), errno);
    }
    size = static_cast<double>(g_statistics->getTotalSize() >> 20);
    items = g_statistics->getTotalNumItems();
    NVTRACE("", TRACE_INFO, 3,
            "defQuarantineSizeThreshold = %ld, CurrentQuarantineSize = %ld, FreeSpace = %ld, "
            "defQuarantinedItemsThreshold = %ld, CurrentQuarantineFiles = %ld\n",
            static_cast<long>(m_sizeThreshold), static_cast<long>(size), static_cast<long>(freeSpace),
            static_cast<long>(m_itemsThreshold), static_cast<long>(items));
    severity = static_cast<uint32_t>(m_thresholdNotification);
    if (m_sizeThreshold != 0 && size > m_sizeThreshold) {
      if (m_sizeCountdown == 0) {
        sizeAlert = true;
        m_sizeCountdown = kThresholdAlertTicks;
      } else {
        --m_sizeCountdown;
      }
    }
    if (m_itemsThreshold != 0 && static_cast<int64_t>(items) > m_itemsThreshold) {
      if (m_itemsCountdown == 0) {
        itemsAlert = true;
        m_itemsCountdown = kThresholdAlertTicks;
      } else {
        --m_itemsCountdown;
      }
    }
  }
  char sizeText[64], freeText[64];
  std::snprintf(sizeText, sizeof sizeText, "%.0f", size);
  std::snprintf(freeText, sizeof freeText, "%.0f", freeSpace);
  if (sizeAlert) noqueue::report_event(alerts::kSizeThresholdReached.withSeverity(severity), sizeText, freeText);
  if (itemsAlert) noqueue::report_event(alerts::kItemsThresholdReached.withSeverity(severity), std::to_string(items));
}

void CFQuarantineManager::InitializeStatistics(CVltDatabase& database) {
  NVTRACE("", TRACE_INFO, 3, "CFQuarantineManager::InitializeStatistics().\n");
  if (g_statistics == nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "CFQuarantineManager::InitializeStatistics(): g_statistics == NULL\n");
    return;
  }
  QuarantineTotals totals{};
  if (!database.GetTotalNumberOfItemsAtQuarantineDatabase(totals)) return;  // the counters stay as they are
  uint64_t items = 0, size = 0;
  for (const Category& c : kCategories) {
    const ItemTotals* t = nullptr;
    for (size_t i = 0; i < kTotalsReasons.size(); ++i)
      if (kTotalsReasons[i] == c.reason) t = &totals[i];
    const uint32_t reason = static_cast<uint32_t>(c.reason);
    g_statistics->changeCategoryNumItems(reason, t->count, 1);
    g_statistics->changeCategorySize(reason, t->size, 1);
    NVTRACE("", TRACE_INFO, 3, "InitializeStatistics for %s: Items = %d. Size = %lld.\n", c.name,
            static_cast<int>(t->count), static_cast<long long>(t->size));
    items += t->count;
    size += t->size;
  }
  g_statistics->changeTotalNumItems(static_cast<uint32_t>(items), 1);
  g_statistics->changeTotalSize(size, 1);
}

void CFQuarantineManager::UpdateStatistics(int32_t reason, uint32_t items, uint64_t size) {
  NVTRACE("", TRACE_INFO, 3, "CFQuarantineManager::UpdateStatistics().\n");
  if (g_statistics == nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "CFQuarantineManager::UpdateStatistics(): g_statistics == NULL.\n");
    return;
  }
  g_statistics->changeTotalNumItems(items, CStatistics::kAdd);
  g_statistics->changeTotalSize(size, CStatistics::kAdd);
  g_statistics->changeCategoryNumItems(static_cast<uint32_t>(reason), items, CStatistics::kAdd);
  g_statistics->changeCategorySize(static_cast<uint32_t>(reason), size, CStatistics::kAdd);
}

void NotifySqlAvailability(bool available) {
  // One flag for the process: one alert per change to unavailable, however
  // many callers (the quarantine calls, the workers, the timers) see it.
  static std::atomic<bool> s_available{true};
  if (s_available.exchange(available) == available || available) return;
  noqueue::report_event(alerts::kDatabaseUnavailable, kSqlUnavailableText);
}

void CFQuarantineManager::NotifyUserSqlIsNotAvailable(bool available) {
  NVTRACE("", TRACE_INFO, 5, "CFQuarantineManager::NotifyUserSqlIsNotAvailable().\n");
  NotifySqlAvailability(available);
}

bool CFQuarantineManager::AlreadyStored(const std::string& commitToken, int64_t* quarantineId) {
  if (commitToken.empty()) return false;
  int64_t id = 0;
  if (!m_database->GetIdByCommitToken(commitToken, id)) return false;
  NVTRACE("", TRACE_INFO, 3, "The item of commit token '%s' is stored already with QID=%lld.\n", commitToken.c_str(),
          static_cast<long long>(id));
  *quarantineId = id;
  return true;
}

HRESULT CFQuarantineManager::Quarantine(const Item& item, int64_t* quarantineId) {
  const bool mail = item.mail != nullptr;
  const std::string& token = item.commitToken();
  if (!IsValidCommitToken(token)) {
    NVTRACE("", TRACE_ERROR, 1, "The commit token is not valid.\n");
    return VltQuarantineError::WrongParameters;
  }
  // A commit repeated after its reply was lost: the item is there already.
  if (AlreadyStored(token, quarantineId)) return S_OK;

  // The file first, with no transaction open.
  NVTRACE("", TRACE_INFO, 3, "Start to save quarantine mail at storage...\n");
  Commit commit;
  commit.item = &item;
  if (FAILED(CopyToQuarantineStorage(item.storagePath(), commit.copy))) {
    NVTRACE("", TRACE_ERROR, 1, "%s",
            mail ? "Couldn't save quarantined mail at quarantine storage.\n"
                 : "Couldn't save quarantined attachment at quarantine storage.\n");
    return VltQuarantineError::StorageStoreFailed;
  }
  ReachedStep(test::CommitStep::Copied);
  CommitInGroup(commit);
  if (commit.hr == E_PENDING) CommitOne(commit);  // its group failed
  if (commit.id != 0) *quarantineId = commit.id;
  return commit.hr;
}

void CFQuarantineManager::CommitInGroup(Commit& commit) {
  std::unique_lock<std::mutex> lock(m_groupLock);
  m_waiting.push_back(&commit);
  while (!commit.done) {
    if (m_committing) {
      m_groupDone.wait(lock);
      continue;
    }
    // No call is committing: this one commits what waits, its own among it.
    m_committing = true;
    const size_t n = std::min(m_waiting.size(), kMaxCommitGroup);
    std::vector<Commit*> group(m_waiting.begin(), m_waiting.begin() + static_cast<std::ptrdiff_t>(n));
    m_waiting.erase(m_waiting.begin(), m_waiting.begin() + static_cast<std::ptrdiff_t>(n));
    lock.unlock();
    try {
      CommitGroup(group);
    } catch (...) {
      NVTRACE("", TRACE_ERROR, 1, "Caught exception while committing %zu quarantined items: '%s'\n", group.size(),
              CurrentExceptionText().c_str());
      for (Commit* c : group)
        if (c->hr == E_PENDING) c->hr = DISP_E_EXCEPTION;
    }
    lock.lock();
    for (Commit* c : group) c->done = true;
    m_committing = false;
    // The answered calls return; one of the others commits next.
    m_groupDone.notify_all();
  }
}

bool CFQuarantineManager::InsertRow(const Item& item, CVltDatabase::PendingItem& pending, int64_t& id) {
  const std::string& token = item.commitToken();
  const bool mail = item.mail != nullptr;
  bool inserted;
  if (mail) {
    const VLT_QUARANTINE_MAIL_INFO& m = *item.mail;
    inserted = m_database->AddMailToDb(m.objectId, m_hostIdentity, m.senderHostName, m.senderHostIp, m.sender,
                                       m.recipients, m.subject, m.reasonDetails, m.metaData, m.reason,
                                       static_cast<uint32_t>(m.messageSize), id, &pending, token);
  } else {
    const VLT_QUARANTINE_ATTACHMENT_INFO& a = *item.attachment;
    inserted = m_database->AddAttachmentToDb(a.objectId, a.reason, a.reasonDetails, a.attachmentSize, id, a.sender,
                                             a.recipients, a.subject, a.mailBoxName, a.parentFolder, m_hostIdentity,
                                             a.metaData, &pending, token);
  }
  if (inserted) {
    NVTRACE("", TRACE_INFO, 3,
            mail ? "Finish to save quarantine mail info at DB with QID=%lld\n"
                 : "Finish to save quarantine attachment info at DB! QID=%lld\n",
            static_cast<long long>(id));
  }
  return inserted;
}

std::string CFQuarantineManager::StoredNameOf(const Item& item, int64_t quarantineId) {
  std::string name;
  if (item.mail != nullptr) {
    CompileQuarantinedMailName(quarantineId, name);
  } else {
    CompileQuarantinedAttachmentName(quarantineId, item.attachment->objectId, name);
  }
  return name;
}

// In both commits the rows get their paths before any copy takes its stored
// name. A statement that fails ends its transaction at once (the database
// layer rolls it back), and from then on another call may be given the same
// id, and with it the same stored name; so a stored name is only taken, and
// only ever removed again, while this call's transaction still holds the
// row of that id.
void CFQuarantineManager::CommitGroup(const std::vector<Commit*>& group) {
  for (Commit* c : group) c->hr = E_PENDING;
  if (group.size() == 1) return CommitOne(*group.front());
  NVTRACE("", TRACE_INFO, 3, "Committing %zu quarantined items in one transaction.\n", group.size());
  CVltDatabase::PendingItem pending;
  bool ok = true;
  for (Commit* c : group) {
    if (!InsertRow(*c->item, pending, c->id)) {
      ok = false;
      break;
    }
    ReachedStep(test::CommitStep::Inserted);
  }
  for (size_t i = 0; ok && i < group.size(); ++i) {
    Commit& c = *group[i];
    c.stored = c.copy.directory + "/" + StoredNameOf(*c.item, c.id);
    if (!m_database->UpdateMailStoragePath(c.id, c.stored, &pending)) {
      NVTRACE("", TRACE_ERROR, 1, "Couldn't update mail info at QDB with new storage path.\n");
      ok = false;
    }
  }
  size_t renamed = 0;
  std::vector<std::string> directories;
  for (; ok && renamed < group.size(); ++renamed) {
    Commit& c = *group[renamed];
    const int error = RenameStoreCopy(c.copy.directory, c.copy.name, BaseName(c.stored));
    if (error != 0) {
      NVTRACE("", TRACE_ERROR, 1, "Couldn't rename '%s' to its stored name. Error %d.\n", c.copy.path().c_str(), error);
      ok = false;
      break;
    }
    if (std::find(directories.begin(), directories.end(), c.copy.directory) == directories.end())
      directories.push_back(c.copy.directory);
  }
  // One sync per directory makes every rename in it durable, before the
  // commit makes the rows visible.
  for (const std::string& directory : directories) {
    if (!ok) break;
    if (const int error = SyncStoreDirectory(directory); error != 0) {
      NVTRACE("", TRACE_ERROR, 1, "Couldn't sync '%s'. Error %d.\n", directory.c_str(), error);
      ok = false;
    }
  }
  if (ok) {
    for (size_t i = 0; i < group.size(); ++i) {
      NVTRACE("", TRACE_INFO, 3, "Finish to save quarantine mail at storage!\n");
      ReachedStep(test::CommitStep::Named);
    }
    if (!pending.Commit()) {
      // Whether the rows were kept is unknown: the files stay, so that no
      // row can point at a missing file.
      NVTRACE("", TRACE_ERROR, 1, "Couldn't commit %zu quarantined items.\n", group.size());
      for (Commit* c : group) c->hr = VltQuarantineError::DatabaseStoreFailed;
      return;
    }
    NotifyUserSqlIsNotAvailable(true);
    for (Commit* c : group) {
      NVTRACE("", TRACE_INFO, 3, "Finish to update quarantine mail at DB with quarantine path.\n");
      UpdateStatistics(c->item->reason(), 1, SizeOf(c->item->size()));
      c->hr = S_OK;
    }
    return;
  }
  // Taken back: the names by renaming the copies back (the rows still held),
  // then the rows with the transaction.
  NVTRACE("", TRACE_WARNING, 3, "The group of %zu quarantined items failed; committing them one by one.\n",
          group.size());
  for (size_t i = 0; i < renamed; ++i) {
    Commit& c = *group[i];
    if (RenameStoreCopy(c.copy.directory, BaseName(c.stored), c.copy.name) != 0) {
      ForgetStoredFile(c.stored);
      c.hr = VltQuarantineError::StorageStoreFailed;
    }
  }
  pending.Rollback();
  // Those still pending commit alone, each on its own thread (a database
  // that refuses every row then costs each call its own wait, side by side).
  for (Commit* c : group) {
    c->stored.clear();
    c->id = 0;
  }
}

void CFQuarantineManager::CommitOne(Commit& commit) {
  const Item& item = *commit.item;
  const bool mail = item.mail != nullptr;
  const StoreCopy& copy = commit.copy;
  // The row, the row's path and the copy's name in one transaction.
  CVltDatabase::PendingItem pending;
  int64_t id = 0;
  if (!InsertRow(item, pending, id)) {
    ForgetStoredFile(copy.path());
    // The same item committed at the same moment by a retry: the first one
    // to commit holds the token.
    if (AlreadyStored(item.commitToken(), &commit.id)) {
      commit.hr = S_OK;
      return;
    }
    NVTRACE(
        "", TRACE_ERROR, 1,
        mail ? "Error: Couldn't save mail info at QDB.\n" : "Couldn't save attachment info at Quarantine database.\n");
    NotifyUserSqlIsNotAvailable(false);
    commit.hr = VltQuarantineError::DatabaseStoreFailed;
    return;
  }
  NotifyUserSqlIsNotAvailable(true);
  commit.id = id;
  ReachedStep(test::CommitStep::Inserted);

  NVTRACE("", TRACE_INFO, 3, "Start to update quarantine mail at DB with quarantine path...\n");
  // The name once: it carries the time it was made.
  const std::string name = StoredNameOf(item, id);
  if (!m_database->UpdateMailStoragePath(id, copy.directory + "/" + name, &pending)) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't update mail info at QDB with new storage path.\n");
    ReachedStep(test::CommitStep::Refused);
    ForgetStoredFile(copy.path());
    pending.Rollback();
    commit.hr = VltQuarantineError::DatabaseStoreFailed;
    return;
  }
  std::string stored;
  if (FAILED(NameStoredCopy(copy, name, stored))) {
    NVTRACE("", TRACE_ERROR, 1, "%s",
            mail ? "Couldn't save quarantined mail at quarantine storage.\n"
                 : "Couldn't save quarantined attachment at quarantine storage.\n");
    // The copy under either name (renamed, its directory not synced), while
    // the row still holds its id.
    ForgetStoredFile(copy.path());
    ForgetStoredFile(stored);
    pending.Rollback();  // the row goes with the transaction
    commit.hr = VltQuarantineError::StorageStoreFailed;
    return;
  }
  NVTRACE("", TRACE_INFO, 3, "Finish to save quarantine mail at storage!\n");
  ReachedStep(test::CommitStep::Named);
  if (!pending.Commit()) {
    // Whether the row was kept is unknown: the file stays, so that no row
    // can point at a missing file.
    NVTRACE("", TRACE_ERROR, 1, "Couldn't update mail info at QDB with new storage path.\n");
    commit.hr = VltQuarantineError::DatabaseStoreFailed;
    return;
  }
  NVTRACE("", TRACE_INFO, 3, "Finish to update quarantine mail at DB with quarantine path.\n");
  UpdateStatistics(item.reason(), 1, SizeOf(item.size()));
  commit.hr = S_OK;
}

HRESULT CFQuarantineManager::Guarded(const Item& item, int64_t* quarantineId) {
  const bool mail = item.mail != nullptr;
  HRESULT hr;
  try {
    hr = Quarantine(item, quarantineId);
  } catch (...) {
    if (mail) {
      NVTRACE("", TRACE_ERROR, 1,
              "Caught exception. Something wrong in time of processing quantined mail. Error = '%s'\n",
              CurrentExceptionText().c_str());
    } else {
      NVTRACE("", TRACE_ERROR, 1, "Caught exception. Something wrong in time of processing quantined attachment.\n");
    }
    hr = DISP_E_EXCEPTION;
  }
  if (FAILED(hr) && g_logger != nullptr) {
    NVTRACE("", TRACE_INFO, 3, "Start to logging error...\n");
    g_logger->processMailFailureByName(mail ? kQuarantineMailAction : kQuarantineAttachmentAction, item.storagePath(),
                                       VltQuarantineErrorText(hr).c_str());
    NVTRACE("", TRACE_INFO, 3, "Finish to logging error!\n");
  }
  return hr;
}

HRESULT CFQuarantineManager::QuarantineMail(const VLT_QUARANTINE_MAIL_INFO* MailInfo, int64_t* quarantineId) {
  NVTRACE("", TRACE_INFO, 3, "---------------------------------------.\n");
  NVTRACE("", TRACE_INFO, 3, "QuarantineMail().\n");
  HRESULT hr;
  if (MailInfo == nullptr || quarantineId == nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "VLT_QUARANTINE_MAIL_INFO parametrs are not correct.\n");
    hr = VltQuarantineError::WrongParameters;
  } else {
    {
      const VLT_QUARANTINE_MAIL_INFO& m = *MailInfo;
      NVTRACE("", TRACE_INFO, 3, "Start to save quarantine mail info at DB...\n");
      NVTRACE("", TRACE_INFO, 5,
              "Quarantine parameters:\nobjectId: %s\nserverAddress: %s\nsenderHostName: %s\nsenderHostIp: %s\n"
              "sender: %s\nrecipients: %s\nsubject: %s\nreasonDetails: %s\nreason: %d\nmessageSize: %ld\n"
              "AgentMetaData len: %ld\n",
              DebugEscaped(m.objectId).c_str(), m_hostIdentity.c_str(), DebugEscaped(m.senderHostName).c_str(),
              DebugEscaped(m.senderHostIp).c_str(), DebugEscaped(m.sender).c_str(), DebugEscaped(m.recipients).c_str(),
              DebugEscaped(m.subject).c_str(), DebugEscaped(m.reasonDetails).c_str(), static_cast<int>(m.reason),
              static_cast<long>(m.messageSize), static_cast<long>(m.metaData.size()));
    }
    Item item;
    item.mail = MailInfo;
    hr = Guarded(item, quarantineId);
  }
  NVTRACE("", TRACE_INFO, 3, "=======================================.\n");
  return hr;
}

HRESULT CFQuarantineManager::QuarantineAttachment(const VLT_QUARANTINE_ATTACHMENT_INFO* AttachmentInfo,
                                                  int64_t* quarantineId) {
  NVTRACE("", TRACE_INFO, 3, "---------------------------------------.\n");
  NVTRACE("", TRACE_INFO, 3, "QuarantineAttachment().\n");
  HRESULT hr;
  if (AttachmentInfo == nullptr || quarantineId == nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "VLT_QUARANTINE_ATTACHMENT_INFO parametrs are not correct.\n");
    hr = VltQuarantineError::WrongParameters;
  } else {
    {
      const VLT_QUARANTINE_ATTACHMENT_INFO& a = *AttachmentInfo;
      NVTRACE("", TRACE_INFO, 5,
              "Quarantine parameters:\nobjectId: %s\nserverAddress: %s\nsender: %s\nrecipients: %s\nsubject: %s\n"
              "reasonDetails: %s\nreason: %d\nmailBoxName: %s\nparentFolder: %s\nattachmentSize: %lu\n"
              "storagePath: %s\nAgentMetaData len: %ld\n",
              DebugEscaped(a.objectId).c_str(), m_hostIdentity.c_str(), DebugEscaped(a.sender).c_str(),
              DebugEscaped(a.recipients).c_str(), DebugEscaped(a.subject).c_str(),
              DebugEscaped(a.reasonDetails).c_str(), static_cast<int>(a.reason), DebugEscaped(a.mailBoxName).c_str(),
              DebugEscaped(a.parentFolder).c_str(), static_cast<unsigned long>(static_cast<uint32_t>(a.attachmentSize)),
              DebugEscaped(a.storagePath).c_str(), static_cast<long>(a.metaData.size()));
    }
    Item item;
    item.attachment = AttachmentInfo;
    hr = Guarded(item, quarantineId);
  }
  NVTRACE("", TRACE_INFO, 3, "=======================================.\n");
  return hr;
}

HRESULT CFQuarantineManager::ProcessQuarantinedItemCompleted(int64_t quarantineId, int32_t processStatus,
                                                             const std::string& reasonDetails) {
  NVTRACE("", TRACE_INFO, 3, "ProcessQuarantinedItemCompleted().\n");
  try {
    const std::string idText = std::to_string(quarantineId);
    // A report on an item the quarantine does not hold is refused before
    // anything is logged, so no caller can record work on a made-up id.
    ContentParameters item;
    if (!m_database->GetContentParametersFromDb(idText, item)) {
      NVTRACE("", TRACE_ERROR, 1, "Error occured in time of updating info at database for processed mail.\n");
      return E_FAIL;
    }
    if (item.typeId.empty()) {
      NVTRACE("", TRACE_ERROR, 1, "No quarantined item with QId %lld.\n", static_cast<long long>(quarantineId));
      return VltQuarantineError::WrongParameters;
    }
    int16_t state;
    if (processStatus == 0) {
      NVTRACE("", TRACE_INFO, 3, "Phase 2 for processing mail with QId %lld is finished successfully.\n",
              static_cast<long long>(quarantineId));
      if (g_logger != nullptr) g_logger->processMailSuccess(kReprocessingAction, idText);
      state = kStateCompleted;
    } else {
      NVTRACE("", TRACE_ERROR, 1, "Phase 2 for processing mail with QId %lld finished with error. Error: '%x'.\n",
              static_cast<long long>(quarantineId), static_cast<unsigned>(processStatus));
      state = kStateFailed;
      if (g_logger != nullptr)
        g_logger->processMailFailure(kReprocessingAction, idText, VltProcessStatusText(processStatus).c_str());
    }
    int32_t reason = 0;
    bool ok;
    if (processStatus == 0 || !ReasonOfDetectionStatus(processStatus, reason)) {
      NVTRACE("", TRACE_INFO, 3, "UpdateProcessStateAtQuarantineDatabase().\n");
      ok = m_database->SetProcessState(quarantineId, state);
    } else {
      NVTRACE("", TRACE_INFO, 3, "UpdateMailProcessingResultsAtQuarantineDatabase().\n");
      const uint16_t increment = processStatus == VltProcessStatus::IsUnsafe ? 1 : 0;
      ok = m_database->UpdateProcessResult(quarantineId, reason, increment, kStateFailed, reasonDetails);
    }
    if (!ok) {
      NVTRACE("", TRACE_ERROR, 1, "Error occured in time of updating info at database for processed mail.\n");
      return E_FAIL;
    }
    return S_OK;
  } catch (...) {
    NVTRACE("", TRACE_ERROR, 1, "Caught exception. Something wrong in time of processing quantined completing.\n");
    return DISP_E_EXCEPTION;
  }
}

HRESULT CFQuarantineManager::UpdateQuarantinedItemReason(int64_t quarantineId, int32_t processStatus,
                                                         const std::string& reasonDetails) {
  NVTRACE("", TRACE_INFO, 3, "UpdateQuarantinedItemReason().\n");
  try {
    int32_t reason = 0;
    if (!ReasonOfDetectionStatus(processStatus, reason)) {
      NVTRACE("", TRACE_INFO, 3, "Go processStatus: '%ld'. Skip processing.\n", static_cast<long>(processStatus));
      return S_OK;
    }
    if (!m_database->UpdateReason(quarantineId, reason, reasonDetails)) {
      NVTRACE("", TRACE_ERROR, 1,
              "Error occured in time of updating reason code at database for processed mail with '%ld'.\n",
              static_cast<long>(quarantineId));
      return E_FAIL;
    }
    return S_OK;
  } catch (...) {
    NVTRACE("", TRACE_ERROR, 1,
            "Caught exception. Something wrong in time of processing UpdateQuarantinedItemReason.\n");
    return DISP_E_EXCEPTION;
  }
}

std::shared_ptr<IFQuarantineManager> MakeFQuarantineManager() {
  try {
    return std::make_shared<CFQuarantineManager>();
  } catch (const std::exception&) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't create the quarantine object.\n");
    return nullptr;
  }
}

namespace test {
void SetCommitStepHook(std::function<void(CommitStep)> hook) {
  std::lock_guard<std::mutex> g(g_stepHookLock);
  g_stepHook = std::move(hook);
}
}  // namespace test

}  // namespace vlt
