// The agent provider part against a real agent: what the program attaches
// comes before the check-in and its connected step after; the stop ends the
// session before the program's clean-up step, then destroys the provider or
// keeps it for a thread that ran on; a failed check-in is undone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/agent/nvma_provider.h"
#include "foundation/policy/product_oids.h"
#include "foundation/program/agent_provider_part.h"
#include "platform/registry/registry.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace velmoran::program {
namespace {

constexpr const char* kName = "Norvane Velmoran Daemon";
constexpr const char* kOid = oid::kProductArea;
constexpr const char* kDestroyed = "NVMAProvider::~NVMAProvider()";

class AgentProviderPartTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::reg::ResetForTests(); }
  void TearDown() override { plat::reg::ResetForTests(); }
  velmoran::test::TempRoot root;
  velmoran::test::TraceCapture trace{root.path()};
};

// Each step of the program as the part calls it, with whether the provider
// then had a session.
struct Steps {
  std::vector<std::string> seen;
  std::function<void(NVMAProvider&)> note(const char* step) {
    return [this, step](NVMAProvider& p) { seen.push_back(std::string(step) + (p.getSession() ? " +" : " -")); };
  }
};

TEST_F(AgentProviderPartTest, StepsComeAroundTheSessionAndTheStopDestroysOrKeeps) {
  velmoran::test::AgentService agent;
  ASSERT_TRUE(agent.Install());
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(velmoran::test::Set(oid::kMibVersion, "1"));  // what confirms a connection
  const struct Case {
    const char* what;
    bool cleanupAtStop;
    bool keep;
    std::vector<std::string> steps;
    size_t destroyed;
  } cases[] = {
      {"session ended, then destroyed", true, false, {"attach -", "connected +", "cleaned up -"}, 1},
      {"destroyed with its session", false, false, {"attach -", "connected +", "cleaned up +"}, 1},
      {"session ended, then kept", true, true, {"attach -", "connected +", "cleaned up -"}, 0},
  };
  for (const Case& c : cases) {
    Steps steps;
    AgentProviderPart part({.sourceName = kName,
                            .sourceOid = kOid,
                            .attach = steps.note("attach"),
                            .connected = steps.note("connected"),
                            .cleanupAtStop = c.cleanupAtStop,
                            .cleanedUp = steps.note("cleaned up"),
                            .keepAtStop = [&c] { return c.keep; }});
    ASSERT_TRUE(part.start()) << c.what;
    ASSERT_NE(part.provider(), nullptr) << c.what;
    EXPECT_TRUE(part.provider()->isCheckedInMB()) << c.what;
    const size_t before = trace.Count(kDestroyed);
    part.stop();
    EXPECT_EQ(part.provider(), nullptr) << c.what;
    EXPECT_EQ(steps.seen, c.steps) << c.what;
    EXPECT_EQ(trace.Count(kDestroyed) - before, c.destroyed) << c.what;
  }
}

TEST_F(AgentProviderPartTest, FailedCheckInIsTracedAndUndone) {
  Steps steps;
  AgentProviderPart part({.traceModule = "test",
                          .sourceOid = kOid,  // no name: the check-in cannot start
                          .versionControl = true,
                          .initFailure = "no check-in\n",
                          .attach = steps.note("attach"),
                          .connected = steps.note("connected"),
                          .cleanedUp = steps.note("cleaned up")});
  plat::TestClock clock;  // the agent service is asked for with pauses
  EXPECT_FALSE(velmoran::test::Drive<bool>(clock, [&] { return part.start(); }).first);
  EXPECT_EQ(part.provider(), nullptr);
  EXPECT_EQ(trace.Count("no check-in\n"), 1u);
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"attach -", "cleaned up -"}));
  EXPECT_EQ(trace.Count(kDestroyed), 1u);
}

}  // namespace
}  // namespace velmoran::program
