#pragma once
// The process's locks and events: a critical section and its scope guard, an
// event class, plain functions over event, mutex and semaphore handles, sets
// of events waited on together, interlocked counters and a readers/writer
// lock. All objects are unnamed and process-local (platform/kobj).
#include <cstdint>
#include <mutex>

#include "platform/kobj/kobj.h"
#include "platform/types.h"

// A critical section: a re-entrant lock, made and deleted explicitly.
struct CRITICAL_SECTION {
  alignas(std::recursive_mutex) unsigned char storage[sizeof(std::recursive_mutex)];
  uint32_t spinCount;
};

class NvCriticalSection {
 public:
  NvCriticalSection();
  explicit NvCriticalSection(uint32_t spinCount);
  ~NvCriticalSection();
  NvCriticalSection(const NvCriticalSection&) = delete;
  NvCriticalSection& operator=(const NvCriticalSection&) = delete;

  void Lock();
  void Unlock();
  void SetSpinCount(uint32_t count);
  CRITICAL_SECTION* Get() { return &m_section; }

 private:
  CRITICAL_SECTION m_section;
};

// Holds a section for its own lifetime; a null section locks nothing.
class FLockGuard {
 public:
  explicit FLockGuard(NvCriticalSection* lock);
  virtual ~FLockGuard();
  FLockGuard(const FLockGuard&) = delete;
  FLockGuard& operator=(const FLockGuard&) = delete;

 private:
  NvCriticalSection* m_pLock;
};

// One event handle. The owner closes it (Close); the destructor does not.
class NvEvent {
 public:
  NvEvent();  // manual-reset, not signalled
  NvEvent(bool manualReset, bool initialState);
  void Set();
  void Reset();
  void Close();
  bool Wait(DWORD milliseconds);
  bool IsSet();
  HANDLE GetHandle() const { return m_hEvent; }

 private:
  HANDLE m_hEvent;
};

// Handle functions: a null handle or set does nothing and gives the failure
// value.
DWORD NvWaitForObject(HANDLE handle, DWORD milliseconds);
HANDLE NvCreateEvent(bool manualReset, bool initialState);
void NvSetEvent(HANDLE event);
void NvResetEvent(HANDLE event);
void NvCloseHandle(HANDLE handle);

// A set of unnamed events made alike.
struct NvEventSet {
  uint32_t count;
  HANDLE* events;
};
NvEventSet* NvCreateEventSet(uint32_t count, bool manualReset, bool initialState);
DWORD NvWaitForEventSet(NvEventSet* set, bool waitAll, DWORD milliseconds);
DWORD NvWaitForEventInSet(NvEventSet* set, uint32_t index, DWORD milliseconds);
bool NvResetEventInSet(NvEventSet* set, uint32_t index);
bool NvSetEventInSet(NvEventSet* set, uint32_t index);
bool NvCloseEventSet(NvEventSet* set);

void NvInitCriticalSection(CRITICAL_SECTION* section);
void NvDeleteCriticalSection(CRITICAL_SECTION* section);
void NvEnterCriticalSection(CRITICAL_SECTION* section);
void NvLeaveCriticalSection(CRITICAL_SECTION* section);
// The previous spin count; 0 for a null section.
uint32_t NvSetCriticalSectionSpinCount(CRITICAL_SECTION* section, uint32_t count);

HANDLE NvCreateMutex(bool initiallyOwned);
DWORD NvWaitMutex(HANDLE mutex, DWORD milliseconds);  // 0xFFFFFFFF for null
bool NvTryMutex(HANDLE mutex);
bool NvReleaseMutex(HANDLE mutex);
bool NvCloseMutex(HANDLE mutex);

constexpr LONG kNvSemaphoreMaximum = 0x7FFFFFF;
HANDLE NvCreateSemaphore(LONG initialCount);
DWORD NvWaitSemaphore(HANDLE semaphore, DWORD milliseconds);  // 0xFFFFFFFF for null
bool NvTrySemaphore(HANDLE semaphore);
bool NvReleaseSemaphore(HANDLE semaphore, LONG count);

// Full-barrier atomic steps; the new value.
LONG NvInterlockedIncrement(volatile LONG* counter);
LONG NvInterlockedDecrement(volatile LONG* counter);

// Readers/writer lock from two events and a critical section. Readers share
// it; writers queue on the section one at a time and then wait until the
// last reader has left (no writer preference). Not re-entrant for a writer
// that also reads.
class NvReadWriteLock {
 public:
  NvReadWriteLock();
  ~NvReadWriteLock();
  NvReadWriteLock(const NvReadWriteLock&) = delete;
  NvReadWriteLock& operator=(const NvReadWriteLock&) = delete;

  void AcquireWriter();
  void ReleaseWriter();
  void AcquireReader();
  void ReleaseReader();

 private:
  HANDLE m_hEntryEvent;  // manual-reset: readers may enter
  HANDLE m_hFreeEvent;   // auto-reset: nobody holds the lock
  NvCriticalSection m_writerLock;
  volatile LONG m_readers;  // -1: no reader
};

// Scope guards over NvReadWriteLock: take the lock on construction and
// release it on destruction; a null lock guards nothing.
class NvReadGuard {
 public:
  explicit NvReadGuard(NvReadWriteLock* lock) : m_lock(lock) {
    if (m_lock) m_lock->AcquireReader();
  }
  explicit NvReadGuard(NvReadWriteLock& lock) : NvReadGuard(&lock) {}
  ~NvReadGuard() {
    if (m_lock) m_lock->ReleaseReader();
  }
  NvReadGuard(const NvReadGuard&) = delete;
  NvReadGuard& operator=(const NvReadGuard&) = delete;

 private:
  NvReadWriteLock* m_lock;
};

class NvWriteGuard {
 public:
  explicit NvWriteGuard(NvReadWriteLock* lock) : m_lock(lock) {
    if (m_lock) m_lock->AcquireWriter();
  }
  explicit NvWriteGuard(NvReadWriteLock& lock) : NvWriteGuard(&lock) {}
  ~NvWriteGuard() {
    if (m_lock) m_lock->ReleaseWriter();
  }
  NvWriteGuard(const NvWriteGuard&) = delete;
  NvWriteGuard& operator=(const NvWriteGuard&) = delete;

 private:
  NvReadWriteLock* m_lock;
};
