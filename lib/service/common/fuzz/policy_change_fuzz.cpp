// A change notification with outside bytes as its data: the walk over the
// changed OIDs stays inside the message and never fails, and what it reports
// agrees with the bits it collected.
#include <cstdint>

#include "foundation/policy/policy_client.h"
#include "lib/service/common/policy_change.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = PolicyClientInit() == 0;
  (void)ready;
  HNVMAMSG msg = nullptr;
  if (NVMACreateMessage(CHN_POLICY_CHANGED, &msg) != NVMA_OK) return 0;
  if (size > 0) NVMASetMessageData(msg, data, static_cast<uint32_t>(size));
  PolicyChange change = HandlePolicyChange(msg);
  if (change.bits != 0 && !(change.bits & kChangeSettings)) __builtin_trap();
  if (change.settingsChanged != ((change.bits & kChangeSettings) != 0)) __builtin_trap();
  if (change.quarantineDirChanged && !(change.bits & kChangeQuarantineDir)) __builtin_trap();
  if (change.scheduledTableChanged && !(change.bits & kChangeStorage)) __builtin_trap();
  if ((change.settingsChanged || change.startCommand || change.stopCommand) && change.list.empty()) __builtin_trap();
  NVMADeleteMessage(msg);
  return 0;
}
