#include "platform/timers/timer_queue.h"

#include <deque>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "platform/timers/clock.h"

namespace plat {
namespace {

struct Timer {
  TimerQueue::TimerId id = 0;
  const void* queue = nullptr;
  uint64_t due = 0;
  uint32_t period = 0;
  TimerQueue::Callback callback;
  bool scheduled = false;  // has an entry in the due set
  bool running = false;
  bool pending = false;  // fell due again while running
  bool gone = false;     // cancelled or a finished one-shot
  std::thread::id runner;
};

// The process-wide scheduler: the timers of all queues, the scheduler thread
// and the callback threads. Everything is guarded by one mutex; callbacks
// run without it.
class Scheduler {
 public:
  static Scheduler& Get() {
    static Scheduler* s = new Scheduler();  // threads outlive static destruction
    return *s;
  }

  TimerQueue::TimerId Add(const void* queue, uint32_t dueMs, uint32_t periodMs, TimerQueue::Callback cb) {
    auto t = std::make_shared<Timer>();
    std::lock_guard<std::mutex> g(m_mutex);
    t->id = ++m_lastId;
    t->queue = queue;
    t->period = periodMs;
    t->callback = std::move(cb);
    m_timers[t->id] = t;
    ScheduleLocked(*t, DeadlineAfter(dueMs));
    return t->id;
  }

  bool Change(const void* queue, TimerQueue::TimerId id, uint32_t dueMs, uint32_t periodMs) {
    std::lock_guard<std::mutex> g(m_mutex);
    auto t = FindLocked(queue, id);
    if (!t) return false;
    UnscheduleLocked(*t);
    t->period = periodMs;
    t->pending = false;
    ScheduleLocked(*t, DeadlineAfter(dueMs));
    return true;
  }

  bool Cancel(const void* queue, TimerQueue::TimerId id, bool wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto t = FindLocked(queue, id);
    if (!t) return false;
    RemoveLocked(*t);
    if (wait) WaitIdleLocked(lock, *t);
    return true;
  }

  void CancelAll(const void* queue, bool wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Timer>> mine;
    for (auto& [id, t] : m_timers) {
      if (t->queue == queue) mine.push_back(t);
    }
    for (auto& t : mine) RemoveLocked(*t);
    if (wait) {
      for (auto& t : mine) WaitIdleLocked(lock, *t);
    }
  }

  size_t Count(const void* queue) {
    std::lock_guard<std::mutex> g(m_mutex);
    size_t n = 0;
    for (auto& [id, t] : m_timers) n += (t->queue == queue && !t->gone) ? 1 : 0;
    return n;
  }

 private:
  std::shared_ptr<Timer> FindLocked(const void* queue, TimerQueue::TimerId id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end() || it->second->queue != queue || it->second->gone) return nullptr;
    return it->second;
  }

  void ScheduleLocked(Timer& t, uint64_t due) {
    t.due = due;
    t.scheduled = true;
    m_due.emplace(due, t.id);
    ++m_generation;
    if (!m_schedulerStarted) {
      m_schedulerStarted = true;
      std::thread([this] { SchedulerLoop(); }).detach();
    }
    m_wake.notify_one();
  }

  void UnscheduleLocked(Timer& t) {
    if (t.scheduled) {
      m_due.erase({t.due, t.id});
      ++m_generation;  // the scheduler looks at its next deadline again
      m_wake.notify_one();
    }
    t.scheduled = false;
  }

  void RemoveLocked(Timer& t) {
    UnscheduleLocked(t);
    t.gone = true;
    t.pending = false;
    if (!t.running) m_timers.erase(t.id);
  }

  void WaitIdleLocked(std::unique_lock<std::mutex>& lock, Timer& t) {
    if (t.runner == std::this_thread::get_id()) return;  // cancelled from its own callback
    m_idle.wait(lock, [&] { return !t.running; });
  }

  void SchedulerLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      uint64_t now = TickCount64();
      while (!m_due.empty() && m_due.begin()->first <= now) {
        auto id = m_due.begin()->second;
        m_due.erase(m_due.begin());
        auto t = m_timers[id];
        t->scheduled = false;
        if (t->running) {
          t->pending = true;
        } else {
          DispatchLocked(t);
        }
        if (t->period != 0) {
          uint64_t next = t->due + t->period;
          if (next <= now) next += ((now - next) / t->period + 1) * t->period;  // skip missed periods
          t->due = next;
          t->scheduled = true;
          m_due.emplace(next, id);
        }
      }
      uint64_t next = m_due.empty() ? kNoDeadline : m_due.begin()->first;
      uint64_t gen = m_generation;
      WaitUntil(lock, m_wake, next, [&] { return m_generation != gen; });
    }
  }

  void DispatchLocked(const std::shared_ptr<Timer>& t) {
    t->running = true;
    m_tasks.push_back(t);
    if (m_tasks.size() > m_idleWorkers) {
      ++m_idleWorkers;  // counted idle until it takes its first task
      std::thread([this] { WorkerLoop(); }).detach();
    }
    m_work.notify_one();
  }

  void WorkerLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_work.wait(lock, [&] { return !m_tasks.empty(); });
      auto t = m_tasks.front();
      m_tasks.pop_front();
      --m_idleWorkers;
      while (!t->gone) {
        t->runner = std::this_thread::get_id();
        auto cb = t->callback;
        lock.unlock();
        try {
          cb();
        } catch (...) {
          // A timer routine's failure ends that firing only.
        }
        lock.lock();
        t->runner = std::thread::id();
        if (!t->pending) break;
        t->pending = false;
      }
      t->running = false;
      if (t->period == 0 && !t->scheduled) t->gone = true;  // a one-shot that has fired
      if (t->gone) m_timers.erase(t->id);
      m_idle.notify_all();
      ++m_idleWorkers;
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;  // scheduler: timers changed
  std::condition_variable m_work;  // callback threads: a task is queued
  std::condition_variable m_idle;  // a callback returned
  std::map<TimerQueue::TimerId, std::shared_ptr<Timer>> m_timers;
  std::set<std::pair<uint64_t, TimerQueue::TimerId>> m_due;
  std::deque<std::shared_ptr<Timer>> m_tasks;
  TimerQueue::TimerId m_lastId = 0;
  uint64_t m_generation = 0;
  bool m_schedulerStarted = false;
  size_t m_idleWorkers = 0;
};

}  // namespace

struct TimerQueue::Impl {};

TimerQueue::TimerQueue() : m_impl(std::make_shared<Impl>()) {}

TimerQueue::~TimerQueue() { CancelAll(true); }

TimerQueue::TimerId TimerQueue::Add(uint32_t dueMs, uint32_t periodMs, Callback callback) {
  return Scheduler::Get().Add(m_impl.get(), dueMs, periodMs, std::move(callback));
}

bool TimerQueue::Change(TimerId id, uint32_t dueMs, uint32_t periodMs) {
  return Scheduler::Get().Change(m_impl.get(), id, dueMs, periodMs);
}

bool TimerQueue::Cancel(TimerId id, bool wait) { return Scheduler::Get().Cancel(m_impl.get(), id, wait); }

void TimerQueue::CancelAll(bool wait) { Scheduler::Get().CancelAll(m_impl.get(), wait); }

size_t TimerQueue::Count() const { return Scheduler::Get().Count(m_impl.get()); }

}  // namespace plat
