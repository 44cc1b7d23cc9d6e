#pragma once
// The reference-counted base of the client, client handler, transaction and
// transaction handler objects, shared by a connection thread, the pool
// threads and the shutdown.
//
// Lock order of the scan server (a thread that holds a lock takes only locks
// further down; locks of one level are never held together):
//   1. a transaction handler's object lock: its pool job holds it for the
//      whole job (transactions/transaction.cpp, transacHandlerPoolThreadFrame);
//   2. a client's or a transaction's object lock, for a few fields at a time;
//   3. scan options (CScanOptions: the source's before the copy's) and the
//      settings' read lock, taken while a client's options are reset under 2;
//   4. the maps (FClientsMap, FTransactionsMap, FScanRequestsMap): references
//      are taken under a map lock and given back after it is left, so no
//      object is deleted under a map lock;
//   5. an engine module's lock (FScanModule: shared for a call into the
//      module, exclusive to load, unload or reload it);
//   6. a scan request's own lock (FScanRequest::enter; also taken under the
//      requests map's lock by lookupAndAcquire, and by the engines' event
//      callbacks during a module call);
//   7. leaves, under which nothing of ours is taken: a client's state lock,
//      the connection writer's lock, a transaction's data lock and then its
//      socket lock, the reference lock below, the connection-thread list of
//      FNetServer, the thread pool's lock, the anti-flood counts, the engine
//      settings and hooks, the module status lock, and the engine file
//      tables' locks.
#include <cstdint>
#include <mutex>

namespace nvavsd {

class FRefCounted {
 public:
  FRefCounted() = default;
  FRefCounted(const FRefCounted&) = delete;
  FRefCounted& operator=(const FRefCounted&) = delete;

  // Returns the new count.
  int32_t addRef();
  // Drops one reference; the last one deletes the object on the calling
  // thread, after the reference lock is left. Returns the new count.
  int32_t release();
  int32_t refCount() const;

  // Traces the object's fields (the classes that have fields to show).
  virtual void dump() {}

  // Guards the object's own state; the owner may enter it again on the same
  // thread. Levels 1 and 2 of the lock order above.
  std::recursive_mutex& objectLock() { return m_objectLock; }

 protected:
  virtual ~FRefCounted() = default;

 private:
  std::recursive_mutex m_objectLock;
  mutable std::mutex m_refLock;
  int32_t m_refCount = 0;
};

// Holds one reference for a scope.
template <typename T>
class FRefHolder {
 public:
  FRefHolder() = default;
  // Takes over a reference that the caller already holds.
  explicit FRefHolder(T* object) : m_object(object) {}
  ~FRefHolder() { reset(); }
  FRefHolder(FRefHolder&& o) noexcept : m_object(o.m_object) { o.m_object = nullptr; }
  FRefHolder& operator=(FRefHolder&& o) noexcept {
    if (this != &o) {
      reset();
      m_object = o.m_object;
      o.m_object = nullptr;
    }
    return *this;
  }
  FRefHolder(const FRefHolder&) = delete;
  FRefHolder& operator=(const FRefHolder&) = delete;

  void reset() {
    if (m_object) m_object->release();
    m_object = nullptr;
  }
  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  T* m_object = nullptr;
};

}  // namespace nvavsd
