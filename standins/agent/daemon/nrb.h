#pragma once
// The agent's report-transfer broker (NRB, module 1.3.6.1.4.1.6047.11.1.14):
// a module sends NRBM_ACTIVATE_TASK with a packed create record naming a
// file; the broker answers a task id at once, copies the file as it is into
// <root>/nvma/nrb/received/ (the management side) on its own thread, and
// posts NRB_TASK_STATUS to the sending module: last event 8 with the bytes
// copied, or 11 when the copy failed. NRBM_LIST_RECEIVED lists what it took.
//
// Only a regular file of at most kMaxNrbFileBytes named by an absolute path
// is copied (opened without following a final symbolic link and without
// waiting); received copies are named "<task id>_<file name>" and are only
// readable by the agent's account. At most kMaxNrbPending transfers wait.
//
// Test switch: the first word of <root>/nvma/nrb-test-switch, read at each
// request, changes the status sent: "late" (after 1500 ms), "fail" (last
// event 11), "malformed" (second item typed 8), "overlong" (a 300-byte file
// name), "other-id" (another task's id), "early" (the status sent, and the
// create call answered kEarlyAnswerDelayMs later).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nvma_daemon {

struct Connection;

constexpr uint64_t kMaxNrbFileBytes = uint64_t{64} << 20;
constexpr size_t kMaxNrbPending = 64;
constexpr size_t kMaxNrbReceivedKept = 1000;

class ReportBroker {
 public:
  // Posts a message from the broker's OID to a module; false when it is gone.
  using Post = std::function<bool(const std::shared_ptr<Connection>&, uint32_t msgId, std::vector<uint8_t>)>;

  explicit ReportBroker(Post post);
  ~ReportBroker();
  ReportBroker(const ReportBroker&) = delete;
  ReportBroker& operator=(const ReportBroker&) = delete;

  // One message to the broker from module connection `c`; an agent status.
  uint32_t OnMessage(const std::shared_ptr<Connection>& c, uint32_t msgId, const std::vector<uint8_t>& data,
                     std::vector<uint8_t>& response);

 private:
  struct Task {
    uint32_t id = 0;
    std::string path;
    std::weak_ptr<Connection> origin;
  };
  void Worker();
  void Carry(const Task& task);

  Post m_post;
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<Task> m_pending;
  std::vector<std::string> m_received;  // the listing's lines
  uint32_t m_nextId = 1;
  bool m_stop = false;
  std::thread m_worker;
};

// The path of a packed create record (its second item, an 8-bit string);
// false when the pack is not one.
bool NrbCreateRecordPath(const std::vector<uint8_t>& pack, std::string& path);

}  // namespace nvma_daemon
