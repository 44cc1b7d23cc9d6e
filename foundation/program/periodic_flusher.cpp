#include "foundation/program/periodic_flusher.h"

#include <exception>
#include <system_error>
#include <utility>

#include "foundation/trace/trace.h"
#include "platform/timers/clock.h"

namespace velmoran::program {

PeriodicFlusher::PeriodicFlusher(PeriodicFlusherOptions options) : m_options(std::move(options)) {}

PeriodicFlusher::~PeriodicFlusher() { stop(); }

bool PeriodicFlusher::start() {
  std::lock_guard<std::mutex> control(m_control);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_thread.joinable() && !m_stop) return true;
  }
  // Stopped, or asked to stop by a bound that passed: it ends on its own.
  if (m_thread.joinable()) m_thread.join();
  std::lock_guard<std::mutex> lock(m_lock);
  m_stop = false;
  m_flushNow = false;
  m_ended = false;
  try {
    m_thread = std::thread(&PeriodicFlusher::run, this);
  } catch (const std::system_error& e) {
    m_ended = true;
    NVTRACE(m_options.traceModule, TRACE_ERROR, 1, "Couldn't run stats handler. Error: %d\n", e.code().value());
    return false;
  }
  return true;
}

void PeriodicFlusher::flushNow() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_stop) return;
  m_flushNow = true;
  m_changed.notify_all();
}

bool PeriodicFlusher::stop(uint32_t waitMs) {
  std::lock_guard<std::mutex> control(m_control);
  {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_thread.joinable()) return true;
    m_stop = true;
    m_changed.notify_all();
    if (waitMs != kNoLimit && !plat::WaitFor(lock, m_changed, waitMs, [this] { return m_ended; })) return false;
  }
  m_thread.join();
  return true;
}

bool PeriodicFlusher::running() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_thread.joinable() && !m_stop;
}

bool PeriodicFlusher::stopping() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_stop;
}

void PeriodicFlusher::pass(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    NVTRACE(m_options.traceModule, TRACE_ERROR, 1, "Unhandled exception in stats handler: %s\n", e.what());
  } catch (...) {
    NVTRACE(m_options.traceModule, TRACE_ERROR, 1, "Unhandled exception in stats handler\n");
  }
}

void PeriodicFlusher::run() {
  if (m_options.enterTrace != nullptr)
    NVTRACE(m_options.traceModule, TRACE_INFO, m_options.traceLevel, "%s", m_options.enterTrace);
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    m_flushNow = false;
    lock.unlock();
    if (m_options.flush) pass(m_options.flush);
    lock.lock();
    if (m_stop) break;
    plat::WaitFor(lock, m_changed, m_options.intervalMs, [this] { return m_stop || m_flushNow; });
    if (m_stop) break;
  }
  lock.unlock();
  if (m_options.last) pass(m_options.last);
  if (m_options.leaveTrace != nullptr)
    NVTRACE(m_options.traceModule, TRACE_INFO, m_options.traceLevel, "%s", m_options.leaveTrace);
  lock.lock();
  m_ended = true;
  m_changed.notify_all();
}

}  // namespace velmoran::program
