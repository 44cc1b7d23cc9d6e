#include "foundation/sync/safe_thread.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/trace/trace.h"

namespace {

// The short pauses after a start or stop give the thread a moment to run;
// they are not periods of the system, so they take real time even while a
// test drives the process clock.
void Pause10Ms() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

}  // namespace

struct SafeThread::Run {
  SafeThreadStartInfo info{};
  std::string name;
  HANDLE hFinished = nullptr;
  std::mutex mutex;
  SafeThread* owner = nullptr;  // null once the thread was given up on
  std::atomic<DWORD>* exitCode = nullptr;

  ~Run() {
    if (info.hStopEvent != nullptr) plat::CloseHandle(info.hStopEvent);
    if (hFinished != nullptr) plat::CloseHandle(hFinished);
  }
};

SafeThread::SafeThread()
    : m_hStopEvent(plat::CreateEvent(true, true)), m_hFinishedEvent(plat::CreateEvent(true, true)) {}

SafeThread::~SafeThread() {
  Stop(100);
  if (m_hStopEvent != nullptr) plat::CloseHandle(m_hStopEvent);
  if (m_hFinishedEvent != nullptr) plat::CloseHandle(m_hFinishedEvent);
  m_hStopEvent = m_hFinishedEvent = nullptr;
}

bool SafeThread::Start(const char* name, SafeThreadProc function, void* parameter, uint32_t /*flags*/) {
  if (name == nullptr || function == nullptr || m_hStopEvent == nullptr || m_hFinishedEvent == nullptr) return false;
  if (m_hThread.load() != nullptr) {
    if (plat::WaitForSingle(m_hFinishedEvent, 0) != WAIT_OBJECT_0) return false;  // still running
    if (HANDLE old = m_hThread.exchange(nullptr)) plat::CloseHandle(old);
  }
  plat::ResetEvent(m_hStopEvent);
  plat::ResetEvent(m_hFinishedEvent);
  m_name = name;
  m_named = true;
  m_exitCode.store(kExitFailed);

  auto run = std::make_shared<Run>();
  run->info = SafeThreadStartInfo{plat::DuplicateHandle(m_hStopEvent), parameter, function, this};
  run->hFinished = plat::DuplicateHandle(m_hFinishedEvent);
  run->name = m_name;
  run->owner = this;
  run->exitCode = &m_exitCode;
  m_run = run;

  DWORD tid = 0;
  HANDLE thread = nullptr;
  {
    // The thread begins only once its handle is stored here.
    std::lock_guard<std::mutex> g(run->mutex);
    if (run->info.hStopEvent != nullptr && run->hFinished != nullptr) {
      thread = plat::CreateThread([run] { return ThreadProc(run); }, &tid);
    }
    m_hThread.store(thread);
  }
  if (thread == nullptr) {
    m_run.reset();
    plat::SetEvent(m_hStopEvent);
    plat::SetEvent(m_hFinishedEvent);
    return false;
  }
  m_dwThreadId = tid;
  Pause10Ms();
  return true;
}

DWORD SafeThread::ThreadProc(std::shared_ptr<Run> run) {
  const char* name = run->name.c_str();
  { std::lock_guard<std::mutex> g(run->mutex); }
  NVTRACE("", TRACE_INFO, 0, "SafeThread '%s' started\n", name);
  DWORD rc = kExitFailed;
  bool failed = false;
  try {
    rc = run->info.pfnThread(&run->info);
  } catch (...) {
    failed = true;
  }
  std::lock_guard<std::mutex> g(run->mutex);
  if (!failed) {
    NVTRACE("", TRACE_INFO, 0, "SafeThread '%s' stopped, rc=%08X\n", name, rc);
    if (run->owner != nullptr) {
      run->exitCode->store(rc);
      plat::SetEvent(run->hFinished);
    }
    return rc;
  }
  NVTRACE("", TRACE_ERROR, 0, "SafeThread '%s' FAILED DOWN!\n", name);
  if (run->owner != nullptr) {
    // The handle is exchanged atomically, so a concurrent Stop and this
    // never both close it.
    if (HANDLE h = run->owner->m_hThread.exchange(nullptr)) plat::CloseHandle(h);
    run->exitCode->store(kExitFailed);
    plat::SetEvent(run->hFinished);
  }
  return kExitFailed;
}

DWORD SafeThread::Stop(DWORD milliseconds) {
  HANDLE thread = m_hThread.exchange(nullptr);
  if (m_hStopEvent != nullptr) plat::SetEvent(m_hStopEvent);
  if (thread != nullptr && plat::GetThreadId(thread) == plat::CurrentThreadId()) {
    // Stopped from its own body (its owner is going away on this thread):
    // there is nothing to wait for. The thread ends when its body returns
    // and no longer touches this object.
    if (m_run) {
      std::lock_guard<std::mutex> g(m_run->mutex);
      m_run->owner = nullptr;
    }
    plat::CloseHandle(thread);
    return m_exitCode.load();
  }
  Pause10Ms();
  if (thread != nullptr) {
    if (plat::WaitForSingle(m_hFinishedEvent, milliseconds) != WAIT_OBJECT_0) {
      if (m_run) {
        std::lock_guard<std::mutex> g(m_run->mutex);
        m_run->owner = nullptr;  // the thread runs on without touching this object
      }
      m_exitCode.store(kExitFailed);
      plat::TerminateThread(thread, kExitFailed);
      NVTRACE("", TRACE_ERROR, 0, "SafeThread '%s' was terminated by stop timeout!\n", GetName());
    }
    plat::CloseHandle(thread);
    Pause10Ms();
  }
  return m_exitCode.load();
}

void SafeThread::SignalStop() {
  if (m_hStopEvent != nullptr) plat::SetEvent(m_hStopEvent);
  Pause10Ms();
}

bool SafeThread::IsFinished() {
  return m_hFinishedEvent != nullptr && plat::WaitForSingle(m_hFinishedEvent, 0) == WAIT_OBJECT_0;
}

const char* SafeThread::GetName() const { return m_named ? m_name.c_str() : ""; }

DWORD SafeThread::GetExitCode() const { return m_exitCode.load(); }
