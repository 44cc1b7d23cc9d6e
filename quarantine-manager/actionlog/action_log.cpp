#include "quarantine-manager/actionlog/action_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/trace/trace.h"
#include "lib/quarantine/events/process_events.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "quarantine-manager/actionlog/alerts.h"
#include "quarantine-manager/settings/settings.h"

namespace vlt {

CLogger* g_logger = nullptr;

namespace {

constexpr const char* kPrefix = "quarantine.";
constexpr const char* kSuffix = ".log";
constexpr const char* kUnknown = "unknown";

std::string LogDirectory() {
  const std::string configured = g_settings != nullptr ? g_settings->getQuarantineLogDirectory()
                                                       : ResolveQuarantineFolder(kDefaultQuarantineLogDirectory);
  return plat::MapPath(configured).string();
}

int32_t LogsToKeep() {
  return g_settings != nullptr ? g_settings->getNumRotatedQuarantineLogs() : kDefaultNumRotatedLogs;
}

int32_t RotationInterval() {
  return g_settings != nullptr ? g_settings->getQuarantineLogRotateInterval() : kDefaultLogRotateInterval;
}

bool Digits(std::string_view s, size_t from, size_t count, int& out) {
  if (from + count > s.size()) return false;
  out = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// A field as written: control characters become blanks and bytes that are
// not UTF-8 become U+FFFD.
void AppendField(std::string& line, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = plat::Utf8SequenceAt(text, i, &cp);
    if (n == 0) {
      plat::AppendUtf8(line, 0xFFFD);
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F) {
      line += ' ';
    } else {
      line.append(text.substr(i, n));
    }
    i += n;
  }
}

std::string Line(std::initializer_list<std::string_view> fields) {
  const std::time_t t = std::chrono::system_clock::to_time_t(plat::WallNow());
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = when;
  for (std::string_view f : fields) {
    line += kLogFieldSeparator;
    AppendField(line, f);
  }
  return line;
}

const char* OrUnknown(const char* text) { return text != nullptr ? text : kUnknown; }

// The log's own files in `dir` (regular files of the exact form); nothing
// when the directory cannot be read.
std::optional<std::vector<std::pair<LogFileName, std::string>>> OwnFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::pair<LogFileName, std::string>> files;
  while (const dirent* e = ::readdir(d)) {
    LogFileName parsed;
    if (!ParseLogFileName(e->d_name, parsed)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    files.emplace_back(parsed, e->d_name);
  }
  ::closedir(d);
  return files;
}

}  // namespace

bool LogFileName::operator<(const LogFileName& o) const {
  if (year != o.year) return year < o.year;
  if (month != o.month) return month < o.month;
  if (day != o.day) return day < o.day;
  return sequence < o.sequence;
}

bool ParseLogFileName(std::string_view name, LogFileName& out) {
  // quarantine.YYYY-MM-DD_NN.log
  const std::string_view prefix = kPrefix, suffix = kSuffix;
  if (name.size() < prefix.size() + 10 + 1 + 2 + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix) return false;
  const size_t d = prefix.size();
  LogFileName n;
  if (!Digits(name, d, 4, n.year) || name[d + 4] != '-' || !Digits(name, d + 5, 2, n.month) || name[d + 7] != '-' ||
      !Digits(name, d + 8, 2, n.day) || name[d + 10] != '_')
    return false;
  const size_t seqBegin = d + 11, seqEnd = name.size() - suffix.size();
  const size_t digits = seqEnd - seqBegin;
  if (digits < 2 || digits > kMaxLogSequenceDigits) return false;
  int seq = 0;
  if (!Digits(name, seqBegin, digits, seq)) return false;
  if (n.month < 1 || n.month > 12 || n.day < 1 || n.day > 31) return false;
  n.sequence = static_cast<uint32_t>(seq);
  out = n;
  return true;
}

std::string FormatLogFileName(const CalendarTime& local, uint32_t sequence) {
  char text[96];
  std::snprintf(text, sizeof text, "quarantine.%04d-%02d-%02d_%02u.log", local.year, local.month, local.day, sequence);
  return text;
}

uint32_t RotationPeriodMs(int32_t intervalHundredths) {
  const int64_t seconds = std::max<int64_t>(1, intervalHundredths / 100);
  return static_cast<uint32_t>(std::min<int64_t>(seconds, UINT32_MAX / 1000) * 1000);
}

CLogger::CLogger() {
  NVTRACE("", TRACE_INFO, 3, "CLogger::CLogger()\n");
  m_timers = std::make_unique<plat::TimerQueue>();
  StartTimer(kFirstRotationMs);
  if (!m_watcher.Start("CLogger::PolicyNotificationWatcher", &CLogger::PolicyNotificationWatcher, this))
    NVTRACE("", TRACE_ERROR, 1, "Couldn't start policy notification thread.\n");
}

CLogger::~CLogger() {
  NVTRACE("", TRACE_INFO, 3, "CLogger::~CLogger()\n");
  m_watcher.SignalStop();
  {
    std::unique_ptr<plat::TimerQueue> timers;
    {
      std::lock_guard<std::mutex> g(m_timerLock);
      timers = std::move(m_timers);
    }
    timers.reset();  // waits for a running rotation
  }
  m_watcher.Stop(kLogWatcherStopMs);
  FLockGuard guard(&m_lock);
  closeFileLocked();
}

void CLogger::StartTimer(uint32_t dueMs) {
  const uint32_t period = RotationPeriodMs(RotationInterval());
  std::lock_guard<std::mutex> g(m_timerLock);
  if (m_timers) m_timers->Add(dueMs == 0 ? period : dueMs, period, [this] { AutoRotateLogFilesTimerRoutine(); });
}

void CLogger::processMailFailure(const char* action, const std::string& id, const char* reason) {
  write(Line({"[failure]", OrUnknown(action), "Id = " + id, OrUnknown(reason)}));
}

void CLogger::processMailFailureByName(const char* action, const std::string& name, const char* reason) {
  write(Line({"[failure]", OrUnknown(action), "Name = " + name, OrUnknown(reason)}));
}

void CLogger::processMailSuccess(const char* action, const std::string& id) {
  write(Line({"[success]", OrUnknown(action), "Id = " + id}));
}

void CLogger::processMailInfo(const char* text) { write(Line({"[info]", OrUnknown(text)})); }

void CLogger::write(const std::string& line) {
  std::string failedName, failedText;
  bool failed = false, giveUp = false;
  try {
    FLockGuard guard(&m_lock);
    if (!m_file || !m_file->isOpen()) {
      NVTRACE("", TRACE_INFO, 5, "CLogger::openFile()\n");
      NVTRACE("", TRACE_INFO, 5, "Filename is '%s'\n", m_fileName.c_str());
      m_file = std::make_unique<CDiskFile>(m_fileName.c_str());
      m_file->open(CDiskFile::OpenAlways, CDiskFile::Write, CDiskFile::ShareBoth, CDiskFile::kSequential);
    }
    const std::string bytes = line + "\r\n";
    m_file->append(bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (m_file->isError()) {
      failed = true;
      failedName = m_fileName;
      failedText = std::strerror(m_file->lastError());
      if (++m_errors >= kLogErrorsBeforeGivingUp) {
        NVTRACE("", TRACE_ERROR, 1, "write(): too many errors, giving up\n");
        giveUp = true;
        m_errors = kLogErrorsBeforeGivingUp;
      }
      m_file->clearError();
    } else {
      m_errors = 0;
    }
  } catch (const std::exception&) {
    NVTRACE("", TRACE_ERROR, 1, "Catch exception at CLogger::write()\n");
  }
  if (failed) {
    noqueue::report_event(alerts::kActionLogWriteFailed, failedName, failedText);
    if (giveUp) noqueue::report_event(alerts::kActionLogGivingUp, failedName);
  }
  NVTRACE("", TRACE_INFO, 7, "Exit from CLogger::write\n");
}

void CLogger::closeFileLocked() {
  if (m_file) m_file->close();
  m_file.reset();
}

std::string CLogger::CurrentFileName() {
  FLockGuard guard(&m_lock);
  return m_fileName;
}

bool CLogger::RotateLogFiles() {
  FLockGuard guard(&m_lock);
  return RotateLocked();
}

bool CLogger::RotateLocked() {
  NVTRACE("", TRACE_INFO, 3, "CLogger::RotateLogFiles().\n");
  const std::string dir = LogDirectory();
  auto files = OwnFiles(dir);
  if (!files) {
    NVTRACE("", TRACE_ERROR, 1, "Error: Couldn't get current number of log files in log dir.\n");
    return false;
  }
  const int32_t keep = std::max(0, LogsToKeep());
  const int32_t count = static_cast<int32_t>(files->size());
  NVTRACE("", TRACE_INFO, 3, "Current number of log files in log dir: '%d', policy threshhold: '%d'.\n", count, keep);
  std::sort(files->begin(), files->end());
  if (count >= keep) {
    NVTRACE("", TRACE_INFO, 3, "CLogger::DeleteOldLogFiles()\n");
    const int32_t remove = std::min(count, count > keep ? count - keep : 1);
    for (int32_t i = 0; i < remove; ++i) {
      const std::string path = dir + "/" + (*files)[static_cast<size_t>(i)].second;
      if (::unlink(path.c_str()) != 0)
        NVTRACE("", TRACE_ERROR, 1, "Error. Couldn't delete file '%s'. Error = '%d'.\n", path.c_str(), errno);
    }
    files->erase(files->begin(), files->begin() + remove);
  }
  // The next name: the latest of the log's own files plus one.
  NVTRACE("", TRACE_INFO, 3, "CLogger::DetermineLogfileName()\n");
  closeFileLocked();
  const uint32_t next = files->empty() ? 0 : files->back().first.sequence + 1;
  m_fileName = dir + "/" + FormatLogFileName(LocalCalendar(plat::WallNow()), next);
  NVTRACE("", TRACE_INFO, 3, "New latest log file name: '%s'.\n", m_fileName.c_str());
  return true;
}

void CLogger::AutoRotateLogFilesTimerRoutine() {
  NVTRACE("", TRACE_INFO, 3, "CLogger::AutoRotateLogFilesTimerRoutine()\n");
  RotateLogFiles();
}

bool CLogger::CheckQuarantineLogDirectory() {
  NVTRACE("", TRACE_INFO, 3, "CLogger::CheckQuarantineLogDirectory().\n");
  std::string dir;
  {
    FLockGuard guard(&m_lock);
    closeFileLocked();
    RotateLocked();
    dir = LogDirectory();
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      NVTRACE("", TRACE_INFO, 3, "Directory '%s' is already exists.\n", dir.c_str());
      return true;
    }
  }
  noqueue::report_event(alerts::kDirectoryNotReached, dir);
  NVTRACE("", TRACE_ERROR, 1, "Error: could't create new quarantine directory '%s'.\n", dir.c_str());
  return false;
}

void CLogger::ReinitializeAutoRotateLogFilesTimer() {
  NVTRACE("", TRACE_INFO, 3, "CLogger::ReinitializeAutoRotateLogFilesTimer().\n");
  std::unique_ptr<plat::TimerQueue> old;
  {
    std::lock_guard<std::mutex> g(m_timerLock);
    old = std::move(m_timers);
  }
  old.reset();  // waits for a running rotation
  {
    std::lock_guard<std::mutex> g(m_timerLock);
    m_timers = std::make_unique<plat::TimerQueue>();
  }
  NVTRACE("", TRACE_INFO, 3, "Period for auto rotate files is '%d' now.\n",
          static_cast<int>(RotationPeriodMs(RotationInterval()) / 1000));
  StartTimer(0);
}

DWORD CLogger::PolicyNotificationWatcher(SafeThreadStartInfo* info) {
  auto* self = static_cast<CLogger*>(info->lpParam);
  NVTRACE("", TRACE_INFO, 3, "CLogger::PolicyNotificationWatcher().\n");
  for (;;) {
    HANDLE events[4];
    HANDLE* kinds[4];
    DWORD n = 0;
    for (HANDLE* h : {&g_hGobalExitEvent, &g_hLogQuarantineDirChangedEvent, &g_hLogQuarantineDirRotateValsChangedEvent,
                      &info->hStopEvent}) {
      if (*h == nullptr) continue;
      kinds[n] = h;
      events[n++] = *h;
    }
    const DWORD r = plat::WaitForMultiple(n, events, false, INFINITE);
    if (r == WAIT_FAILED || r >= WAIT_OBJECT_0 + n) {
      NVTRACE("", TRACE_ERROR, 1,
              "Error occured in time of waiting at CLogger::PolicyNotificationWatcher. Exit from waiting.\n");
      break;
    }
    HANDLE* which = kinds[r - WAIT_OBJECT_0];
    if (which == &g_hGobalExitEvent || which == &info->hStopEvent) {
      NVTRACE("", TRACE_INFO, 3, "CLogger::PolicyNotificationWatcher: Got exit event.\n");
      break;
    }
    if (which == &g_hLogQuarantineDirChangedEvent) {
      NVTRACE("", TRACE_INFO, 3,
              "CLogger::PolicyNotificationWatcher: Got policy change notification event for log dir change.\n");
      if (!self->CheckQuarantineLogDirectory())
        NVTRACE("", TRACE_ERROR, 1,
                "CLogger::PolicyNotificationWatcher: Couldn't reinitialize quarantine directory. Use old one "
                "instead.\n");
    } else {
      NVTRACE("", TRACE_INFO, 3,
              "CLogger::PolicyNotificationWatcher: Got policy change notification event for log dir rotate "
              "interval.\n");
      self->ReinitializeAutoRotateLogFilesTimer();
    }
  }
  NVTRACE("", TRACE_INFO, 3, "CLogger::PolicyNotificationWatcher: Exit from policy notification loop.\n");
  return 0;
}

}  // namespace vlt
