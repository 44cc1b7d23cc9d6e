// The alert senders against a real agent.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/alerts/alerts.h"
#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/policy/product_oids.h"
#include "lib/quarantine/common/vlt_oids.h"
#include "platform/timers/clock.h"
#include "standins/agent/alert_wire.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace {

class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.Start());
    NVMAInitialize(NVMA_API_VERSION, 0);
    session = Register(velmoran::oid::kProductArea);
    ASSERT_NE(session, nullptr);
  }
  void TearDown() override {
    StopHandler();
    for (auto m : modules) NVMAUnregisterModule(m);
    alerts_testing::SetHandlerOid(nullptr);
  }
  HNVMAMODULE Register(const char* oid) {
    ZbPolicyVar var = nullptr;
    ZbpCreatePolicyOID(oid, &var);
    HNVMAMODULE m = nullptr;
    NVMARegisterModule(&m, var);
    ZbpClose(var);
    if (m) modules.push_back(m);
    return m;
  }
  // A stand-in alert handler registered at `oid`, its pump running `handle`
  // on a thread of its own; the sender addresses it from then on.
  void StartHandler(const char* oid, NVMA_MSG_CALLBACK handle, void* context) {
    HNVMAMODULE handler = Register(oid);
    ASSERT_NE(handler, nullptr);
    NVMAInitMessagePump(handler, &pump);
    pumpThread = std::thread([this, handle, context] { NVMARunMessagePump(pump, handle, context); });
    alerts_testing::SetHandlerOid(oid);
  }
  void StopHandler() {
    if (!pumpThread.joinable()) return;
    NVMAStopMessagePump(pump);
    pumpThread.join();
  }
  // The alerts the agent keeps, oldest first.
  std::vector<nvma_alert::WireAlert> Kept() { return velmoran::test::KeptAlerts(session); }
  // Waits until the agent keeps at least `n` alerts; those it keeps then.
  std::vector<nvma_alert::WireAlert> WaitKept(size_t n) {
    std::vector<nvma_alert::WireAlert> k;
    velmoran::test::Eventually([&] { return (k = Kept()).size() >= n; });
    return k;
  }
  velmoran::test::TempRoot root;
  velmoran::test::AgentProcess agent;
  HNVMAMODULE session = nullptr;
  std::vector<HNVMAMODULE> modules;
  HNVMAPUMP pump = nullptr;
  std::thread pumpThread;
};

std::vector<std::string> Args(const nvma_alert::WireAlert& a) {
  std::vector<std::string> out;
  for (const auto& x : a.args) out.push_back(x.value_or("(none)"));
  return out;
}

}  // namespace

TEST_F(AlertsTest, QueuedAlertsReachTheAgent) {
  {
    plat::TestClock clock;
    ASSERT_TRUE(report_init(session, "Norvane Velmoran Daemon", velmoran::oid::kProductArea));
    // The sending thread first waits five seconds.
    ASSERT_TRUE(clock.WaitForWaiters(1));
    EXPECT_TRUE(report_event(9, 80, 12, "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10", "a11", "a12"));
    EXPECT_FALSE(report_event(3, 90, 2, "first", nullptr));
    EXPECT_TRUE(report_event(1, 10, 1, ""));
    clock.Advance(ALERT_FIRST_WAIT_MS);
    auto kept = WaitKept(2);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].marker, ALERT_RECORD_NARROW);
    EXPECT_EQ(kept[0].sourceOid.value_or(""), velmoran::oid::kProductArea);
    EXPECT_EQ(kept[0].sourceName.value_or(""), "Norvane Velmoran Daemon");
    EXPECT_EQ(kept[0].alertId, 80);
    EXPECT_EQ(kept[0].severity, 4);
    EXPECT_EQ(kept[0].flag, 1);
    EXPECT_EQ(Args(kept[0]), (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10"}));
    EXPECT_EQ(kept[1].alertId, 10);
    EXPECT_EQ(Args(kept[1]), (std::vector<std::string>{""}));
  }
  report_close();
}

TEST_F(AlertsTest, BusyAgentIsRetriedEveryFiftyMilliseconds) {
  struct Arrivals {
    std::mutex m;
    std::vector<uint64_t> ticks;
  } arrivals;
  StartHandler(
      "1.3.6.1.4.1.6047.99.18",
      [](HNVMAMSG, void* ctx) -> NVMASTATUS {
        auto* a = static_cast<Arrivals*>(ctx);
        std::lock_guard<std::mutex> g(a->m);
        a->ticks.push_back(plat::TickCount64());
        return a->ticks.size() < 3 ? NVMA_E_QUEUE_FULL : NVMA_OK;
      },
      &arrivals);
  {
    plat::TestClock clock;
    ASSERT_TRUE(report_init(session, "source", velmoran::oid::kProductArea));
    ASSERT_TRUE(clock.WaitForWaiters(1));
    EXPECT_TRUE(report_event(3, 90, 0));
    clock.Advance(ALERT_FIRST_WAIT_MS);
    auto count = [&] {
      std::lock_guard<std::mutex> g(arrivals.m);
      return arrivals.ticks.size();
    };
    for (size_t seen = 1; seen < 3; ++seen) {
      // Advance once the thread waits out its retry pause.
      for (int i = 0; i < 4000; ++i) {
        if (count() >= seen && clock.NextDeadline() == clock.Now() + ALERT_RETRY_MS) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      clock.Advance(ALERT_RETRY_MS);
    }
    for (int i = 0; i < 4000 && count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> g(arrivals.m);
    ASSERT_EQ(arrivals.ticks.size(), 3u);
    EXPECT_EQ(arrivals.ticks[1] - arrivals.ticks[0], ALERT_RETRY_MS);
    EXPECT_EQ(arrivals.ticks[2] - arrivals.ticks[1], ALERT_RETRY_MS);
  }
  report_close();
  StopHandler();
}

TEST_F(AlertsTest, QueueingDoesNotWaitForTheAgentsAnswerToAnotherAlert) {
  // The handler holds each alert until the test lets them go.
  struct Held {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool release = false;
  } held;
  StartHandler(
      "1.3.6.1.4.1.6047.99.19",
      [](HNVMAMSG, void* ctx) -> NVMASTATUS {
        auto* h = static_cast<Held*>(ctx);
        std::unique_lock<std::mutex> g(h->m);
        ++h->arrived;
        h->cv.notify_all();
        h->cv.wait(g, [&] { return h->release; });
        return NVMA_OK;
      },
      &held);
  auto letGo = [&] {
    std::lock_guard<std::mutex> g(held.m);
    held.release = true;
    held.cv.notify_all();
  };
  {
    plat::TestClock clock;
    ASSERT_TRUE(report_init(session, "source", velmoran::oid::kProductArea));
    ASSERT_TRUE(clock.WaitForWaiters(1));
    EXPECT_TRUE(report_event(3, 90, 0));
    clock.Advance(ALERT_FIRST_WAIT_MS);
    {
      std::unique_lock<std::mutex> g(held.m);
      ASSERT_TRUE(held.cv.wait_for(g, std::chrono::seconds(20), [&] { return held.arrived == 1; }));
    }
    // The first alert is in the handler, its sender waits for the answer.
    auto second = std::async(std::launch::async, [] { return report_event(3, 91, 1, "second"); });
    const bool queued = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    letGo();
    EXPECT_TRUE(queued) << "report_event waited for the agent's answer to the alert before it";
    EXPECT_TRUE(second.get());
    {
      std::unique_lock<std::mutex> g(held.m);
      EXPECT_TRUE(held.cv.wait_for(g, std::chrono::seconds(20), [&] { return held.arrived == 2; }));
    }
  }
  report_close();
  StopHandler();
}

TEST_F(AlertsTest, QueueLessAlertsAreSentAtOnce) {
  EXPECT_FALSE(noqueue::report_event(1, 5, 0));  // before report_init: no session
  EXPECT_FALSE(noqueue::report_init(session, nullptr, vlt::oid::kVltModule));
  ASSERT_TRUE(noqueue::report_init(session, "Norvane Quarantine Manager", vlt::oid::kVltModule));
  char text[] = "two\r\nwords";
  std::string s = "line\nfeed";
  EXPECT_TRUE(noqueue::report_event(0, 600, 3, text, s, "const\rtext"));
  EXPECT_STREQ(text, "two  words");
  EXPECT_EQ(s, "line feed");
  EXPECT_TRUE(noqueue::report_event(5, 10, 12, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"));
  noqueue::SetRecordMarker(ALERT_RECORD_WIDE32);
  EXPECT_TRUE(noqueue::report_event(9, 11, 0));
  noqueue::SetRecordMarker(ALERT_RECORD_WIDE);
  EXPECT_TRUE(noqueue::report_close());
  EXPECT_TRUE(noqueue::report_event(4, 12, 0));  // sent without source texts
  auto kept = Kept();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].severity, 4);
  EXPECT_EQ(kept[0].sourceName.value_or(""), "Norvane Quarantine Manager");
  EXPECT_EQ(Args(kept[0]), (std::vector<std::string>{"two  words", "line feed", "const text"}));
  EXPECT_EQ(kept[1].severity, 5);
  EXPECT_EQ(kept[1].args.size(), 10u);
  EXPECT_EQ(kept[2].marker, ALERT_RECORD_NARROW32);
  EXPECT_EQ(kept[2].severity, 4);
  EXPECT_FALSE(kept[3].sourceOid.has_value());
  EXPECT_FALSE(kept[3].sourceName.has_value());
}

TEST_F(AlertsTest, AListIsSentOnlyWithTheCountItsEntryDeclares) {
  ASSERT_TRUE(noqueue::report_init(session, "src", velmoran::oid::kProductArea));
  const AlertDef entry{13, 2, 2};
  EXPECT_FALSE(noqueue::report_event_list(entry, {"one"}));
  EXPECT_FALSE(noqueue::report_event_list(entry, {"one", "two", "three"}));
  EXPECT_TRUE(noqueue::report_event_list(entry, {"one", "two"}));
  noqueue::report_close();
  auto kept = Kept();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].alertId, 13);
  EXPECT_EQ(Args(kept[0]), (std::vector<std::string>{"one", "two"}));
}

TEST_F(AlertsTest, KeptAlertsSurviveAKill) {
  ASSERT_TRUE(noqueue::report_init(session, "src", velmoran::oid::kProductArea));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(noqueue::report_event(2, static_cast<uint16_t>(i), 0));
  noqueue::report_close();
  for (auto m : modules) NVMAUnregisterModule(m);
  modules.clear();
  agent.Kill(SIGKILL);
  ASSERT_TRUE(agent.Start());
  session = Register(velmoran::oid::kProductArea);
  auto kept = Kept();
  ASSERT_EQ(kept.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(kept[i].alertId, i);
}

TEST_F(AlertsTest, CaughtExceptionRaisesAlert600WithTheProgramName) {
  {
    plat::TestClock clock;
    ASSERT_TRUE(report_init(session, "Norvane Velmoran Daemon", velmoran::oid::kProductArea));
    ASSERT_TRUE(clock.WaitForWaiters(1));
    // A guarded method that meets a structured exception hands it to the
    // installed reporter and returns E_FAIL.
    SetSeExceptionReporter(&report_se_exception);
    HRESULT hr = NvGuardedCall([]() -> HRESULT { throw SE_Exception(0xC0000005, nullptr); });
    SetSeExceptionReporter(nullptr);
    EXPECT_EQ(hr, E_FAIL);
    clock.Advance(ALERT_FIRST_WAIT_MS);
    auto kept = WaitKept(1);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].alertId, 600);
    EXPECT_EQ(kept[0].severity, 3);
    auto args = Args(kept[0]);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0].rfind("NVAVMSED\n", 0), 0u) << args[0];
    EXPECT_NE(args[0].find("ACCESS_VIOLATION"), std::string::npos) << args[0];
  }
  report_close();
}
