// The worker's start and stop order, its command loop on the platform clock,
// and a stop during the wait for the Information Store.
#include "service/hooks/worker.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/sync/sync.h"
#include "lib/service/common/service_state.h"
#include "platform/timers/clock.h"
#include "service/hooks/smtp_watchdog.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"
#include "tests/support/wait.h"

namespace velmoran::hooks {
namespace {

using velmoran::test::Eventually;

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hServStopEvent = NvCreateEvent(true, false);
    g_hODSCommandEvent = NvCreateEvent(true, false);
    g_bHookWorkerStarted = false;
    m_watchdog.serviceState = [](const char*) { return 1; };
    m_watchdog.shutdownEvent = [] { return nullptr; };
    m_hooks.watchdog = &m_watchdog;
    auto note = [this](std::string step) {
      return [this, step] { Note(step); };
    };
    m_hooks.waitForExchangeServer = note("wait for the store");
    m_hooks.resetCommands = note("reset commands");
    m_hooks.startScheduledTasks = note("start scheduled tasks");
    m_hooks.signalScheduledTasksStop = note("signal scheduled tasks");
    m_hooks.stopScheduledTasks = note("stop scheduled tasks");
    m_hooks.registerStore = [this] {
      Note("register store");
      return E_FAIL;  // traced, the start goes on
    };
    m_hooks.unregisterStore = [this] {
      Note("unregister store");
      return MakeHr(0x80070002u);
    };
    m_hooks.startQuarantineManager = [this](bool wait) {
      Note(wait ? "start quarantine manager, waiting" : "start quarantine manager");
      return true;
    };
    m_hooks.stopQuarantineManager = note("stop quarantine manager");
    m_hooks.reportStarted = note("report started");
    m_hooks.initialScanWanted = [this] { return m_initialScan; };
    m_hooks.startOnDemandScan = note("start initial scan");
    m_hooks.reconnect = note("reconnect");
    m_hooks.checkedIn = [this] { return m_checkedIn.load(); };
    m_hooks.handleCommands = note("commands");
    m_hooks.cleaner = [](SafeThreadStartInfo* info) -> DWORD {
      plat::WaitForSingle(info->hStopEvent, INFINITE);
      return 0;
    };
  }
  void TearDown() override {
    m_clock.reset();
    NvCloseHandle(g_hODSCommandEvent.exchange(nullptr));
    NvCloseHandle(g_hServStopEvent.exchange(nullptr));
  }
  void Note(const std::string& step) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.push_back(step);
  }
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_steps;
  }
  size_t Count(const std::string& step) {
    const std::vector<std::string> steps = Steps();
    return static_cast<size_t>(std::count(steps.begin(), steps.end(), step));
  }
  std::future<HRESULT> Run() {
    return std::async(std::launch::async, [this] { return HookManagerWorker(m_hooks); });
  }
  // Returns once the worker waits `ms` from now on the clock.
  void WaitsFor(uint64_t ms) {
    ASSERT_TRUE(Eventually([&] { return m_clock->WaitingUntil(m_clock->Now() + ms); }));
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::TraceCapture m_trace{m_root.path()};
  WatchdogHooks m_watchdog;
  WorkerHooks m_hooks;
  bool m_initialScan = true;
  std::atomic<bool> m_checkedIn{true};
  std::unique_ptr<plat::TestClock> m_clock;
  std::mutex m_mutex;
  std::vector<std::string> m_steps;
};

TEST_F(Worker, AStopDuringTheStoreWaitStartsNothing) {
  m_hooks.waitForExchangeServer = [] { NvSetEvent(g_hServStopEvent.load()); };
  EXPECT_EQ(HookManagerWorker(m_hooks), S_OK);
  EXPECT_TRUE(Steps().empty());
  EXPECT_FALSE(g_bHookWorkerStarted.load());
  EXPECT_EQ(m_trace.Count("Service is to be stopped...\n"), 1u);
  EXPECT_EQ(m_trace.Count("SMTPHookManager"), 0u);
}

TEST_F(Worker, StartAndStopOrder) {
  std::future<HRESULT> worker = Run();
  ASSERT_TRUE(Eventually([] { return g_bHookWorkerStarted.load(); }));
  // The hook threads run before the stop: on a busy machine a thread may
  // take its time to start.
  ASSERT_TRUE(Eventually([&] {
    for (const char* thread : {"SMTPHookManager", "WebStorageHookManager", "QuarantineCleaner"})
      if (m_trace.Count(std::string("SafeThread '") + thread + "' started") == 0) return false;
    return true;
  }));
  NvSetEvent(g_hServStopEvent.load());
  EXPECT_EQ(worker.get(), MakeHr(0x80070002u));  // the final unregistration's result
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "wait for the store", "reset commands", "start scheduled tasks", "register store",
                         "start quarantine manager, waiting", "report started", "start initial scan",
                         "signal scheduled tasks", "unregister store", "stop scheduled tasks",
                         "stop quarantine manager"}));
  // Waits for each hook thread's end line: a thread that a busy machine did
  // not run within its stop time-out is left to end, and traces it later.
  ASSERT_TRUE(Eventually([&] {
    for (const char* thread : {"SMTPHookManager", "WebStorageHookManager", "QuarantineCleaner"})
      if (m_trace.Count(std::string("SafeThread '") + thread + "' stopped") == 0) return false;
    return true;
  }));
  // The worker's own lines come in its order; each hook thread's start line
  // falls between the reset and the unregistration (where exactly depends on
  // when the busy machine runs the thread), and its end line after its start
  // (a thread that watches the service's stop itself may end before the
  // worker's line about it).
  const std::string trace = m_trace.Text();
  size_t at = 0;
  std::map<std::string, size_t> own;
  for (const char* line : {"Waiting for Exchange Server is up...\n", "Reset ODS Start/Stop operations\n",
                           "RegisterAVAPIDll() Failed : 0x80004005\n", "Starting VLT service...\n",
                           "All components are up.", "Starting the initial on-demand scanning...\n",
                           "UnregisterAVAPIDll() Failed : 0x80070002\n"}) {
    const size_t found = trace.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << trace;
    own[line] = at = found;
  }
  // The stop line is traced only when the command wait sees the stop; a stop
  // that comes before the worker enters its loop ends the loop at its
  // condition, silently.
  const size_t stopLine = trace.find("g_hServStopEvent is signaled\n");
  if (stopLine != std::string::npos) {
    EXPECT_GT(stopLine, own["Starting the initial on-demand scanning...\n"]);
    EXPECT_LT(stopLine, own["UnregisterAVAPIDll() Failed : 0x80070002\n"]);
  }
  for (const char* thread : {"SMTPHookManager", "WebStorageHookManager", "QuarantineCleaner"}) {
    SCOPED_TRACE(thread);
    const size_t started = trace.find(std::string("SafeThread '") + thread + "' started");
    const size_t stopped = trace.find(std::string("SafeThread '") + thread + "' stopped");
    ASSERT_NE(started, std::string::npos) << trace;
    ASSERT_NE(stopped, std::string::npos) << trace;
    EXPECT_GT(started, own["Reset ODS Start/Stop operations\n"]);
    EXPECT_LT(started, own["UnregisterAVAPIDll() Failed : 0x80070002\n"]);
    EXPECT_GT(stopped, started);
  }
  EXPECT_TRUE(g_bHookWorkerStarted.load());  // never cleared by the worker
}

TEST_F(Worker, CommandsAfterAPauseWhileTheAgentConnectionStands) {
  m_initialScan = false;
  m_clock = std::make_unique<plat::TestClock>();
  std::future<HRESULT> worker = Run();
  ASSERT_TRUE(Eventually([] { return g_bHookWorkerStarted.load(); }));
  WaitsFor(kCommandWaitMs);
  // The hook threads' first waits pass.
  m_clock->Advance(20000);

  // A command: taken after the grouping pause.
  NvSetEvent(g_hODSCommandEvent.load());
  WaitsFor(kCommandGroupingMs);
  m_clock->Advance(kCommandGroupingMs);
  WaitsFor(kCommandWaitMs);
  EXPECT_EQ(Count("commands"), 1u);
  EXPECT_EQ(Count("reconnect"), 0u);
  EXPECT_EQ(m_trace.Count("ODS state should be updated...\n"), 1u);

  // Time-outs: a reconnect each; commands only once checked in again.
  m_checkedIn = false;
  m_clock->Advance(kCommandWaitMs);
  WaitsFor(kCommandWaitMs);
  EXPECT_EQ(Count("reconnect"), 1u);
  EXPECT_EQ(Count("commands"), 1u);
  m_checkedIn = true;
  m_clock->Advance(kCommandWaitMs);
  WaitsFor(kCommandWaitMs);
  EXPECT_EQ(Count("reconnect"), 2u);
  EXPECT_EQ(Count("commands"), 2u);

  // A command that comes with a stop is dropped.
  NvSetEvent(g_hODSCommandEvent.load());
  WaitsFor(kCommandGroupingMs);
  NvSetEvent(g_hServStopEvent.load());
  worker.get();
  EXPECT_EQ(Count("commands"), 2u);
  EXPECT_EQ(plat::WaitForSingle(g_hODSCommandEvent.load(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

}  // namespace
}  // namespace velmoran::hooks
