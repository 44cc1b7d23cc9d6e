// The on-demand commands against a real agent and a stand-in scanner
// process: start, refusals, retries and stop (long waits on the test
// clock), the conflict, the acknowledgements, a command left from before
// the start, a marker made by another account; and an urgent policy change
// going through the callback and the control thread into the settings and
// the store's registry values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/agent/nvma_provider.h"
#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "foundation/text/errortext.h"
#include "lib/service/common/global_events.h"
#include "platform/named/named.h"
#include "platform/named/segment.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "service/control/agent_callback.h"
#include "service/control/control_thread.h"
#include "service/control/tests/control_fixture.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/exchange_store_service.h"
#include "tests/support/other_account.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace {

using namespace velmoran::control;
namespace oid = velmoran::oid;
namespace fs = std::filesystem;
using velmoran::control::test::ControlFixture;
using velmoran::test::Drive;
using velmoran::test::Eventually;
using velmoran::test::Get;
using velmoran::test::Set;

constexpr char kUnset[] = "<unset>";

std::string SystemText(DWORD code) {
  char text[512] = {};
  NvFormatErrorText(NV_FACILITY_SYSTEM, static_cast<int32_t>(code), text, sizeof text);
  return text;
}

class OnDemandCommands : public ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    ASSERT_TRUE(agent.Install());
    ASSERT_TRUE(agent.Start());
    ASSERT_TRUE(Set(oid::kMibVersion, "1"));
    session = std::make_unique<velmoran::test::Session>();
    ASSERT_NE(session->session(), nullptr);
    if (withStore) {
      ASSERT_TRUE(store.Install());
    }
    fs::create_directories(root / "bin");
    scanner = root / "bin" / kOnDemandScannerName;
    fs::copy_file(TEST_SCANNER, scanner);
    hooks.policySession = [this] { return session->session(); };
    hooks.scannerPath = scanner.string();
    hooks.reportStopPending = [this](DWORD hint) { stopPendingHints.push_back(hint); };
  }
  void TearDown() override {
    KillScanner();
    session.reset();
    ControlFixture::TearDown();
  }
  void Mode(const std::string& mode) { velmoran::test::WriteFileBytes(scanner.string() + ".mode", mode); }
  // The argument lists the scanner was started with, one per start.
  std::string Starts() { return velmoran::test::ReadFileBytes(scanner.string() + ".log"); }
  pid_t ScannerPid() {
    const std::string text = velmoran::test::ReadFileBytes(scanner.string() + ".pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  void KillScanner() {
    if (const pid_t pid = ScannerPid(); pid > 0 && plat::proc::IsPidAlive(pid)) kill(pid, SIGKILL);
  }
  static bool SetCommands(const std::string& start, const std::string& exStart, const std::string& stop,
                          const std::string& exStop) {
    return Set(oid::kOdsStartSignal, start, true) && Set(oid::kOdsExStartSignal, exStart, true) &&
           Set(oid::kOdsStopSignal, stop, true) && Set(oid::kOdsExStopSignal, exStop, true);
  }
  // A scanner started and confirmed on the real clock.
  void StartHoldingScanner() {
    Mode("hold 600000");
    ASSERT_EQ(StartODSProcess(hooks), S_OK);
    ASSERT_TRUE(test::HoldsScanner());
    ASSERT_TRUE(plat::proc::IsPidAlive(ScannerPid()));
  }

  bool withStore = true;
  velmoran::test::AgentService agent;
  std::unique_ptr<velmoran::test::Session> session;
  velmoran::test::ExchangeStoreService store;
  fs::path scanner;
  ControlHooks hooks;
  std::vector<DWORD> stopPendingHints;
};

TEST_F(OnDemandCommands, AStartRunsTheScannerWithOneArgumentAndLeavesTheAcknowledgementToIt) {
  ASSERT_TRUE(SetCommands("start-1", "0", "0", "0"));
  Mode("hold 600000");
  RequestOnDemandStart();
  HandleODSCommands(hooks);
  EXPECT_TRUE(test::HoldsScanner());
  EXPECT_EQ(Starts(), "-id:\n\n");
  EXPECT_EQ(Get(oid::kOdsStartSignalAck), kUnset);
  EXPECT_TRUE(TakeAlerts().empty());

  // While its marker is held, the next start is refused and acknowledged.
  RequestOnDemandStart();
  HandleODSCommands(hooks);
  EXPECT_EQ(TakeAlerts(),
            std::vector<std::string>({"15: Norvane On-Demand Scanner | the on-demand scanning task is in progress"}));
  EXPECT_EQ(Get(oid::kOdsStartSignalAck), "start-1");
  EXPECT_EQ(Starts(), "-id:\n\n") << "not started again";
}

class OnDemandWithoutStore : public OnDemandCommands {
 protected:
  OnDemandWithoutStore() { withStore = false; }
};

TEST_F(OnDemandWithoutStore, NothingStartsAndTheCommandIsAcknowledged) {
  ASSERT_TRUE(SetCommands("start-2", "0", "0", "0"));
  EXPECT_EQ(StartODSProcess(hooks), kStoreNotInstalled);
  RequestOnDemandStart();
  HandleODSCommands(hooks);
  EXPECT_EQ(TakeAlerts(),
            std::vector<std::string>(2, "15: Norvane On-Demand Scanner | 'Mailbox' role does not exist."));
  EXPECT_EQ(Get(oid::kOdsStartSignalAck), "start-2");
  EXPECT_EQ(Starts(), "");
}

TEST_F(OnDemandCommands, AScannerThatNeverTakesItsMarkerIsTriedFiveTimes) {
  struct Case {
    bool exists;
    size_t starts;
    DWORD error;
  } cases[] = {{true, 5, ERROR_FILE_NOT_FOUND}, {false, 0, ERROR_FILE_NOT_FOUND}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exists);
    ControlHooks local = hooks;
    if (!c.exists) local.scannerPath = (root / "bin" / "missing").string();
    Mode("never 600000");
    velmoran::test::TraceCapture trace(root.path());
    plat::TestClock clock;
    const auto [result, advanced] = Drive<HRESULT>(
        clock, [&] { return StartODSProcess(local); }, 15000);
    EXPECT_EQ(result, E_FAIL);
    EXPECT_EQ(advanced, (c.exists ? 5u * 8u * 1000u : 0u) + 5u * 15000u);
    EXPECT_EQ(trace.Count("The On-Demand Scanner process is created"), c.starts);
    EXPECT_EQ(trace.Count("On-Demand Scanner failed to start!"), 5u);
    EXPECT_FALSE(test::HoldsScanner());
    const pid_t last = ScannerPid();
    EXPECT_TRUE(last == 0 || !plat::proc::IsPidAlive(last)) << "each attempt's scanner is ended";
    EXPECT_EQ(TakeAlerts(), std::vector<std::string>({"15: Norvane On-Demand Scanner | " + SystemText(c.error)}));
  }
}

TEST_F(OnDemandCommands, AStopGivesTheScannerTwentyFiveSecondsAndDoesNotAcknowledge) {
  ASSERT_TRUE(SetCommands("0", "0", "stop-1", "0"));
  // Without a scanner of the service's own, the stop is acknowledged.
  RequestOnDemandStop();
  HandleODSCommands(hooks);
  EXPECT_EQ(Get(oid::kOdsStopSignalAck), "stop-1");
  ASSERT_TRUE(Set(oid::kOdsStopSignalAck, "", true));

  StartHoldingScanner();
  const pid_t first = ScannerPid();
  {
    plat::TestClock clock;
    RequestOnDemandStop();
    const auto [result, advanced] = Drive<int>(
        clock,
        [&] {
          HandleODSCommands(hooks);
          return 0;
        },
        25000);
    EXPECT_EQ(advanced, 25000u);
  }
  EXPECT_TRUE(Eventually([&] { return !plat::proc::IsPidAlive(first); })) << "terminated";
  EXPECT_FALSE(test::HoldsScanner());
  EXPECT_EQ(Get(oid::kOdsStopSignalAck), "");
  EXPECT_TRUE(stopPendingHints.empty());

  // During the service's stop: STOP_PENDING 27 s, and 25 s more.
  StartHoldingScanner();
  const pid_t second = ScannerPid();
  plat::SetEvent(g_hServStopEvent.load());
  {
    plat::TestClock clock;
    const auto [result, advanced] = Drive<int>(
        clock,
        [&] {
          StopODSProcess(hooks, false);
          return 0;
        },
        25000);
    EXPECT_EQ(advanced, 25000u);
  }
  EXPECT_TRUE(Eventually([&] { return !plat::proc::IsPidAlive(second); }));
  EXPECT_EQ(stopPendingHints, std::vector<DWORD>({kScannerStopPendingHintMs}));
  EXPECT_TRUE(TakeAlerts().empty());
}

TEST_F(OnDemandCommands, StartAndStopTogetherReportAConflictOnlyForASetCommand) {
  struct Case {
    const char* values[4];
    bool withSession;
    bool alert;
  } cases[] = {
      {{"0", "0", "0", "0"}, true, false},
      {{"0", "ex-1", "0", "0"}, true, true},
      {{"s-1", "0", "p-1", "0"}, true, true},
      {{"0", "0", "0", "0"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.values[1]) + (c.withSession ? " session" : " none"));
    ASSERT_TRUE(SetCommands(c.values[0], c.values[1], c.values[2], c.values[3]));
    ControlHooks local = hooks;
    if (!c.withSession) local.policySession = nullptr;
    RequestOnDemandStart();
    RequestOnDemandStop();
    HandleODSCommands(local);
    EXPECT_EQ(TakeAlerts(), c.alert ? std::vector<std::string>({"170:"}) : std::vector<std::string>());
    EXPECT_FALSE(test::HoldsScanner());
    EXPECT_EQ(Starts(), "");
    if (c.withSession) {
      EXPECT_EQ(Get(oid::kOdsExStartSignalAck), c.values[1]);
      EXPECT_EQ(Get(oid::kOdsStopSignalAck), c.values[2]);
    }
  }
}

TEST_F(OnDemandCommands, AcknowledgingCopiesAllFourCommands) {
  ASSERT_TRUE(SetCommands("a", "b", "c", "d"));
  ResetODSCommands(session->session());
  EXPECT_EQ(Get(oid::kOdsStartSignalAck), "a");
  EXPECT_EQ(Get(oid::kOdsExStartSignalAck), "b");
  EXPECT_EQ(Get(oid::kOdsStopSignalAck), "c");
  EXPECT_EQ(Get(oid::kOdsExStopSignalAck), "d");
}

TEST_F(OnDemandCommands, ACommandSetWhileTheServiceWasDownIsAcknowledgedAtTheStart) {
  ASSERT_TRUE(SetCommands("down-1", "0", "0", "0"));
  {
    SafeThread thread;
    ASSERT_TRUE(thread.Start("ControlThread", &ControlThread, &hooks));
    EXPECT_TRUE(Eventually([] { return Get(oid::kOdsStartSignalAck) == "down-1"; }));
    EXPECT_TRUE(Eventually([] { return g_bServiceReady.load(); }));
    EXPECT_EQ(thread.Stop(5000), 0u);
  }
  EXPECT_EQ(Starts(), "");
  EXPECT_FALSE(test::HoldsScanner());
}

TEST_F(OnDemandCommands, AMarkerMadeByAnotherAccountIsNotARunningScan) {
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to play another account";
  // Another account can make an object of that name in its own place
  // (/dev/shm): the service, which looks only in root's, does not take it
  // for a scan, and the scanner (root) makes its own marker.
  velmoran::test::OtherAccountChild squatter;
  ASSERT_TRUE(squatter.Start(velmoran::test::kOtherAccount, [] {
    const plat::Handle marker = plat::CreateNamedMutex(kOnDemandScanMutexName, true);
    if (marker == nullptr) return 1;
    sleep(600);
    return 0;
  }));
  const std::string theirs = plat::named::ObjectPath(kOnDemandScanMutexName, velmoran::test::kOtherAccount).string();
  ASSERT_TRUE(Eventually([&] { return access(theirs.c_str(), F_OK) == 0; }));
  EXPECT_EQ(plat::OpenNamedMutex(kOnDemandScanMutexName), nullptr);
  EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // On the real clock: the scanner's first look for its marker waits for
  // the process to make it.
  Mode("hold 600000");
  velmoran::test::TraceCapture trace(root.path());
  EXPECT_EQ(StartODSProcess(hooks), S_OK);
  EXPECT_EQ(trace.Count("The On-Demand Scanner process is created"), 1u);
  EXPECT_TRUE(TakeAlerts().empty());
  plat::UniqueHandle marker(plat::OpenNamedMutex(kOnDemandScanMutexName));
  EXPECT_NE(marker.get(), nullptr);
  StopODSProcess(hooks, true);
}

// The callback and the control thread with the settings and a real agent.
TEST_F(OnDemandCommands, AnUrgentChangeIsReadAtOnceAndRewritesTheStoreValues) {
  plat::reg::Key virusScan;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kVirusScanKey, virusScan), ERROR_SUCCESS);
  g_theSettings = new CSettings(nullptr);
  auto provider = std::make_unique<NVMAProvider>();
  provider->attachSettings(g_theSettings);
  ASSERT_TRUE(provider->init("Norvane Velmoran Daemon", oid::kProductArea, false));
  int exclusionWakes = 0;
  const AgentCallbackHooks callbackHooks{[&] { ++exclusionWakes; }};
  velmoran::test::PolicyPart part(
      velmoran::program::DeclaredOids(kServicePolicyTable),
      [&](const std::vector<std::string>& oids) { ReactToPolicyChange(oids, callbackHooks); });
  velmoran::program::PartList parts({&part});
  const velmoran::test::RunningProgram running(parts);
  provider->setCallback(&ManagementAgentCallback);
  hooks.policySession = [&] { return provider->getSession(); };
  hooks.reconnect = [&] { return provider->Reconnect() && provider->getSession() != nullptr; };
  SafeThread thread;
  ASSERT_TRUE(thread.Start("ControlThread", &ControlThread, &hooks));
  ASSERT_TRUE(Eventually([] { return g_bServiceReady.load(); }));
  TakeAlerts();

  ASSERT_TRUE(Set(oid::kRealtimeScanAgeLimit, "3"));
  EXPECT_TRUE(Eventually([] {
    plat::reg::Key key;
    DWORD v = 0;
    return plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kVirusScanKey, key) == ERROR_SUCCESS &&
           key.GetDword("OnAccessScanningRollingLowerAgeLimit", v) == ERROR_SUCCESS && v == 10800;
  })) << "read within the pass, not after 15 s";
  EXPECT_EQ(g_theSettings->getInt("RealtimeScanAgeLimit"), 3);
  std::vector<std::string> alerts;
  ASSERT_TRUE(Eventually([&] {
    for (auto& a : TakeAlerts()) alerts.push_back(a);
    return alerts.size() >= 2;
  }));
  EXPECT_EQ(alerts[0].rfind("30: " + std::string(oid::kRealtimeScanAgeLimit), 0), 0u) << alerts[0];
  EXPECT_EQ(alerts[1].rfind("31:", 0), 0u) << alerts[1];

  // Through the callback, a start command reaches the control thread.
  Mode("hold 600000");
  ASSERT_TRUE(Set(oid::kOdsStartSignal, "console-1", true));
  EXPECT_TRUE(Eventually([] { return test::StartRequested(); }));
  EXPECT_EQ(thread.Stop(5000), 0u);
  provider.reset();
  delete g_theSettings;
  g_theSettings = nullptr;
  EXPECT_EQ(exclusionWakes, 0);
}

}  // namespace
