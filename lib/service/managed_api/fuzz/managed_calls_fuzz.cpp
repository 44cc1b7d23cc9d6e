// Outside bytes as the arguments of every call of both managed-code
// interfaces, decoded by their stubs over objects that check what arrives:
// a decoded alert array agrees with its bounds, a decoded record is whole,
// and whatever decodes encodes and decodes again to the same values.
#include <cstdint>
#include <memory>
#include <string>

#include "lib/service/managed_api/managed_interfaces.h"
#include "tests/support/fuzz_target.h"

namespace {

using namespace velmoran::managed;

class Checking final : public IFManagedCodeSupport {
 public:
  HRESULT ping() override { return S_OK; }
  HRESULT getSettings(uint32_t, Bstr* pResult) override {
    *pResult = std::string("<Settings />");
    return S_OK;
  }
  HRESULT setSettingsListener(uint32_t, const Bstr&) override { return S_OK; }
  HRESULT sendAlert(uint32_t, uint32_t, const SafeArray* args) override {
    if (args == nullptr) return S_OK;
    uint64_t product = args->bounds.empty() ? 0 : 1;
    for (const SafeArrayBound& b : args->bounds) product *= b.cElements;
    if ((args->fFeatures & FADF_BSTR) && product != args->strings.size()) __builtin_trap();
    if (args->strings.size() > kMaxSafeArrayElements) __builtin_trap();
    plat::com::ArgWriter w;
    WriteSafeArray(w, args);
    plat::com::ArgReader r(w.Bytes().data(), w.Bytes().size());
    SafeArray again;
    bool present = false;
    if (!ReadSafeArray(r, present, again) || !present || again.strings != args->strings || again.data != args->data)
      __builtin_trap();
    return S_OK;
  }
  HRESULT updateTransportStatistics(const tagTRANSPORT_STATISTICS* a, const tagTRANSPORT_STATISTICS* b,
                                    const tagTRANSPORT_STATISTICS* c) override {
    for (const tagTRANSPORT_STATISTICS* r : {a, b, c})
      if (r != nullptr && r->LastInfection[127] != 0) __builtin_trap();
    return S_OK;
  }
  HRESULT getHealthStatus(Bstr* pResult) override {
    pResult->reset();
    return S_OK;
  }
};

class Listener final : public IFSettingsChangeListener {
 public:
  HRESULT settingsChanged(uint32_t, const std::string&) override { return S_OK; }
  HRESULT resetStatistics(uint32_t, uint32_t) override { return S_OK; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto object = MakeManagedCodeSupportStub(std::make_shared<Checking>());
  static auto listener = MakeSettingsListenerStub(std::make_shared<Listener>());
  if (size < 1) return 0;
  // The first byte picks the interface (bit 3) and the slot, the rest are
  // the arguments.
  const uint32_t slot = 7 + (data[0] & 0x07);
  plat::com::ArgReader in(data + 1, size - 1);
  plat::com::ArgWriter out;
  (void)(data[0] & 0x08 ? listener : object)->Invoke(slot, in, out);
  plat::com::ArgReader bstrIn(data + 1, size - 1);
  Bstr value;
  if (ReadBstr(bstrIn, value) && value) {
    plat::com::ArgWriter w;
    WriteBstr(w, value);
    plat::com::ArgReader r(w.Bytes().data(), w.Bytes().size());
    Bstr again;
    if (!ReadBstr(r, again) || again != value) __builtin_trap();
  }
  return 0;
}
