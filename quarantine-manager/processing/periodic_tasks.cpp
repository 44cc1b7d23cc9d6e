// The timers that request actions by themselves: retention deletes per
// reason, the statistics reload, unsafe-item reprocessing and the retry of
// failed sample submissions.
#include <algorithm>

#include "foundation/trace/trace.h"
#include "quarantine-manager/actionlog/action_log.h"
#include "quarantine-manager/manager/quarantine_object.h"
#include "quarantine-manager/processing/process_content.h"
#include "quarantine-manager/settings/settings.h"

namespace vlt {
namespace {

// The auto-delete queue's timers in the order they are made; reason 0 is
// the statistics timer.
struct CleanupTimer {
  int32_t reason;
  const char* words;  // of the action log's lines
};
constexpr CleanupTimer kCleanupTimers[] = {
    {Infected, "infected content"},     {Suspicious, "suspicious content"}, {Disallowed, "disallowed attachment"},
    {Grayware, "grayware content"},     {BannedContent, "disallowed content"}, {0, nullptr},
    {ScanFailure, "scan failure content"}, {Spam, "spam content"},          {Unsafe, "unsafe content"}};

const char* WordsOf(int32_t reason) {
  for (const CleanupTimer& t : kCleanupTimers)
    if (t.reason == reason && t.words != nullptr) return t.words;
  return "content";
}

void LogInfo(const std::string& text) {
  if (g_logger != nullptr) g_logger->processMailInfo(text.c_str());
}

}  // namespace

uint32_t TimerPeriodMs(int64_t hundredths) {
  const int64_t seconds = std::max<int64_t>(1, hundredths / 100);
  return static_cast<uint32_t>(std::min<int64_t>(seconds * 1000, kMaxTimerPeriodMs));
}

void CProcessContent::StartTimer(plat::TimerQueue& queue, uint32_t dueMs, uint32_t periodMs,
                                 std::function<void()> routine, const char* name) {
  if (queue.Add(dueMs, periodMs, std::move(routine)) == 0)
    NVTRACE("", TRACE_ERROR, 1, "Couldn't create timer for %s.\n", name);
  else
    NVTRACE("", TRACE_INFO, 3, "Timer for %s: first run in %u ms, then every %u ms.\n", name, dueMs, periodMs);
}

void CProcessContent::InitializeAutoDeleteTimers(bool reinitialize) {
  std::lock_guard<std::mutex> g(m_timerLock);
  if (reinitialize || !m_autoDeleteQueue) {
    m_autoDeleteQueue.reset();  // waits for a routine that runs
    m_autoDeleteQueue = std::make_unique<plat::TimerQueue>();
  }
  for (const CleanupTimer& t : kCleanupTimers) {
    if (t.reason == 0) {
      StartTimer(*m_autoDeleteQueue, kStatisticsReloadMs, kStatisticsReloadMs, [this] { RecalculateStatistics(); },
                 "statistics");
      continue;
    }
    if (g_settings == nullptr) continue;
    const CleanUpException e = g_settings->getCleanupException(static_cast<uint32_t>(t.reason));
    const uint32_t period =
        TimerPeriodMs(e.bEnabled ? static_cast<int64_t>(e.uCleanUpInterval) : g_settings->getGlobalCleanupInterval());
    const int32_t reason = t.reason;
    StartTimer(*m_autoDeleteQueue, reinitialize ? period : kFirstCleanupRunMs, period,
               [this, reason] { AutoDeleteForReason(reason); }, t.words);
  }
}

void CProcessContent::InitializeAutoProcessUnsafeMessagesTimer(bool reinitialize) {
  std::lock_guard<std::mutex> g(m_timerLock);
  const int64_t seconds = g_settings != nullptr ? int64_t{g_settings->getAutomaticallyProcessUnsafeMessages()} * 60 : 0;
  NVTRACE("", TRACE_INFO, 3, "Unsafe messages reprocess interval (sec): %ld\n", static_cast<long>(seconds));
  if (seconds <= 0) {
    m_hAutoProcessForUnsafeContentTimerQueue.reset();  // the timer is off
    return;
  }
  if (reinitialize || !m_hAutoProcessForUnsafeContentTimerQueue) {
    m_hAutoProcessForUnsafeContentTimerQueue.reset();
    m_hAutoProcessForUnsafeContentTimerQueue = std::make_unique<plat::TimerQueue>();
  }
  const uint32_t period = TimerPeriodMs(seconds * 100);
  StartTimer(*m_hAutoProcessForUnsafeContentTimerQueue, reinitialize ? period : kFirstCleanupRunMs, period,
             [this] { AutoProcessUnsafeContent(); }, "unsafe content");
}

void CProcessContent::InitializeFailureItemsReprocessSampleSubmitMessagesTimer(bool reinitialize) {
  std::lock_guard<std::mutex> g(m_timerLock);
  if (reinitialize || !m_hFailureItemsReprocessForSampleSubmitTimerQueue) {
    m_hFailureItemsReprocessForSampleSubmitTimerQueue.reset();
    m_hFailureItemsReprocessForSampleSubmitTimerQueue = std::make_unique<plat::TimerQueue>();
  }
  if (g_settings == nullptr) return;
  const uint32_t period = TimerPeriodMs(g_settings->snapshot()->settingsSampleSubmissionResendInterval);
  StartTimer(*m_hFailureItemsReprocessForSampleSubmitTimerQueue, period, period,
             [this] { PreparingMessagesForFailureItemsReprocessSampleSubmit(); }, "failed submissions");
}

size_t CProcessContent::AutoDeleteTimerCount() {
  std::lock_guard<std::mutex> g(m_timerLock);
  return m_autoDeleteQueue ? m_autoDeleteQueue->Count() : 0;
}

size_t CProcessContent::UnsafeTimerCount() {
  std::lock_guard<std::mutex> g(m_timerLock);
  return m_hAutoProcessForUnsafeContentTimerQueue ? m_hAutoProcessForUnsafeContentTimerQueue->Count() : 0;
}

size_t CProcessContent::FailedSubmissionTimerCount() {
  std::lock_guard<std::mutex> g(m_timerLock);
  return m_hFailureItemsReprocessForSampleSubmitTimerQueue ? m_hFailureItemsReprocessForSampleSubmitTimerQueue->Count()
                                                           : 0;
}

// ---- the routines ----

void CProcessContent::AutoDeleteForReason(int32_t reason) {
  // Before policy was read the retention is the built-in 0, which would
  // delete every item: nothing is deleted on values nobody configured.
  if (g_settings == nullptr || !g_settings->wasRead()) {
    NVTRACE("", TRACE_WARNING, 2, "Automatic deletion skipped: the settings have not been read.\n");
    return;
  }
  const std::string words = WordsOf(reason);
  LogInfo("Automatic deletion of " + words + " started.");
  const CleanUpException e = g_settings->getCleanupException(static_cast<uint32_t>(reason));
  const int32_t retention =
      e.bEnabled ? static_cast<int32_t>(e.uRetentionPeriod / 100) : g_settings->getGlobalRetentionPeriod() / 100;
  PreparingMessagesToDeleting(reason, retention);
  LogInfo("Automatic deletion of " + words + " finished.");
}

void CProcessContent::AutoProcessUnsafeContent() {
  LogInfo("Automatic process of unsafe content started.");
  if (g_settings != nullptr) PreparingUnsafeMessagesToProcess(g_settings->getMaxAttemptsProcessUnsafeMessages(), 0);
  LogInfo("Automatic process of unsafe content finished.");
}

void CProcessContent::RecalculateStatistics() { CFQuarantineManager::InitializeStatistics(*m_database); }

void CProcessContent::PreparingMessagesToDeleting(int32_t reason, int32_t retentionSeconds) {
  NVTRACE("", TRACE_INFO, 3, "CProcessContent::PreparingMessagesToDeleting()\n");
  std::vector<std::string> ids;
  if (!GetMessagesToAutoDeleteFromDb(ids, reason, retentionSeconds)) {
    NVTRACE("", TRACE_ERROR, 1, "PreparingMessagesToDeleting: Error ocured for getting items to auto delete.\n");
    return;
  }
  NVTRACE("", TRACE_INFO, 3, "%d items to delete.\n", static_cast<int>(ids.size()));
  for (const std::string& id : ids) UpdateProcessActionOfItem(id, kActionDelete);
}

void CProcessContent::PreparingUnsafeMessagesToProcess(int32_t maxAttempts, int32_t minAgeMinutes) {
  NVTRACE("", TRACE_INFO, 3, "CProcessContent::PreparingUnsafeMessagesToProcess()\n");
  std::vector<std::string> ids;
  if (!GetMessagesToAutoProcessFromDb(ids, maxAttempts, Unsafe, minAgeMinutes)) {
    NVTRACE("", TRACE_ERROR, 1, "Error: Couldn't get messages to auto process for reprocess.\n");
    return;
  }
  NVTRACE("", TRACE_INFO, 3, "%d items to reprocess.\n", static_cast<int>(ids.size()));
  for (const std::string& id : ids) UpdateProcessActionOfItem(id, kActionReprocess);
}

void CProcessContent::PreparingMessagesForFailureItemsReprocessSampleSubmit() {
  NVTRACE("", TRACE_INFO, 3, "CProcessContent::PreparingMessagesForFailureItemsReprocessSampleSubmit()\n");
  if (g_settings == nullptr) return;
  std::vector<std::string> ids;
  const bool ok = m_database->GetMessagesForFailureItemsReprocessSampleSubmitFromDb(
      ids, g_settings->getSendTheseSamplesAutomatically(), g_settings->getMaxAttemptsProcessUnsafeMessages(), Unsafe);
  NotifyUserSqlIsNotAvailable(ok);
  if (!ok) {
    NVTRACE("", TRACE_ERROR, 1, "Error: No messages to sample submit.\n");
    return;
  }
  NVTRACE("", TRACE_INFO, 3, "%d failed items to submit.\n", static_cast<int>(ids.size()));
  for (const std::string& id : ids) UpdateProcessActionOfItem(id, kActionSubmitSample);
}

bool CProcessContent::GetMessagesToAutoDeleteFromDb(std::vector<std::string>& ids, int32_t reason,
                                                   int32_t retentionSeconds) {
  const std::string server = SelectionServer();
  NVTRACE("", TRACE_INFO, 3, "Query for messages from DB. Reason: '%d', RetantionPeriod: '%d'%s%s%s\n",
          static_cast<int>(reason), static_cast<int>(retentionSeconds), server.empty() ? "" : ", CompName: '",
          server.c_str(), server.empty() ? "" : "''");
  const bool ok = m_database->SelectAutoDeleteIds(ids, reason, retentionSeconds, server);
  NotifyUserSqlIsNotAvailable(ok);
  return ok;
}

bool CProcessContent::GetMessagesToAutoProcessFromDb(std::vector<std::string>& ids, int32_t maxAttempts,
                                                    int32_t reason, int32_t minAgeMinutes) {
  const std::string server = SelectionServer();
  NVTRACE("", TRACE_INFO, 3, "Query for messages from DB. Reason: '%d', MaxAttempts: '%d', Age: '%d'%s%s%s\n",
          static_cast<int>(reason), static_cast<int>(maxAttempts), static_cast<int>(minAgeMinutes),
          server.empty() ? "" : ", CompName: '", server.c_str(), server.empty() ? "" : "''");
  const bool ok = m_database->SelectAutoProcessIds(ids, maxAttempts, reason, minAgeMinutes, server);
  NotifyUserSqlIsNotAvailable(ok);
  return ok;
}

bool CProcessContent::GetMessagesToAutoReleaseFromDb(std::vector<std::string>& ids, int32_t attempts,
                                                    int32_t reason) {
  const std::string server = SelectionServer();
  NVTRACE("", TRACE_INFO, 3, "Query for messages from DB. Reason: '%d', Attempts: '%d'%s%s%s\n",
          static_cast<int>(reason), static_cast<int>(attempts), server.empty() ? "" : ", CompName: '",
          server.c_str(), server.empty() ? "" : "''");
  const bool ok = m_database->SelectAutoReleaseIds(ids, attempts, reason, server);
  NotifyUserSqlIsNotAvailable(ok);
  return ok;
}

}  // namespace vlt
