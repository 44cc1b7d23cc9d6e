#pragma once
// Alerts of the protection service: report_event turns an alert into a
// record and queues it (at most 256 wait); the thread AlertsControlThread
// sends the records one by one to the agent's alert handler and retries while
// the agent is unreachable (0x8400000C) or busy (0x84000010).
//
// Locks: the session's lock is held by the sending thread across a send
// (up to 5000 ms); the source texts have a lock of their own, taken after
// the session's and never around a send, so report_event waits only for a
// free slot, never for the agent's answer.
//
// The queue-less sender of the other deliverables is foundation/alerts/noqueue
// (namespace noqueue): a deliverable links one or the other.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/alerts/alert_args.h"
#include "foundation/alerts/alert_def.h"
#include "foundation/alerts/alert_record.h"
#include "platform/kobj/kobj.h"
#include "foundation/crash/crash_handler.h"

constexpr LONG ALERT_QUEUE_SIZE = 256;
constexpr uint32_t ALERT_INSERT_TIMEOUT_MS = 5000;
constexpr uint32_t ALERT_SEND_TIMEOUT_MS = 5000;
constexpr uint32_t ALERT_RETRY_MS = 50;
constexpr uint32_t ALERT_NO_SESSION_WAIT_MS = 10000;
constexpr uint32_t ALERT_FIRST_WAIT_MS = 5000;
constexpr uint32_t ALERT_THREAD_STOP_MS = 5100;

class AlertsQueue {
 public:
  // With `startThread` off the queue has no consumer (tests of the bound).
  explicit AlertsQueue(bool startThread = true);
  ~AlertsQueue();
  AlertsQueue(const AlertsQueue&) = delete;
  AlertsQueue& operator=(const AlertsQueue&) = delete;

  bool IsValid() const { return m_freeSlots && m_items && m_stop; }
  // Waits up to 5000 ms for a free slot (or the abort event); false on
  // time-out or abort, the record then stays with the caller.
  bool InsertAlert(std::unique_ptr<AlertRecord>& record, HANDLE abortEvent);
  // Waits for a record or the stop event (then null).
  std::unique_ptr<AlertRecord> PopAlert(HANDLE stopEvent);
  size_t Size();

 private:
  static DWORD AlertsControlThread(AlertsQueue* queue, HANDLE stopEvent);

  HANDLE m_freeSlots = nullptr;
  HANDLE m_items = nullptr;
  HANDLE m_stop = nullptr;
  HANDLE m_thread = nullptr;
  std::mutex m_listLock;
  std::deque<std::unique_ptr<AlertRecord>> m_list;
};

extern AlertsQueue* g_theAlertsQueue;

// Opens the channel (or changes its session). False without a name or OID
// (the session is then cleared) or when the queue cannot be made.
bool report_init(HNVMAMODULE session, const char* sourceName, const char* sourceOid);
void report_close();

// Queues one alert: at most 10 arguments are used; a missing (null) one among
// them fails the call; severities other than 1 to 5 become 4.
bool report_event_args(uint32_t severity, uint16_t alertId, uint32_t count, const alerts_detail::Arg* args,
                       size_t given);
template <class... A>
bool report_event(uint32_t severity, uint16_t alertId, uint32_t count, A&&... args) {
  alerts_detail::Arg list[] = {alerts_detail::MakeArg(args)..., alerts_detail::Arg{}};
  return report_event_args(severity, alertId, count, list, sizeof...(A));
}
// A catalogue alert with its arguments, as many as the entry declares.
template <uint32_t N, class... A>
bool report_event(const Alert<N>& alert, A&&... args) {
  CheckAlertArgCount<N, sizeof...(A)>();
  return report_event(alert.severity, alert.id, N, std::forward<A>(args)...);
}

// One argument: the text of the code in the facility (at most 250
// characters); the "2" form puts `first` before it.
bool ReportEventWithErrorText(uint32_t severity, uint16_t alertId, int facility, int32_t code);
bool ReportEventWithErrorText2(uint32_t severity, uint16_t alertId, int facility, int32_t code, const char* first);

// The system's text of the thread's last error (errno).
std::string NvGetLastErrorText();

// Reports a caught structured exception: a trace line and alert 600 at
// severity 3 with "NVAVMSED" followed by the exception's description.
// The protection service installs it with SetSeExceptionReporter.
void report_se_exception(const SE_Exception& e);
void report_se_exception(std::string_view description);
