// The module started for real (against a real agent): a partial start is
// undone, the last sink's release stops it and a new sink starts it again,
// and the watcher follows the protection service's stop event.
#include <gtest/gtest.h>

#include "platform/named/named.h"
#include "smtp-sink/sink/registration.h"
#include "smtp-sink/sink/sink_module.h"
#include "smtp-sink/sink/smtp_hook.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink {
namespace {

using velmoran::test::Eventually;

class SinkModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_agent.Install());
    ASSERT_TRUE(m_agent.Start());
    test::ResetStartupFailures();
  }
  void TearDown() override {
    test::FailStartupStep(0);
    OnLastSinkReleased();
  }
  // A sink object through the class object, as the host makes it.
  IMailTransportRoutingEngine* NewSink() {
    void* factory = nullptr;
    EXPECT_EQ(GetSmtpHookClassObject(CLSID_SmtpHook, plat::com::IID_IClassFactory, &factory), S_OK);
    void* sink = nullptr;
    EXPECT_EQ(static_cast<plat::com::IClassFactory*>(factory)->CreateInstance(nullptr, IID_IMailTransportRoutingEngine,
                                                                              &sink),
              S_OK);
    static_cast<plat::com::IClassFactory*>(factory)->Release();
    return static_cast<IMailTransportRoutingEngine*>(sink);
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::AgentService m_agent;
};

TEST_F(SinkModule, APartialStartIsUndone) {
  test::FailStartupStep(20);  // the scan client, after everything but type recognition
  EXPECT_FALSE(start_up());
  EXPECT_EQ(g_startupFailures, 1);
  EXPECT_EQ(g_theSettings, nullptr);
  EXPECT_EQ(g_theNVMAProvider, nullptr);
  EXPECT_EQ(g_agentWatcher, nullptr);
  EXPECT_EQ(g_hStopEvent.load(), nullptr);
}

TEST_F(SinkModule, LastSinkReleasedCleansUpAndANewOneStartsAgain) {
  IMailTransportRoutingEngine* first = NewSink();
  IMailTransportRoutingEngine* second = NewSink();
  ASSERT_TRUE(g_libraryInitialized);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  first->Release();
  EXPECT_TRUE(g_libraryInitialized);
  second->Release();
  EXPECT_FALSE(g_libraryInitialized);
  EXPECT_EQ(g_theSettings, nullptr);
  EXPECT_EQ(CanUnloadNow(), S_OK);
  IMailTransportRoutingEngine* third = NewSink();
  EXPECT_TRUE(g_libraryInitialized);
  EXPECT_FALSE(IsServiceDown());
  third->Release();
}

TEST_F(SinkModule, WatcherFollowsTheServiceStopEvent) {
  // The protection service is running when the module starts.
  plat::Handle service = plat::CreateNamedEvent(kServiceStopEventName, true, false);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(start_up());
  EXPECT_FALSE(IsServiceDown());
  // It stops: its event is signalled. (The clock drives the watcher's waits.)
  plat::TestClock clock;
  plat::SetEvent(service);
  EXPECT_TRUE(Eventually([&] {
    clock.Advance(10);
    return IsServiceDown();
  }));
  // It comes back with a fresh event, which the watcher opens after its poll.
  plat::CloseHandle(service);
  service = plat::CreateNamedEvent(kServiceStopEventName, true, false);
  EXPECT_TRUE(Eventually([&] {
    clock.Advance(kWatcherPollMs);
    return !IsServiceDown();
  }));
  plat::CloseHandle(service);
}

}  // namespace
}  // namespace velmoran::smtpsink
