#pragma once
// In-process COM objects: the base every interface of a loaded library
// derives from, and the class factory a library hands out through its
// DllGetClassObject export.
//
// Reference counts are thread-safe; an object is destroyed by the Release
// that brings its count to zero. QueryInterface adds a reference to what it
// hands out and sets *out to null with E_NOINTERFACE for an interface the
// object lacks. Methods report failures as HRESULTs and never throw.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/com/guid.h"
#include "platform/types.h"

namespace plat::com {

constexpr IID IID_IUnknown = MakeGuid("{00000000-0000-0000-C000-000000000046}");
constexpr IID IID_IClassFactory = MakeGuid("{00000001-0000-0000-C000-000000000046}");

constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHr(0x80040111u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHr(0x80040110u);

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects go through Release
};

class IClassFactory : public IUnknown {
 public:
  // A new object of the class answering `iid`; `outer` must be null.
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// An object with one interface `I` besides IUnknown: counts its references
// and answers QueryInterface for IID_IUnknown and `Iid`.
template <class I, const IID& Iid>
class SingleInterfaceObject : public I {
 public:
  SingleInterfaceObject() = default;
  SingleInterfaceObject(const SingleInterfaceObject&) = delete;
  SingleInterfaceObject& operator=(const SingleInterfaceObject&) = delete;

  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != Iid) return E_NOINTERFACE;
    *out = static_cast<I*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~SingleInterfaceObject() = default;

 private:
  std::atomic<ULONG> m_refs{1};
};

// The exports of an in-process server library.
using PFN_DllGetClassObject = HRESULT (*)(const CLSID& clsid, const IID& iid, void** out);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();

// Holds one reference; releases it when replaced or destroyed.
template <class I>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Adopts a reference the caller already holds.
  static ComPtr Adopt(I* p) {
    ComPtr c;
    c.m_p = p;
    return c;
  }
  ComPtr(const ComPtr& o) : m_p(o.m_p) {
    if (m_p) m_p->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(m_p, o.m_p);
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (m_p) {
      I* p = m_p;
      m_p = nullptr;
      p->Release();
    }
  }
  // For out arguments: releases the current reference first.
  I** put() {
    reset();
    return &m_p;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  I* get() const { return m_p; }
  I* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // Gives the reference to the caller.
  I* detach() {
    I* p = m_p;
    m_p = nullptr;
    return p;
  }

 private:
  I* m_p = nullptr;
};

}  // namespace plat::com
