#pragma once
// A named worker thread with a stop event that its body watches, a finished
// event that the thread sets when it ends, an exit code, and a stop with a
// bounded wait.
//
// A thread that does not finish within the stop time-out cannot be killed
// here: its handle is marked terminated, Stop returns -1 and traces it, and
// the thread runs on detached. It keeps its own copy of the start record, so
// its body may still read the stop event and parameter; once detached it
// sets no event and stores no exit code of the object.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/kobj/kobj.h"
#include "platform/types.h"

class SafeThread;
struct SafeThreadStartInfo;

// A thread body: watches the record's stop event and returns its exit code.
using SafeThreadProc = DWORD (*)(SafeThreadStartInfo* info);

struct SafeThreadStartInfo {
  HANDLE hStopEvent;
  void* lpParam;
  SafeThreadProc pfnThread;
  SafeThread* pSafeThread;
};

class SafeThread {
 public:
  static constexpr DWORD kExitFailed = 0xFFFFFFFFu;  // -1

  SafeThread();
  // Stop(100), then closes both events.
  virtual ~SafeThread();
  SafeThread(const SafeThread&) = delete;
  SafeThread& operator=(const SafeThread&) = delete;

  // False when the name or function is missing, an event is missing, or the
  // previous run has not finished. Returns after a pause of 10 ms. `flags`
  // is accepted for callers that pass it and has no effect.
  bool Start(const char* name, SafeThreadProc function, void* parameter, uint32_t flags = 0);
  // Sets the stop event, waits up to `milliseconds` (0xFFFFFFFF: no limit)
  // for the thread, terminates it after that; the exit code. Called on the
  // thread itself it does not wait: the thread finishes on its own.
  DWORD Stop(DWORD milliseconds);
  // Sets the stop event and sleeps 10 ms.
  void SignalStop();
  bool IsFinished();
  const char* GetName() const;
  HANDLE GetHandle() const { return m_hThread.load(); }
  DWORD GetThreadId() const { return m_dwThreadId; }
  DWORD GetExitCode() const;

  struct Run;  // one start: shared by the object and its thread

 private:
  static DWORD ThreadProc(std::shared_ptr<Run> run);

  HANDLE m_hStopEvent;
  HANDLE m_hFinishedEvent;
  std::atomic<HANDLE> m_hThread{nullptr};
  DWORD m_dwThreadId = 0;
  std::string m_name;
  bool m_named = false;
  std::atomic<DWORD> m_exitCode{kExitFailed};
  std::shared_ptr<Run> m_run;
};
