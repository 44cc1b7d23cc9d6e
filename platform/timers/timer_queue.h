#pragma once
// Timer queues on the process clock. One scheduler thread serves the timers
// of every queue; callbacks run on a pool of callback threads, never on the
// scheduler, so a slow callback delays no other timer. A timer never runs its
// callback twice at once: a firing that falls due while the previous one still
// runs is made right after it returns (several such firings count as one).
#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

class TimerQueue {
 public:
  using Callback = std::function<void()>;
  using TimerId = uint64_t;  // 0 is never a timer

  TimerQueue();
  // Cancels every timer of the queue and waits for running callbacks (unless
  // called from one of them).
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // First firing `dueMs` from now, then every `periodMs` (0: once).
  TimerId Add(uint32_t dueMs, uint32_t periodMs, Callback callback);
  // New due time and period for a timer that still exists.
  bool Change(TimerId id, uint32_t dueMs, uint32_t periodMs);
  // Removes the timer; with `wait`, also waits until a running callback of
  // it has returned (not when called from that callback). False when unknown.
  bool Cancel(TimerId id, bool wait);
  void CancelAll(bool wait);
  size_t Count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> m_impl;
};

}  // namespace plat
