#include "standins/agent/daemon/nrb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <fstream>

#include "platform/bytes.h"
#include "platform/paths.h"
#include "standins/agent/nvma_types.h"

namespace nvma_daemon {

namespace {

constexpr uint32_t kStatusRecordSize = 278;
constexpr uint32_t kEventDone = 8;
constexpr uint32_t kEventFailed = 11;
constexpr uint32_t kLateMs = 1500;
constexpr uint32_t kEarlyAnswerDelayMs = 300;

// Value bytes of a pack item's fixed-size types; -1 for a type outside the
// table, 0 for strings (3) and blobs (14).
int ValueBytes(uint32_t type) {
  switch (type) {
    case 1:
    case 2:
      return 1;
    case 6:
    case 7:
      return 2;
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
      return 4;
    case 13:
      return 8;
    case 3:
    case 14:
      return 0;
    default:
      return -1;
  }
}

void U16Item(plat::ByteWriter& w, uint16_t v) {
  w.u32le(7);
  w.u16le(v);
}
void U32Item(plat::ByteWriter& w, uint32_t type, uint32_t v) {
  w.u32le(type);
  w.u32le(v);
}

std::string TestSwitch() {
  std::ifstream in(plat::RootDir("nvma", false) / "nrb-test-switch");
  std::string word;
  in >> word;
  return word;
}

// Copies the file; the bytes copied, or -1 with `error`.
int64_t CopyFile(const std::string& from, const std::string& to, std::string& error) {
  if (from.empty() || from.front() != '/') {
    error = "not an absolute path";
    return -1;
  }
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxNrbFileBytes) {
    error = in < 0 ? std::strerror(errno) : "not a regular file of at most 64 MiB";
    if (in >= 0) ::close(in);
    return -1;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    error = std::strerror(errno);
    ::close(in);
    return -1;
  }
  int64_t total = 0;
  char buffer[65536];
  bool ok = true;
  while (ok) {
    const ssize_t n = ::read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    total += n;
    if (static_cast<uint64_t>(total) > kMaxNrbFileBytes) ok = false;
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t m = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) ok = false;
      else done += m;
    }
  }
  ok = ok && ::fsync(out) == 0;
  if (!ok) error = "copy failed";
  ::close(in);
  ::close(out);
  if (!ok) ::unlink(to.c_str());
  return ok ? total : -1;
}

}  // namespace

bool NrbCreateRecordPath(const std::vector<uint8_t>& pack, std::string& path) {
  plat::ByteReader r(pack.data(), pack.size());
  for (int item = 0; item < 2; ++item) {
    const uint32_t type = r.u32le();
    const int fixed = ValueBytes(type);
    if (!r.ok() || (item == 0 && type != 7) || (item == 1 && type != 3) || fixed < 0) return false;
    if (type == 7) {
      r.u16le();
      continue;
    }
    const uint32_t length = r.u32le();
    const uint8_t* text = length > 0 ? r.take(length) : nullptr;
    if (!r.ok() || length == 0 || text == nullptr || text[length - 1] != 0) return false;
    path.assign(reinterpret_cast<const char*>(text), std::strlen(reinterpret_cast<const char*>(text)));
  }
  return r.ok();
}

ReportBroker::ReportBroker(Post post) : m_post(std::move(post)) {
  m_worker = std::thread([this] { Worker(); });
}

ReportBroker::~ReportBroker() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stop = true;
  }
  m_cv.notify_all();
  m_worker.join();
}

uint32_t ReportBroker::OnMessage(const std::shared_ptr<Connection>& c, uint32_t msgId,
                                 const std::vector<uint8_t>& data, std::vector<uint8_t>& response) {
  if (msgId == NRBM_ACTIVATE_TASK) {
    std::string path;
    if (!NrbCreateRecordPath(data, path)) return NVMA_E_INVALID_PARAMETER;
    const bool early = TestSwitch() == "early";
    uint32_t id = 0;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_pending.size() >= kMaxNrbPending) return NVMA_E_QUEUE_FULL;
      id = m_nextId++;
      if (m_nextId == 0 || m_nextId == 0xFFFFFFFFu) m_nextId = 1;
      if (!early) {
        m_pending.push_back(Task{id, path, c});
        m_cv.notify_all();
      }
    }
    // The status goes out before this answer: the sender learns its task id
    // only after the transfer has ended.
    if (early) {
      Carry(Task{id, path, c});
      std::this_thread::sleep_for(std::chrono::milliseconds(kEarlyAnswerDelayMs));
    }
    plat::ByteWriter w;
    w.u32le(id);
    response = w.take();
    return NVMA_OK;
  }
  if (msgId == NRBM_LIST_RECEIVED) {
    std::lock_guard<std::mutex> g(m_lock);
    std::string text;
    for (const auto& line : m_received) text += line;
    response.assign(text.begin(), text.end());
    return NVMA_OK;
  }
  return NVMA_E_UNHANDLED;
}

void ReportBroker::Worker() {
  std::unique_lock<std::mutex> g(m_lock);
  while (true) {
    m_cv.wait(g, [&] { return m_stop || !m_pending.empty(); });
    if (m_stop) return;
    Task task = std::move(m_pending.front());
    m_pending.pop_front();
    g.unlock();
    Carry(task);
    g.lock();
  }
}

void ReportBroker::Carry(const Task& task) {
  const std::string test = TestSwitch();
  const auto folder = plat::RootDir("nvma/nrb/received", true);
  ::chmod(folder.c_str(), 0700);
  std::string name(plat::BaseName(task.path));
  if (name.empty() || name == "." || name == "..") name = "report";
  const std::string copy = (folder / (std::to_string(task.id) + "_" + name)).string();
  std::string error;
  const int64_t bytes = CopyFile(task.path, copy, error);
  const uint32_t event = bytes >= 0 && test != "fail" ? kEventDone : kEventFailed;

  plat::ByteWriter w;
  U16Item(w, kStatusRecordSize);
  U32Item(w, test == "malformed" ? 8 : 11, test == "other-id" ? task.id + 1000 : task.id);
  U32Item(w, 8, event == kEventDone ? 0 : 1);
  U32Item(w, 8, event);
  const std::string fileName = test == "overlong" ? std::string(300, 'n') : task.path;
  w.u32le(3);
  w.u32le(static_cast<uint32_t>(fileName.size() + 1));
  w.raw(fileName);
  w.u8(0);
  U32Item(w, 11, bytes >= 0 ? static_cast<uint32_t>(bytes) : 0);

  {
    std::unique_lock<std::mutex> g(m_lock);
    if (test == "late" && m_cv.wait_for(g, std::chrono::milliseconds(kLateMs), [&] { return m_stop; })) return;
    if (m_received.size() >= kMaxNrbReceivedKept) m_received.erase(m_received.begin());
    // One line per transfer: no tab or line end from a path may split it.
    auto field = [](std::string text) {
      for (char& ch : text)
        if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
      return text;
    };
    m_received.push_back(std::to_string(task.id) + "\t" + std::to_string(event) + "\t" +
                         std::to_string(bytes >= 0 ? bytes : 0) + "\t" + field(task.path) + "\t" +
                         field(bytes >= 0 ? copy : "(" + error + ")") + "\n");
  }
  if (auto origin = task.origin.lock()) m_post(origin, NRB_TASK_STATUS, w.take());
}

}  // namespace nvma_daemon
