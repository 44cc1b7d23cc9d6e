#include "foundation/sync/sync.h"

#include <new>

namespace {
std::recursive_mutex* MutexOf(CRITICAL_SECTION* s) {
  return std::launder(reinterpret_cast<std::recursive_mutex*>(s->storage));
}
}  // namespace

// ---- critical sections ----------------------------------------------------

void NvInitCriticalSection(CRITICAL_SECTION* section) {
  if (section == nullptr) return;
  new (section->storage) std::recursive_mutex();
  section->spinCount = 0;
}

void NvDeleteCriticalSection(CRITICAL_SECTION* section) {
  if (section == nullptr) return;
  MutexOf(section)->~recursive_mutex();
}

void NvEnterCriticalSection(CRITICAL_SECTION* section) {
  if (section != nullptr) MutexOf(section)->lock();
}

void NvLeaveCriticalSection(CRITICAL_SECTION* section) {
  if (section != nullptr) MutexOf(section)->unlock();
}

uint32_t NvSetCriticalSectionSpinCount(CRITICAL_SECTION* section, uint32_t count) {
  if (section == nullptr) return 0;
  uint32_t previous = section->spinCount;
  section->spinCount = count;  // kept for callers; the lock spins as the library decides
  return previous;
}

NvCriticalSection::NvCriticalSection() { NvInitCriticalSection(&m_section); }

NvCriticalSection::NvCriticalSection(uint32_t spinCount) {
  NvInitCriticalSection(&m_section);
  NvSetCriticalSectionSpinCount(&m_section, spinCount);
}

NvCriticalSection::~NvCriticalSection() { NvDeleteCriticalSection(&m_section); }
void NvCriticalSection::Lock() { NvEnterCriticalSection(&m_section); }
void NvCriticalSection::Unlock() { NvLeaveCriticalSection(&m_section); }
void NvCriticalSection::SetSpinCount(uint32_t count) { NvSetCriticalSectionSpinCount(&m_section, count); }

FLockGuard::FLockGuard(NvCriticalSection* lock) : m_pLock(lock) {
  if (m_pLock != nullptr) m_pLock->Lock();
}

FLockGuard::~FLockGuard() {
  if (m_pLock != nullptr) m_pLock->Unlock();
}

// ---- events -------------------------------------------------------------------

NvEvent::NvEvent() : m_hEvent(plat::CreateEvent(true, false)) {}
NvEvent::NvEvent(bool manualReset, bool initialState) : m_hEvent(plat::CreateEvent(manualReset, initialState)) {}
void NvEvent::Set() { NvSetEvent(m_hEvent); }
void NvEvent::Reset() { NvResetEvent(m_hEvent); }

void NvEvent::Close() {
  NvCloseHandle(m_hEvent);
  m_hEvent = nullptr;
}

bool NvEvent::Wait(DWORD milliseconds) { return NvWaitForObject(m_hEvent, milliseconds) == WAIT_OBJECT_0; }
bool NvEvent::IsSet() { return Wait(0); }

DWORD NvWaitForObject(HANDLE handle, DWORD milliseconds) {
  if (handle == nullptr) return WAIT_FAILED;
  return plat::WaitForSingle(handle, milliseconds);
}

HANDLE NvCreateEvent(bool manualReset, bool initialState) { return plat::CreateEvent(manualReset, initialState); }

void NvSetEvent(HANDLE event) {
  if (event != nullptr) plat::SetEvent(event);
}

void NvResetEvent(HANDLE event) {
  if (event != nullptr) plat::ResetEvent(event);
}

void NvCloseHandle(HANDLE handle) {
  if (handle != nullptr) plat::CloseHandle(handle);
}

// ---- event sets -------------------------------------------------------------

NvEventSet* NvCreateEventSet(uint32_t count, bool manualReset, bool initialState) {
  auto* set = new (std::nothrow) NvEventSet{count, nullptr};
  if (set == nullptr) return nullptr;
  set->events = new (std::nothrow) HANDLE[count == 0 ? 1 : count];
  if (set->events == nullptr) {
    delete set;
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    set->events[i] = plat::CreateEvent(manualReset, initialState);
    if (set->events[i] == nullptr) {
      set->count = i;
      NvCloseEventSet(set);
      return nullptr;
    }
  }
  return set;
}

DWORD NvWaitForEventSet(NvEventSet* set, bool waitAll, DWORD milliseconds) {
  if (set == nullptr) return WAIT_FAILED;
  return plat::WaitForMultiple(set->count, set->events, waitAll, milliseconds);
}

DWORD NvWaitForEventInSet(NvEventSet* set, uint32_t index, DWORD milliseconds) {
  if (set == nullptr) return WAIT_FAILED;
  if (index >= set->count) return WAIT_TIMEOUT;
  return plat::WaitForSingle(set->events[index], milliseconds);
}

bool NvResetEventInSet(NvEventSet* set, uint32_t index) {
  if (set == nullptr || index >= set->count) return false;
  return plat::ResetEvent(set->events[index]);
}

bool NvSetEventInSet(NvEventSet* set, uint32_t index) {
  if (set == nullptr || index >= set->count) return false;
  return plat::SetEvent(set->events[index]);
}

bool NvCloseEventSet(NvEventSet* set) {
  if (set == nullptr) return false;
  for (uint32_t i = 0; i < set->count; ++i) plat::CloseHandle(set->events[i]);
  delete[] set->events;
  delete set;
  return true;
}

// ---- mutexes and semaphores ---------------------------------------------

HANDLE NvCreateMutex(bool initiallyOwned) { return plat::CreateMutex(initiallyOwned); }

DWORD NvWaitMutex(HANDLE mutex, DWORD milliseconds) {
  if (mutex == nullptr) return WAIT_FAILED;
  return plat::WaitForSingle(mutex, milliseconds);
}

bool NvTryMutex(HANDLE mutex) { return mutex != nullptr && plat::WaitForSingle(mutex, 0) == WAIT_OBJECT_0; }
bool NvReleaseMutex(HANDLE mutex) { return mutex != nullptr && plat::ReleaseMutex(mutex); }
bool NvCloseMutex(HANDLE mutex) { return mutex != nullptr && plat::CloseHandle(mutex); }

HANDLE NvCreateSemaphore(LONG initialCount) { return plat::CreateSemaphore(initialCount, kNvSemaphoreMaximum); }

DWORD NvWaitSemaphore(HANDLE semaphore, DWORD milliseconds) {
  if (semaphore == nullptr) return WAIT_FAILED;
  return plat::WaitForSingle(semaphore, milliseconds);
}

bool NvTrySemaphore(HANDLE semaphore) {
  return semaphore != nullptr && plat::WaitForSingle(semaphore, 0) == WAIT_OBJECT_0;
}

bool NvReleaseSemaphore(HANDLE semaphore, LONG count) {
  return semaphore != nullptr && plat::ReleaseSemaphore(semaphore, count);
}

LONG NvInterlockedIncrement(volatile LONG* counter) { return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST); }
LONG NvInterlockedDecrement(volatile LONG* counter) { return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST); }

// ---- readers/writer lock --------------------------------------------------

NvReadWriteLock::NvReadWriteLock()
    : m_hEntryEvent(plat::CreateEvent(true, false)), m_hFreeEvent(plat::CreateEvent(false, true)), m_readers(-1) {}

NvReadWriteLock::~NvReadWriteLock() {
  NvCloseHandle(m_hEntryEvent);
  NvCloseHandle(m_hFreeEvent);
}

void NvReadWriteLock::AcquireWriter() {
  m_writerLock.Lock();
  NvWaitForObject(m_hFreeEvent, INFINITE);
}

void NvReadWriteLock::ReleaseWriter() {
  NvSetEvent(m_hFreeEvent);
  m_writerLock.Unlock();
}

void NvReadWriteLock::AcquireReader() {
  if (NvInterlockedIncrement(&m_readers) == 0) {
    NvWaitForObject(m_hFreeEvent, INFINITE);
    NvSetEvent(m_hEntryEvent);
  }
  NvWaitForObject(m_hEntryEvent, INFINITE);
}

void NvReadWriteLock::ReleaseReader() {
  // The last reader closes the entry before the count shows "no reader", so
  // a reader that arrives meanwhile cannot pass the entry event after the
  // free event went to a writer.
  for (;;) {
    LONG count = __atomic_load_n(&m_readers, __ATOMIC_SEQ_CST);
    if (count > 0) {
      if (__atomic_compare_exchange_n(&m_readers, &count, count - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
      continue;
    }
    if (count < 0) return;  // a release without a hold
    NvResetEvent(m_hEntryEvent);
    LONG last = 0;
    if (__atomic_compare_exchange_n(&m_readers, &last, -1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      NvSetEvent(m_hFreeEvent);
      return;
    }
    // A reader came in and shares our hold: open the entry again.
    NvSetEvent(m_hEntryEvent);
  }
}
