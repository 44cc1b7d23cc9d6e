#include "foundation/alerts/alerts.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "foundation/alerts/service_alerts.h"
#include "foundation/sync/sync.h"
#include "foundation/text/errortext.h"
#include "foundation/trace/trace.h"
#include "platform/timers/clock.h"

namespace {
const char* const kTraceModule = "alerts";

// The channel: the lock of the session (the sending thread holds it across
// a send), the session, and the source texts under a lock of their own, so
// that queueing an alert never waits for the agent's answer to another.
NvCriticalSection* g_alertLock = nullptr;
std::mutex g_alertLockInit;
HNVMAMODULE g_session = nullptr;
std::mutex g_sourceLock;
std::optional<std::string> g_sourceName;
std::optional<std::string> g_sourceOid;
}  // namespace

AlertsQueue* g_theAlertsQueue = nullptr;

AlertsQueue::AlertsQueue(bool startThread) {
  m_freeSlots = plat::CreateSemaphore(ALERT_QUEUE_SIZE, ALERT_QUEUE_SIZE);
  m_items = plat::CreateSemaphore(0, ALERT_QUEUE_SIZE);
  m_stop = plat::CreateEvent(true, false);
  if (startThread && IsValid()) {
    HANDLE stop = m_stop;
    m_thread = plat::CreateThread([this, stop] { return AlertsControlThread(this, stop); });
  }
}

AlertsQueue::~AlertsQueue() {
  if (m_thread) {
    plat::SetEvent(m_stop);
    if (plat::WaitForSingle(m_thread, ALERT_THREAD_STOP_MS) != WAIT_OBJECT_0) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "SafeThread '%s' was terminated by stop timeout!\n", "AlertsControlThread");
      plat::TerminateThread(m_thread, 1);
    }
    plat::CloseHandle(m_thread);
  }
  for (HANDLE h : {m_freeSlots, m_items, m_stop})
    if (h) plat::CloseHandle(h);
  std::lock_guard<std::mutex> g(m_listLock);
  m_list.clear();
}

bool AlertsQueue::InsertAlert(std::unique_ptr<AlertRecord>& record, HANDLE abortEvent) {
  if (!record || !IsValid()) return false;
  HANDLE waits[2] = {m_freeSlots, abortEvent};
  DWORD rc = plat::WaitForMultiple(abortEvent ? 2 : 1, waits, false, ALERT_INSERT_TIMEOUT_MS);
  if (rc != WAIT_OBJECT_0) return false;
  {
    std::lock_guard<std::mutex> g(m_listLock);
    m_list.push_back(std::move(record));
  }
  plat::ReleaseSemaphore(m_items, 1);
  return true;
}

std::unique_ptr<AlertRecord> AlertsQueue::PopAlert(HANDLE stopEvent) {
  if (!IsValid()) return nullptr;
  // The stop event comes first so that it wins over waiting records.
  HANDLE waits[2] = {stopEvent, m_items};
  DWORD rc = plat::WaitForMultiple(stopEvent ? 2 : 1, stopEvent ? waits : waits + 1, false, INFINITE);
  if (rc != (stopEvent ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0)) return nullptr;
  std::unique_ptr<AlertRecord> r;
  {
    std::lock_guard<std::mutex> g(m_listLock);
    if (!m_list.empty()) {
      r = std::move(m_list.front());
      m_list.pop_front();
    }
  }
  plat::ReleaseSemaphore(m_freeSlots, 1);
  return r;
}

size_t AlertsQueue::Size() {
  std::lock_guard<std::mutex> g(m_listLock);
  return m_list.size();
}

DWORD AlertsQueue::AlertsControlThread(AlertsQueue* queue, HANDLE stopEvent) {
  if (!queue || !stopEvent) return static_cast<DWORD>(E_INVALIDARG);
  if (plat::WaitForSingle(stopEvent, ALERT_FIRST_WAIT_MS) == WAIT_OBJECT_0) return 0;
  while (plat::WaitForSingle(stopEvent, 0) != WAIT_OBJECT_0) {
    std::unique_ptr<AlertRecord> record = queue->PopAlert(stopEvent);
    if (!record) continue;
    for (;;) {
      NVMASTATUS status;
      bool haveSession;
      {
        FLockGuard guard(g_alertLock);
        haveSession = g_session != nullptr;
        if (haveSession) {
          try {
            status = SendAlert(g_session, record.get(), ALERT_SEND_TIMEOUT_MS);
          } catch (...) {
            NVTRACE(kTraceModule, TRACE_ERROR, 1, "SendAlert raised an exception.\n");
            status = NVMA_E_UNKNOWN;
          }
        } else {
          status = NVMA_E_TIMEOUT;
        }
      }
      if (!haveSession) plat::WaitForSingle(stopEvent, ALERT_NO_SESSION_WAIT_MS);
      if ((status & 0x80000000u) == 0) break;
      NVTRACE(kTraceModule, TRACE_WARNING, 1, "SendAlert returns error 0x%08X\n", status);
      if (status != NVMA_E_TIMEOUT && status != NVMA_E_QUEUE_FULL) break;
      if (plat::WaitForSingle(stopEvent, ALERT_RETRY_MS) == WAIT_OBJECT_0) break;
    }
  }
  return 0;
}

bool report_init(HNVMAMODULE session, const char* sourceName, const char* sourceOid) {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "report_init()\n");
  {
    std::lock_guard<std::mutex> g(g_alertLockInit);
    if (!g_alertLock) g_alertLock = new (std::nothrow) NvCriticalSection();
    if (!g_alertLock) return false;
  }
  {
    FLockGuard guard(g_alertLock);
    g_session = sourceName && sourceOid ? session : nullptr;
    std::lock_guard<std::mutex> sources(g_sourceLock);
    if (!g_sourceName && sourceName) g_sourceName = sourceName;
    if (!g_sourceOid && sourceOid) g_sourceOid = sourceOid;
    NVTRACE(kTraceModule, TRACE_INFO, 1, "Source: %s, OID: %s, session: 0x%08X\n",
            g_sourceName ? g_sourceName->c_str() : "(null)", g_sourceOid ? g_sourceOid->c_str() : "(null)",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(session)));
    if (!sourceName || !sourceOid) return false;
  }
  if (g_theAlertsQueue) return true;
  auto* q = new (std::nothrow) AlertsQueue();
  if (!q || !q->IsValid()) {
    delete q;
    return false;
  }
  g_theAlertsQueue = q;
  NVTRACE(kTraceModule, TRACE_INFO, 1, "g_theAlertsQueue was created successfully...\n");
  return true;
}

void report_close() {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "report_close()\n");
  plat::SleepMs(100);
  delete g_theAlertsQueue;
  g_theAlertsQueue = nullptr;
  std::lock_guard<std::mutex> g(g_alertLockInit);
  if (g_alertLock) {
    {
      FLockGuard guard(g_alertLock);
      g_session = nullptr;
      std::lock_guard<std::mutex> sources(g_sourceLock);
      g_sourceName.reset();
      g_sourceOid.reset();
    }
    delete g_alertLock;
    g_alertLock = nullptr;
  }
}

bool report_event_args(uint32_t severity, uint16_t alertId, uint32_t count, const alerts_detail::Arg* args,
                       size_t given) {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "report_event()\n");
  if (count > ALERT_MAX_ARGS) count = ALERT_MAX_ARGS;
  std::unique_ptr<AlertRecord> record;
  try {
    record = std::make_unique<AlertRecord>();
    record->sizeMarker = ALERT_RECORD_WIDE;
    {
      // Not the session's lock: the sending thread holds that across a send.
      std::lock_guard<std::mutex> g(g_sourceLock);
      record->sourceOid = g_sourceOid;
      record->sourceName = g_sourceName;
    }
    record->alertId = alertId;
    record->severity = AlertSeverity(severity);
    record->flag = 1;
    for (uint32_t i = 0; i < count; ++i) {
      if (i >= given || !args[i].text) return false;
      record->args.emplace_back(std::string(args[i].text));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!g_theAlertsQueue || !g_theAlertsQueue->InsertAlert(record, nullptr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "g_theAlertsQueue->InsertAlert Failed!\n");
    return false;
  }
  return true;
}

bool ReportEventWithErrorText(uint32_t severity, uint16_t alertId, int facility, int32_t code) {
  char text[251];
  if (!NvFormatErrorText(facility, code, text, sizeof(text))) text[0] = 0;
  return report_event(severity, alertId, 1, static_cast<const char*>(text));
}

bool ReportEventWithErrorText2(uint32_t severity, uint16_t alertId, int facility, int32_t code, const char* first) {
  char text[251];
  if (!NvFormatErrorText(facility, code, text, sizeof(text))) text[0] = 0;
  return report_event(severity, alertId, 2, first, static_cast<const char*>(text));
}

std::string NvGetLastErrorText() { return std::strerror(errno); }

void report_se_exception(const SE_Exception& e) { report_se_exception(std::string_view(e.getDescription())); }

void report_se_exception(std::string_view description) {
  try {
    std::string desc(description);
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "Caught an exception with SE_Exception(). %s\n", desc.c_str());
    std::string arg = "NVAVMSED" + desc;
    report_event(service_alerts::kStructuredException, arg);
  } catch (...) {
  }
}
