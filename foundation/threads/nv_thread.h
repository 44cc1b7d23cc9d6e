#pragma once
// The quarantine manager's thread library: threads started with a record kept
// in thread-local storage, traced at their start and end (module "threading").
//
// A thread started with `owned` true closes its own handle when it ends; its
// creator must not join it. With `owned` false the creator keeps the handle
// and joins it with nv_thread_join.
#include <cstdint>

#include "platform/kobj/kobj.h"

using nv_thread_func = void (*)(void* arg);

struct nv_thread_record {
  HANDLE handle = nullptr;
  nv_thread_func function = nullptr;
  void* argument = nullptr;
  bool owned = false;
};

// 1 once the library is ready (later calls give 1 at once), 0 when it cannot
// be. Not guarded: the first call must not race another.
int nv_thread_initialize();
// Marks the library uninitialised.
void nv_thread_term();
// The new thread's handle, or null when the library is not initialised or the
// thread cannot be started. The two trailing arguments are not used.
HANDLE nv_thread_create(nv_thread_func function, void* argument, bool owned, void* reserved1 = nullptr,
                        void* reserved2 = nullptr);
// Ends the calling thread (started by the library) with exit code 0: its
// stack unwinds to the library's start routine, which frees its record. A
// thread the library did not start is not ended (the call returns).
void nv_thread_exit();
// Marks the thread ended with `exitCode` (plat::TerminateThread: it cannot
// be stopped from outside, and runs on detached until its body returns).
void nv_thread_kill(HANDLE handle, uint32_t exitCode);
// Waits without time-out for the thread, closes the handle and gives the
// wait's result (0 when the thread ended); -1 for no handle.
long nv_thread_join(HANDLE handle);
// The calling thread's handle from its record; null for a thread that the
// library did not start.
HANDLE nv_thread_self();
// Gives up the rest of the time slice.
void nv_thread_yield();
void nv_thread_sleep(uint32_t milliseconds);
// Closes the handle when the record owns one, then frees the record.
void nv_thread_free(nv_thread_record* record);
