// The exclusion-list manager against a real agent: the quarantine directory
// setting and its private copy, the exclusion tool found through the
// product's "Path" and started as one argv element, its exit code and time
// limit, and the thread's runs (at start once the agent is there, one run
// for wake-ups within 2 s) on the test clock. The tool is a recording
// program "EXCLSYNC.EXE" in a folder whose name holds a blank.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/text/system.h"
#include "lib/service/common/service_state.h"
#include "platform/kobj/kobj.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "service/housekeeping/exclusion_manager.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
namespace oid = velmoran::oid;
using namespace velmoran::housekeeping;
using velmoran::test::Eventually;
using velmoran::test::Get;
using velmoran::test::Set;

// Appends "<pid> <argument count> <argv0>" to "runs" beside itself, then
// exits with the number in "exit" (0 without), or sleeps with "hang".
constexpr char kRecordingTool[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "echo \"$$ $# $0\" >> \"$dir/runs\"\n"
    "[ -f \"$dir/hang\" ] && exec sleep 600\n"
    "exit $(cat \"$dir/exit\" 2>/dev/null || echo 0)\n";

// The folder in double quotes and ending in a backslash, as the product
// writes its Path value.
std::string Quoted(const fs::path& folder) {
  std::string value = "\"";
  value += folder.string();
  value += "\\\"";
  return value;
}

struct ToolRun {
  pid_t pid = 0;
  int arguments = -1;
  std::string program;
};

class ExclusionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    ASSERT_TRUE(agent.Install());
    ASSERT_TRUE(agent.Start());
    session = std::make_unique<velmoran::test::Session>();
    ASSERT_NE(session->session(), nullptr);
    g_hServStopEvent = plat::CreateEvent(true, false);
    stop.reset(plat::CreateEvent(true, false));
    fs::create_directories(toolDir);
    velmoran::test::WriteFileBytes(toolDir / kExclusionToolName, kRecordingTool);
    fs::permissions(toolDir / kExclusionToolName, fs::perms::owner_all);
    // Quoted and ending in a backslash, as the product writes it.
    SetProductPath(Quoted(toolDir));
  }
  void TearDown() override {
    StopExclusionManager();
    for (const ToolRun& run : Runs()) kill(run.pid, SIGKILL);
    plat::CloseHandle(g_hServStopEvent.exchange(nullptr));
    session.reset();
    plat::reg::ResetForTests();
  }

  void SetProductPath(const std::string& value) {
    plat::reg::Key key;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kNvavKey, key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("Path", value), ERROR_SUCCESS);
  }
  void ToolExits(int code) { velmoran::test::WriteFileBytes(toolDir / "exit", std::to_string(code)); }
  std::vector<ToolRun> Runs() {
    std::vector<ToolRun> runs;
    std::ifstream in(toolDir / "runs");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      ToolRun run;
      fields >> run.pid >> run.arguments;
      std::getline(fields >> std::ws, run.program);
      runs.push_back(run);
    }
    return runs;
  }
  bool Check(bool store, bool* changed) { return CheckQuarantineDirChange(session->session(), store, changed); }

  velmoran::test::TempRoot root;
  velmoran::test::AgentService agent;
  std::unique_ptr<velmoran::test::Session> session;
  fs::path toolDir = root / "Program Files/NV AV";
  plat::UniqueHandle stop;
};

TEST_F(ExclusionManagerTest, ToolStartedWithItsPathAsTheOnlyArgument) {
  struct Case {
    int exitCode;
    bool result;
  } cases[] = {{0, true}, {3, false}};
  for (const Case& c : cases) {
    ToolExits(c.exitCode);
    EXPECT_EQ(RunExclusionTool(stop.get()), c.result) << c.exitCode;
  }
  const std::vector<ToolRun> runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].arguments, 0);
  EXPECT_EQ(runs[0].program, (toolDir / "EXCLSYNC.EXE").string());

  // Neither a missing value nor a missing program runs anything.
  SetProductPath(Quoted(root / "nowhere"));
  EXPECT_FALSE(RunExclusionTool(stop.get()));
  ASSERT_EQ(plat::reg::Key::DeleteTree(plat::reg::Hive::LocalMachine, kNvavKey), ERROR_SUCCESS);
  EXPECT_FALSE(RunExclusionTool(stop.get()));
  EXPECT_EQ(Runs().size(), 2u);
}

TEST_F(ExclusionManagerTest, ToolStillRunningAfterTheLimitIsLeftRunning) {
  velmoran::test::WriteFileBytes(toolDir / "hang", "");
  plat::TestClock clock;
  auto result = std::async(std::launch::async, [&] { return RunExclusionTool(stop.get()); });
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 1; }));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(kExclusionToolLimitMs - 1);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(1);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(plat::proc::IsPidAlive(Runs()[0].pid));
}

TEST_F(ExclusionManagerTest, ComparesAndStoresTheDirectory) {
  bool changed = true;
  // Not set at all (-508): nothing to act on.
  EXPECT_TRUE(Check(false, &changed));
  EXPECT_FALSE(changed);
  EXPECT_FALSE(CheckQuarantineDirChange(nullptr, false, &changed));

  ASSERT_TRUE(Set(oid::kQuarantineStoragePath, "D:\\Quarantine", true));
  EXPECT_TRUE(Check(false, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(Get(oid::kQuarantineStoragePathCopy), "<unset>");
  EXPECT_TRUE(Check(true, &changed));
  EXPECT_EQ(Get(oid::kQuarantineStoragePathCopy), "D:\\Quarantine");

  ASSERT_TRUE(Set(oid::kQuarantineStoragePath, "d:\\QUARANTINE", true));
  EXPECT_TRUE(Check(false, &changed));
  EXPECT_FALSE(changed) << "compared without regard to case";
}

// At start the thread waits for the agent, finds the directory changed and
// runs the (failing) tool once; the copy follows all the same. Two wake-ups
// within the fold make one run.
TEST_F(ExclusionManagerTest, RunsAtStartAndFoldsWakeUps) {
  ASSERT_TRUE(Set(oid::kQuarantineStoragePath, "/q/one", true));
  ToolExits(1);
  plat::TestClock clock;
  std::atomic<bool> connected{false};
  ASSERT_TRUE(NVAVExclusionManager([&]() -> PolicySession { return connected ? session->session() : nullptr; }));
  // Whether the thread waits exactly `ms`; moving the clock by that much.
  auto waiting = [&](uint64_t ms) { return Eventually([&] { return clock.NextDeadline() == clock.Now() + ms; }); };
  auto advance = [&](uint64_t ms) {
    ASSERT_TRUE(waiting(ms)) << ms;
    clock.Advance(ms);
  };
  advance(kExclusionAgentRetryMs);
  ASSERT_TRUE(waiting(kExclusionAgentRetryMs));
  connected = true;
  advance(kExclusionAgentRetryMs);
  advance(kExclusionFoldMs);
  ASSERT_TRUE(Eventually([] { return Get(oid::kQuarantineStoragePathCopy) == "/q/one"; }));
  EXPECT_EQ(Runs().size(), 1u);

  ToolExits(0);
  ASSERT_TRUE(Set(oid::kQuarantineStoragePath, "/q/two", true));
  WakeExclusionManager();
  ASSERT_TRUE(waiting(kExclusionFoldMs));
  ASSERT_TRUE(Set(oid::kQuarantineStoragePath, "/q/three", true));
  WakeExclusionManager();
  clock.Advance(kExclusionFoldMs);
  ASSERT_TRUE(Eventually([] { return Get(oid::kQuarantineStoragePathCopy) == "/q/three"; }));

  // A later wake-up makes exactly one further run: none was left pending.
  ASSERT_TRUE(Set(oid::kQuarantineStoragePath, "/q/four", true));
  WakeExclusionManager();
  advance(kExclusionFoldMs);
  ASSERT_TRUE(Eventually([] { return Get(oid::kQuarantineStoragePathCopy) == "/q/four"; }));
  EXPECT_EQ(Runs().size(), 3u);

  // The service's stop ends the thread.
  plat::SetEvent(g_hServStopEvent.load());
  StopExclusionManager();
}

}  // namespace
