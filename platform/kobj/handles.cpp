// The handle table, wait blocks and the wait calls.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "platform/kobj/object.h"

namespace plat {
namespace {

thread_local DWORD t_lastError = 0;
thread_local DWORD t_threadId = 0;

// Handles are (generation << 32) | (slot + 1). Slots live in chunks that are
// never freed, so a lookup needs only the lock of the slot's shard.
constexpr size_t kChunkSlots = 4096;
constexpr size_t kMaxChunks = 1024;
constexpr size_t kShards = 64;

struct Slot {
  std::shared_ptr<kobj::Object> object;
  uint32_t generation = 1;
};

class HandleTable {
 public:
  static HandleTable& Get() {
    static HandleTable* t = new HandleTable();  // handles stay valid during exit
    return *t;
  }

  Handle Insert(std::shared_ptr<kobj::Object> object) {
    uint32_t index;
    {
      std::lock_guard<std::mutex> g(m_allocMutex);
      if (!m_free.empty()) {
        index = m_free.back();
        m_free.pop_back();
      } else {
        if (m_next >= kChunkSlots * kMaxChunks) return nullptr;
        index = m_next++;
        auto& chunk = m_chunks[index / kChunkSlots];
        if (chunk.load(std::memory_order_acquire) == nullptr) chunk.store(new Slot[kChunkSlots], std::memory_order_release);
      }
    }
    Slot& s = SlotAt(index);
    std::lock_guard<std::mutex> g(m_shards[index % kShards]);
    s.object = std::move(object);
    return Encode(index, s.generation);
  }

  std::shared_ptr<kobj::Object> Lookup(Handle h) {
    uint32_t index, gen;
    if (!Decode(h, &index, &gen)) return nullptr;
    Slot& s = SlotAt(index);
    std::lock_guard<std::mutex> g(m_shards[index % kShards]);
    if (s.generation != gen) return nullptr;
    return s.object;
  }

  bool Close(Handle h) {
    uint32_t index, gen;
    if (!Decode(h, &index, &gen)) return false;
    std::shared_ptr<kobj::Object> dropped;
    {
      Slot& s = SlotAt(index);
      std::lock_guard<std::mutex> g(m_shards[index % kShards]);
      if (s.generation != gen || !s.object) return false;
      dropped = std::move(s.object);
      s.object.reset();
      if (++s.generation == 0) s.generation = 1;
    }
    {
      std::lock_guard<std::mutex> g(m_allocMutex);
      m_free.push_back(index);
    }
    return true;  // `dropped` ends the object here when it was the last reference
  }

 private:
  static Handle Encode(uint32_t index, uint32_t gen) {
    return reinterpret_cast<Handle>((static_cast<uintptr_t>(gen) << 32) | (index + 1u));
  }
  bool Decode(Handle h, uint32_t* index, uint32_t* gen) {
    auto v = reinterpret_cast<uintptr_t>(h);
    uint32_t low = static_cast<uint32_t>(v & 0xFFFFFFFFu);
    if (low == 0 || low > kChunkSlots * kMaxChunks) return false;
    *index = low - 1;
    *gen = static_cast<uint32_t>(v >> 32);
    return m_chunks[*index / kChunkSlots].load(std::memory_order_acquire) != nullptr;
  }
  Slot& SlotAt(uint32_t index) {
    return m_chunks[index / kChunkSlots].load(std::memory_order_acquire)[index % kChunkSlots];
  }

  std::mutex m_allocMutex;
  std::vector<uint32_t> m_free;
  uint32_t m_next = 0;
  std::array<std::atomic<Slot*>, kMaxChunks> m_chunks{};
  std::array<std::mutex, kShards> m_shards;
};

// Registers a wait block with the test clock for the length of one wait.
class ClockRegistration {
 public:
  ClockRegistration(const std::shared_ptr<kobj::WaitBlock>& wb, uint64_t deadline) : m_wb(wb) {
    if (deadline != kNoDeadline && detail::TestClockOn()) {
      wb->m_deadline = deadline;
      detail::AddWaker(wb);
      m_registered = true;
    }
  }
  ~ClockRegistration() {
    if (m_registered) detail::RemoveWaker(m_wb.get());
  }

 private:
  std::shared_ptr<kobj::WaitBlock> m_wb;
  bool m_registered = false;
};

DWORD Fail(DWORD error) {
  t_lastError = static_cast<DWORD>(error);
  return WAIT_FAILED;
}

// Lock order for wait-all: local objects by address, then shared ones by key.
bool LocksBefore(const kobj::Object* a, const kobj::Object* b) {
  if (a->Shared() != b->Shared()) return !a->Shared();
  if (!a->Shared()) return a < b;
  return a->SharedKey() < b->SharedKey();
}

DWORD WaitObjects(const std::vector<std::shared_ptr<kobj::Object>>& objs, bool waitAll, DWORD ms) {
  const size_t n = objs.size();
  uint64_t deadline = DeadlineAfter(ms);
  if (n == 1 && objs[0]->Shared()) return objs[0]->WaitAlone(deadline);
  DWORD tid = CurrentThreadId();
  bool anyShared = std::any_of(objs.begin(), objs.end(), [](const auto& o) { return o->Shared(); });

  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  if (waitAll) {
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return LocksBefore(objs[a].get(), objs[b].get()); });
  }

  // One look at the objects: the result, or kPending after registering
  // `wb` (when given) with every local object.
  constexpr DWORD kPending = 0xFFFFFFFEu;
  std::shared_ptr<kobj::WaitBlock> wb;
  auto scan = [&]() -> DWORD {
    if (waitAll) {
      for (size_t i : order) objs[i]->LockState();
      std::vector<bool> abandoned(n, false);
      size_t taken = 0;
      for (; taken < n; ++taken) {
        bool ab = false;
        if (!objs[taken]->TryAcquireLocked(tid, &ab)) break;
        abandoned[taken] = ab;
      }
      DWORD result = kPending;
      if (taken == n) {
        result = WAIT_OBJECT_0;
        for (size_t i = n; i-- > 0;) {
          if (abandoned[i]) result = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
        }
      } else {
        while (taken-- > 0) objs[taken]->UndoAcquireLocked(tid, abandoned[taken]);
        for (auto& o : objs) {
          if (wb && !o->Shared()) o->AddWaiterLocked(wb);
        }
      }
      for (auto it = order.rbegin(); it != order.rend(); ++it) objs[*it]->UnlockState();
      return result;
    }
    for (size_t i = 0; i < n; ++i) {
      auto& o = objs[i];
      o->LockState();
      bool ab = false;
      if (o->TryAcquireLocked(tid, &ab)) {
        o->UnlockState();
        return (ab ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
      }
      if (wb && !o->Shared()) o->AddWaiterLocked(wb);
      o->UnlockState();
    }
    return kPending;
  };
  auto unregister = [&] {
    for (auto& o : objs) {
      if (o->Shared()) continue;
      o->LockState();
      o->RemoveWaiterLocked(wb.get());
      o->UnlockState();
    }
  };

  // A first look needs no wait block.
  DWORD result = scan();
  if (result != kPending) return result;
  if (ms == 0) return WAIT_TIMEOUT;

  wb = std::make_shared<kobj::WaitBlock>();
  ClockRegistration reg(wb, deadline);
  for (;;) {
    wb->ClearPoke();
    result = scan();
    if (result == kPending && TickCount64() >= deadline) result = WAIT_TIMEOUT;
    if (result != kPending) {
      unregister();
      return result;
    }
    wb->Sleep(deadline, anyShared ? kobj::kSharedPollMs : 0);
    unregister();
  }
}

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

DWORD CurrentThreadId() {
  if (t_threadId == 0) t_threadId = static_cast<DWORD>(syscall(SYS_gettid));
  return t_threadId;
}

bool CloseHandle(Handle handle) {
  if (!HandleTable::Get().Close(handle)) {
    t_lastError = ERROR_INVALID_HANDLE;
    return false;
  }
  return true;
}

Handle DuplicateHandle(Handle handle) {
  auto obj = kobj::LookupHandle(handle);
  return obj ? kobj::InsertHandle(std::move(obj)) : nullptr;
}

DWORD WaitForSingle(Handle handle, DWORD milliseconds) { return WaitForMultiple(1, &handle, false, milliseconds); }

DWORD WaitForMultiple(DWORD count, const Handle* handles, bool waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::shared_ptr<kobj::Object>> objs;
  objs.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    auto o = kobj::LookupHandle(handles[i]);
    if (!o || !o->Waitable()) return Fail(ERROR_INVALID_HANDLE);
    if (waitAll) {
      for (auto& prev : objs) {
        if (prev == o) return Fail(ERROR_INVALID_PARAMETER);
      }
    }
    objs.push_back(std::move(o));
  }
  return WaitObjects(objs, waitAll, milliseconds);
}

namespace kobj {

Handle InsertHandle(std::shared_ptr<Object> object) {
  Handle h = HandleTable::Get().Insert(std::move(object));
  if (h == nullptr) t_lastError = ERROR_NOT_ENOUGH_MEMORY;
  return h;
}

std::shared_ptr<Object> LookupHandle(Handle handle) {
  auto o = HandleTable::Get().Lookup(handle);
  if (!o) t_lastError = ERROR_INVALID_HANDLE;
  return o;
}

void WaitBlock::Poke() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_poked = true;
  m_cv.notify_one();
}

void WaitBlock::Wake() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_cv.notify_one();
}

void WaitBlock::ClearPoke() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_poked = false;
}

void WaitBlock::Sleep(uint64_t deadline, uint32_t pollMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (pollMs != 0) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(pollMs);
    if (deadline != kNoDeadline && !detail::TestClockOn()) limit = std::min(limit, detail::SteadyPoint(deadline));
    m_cv.wait_until(lock, limit, [&] { return m_poked; });
  } else if (deadline == kNoDeadline) {
    m_cv.wait(lock, [&] { return m_poked; });
  } else if (detail::TestClockOn()) {
    // Woken by pokes and by every move of the test clock.
    if (!m_poked && TickCount64() < deadline) m_cv.wait(lock);
  } else {
    m_cv.wait_until(lock, detail::SteadyPoint(deadline), [&] { return m_poked; });
  }
}

DWORD Object::WaitAlone(uint64_t deadline) {
  // Shared kinds override this; a local object never gets here.
  (void)deadline;
  return Fail(ERROR_INVALID_HANDLE);
}

void Object::RemoveWaiterLocked(const WaitBlock* waiter) {
  m_waiters.erase(std::remove_if(m_waiters.begin(), m_waiters.end(), [&](const auto& w) { return w.get() == waiter; }),
                  m_waiters.end());
}

void Object::WakeWaitersLocked() {
  for (auto& w : m_waiters) w->Poke();
}

}  // namespace kobj
}  // namespace plat
