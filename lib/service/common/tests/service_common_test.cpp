// Change bits, the transport agent's listeners and the transport service
// probe.
#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/policy/product_oids.h"
#include "lib/service/common/policy_change.h"
#include "lib/service/common/service_state.h"
#include "lib/service/common/transport_listeners.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

TEST(PolicyChange, BitsByChangedOid) {
  const std::string b = "1.3.6.1.4.1.6047.";
  struct Case {
    std::string oid;
    uint32_t bits;
  } cases[] = {
      {velmoran::oid::kRealtimeScanAgeLimit, kChangeSettings | kChangeStorage | kChangeStorageGeneral},
      {velmoran::oid::kBackgroundScan, kChangeSettings | kChangeStorage | kChangeStorageGeneral},
      {std::string(velmoran::oid::kRealtimeStoreScan) + velmoran::oid::store_scan::kVirusScanMailboxes,
       kChangeSettings | kChangeStorage},
      {b + "20.1.300.10.10", kChangeSettings | kChangeStorage},  // not below .300.10.1
      {velmoran::oid::kQuarantineStoragePath, kChangeSettings | kChangeQuarantineDir},
      {velmoran::oid::kAutomaticallyProcessUnsafeMessages, kChangeSettings},
      {b + "20.1.200.5", kChangeSettings | kChangeTransport},
      {velmoran::oid::kTalmirePort, kChangeSettings | kChangeScanServer},
      {b + "20.1.1000.1", kChangeSettings},
      {velmoran::oid::kProductSettings, kChangeSettings},
      {b + "20.10.1", 0},
      {velmoran::oid::kStatisticsLastUpdated, 0},
      {velmoran::oid::kResetStart, 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyPolicyChange({c.oid}).bits, c.bits) << c.oid;
}

namespace {
struct Listener : IFSettingsChangeListener {
  explicit Listener(HRESULT result, bool failing = false) : answer(result), fail(failing) {}
  HRESULT settingsChanged(uint32_t, const std::string&) override { return S_OK; }
  HRESULT resetStatistics(uint32_t type, uint32_t mask) override {
    ++calls;
    lastType = type;
    lastMask = mask;
    if (fail) throw std::runtime_error("listener gone");
    return answer;
  }
  HRESULT answer;
  bool fail;
  int calls = 0;
  uint32_t lastType = 0, lastMask = 0;
};
}  // namespace

TEST(NotifyStatisticsReset, TrueOnlyWhenEveryRegisteredListenerAccepts) {
  int a = 0, b = 0, c = 0;
  EXPECT_FALSE(NotifyStatisticsReset(2, 7)) << "nobody registered";
  auto ok = std::make_shared<Listener>(S_OK);
  SetSettingsListener(&a, ok);
  EXPECT_TRUE(NotifyStatisticsReset(2, 7));
  EXPECT_EQ(ok->lastType, 2u);
  EXPECT_EQ(ok->lastMask, 7u);
  auto refuses = std::make_shared<Listener>(1 /* S_FALSE */);
  auto throws = std::make_shared<Listener>(S_OK, true);
  SetSettingsListener(&b, refuses);
  SetSettingsListener(&c, throws);
  EXPECT_FALSE(NotifyStatisticsReset(2, 7));
  EXPECT_EQ(ok->calls, 2);
  EXPECT_EQ(throws->calls, 1) << "the pass goes on after a failure";
  SetSettingsListener(&b, nullptr);
  SetSettingsListener(&c, nullptr);
  EXPECT_TRUE(NotifyStatisticsReset(2, 7));
  SetSettingsListener(&a, nullptr);
  EXPECT_FALSE(NotifyStatisticsReset(2, 7));
}

TEST(TransportService, PresentWhenItsStartValueCanBeRead) {
  velmoran::test::TempRoot root;
  plat::reg::ResetForTests();
  namespace reg = plat::reg;
  EXPECT_FALSE(GetTransportServiceStartType());
  reg::Key key;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\MSExchangeTransport", key),
            ERROR_SUCCESS);
  EXPECT_FALSE(GetTransportServiceStartType()) << "no Start value";
  ASSERT_EQ(key.SetDword("Start", 4), ERROR_SUCCESS);
  EXPECT_TRUE(GetTransportServiceStartType()) << "any value, also disabled";
  ASSERT_EQ(key.SetString("Start", "automatic"), ERROR_SUCCESS);
  EXPECT_FALSE(GetTransportServiceStartType()) << "does not fit 4 bytes";
  plat::reg::ResetForTests();
}
