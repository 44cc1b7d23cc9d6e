// The manager's stub decoding call arguments: the first byte picks the
// method slot, the rest are the request's arguments.
#include <cstdint>
#include <cstdlib>

#include "lib/quarantine/interface/quarantine_manager_com.h"
#include "tests/support/fuzz_target.h"

namespace {

class NullManager final : public IFQuarantineManager {
 public:
  HRESULT QuarantineMail(const VLT_QUARANTINE_MAIL_INFO*, int64_t* id) override {
    *id = 1;
    return S_OK;
  }
  HRESULT QuarantineAttachment(const VLT_QUARANTINE_ATTACHMENT_INFO*, int64_t* id) override {
    *id = 2;
    return S_OK;
  }
  HRESULT ProcessQuarantinedItemCompleted(int64_t, int32_t, const std::string&) override { return S_OK; }
  HRESULT UpdateQuarantinedItemReason(int64_t, int32_t, const std::string&) override { return S_OK; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static auto stub = MakeIFQuarantineManagerStub(std::make_shared<NullManager>());
  plat::com::ArgReader in(data + 1, size - 1);
  plat::com::ArgWriter out;
  HRESULT hr = stub->Invoke(6 + data[0] % 6, in, out);
  if (hr != S_OK && hr != plat::com::RPC_X_BAD_STUB_DATA && hr != plat::com::RPC_S_PROCNUM_OUT_OF_RANGE) abort();
  return 0;
}
