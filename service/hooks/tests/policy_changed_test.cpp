// What a policy-change notification, handed to the running program's part
// that declares the service's OIDs, makes the hook layer service do, and in
// which order.
#include "service/hooks/policy_changed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/policy/policy_client.h"
#include "platform/bytes.h"
#include "standins/agent/nvpmapi.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_root.h"

namespace velmoran::hooks {
namespace {

const std::string kBase = "1.3.6.1.4.1.6047.20.";

// A change notification naming `oids` (below 1.3.6.1.4.1.6047.20.).
HNVMAMSG Notification(const std::vector<std::string>& oids) {
  plat::ByteWriter w;
  w.u32le(7);
  w.u16le(static_cast<uint16_t>(oids.size()));
  for (const std::string& text : oids) {
    ZbPolicyVar var = nullptr;
    EXPECT_EQ(ZbpCreatePolicyVar(&var), ZBP_OK);
    EXPECT_EQ(ZbpSetOID(var, (kBase + text).c_str()), ZBP_OK);
    std::vector<uint8_t> packed(ZovGetPackedOIDSize(var));
    EXPECT_EQ(ZovGetPackedOID(var, packed.data(), static_cast<uint32_t>(packed.size())), ZBP_OK);
    w.raw(packed.data(), packed.size());
    ZbpClose(var);
  }
  HNVMAMSG msg = nullptr;
  EXPECT_EQ(NVMACreateMessage(CHN_POLICY_CHANGED, &msg), NVMA_OK);
  NVMASetMessageData(msg, w.bytes().data(), static_cast<uint32_t>(w.size()));
  return msg;
}

// The steps one notification gave, in order.
std::vector<std::string> Steps(const std::vector<std::string>& oids, bool readSucceeds = true) {
  std::vector<std::string> steps;
  PolicyHooks hooks;
  hooks.readSettings = [&] {
    steps.push_back("read");
    return readSucceeds;
  };
  hooks.settingsChanged = [&](const std::string& list) { steps.push_back("alert 30: " + list); };
  hooks.settingsNotRead = [&] { steps.push_back("alert 40"); };
  hooks.requestStart = [&] { steps.push_back("start"); };
  hooks.requestStop = [&] { steps.push_back("stop"); };
  hooks.wakeExclusionManager = [&] { steps.push_back("exclusions"); };
  hooks.updateStoreRegistry = [&] { steps.push_back("registry"); };
  hooks.wakeScheduledTasks = [&] { steps.push_back("scheduled"); };
  velmoran::test::PolicyPart part(
      velmoran::program::DeclaredOids(kServicePolicyTable),
      [&](const std::vector<std::string>& changed) { ReactToPolicyChange(changed, hooks); });
  program::PartList parts({&part});
  const velmoran::test::RunningProgram running(parts);
  HNVMAMSG msg = Notification(oids);
  OnPolicyChanged(msg);
  NVMADeleteMessage(msg);
  return steps;
}

using Steps_ = std::vector<std::string>;

TEST(OnPolicyChanged, EachKindOfChange) {
  velmoran::test::TempRoot root;
  ASSERT_EQ(PolicyClientInit(), 0);
  const std::string q = kBase + "1.100.50.20";
  const struct {
    std::vector<std::string> oids;
    bool readSucceeds;
    Steps_ expected;
  } cases[] = {
      // The quarantine folder alone: read, alert 30, exclusions, no registry.
      {{"1.100.50.20"}, true, {"read", "alert 30: " + q, "exclusions"}},
      // Real-time and background general settings: the registry values too.
      {{"1.300.10.1.5"}, true, {"read", "alert 30: " + kBase + "1.300.10.1.5", "registry"}},
      {{"1.300.20.1"}, true, {"read", "alert 30: " + kBase + "1.300.20.1", "registry"}},
      // Any other setting: read and alert only.
      {{"1.200.10"}, true, {"read", "alert 30: " + kBase + "1.200.10"}},
      // The scheduled-scan table alone: nothing read, no alert 30.
      {{"1.300.40.10"}, true, {"scheduled"}},
      // Start and stop together are both handed on.
      {{"3.10.1.1", "3.10.2.3"}, true, {"start", "stop"}},
      {{"3.10.1.3"}, true, {"start"}},
      {{"3.10.2.1"}, true, {"stop"}},
      // Another command, or a variable outside both subtrees: nothing.
      {{"3.10.1.2"}, true, {}},
      {{"2.21.20.10"}, true, {}},
      // A failed read: alert 40, the later steps still run, in order.
      {{"3.10.1.1", "1.300.40.10", "1.300.10.1", "1.100.50.20"},
       false,
       {"read", "alert 40", "start", "exclusions", "registry", "scheduled"}},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const std::string& o : c.oids) name += o + " ";
    EXPECT_EQ(Steps(c.oids, c.readSucceeds), c.expected) << name;
  }
}

TEST(OnPolicyChanged, TheAlertListsEveryChangedVariable) {
  velmoran::test::TempRoot root;
  ASSERT_EQ(PolicyClientInit(), 0);
  EXPECT_EQ(Steps({"1.100.50.20", "3.10.1.1", "1.300.40.10"}),
            (Steps_{"read", "alert 30: " + kBase + "1.100.50.20, " + kBase + "3.10.1.1, " + kBase + "1.300.40.10",
                    "start", "exclusions", "scheduled"}));
}

}  // namespace
}  // namespace velmoran::hooks
