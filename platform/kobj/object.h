#pragma once
// The object model behind plat::Handle, for code that adds kinds of objects
// (platform/named). Users of handles include platform/kobj/kobj.h only.
//
// Every waitable object keeps its state behind its own lock. A wait locks the
// objects it looks at, takes the first signalled one (wait-any) or all of
// them (wait-all, undoing partial takes), and otherwise registers its wait
// block with each local object and sleeps on it; a local object pokes the
// registered wait blocks when it becomes signalled. Objects whose state is
// shared with other processes (Shared()) cannot poke this process's waiters:
// a multiple wait polls them every kSharedPollMs, and a single wait uses the
// object's own blocking wait (WaitAlone).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kobj/kobj.h"
#include "platform/timers/clock.h"

namespace plat::kobj {

constexpr uint32_t kSharedPollMs = 5;

enum class Kind { Event, Mutex, Semaphore, Thread, Timer, FileMapping, Other };

// One waiting thread's wake-up: poked by objects, woken by the test clock.
class WaitBlock final : public detail::ClockWaker {
 public:
  void Poke();
  void Wake() override;
  void ClearPoke();
  // Sleeps until poked, the deadline passes on the clock, or (pollMs > 0)
  // that many real milliseconds pass.
  void Sleep(uint64_t deadline, uint32_t pollMs);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_poked = false;
};

class Object : public std::enable_shared_from_this<Object> {
 public:
  explicit Object(Kind kind) : m_kind(kind) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Kind kind() const { return m_kind; }
  virtual bool Waitable() const { return true; }
  virtual bool Shared() const { return false; }
  // Lock order among shared objects of several processes (e.g. their name).
  virtual std::string SharedKey() const { return std::string(); }

  virtual void LockState() { m_lock.lock(); }
  virtual void UnlockState() { m_lock.unlock(); }
  // With the state locked: takes the object when it is signalled for thread
  // `tid` (resets an auto-reset event, counts a semaphore down, owns a mutex).
  // `abandoned` tells that a mutex was taken from an owner that ended.
  virtual bool TryAcquireLocked(DWORD tid, bool* abandoned) = 0;
  // With the state locked: undoes a TryAcquireLocked of the same thread
  // (a wait-all that could not take everything).
  virtual void UndoAcquireLocked(DWORD tid, bool abandoned) = 0;
  // A single wait on a shared object (blocking efficiently on its own).
  virtual DWORD WaitAlone(uint64_t deadline);
  // Events: set (true) or reset (false).
  virtual bool SetSignal(bool on) {
    (void)on;
    return false;
  }
  // Mutexes: a release by thread `tid`; false unless it owns the mutex.
  virtual bool ReleaseOwned(DWORD tid) {
    (void)tid;
    return false;
  }

  // With the state locked.
  void AddWaiterLocked(const std::shared_ptr<WaitBlock>& waiter) { m_waiters.push_back(waiter); }
  void RemoveWaiterLocked(const WaitBlock* waiter);

 protected:
  // With the state locked: wakes every registered waiter to look again.
  void WakeWaitersLocked();
  std::mutex m_lock;

 private:
  Kind m_kind;
  std::vector<std::shared_ptr<WaitBlock>> m_waiters;
};

// A new handle for `object` (null when the table is full: ERROR_NOT_ENOUGH_MEMORY).
Handle InsertHandle(std::shared_ptr<Object> object);
// The object of a handle, null (ERROR_INVALID_HANDLE) for a bad one.
std::shared_ptr<Object> LookupHandle(Handle handle);

}  // namespace plat::kobj
