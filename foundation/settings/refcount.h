#pragma once
// The small class library behind the option groups: an empty polymorphic
// root, a reference-counted object over a threading policy, and the holder
// that keeps a reference.
#include <cstdint>
#include <utility>

#include "foundation/sync/sync.h"

namespace NVCL {

class CEmptyVirtualBase {
 public:
  virtual ~CEmptyVirtualBase() = default;
};

// Reference counts changed with interlocked operations.
struct CMultipleThreaded {
  static LONG Increment(volatile LONG* p) { return NvInterlockedIncrement(p); }
  static LONG Decrement(volatile LONG* p) { return NvInterlockedDecrement(p); }
};

// Starts with no reference; the last Release deletes the object through its
// virtual destructor. The count is not part of the object's value, so an
// immutable object (held as const) is counted too.
template <class Base, class ThreadModel>
class CRefCountedObject : public Base {
 public:
  CRefCountedObject() = default;
  CRefCountedObject(const CRefCountedObject&) = delete;
  CRefCountedObject& operator=(const CRefCountedObject&) = delete;

  uint32_t AddRef() const { return static_cast<uint32_t>(ThreadModel::Increment(&m_refCount)); }
  uint32_t Release() const {
    const LONG left = ThreadModel::Decrement(&m_refCount);
    if (left == 0) delete this;
    return static_cast<uint32_t>(left);
  }

 private:
  mutable volatile LONG m_refCount = 0;
};

// A handle that keeps one reference to its object (or none).
template <class T>
class CRefCountedPtr {
 public:
  CRefCountedPtr() = default;
  CRefCountedPtr(T* p) : m_p(p) {  // NOLINT: takes a reference like an assignment
    if (m_p) m_p->AddRef();
  }
  CRefCountedPtr(const CRefCountedPtr& o) : CRefCountedPtr(o.m_p) {}
  CRefCountedPtr(CRefCountedPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  ~CRefCountedPtr() {
    if (m_p) m_p->Release();
  }
  CRefCountedPtr& operator=(const CRefCountedPtr& o) { return *this = o.m_p; }
  CRefCountedPtr& operator=(CRefCountedPtr&& o) noexcept {
    if (this != &o) {
      T* old = std::exchange(m_p, std::exchange(o.m_p, nullptr));
      if (old) old->Release();
    }
    return *this;
  }
  // The new object gains its reference before the old one loses its own.
  CRefCountedPtr& operator=(T* p) {
    if (p) p->AddRef();
    T* old = std::exchange(m_p, p);
    if (old) old->Release();
    return *this;
  }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  bool isEmpty() const { return m_p == nullptr; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

using CRefCountedMT = CRefCountedObject<CEmptyVirtualBase, CMultipleThreaded>;

}  // namespace NVCL
