// The command line's reading, the wait for the global storage's first
// enumeration, the service's events and reports, and the policy changes its
// settings part takes.
#include "service/process/nvavmsed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/svc/service_install.h"
#include "lib/service/common/global_events.h"
#include "lib/service/common/service_state.h"
#include "platform/kobj/kobj.h"
#include "platform/named/named.h"
#include "platform/named/segment.h"
#include "service/control/agent_callback.h"
#include "service/process/command_line.h"
#include "service/process/service_parts.h"
#include "service/process/service_state.h"
#include "tests/support/other_account.h"
#include "tests/support/policy_notification.h"
#include "tests/support/running_program.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::nvavmsed {
namespace {

using Action = CommandLine::Action;

TEST(CommandLine, Table) {
  struct Case {
    const char* options;
    Action action;
    bool console;
    const char* account;   // null: none given
    const char* password;  // null: none given
  };
  const Case cases[] = {
      {"", Action::Run, false, nullptr, nullptr},
      {" -a", Action::Run, true, nullptr, nullptr},
      {" -A", Action::Run, true, nullptr, nullptr},
      {" -i -uadmin -p secret ", Action::Install, false, "admin", "secret"},
      {" -uadmin -i", Action::Install, false, "admin", nullptr},  // -u before -i
      {" -i -a -x", Action::Install, false, nullptr, nullptr},    // only -u and -p after -i
      {" -r", Action::Remove, false, nullptr, nullptr},
      {" /r", Action::Remove, false, nullptr, nullptr},
      {" -R", Action::Remove, false, nullptr, nullptr},
      {" -?", Action::Usage, false, nullptr, nullptr},
      {" -t", Action::Script, false, nullptr, nullptr},
      {" -x", Action::Unknown, false, nullptr, nullptr},
      {" -a -x", Action::Unknown, true, nullptr, nullptr},
      {" -", Action::Unknown, false, nullptr, nullptr},
      {"ignored -a", Action::Run, true, nullptr, nullptr},  // before the first separator
      // A separator inside a value cuts it: the rest is an option of its own.
      {" -i -uDOMAIN/user", Action::Install, false, "ser", nullptr},
      {" -i -pse-cret", Action::Install, false, nullptr, "se"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const CommandLine line = ParseOptions(c.options);
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.console, c.console);
    EXPECT_EQ(line.hasAccount, c.account != nullptr);
    if (c.account != nullptr) {
      EXPECT_EQ(line.account, c.account);
    }
    EXPECT_EQ(line.hasPassword, c.password != nullptr);
    if (c.password != nullptr) {
      EXPECT_EQ(line.password, c.password);
    }
  }
}

// The traced command line never holds a password.
TEST(CommandLine, PasswordsAreMaskedInTheTracedText) {
  const std::pair<const char*, const char*> cases[] = {
      {" -i -uadmin -ps3cret", " -i -uadmin -p(set) "},
      {" -i -P s3cret -a", " -i -P(set) -a"},
      {" /ps3cret /i", " /p(set) /i"},
      {" -i -p", " -i -p"},
      {" -a", " -a"},
  };
  for (const auto& [options, traced] : cases) {
    SCOPED_TRACE(options);
    EXPECT_EQ(MaskPasswords(options), traced);
    EXPECT_EQ(MaskPasswords(options).find("s3cret"), std::string::npos);
  }
}

class StorageWait : public ::testing::Test {
 protected:
  void SetUp() override { g_hServStopEvent = plat::CreateEvent(true, false); }
  void TearDown() override { plat::CloseHandle(g_hServStopEvent.exchange(nullptr)); }
};

TEST_F(StorageWait, EndsWhenBothListsWereEnumeratedOnce) {
  std::atomic<int> looks{0};
  StorageHooks storage;
  storage.pollCounters = [&](uint32_t& mailboxes, uint32_t& folders) {
    const int n = ++looks;
    mailboxes = 1;
    folders = n >= 2 ? 1 : 0;  // the folders' first pass ends later
    return true;
  };
  EXPECT_TRUE(WaitForGlobalStorage(storage));
  EXPECT_EQ(looks.load(), 2);
}

TEST_F(StorageWait, NoStorageEndsTheWait) {
  StorageHooks storage;
  storage.pollCounters = [](uint32_t&, uint32_t&) { return false; };
  EXPECT_FALSE(WaitForGlobalStorage(storage));
  EXPECT_FALSE(WaitForGlobalStorage(StorageHooks{}));
}

TEST_F(StorageWait, AStopEndsAWaitThatNeverFinishes) {
  std::atomic<int> looks{0};
  StorageHooks storage;
  storage.pollCounters = [&](uint32_t& mailboxes, uint32_t& folders) {
    ++looks;
    mailboxes = folders = 0;
    return true;
  };
  std::atomic<bool> finished{false};
  bool result = true;
  std::thread waiter([&] {
    result = WaitForGlobalStorage(storage);
    finished = true;
  });
  ASSERT_TRUE(velmoran::test::Eventually([&] { return looks.load() >= 1; }));
  plat::SetEvent(g_hServStopEvent);
  waiter.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(result);
}

// While the service is stopped another account leaves a link, a folder or
// a FIFO at the names its global events once had in /dev/shm, or fills
// /dev/shm (every byte, or every name): the events still come up, and the
// stop event the other processes open by name is the service's.
TEST(ServiceEvents, ComeUpWhateverAnotherAccountLeftInSharedMemory) {
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to act as another account";
  using velmoran::test::Fill;
  const auto squat = [](int (*make)(const char* path)) {
    return [make] {
      const std::string stopName = "/dev/shm/" + plat::named::ObjectFileName(kServiceStopEventName),
                        shutdownName = "/dev/shm/" + plat::named::ObjectFileName(kServiceShutdownEventName);
      return velmoran::test::RunAsAccount(velmoran::test::kOtherAccount,
                                          [&] { return make(stopName.c_str()) | make(shutdownName.c_str()); });
    };
  };
  const auto fill = [](Fill what) {
    return [what] {
      return velmoran::test::RunAsAccount(velmoran::test::kOtherAccount,
                                          [what] { return velmoran::test::FillFolder("/dev/shm", what); });
    };
  };
  const std::pair<const char*, std::function<int()>> cases[] = {
      {"link", squat([](const char* path) { return symlink("/", path); })},
      {"folder", squat([](const char* path) { return mkdir(path, 0777); })},
      {"fifo", squat([](const char* path) { return mkfifo(path, 0666); })},
      {"every byte", fill(Fill::Bytes)},
      {"every name", fill(Fill::Names)},
  };
  for (const auto& [what, leave] : cases) {
    SCOPED_TRACE(what);
    velmoran::test::TempRoot root;
    // A /dev/shm of the test's own, which the other account may fill.
    velmoran::test::SmallTmpfs shm("/dev/shm", 256 * 1024, 64, 01777);
    if (!shm.ok()) GTEST_SKIP() << shm.why();
    ASSERT_EQ(leave(), 0);
    ServiceEventsPart events;
    ASSERT_TRUE(events.start());
    plat::UniqueHandle stop(plat::OpenNamedEvent(kServiceStopEventName));
    ASSERT_NE(stop.get(), nullptr);
    EXPECT_EQ(plat::WaitForSingle(stop.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    plat::SetEvent(g_hStopEvent);
    EXPECT_EQ(plat::WaitForSingle(stop.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_NE(plat::UniqueHandle(plat::OpenNamedEvent(kServiceShutdownEventName)).get(), nullptr);
    events.stop();
  }
}

// The service's reports from start-up to its end (the frame adds
// START_PENDING 3000 ms before and STOPPED after): each phase with its wait
// hint, the check point counting up in pending states and 0 when running.
TEST(ServiceLife, ReportsEachPhaseWithItsHintAndCheckPoint) {
  velmoran::test::TempRoot root;
  namespace svc = plat::svc;
  std::mutex mutex;
  std::vector<svc::SERVICE_STATUS> seen;
  set_service_status_recorder([&](const svc::SERVICE_STATUS& s) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(s);
  });
  auto runningReports = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count_if(seen.begin(), seen.end(),
                         [](const svc::SERVICE_STATUS& s) { return s.currentState == svc::SERVICE_RUNNING; });
  };
  // A storage with nothing to list, whose first enumeration is at once
  // complete.
  StorageHooks storage;
  storage.init = [] { return true; };
  storage.cleanup = [] {};
  storage.pollCounters = [](uint32_t& mailboxPolls, uint32_t& publicFolderPolls) {
    mailboxPolls = publicFolderPolls = 1;
    return true;
  };
  storage.addClasses = [](velmoran::service::ServedClasses&) {};
  ServiceEventsPart events;
  ComSecurityPart application;
  RunningReportPart running;
  ComClassesPart classes(storage, QuarantinePlugInClass());
  program::PartList parts({&events, &application, &running});
  // The stop is sent once the service threads run (the hook registration is
  // their last step before the main loop); a stop that comes earlier ends
  // the service before them and skips their report.
  std::atomic<bool> ready{false};
  const NvavmsedProgram program{
      .parts = parts, .application = application, .classes = classes, .storage = storage, .registerHooks = [&] {
        ready = true;
      }};
  std::thread stopper([&] {
    ASSERT_TRUE(velmoran::test::Eventually([&] { return ready.load(); }));
    EXPECT_EQ(runningReports(), 2);
    program::HandleServiceControl(NvavmsedHooks(program), svc::SERVICE_CONTROL_STOP);
  });
  EXPECT_EQ(main_generic(program), 0u);
  stopper.join();
  set_service_status_recorder(nullptr);

  struct Report {
    DWORD state;
    DWORD waitHint;
  };
  const Report expected[] = {
      {svc::SERVICE_START_PENDING, 5000},  // COM set up
      {svc::SERVICE_RUNNING, 0},           // start-up after the OID names
      {svc::SERVICE_RUNNING, 0},           // the generic main after start-up
      {svc::SERVICE_STOP_PENDING, 5000},   // the stop control
      {svc::SERVICE_STOP_PENDING, 10000},  // the threads stopping
      {svc::SERVICE_STOP_PENDING, 15000},  // shut_down, three times
      {svc::SERVICE_STOP_PENDING, 15000},
      {svc::SERVICE_STOP_PENDING, 15000},
      {svc::SERVICE_STOP_PENDING, 3000},  // cleanup, twice
      {svc::SERVICE_STOP_PENDING, 3000},
  };
  ASSERT_EQ(seen.size(), std::size(expected));
  DWORD checkPoint = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].currentState, expected[i].state);
    EXPECT_EQ(seen[i].waitHint, expected[i].waitHint);
    EXPECT_EQ(seen[i].win32ExitCode, 0u);
    if (seen[i].currentState == svc::SERVICE_RUNNING) {
      EXPECT_EQ(seen[i].checkPoint, 0u);
      checkPoint = 0;
    } else {
      EXPECT_GT(seen[i].checkPoint, checkPoint);
      checkPoint = seen[i].checkPoint;
    }
    EXPECT_EQ(seen[i].controlsAccepted, seen[i].currentState == svc::SERVICE_START_PENDING
                                            ? 0u
                                            : svc::SERVICE_ACCEPT_STOP | svc::SERVICE_ACCEPT_SHUTDOWN);
  }
}

// The agent callback hands a notification to the running program: the
// service's settings part takes the product's settings and commands of it to
// the program's reaction, while that program runs.
TEST(ServiceParts, TheSettingsPartTakesThePolicyChangesOfTheRunningProgram) {
  velmoran::test::TempRoot root;
  const StorageHooks storage;
  std::vector<std::vector<std::string>> taken;
  ServiceParts service(storage, QuarantinePlugInClass(), {},
                       [&](const std::vector<std::string>& oids) { taken.push_back(oids); });
  program::PartList parts(service.inOrder());
  const velmoran::test::PolicyNotification change(
      {oid::kRealtimeScanAgeLimit, "1.3.6.1.4.1.6047.20.2.10", oid::kOdsStopSignal});
  control::ManagementAgentCallback(change.message());
  {
    const velmoran::test::RunningProgram running(parts);
    control::ManagementAgentCallback(change.message());
  }
  control::ManagementAgentCallback(change.message());
  EXPECT_EQ(taken, (std::vector<std::vector<std::string>>{{oid::kRealtimeScanAgeLimit, oid::kOdsStopSignal}}));
}

}  // namespace
}  // namespace velmoran::nvavmsed
