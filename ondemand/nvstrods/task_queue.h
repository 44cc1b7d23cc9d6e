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
// TaskID at most once (and never the one that runs). Main thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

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

}  // namespace velmoran::nvstrods
