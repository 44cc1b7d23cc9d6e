#include "platform/named/named.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "platform/kobj/object.h"
#if defined(__SANITIZE_THREAD__)
#define VELMORAN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORAN_TSAN 1
#endif
#endif
#ifdef VELMORAN_TSAN
#include <sanitizer/tsan_interface.h>
#endif
#include "platform/named/segment.h"

namespace plat {
namespace {

using named::Header;
using named::LockRobust;
using named::Params;
using named::Segment;
using named::SegKind;

timespec ToTimespec(uint64_t ms) {
  return timespec{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
}

uint64_t RealMonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Counts a single named wait as blocked on the test clock (the wait itself
// looks at the clock every few milliseconds).
class ClockPresence {
 public:
  explicit ClockPresence(uint64_t deadline) {
    if (deadline != kNoDeadline && detail::TestClockOn()) {
      m_waker = std::make_shared<Idle>();
      m_waker->m_deadline = deadline;
      detail::AddWaker(m_waker);
    }
  }
  ~ClockPresence() {
    if (m_waker) detail::RemoveWaker(m_waker.get());
  }

 private:
  struct Idle final : detail::ClockWaker {
    void Wake() override {}
  };
  std::shared_ptr<Idle> m_waker;
};

class NamedBase : public kobj::Object {
 public:
  NamedBase(kobj::Kind kind, std::shared_ptr<Segment> seg) : Object(kind), m_seg(std::move(seg)) {}
  bool Shared() const override { return true; }
  std::string SharedKey() const override { return m_seg->fileName(); }
  Header* h() const { return m_seg->header(); }
  const std::shared_ptr<Segment>& segment() const { return m_seg; }

 private:
  std::shared_ptr<Segment> m_seg;
};

class NamedEvent final : public NamedBase {
 public:
  using NamedBase::NamedBase;
  void LockState() override { LockRobust(&h()->guard); }
  void UnlockState() override { pthread_mutex_unlock(&h()->guard); }
  bool TryAcquireLocked(DWORD, bool*) override {
    if (h()->state == 0) return false;
    if (h()->manual == 0) h()->state = 0;
    return true;
  }
  void UndoAcquireLocked(DWORD, bool) override { h()->state = 1; }
  bool SetSignal(bool on) override {
    LockState();
    h()->state = on ? 1 : 0;
    if (on) pthread_cond_broadcast(&h()->cond);
    UnlockState();
    return true;
  }
  DWORD WaitAlone(uint64_t deadline) override {
    ClockPresence presence(deadline);
    LockState();
    for (;;) {
      bool ab = false;
      if (TryAcquireLocked(0, &ab)) break;
      if (deadline != kNoDeadline && TickCount64() >= deadline) {
        UnlockState();
        return WAIT_TIMEOUT;
      }
      int r;
      if (deadline == kNoDeadline) {
        r = pthread_cond_wait(&h()->cond, &h()->guard);
      } else {
        // On a test clock, look at it every few real milliseconds.
        uint64_t until = detail::TestClockOn() ? RealMonotonicMs() + kobj::kSharedPollMs : deadline;
        timespec ts = ToTimespec(until);
        r = pthread_cond_timedwait(&h()->cond, &h()->guard, &ts);
      }
      if (r == EOWNERDEAD) pthread_mutex_consistent(&h()->guard);
    }
    UnlockState();
    return WAIT_OBJECT_0;
  }
};

class NamedMutex final : public NamedBase {
 public:
  using NamedBase::NamedBase;
  // Ownership is the robust mutex itself: nothing to lock around it.
  void LockState() override {}
  void UnlockState() override {}
  bool TryAcquireLocked(DWORD tid, bool* abandoned) override {
    return Took(pthread_mutex_trylock(&h()->owned), tid, abandoned);
  }
  void UndoAcquireLocked(DWORD, bool abandoned) override {
    if (m_recursion.fetch_sub(1) == 1) {
      m_owner.store(0);
      if (abandoned) h()->abandonedPending = 1;
    }
    pthread_mutex_unlock(&h()->owned);
  }
  bool ReleaseOwned(DWORD tid) override {
    if (m_owner.load() != tid) return false;
    int32_t before = m_recursion.load();
    m_recursion.store(before - 1);
    if (before == 1) m_owner.store(0);  // before the unlock: the next owner writes these
    if (pthread_mutex_unlock(&h()->owned) != 0) {
      // Not really ours (a reused id of an owner that ended): leave it be.
      m_recursion.store(before);
      m_owner.store(tid);
      return false;
    }
    return true;
  }
  DWORD WaitAlone(uint64_t deadline) override {
    ClockPresence presence(deadline);
    DWORD tid = CurrentThreadId();
    bool ab = false;
    for (;;) {
      int r;
      if (deadline == kNoDeadline) {
        r = pthread_mutex_lock(&h()->owned);
      } else if (detail::TestClockOn()) {
        r = pthread_mutex_trylock(&h()->owned);
        if (r == EBUSY) {
          if (TickCount64() >= deadline) return WAIT_TIMEOUT;
          timespec ts = ToTimespec(kobj::kSharedPollMs);
          nanosleep(&ts, nullptr);
          continue;
        }
      } else {
        // The lock waits on the real-time clock: aim at the same moment.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t left = RemainingMs(deadline);
        uint64_t ns = static_cast<uint64_t>(now.tv_nsec) + (left % 1000) * 1000000u;
        timespec ts{now.tv_sec + static_cast<time_t>(left / 1000 + ns / 1000000000u),
                    static_cast<long>(ns % 1000000000u)};
        r = pthread_mutex_timedlock(&h()->owned, &ts);
#ifdef VELMORAN_TSAN
        // The sanitizer's timed lock records only a plain success as a lock.
        if (r == EOWNERDEAD) {
          __tsan_mutex_pre_lock(&h()->owned, __tsan_mutex_try_lock);
          __tsan_mutex_post_lock(&h()->owned, __tsan_mutex_try_lock, 0);
        }
#endif
        if (r == ETIMEDOUT) {
          if (TickCount64() >= deadline) return WAIT_TIMEOUT;
          continue;
        }
      }
      if (Took(r, tid, &ab)) return ab ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
      if (r != EBUSY && r != ETIMEDOUT && r != EAGAIN) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
    }
  }

  // After the robust mutex was locked (r = 0) or found owner-dead.
  bool Took(int r, DWORD tid, bool* abandoned) {
    if (r == EOWNERDEAD) {
      pthread_mutex_consistent(&h()->owned);
      *abandoned = true;
      h()->abandonedPending = 0;
      m_owner.store(tid);
      m_recursion.store(1);
      return true;
    }
    if (r != 0) return false;
    if (m_owner.load() == tid) {
      m_recursion.fetch_add(1);
      return true;
    }
    m_owner.store(tid);
    m_recursion.store(1);
    if (h()->abandonedPending != 0) {
      h()->abandonedPending = 0;
      *abandoned = true;
    }
    return true;
  }

 private:
  std::atomic<DWORD> m_owner{0};
  std::atomic<int32_t> m_recursion{0};
};

class NamedMapping final : public NamedBase {
 public:
  using NamedBase::NamedBase;
  bool Waitable() const override { return false; }
  bool TryAcquireLocked(DWORD, bool*) override { return false; }
  void UndoAcquireLocked(DWORD, bool) override {}
};

// This process's objects by shared-memory name, so that every handle of one
// name here reaches one object (as a wait-all needs). A name being opened
// is in g_opening: its segment is opened outside the lock (a section's
// creation maps memory, and opening another process's object may wait for
// its creator), and other threads wanting that name wait for the result.
// Entries of closed objects are swept once the map has doubled since the
// last sweep, so a process that makes a section per scan stays bounded.
std::mutex g_cacheMutex;
std::condition_variable g_cacheOpened;
std::map<std::string, std::weak_ptr<kobj::Object>> g_cache;
std::set<std::string> g_opening;
size_t g_cacheSwept = 0;

void SweepCacheLocked() {
  if (g_cache.size() < 64 || g_cache.size() < 2 * g_cacheSwept) return;
  std::erase_if(g_cache, [](const auto& entry) { return entry.second.expired(); });
  g_cacheSwept = g_cache.size();
}

// Views by address; each keeps its segment mapped.
std::mutex g_viewMutex;
std::multimap<void*, std::shared_ptr<Segment>> g_views;

kobj::Kind KindOf(SegKind k) {
  switch (k) {
    case SegKind::Event:
      return kobj::Kind::Event;
    case SegKind::Mutex:
      return kobj::Kind::Mutex;
    case SegKind::Mapping:
      break;
  }
  return kobj::Kind::FileMapping;
}

std::shared_ptr<kobj::Object> MakeObject(SegKind kind, std::shared_ptr<Segment> seg) {
  switch (kind) {
    case SegKind::Event:
      return std::make_shared<NamedEvent>(kobj::Kind::Event, std::move(seg));
    case SegKind::Mutex:
      return std::make_shared<NamedMutex>(kobj::Kind::Mutex, std::move(seg));
    case SegKind::Mapping:
      break;
  }
  return std::make_shared<NamedMapping>(kobj::Kind::FileMapping, std::move(seg));
}

Handle OpenOrCreate(std::string_view name, const Params& p, bool create, bool takeOwnership) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string key = named::ObjectFileName(name);
  std::shared_ptr<kobj::Object> obj;
  bool created = false;
  {
    std::unique_lock<std::mutex> g(g_cacheMutex);
    for (;;) {
      auto it = g_cache.find(key);
      if (it != g_cache.end()) obj = it->second.lock();
      if (obj || !g_opening.contains(key)) break;
      g_cacheOpened.wait(g);
    }
    if (obj && obj->kind() != KindOf(p.kind)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (!obj) g_opening.insert(key);
  }
  if (!obj) {
    DWORD error = 0;
    auto seg = Segment::Open(name, p, create, &created, &error);
    if (seg) obj = MakeObject(p.kind, std::shared_ptr<Segment>(std::move(seg)));
    {
      std::lock_guard<std::mutex> g(g_cacheMutex);
      g_opening.erase(key);
      if (obj) {
        g_cache[key] = obj;
        SweepCacheLocked();
      }
    }
    g_cacheOpened.notify_all();
    if (!obj) {
      SetLastError(error);
      return nullptr;
    }
  }
  if (created && takeOwnership) {
    bool ab = false;
    obj->TryAcquireLocked(CurrentThreadId(), &ab);
  }
  Handle h = kobj::InsertHandle(obj);
  if (h != nullptr) SetLastError(created ? 0 : static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  return h;
}

std::string LockFileName(std::string_view name) { return named::ObjectFileName(name) + ".lock"; }

// Opens this account's lock file `name` (made when `create`): -1 with errno
// when it cannot, or (EACCES) when the file is not this account's alone.
int OpenLockFile(std::string_view name, bool create) {
  int fd = -1, error = EACCES;
  {
    const named::Place place(geteuid(), create);
    if (place.open()) {
      fd = openat(place.fd(), LockFileName(name).c_str(),
                  O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
      error = errno;
    }
  }
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0)) {
    close(fd);
    fd = -1;
    error = EACCES;
  }
  errno = error;
  return fd;
}

}  // namespace

Handle CreateNamedEvent(std::string_view name, bool manualReset, bool initialState) {
  Params p{SegKind::Event, manualReset, initialState, 0};
  return OpenOrCreate(name, p, true, false);
}

Handle CreateNamedMutex(std::string_view name, bool initialOwner) {
  Params p{SegKind::Mutex, false, false, 0};
  return OpenOrCreate(name, p, true, initialOwner);
}

Handle OpenNamedEvent(std::string_view name) { return OpenOrCreate(name, Params{SegKind::Event}, false, false); }

Handle OpenNamedMutex(std::string_view name) { return OpenOrCreate(name, Params{SegKind::Mutex}, false, false); }

Handle CreateFileMapping(std::string_view name, uint64_t size) {
  if (name.empty()) {
    DWORD error = 0;
    auto seg = Segment::Anonymous(size, &error);
    if (!seg) {
      SetLastError(error);
      return nullptr;
    }
    return kobj::InsertHandle(MakeObject(SegKind::Mapping, std::shared_ptr<Segment>(std::move(seg))));
  }
  Params p{SegKind::Mapping, false, false, size};
  return OpenOrCreate(name, p, true, false);
}

Handle OpenFileMapping(std::string_view name) { return OpenOrCreate(name, Params{SegKind::Mapping}, false, false); }

void* MapViewOfFile(Handle mapping, uint64_t* size) {
  auto obj = kobj::LookupHandle(mapping);
  if (!obj || obj->kind() != kobj::Kind::FileMapping) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto& seg = static_cast<NamedMapping&>(*obj).segment();
  uint8_t* data = seg->data();
  if (data == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (size != nullptr) *size = seg->size();
  std::lock_guard<std::mutex> g(g_viewMutex);
  g_views.emplace(data, seg);
  return data;
}

namespace {

std::shared_ptr<Segment> MappingSegment(Handle mapping) {
  auto obj = kobj::LookupHandle(mapping);
  if (!obj || obj->kind() != kobj::Kind::FileMapping) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<NamedMapping&>(*obj).segment();
}

bool CopyDone(bool done) {
  if (!done) SetLastError(ERROR_INVALID_PARAMETER);
  return done;
}

}  // namespace

bool WriteFileMapping(Handle mapping, uint64_t offset, const void* data, size_t size) {
  auto seg = MappingSegment(mapping);
  return seg != nullptr && CopyDone(seg->WriteAt(offset, data, size));
}

bool ReadFileMapping(Handle mapping, uint64_t offset, void* data, size_t size) {
  auto seg = MappingSegment(mapping);
  return seg != nullptr && CopyDone(seg->ReadAt(offset, data, size));
}

bool UnmapViewOfFile(void* view) {
  std::shared_ptr<Segment> dropped;
  std::lock_guard<std::mutex> g(g_viewMutex);
  auto it = g_views.find(view);
  if (it == g_views.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  dropped = std::move(it->second);
  g_views.erase(it);
  return true;
}

LockFile::~LockFile() { Release(); }

bool LockFile::TryHold(std::string_view name) {
  if (m_fd >= 0) return false;
  const int fd = OpenLockFile(name, true);
  if (fd < 0) {
    SetLastError(errno == ENOSPC || errno == EDQUOT ? ERROR_DISK_FULL : ERROR_ACCESS_DENIED);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

bool LockFile::Hold(std::string_view name, DWORD milliseconds) {
  uint64_t deadline = DeadlineAfter(milliseconds);
  for (;;) {
    if (TryHold(name)) return true;
    if (m_fd >= 0 || TickCount64() >= deadline) return false;
    SleepMs(static_cast<uint32_t>(std::min<uint64_t>(10, RemainingMs(deadline))));
  }
}

void LockFile::Release() {
  if (m_fd < 0) return;
  close(m_fd);  // closing drops the lock
  m_fd = -1;
}

bool LockFile::IsHeld(std::string_view name) {
  const int fd = OpenLockFile(name, false);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

}  // namespace plat
