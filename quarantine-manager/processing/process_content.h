#pragma once
// CProcessContent: the quarantine manager's background processing. Requests
// on quarantined items are never carried out where they are made: the
// console, other users of the database and this class's own timers write
// the wanted ProcessAction into the item's row (with ProcessState 0), and
// the worker threads here pick the rows up and carry the actions out:
//
//   thread                                   period  actions
//   "CProcessContent::ProcessingThread"      30 s    2 reprocess, 3/4 release (through the
//                                                    protection service's IFQuarantinePlugIn)
//   "CProcessContent::SampleSubmitThread"    15 s    5 submit a sample (sample_submit.h)
//   "CProcessContent::DeletingThread"        30 s    1 delete, and the completed 1, 2 and 4
//   "CProcessContent::PolicyNotificationWatcher"     rebuilds the timers on settings changes
//
// Timers (three timer queues on the platform clock): one auto-delete timer
// per quarantine reason marks items older than their retention for
// deletion, the statistics timer reloads the counters from the database
// every 30 s, the unsafe-items timer marks unsafe items for another
// reprocessing, the failed-submissions timer offers failed items for
// sample submission. Periods under one second count as one second. A
// restart less than 60 minutes after the last stop (the Parameters value
// StopTime) delays each first run by one full period.
//
// Ownership: the service module owns the one object; it needs g_settings
// and uses g_statistics and g_logger when they exist. The threads and
// timers end before the object does (the destructor stops the threads with
// one shared budget of kWorkerStopBudgetMs, then deletes the timer queues,
// waiting for running routines).
//
// Locks, in order: m_timerLock (timer (re)creation only) is never held
// while m_plugInLock is; m_plugInLock guards the plug-in interface pointer
// (created or dropped under it, called outside it). Rows are handed to one
// worker only: the database marks a selected row in progress under the
// selection's condition (vlt_database.h).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/sync/safe_thread.h"
#include "lib/quarantine/database/vlt_database.h"
#include "lib/quarantine/interface/quarantine_plugin.h"
#include "platform/timers/timer_queue.h"

namespace vlt {

constexpr uint32_t kProcessingPeriodMs = 30000;
constexpr uint32_t kSampleSubmitPeriodMs = 15000;
constexpr uint32_t kDeletingPeriodMs = 30000;
constexpr uint32_t kStatisticsReloadMs = 30000;
constexpr uint32_t kFirstCleanupRunMs = 30000;
constexpr uint32_t kWorkerStopBudgetMs = 5000;
// A stop this many minutes ago or less is a quick restart.
constexpr uint32_t kQuickRestartMinutes = 60;
// Registry values of the Parameters key.
constexpr const char* kStopTimeValue = "StopTime";
constexpr const char* kSsTestModeValue = "SsTestModeEnable";
constexpr const char* kSsTestHospitalModeValue = "SsTestHospitalModeEnable";
// What every submitted sample says of itself.
constexpr const char* kSampleProductName = "Norvane Velmoran";
constexpr const char* kSampleDatabaseVersion = "Database version not defined";
constexpr const char* kUndefinedText = "Undefined";
constexpr size_t kMaxSampleHashChars = 99;
constexpr size_t kMaxHospitalDetectionChars = 2047;
constexpr size_t kMaxSamplePathChars = 4095;
constexpr const char* kTempSamplePrefix = "nvc";

class CProcessContent {
 public:
  // Throws std::runtime_error when the database or a timer queue cannot be
  // made (traced).
  CProcessContent();
  ~CProcessContent();
  CProcessContent(const CProcessContent&) = delete;
  CProcessContent& operator=(const CProcessContent&) = delete;

  // Creates the plug-in interface (a failure is retried later), the timers
  // and the four threads; true when all four run.
  bool StartProcessing();
  // Whether the service stopped less than kQuickRestartMinutes ago.
  bool GetStopTimeFromRegistry();
  // Records the current local time as the stop time.
  void SetStopTimeFromRegistry();
  void ReleasePlugIn();

  // One pass of each worker thread (what each does when its period ends).
  void ProcessingPass();
  void SampleSubmitPass();
  void DeletingPass();

  bool GetIdsForAction(std::vector<std::string>& ids, int32_t action);
  void ProcessMessages(const std::vector<std::string>& ids, int32_t action);
  bool ReprocessItemThroughPlugIn(const std::string& id, HRESULT& hr);
  bool ReleaseItemThroughPlugIn(const std::string& id, HRESULT& hr);
  bool DeleteItem(const std::string& id, int& code);
  void SetProcessStateNonCritical(const std::string& id, int16_t state);
  bool UpdateProcessActionOfItem(const std::string& id, int16_t action);
  void NotifyUserSqlIsNotAvailable(bool available);
  void PreparingUnsafeMessagesToRelease();

  // Timers.
  void InitializeAutoDeleteTimers(bool reinitialize);
  void InitializeAutoProcessUnsafeMessagesTimer(bool reinitialize);
  void InitializeFailureItemsReprocessSampleSubmitMessagesTimer(bool reinitialize);
  // What the timer routines do (also called by tests).
  void AutoDeleteForReason(int32_t reason);
  void AutoProcessUnsafeContent();
  void RecalculateStatistics();
  void PreparingMessagesToDeleting(int32_t reason, int32_t retentionSeconds);
  void PreparingUnsafeMessagesToProcess(int32_t maxAttempts, int32_t minAgeMinutes);
  void PreparingMessagesForFailureItemsReprocessSampleSubmit();
  bool GetMessagesToAutoDeleteFromDb(std::vector<std::string>& ids, int32_t reason, int32_t retentionSeconds);
  bool GetMessagesToAutoProcessFromDb(std::vector<std::string>& ids, int32_t maxAttempts, int32_t reason,
                                      int32_t minAgeMinutes);
  bool GetMessagesToAutoReleaseFromDb(std::vector<std::string>& ids, int32_t attempts, int32_t reason);

  // Sample submission.
  void SampleSubmitMessage(const std::vector<std::string>& ids);
  // A copy of a stored mail without its header block, in the temporary
  // directory (name prefix kTempSamplePrefix, owner-only).
  static bool MakeTempSampleFile(const std::string& mailPath, std::string& tempPath);
  static bool IsSsTestModeEnabled();
  static bool IsSsTestHospitalModeEnabled();
  void SetProcessStateOfAll(const std::vector<std::string>& ids, int16_t state);
  void UpdateSsStateNonCritical(const std::string& id, int16_t state);
  void IncrementSubmitAttemptNonCritical(const std::string& id);

  // Timers that exist now, for tests: the auto-delete queue's (the eight
  // reasons and the statistics), the unsafe-items and the failed-submissions
  // queues'.
  size_t AutoDeleteTimerCount();
  size_t UnsafeTimerCount();
  size_t FailedSubmissionTimerCount();

 private:
  // The name under which this server's items are stored when the
  // quarantine is shared; empty otherwise (every selection is unrestricted).
  std::string SelectionServer() const;
  // Calls the plug-in once, then once more on a new interface after an RPC
  // failure; the final result.
  HRESULT CallPlugIn(bool release, const VLT_QUARANTINE_PROCESS_INFO& info);
  bool ItemThroughPlugIn(bool release, const std::string& id, HRESULT& hr);
  void StartTimer(plat::TimerQueue& queue, uint32_t dueMs, uint32_t periodMs, std::function<void()> routine,
                  const char* name);

  static DWORD ProcessingThread(SafeThreadStartInfo* info);
  static DWORD SampleSubmitThread(SafeThreadStartInfo* info);
  static DWORD DeletingThread(SafeThreadStartInfo* info);
  static DWORD PolicyNotificationWatcher(SafeThreadStartInfo* info);

  std::mutex m_plugInLock;
  std::shared_ptr<IFQuarantinePlugIn> m_IVltPlugIn;
  std::mutex m_timerLock;
  std::unique_ptr<CVltDatabase> m_database;
  std::string m_serverName;
  std::array<SafeThread, 4> m_threads;
  std::unique_ptr<plat::TimerQueue> m_autoDeleteQueue;
  std::unique_ptr<plat::TimerQueue> m_hAutoProcessForUnsafeContentTimerQueue;
  std::unique_ptr<plat::TimerQueue> m_hFailureItemsReprocessForSampleSubmitTimerQueue;
};

// The longest timer period (0xFFFFFFFF would mean "never").
constexpr uint32_t kMaxTimerPeriodMs = 0xFFFFFFFEu;
// A period of the settings in hundredths of a second as timer milliseconds:
// whole seconds, at least one, at most kMaxTimerPeriodMs.
uint32_t TimerPeriodMs(int64_t hundredths);

}  // namespace vlt
