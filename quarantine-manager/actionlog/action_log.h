#pragma once
// CLogger: the quarantine manager's action log, a record for administrators
// of what happened to quarantined items (failed quarantining, releases,
// reprocessing, deletions, sample submissions, automatic clean-ups).
//
// Files: "quarantine.%04d-%02d-%02d_%02d.log" in the log directory of the
// settings, with the local date and a sequence number of at least two digits
// that goes on across dates (the latest file's number plus one; 00 in an
// empty directory). Only names of exactly that form are the log's own: only
// they are counted against the number of files to keep, deleted (oldest
// date and number first) or taken as the latest. A rotation timer (first one
// second after construction, then every rotation interval, at least one
// second) deletes what is over the number to keep and chooses the next name;
// the next line creates that file.
//
// Lines: fields joined by ";  ", ended by CR LF, the local time first
// ("%Y-%m-%d %H:%M:%S"); a missing text is written "unknown". Lines are
// UTF-8; control characters inside a field become blanks, so a text from
// mail cannot start a line of its own.
//
// Failures never reach callers: a line that cannot be written raises alert
// 605 (the file name and the system's text), the fifth failure in a row and
// every later one also alert 460; the file's error state is cleared each
// time so the next line tries again.
//
// Locks: one lock covers writing, opening, closing and rotating the file.
// Alerts are sent after it is released. The watcher thread follows the
// process events of a changed log directory or rotation interval.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/sync/safe_thread.h"
#include "foundation/sync/sync.h"
#include "platform/timers/timer_queue.h"
#include "quarantine-manager/files/disk_file.h"
#include "quarantine-manager/store/quarantine_store.h"

namespace vlt {

constexpr const char* kLogFieldSeparator = ";  ";
constexpr uint32_t kFirstRotationMs = 1000;
constexpr uint32_t kLogWatcherStopMs = 5000;
constexpr int16_t kLogErrorsBeforeGivingUp = 5;
// Digits of a sequence number the log's own names may have.
constexpr size_t kMaxLogSequenceDigits = 9;

struct LogFileName {
  int year = 0, month = 0, day = 0;
  uint32_t sequence = 0;
  bool operator==(const LogFileName&) const = default;
  // Older first: by date, then by number.
  bool operator<(const LogFileName& o) const;
};
// False for any name not of the exact form.
bool ParseLogFileName(std::string_view name, LogFileName& out);
std::string FormatLogFileName(const CalendarTime& local, uint32_t sequence);
// The timer period of a rotation interval in hundredths of a second: whole
// seconds, at least one.
uint32_t RotationPeriodMs(int32_t intervalHundredths);

class CLogger {
 public:
  CLogger();
  ~CLogger();
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  // time; [failure]; action; Id = id; reason
  void processMailFailure(const char* action, const std::string& id, const char* reason);
  // time; [failure]; action; Name = name; reason
  void processMailFailureByName(const char* action, const std::string& name, const char* reason);
  // time; [success]; action; Id = id
  void processMailSuccess(const char* action, const std::string& id);
  // time; [info]; text
  void processMailInfo(const char* text);

  // Appends one line (without its CR LF) to the current file.
  void write(const std::string& line);
  // Deletes what is over the number of files to keep and chooses the next
  // file's name; false when the log directory cannot be read (the current
  // file stays in use).
  bool RotateLogFiles();
  // After a change of the log directory: rotates into it; false (alert 3)
  // when it does not exist.
  bool CheckQuarantineLogDirectory();
  // After a change of the rotation interval: the timer anew, first firing
  // one period from now.
  void ReinitializeAutoRotateLogFilesTimer();
  std::string CurrentFileName();

 private:
  static DWORD PolicyNotificationWatcher(SafeThreadStartInfo* info);
  void AutoRotateLogFilesTimerRoutine();
  void StartTimer(uint32_t dueMs);
  // Under the lock.
  bool RotateLocked();
  void closeFileLocked();

  NvCriticalSection m_lock;
  std::unique_ptr<CDiskFile> m_file;
  std::string m_fileName;
  int16_t m_errors = 0;
  std::mutex m_timerLock;  // guards the queue's replacement
  std::unique_ptr<plat::TimerQueue> m_timers;
  SafeThread m_watcher;
};

// The process's action log (null until the service makes it).
extern CLogger* g_logger;

}  // namespace vlt
