#pragma once
// The reference-counted base of the client, client handler, transaction and
// transaction handler objects, shared by a connection thread, the pool
// threads and the shutdown.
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
  // thread.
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
