// Policy packages from clients: set, set request (with a table's change
// number), group set, get reply, packed OIDs.
#include <cstddef>
#include <cstdint>

#include "standins/agent/nvpmapi.h"
#include "standins/agent/policy_data.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nvpolicy::SetEntry e;
  if (nvpolicy::DecodeSetPackage(data, size, e)) {
    auto again = nvpolicy::EncodeSetPackage(e);
    nvpolicy::SetEntry f;
    if (!nvpolicy::DecodeSetPackage(again.data(), again.size(), f) || !(f.value == e.value)) __builtin_trap();
  }
  nvpolicy::SetEntry checked;
  if (nvpolicy::DecodeSetRequest(data, size, checked)) {
    auto again = nvpolicy::EncodeSetRequest(checked);
    nvpolicy::SetEntry f;
    if (!nvpolicy::DecodeSetRequest(again.data(), again.size(), f) || f.readAt != checked.readAt) __builtin_trap();
  }
  std::vector<nvpolicy::SetEntry> group;
  nvpolicy::DecodeGroupSetPackage(data, size, group);
  ZbPolicyVar v = nullptr;
  ZbpCreatePolicyVar(&v);
  ZovUnpackPolicyGetPackage(v, data, static_cast<uint32_t>(size));
  uint32_t used = 0;
  ZovSetOidFromPackedData(v, data, static_cast<uint32_t>(size), &used);
  ZbpClose(v);
  return 0;
}
