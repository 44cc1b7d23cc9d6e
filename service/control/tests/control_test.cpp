// The agent callback's change mask (through the running program's part that
// declares the service's OIDs), and the control thread's passes on the
// test clock: the burst of changes read once, the reconnection's mask, the
// repair of the store scanner's registration and its end at the service's
// stop, and the thread's end after the step a stop arrives in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/alerts/alerts.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"
#include "lib/service/common/policy_change.h"
#include "lib/service/common/service_state.h"
#include "platform/bytes.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "service/control/agent_callback.h"
#include "service/control/control_thread.h"
#include "service/control/tests/control_fixture.h"
#include "tests/support/exchange_store_service.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace {

using namespace velmoran::control;
namespace oid = velmoran::oid;
namespace reg = plat::reg;
using velmoran::control::test::ControlFixture;
using velmoran::control::test::IsSet;
using velmoran::test::Eventually;

// A change notification naming `oids`.
HNVMAMSG Notification(const std::vector<std::string>& oids) {
  plat::ByteWriter w;
  w.u32le(7);
  w.u16le(static_cast<uint16_t>(oids.size()));
  for (const std::string& text : oids) {
    ZbPolicyVar var = nullptr;
    EXPECT_EQ(ZbpCreatePolicyVar(&var), ZBP_OK);
    EXPECT_EQ(ZbpSetOID(var, text.c_str()), ZBP_OK);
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

class AgentCallback : public ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    ASSERT_TRUE(initLangSupport());
    ASSERT_TRUE(setUserLanguage(oid::kProductArea, "eng"));
    ASSERT_TRUE(loadOIDNamesTable());
  }
  void TearDown() override {
    termLangSupport();
    ControlFixture::TearDown();
  }
};

TEST_F(AgentCallback, ChangeMaskFlagsAndAlertByNotification) {
  const std::string base = "1.3.6.1.4.1.6047.";
  // Alert 30 listing the OIDs, each with its name when the table has one.
  auto listed = [](std::initializer_list<std::string> oids) {
    std::string text = "30: ";
    for (const std::string& o : oids) {
      if (text.size() > 4) text += ", ";
      text += o;
      if (const char* name = NvOidToName(o.c_str())) text += std::string(" (") + name + ")";
    }
    return std::vector<std::string>{text};
  };
  EXPECT_STREQ(NvOidToName(oid::kRealtimeScanAgeLimit), "RealtimeScanAgeLimit");
  struct Case {
    std::vector<std::string> oids;
    uint32_t mask;
    bool settingsEvent, exclusion, scheduled, start, stop;
    std::vector<std::string> alerts;
  } cases[] = {
      {{oid::kRealtimeScanAgeLimit},
       0xA4000000u,
       true,
       false,
       false,
       false,
       false,
       listed({oid::kRealtimeScanAgeLimit})},
      {{oid::kUrgentSettingsChange},
       0x80000000u,
       true,
       false,
       false,
       false,
       false,
       listed({oid::kUrgentSettingsChange})},
      {{oid::kQuarantineStoragePath},
       0x88000000u,
       false,
       true,
       false,
       false,
       false,
       listed({oid::kQuarantineStoragePath})},
      {{oid::kOdsStartSignal, oid::kOdsStopSignal}, 0, false, false, false, true, true, {}},
      {{oid::kOdsExStartSignal}, 0, false, false, false, true, false, {}},
      {{oid::kOdsExStopSignal}, 0, false, false, false, false, true, {}},
      {{base + "20.2.10"}, 0, false, false, false, false, false, {}},
      // A command variable that asks for nothing is still listed.
      {{oid::kTalmirePort, oid::kResetStartAck},
       0x90000000u,
       false,
       false,
       false,
       false,
       false,
       listed({oid::kTalmirePort, oid::kResetStartAck})},
      {{oid::kScheduledTasksTable}, 0xA0000000u, false, false, true, false, false, listed({oid::kScheduledTasksTable})},
      {{base + "20.1.200.10.5", oid::kBackgroundScan},
       0xE4000000u,
       true,
       false,
       false,
       false,
       false,
       listed({base + "20.1.200.10.5", oid::kBackgroundScan})},
  };
  // The service's part: the callback hands each notification to it.
  int exclusionWakes = 0;
  const AgentCallbackHooks hooks{[&] { ++exclusionWakes; }};
  velmoran::test::PolicyPart part(velmoran::program::DeclaredOids(kServicePolicyTable),
                                  [&](const std::vector<std::string>& oids) { ReactToPolicyChange(oids, hooks); });
  velmoran::program::PartList parts({&part});
  const velmoran::test::RunningProgram running(parts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oids.front());
    g_pendingChangeMask = 0;
    test::ResetControlState();
    plat::ResetEvent(g_hScheduledTasksEvent.load());
    plat::ResetEvent(g_hSettingsChangedEvent.load());
    exclusionWakes = 0;
    HNVMAMSG msg = Notification(c.oids);
    EXPECT_EQ(ManagementAgentCallback(msg), NVMA_OK);
    NVMADeleteMessage(msg);
    EXPECT_EQ(g_pendingChangeMask.load(), c.mask);
    EXPECT_EQ(IsSet(g_hSettingsChangedEvent), c.settingsEvent);
    EXPECT_EQ(exclusionWakes, c.exclusion ? 1 : 0);
    EXPECT_EQ(IsSet(g_hScheduledTasksEvent), c.scheduled);
    EXPECT_EQ(test::StartRequested(), c.start);
    EXPECT_EQ(test::StopRequested(), c.stop);
    EXPECT_EQ(TakeAlerts(), c.alerts);
  }
}

TEST_F(AgentCallback, VersionIsAnsweredAndOtherMessagesOnlySucceed) {
  HNVMAMSG msg = nullptr;
  ASSERT_EQ(NVMACreateMessage(NVMAM_GET_VERSION, &msg), NVMA_OK);
  EXPECT_EQ(ManagementAgentCallback(msg), NVMA_OK);
  uint8_t answer[2] = {};
  uint32_t size = 0;
  ASSERT_EQ(NVMAGetResponseDataSize(msg, &size), NVMA_OK);
  ASSERT_EQ(size, 2u);
  ASSERT_EQ(NVMAGetResponseData(msg, answer, 2), NVMA_OK);
  EXPECT_EQ(answer[0], 0x00);
  EXPECT_EQ(answer[1], 0x09);
  NVMADeleteMessage(msg);
  for (uint32_t id : {NVMAM_PING, NVMAM_QUERY_END_SESSION, NVMAM_END_SESSION, 0x24030099u}) {
    ASSERT_EQ(NVMACreateMessage(id, &msg), NVMA_OK);
    EXPECT_EQ(ManagementAgentCallback(msg), NVMA_OK);
    NVMADeleteMessage(msg);
  }
  EXPECT_EQ(g_pendingChangeMask.load(), 0u);
  EXPECT_TRUE(TakeAlerts().empty());
}

// Masks handed to a hook on the control thread.
class Masks {
 public:
  void Add(uint32_t mask) {
    std::lock_guard<std::mutex> g(m_lock);
    m_masks.push_back(mask);
  }
  std::vector<uint32_t> Get() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_masks;
  }

 private:
  std::mutex m_lock;
  std::vector<uint32_t> m_masks;
};

// The control thread on the test clock. Its policy session is a stand-in
// pointer that nothing reads through: it appears only once the thread runs
// (no commands are set; the read and the publication are the test's).
class ControlThreadOnClock : public ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    hooks.policySession = [this] { return connected.load() ? reinterpret_cast<HNVMAMODULE>(&fakeSession) : nullptr; };
    hooks.reconnect = [this] { return reconnected.exchange(false); };
    hooks.publish = [this](HNVMAMODULE, uint32_t mask) { published.Add(mask); };
    hooks.readSettings = [this](uint32_t mask) {
      reads.Add(mask);
      return true;
    };
  }
  void TearDown() override {
    thread.Stop(5000);
    ControlFixture::TearDown();
  }
  void Start() {
    ASSERT_TRUE(thread.Start("ControlThread", &ControlThread, &hooks));
    ASSERT_TRUE(WaitsForPass());
  }
  bool WaitsForPass(uint64_t after = 0) {
    return Eventually([&] {
      const uint64_t next = clock.NextDeadline();
      return next != plat::kNoDeadline && next > after && next > clock.Now();
    });
  }
  // One time-out pass: the clock moved to the thread's deadline, and back
  // once the thread waits again.
  bool Pass() {
    const uint64_t deadline = clock.NextDeadline();
    clock.Advance(deadline - clock.Now());
    return WaitsForPass(deadline);
  }
  static DWORD Dword(const char* name) {
    reg::Key key;
    DWORD value = 99;
    if (reg::Key::Open(reg::Hive::LocalMachine, kVirusScanKey, key) == ERROR_SUCCESS) key.GetDword(name, value);
    return value;
  }
  static void SetDword(const char* name, DWORD value) {
    reg::Key key;
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kVirusScanKey, key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword(name, value), ERROR_SUCCESS);
  }

  plat::TestClock clock;
  ControlHooks hooks;
  SafeThread thread;
  int fakeSession = 0;
  std::atomic<bool> connected{false};
  std::atomic<bool> reconnected{false};
  Masks published;
  Masks reads;
};

TEST_F(ControlThreadOnClock, ABurstOfChangesIsReadOnceAfterAQuietPass) {
  Start();
  EXPECT_TRUE(g_bServiceReady.load());
  connected = true;
  g_pendingChangeMask |= kChangeSettings;
  clock.Advance(5000);
  g_pendingChangeMask |= kChangeSettings | kChangeTransport;
  clock.Advance(5000);
  g_pendingChangeMask |= kChangeSettings | kChangeScanServer;
  clock.Advance(4000);
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(reads.Get().empty()) << "the pass brought new bits";
  EXPECT_EQ(published.Get(), std::vector<uint32_t>({0xD0000000u})) << "published once the session is there";
  ASSERT_TRUE(Pass());
  ASSERT_TRUE(Pass());
  EXPECT_EQ(reads.Get(), std::vector<uint32_t>({0xD0000000u}));
  EXPECT_EQ(published.Get(), std::vector<uint32_t>({0xD0000000u, 0u})) << "again after the read";

  // An urgent change (the settings event) is read at once.
  g_pendingChangeMask |= kChangeSettings | kChangeStorage | kChangeStorageGeneral;
  plat::SetEvent(g_hSettingsChangedEvent.load());
  ASSERT_TRUE(Eventually([&] { return reads.Get().size() == 2; }));
  EXPECT_EQ(reads.Get().back(), 0xA4000000u);
}

TEST_F(ControlThreadOnClock, NoReadWithoutASessionAndTheReconnectionsMask) {
  Start();
  g_pendingChangeMask |= kChangeSettings;
  ASSERT_TRUE(Pass());
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(reads.Get().empty());
  EXPECT_TRUE(published.Get().empty());

  connected = true;
  reconnected = true;
  ASSERT_TRUE(Pass());
  EXPECT_EQ(reads.Get(), std::vector<uint32_t>({kChangeSettings})) << "the bits kept while there was no session";
  EXPECT_EQ(published.Get(), std::vector<uint32_t>({0xDC000000u | kChangeSettings}));
  EXPECT_TRUE(IsSet(g_hScheduledTasksEvent)) << "the scheduled tasks are woken";
}

TEST_F(ControlThreadOnClock, RegistrationIsRepairedEverySixthPassUnlessAReloadIsPending) {
  velmoran::test::ExchangeStoreService store;
  ASSERT_TRUE(store.Install());
  SetDword("Enabled", 0);
  Start();
  EXPECT_EQ(Dword("Enabled"), 1u);
  EXPECT_EQ(Dword("ReloadNow"), 1u);

  // Switched off by hand while the store has taken the last change.
  SetDword("Enabled", 0);
  SetDword("ReloadNow", 0);
  int passes = 0;
  while (Dword("Enabled") == 0 && passes < 10) {
    ASSERT_TRUE(Pass());
    ++passes;
  }
  EXPECT_EQ(passes, 6);
  EXPECT_EQ(Dword("ReloadNow"), 1u);

  // Left alone while a reload is pending.
  SetDword("Enabled", 0);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(Pass());
  EXPECT_EQ(Dword("Enabled"), 0u);
}

TEST_F(ControlThreadOnClock, AMissingKeyIsSuccessAndCheckedEveryThirtiethPass) {
  velmoran::test::ExchangeStoreService store;
  ASSERT_TRUE(store.Install());
  EXPECT_TRUE(RegisterHooks()) << "nothing to register";
  EXPECT_TRUE(UnregisterHooks());
  OpenRegistration();  // the next start of the service
  Start();
  EXPECT_EQ(Dword("Enabled"), 99u) << "nothing written";
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Pass());
  EXPECT_EQ(test::RegistrationCheckCounter(), kRegistrationRetryPasses);

  SetDword("Enabled", 0);
  SetDword("ReloadNow", 0);
  int passes = 0;
  while (Dword("Enabled") == 0 && passes < 40) {
    ASSERT_TRUE(Pass());
    ++passes;
  }
  EXPECT_EQ(passes, 30);
}

// The service's stop removes the registration while the control thread
// still runs (it may outlive its stop time): neither its periodic check nor
// a register puts it back.
TEST_F(ControlThreadOnClock, AStoppedServiceIsNotRegisteredAgain) {
  velmoran::test::ExchangeStoreService store;
  ASSERT_TRUE(store.Install());
  SetDword("Enabled", 0);
  Start();
  ASSERT_EQ(Dword("Enabled"), 1u);
  EXPECT_TRUE(UnregisterHooks());
  EXPECT_EQ(Dword("Enabled"), 0u);
  SetDword("ReloadNow", 0);  // the store took the removal
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(Pass());
  EXPECT_EQ(Dword("Enabled"), 0u);
  EXPECT_FALSE(RegisterHooks());
  EXPECT_EQ(Dword("Enabled"), 0u);
  OpenRegistration();
  EXPECT_TRUE(RegisterHooks());
  EXPECT_EQ(Dword("Enabled"), 1u);
}

// A stop that arrives while a step runs ends the thread after that step:
// nothing more is published or read.
TEST_F(ControlThreadOnClock, AStopDuringASettingsReadEndsTheThreadAfterIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> reading{false};
  hooks.readSettings = [&](uint32_t mask) {
    reads.Add(mask);
    reading = true;
    released.wait();
    return true;
  };
  Start();
  connected = true;
  g_pendingChangeMask |= kChangeSettings | kChangeStorageGeneral;
  plat::SetEvent(g_hSettingsChangedEvent.load());
  ASSERT_TRUE(Eventually([&] { return reading.load(); }));
  plat::SetEvent(g_hServStopEvent.load());
  g_pendingChangeMask |= kChangeSettings;
  release.set_value();
  EXPECT_EQ(thread.Stop(5000), 0u);
  EXPECT_TRUE(published.Get().empty()) << "nothing published after the stop";
  EXPECT_EQ(reads.Get().size(), 1u);
}

TEST_F(ControlThreadOnClock, WithoutTheStoreTheRegistrationIsNotChecked) {
  SetDword("Enabled", 0);
  SetDword("ReloadNow", 0);
  Start();
  EXPECT_EQ(Dword("Enabled"), 1u) << "registered at the start all the same";
  SetDword("Enabled", 0);
  SetDword("ReloadNow", 0);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(Pass());
  EXPECT_EQ(Dword("Enabled"), 0u);
  EXPECT_EQ(test::RegistrationCheckCounter(), kRegistrationCheckPasses);
}

}  // namespace
