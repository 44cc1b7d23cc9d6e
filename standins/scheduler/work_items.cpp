#include "standins/scheduler/work_items.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "platform/bytes.h"
#include "platform/local_socket.h"
#include "platform/paths.h"

namespace velmoran::scheduler {

namespace {

constexpr char kMagic[4] = {'V', 'W', 'I', '1'};
constexpr uint16_t kVersion = 1;
constexpr const char* kSchedulerDir = "var/scheduler";
constexpr const char* kTasksDir = "tasks";
constexpr const char* kTempDir = "tmp";

// A descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

bool TrustedNode(const struct stat& st) {
  return plat::TrustedAccount(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder of ours below `parent` (made when missing), opened without
// following a link; -1 when it is not a trusted directory.
int OpenOwnFolder(int parent, const char* name) {
  if (mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return -1;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !TrustedNode(st)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The scheduler folder and, below it, `which` (tasks or tmp).
int OpenFolder(const char* which) {
  const auto base = plat::RootDir(kSchedulerDir);
  Fd parent(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (parent.get() < 0) return -1;
  struct stat st {};
  if (fstat(parent.get(), &st) != 0 || !TrustedNode(st)) return -1;
  return OpenOwnFolder(parent.get(), which);
}

bool CheckDate(WORD year, WORD month, WORD day) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

void PutText(plat::ByteWriter& w, const std::string& s) {
  w.u32le(static_cast<uint32_t>(s.size()));
  w.raw(s);
}

bool GetText(plat::ByteReader& r, std::string& s) {
  const uint32_t n = r.u32le();
  if (!r.ok() || n > kMaxWorkItemText) return r.fail();
  const uint8_t* p = r.take(n);
  if (!p) return false;
  s.assign(reinterpret_cast<const char*>(p), n);
  return IsValidText(s) || r.fail();
}

}  // namespace

bool IsValidWorkItemName(std::string_view name) {
  if (name.empty() || name.size() > kMaxWorkItemName || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || c == '/' || c == '\\';
  });
}

bool IsValidText(std::string_view text) {
  return text.size() <= kMaxWorkItemText && text.find('\0') == std::string_view::npos;
}

HRESULT CheckTrigger(const TASK_TRIGGER& t) {
  if (t.cbTriggerSize != kTaskTriggerSize || !CheckDate(t.beginYear, t.beginMonth, t.beginDay) ||
      t.startHour > 23 || t.startMinute > 59 || (t.flags & ~TASK_TRIGGER_FLAG_HAS_END_DATE) != 0) {
    return E_INVALIDARG;
  }
  if ((t.flags & TASK_TRIGGER_FLAG_HAS_END_DATE) != 0) {
    if (!CheckDate(t.endYear, t.endMonth, t.endDay)) return E_INVALIDARG;
    const auto begin = std::make_tuple(t.beginYear, t.beginMonth, t.beginDay);
    if (std::make_tuple(t.endYear, t.endMonth, t.endDay) < begin) return E_INVALIDARG;
  }
  // A repetition repeats within its duration.
  if (t.minutesInterval != 0 && t.minutesDuration <= t.minutesInterval) return E_INVALIDARG;
  if (t.minutesDuration > kMaxRepetitionMinutes) return E_INVALIDARG;
  switch (t.triggerType) {
    case TASK_TIME_TRIGGER_ONCE:
      return S_OK;
    case TASK_TIME_TRIGGER_DAILY:
      return t.daysInterval != 0 ? S_OK : E_INVALIDARG;
    case TASK_TIME_TRIGGER_WEEKLY:
      return t.weeksInterval != 0 && t.daysOfTheWeek != 0 && (t.daysOfTheWeek & ~0x7F) == 0 ? S_OK : E_INVALIDARG;
    case TASK_TIME_TRIGGER_MONTHLYDATE:
      return t.daysMask != 0 && (t.daysMask & ~0x7FFFFFFFu) == 0 && t.monthsMask != 0 && (t.monthsMask & ~0xFFF) == 0
                 ? S_OK
                 : E_INVALIDARG;
  }
  return E_INVALIDARG;
}

std::vector<uint8_t> EncodeWorkItem(const WorkItem& item) {
  plat::ByteWriter w;
  w.raw(kMagic, sizeof kMagic);
  w.u16le(kVersion);
  for (const std::string* s :
       {&item.comment, &item.application, &item.parameters, &item.workingDirectory, &item.account}) {
    PutText(w, *s);
  }
  w.u32le(item.priority);
  w.u32le(item.maxRunTime);
  w.u32le(item.flags);
  w.u8(item.trigger ? 1 : 0);
  if (item.trigger) {
    const TASK_TRIGGER& t = *item.trigger;
    for (WORD v : {t.cbTriggerSize, t.beginYear, t.beginMonth, t.beginDay, t.endYear, t.endMonth, t.endDay,
                   t.startHour, t.startMinute}) {
      w.u16le(v);
    }
    for (DWORD v : {t.minutesDuration, t.minutesInterval, t.flags, static_cast<DWORD>(t.triggerType)}) w.u32le(v);
    w.u16le(t.daysInterval);
    w.u16le(t.weeksInterval);
    w.u16le(t.daysOfTheWeek);
    w.u32le(t.daysMask);
    w.u16le(t.monthsMask);
  }
  return w.take();
}

bool DecodeWorkItem(std::span<const uint8_t> bytes, WorkItem& out) {
  if (bytes.size() > kMaxRecordBytes) return false;
  plat::ByteReader r(bytes);
  const uint8_t* magic = r.take(sizeof kMagic);
  if (!magic || std::memcmp(magic, kMagic, sizeof kMagic) != 0 || r.u16le() != kVersion) return false;
  WorkItem item;
  for (std::string* s : {&item.comment, &item.application, &item.parameters, &item.workingDirectory, &item.account}) {
    if (!GetText(r, *s)) return false;
  }
  item.priority = r.u32le();
  item.maxRunTime = r.u32le();
  item.flags = r.u32le();
  const uint8_t triggers = r.u8();
  if (triggers > 1) return false;
  if (triggers == 1) {
    TASK_TRIGGER t;
    for (WORD* v : {&t.cbTriggerSize, &t.beginYear, &t.beginMonth, &t.beginDay, &t.endYear, &t.endMonth, &t.endDay,
                    &t.startHour, &t.startMinute}) {
      *v = r.u16le();
    }
    t.minutesDuration = r.u32le();
    t.minutesInterval = r.u32le();
    t.flags = r.u32le();
    t.triggerType = static_cast<TASK_TRIGGER_TYPE>(r.u32le());
    t.daysInterval = r.u16le();
    t.weeksInterval = r.u16le();
    t.daysOfTheWeek = r.u16le();
    t.daysMask = r.u32le();
    t.monthsMask = r.u16le();
    if (!r.ok() || CheckTrigger(t) != S_OK) return false;
    item.trigger = t;
  }
  // Only the system account runs work items; a program is named by its full path.
  if (!r.atEnd() || !item.account.empty() || (!item.application.empty() && item.application[0] != '/')) return false;
  out = std::move(item);
  return true;
}

std::optional<std::filesystem::path> TasksFolder() {
  Fd tasks(OpenFolder(kTasksDir));
  Fd temp(OpenFolder(kTempDir));
  if (tasks.get() < 0 || temp.get() < 0) return std::nullopt;
  return plat::RootDir(kSchedulerDir, false) / kTasksDir;
}

HRESULT ReadWorkItem(const std::string& name, WorkItem& item) {
  if (!IsValidWorkItemName(name)) return E_INVALIDARG;
  Fd dir(OpenFolder(kTasksDir));
  if (dir.get() < 0) return E_FAIL;
  Fd fd(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    return errno == ENOENT ? SCHED_E_ITEM_NOT_FOUND : E_ACCESSDENIED;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !TrustedNode(st)) return E_ACCESSDENIED;
  if (st.st_size > static_cast<off_t>(kMaxRecordBytes)) return HResultFromWin32(ERROR_INVALID_DATA);
  std::vector<uint8_t> bytes(kMaxRecordBytes + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return E_FAIL;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return DecodeWorkItem(bytes, item) ? S_OK : HResultFromWin32(ERROR_INVALID_DATA);
}

HRESULT WriteWorkItem(const std::string& name, const WorkItem& item) {
  if (!IsValidWorkItemName(name)) return E_INVALIDARG;
  Fd dir(OpenFolder(kTasksDir));
  Fd temp(OpenFolder(kTempDir));
  if (dir.get() < 0 || temp.get() < 0) return E_FAIL;
  static std::atomic<uint64_t> counter{0};
  const std::string tmpName = "w" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  const std::vector<uint8_t> bytes = EncodeWorkItem(item);
  Fd fd(openat(temp.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return E_FAIL;
  size_t put = 0;
  bool ok = true;
  while (ok && put < bytes.size()) {
    const ssize_t n = write(fd.get(), bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) put += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd.get()) == 0;
  if (!ok || renameat(temp.get(), tmpName.c_str(), dir.get(), name.c_str()) != 0) {
    unlinkat(temp.get(), tmpName.c_str(), 0);
    return E_FAIL;
  }
  return S_OK;
}

HRESULT DeleteWorkItem(const std::string& name) {
  if (!IsValidWorkItemName(name)) return E_INVALIDARG;
  Fd dir(OpenFolder(kTasksDir));
  if (dir.get() < 0) return E_FAIL;
  if (unlinkat(dir.get(), name.c_str(), 0) == 0) return S_OK;
  return errno == ENOENT ? SCHED_E_ITEM_NOT_FOUND : E_ACCESSDENIED;
}

bool WorkItemExists(const std::string& name) {
  if (!IsValidWorkItemName(name)) return false;
  Fd dir(OpenFolder(kTasksDir));
  struct stat st {};
  return dir.get() >= 0 && fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> ListWorkItems() {
  std::vector<std::string> names;
  const int fd = OpenFolder(kTasksDir);
  if (fd < 0) return names;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return names;
  }
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    struct stat st {};
    if (IsValidWorkItemName(name) && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      names.push_back(name);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velmoran::scheduler
