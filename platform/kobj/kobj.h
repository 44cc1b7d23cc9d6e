#pragma once
// Process-local waitable objects behind handles: events, mutexes,
// semaphores, threads and waitable timers, with single and multiple waits on
// the process clock (platform/timers). Named objects shared between processes
// (platform/named) use the same handles and the same wait calls.
//
// A handle is a reference to an object: CloseHandle drops it, DuplicateHandle
// adds one; the object lives while a handle or a running wait holds it. A
// stale or closed handle is refused (WAIT_FAILED, false) with
// ERROR_INVALID_HANDLE, never followed. UniqueHandle owns one handle and
// closes it when it goes.
#include <cstdint>
#include <functional>
#include <utility>

#include "platform/types.h"

namespace plat {

struct HandleTag;
using Handle = HandleTag*;  // null is no handle

constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD STILL_ACTIVE = 259;

// The calling thread's last error (set by the calls below on failure, and to
// ERROR_ALREADY_EXISTS by a create that opened an existing named object).
DWORD GetLastError();
void SetLastError(DWORD error);

// The calling thread's id (the kernel thread id).
DWORD CurrentThreadId();

Handle CreateEvent(bool manualReset, bool initialState);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);

// A mutex: owned by one thread at a time, re-entrant for its owner. When the
// owning thread ends without releasing it, the next wait that takes it returns
// WAIT_ABANDONED_0 (+ index) and owns it.
Handle CreateMutex(bool initialOwner);
bool ReleaseMutex(Handle mutex);  // false unless the caller owns it

Handle CreateSemaphore(LONG initialCount, LONG maximumCount);
// False (nothing changed) when the count would pass the maximum.
bool ReleaseSemaphore(Handle semaphore, LONG releaseCount, LONG* previousCount = nullptr);

// A thread running `body`; its handle is signalled when the body returns and
// the exit code is the body's result.
Handle CreateThread(std::function<DWORD()> body, DWORD* threadId = nullptr);
// STILL_ACTIVE while the thread runs.
bool GetExitCodeThread(Handle thread, DWORD* exitCode);
DWORD GetThreadId(Handle thread);
// A thread cannot be killed safely here: the handle is marked terminated with
// `exitCode` and signalled at once, and the thread itself runs on, detached,
// until its body returns (its own result is then dropped).
bool TerminateThread(Handle thread, DWORD exitCode);
bool IsThreadTerminated(Handle thread);

// A waitable timer on the process clock (auto-reset unless manualReset):
// signalled `dueMs` from now and then every `periodMs` (0: once).
Handle CreateWaitableTimer(bool manualReset);
bool SetWaitableTimer(Handle timer, uint32_t dueMs, uint32_t periodMs);
bool CancelWaitableTimer(Handle timer);

bool CloseHandle(Handle handle);
// A new handle to the same object (null on failure).
Handle DuplicateHandle(Handle handle);

// The owner of one handle (or none): closes it when destroyed or given
// another. Move-only.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(Handle handle) : m_handle(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : m_handle(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Handle get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }
  // Gives the handle up without closing it.
  Handle release() { return std::exchange(m_handle, nullptr); }
  // Closes the handle held and takes `handle`.
  void reset(Handle handle = nullptr) {
    if (Handle old = std::exchange(m_handle, handle)) CloseHandle(old);
  }

 private:
  Handle m_handle = nullptr;
};

// WAIT_OBJECT_0, WAIT_ABANDONED_0 (a mutex whose owner ended), WAIT_TIMEOUT
// or WAIT_FAILED (bad handle: ERROR_INVALID_HANDLE).
DWORD WaitForSingle(Handle handle, DWORD milliseconds);
// Wait-any: WAIT_OBJECT_0 + i of the lowest signalled index (WAIT_ABANDONED_0
// + i for an abandoned mutex). Wait-all: takes every object at once, then
// WAIT_OBJECT_0 (WAIT_ABANDONED_0 + i when object i was an abandoned mutex).
// WAIT_FAILED for 0 or more than 64 handles, a bad handle, or one object twice
// in a wait-all (ERROR_INVALID_PARAMETER).
DWORD WaitForMultiple(DWORD count, const Handle* handles, bool waitAll, DWORD milliseconds);

}  // namespace plat

using HANDLE = plat::Handle;
