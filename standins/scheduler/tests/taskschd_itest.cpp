// taskschd and taskschdctl as real processes: the runner, registered and
// started as a service, starts a recording program at its trigger time with
// "-id:<TaskID>" as its one argument; taskschdctl run starts one at once.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/services/services.h"
#include "standins/scheduler/tests/work_item_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::scheduler {
namespace {

namespace fs = std::filesystem;
namespace svc = plat::svc;
using velmoran::test::ReadFileBytes;

// What the recorder wrote: its start time, then its arguments.
struct Recorded {
  long long started = 0;
  std::string arguments;
};

Recorded ReadRecorded(const fs::path& folder) {
  const std::string text = ReadFileBytes(folder / "argv.txt");
  const size_t eol = text.find('\n');
  if (eol == std::string::npos) return {};
  return {std::stoll(text.substr(0, eol)), text.substr(eol + 1)};
}

TEST(TaskschdTest, ServiceStartsTheProgramAtItsTriggerTimeWithOneArgument) {
  velmoran::test::TempRoot root;
  // A zone whose next whole minute comes a few seconds from now, so the
  // trigger's start minute arrives soon: local time = UTC + offset seconds.
  const time_t due = std::time(nullptr) + 8;
  const long offset = (60 - due % 60) % 60;
  char zone[32];
  std::snprintf(zone, sizeof zone, "TST-0:00:%02ld", offset);
  test::ScopedTz tz(zone);
  auto scheduler = test::NewScheduler();
  const fs::path scheduled = root / "scheduled", manual = root / "manual";
  fs::create_directories(scheduled);
  fs::create_directories(manual);
  ASSERT_EQ(test::SaveWorkItem(scheduler.get(), "NVAVMSE - Nightly (T1)", RECORDER_BINARY, " -id:T1",
                               scheduled.string(), TASK_FLAG_INTERACTIVE,
                               test::TriggerAt(TASK_TIME_TRIGGER_ONCE, due)),
            S_OK);
  ASSERT_EQ(test::SaveWorkItem(scheduler.get(), "manual", RECORDER_BINARY, " -id:a b -a ", manual.string(), 0,
                               test::TriggerAt(TASK_TIME_TRIGGER_ONCE, due + 7 * 86400)),
            S_OK);
  ASSERT_EQ(test::SaveWorkItem(scheduler.get(), "off", RECORDER_BINARY, "", manual.string(), TASK_FLAG_DISABLED,
                               test::TriggerAt(TASK_TIME_TRIGGER_ONCE, due)),
            S_OK);

  ASSERT_EQ(velmoran::test::RunProgram({TASKSCHD_BINARY, "--install"}, root.path()), 0);
  ASSERT_EQ(svc::StartService("TASKSCHD"), ERROR_SUCCESS);
  svc::SERVICE_STATUS status;
  ASSERT_TRUE(velmoran::test::Eventually([&] {
    return svc::QueryServiceStatus("TASKSCHD", status) == ERROR_SUCCESS && status.currentState == svc::SERVICE_RUNNING;
  }));
  ASSERT_LT(std::time(nullptr), due) << "the runner started too late for the test's trigger";

  std::string listed;
  ASSERT_EQ(velmoran::test::RunProgram({TASKSCHDCTL_BINARY, "list"}, root.path(), &listed), 0);
  EXPECT_NE(listed.find("NVAVMSE - Nightly (T1)\t"), std::string::npos) << listed;
  EXPECT_NE(listed.find("off\t"), std::string::npos) << listed;

  ASSERT_TRUE(velmoran::test::Eventually([&] { return fs::exists(scheduled / "argv.txt"); }, std::chrono::seconds(40)));
  const Recorded run = ReadRecorded(scheduled);
  EXPECT_GE(run.started, static_cast<long long>(due));
  EXPECT_EQ(run.arguments, "-id:T1\n");

  ASSERT_EQ(svc::ControlService("TASKSCHD", svc::SERVICE_CONTROL_STOP, status), ERROR_SUCCESS);
  ASSERT_TRUE(velmoran::test::Eventually([&] {
    return svc::QueryServiceStatus("TASKSCHD", status) == ERROR_SUCCESS && status.currentState == svc::SERVICE_STOPPED;
  }));
  // The disabled item with the same trigger never ran.
  EXPECT_FALSE(fs::exists(manual / "argv.txt"));

  // taskschdctl run: at once, the same argument vector; a disabled item is refused.
  std::string output;
  EXPECT_EQ(velmoran::test::RunProgram({TASKSCHDCTL_BINARY, "run", "off"}, root.path(), &output), 1) << output;
  ASSERT_EQ(velmoran::test::RunProgram({TASKSCHDCTL_BINARY, "run", "manual"}, root.path(), &output), 0) << output;
  ASSERT_TRUE(velmoran::test::Eventually([&] { return fs::exists(manual / "argv.txt"); }));
  EXPECT_EQ(ReadRecorded(manual).arguments, "-id:a b -a\n");

  ASSERT_EQ(velmoran::test::RunProgram({TASKSCHDCTL_BINARY, "show", "manual"}, root.path(), &output), 0);
  EXPECT_NE(output.find("Parameters:  -id:a b -a \n"), std::string::npos) << output;
  EXPECT_NE(output.find("Trigger: once from "), std::string::npos) << output;
  EXPECT_EQ(velmoran::test::RunProgram({TASKSCHDCTL_BINARY, "show", "missing"}, root.path(), &output), 1);
}

}  // namespace
}  // namespace velmoran::scheduler
