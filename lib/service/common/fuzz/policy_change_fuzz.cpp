// A change notification with outside bytes as its data, delivered to a part
// that declares the service's OIDs: the walk over the changed OIDs stays
// inside the message and never fails, and the classification of what the
// part is handed lists each of them and agrees with the bits it collected.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/policy/policy_client.h"
#include "lib/service/common/policy_change.h"
#include "tests/support/fuzz_target.h"
#include "tests/support/running_program.h"

namespace {

void Check(const std::vector<std::string>& oids) {
  const PolicyChange change = ClassifyPolicyChange(oids);
  for (const std::string& oid : oids)
    if (change.list.find(oid) == std::string::npos) __builtin_trap();
  if (change.bits != 0 && !(change.bits & kChangeSettings)) __builtin_trap();
  if (change.settingsChanged != ((change.bits & kChangeSettings) != 0)) __builtin_trap();
  if (change.quarantineDirChanged && !(change.bits & kChangeQuarantineDir)) __builtin_trap();
  if (change.scheduledTableChanged && !(change.bits & kChangeStorage)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = PolicyClientInit() == 0;
  (void)ready;
  HNVMAMSG msg = nullptr;
  if (NVMACreateMessage(CHN_POLICY_CHANGED, &msg) != NVMA_OK) return 0;
  if (size > 0) NVMASetMessageData(msg, data, static_cast<uint32_t>(size));
  velmoran::test::PolicyPart part(velmoran::program::DeclaredOids(kServicePolicyTable), &Check);
  velmoran::program::PartList parts({&part});
  velmoran::program::DeliverPolicyChange(msg, parts, {});
  NVMADeleteMessage(msg);
  return 0;
}
