// Fuzzes the plug-in's stub: the first byte picks the method slot, the rest
// is taken as the call's arguments. Whatever arrives either fails to decode
// or reaches the object as a well-formed record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "lib/quarantine/interface/quarantine_plugin.h"
#include "platform/com/wire.h"

namespace {

class Checker final : public IFQuarantinePlugIn {
 public:
  HRESULT VltReleaseQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) override { return Check(qInfo); }
  HRESULT VltReprocessQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) override { return Check(qInfo); }

 private:
  static HRESULT Check(const VLT_QUARANTINE_PROCESS_INFO* qInfo) {
    if (qInfo != nullptr && qInfo->metaData && qInfo->metaData->size() > plat::com::kMaxFrameBytes) std::abort();
    return S_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > plat::com::kMaxFrameBytes) return 0;
  static auto stub = MakeIFQuarantinePlugInStub(std::make_shared<Checker>());
  plat::com::ArgReader in(data + 1, size - 1);
  plat::com::ArgWriter out;
  stub->Invoke(static_cast<uint32_t>(data[0] % 10), in, out);
  return 0;
}
