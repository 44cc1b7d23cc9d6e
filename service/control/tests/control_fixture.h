#pragma once
// What the control tests share: the service's events, an alert queue
// without a sender whose records a test takes, and the control state reset
// around each test, on a fresh machine root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/alerts/alerts.h"
#include "foundation/policy/policy_client.h"
#include "lib/service/common/policy_change.h"
#include "lib/service/common/service_state.h"
#include "platform/registry/registry.h"
#include "service/control/control_thread.h"
#include "tests/support/temp_root.h"

namespace velmoran::control::test {

inline bool IsSet(const std::atomic<plat::Handle>& event) {
  return plat::WaitForSingle(event.load(), 0) == WAIT_OBJECT_0;
}

// The events, the alert queue (without a sender) and the control state of
// one test.
class ControlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    ASSERT_EQ(PolicyClientInit(), 0);
    g_hServStopEvent = plat::CreateEvent(true, false);
    g_hSettingsChangedEvent = plat::CreateEvent(false, false);
    g_hScheduledTasksEvent = plat::CreateEvent(true, false);
    g_theAlertsQueue = new AlertsQueue(false);
    g_pendingChangeMask = 0;
    test::ResetControlState();
  }
  void TearDown() override {
    delete g_theAlertsQueue;
    g_theAlertsQueue = nullptr;
    for (auto* event : {&g_hServStopEvent, &g_hSettingsChangedEvent, &g_hScheduledTasksEvent})
      plat::CloseHandle(event->exchange(nullptr));
    g_bServiceReady = false;
    test::ResetControlState();
    plat::reg::ResetForTests();
  }
  // The queued alerts as "id: arg | arg", oldest first; the queue is emptied.
  static std::vector<std::string> TakeAlerts() {
    std::vector<std::string> out;
    while (g_theAlertsQueue->Size() > 0) {
      auto record = g_theAlertsQueue->PopAlert(nullptr);
      std::string line = std::to_string(record->alertId) + ":";
      for (size_t i = 0; i < record->args.size(); ++i) line += (i ? " | " : " ") + record->args[i].value_or("");
      out.push_back(line);
    }
    return out;
  }

  velmoran::test::TempRoot root;
};

}  // namespace velmoran::control::test
