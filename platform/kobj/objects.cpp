// Local events, mutexes, semaphores, threads and waitable timers.
#include <algorithm>
#include <thread>

#include "platform/kobj/object.h"
#include "platform/timers/timer_queue.h"

namespace plat {
namespace {

constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;

class EventObject final : public kobj::Object {
 public:
  EventObject(bool manual, bool state) : Object(kobj::Kind::Event), m_manual(manual), m_state(state) {}
  bool TryAcquireLocked(DWORD, bool*) override {
    if (!m_state) return false;
    if (!m_manual) m_state = false;
    return true;
  }
  void UndoAcquireLocked(DWORD, bool) override { m_state = true; }
  bool SetSignal(bool on) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_state = on;
    if (on) WakeWaitersLocked();
    return true;
  }

 private:
  bool m_manual;
  bool m_state;
};

class MutexObject;

// The mutexes a thread owns, released as abandoned when the thread ends.
struct OwnedMutexes {
  std::vector<std::weak_ptr<MutexObject>> list;
  ~OwnedMutexes();
};
thread_local OwnedMutexes t_owned;

class MutexObject final : public kobj::Object {
 public:
  MutexObject() : Object(kobj::Kind::Mutex) {}

  bool TryAcquireLocked(DWORD tid, bool* abandoned) override {
    if (m_owner == tid) {
      if (m_recursion == 0x7FFFFFFF) return false;
      ++m_recursion;
      return true;
    }
    if (m_owner != 0) return false;
    m_owner = tid;
    m_recursion = 1;
    *abandoned = m_abandoned;
    m_abandoned = false;
    t_owned.list.push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
    return true;
  }

  void UndoAcquireLocked(DWORD, bool abandoned) override {
    if (--m_recursion == 0) {
      m_owner = 0;
      m_abandoned = abandoned;
      Forget();
    }
  }

  bool ReleaseOwned(DWORD tid) override {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_owner != tid) return false;
    if (--m_recursion == 0) {
      m_owner = 0;
      Forget();
      WakeWaitersLocked();
    }
    return true;
  }

  // The owning thread ends.
  void Abandon(DWORD tid) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_owner != tid) return;
    m_owner = 0;
    m_recursion = 0;
    m_abandoned = true;
    WakeWaitersLocked();
  }

 private:
  void Forget() {
    auto& l = t_owned.list;
    l.erase(std::remove_if(l.begin(), l.end(),
                           [&](const std::weak_ptr<MutexObject>& w) {
                             auto p = w.lock();
                             return !p || p.get() == this;
                           }),
            l.end());
  }

  DWORD m_owner = 0;
  LONG m_recursion = 0;
  bool m_abandoned = false;
};

OwnedMutexes::~OwnedMutexes() {
  DWORD tid = CurrentThreadId();
  auto owned = std::move(list);
  for (auto& w : owned) {
    if (auto m = w.lock()) m->Abandon(tid);
  }
}

class SemaphoreObject final : public kobj::Object {
 public:
  SemaphoreObject(LONG count, LONG max) : Object(kobj::Kind::Semaphore), m_count(count), m_max(max) {}
  bool TryAcquireLocked(DWORD, bool*) override {
    if (m_count == 0) return false;
    --m_count;
    return true;
  }
  void UndoAcquireLocked(DWORD, bool) override { ++m_count; }
  bool Release(LONG n, LONG* previous) {
    std::lock_guard<std::mutex> g(m_lock);
    if (n <= 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (n > m_max - m_count) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return false;
    }
    if (previous != nullptr) *previous = m_count;
    m_count += n;
    WakeWaitersLocked();
    return true;
  }

 private:
  LONG m_count;
  LONG m_max;
};

class ThreadObject final : public kobj::Object {
 public:
  ThreadObject() : Object(kobj::Kind::Thread) {}
  bool TryAcquireLocked(DWORD, bool*) override { return m_done; }
  void UndoAcquireLocked(DWORD, bool) override {}

  void SetId(DWORD tid) {
    std::lock_guard<std::mutex> g(m_lock);
    m_tid = tid;
    m_idKnown.notify_all();
  }
  DWORD WaitId() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_idKnown.wait(lock, [&] { return m_tid != 0; });
    return m_tid;
  }
  void Finish(DWORD code) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_terminated) return;
    m_done = true;
    m_exitCode = code;
    WakeWaitersLocked();
  }
  void Terminate(DWORD code) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_done) return;
    m_terminated = true;
    m_done = true;
    m_exitCode = code;
    WakeWaitersLocked();
  }
  DWORD ExitCode() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_done ? m_exitCode : STILL_ACTIVE;
  }
  bool Terminated() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_terminated;
  }

 private:
  std::condition_variable m_idKnown;
  DWORD m_tid = 0;
  bool m_done = false;
  bool m_terminated = false;
  DWORD m_exitCode = STILL_ACTIVE;
};

TimerQueue& WaitableTimerQueue() {
  static TimerQueue* q = new TimerQueue();
  return *q;
}

class TimerObject final : public kobj::Object {
 public:
  explicit TimerObject(bool manual) : Object(kobj::Kind::Timer), m_manual(manual) {}
  ~TimerObject() override {
    if (m_timer != 0) WaitableTimerQueue().Cancel(m_timer, false);
  }
  bool TryAcquireLocked(DWORD, bool*) override {
    if (!m_state) return false;
    if (!m_manual) m_state = false;
    return true;
  }
  void UndoAcquireLocked(DWORD, bool) override { m_state = true; }

  void Set(uint32_t dueMs, uint32_t periodMs) {
    TimerQueue::TimerId old;
    uint64_t gen;
    {
      std::lock_guard<std::mutex> g(m_lock);
      old = m_timer;
      m_timer = 0;
      m_state = false;
      gen = ++m_generation;
    }
    if (old != 0) WaitableTimerQueue().Cancel(old, false);
    std::weak_ptr<TimerObject> weak = std::static_pointer_cast<TimerObject>(shared_from_this());
    auto id = WaitableTimerQueue().Add(dueMs, periodMs, [weak, gen] {
      if (auto self = weak.lock()) self->Fire(gen);
    });
    std::lock_guard<std::mutex> g(m_lock);
    if (m_generation == gen) {
      m_timer = id;
    } else {
      WaitableTimerQueue().Cancel(id, false);  // set or cancelled again meanwhile
    }
  }

  void Cancel() {
    TimerQueue::TimerId old;
    {
      std::lock_guard<std::mutex> g(m_lock);
      old = m_timer;
      m_timer = 0;
      ++m_generation;
    }
    if (old != 0) WaitableTimerQueue().Cancel(old, false);
  }

 private:
  void Fire(uint64_t gen) {
    std::lock_guard<std::mutex> g(m_lock);
    if (gen != m_generation) return;
    m_state = true;
    WakeWaitersLocked();
  }

  bool m_manual;
  bool m_state = false;
  uint64_t m_generation = 0;
  TimerQueue::TimerId m_timer = 0;
};

template <class T>
std::shared_ptr<T> As(Handle h, kobj::Kind kind) {
  auto o = kobj::LookupHandle(h);
  if (!o || o->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::dynamic_pointer_cast<T>(o);
}

}  // namespace

Handle CreateEvent(bool manualReset, bool initialState) {
  return kobj::InsertHandle(std::make_shared<EventObject>(manualReset, initialState));
}

bool SetEvent(Handle event) {
  auto e = As<kobj::Object>(event, kobj::Kind::Event);
  return e && e->SetSignal(true);
}

bool ResetEvent(Handle event) {
  auto e = As<kobj::Object>(event, kobj::Kind::Event);
  return e && e->SetSignal(false);
}

Handle CreateMutex(bool initialOwner) {
  auto m = std::make_shared<MutexObject>();
  if (initialOwner) {
    bool ab = false;
    m->LockState();
    m->TryAcquireLocked(CurrentThreadId(), &ab);
    m->UnlockState();
  }
  return kobj::InsertHandle(std::move(m));
}

bool ReleaseMutex(Handle mutex) {
  auto m = As<kobj::Object>(mutex, kobj::Kind::Mutex);
  if (!m) return false;
  if (!m->ReleaseOwned(CurrentThreadId())) {
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }
  return true;
}

Handle CreateSemaphore(LONG initialCount, LONG maximumCount) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return kobj::InsertHandle(std::make_shared<SemaphoreObject>(initialCount, maximumCount));
}

bool ReleaseSemaphore(Handle semaphore, LONG releaseCount, LONG* previousCount) {
  auto s = As<SemaphoreObject>(semaphore, kobj::Kind::Semaphore);
  return s && s->Release(releaseCount, previousCount);
}

Handle CreateThread(std::function<DWORD()> body, DWORD* threadId) {
  if (!body) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto obj = std::make_shared<ThreadObject>();
  Handle h = kobj::InsertHandle(obj);
  if (h == nullptr) return nullptr;
  try {
    std::thread([obj, body = std::move(body)]() mutable {
      obj->SetId(CurrentThreadId());
      DWORD code = body();
      body = nullptr;  // the body's captures end before the handle signals
      obj->Finish(code);
    }).detach();
  } catch (const std::system_error&) {
    CloseHandle(h);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (threadId != nullptr) *threadId = obj->WaitId();
  return h;
}

bool GetExitCodeThread(Handle thread, DWORD* exitCode) {
  auto t = As<ThreadObject>(thread, kobj::Kind::Thread);
  if (!t || exitCode == nullptr) return false;
  *exitCode = t->ExitCode();
  return true;
}

DWORD GetThreadId(Handle thread) {
  auto t = As<ThreadObject>(thread, kobj::Kind::Thread);
  return t ? t->WaitId() : 0;
}

bool TerminateThread(Handle thread, DWORD exitCode) {
  auto t = As<ThreadObject>(thread, kobj::Kind::Thread);
  if (!t) return false;
  t->Terminate(exitCode);
  return true;
}

bool IsThreadTerminated(Handle thread) {
  auto t = As<ThreadObject>(thread, kobj::Kind::Thread);
  return t && t->Terminated();
}

Handle CreateWaitableTimer(bool manualReset) { return kobj::InsertHandle(std::make_shared<TimerObject>(manualReset)); }

bool SetWaitableTimer(Handle timer, uint32_t dueMs, uint32_t periodMs) {
  auto t = As<TimerObject>(timer, kobj::Kind::Timer);
  if (!t) return false;
  t->Set(dueMs, periodMs);
  return true;
}

bool CancelWaitableTimer(Handle timer) {
  auto t = As<TimerObject>(timer, kobj::Kind::Timer);
  if (!t) return false;
  t->Cancel();
  return true;
}

}  // namespace plat
