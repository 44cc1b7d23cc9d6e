// The program frame around recording parts: each verb of the command line
// takes its way, the life brings the parts up in order and down in reverse,
// a policy change reaches only the running parts that declared its OIDs, and
// the process's edges (service controls, signals, the trace log) reach the
// program's hooks.
#include "foundation/program/program_frame.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/svc/service_install.h"
#include "foundation/trace/trace.h"
#include "platform/registry/registry.h"
#include "tests/support/policy_notification.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::program {
namespace {

using Steps = std::vector<std::string>;

class FramePart : public Part {
 public:
  FramePart(std::string name, Steps& log, bool starts = true, std::vector<PolicyOid> oids = {})
      : Part(std::move(name)), m_log(log), m_starts(starts), m_oids(std::move(oids)) {}
  bool load() override {
    note("load");
    return true;
  }
  bool start() override {
    note("start");
    return m_starts;
  }
  void stop() override { note("stop"); }
  void unload() override { note("unload"); }
  std::vector<PolicyOid> policyOids() const override { return m_oids; }
  void policyChanged(const std::vector<std::string>& oids) override {
    for (const std::string& oid : oids) m_log.push_back(name() + " " + oid);
  }

 private:
  void note(const char* step) { m_log.push_back(std::string(step) + " " + name()); }
  Steps& m_log;
  bool m_starts;
  std::vector<PolicyOid> m_oids;
};

TEST(ProgramFrame, EachVerbTakesItsWay) {
  const struct {
    const char* what;
    Command command;
    int code;
    Steps expected;
    std::string printed;
    std::string errors;
  } cases[] = {
      {"a verb of the daemon's own", {Command::Verb::Exit, 7}, 7, {"finish 7"}, "", ""},
      {"console run", {Command::Verb::Run}, 3, {"start a", "serve", "stop a", "finish 3"}, "", ""},
      // Outside the service manager the life does not run.
      {"service run", {Command::Verb::Service}, 1, {"finish 1"}, "", "frame-test: not started as a service (error "},
      // The shared service verb, with the program's texts.
      {"remove", {Command::Verb::Remove, 5}, 5, {"finish 5"}, "no such service: frame-test-none\n", ""},
  };
  for (const auto& c : cases) {
    Steps log;
    FramePart a("a", log);
    PartList parts({&a});
    const ProgramFrame frame{
        .name = "frame-test",
        .parts = parts,
        .hooks = {.command = [&c](int, char**) { return c.command; },
                  .serviceTexts = {.serviceName = "frame-test-none", .removeFailed = "no such service: %s\n"},
                  .service = {.notAServiceHint = "run it in the foreground"},
                  .serve =
                      [&log] {
                        log.push_back("serve");
                        return 3;
                      },
                  .finish =
                      [&log](const Command&, int code) {
                        log.push_back("finish " + std::to_string(code));
                        return code;
                      }}};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunProgram(frame, 0, nullptr), c.code) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr().substr(0, c.errors.size()), c.errors) << c.what;
    EXPECT_EQ(log, c.expected) << c.what;
  }
}

// Stop and shutdown report STOP_PENDING with the program's hint before its
// stop; any other control reports the last state again before the
// program's own handling.
TEST(ProgramFrame, TheServiceControlsReachTheProgram) {
  namespace svc = plat::svc;
  Steps seen;
  set_service_status_recorder([&](const svc::SERVICE_STATUS& s) {
    seen.push_back("report " + std::to_string(s.currentState) + " " + std::to_string(s.waitHint));
  });
  const FrameHooks hooks{
      .service = {.stopWaitHintMs = 1234,
                  .stop = [&](DWORD control) { seen.push_back("stop " + std::to_string(control)); },
                  .control = [&](DWORD control) { seen.push_back("control " + std::to_string(control)); }}};
  const struct {
    DWORD control;
    Steps expected;
  } cases[] = {
      {svc::SERVICE_CONTROL_STOP, {"report 3 1234", "stop 1"}},
      {svc::SERVICE_CONTROL_SHUTDOWN, {"report 3 1234", "stop 5"}},
      {svc::SERVICE_CONTROL_INTERROGATE, {"report 4 0", "control 4"}},
      {200, {"report 4 0", "control 200"}},
  };
  for (const auto& c : cases) {
    set_service_status(0, svc::SERVICE_RUNNING, 0, 0, 0);
    seen.clear();
    HandleServiceControl(hooks, c.control);
    EXPECT_EQ(seen, c.expected) << c.control;
  }
  set_service_status_recorder(nullptr);
}

TEST(ProgramFrame, TheLifeBringsThePartsUpInOrderAndDownInReverse) {
  const struct {
    const char* what;
    bool loads;
    bool keepAfterFailedStart;
    std::string failing;
    int code;
    Steps expected;
  } cases[] = {
      {"start and stop",
       false,
       false,
       "",
       0,
       {"starting", "start a", "start b", "start c", "serve", "stopping", "stop c", "stop b", "stop a", "ended"}},
      {"load, start, stop, unload",
       true,
       false,
       "",
       0,
       {"starting", "load a", "load b", "load c", "start a", "start b", "start c", "serve", "stopping", "stop c",
        "stop b", "stop a", "unload c", "unload b", "unload a", "ended"}},
      // What came up goes down; nothing is served.
      {"b fails to start",
       false,
       false,
       "b",
       9,
       {"starting", "start a", "start b", "failed", "stopping", "stop a", "ended"}},
      {"b fails to start, the parts kept", false, true, "b", 9, {"starting", "start a", "start b", "failed", "ended"}},
  };
  for (const auto& c : cases) {
    Steps log;
    FramePart a("a", log), b("b", log, c.failing != "b"), cc("c", log);
    PartList parts({&a, &b, &cc});
    auto note = [&log](const char* what) { return [&log, what] { log.push_back(what); }; };
    const ProgramFrame frame{.name = "frame-test",
                             .parts = parts,
                             .hooks = {.loads = c.loads,
                                       .keepAfterFailedStart = c.keepAfterFailedStart,
                                       .starting = note("starting"),
                                       .startFailed =
                                           [&log] {
                                             log.push_back("failed");
                                             return 9;
                                           },
                                       .serve =
                                           [&log] {
                                             log.push_back("serve");
                                             return 0;
                                           },
                                       .stopping = note("stopping"),
                                       .ended = note("ended")}};
    EXPECT_EQ(RunLife(frame), c.code) << c.what;
    EXPECT_EQ(log, c.expected) << c.what;
  }
}

TEST(ProgramFrame, AnExceptionEndsTheLifeWithItsTraceAndTheCodeItHad) {
  Steps log;
  FramePart a("a", log);
  PartList parts({&a});
  const ProgramFrame frame{.name = "frame-test",
                           .parts = parts,
                           .hooks = {.startFailed = [] { return 2; },
                                     .serve = []() -> int { throw std::runtime_error("serve"); },
                                     .lifeFailedTrace = "failed\n"}};
  EXPECT_EQ(RunLife(frame), 0);
  // Nothing went down after the exception.
  EXPECT_EQ(log, (Steps{"start a"}));
  EXPECT_EQ(RunningParts(), nullptr);
}

TEST(ProgramFrame, ADaemonsOwnLifeDrivesThePartsWhileTheyAreTheRunningOnes) {
  Steps log;
  FramePart a("a", log);
  PartList parts({&a});
  bool running = false;
  const ProgramFrame frame{.name = "frame-test",
                           .parts = parts,
                           .hooks = {.starting = [&log] { log.push_back("starting"); },
                                     .life =
                                         [&] {
                                           running = RunningParts() == &parts;
                                           parts.start();
                                           parts.stop();
                                           return 6;
                                         }}};
  EXPECT_EQ(RunLife(frame), 6);
  EXPECT_TRUE(running);
  EXPECT_EQ(log, (Steps{"start a", "stop a"}));
}

TEST(ProgramFrame, APolicyChangeReachesOnlyTheRunningPartsThatDeclaredItsOids) {
  Steps log;
  FramePart settings("settings", log, true, {{"1.3.6.1.4.1.6047.20.1", true}});
  FramePart command("command", log, true, {{"1.3.6.1.4.1.6047.20.3.10.2.1"}});
  FramePart quiet("quiet", log);
  PartList parts({&settings, &command, &quiet});
  const velmoran::test::PolicyNotification change({"1.3.6.1.4.1.6047.20.1.5", "1.3.6.1.4.1.6047.20.3.10.2.1", "1.3.6.1.4.1.6047.30"});
  std::vector<std::string> during;
  const auto serve = [&] {
    during = DeliverToRunningProgram(change.message(), {});
    return 0;
  };
  const ProgramFrame frame{.name = "frame-test", .parts = parts, .hooks = {.serve = serve}};
  // Before and after the life no part is reached.
  EXPECT_TRUE(DeliverToRunningProgram(change.message(), {}).empty());
  EXPECT_EQ(RunLife(frame), 0);
  EXPECT_TRUE(DeliverToRunningProgram(change.message(), {}).empty());
  EXPECT_EQ(during.size(), 3u);
  EXPECT_EQ(log, (Steps{"start settings", "start command", "start quiet", "settings 1.3.6.1.4.1.6047.20.1.5",
                      "command 1.3.6.1.4.1.6047.20.3.10.2.1", "stop quiet", "stop command", "stop settings"}));
}

// A suite of its own (its own process): SIGTERM comes to the process while
// the program runs, and no thread but the frame's takes it.
TEST(ProgramSignals, ASignalStopsTheRunAndTheTraceLogKeepsItsLines) {
  velmoran::test::TempRoot root;
  const char* kDebugKey = "SOFTWARE\\Velmoran\\FrameTest\\Debug";
  plat::reg::Key debug;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kDebugKey, debug), ERROR_SUCCESS);
  ASSERT_EQ(debug.SetDword("DebugOutput", 1), ERROR_SUCCESS);
  const std::string logFile = (root / "frame.log").string();
  Steps log;
  FramePart a("a", log);
  PartList parts({&a});
  std::atomic<bool> stopped{false};
  const ProgramFrame frame{.name = "frame-test",
                           .parts = parts,
                           .hooks = {.traceModule = "frame",
                                     .traceLog = {.file = logFile, .debugKey = kDebugKey},
                                     .signals = {.stop = [&] { stopped = true; }},
                                     .serve = [&] {
                                       NVTRACE("frame", TRACE_INFO, 1, "serving\n");
                                       kill(getpid(), SIGTERM);
                                       return velmoran::test::Eventually([&] { return stopped.load(); }) ? 0 : 1;
                                     }}};
  EXPECT_EQ(RunProgram(frame, 0, nullptr), 0);
  const std::string traced = velmoran::test::ReadFileBytes(logFile);
  EXPECT_NE(traced.find("serving"), std::string::npos) << traced;
  EXPECT_NE(traced.find("Signal 15 received"), std::string::npos) << traced;
  EXPECT_EQ(log, (Steps{"start a", "stop a"}));
}

}  // namespace
}  // namespace velmoran::program
