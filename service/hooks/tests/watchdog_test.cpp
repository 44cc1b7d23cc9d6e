// The SMTP sink's watchdog on the platform clock: which checks register the
// sink again, how long each sleeps, and what happens at the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "foundation/sync/sync.h"
#include "lib/service/common/service_state.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "service/hooks/smtp_watchdog.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::hooks {
namespace {

using velmoran::test::Eventually;

struct World {
  bool servicesRunning = true;
  bool cluster = false;
  bool mailFlows = false;   // the processed count grows before every check
  bool statistics = true;   // false: no statistics object (the sum reads 0)
  std::atomic<uint32_t> processed{0};
  std::atomic<int> registrations{0};
  std::atomic<int> unregistrations{0};
};

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hServStopEvent = NvCreateEvent(true, false);
    m_shutdown = NvCreateEvent(true, false);
    m_clock = std::make_unique<plat::TestClock>();
  }
  void TearDown() override {
    m_thread.reset();
    m_clock.reset();
    NvCloseHandle(m_shutdown);
    NvCloseHandle(g_hServStopEvent.exchange(nullptr));
  }
  void Start() {
    m_hooks.processedSum = [this]() -> uint32_t {
      if (!m_world.statistics) return 0;
      if (m_world.mailFlows) return ++m_world.processed;
      return m_world.processed.load();
    };
    m_hooks.serviceState = [this](const char* service) {
      EXPECT_TRUE(std::string(service) == kIisAdminService || std::string(service) == kSmtpService) << service;
      return m_world.servicesRunning ? 4 : 1;
    };
    m_hooks.registerSink = [this] {
      ++m_world.registrations;
      return m_registerResult;
    };
    m_hooks.unregisterSink = [this] {
      ++m_world.unregistrations;
      return S_OK;
    };
    m_hooks.cluster = [this] { return m_world.cluster; };
    m_hooks.shutdownEvent = [this] { return m_shutdown; };
    m_thread = std::make_unique<SafeThread>();
    ASSERT_TRUE(m_thread->Start("SMTPHookManager", &SmtpHookManagerThread, &m_hooks));
  }
  // Returns once the thread waits on the clock.
  void Waiting() {
    EXPECT_TRUE(Eventually([&] { return m_clock->Waiters() >= 1 && m_clock->NextDeadline() > m_clock->Now(); }));
  }
  // Lets the thread's next wait run out; the length of that wait.
  uint64_t NextCheck() {
    Waiting();
    const uint64_t length = m_clock->NextDeadline() - m_clock->Now();
    m_clock->Advance(length);
    return length;
  }

  World m_world;
  HRESULT m_registerResult = S_OK;
  WatchdogHooks m_hooks;
  HANDLE m_shutdown = nullptr;
  std::unique_ptr<plat::TestClock> m_clock;
  std::unique_ptr<SafeThread> m_thread;
};

TEST_F(Watchdog, ChecksAndRegistrations) {
  struct Case {
    const char* name;
    bool servicesRunning, cluster, mailFlows, statistics;
    int registrationsAfterFourChecks;
    uint64_t sleep;  // of every check after the first
  } cases[] = {
      {"stand-alone, no mail", true, false, false, true, 4, kGoodCheckMs},
      {"steady mail", true, false, true, true, 1, kGoodCheckMs},
      {"services not running", false, false, false, true, 0, kRetryCheckMs},
      {"cluster node, no mail", true, true, false, true, 1, kGoodCheckMs},
      {"statistics missing", true, false, true, false, 4, kGoodCheckMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_world.servicesRunning = c.servicesRunning;
    m_world.cluster = c.cluster;
    m_world.mailFlows = c.mailFlows;
    m_world.statistics = c.statistics;
    m_world.registrations = 0;
    m_world.unregistrations = 0;
    Start();
    EXPECT_EQ(NextCheck(), kWatchdogFirstWaitMs);
    for (int check = 0; check < 3; ++check) EXPECT_EQ(NextCheck(), c.sleep) << "check " << check;
    Waiting();  // the fourth check is done
    EXPECT_EQ(m_world.registrations.load(), c.registrationsAfterFourChecks);
    EXPECT_EQ(g_bSmtpHookRegistered.load(), c.registrationsAfterFourChecks > 0);
    EXPECT_EQ(m_thread->Stop(5000), 0u);
    EXPECT_FALSE(g_bSmtpHookRegistered.load());
    EXPECT_EQ(m_world.unregistrations.load(), 1);
  }
}

TEST_F(Watchdog, AFailedRegistrationIsTriedAgainIn15Minutes) {
  m_registerResult = E_FAIL;
  Start();
  NextCheck();
  EXPECT_EQ(NextCheck(), kRetryCheckMs);
}

TEST_F(Watchdog, TheServiceStopEndsTheSleepAndUnregisters) {
  Start();
  NextCheck();
  Waiting();
  ASSERT_TRUE(g_bSmtpHookRegistered.load());
  NvSetEvent(g_hServStopEvent.load());
  ASSERT_TRUE(Eventually([&] { return m_thread->IsFinished(); }));
  EXPECT_EQ(m_world.unregistrations.load(), 1);
  EXPECT_FALSE(g_bSmtpHookRegistered.load());
}

TEST_F(Watchdog, ASystemShutdownLeavesTheSinkRegistered) {
  Start();
  NextCheck();
  Waiting();
  NvSetEvent(m_shutdown);
  NvSetEvent(g_hServStopEvent.load());
  ASSERT_TRUE(Eventually([&] { return m_thread->IsFinished(); }));
  EXPECT_EQ(m_world.registrations.load(), 1);
  EXPECT_EQ(m_world.unregistrations.load(), 0);
}

TEST(IsCluster, ReadOnceFromTheClusterKey) {
  velmoran::test::TempRoot root;
  plat::reg::ResetForTests();
  test::ResetClusterCache();
  EXPECT_FALSE(isCluster());
  // Written later: the answer of the first call stays.
  plat::reg::Key key;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kClusterKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(kClusterInstanceIdValue, "{c1}"), ERROR_SUCCESS);
  EXPECT_FALSE(isCluster());
  test::ResetClusterCache();
  EXPECT_TRUE(isCluster());
  ASSERT_EQ(key.SetString(kClusterInstanceIdValue, ""), ERROR_SUCCESS);
  test::ResetClusterCache();
  EXPECT_FALSE(isCluster());
  test::ResetClusterCache();
  plat::reg::ResetForTests();
}

}  // namespace
}  // namespace velmoran::hooks
