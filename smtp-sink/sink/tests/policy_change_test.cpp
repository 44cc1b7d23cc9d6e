// The agent's messages to the sink: the version answer, and the follow-up
// steps a change notification brings, in their order and each once.
#include "smtp-sink/sink/policy_change.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "tests/support/policy_notification.h"
#include "tests/support/running_program.h"

namespace velmoran::smtpsink {
namespace {

const std::string kProduct = "1.3.6.1.4.1.6047";

// Records the follow-up steps in the order they are called.
class RecordedSteps : public IPolicyChangeSteps {
 public:
  bool haveSettings = true;
  bool readResult = true;
  std::vector<std::string> calls;

  bool HaveSettings() override { return haveSettings; }
  bool ReadSettings() override {
    calls.push_back("read");
    return readResult;
  }
  void DumpSettings() override { calls.push_back("dump"); }
  void UpdateQuarantineDirectory() override { calls.push_back("quarantine directory"); }
  void UpdateErrorActions() override { calls.push_back("error actions"); }
  void UpdateParams() override { calls.push_back("params"); }
  void UpdateServers(bool paramsChanged) override {
    calls.push_back(paramsChanged ? "servers, params changed" : "servers");
  }
  void ResetStatistics() override { calls.push_back("reset statistics"); }
};

// A change notification with the OIDs below 1.3.6.1.4.1.6047 that
// `suffixes` name, numbered 7.
struct Notification : velmoran::test::PolicyNotification {
  explicit Notification(const std::vector<std::string>& suffixes, uint32_t id = CHN_POLICY_CHANGED)
      : velmoran::test::PolicyNotification(Below(suffixes), id, 7) {}
  static std::vector<std::string> Below(const std::vector<std::string>& suffixes) {
    std::vector<std::string> oids;
    for (const std::string& suffix : suffixes) oids.push_back(kProduct + suffix);
    return oids;
  }
};

// The notification through the frame's delivery to a part that declares the
// sink's OIDs and reacts with `steps`, as the sink's settings part does.
void Deliver(HNVMAMSG message, IPolicyChangeSteps& steps) {
  velmoran::test::PolicyPart part(program::DeclaredOids(kPolicyTable),
                                  [&steps](const std::vector<std::string>& oids) { ReactToPolicyChange(oids, steps); });
  program::PartList parts({&part});
  program::DeliverPolicyChange(message, parts, {"", 1, 1});
}

TEST(PolicyChange, FollowUpStepsRunOnceInTheirOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> changed;
    std::vector<std::string> calls;
    bool haveSettings = true;
    bool readResult = true;
  } cases[] = {
      {"a scan-client variable", {".20.1.100.70.20"}, {"read", "dump", "params", "servers, params changed"}},
      {"the scan-server address", {".20.1.100.70.10"}, {"read", "dump", "params", "servers, params changed"}},
      {"Reset.Start", {".20.3.4.1.1"}, {"reset statistics"}},
      {"Reset.StartEx", {".20.3.4.1.3"}, {"reset statistics"}},
      {"the reset acknowledgement", {".20.3.4.1.2"}, {}},
      {"quarantine path and error table",
       {".20.1.100.50.20", ".20.1.40.999"},
       {"read", "dump", "quarantine directory", "error actions"}},
      {"the re-read marker", {".20.1.10.5.100.20"}, {"read", "dump"}},
      {"zero entries", {}, {}},
      {"statistics variables", {".20.2.10.10", ".20.2.10.20"}, {}},
      {"transport rules twice and a reset",
       {".20.1.200.20.95.20", ".20.1.200.10.10.10", ".20.3.4.1.3"},
       {"read", "dump", "reset statistics"}},
      {"every step, reset first",
       {".20.3.4.1.1", ".20.1.40.999", ".20.1.100.70.40", ".20.1.100.50.20"},
       {"read", "dump", "quarantine directory", "error actions", "params", "servers, params changed",
        "reset statistics"}},
      {"a refused read still moves the quarantine", {".20.1.100.50.20"}, {"read", "quarantine directory"}, true, false},
      {"no settings store",
       {".20.1.100.50.20", ".20.1.100.70.10"},
       {"quarantine directory", "params", "servers, params changed"},
       false},
  };
  for (const Case& c : cases) {
    Notification notification(c.changed);
    RecordedSteps steps;
    steps.haveSettings = c.haveSettings;
    steps.readResult = c.readResult;
    Deliver(notification.message(), steps);
    EXPECT_EQ(steps.calls, c.calls) << c.what;
  }
}

TEST(PolicyChange, AnotherMessageIsNoNotification) {
  Notification ping({".20.1.100.70.20"}, NVMAM_PING);
  RecordedSteps steps;
  Deliver(ping.message(), steps);
  EXPECT_TRUE(steps.calls.empty());
}

TEST(SessionMessage, AnswersTheVersionAndEveryMessageWithOk) {
  struct Case {
    uint32_t id;
    std::vector<uint8_t> response;
  } cases[] = {{NVMAM_GET_VERSION, {0x00, 0x09}},
               {NVMAM_PING, {}},
               {NVMAM_QUERY_END_SESSION, {}},
               {NVMAM_END_SESSION, {}},
               {0x12345678u, {}}};
  for (const Case& c : cases) {
    HNVMAMSG message = nullptr;
    ASSERT_EQ(NVMACreateMessage(c.id, &message), NVMA_OK);
    EXPECT_EQ(OnNvmaSessionMessage(message), 0x04000000u) << std::hex << c.id;
    const void* data = nullptr;
    uint32_t size = 0;
    NVMAGetResponseDataBuffer(message, &data, &size);
    const auto* bytes = static_cast<const uint8_t*>(data);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), c.response) << std::hex << c.id;
    NVMADeleteMessage(message);
  }
}

}  // namespace
}  // namespace velmoran::smtpsink
