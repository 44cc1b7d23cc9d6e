#pragma once
// The hand-over of scan tasks between nvstrods processes. The resident
// scanner makes a marker mutex (created not owned: it exists while a
// resident lives), a 256-byte section and two manual-reset events, "task
// data ready" and "task data taken". A submitter holds the mutex for one
// hand-over, writes its TaskID into the section (UTF-16LE, at most 127 units
// and a 0 unit; a first unit 0 means no TaskID), clears "taken", sets
// "ready" and waits kSubmitAckWaitMs for "taken", kSubmitAttempts times.
// The resident copies the TaskID out, clears the section and "ready", and
// sets "taken" at once; it reads the task's settings only afterwards.
//
// The named objects are refused when another account made them
// (platform/named), so only this machine's service accounts hand over.
//
// TaskQueue is the resident's first-in first-out queue, bounded, holding a
// TaskID at most once (and never the one that runs). One thread at a time:
// its user locks it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kobj/kobj.h"

namespace velmoran::nvstrods {

inline constexpr char kTaskReadyEventName[] = "C6880E6F-D1E2-4b93-9245-0BE7A5C92DAA";
inline constexpr char kTaskTakenEventName[] = "9194E48B-7039-436c-990C-056A97DDBB38";
inline constexpr char kTaskSectionName[] = "AF582947-E9D5-4791-AB78-75AE816726A0";
inline constexpr size_t kTaskSectionBytes = 256;
inline constexpr size_t kMaxTaskIdUnits = 127;
inline constexpr int kSubmitAttempts = 3;
inline constexpr DWORD kSubmitAckWaitMs = 3000;
inline constexpr size_t kMaxQueuedTasks = 64;

// Writes the TaskID (cut to 127 UTF-16 units, never inside a surrogate
// pair) and its terminator; the first unit is cleared first.
void WriteTaskSection(uint8_t* view, const std::string& taskId);
// The TaskID up to the first 0 unit, never past the section's end.
std::string ReadTaskSection(const uint8_t* view);

enum class SubmitResult {
  Acknowledged,     // a resident took the TaskID
  NoResident,       // no marker: this process may become the resident
  NotAcknowledged,  // a resident exists but did not take it
};
SubmitResult SubmitTaskToQueue(const std::string& taskId);

// The resident's named objects.
class TaskQueueObjects {
 public:
  TaskQueueObjects() = default;
  ~TaskQueueObjects() { Close(); }
  TaskQueueObjects(const TaskQueueObjects&) = delete;
  TaskQueueObjects& operator=(const TaskQueueObjects&) = delete;

  // The two events and the section (existing ones are opened).
  bool CreateQueue();
  // The marker mutex, not owned.
  bool CreateMarker();
  void Close();

  plat::Handle ready() const { return m_ready; }
  plat::Handle taken() const { return m_taken; }
  uint8_t* view() const { return m_view; }

 private:
  plat::Handle m_ready = nullptr;
  plat::Handle m_taken = nullptr;
  plat::Handle m_mapping = nullptr;
  plat::Handle m_marker = nullptr;
  uint8_t* m_view = nullptr;
};

class TaskQueue {
 public:
  enum class Add { Queued, AlreadyThere, Full };
  explicit TaskQueue(size_t limit = kMaxQueuedTasks) : m_limit(limit) {}
  // `running` is the current task's TaskID.
  Add Push(const std::string& taskId, const std::string& running);
  bool Pop(std::string& taskId);
  bool empty() const { return m_ids.empty(); }
  size_t size() const { return m_ids.size(); }

 private:
  size_t m_limit;
  std::deque<std::string> m_ids;
};

// The resident's receiving side of the hand-over, on a thread of its own,
// so that a main thread busy with starting or ending a task never keeps a
// submitter waiting: a TaskID is queued and acknowledged at once, then told
// to `queued` (on the desk's thread; what it does must not wait long). Once
// Next finds the queue empty the desk is closed and acknowledges nothing
// more: the resident is ending, and a submitter starts a resident of its
// own. The objects outlive the desk.
class HandOverDesk {
 public:
  HandOverDesk(TaskQueueObjects& objects, std::string current, std::function<void(const std::string&)> queued);
  ~HandOverDesk();
  HandOverDesk(const HandOverDesk&) = delete;
  HandOverDesk& operator=(const HandOverDesk&) = delete;

  // The next queued TaskID, which becomes the current one; false closes the
  // desk.
  bool Next(std::string& taskId);

 private:
  void Work();
  void Take();  // one hand-over, under the lock

  TaskQueueObjects& m_objects;
  std::function<void(const std::string&)> m_queued;
  std::mutex m_lock;  // guards the queue, the current TaskID and m_closed
  TaskQueue m_queue;
  std::string m_current;
  bool m_closed = false;
  plat::Handle m_end = nullptr;
  std::thread m_thread;
};

}  // namespace velmoran::nvstrods
