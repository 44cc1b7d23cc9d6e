// The scheduled-task synchronisation against a real agent and the real task
// scheduler stand-in: the work items made from "Scheduled Operations", the
// clean-up of the scanner's private table (also while another writer stores
// it), the manager thread's wake-ups, and the runner starting the scanner.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "lib/service/common/service_state.h"
#include "platform/com/unknown.h"
#include "platform/kobj/kobj.h"
#include "platform/services/services.h"
#include "service/scheduling/scheduled_tasks.h"
#include "service/scheduling/work_item.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace sch = velmoran::scheduler;
using namespace velmoran::scheduling;
using plat::com::ComPtr;

struct Row {
  Row(std::string id, int32_t on = 1, std::string shown = "", int32_t recur = 1, int32_t first = 0)
      : taskId(std::move(id)), enabled(on), name(std::move(shown)), recurrence(recur), start(first) {}
  std::string taskId;
  int32_t enabled;
  std::string name;
  int32_t recurrence;
  int32_t start;
};

struct Item {
  std::string application, parameters, directory, comment, account;
  DWORD priority = 0, maxRunTime = 0, flags = 0;
  std::optional<sch::TASK_TRIGGER> trigger;
};

class ScheduledTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.Start());
    own = std::make_unique<velmoran::test::Session>();
    session = own->session();
    ASSERT_NE(session, nullptr);
    fs::create_directories(bin);
    SetScheduledTasksHooks({[this] { return session; }, nullptr, bin.string()});
  }
  void TearDown() override {
    SetScheduledTasksHooks({});
    test::SetBeforeCleanUpStore(nullptr);
  }
  // "Scheduled Operations" made anew from the rows.
  void StoreSchedule(const std::vector<Row>& rows) {
    ZbPolicyVar t = nullptr;
    ZbpCreatePolicyTable(&t);
    ZbpSetOID(t, velmoran::oid::kScheduledTasksTable);
    for (uint32_t type : {ZBP_TYPE_STRING, ZBP_TYPE_INT, ZBP_TYPE_STRING, ZBP_TYPE_INT, ZBP_TYPE_INT})
      ZbpInsertColumn(t, -1, type);
    for (uint32_t r = 0; r < rows.size(); ++r) {
      ZbpInsertRow(t, -1);
      ZbpSetCellStringA(t, r, 0, rows[r].taskId.c_str());
      ZbpSetCellInt(t, r, 1, rows[r].enabled);
      ZbpSetCellStringA(t, r, 2, rows[r].name.c_str());
      ZbpSetCellInt(t, r, 3, rows[r].recurrence);
      ZbpSetCellInt(t, r, 4, rows[r].start);
    }
    ASSERT_EQ(PolicyClientSetPolicy(session, t), 0);
    ZbpClose(t);
  }
  // The private table made anew with these TaskIDs.
  void StorePrivate(const std::vector<std::string>& ids) {
    ZbPolicyVar t = nullptr;
    ZbpCreatePolicyTable(&t);
    ZbpSetOID(t, velmoran::oid::kPrivateScheduledTasksTable);
    ZbpInsertColumn(t, -1, ZBP_TYPE_STRING);
    ZbpInsertColumn(t, -1, ZBP_TYPE_INT);
    for (uint32_t r = 0; r < ids.size(); ++r) {
      ZbpInsertRow(t, -1);
      ZbpSetCellStringA(t, r, 0, ids[r].c_str());
      ZbpSetCellInt(t, r, 1, static_cast<int32_t>(r));
    }
    ASSERT_EQ(PolicyClientSetPolicy(session, t), 0);
    ZbpClose(t);
  }
  // Another writer adds rows to the private table by reading and storing it.
  void AddPrivateRows(HNVMAMODULE writer, const std::vector<std::string>& ids) {
    ZbPolicyVar t = nullptr;
    ASSERT_EQ(ZbpGetPolicy(writer, velmoran::oid::kPrivateScheduledTasksTable, &t), 0);
    uint32_t rows = 0, columns = 0;
    ZbpGetTableDimensions(t, &rows, &columns);
    for (const auto& id : ids) {
      ZbpInsertRow(t, -1);
      ZbpSetCellStringA(t, rows++, 0, id.c_str());
    }
    EXPECT_EQ(PolicyClientSetPolicy(writer, t), 0);
    ZbpClose(t);
  }
  std::vector<std::string> PrivateIds() {
    std::vector<std::string> out;
    ZbPolicyVar t = nullptr;
    if (ZbpGetPolicy(session, velmoran::oid::kPrivateScheduledTasksTable, &t) != 0) return out;
    uint32_t rows = 0, columns = 0;
    ZbpGetTableDimensions(t, &rows, &columns);
    for (uint32_t r = 0; r < rows; ++r) {
      std::string id;
      GetPolicyCellString(t, r, 0, &id, nullptr);
      out.push_back(id);
    }
    ZbpClose(t);
    return out;
  }
  static ComPtr<sch::ITaskScheduler> Scheduler() {
    ComPtr<sch::ITaskScheduler> its;
    EXPECT_EQ(sch::CreateTaskScheduler(sch::CLSID_CTaskScheduler, sch::IID_ITaskScheduler, its.put_void()), S_OK);
    return its;
  }
  // Every work item as the scheduler keeps it.
  static std::map<std::string, Item> Items() {
    std::map<std::string, Item> out;
    auto its = Scheduler();
    ComPtr<sch::IEnumWorkItems> items;
    if (!its || FAILED(its->Enum(items.put()))) return out;
    std::vector<std::string> names;
    while (SUCCEEDED(items->Next(1, &names)) && !names.empty()) {
      plat::com::IUnknown* unk = nullptr;
      if (FAILED(its->Activate(names[0], sch::IID_ITask, &unk))) continue;
      auto task = ComPtr<sch::ITask>::Adopt(static_cast<sch::ITask*>(unk));
      Item& item = out[names[0]];
      task->GetApplicationName(&item.application);
      task->GetParameters(&item.parameters);
      task->GetWorkingDirectory(&item.directory);
      task->GetComment(&item.comment);
      task->GetAccountInformation(&item.account);
      task->GetPriority(&item.priority);
      task->GetMaxRunTime(&item.maxRunTime);
      task->GetFlags(&item.flags);
      ComPtr<sch::ITaskTrigger> trigger;
      sch::TASK_TRIGGER record;
      if (SUCCEEDED(task->GetTrigger(0, trigger.put())) && SUCCEEDED(trigger->GetTrigger(&record)))
        item.trigger = record;
    }
    return out;
  }
  // A work item made by hand.
  static void SaveByHand(const std::string& name, const std::string& application) {
    auto its = Scheduler();
    plat::com::IUnknown* unk = nullptr;
    ASSERT_EQ(its->NewWorkItem(name, sch::CLSID_CTask, sch::IID_ITask, &unk), S_OK);
    auto task = ComPtr<sch::ITask>::Adopt(static_cast<sch::ITask*>(unk));
    task->SetApplicationName(application);
    WORD index = 0;
    ComPtr<sch::ITaskTrigger> trigger;
    ASSERT_EQ(task->CreateTrigger(&index, trigger.put()), S_OK);
    sch::TASK_TRIGGER record;
    ASSERT_TRUE(MakeTrigger(1, 1767772800, &record));
    trigger->SetTrigger(record);
    ComPtr<sch::IPersistFile> file;
    ASSERT_EQ(task->QueryInterface(sch::IID_IPersistFile, file.put_void()), S_OK);
    ASSERT_EQ(file->Save(nullptr, 1), S_OK);
  }

  velmoran::test::TempRoot root;
  velmoran::test::AgentProcess agent;
  std::unique_ptr<velmoran::test::Session> own;
  HNVMAMODULE session = nullptr;
  const fs::path bin = root / "bin";
};

TEST_F(ScheduledTasksTest, EachAcceptedRowBecomesOneWorkItemThatReplacesTheOldOnes) {
  velmoran::test::ScopedTz zone("Europe/Berlin");
  const std::string scanner = (bin / "nvstrods").string();
  std::string shouted = scanner;
  std::transform(shouted.begin(), shouted.end(), shouted.begin(), ::toupper);
  SaveByHand("made by hand", shouted);
  SaveByHand("NVAVMSE - Daily (T1)", scanner);
  SaveByHand("another program", "/usr/bin/true");
  StoreSchedule({
      {"T1", 1, "Daily: mail/public", 1, 1774746900},  // 2026-03-29 03:15, just after the change to summer time
      {"T2", 1, "", 7, 1782894600},
      {"T3", 0, "Weekly", 2, 1767772800},              // a Wednesday
      {"T4", 1, "Monthly", 3, 1769815800},             // the 31st, still the 30th in UTC
      {"", 1, "no id", 1, 0},
      {" -a", 1, "console", 1, 0},
      {"../x", 1, "path", 1, 0},
      {std::string(128, 'A'), 1, "long", 1, 0},
      {"a\"b", 1, "quote", 1, 0},
      {"a\x01" "b", 1, "control", 1, 0},
  });

  UpdateScheduledTasks();

  auto items = Items();
  std::vector<std::string> names;
  for (const auto& [name, item] : items) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"NVAVMSE - Daily  mail public (T1)", "NVAVMSE - EmptyName (T2)",
                                             "NVAVMSE - Monthly (T4)", "NVAVMSE - Weekly (T3)", "another program"}));
  const Item& daily = items["NVAVMSE - Daily  mail public (T1)"];
  EXPECT_EQ(daily.application, scanner);
  EXPECT_EQ(daily.parameters, " -id:T1");
  EXPECT_EQ(daily.directory, bin.string());
  EXPECT_EQ(daily.comment, "Norvane Velmoran Daemon");
  EXPECT_EQ(daily.account, "");
  EXPECT_EQ(std::tuple(daily.priority, daily.maxRunTime, daily.flags),
            std::tuple(DWORD{0x20}, sch::kUnlimitedRunTime, sch::TASK_FLAG_INTERACTIVE));
  ASSERT_TRUE(daily.trigger);
  EXPECT_EQ(daily.trigger->triggerType, sch::TASK_TIME_TRIGGER_DAILY);
  EXPECT_EQ(std::tuple(daily.trigger->beginYear, daily.trigger->beginMonth, daily.trigger->beginDay,
                       daily.trigger->startHour, daily.trigger->startMinute),
            std::tuple(2026, 3, 29, 3, 15));
  EXPECT_EQ(items["NVAVMSE - EmptyName (T2)"].trigger->triggerType, sch::TASK_TIME_TRIGGER_ONCE);
  const Item& weekly = items["NVAVMSE - Weekly (T3)"];
  EXPECT_EQ(weekly.flags, sch::TASK_FLAG_INTERACTIVE | sch::TASK_FLAG_DISABLED);
  EXPECT_EQ(weekly.trigger->triggerType, sch::TASK_TIME_TRIGGER_WEEKLY);
  EXPECT_EQ(weekly.trigger->daysOfTheWeek, sch::TASK_WEDNESDAY);
  const Item& monthly = items["NVAVMSE - Monthly (T4)"];
  EXPECT_EQ(monthly.trigger->triggerType, sch::TASK_TIME_TRIGGER_MONTHLYDATE);
  EXPECT_EQ(std::tuple(monthly.trigger->daysMask, monthly.trigger->monthsMask), std::tuple(1u << 30, WORD{0xFFF}));

  // Without a policy session nothing changes.
  SetScheduledTasksHooks({[] { return PolicySession{}; }, nullptr, bin.string()});
  StoreSchedule({});
  UpdateScheduledTasks();
  EXPECT_EQ(Items().size(), 5u);
}

TEST_F(ScheduledTasksTest, PrivateRowsOfVanishedTasksAreRemovedIgnoringCase) {
  StoreSchedule({{"abc"}, {"DEF"}, {""}});
  StorePrivate({"ABC", "gone", "def", "", "Gone"});
  EXPECT_TRUE(LocalScheduledTasksCleanUp(session));
  EXPECT_EQ(PrivateIds(), (std::vector<std::string>{"ABC", "def"}));
  // Nothing to remove: nothing stored, still a success.
  EXPECT_TRUE(LocalScheduledTasksCleanUp(session));
  EXPECT_EQ(PrivateIds(), (std::vector<std::string>{"ABC", "def"}));
  // Without the private table there is nothing to clean.
  ASSERT_EQ(ZbpSetPolicyInt(session, velmoran::oid::kPrivateScheduledTasksTable, 0), 0);
  EXPECT_FALSE(LocalScheduledTasksCleanUp(session));
}

TEST_F(ScheduledTasksTest, TheCleanUpReadsAgainWhenAnotherWriterStoredFirst) {
  velmoran::test::Session other("1.3.6.1.4.1.6047.20.77.1");
  HNVMAMODULE scanner = other.session();
  ASSERT_NE(scanner, nullptr);
  StoreSchedule({{"keep"}});
  StorePrivate({"keep", "stale"});
  std::vector<int> attempts;
  test::SetBeforeCleanUpStore([&](int attempt) {
    attempts.push_back(attempt);
    if (attempt == 0) AddPrivateRows(scanner, {"KEEP", "stale too"});
  });
  EXPECT_TRUE(LocalScheduledTasksCleanUp(session));
  EXPECT_EQ(attempts, (std::vector<int>{0, 1}));
  EXPECT_EQ(PrivateIds(), (std::vector<std::string>{"keep", "KEEP"}));

  // A writer that always comes first: bounded, and its rows all kept.
  StorePrivate({"keep", "stale"});
  attempts.clear();
  test::SetBeforeCleanUpStore([&](int attempt) {
    attempts.push_back(attempt);
    AddPrivateRows(scanner, {"keep"});
  });
  EXPECT_FALSE(LocalScheduledTasksCleanUp(session));
  EXPECT_EQ(attempts.size(), static_cast<size_t>(kCleanUpAttempts));
  auto ids = PrivateIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "keep"), 1 + kCleanUpAttempts);
}

TEST_F(ScheduledTasksTest, TheManagerSynchronisesAtStartAndAfterEachWakeUp) {
  plat::UniqueHandle stop(plat::CreateEvent(true, false)), wake(plat::CreateEvent(true, false));
  g_hServStopEvent = stop.get();
  g_hScheduledTasksEvent = wake.get();
  StoreSchedule({{"T1", 1, "first"}});
  ASSERT_TRUE(StartScheduledTasksManager({[this] { return session; }, nullptr, bin.string()}));
  EXPECT_TRUE(velmoran::test::Eventually([] { return Items().count("NVAVMSE - first (T1)") == 1; }));
  StoreSchedule({{"T2", 1, "second"}});
  WakeScheduledTasksManager();
  WakeScheduledTasksManager();
  EXPECT_TRUE(velmoran::test::Eventually([] { return Items().count("NVAVMSE - second (T2)") == 1; }));
  EXPECT_EQ(Items().size(), 1u);
  StopScheduledTasksManager();
  g_hScheduledTasksEvent = nullptr;
  g_hServStopEvent = nullptr;
}

TEST_F(ScheduledTasksTest, TheRunnerStartsTheScannerAtItsTriggerTimeWithTheTaskIdAsOneArgument) {
  // A zone whose next whole minute comes a few seconds from now (local time
  // = UTC + offset), so that the row's start minute arrives soon.
  const time_t due = std::time(nullptr) + 8;
  const long offset = (60 - due % 60) % 60;
  char zone[32];
  std::snprintf(zone, sizeof zone, "TST-0:00:%02ld", offset);
  velmoran::test::ScopedTz tz(zone);
  fs::copy_file(SCANNER_RECORDER, bin / "nvstrods");
  StoreSchedule({{"{5B3C-0F}", 1, "Nightly", 7, static_cast<int32_t>(due)}});
  UpdateScheduledTasks();
  ASSERT_EQ(Items().count("NVAVMSE - Nightly ({5B3C-0F})"), 0u);  // '-' is refused
  StoreSchedule({{"{5B3C0F}", 1, "Nightly", 7, static_cast<int32_t>(due)}});
  UpdateScheduledTasks();
  ASSERT_EQ(Items().count("NVAVMSE - Nightly ({5B3C0F})"), 1u);

  namespace svc = plat::svc;
  ASSERT_EQ(velmoran::test::RunProgram({TASKSCHD_BINARY, "--install"}, root.path()), 0);
  ASSERT_EQ(svc::StartService("TASKSCHD"), ERROR_SUCCESS);
  ASSERT_TRUE(velmoran::test::Eventually([&] { return fs::exists(bin / "argv.txt"); }, std::chrono::seconds(40)));
  svc::SERVICE_STATUS status;
  svc::ControlService("TASKSCHD", svc::SERVICE_CONTROL_STOP, status);
  const std::string recorded = velmoran::test::ReadFileBytes(bin / "argv.txt");
  const size_t eol = recorded.find('\n');
  ASSERT_NE(eol, std::string::npos);
  EXPECT_GE(std::stoll(recorded.substr(0, eol)), static_cast<long long>(due));
  EXPECT_EQ(recorded.substr(eol + 1), "-id:{5B3C0F}\n");
  ASSERT_TRUE(velmoran::test::Eventually([&] {
    return svc::QueryServiceStatus("TASKSCHD", status) == ERROR_SUCCESS && status.currentState == svc::SERVICE_STOPPED;
  }));
}

}  // namespace
