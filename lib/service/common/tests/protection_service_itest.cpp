// The protection service's settings, statistics and agent provider wired
// together as the service wires them, against a real agent: policy changes,
// delivered to a part that declares the service's OIDs, reach the change
// bits and the settings, and statistics resets go round through the agent
// (Reset.Start / Reset.StartEx and their acknowledgements).
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "foundation/agent/nvma_provider.h"
#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "foundation/statistics/statistics.h"
#include "lib/service/common/policy_change.h"
#include "lib/service/common/service_state.h"
#include "lib/service/common/transport_listeners.h"
#include "platform/registry/registry.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/exchange_store_service.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_root.h"

namespace {

using velmoran::test::Eventually;
using velmoran::test::Get;
using velmoran::test::Set;
namespace reg = plat::reg;

const std::string P = "1.3.6.1.4.1.6047.";

struct Listener : IFSettingsChangeListener {
  HRESULT settingsChanged(uint32_t, const std::string&) override { return S_OK; }
  HRESULT resetStatistics(uint32_t type, uint32_t mask) override {
    calls++;
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(mask, 7u);
    return S_OK;
  }
  std::atomic<int> calls{0};
};

class ProtectionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    ASSERT_TRUE(agent.Install());
    ASSERT_TRUE(agent.Start());
    ASSERT_TRUE(Set(velmoran::oid::kMibVersion, "1"));
    g_pendingChangeMask = 0;
  }
  // Start-up in the service's order: settings, statistics, provider.
  void StartUp() {
    g_theSettings = new CSettings(nullptr);
    g_theStatistics = new CStatistics(nullptr, ProtectionServiceStatisticsHooks());
    g_theSettings->setReadErrorCallback(NvReadPolicyError);
    g_theStatistics->setErrorCallback(NvWritePolicyError);
    provider = std::make_unique<NVMAProvider>();
    provider->attachSettings(g_theSettings);
    provider->attachStatistics(g_theStatistics);
    ASSERT_TRUE(provider->init("Norvane Velmoran Daemon", velmoran::oid::kProductArea, false));
    provider->setCallback([this](HNVMAMSG msg) {
      if (NVMAGetMessageID(msg) == CHN_POLICY_CHANGED) velmoran::program::DeliverPolicyChange(msg, parts, {});
      return NVMA_OK;
    });
    ASSERT_TRUE(provider->isCheckedInMB());
    ASSERT_TRUE(g_theStatistics->readPrevious());
    ASSERT_TRUE(g_theStatistics->runHandler());
  }
  void TearDown() override {
    if (g_theStatistics) g_theStatistics->stopHandler();
    provider.reset();
    delete g_theSettings;
    g_theSettings = nullptr;
    delete g_theStatistics;
    g_theStatistics = nullptr;
    g_bServiceReady = false;
    reg::ResetForTests();
  }
  static void NvReadPolicyError(const char* oid, int32_t error) { NvReportPolicyReadError(oid, error); }
  static void NvWritePolicyError(const char* oid, int32_t error) { NvReportPolicyWriteError(oid, error); }

  velmoran::test::TempRoot root;
  velmoran::test::AgentService agent;
  velmoran::test::PolicyPart policy{velmoran::program::DeclaredOids(kServicePolicyTable),
                                    [](const std::vector<std::string>& oids) { HandlePolicyChange(oids); }};
  velmoran::program::PartList parts{{&policy}};
  std::unique_ptr<NVMAProvider> provider;
};

TEST_F(ProtectionServiceTest, ResetRequestsGoRoundThroughTheAgent) {
  StartUp();
  ASSERT_TRUE(Set(velmoran::oid::kResetInbound, "1"));
  tagTRANSPORT_STATISTICS r;
  r.NumProcessedMessages = 9;
  g_theStatistics->updateTransportStatistics(&r, &r, nullptr);

  ASSERT_TRUE(Set(velmoran::oid::kResetStart, "console-1", true));
  ASSERT_TRUE(Eventually([] { return Get(velmoran::oid::kResetStartAck) == "console-1"; }));
  EXPECT_EQ(g_theStatistics->getTransportStatistics(CStatistics::Inbound).NumProcessedMessages, 0u);
  EXPECT_EQ(g_theStatistics->getTransportStatistics(CStatistics::Outbound).NumProcessedMessages, 9u);
  EXPECT_EQ(
      Get(std::string(velmoran::oid::kInboundStatistics) + velmoran::oid::transport_statistics::kNumProcessedMessages),
      "0")
      << "flushed with the reset";

  // The web console's variable, while the console's holds "0".
  ASSERT_TRUE(Set(velmoran::oid::kResetStart, "0", true));
  ASSERT_TRUE(Set(velmoran::oid::kResetOutbound, "1"));
  ASSERT_TRUE(Set(velmoran::oid::kResetStartEx, "web-1", true));
  ASSERT_TRUE(Eventually([] { return Get(velmoran::oid::kResetStartExAck) == "web-1"; }));
  EXPECT_EQ(g_theStatistics->getTransportStatistics(CStatistics::Outbound).NumProcessedMessages, 0u);
}

TEST_F(ProtectionServiceTest, TransportAgentIsAskedBeforeTheReset) {
  reg::Key key;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\MSExchangeTransport", key),
            ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("Start", 2), ERROR_SUCCESS);
  auto listener = std::make_shared<Listener>();
  int owner = 0;
  SetSettingsListener(&owner, listener);
  StartUp();
  EXPECT_TRUE(g_theStatistics->isTransportServicePresent());
  ASSERT_TRUE(Set(velmoran::oid::kResetStart, "console-2", true));
  ASSERT_TRUE(Eventually([] { return Get(velmoran::oid::kResetStartAck) == "console-2"; }));
  EXPECT_EQ(listener->calls.load(), 1);
  SetSettingsListener(&owner, nullptr);
}

TEST_F(ProtectionServiceTest, ChangedSettingsAreReadAndTheStoreScannerValuesRewritten) {
  reg::Key store;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS", store),
            ERROR_SUCCESS);
  ASSERT_EQ(store.SetString("ImagePath", "store.exe"), ERROR_SUCCESS);
  StartUp();
  EXPECT_EQ(g_theSettings->getInt("RealtimeScanAgeLimit"), 1) << "read at session start";

  ASSERT_TRUE(Set(velmoran::oid::kRealtimeScanAgeLimit, "3"));
  const uint32_t expected = kChangeSettings | kChangeStorage | kChangeStorageGeneral;
  ASSERT_TRUE(Eventually([&] { return g_pendingChangeMask.load() == expected; }));
  const uint32_t mask = g_pendingChangeMask.exchange(0);
  ASSERT_TRUE(ApplySettingsChange(mask));
  EXPECT_EQ(g_theSettings->getInt("RealtimeScanAgeLimit"), 3);
  reg::Key key;
  ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan", key),
            ERROR_SUCCESS);
  DWORD v = 0;
  ASSERT_EQ(key.GetDword("OnAccessScanningRollingLowerAgeLimit", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 10800u);

  // A change outside the settings sets no bit; after the session ends the
  // read fails and nothing changes.
  ASSERT_TRUE(Set(P + "20.3.10.1.1", "1"));
  ASSERT_TRUE(Set(velmoran::oid::kTalmirePort, "2000"));
  ASSERT_TRUE(Eventually([&] { return g_pendingChangeMask.load() == (kChangeSettings | kChangeScanServer); }));
  provider.reset();
  EXPECT_FALSE(ApplySettingsChange(g_pendingChangeMask.exchange(0)));
  EXPECT_EQ(g_theSettings->getInt("TalmirePort"), 18971);
}

TEST_F(ProtectionServiceTest, ServiceReadinessIsTheFlushingSwitchAndStatusIsWritten) {
  CStatisticsHooks hooks = ProtectionServiceStatisticsHooks();
  EXPECT_FALSE(hooks.flushingEnabled());
  g_bServiceReady = true;
  EXPECT_TRUE(hooks.flushingEnabled());
  EXPECT_FALSE(hooks.transportServicePresent());
  EXPECT_FALSE(hooks.notifyReset(2, 7)) << "no listener registered";
  StartUp();
  g_theStatistics->setStatus(2);
  EXPECT_EQ(Get(velmoran::oid::kServiceStatus), "2");
  g_theStatistics->setStatus(1);
  EXPECT_EQ(Get(velmoran::oid::kServiceStatus), "1");
}

}  // namespace

namespace {

// The wait for the Information Store against its placeholder service, on
// the test clock: none installed, running at once, started while waited
// for (60 s polls, then 15 s).
class ExchangeStoreWait : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    g_hServStopEvent = plat::CreateEvent(true, false);
  }
  void TearDown() override {
    plat::CloseHandle(g_hServStopEvent.exchange(nullptr));
    reg::ResetForTests();
  }
  // The milliseconds the wait took on the test clock.
  uint64_t TimedWait(plat::TestClock& clock) {
    return velmoran::test::Drive<int>(clock, [] { WaitForExchangeServer(); return 0; }, 60000).second;
  }

  velmoran::test::TempRoot root;
  velmoran::test::ExchangeStoreService store;
};

TEST_F(ExchangeStoreWait, WaitsOnlyForAnInstalledStore) {
  plat::TestClock clock;
  EXPECT_EQ(TimedWait(clock), 0u) << "not installed";
  ASSERT_TRUE(store.Install());
  ASSERT_TRUE(store.Start());
  EXPECT_EQ(TimedWait(clock), 5000u) << "running at the first look";
}

TEST_F(ExchangeStoreWait, AStoreThatStartsLateIsGivenLongerToSettle) {
  ASSERT_TRUE(store.Install());
  plat::TestClock clock;
  const uint64_t start = clock.Now();
  std::thread starter([&] {
    EXPECT_TRUE(Eventually([&] { return clock.Now() - start >= 120000; }, std::chrono::seconds(60)));
    EXPECT_TRUE(store.Start());
  });
  const uint64_t waited = TimedWait(clock);
  starter.join();
  EXPECT_GE(waited, 135000u);
  EXPECT_EQ(waited % 60000, 15000u);
}

}  // namespace
