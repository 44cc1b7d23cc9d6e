// The test in-process server library: see inproc_server.h.
#include "platform/com/tests/data/inproc_server.h"

#include <atomic>

#include "platform/com/inproc.h"

using plat::com::IClassFactory;
using plat::com::IID;
using plat::com::IUnknown;

namespace {

std::atomic<int> g_objects{0};

[[maybe_unused]] plat::com::InprocClass TheClass() {
  return {inproc_test::CLSID_InprocAdder,
          "InprocAdder Class",
          inproc_test::kProgId,
          inproc_test::kVersionIndependentProgId,
          "both",
          plat::com::ModulePathOf(reinterpret_cast<const void*>(&TheClass))};
}

class Adder final : public inproc_test::IInprocAdder {
 public:
  Adder() { ++g_objects; }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == plat::com::IID_IUnknown || iid == inproc_test::IID_IInprocAdder) {
      *out = static_cast<inproc_test::IInprocAdder*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Add(int32_t a, int32_t b, int32_t* sum) override {
    *sum = a + b;
    return S_OK;
  }

 private:
  ~Adder() { --g_objects; }
  std::atomic<ULONG> m_refs{1};
};

class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == plat::com::IID_IUnknown || iid == plat::com::IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is static: it lives as long as the library.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return plat::com::CLASS_E_NOAGGREGATION;
    auto* adder = new Adder();
    HRESULT hr = adder->QueryInterface(iid, out);
    adder->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

[[maybe_unused]] Factory g_factory;

}  // namespace

#define INPROC_EXPORT extern "C" __attribute__((visibility("default")))

INPROC_EXPORT HRESULT DllGetClassObject(const plat::com::CLSID& clsid, const IID& iid, void** out);
INPROC_EXPORT HRESULT DllCanUnloadNow();
INPROC_EXPORT HRESULT DllRegisterServer();
INPROC_EXPORT HRESULT DllUnregisterServer();

#ifndef INPROC_TEST_BARE
INPROC_EXPORT HRESULT DllGetClassObject(const plat::com::CLSID& clsid, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!(clsid == inproc_test::CLSID_InprocAdder)) return plat::com::CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, out);
}
INPROC_EXPORT HRESULT DllRegisterServer() { return plat::com::RegisterInprocClass(TheClass()); }
INPROC_EXPORT HRESULT DllUnregisterServer() { return plat::com::UnregisterInprocClass(TheClass()); }
#endif

INPROC_EXPORT HRESULT DllCanUnloadNow() { return g_objects.load() == 0 ? S_OK : S_FALSE; }
