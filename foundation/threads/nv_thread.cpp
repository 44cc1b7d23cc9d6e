#include "foundation/threads/nv_thread.h"

#include <atomic>
#include <new>

#include "foundation/trace/trace.h"
#include "platform/timers/clock.h"

namespace {

std::atomic<bool> g_initialized{false};
thread_local nv_thread_record* t_record = nullptr;

const char* kModule = "threading";

// Thrown by nv_thread_exit; caught only by the start routine.
struct ThreadExit {};

DWORD nv_thread_start(nv_thread_record* record, HANDLE startGate) {
  // The creator stores the handle in the record before it opens the gate, so
  // the thread starts as if it had been created suspended and resumed.
  plat::WaitForSingle(startGate, INFINITE);
  plat::CloseHandle(startGate);
  if (record == nullptr) return static_cast<DWORD>(-1);
  t_record = record;
  NVTRACE(kModule, TRACE_INFO, 1, "Thread (id=0x%lX, handle=0x%lX) is starting...\n",
          static_cast<unsigned long>(plat::CurrentThreadId()),
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(record->handle)));
  try {
    if (record->function != nullptr) record->function(record->argument);
  } catch (const ThreadExit&) {
  }
  NVTRACE(kModule, TRACE_INFO, 1, "Thread (id=0x%lX, handle=0x%lX) is exiting...\n",
          static_cast<unsigned long>(plat::CurrentThreadId()),
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(record->handle)));
  t_record = nullptr;
  nv_thread_free(record);
  return 0;
}

}  // namespace

int nv_thread_initialize() {
  g_initialized.store(true);
  return 1;
}

void nv_thread_term() { g_initialized.store(false); }

HANDLE nv_thread_create(nv_thread_func function, void* argument, bool owned, void*, void*) {
  if (!g_initialized.load()) return nullptr;
  auto* record = new (std::nothrow) nv_thread_record{nullptr, function, argument, owned};
  if (record == nullptr) return nullptr;
  HANDLE gate = plat::CreateEvent(true, false);
  if (gate == nullptr) {
    delete record;
    return nullptr;
  }
  HANDLE gateForThread = plat::DuplicateHandle(gate);
  if (gateForThread == nullptr) {
    plat::CloseHandle(gate);
    delete record;
    return nullptr;
  }
  HANDLE thread = plat::CreateThread([record, gateForThread]() { return nv_thread_start(record, gateForThread); });
  if (thread == nullptr) {
    plat::CloseHandle(gateForThread);
    plat::CloseHandle(gate);
    delete record;
    return nullptr;
  }
  // An owned record closes its own handle; the caller then gets a handle that
  // may go stale at any time, as with a detached thread.
  HANDLE result = thread;
  if (owned) {
    record->handle = plat::DuplicateHandle(thread);
    plat::CloseHandle(thread);
    result = record->handle;
  } else {
    record->handle = thread;
  }
  plat::SetEvent(gate);
  plat::CloseHandle(gate);
  return result;
}

void nv_thread_exit() {
  if (t_record != nullptr) throw ThreadExit{};
}

void nv_thread_kill(HANDLE handle, uint32_t exitCode) {
  if (handle != nullptr) plat::TerminateThread(handle, exitCode);
}

long nv_thread_join(HANDLE handle) {
  if (handle == nullptr) return -1;
  DWORD rc = plat::WaitForSingle(handle, INFINITE);
  plat::CloseHandle(handle);
  return static_cast<long>(rc);
}

HANDLE nv_thread_self() { return t_record != nullptr ? t_record->handle : nullptr; }

void nv_thread_yield() { plat::SleepMs(0); }

void nv_thread_sleep(uint32_t milliseconds) { plat::SleepMs(milliseconds); }

void nv_thread_free(nv_thread_record* record) {
  if (record == nullptr) return;
  if (record->handle != nullptr && record->owned) plat::CloseHandle(record->handle);
  delete record;
}
