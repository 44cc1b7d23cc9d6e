#pragma once
// The in-process server library of the activation tests (inproc_server.cpp):
// one class, CLSID_InprocAdder ("Velmoran.InprocAdder.1", version-independent
// "Velmoran.InprocAdder"), whose objects answer IInprocAdder. Its
// DllRegisterServer writes the class keys with its own path. Built once more
// with INPROC_TEST_BARE: without DllGetClassObject, DllRegisterServer and
// DllUnregisterServer.
#include <cstdint>

#include "platform/com/guid.h"
#include "platform/com/unknown.h"

namespace inproc_test {

constexpr plat::com::CLSID CLSID_InprocAdder = plat::com::MakeGuid("{5B0E61C2-3F4A-4D8E-9B57-0C1D2E3F4A5B}");
constexpr plat::com::IID IID_IInprocAdder = plat::com::MakeGuid("{5B0E61C3-3F4A-4D8E-9B57-0C1D2E3F4A5B}");
constexpr const char kProgId[] = "Velmoran.InprocAdder.1";
constexpr const char kVersionIndependentProgId[] = "Velmoran.InprocAdder";

class IInprocAdder : public plat::com::IUnknown {
 public:
  virtual HRESULT Add(int32_t a, int32_t b, int32_t* sum) = 0;

 protected:
  ~IInprocAdder() = default;
};

}  // namespace inproc_test
