#include "ondemand/nvstrods/task_queue.h"

#include <strings.h>

#include "foundation/alerts/alerts.h"
#include "foundation/crash/crash_handler.h"
#include "foundation/trace/trace.h"
#include "lib/service/common/global_events.h"
#include "platform/named/named.h"
#include "platform/text.h"

namespace velmoran::nvstrods {

void WriteTaskSection(uint8_t* view, const std::string& taskId) {
  view[0] = view[1] = 0;
  std::u16string units = plat::Utf8ToUtf16(taskId);
  if (units.size() > kMaxTaskIdUnits) {
    units.resize(kMaxTaskIdUnits);
    // Half a surrogate pair would not survive the way back.
    if (units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  }
  // Behind the first unit first, so a reader never sees half a TaskID.
  size_t offset = 2;
  for (size_t i = 1; i < units.size(); ++i, offset += 2) {
    view[offset] = static_cast<uint8_t>(units[i] & 0xFF);
    view[offset + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  view[offset] = view[offset + 1] = 0;
  if (!units.empty()) {
    view[1] = static_cast<uint8_t>(units[0] >> 8);
    view[0] = static_cast<uint8_t>(units[0] & 0xFF);
  }
}

std::string ReadTaskSection(const uint8_t* view) {
  return plat::Utf16LeBytesToUtf8(view, kTaskSectionBytes);
}

SubmitResult SubmitTaskToQueue(const std::string& taskId) {
  NVTRACE("", TRACE_INFO, 1, "SubmitTaskToQueue()\n");
  return NvGuardedCall([&]() -> SubmitResult {
    const plat::Handle marker = plat::OpenNamedMutex(kOnDemandScanMutexName);
    if (marker == nullptr) {
      NVTRACE("", TRACE_ERROR, 1, "OpenMutex() failed with error 0x%08X\n", plat::GetLastError());
      return SubmitResult::NoResident;
    }
    SubmitResult result = SubmitResult::NotAcknowledged;
    plat::Handle ready = plat::OpenNamedEvent(kTaskReadyEventName);
    plat::Handle taken = ready != nullptr ? plat::OpenNamedEvent(kTaskTakenEventName) : nullptr;
    plat::Handle mapping = taken != nullptr ? plat::OpenFileMapping(kTaskSectionName) : nullptr;
    uint64_t size = 0;
    auto* view = mapping != nullptr ? static_cast<uint8_t*>(plat::MapViewOfFile(mapping, &size)) : nullptr;
    if (ready == nullptr) {
      NVTRACE("", TRACE_ERROR, 1, "OpenEvent(hEventTQ) failed with error 0x%08X\n", plat::GetLastError());
    } else if (taken == nullptr) {
      NVTRACE("", TRACE_ERROR, 1, "OpenEvent(hEvent2TQ) failed with error 0x%08X\n", plat::GetLastError());
    } else if (mapping == nullptr) {
      NVTRACE("", TRACE_WARNING, 1, "OpenFileMapping() failed due to error %d (0x%08X)\n",
              static_cast<int>(plat::GetLastError()), plat::GetLastError());
    } else if (view == nullptr || size < kTaskSectionBytes) {
      NVTRACE("", TRACE_WARNING, 1, "MapViewOfFile() failed due to error %d (0x%08X)\n",
              static_cast<int>(plat::GetLastError()), plat::GetLastError());
    } else {
      // A submitter that died holding the mutex leaves it abandoned: the
      // resident is still there, so the hand-over goes on.
      const DWORD wait = plat::WaitForSingle(marker, INFINITE);
      if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED_0) {
        NVTRACE("", TRACE_ERROR, 1, "WaitForSingleObject() failed with error 0x%08X\n", plat::GetLastError());
      } else {
        for (int attempt = 0; attempt < kSubmitAttempts; ++attempt) {
          WriteTaskSection(view, taskId);
          plat::ResetEvent(taken);
          plat::SetEvent(ready);
          if (plat::WaitForSingle(taken, kSubmitAckWaitMs) == WAIT_OBJECT_0) {
            result = SubmitResult::Acknowledged;
            break;
          }
          plat::ResetEvent(ready);
          NVTRACE("", TRACE_WARNING, 1, "=== Submission TaskID failed. Attemp [%d].\n", attempt);
        }
        plat::ReleaseMutex(marker);
      }
    }
    if (view != nullptr) plat::UnmapViewOfFile(view);
    for (plat::Handle h : {mapping, taken, ready, marker})
      if (h != nullptr) plat::CloseHandle(h);
    return result;
  });
}

bool TaskQueueObjects::CreateQueue() {
  m_ready = plat::CreateNamedEvent(kTaskReadyEventName, true, false);
  if (m_ready == nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "CreateEvent(g_hEventTQ) failed with error 0x%08X\n", plat::GetLastError());
    return false;
  }
  m_taken = plat::CreateNamedEvent(kTaskTakenEventName, true, false);
  if (m_taken == nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "CreateEvent(g_hEvent2TQ) failed with error 0x%08X\n", plat::GetLastError());
    return false;
  }
  m_mapping = plat::CreateFileMapping(kTaskSectionName, kTaskSectionBytes);
  if (m_mapping == nullptr) {
    NVTRACE("", TRACE_WARNING, 1, "CreateFileMapping() failed due to error %d (0x%08X)\n",
            static_cast<int>(plat::GetLastError()), plat::GetLastError());
    return false;
  }
  uint64_t size = 0;
  m_view = static_cast<uint8_t*>(plat::MapViewOfFile(m_mapping, &size));
  if (m_view == nullptr || size < kTaskSectionBytes) {
    NVTRACE("", TRACE_WARNING, 1, "MapViewOfFile() failed due to error %d (0x%08X)\n",
            static_cast<int>(plat::GetLastError()), plat::GetLastError());
    if (m_view != nullptr) plat::UnmapViewOfFile(m_view);
    m_view = nullptr;
    return false;
  }
  return true;
}

bool TaskQueueObjects::CreateMarker() {
  NVTRACE("", TRACE_INFO, 1, "Create GLOBAL Mutex for WatchDog\n");
  m_marker = plat::CreateNamedMutex(kOnDemandScanMutexName, false);
  if (m_marker == nullptr)
    NVTRACE("", TRACE_ERROR, 1, "CreateMutex() failed with error 0x%08X\n", plat::GetLastError());
  return m_marker != nullptr;
}

void TaskQueueObjects::Close() {
  if (m_view != nullptr) plat::UnmapViewOfFile(m_view);
  m_view = nullptr;
  for (plat::Handle* h : {&m_marker, &m_ready, &m_taken, &m_mapping}) {
    if (*h != nullptr) plat::CloseHandle(*h);
    *h = nullptr;
  }
}

TaskQueue::Add TaskQueue::Push(const std::string& taskId, const std::string& running) {
  if (strcasecmp(taskId.c_str(), running.c_str()) == 0) return Add::AlreadyThere;
  for (const std::string& id : m_ids)
    if (strcasecmp(id.c_str(), taskId.c_str()) == 0) return Add::AlreadyThere;
  if (m_ids.size() >= m_limit) return Add::Full;
  m_ids.push_back(taskId);
  return Add::Queued;
}

bool TaskQueue::Pop(std::string& taskId) {
  if (m_ids.empty()) return false;
  taskId = std::move(m_ids.front());
  m_ids.pop_front();
  return true;
}

HandOverDesk::HandOverDesk(TaskQueueObjects& objects, std::string current,
                           std::function<void(const std::string&)> queued)
    : m_objects(objects), m_queued(std::move(queued)), m_current(std::move(current)) {
  m_end = plat::CreateEvent(true, false);
  if (m_end != nullptr && m_objects.ready() != nullptr) m_thread = std::thread([this] { Work(); });
}

HandOverDesk::~HandOverDesk() {
  if (m_end != nullptr) plat::SetEvent(m_end);
  if (m_thread.joinable()) m_thread.join();
  if (m_end != nullptr) plat::CloseHandle(m_end);
}

bool HandOverDesk::Next(std::string& taskId) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_queue.Pop(taskId)) {
    m_closed = true;
    return false;
  }
  m_current = taskId;
  return true;
}

void HandOverDesk::Work() {
  const plat::Handle waits[2] = {m_end, m_objects.ready()};
  for (;;) {
    if (plat::WaitForMultiple(2, waits, false, INFINITE) != WAIT_OBJECT_0 + 1) return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) return;
    Take();
  }
}

void HandOverDesk::Take() {
  NVTRACE("", TRACE_INFO, 1, "=== Task Queue DataReady Signal has been gotten.\n");
  uint8_t* view = m_objects.view();
  const std::string taskId = ReadTaskSection(view);
  view[0] = view[1] = 0;
  plat::ResetEvent(m_objects.ready());
  if (taskId.empty()) {
    plat::SetEvent(m_objects.taken());
    return;
  }
  NVTRACE("", TRACE_INFO, 1, "=== TaskID : %s\n", taskId.c_str());
  const TaskQueue::Add added = m_queue.Push(taskId, m_current);
  if (added == TaskQueue::Add::Full) {
    // Not acknowledged: the submitter fails instead of losing the task.
    NVTRACE("", TRACE_ERROR, 1, "=== Task queue is full (%u tasks): TaskID %s refused\n",
            static_cast<unsigned>(m_queue.size()), taskId.c_str());
    return;
  }
  plat::SetEvent(m_objects.taken());
  if (added == TaskQueue::Add::AlreadyThere) {
    NVTRACE("", TRACE_INFO, 1, "=== TaskID %s is queued or running already\n", taskId.c_str());
    return;
  }
  if (m_queued) m_queued(taskId);
}

}  // namespace velmoran::nvstrods
