// The scheduler's in-process interface over its record files: the life of a
// work item, the names and triggers it refuses, and records it does not
// trust.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "standins/scheduler/tests/work_item_fixture.h"
#include "standins/scheduler/work_items.h"
#include "tests/support/other_account.h"
#include "tests/support/temp_root.h"

namespace velmoran::scheduler {
namespace {

namespace fs = std::filesystem;
using plat::com::ComPtr;
using plat::com::IUnknown;
using test::AsTask;
using test::SaveWorkItem;

TASK_TRIGGER Daily() { return test::TriggerAt(TASK_TIME_TRIGGER_DAILY, test::Local(2027, 1, 6, 9, 30)); }

class TaskSchedulerTest : public ::testing::Test {
 protected:
  HRESULT Activate(const std::string& name, ComPtr<ITask>* task = nullptr) {
    IUnknown* unknown = nullptr;
    const HRESULT hr = m_scheduler->Activate(name, IID_ITask, &unknown);
    if (unknown) {
      auto t = AsTask(unknown);
      if (task) *task = t;
    }
    return hr;
  }
  std::vector<std::string> Names() {
    ComPtr<IEnumWorkItems> items;
    EXPECT_EQ(m_scheduler->Enum(items.put()), S_OK);
    std::vector<std::string> all, some;
    while (items->Next(2, &some) == S_OK) all.insert(all.end(), some.begin(), some.end());
    all.insert(all.end(), some.begin(), some.end());
    return all;
  }
  fs::path Record(const std::string& name) const { return m_root / "var/scheduler/tasks" / name; }

  velmoran::test::TempRoot m_root;
  ComPtr<ITaskScheduler> m_scheduler = test::NewScheduler();
};

TEST_F(TaskSchedulerTest, WorkItemLivesThroughSaveActivateEnumAndDelete) {
  ASSERT_TRUE(m_scheduler);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(m_scheduler->NewWorkItem("NVAVMSE - Nightly (T1)", CLSID_CTask, IID_ITask, &unknown), S_OK);
  auto task = AsTask(unknown);
  EXPECT_EQ(task->SetComment("Norvane Velmoran Daemon"), S_OK);
  EXPECT_EQ(task->SetApplicationName("/opt/x/nvstrods"), S_OK);
  EXPECT_EQ(task->SetParameters(" -id:T1"), S_OK);
  EXPECT_EQ(task->SetWorkingDirectory("/opt/x"), S_OK);
  EXPECT_EQ(task->SetPriority(0x20), S_OK);
  EXPECT_EQ(task->SetMaxRunTime(kUnlimitedRunTime), S_OK);
  EXPECT_EQ(task->SetFlags(TASK_FLAG_INTERACTIVE | TASK_FLAG_DISABLED), S_OK);
  EXPECT_EQ(task->SetAccountInformation("", nullptr), S_OK);
  EXPECT_EQ(task->SetAccountInformation("bob", "secret"), E_ACCESSDENIED);
  EXPECT_EQ(task->SetApplicationName("nvstrods"), E_INVALIDARG);
  EXPECT_EQ(task->SetParameters(std::string(kMaxWorkItemText + 1, 'p')), E_INVALIDARG);
  EXPECT_EQ(task->SetParameters(std::string(" -id:T1\0 -a", 11)), E_INVALIDARG);
  WORD index = 9;
  ComPtr<ITaskTrigger> trigger, second;
  ASSERT_EQ(task->CreateTrigger(&index, trigger.put()), S_OK);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(task->CreateTrigger(&index, second.put()), E_FAIL);
  ASSERT_EQ(trigger->SetTrigger(Daily()), S_OK);
  // Not written before it is saved.
  EXPECT_EQ(Activate("NVAVMSE - Nightly (T1)"), SCHED_E_ITEM_NOT_FOUND);
  ComPtr<IPersistFile> file;
  ASSERT_EQ(task->QueryInterface(IID_IPersistFile, file.put_void()), S_OK);
  ASSERT_EQ(file->Save(nullptr, 1), S_OK);
  EXPECT_EQ(m_scheduler->NewWorkItem("NVAVMSE - Nightly (T1)", CLSID_CTask, IID_ITask, &unknown),
            SCHED_E_ITEM_EXISTS);

  ComPtr<ITask> read;
  ASSERT_EQ(Activate("NVAVMSE - Nightly (T1)", &read), S_OK);
  std::string text;
  DWORD value = 0;
  EXPECT_TRUE(read->GetComment(&text) == S_OK && text == "Norvane Velmoran Daemon");
  EXPECT_TRUE(read->GetApplicationName(&text) == S_OK && text == "/opt/x/nvstrods");
  EXPECT_TRUE(read->GetParameters(&text) == S_OK && text == " -id:T1");
  EXPECT_TRUE(read->GetWorkingDirectory(&text) == S_OK && text == "/opt/x");
  EXPECT_TRUE(read->GetAccountInformation(&text) == S_OK && text.empty());
  EXPECT_TRUE(read->GetPriority(&value) == S_OK && value == 0x20);
  EXPECT_TRUE(read->GetMaxRunTime(&value) == S_OK && value == kUnlimitedRunTime);
  EXPECT_TRUE(read->GetFlags(&value) == S_OK && value == (TASK_FLAG_INTERACTIVE | TASK_FLAG_DISABLED));
  WORD count = 0;
  EXPECT_TRUE(read->GetTriggerCount(&count) == S_OK && count == 1);
  ComPtr<ITaskTrigger> readTrigger;
  ASSERT_EQ(read->GetTrigger(0, readTrigger.put()), S_OK);
  EXPECT_EQ(read->GetTrigger(1, second.put()), SCHED_E_TRIGGER_NOT_FOUND);
  TASK_TRIGGER got;
  ASSERT_EQ(readTrigger->GetTrigger(&got), S_OK);
  EXPECT_EQ(EncodeWorkItem(WorkItem{.trigger = got}), EncodeWorkItem(WorkItem{.trigger = Daily()}));

  EXPECT_EQ(SaveWorkItem(m_scheduler.get(), "a", "/bin/true", "", "", 0, Daily()), S_OK);
  EXPECT_EQ(SaveWorkItem(m_scheduler.get(), "b", "/bin/true", "", "", 0, Daily()), S_OK);
  EXPECT_EQ(Names(), (std::vector<std::string>{"NVAVMSE - Nightly (T1)", "a", "b"}));
  EXPECT_EQ(m_scheduler->Delete("NVAVMSE - Nightly (T1)"), S_OK);
  EXPECT_EQ(m_scheduler->Delete("NVAVMSE - Nightly (T1)"), SCHED_E_ITEM_NOT_FOUND);
  EXPECT_EQ(Activate("NVAVMSE - Nightly (T1)"), SCHED_E_ITEM_NOT_FOUND);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(TaskSchedulerTest, NamesOutsideTheRuleAreRefusedEverywhere) {
  const std::string longest(kMaxWorkItemName, 'n');
  EXPECT_EQ(SaveWorkItem(m_scheduler.get(), longest, "/bin/true", "", "", 0, Daily()), S_OK);
  EXPECT_EQ(Activate(longest), S_OK);
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("../x"),
                                 std::string("a/b"), std::string("a\\b"), std::string("a\nb"), std::string("\x1b[2J"),
                                 std::string("x\x7f"), std::string("a\0b", 3), longest + "n"}) {
    IUnknown* unknown = nullptr;
    EXPECT_EQ(m_scheduler->NewWorkItem(name, CLSID_CTask, IID_ITask, &unknown), E_INVALIDARG) << name;
    EXPECT_EQ(Activate(name), E_INVALIDARG) << name;
    EXPECT_EQ(m_scheduler->Delete(name), E_INVALIDARG) << name;
  }
  EXPECT_FALSE(fs::exists(m_root / "var/scheduler/x"));
}

TEST_F(TaskSchedulerTest, TriggersThatCannotRunAreRefused) {
  struct Case {
    const char* what;
    void (*change)(TASK_TRIGGER&);
  };
  const Case cases[] = {
      {"size", [](TASK_TRIGGER& t) { t.cbTriggerSize = 40; }},
      {"month 13", [](TASK_TRIGGER& t) { t.beginMonth = 13; }},
      {"30 February", [](TASK_TRIGGER& t) { t.beginMonth = 2, t.beginDay = 30; }},
      {"hour 24", [](TASK_TRIGGER& t) { t.startHour = 24; }},
      {"minute 60", [](TASK_TRIGGER& t) { t.startMinute = 60; }},
      {"unknown type", [](TASK_TRIGGER& t) { t.triggerType = static_cast<TASK_TRIGGER_TYPE>(9); }},
      {"daily interval 0", [](TASK_TRIGGER& t) { t.daysInterval = 0; }},
      {"weekly no day", [](TASK_TRIGGER& t) { t.triggerType = TASK_TIME_TRIGGER_WEEKLY, t.daysOfTheWeek = 0; }},
      {"weekly interval 0", [](TASK_TRIGGER& t) { t.triggerType = TASK_TIME_TRIGGER_WEEKLY, t.weeksInterval = 0; }},
      {"monthly no day", [](TASK_TRIGGER& t) { t.triggerType = TASK_TIME_TRIGGER_MONTHLYDATE, t.daysMask = 0; }},
      {"monthly day 32", [](TASK_TRIGGER& t) { t.triggerType = TASK_TIME_TRIGGER_MONTHLYDATE, t.daysMask = 1u << 31; }},
      {"monthly no month", [](TASK_TRIGGER& t) { t.triggerType = TASK_TIME_TRIGGER_MONTHLYDATE, t.monthsMask = 0; }},
      {"end before begin",
       [](TASK_TRIGGER& t) { t.flags = TASK_TRIGGER_FLAG_HAS_END_DATE, t.endYear = 2026, t.endMonth = 1, t.endDay = 1; }},
      {"unknown flag", [](TASK_TRIGGER& t) { t.flags = 0x8; }},
      {"interval past duration", [](TASK_TRIGGER& t) { t.minutesInterval = 60, t.minutesDuration = 30; }},
  };
  IUnknown* unknown = nullptr;
  ASSERT_EQ(m_scheduler->NewWorkItem("t", CLSID_CTask, IID_ITask, &unknown), S_OK);
  auto task = AsTask(unknown);
  WORD index = 0;
  ComPtr<ITaskTrigger> trigger;
  ASSERT_EQ(task->CreateTrigger(&index, trigger.put()), S_OK);
  ComPtr<IPersistFile> file;
  ASSERT_EQ(task->QueryInterface(IID_IPersistFile, file.put_void()), S_OK);
  // A trigger made and never set cannot run: nothing is written.
  EXPECT_EQ(file->Save(nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(Activate("t"), SCHED_E_ITEM_NOT_FOUND);
  for (const Case& c : cases) {
    TASK_TRIGGER t = Daily();
    c.change(t);
    EXPECT_EQ(trigger->SetTrigger(t), E_INVALIDARG) << c.what;
  }
}

TEST_F(TaskSchedulerTest, RecordsThatAreNotTrustedAreRefused) {
  ASSERT_EQ(SaveWorkItem(m_scheduler.get(), "good", "/bin/true", " -id:1", "/", 0, Daily()), S_OK);
  const std::string good = velmoran::test::ReadFileBytes(Record("good"));
  ASSERT_FALSE(good.empty());
  velmoran::test::WriteFileBytes(m_root / "elsewhere", good);
  fs::create_symlink(m_root / "elsewhere", Record("link"));
  velmoran::test::WriteFileBytes(Record("garbage"), "VWI1\x01\x00 not a record");
  velmoran::test::WriteFileBytes(Record("truncated"), good.substr(0, good.size() - 1));
  velmoran::test::WriteFileBytes(Record("trailing"), good + "x");
  velmoran::test::WriteFileBytes(Record("large"), good + std::string(kMaxRecordBytes, 'x'));
  velmoran::test::WriteFileBytes(Record("shared"), good);
  fs::permissions(Record("shared"), fs::perms::group_write, fs::perm_options::add);
  velmoran::test::WriteFileBytes(Record("foreign"), good);
  ASSERT_EQ(chown(Record("foreign").c_str(), velmoran::test::kOtherAccount, velmoran::test::kOtherAccount), 0);
  fs::create_directory(Record("folder"));
  const WorkItem relative{.application = "bin/true"};
  const auto bytes = EncodeWorkItem(relative);
  velmoran::test::WriteFileBytes(Record("relative"), std::string(bytes.begin(), bytes.end()));

  struct Case {
    const char* name;
    HRESULT expected;
  };
  const HRESULT invalid = HResultFromWin32(ERROR_INVALID_DATA);
  for (const Case& c : {Case{"good", S_OK}, Case{"link", E_ACCESSDENIED}, Case{"garbage", invalid},
                        Case{"truncated", invalid}, Case{"trailing", invalid}, Case{"large", invalid},
                        Case{"shared", E_ACCESSDENIED}, Case{"foreign", E_ACCESSDENIED},
                        Case{"folder", E_ACCESSDENIED}, Case{"relative", invalid}}) {
    EXPECT_EQ(Activate(c.name), c.expected) << c.name;
  }
  // Links and folders are not work items; deleting the link leaves its target.
  EXPECT_EQ(Names(), (std::vector<std::string>{"foreign", "garbage", "good", "large", "relative", "shared",
                                               "trailing", "truncated"}));
  EXPECT_EQ(m_scheduler->Delete("link"), S_OK);
  EXPECT_EQ(velmoran::test::ReadFileBytes(m_root / "elsewhere"), good);

  // A records folder that others may write to is not used at all.
  fs::permissions(m_root / "var/scheduler/tasks", fs::perms::others_write, fs::perm_options::add);
  void* out = nullptr;
  EXPECT_EQ(CreateTaskScheduler(CLSID_CTaskScheduler, IID_ITaskScheduler, &out), E_FAIL);
  EXPECT_EQ(Activate("good"), E_FAIL);
}

TEST_F(TaskSchedulerTest, ConcurrentSavesLeaveOneWholeRecord) {
  const std::string parameters[2] = {" -id:" + std::string(3000, 'a'), " -id:b"};
  const TASK_TRIGGER daily = Daily();
  std::vector<std::thread> writers;
  for (const std::string& p : parameters) {
    writers.emplace_back([&, p] {
      for (int i = 0; i < 100; ++i) {
        WorkItem item{.application = "/bin/true", .parameters = p, .trigger = daily};
        ASSERT_EQ(WriteWorkItem("shared", item), S_OK);
      }
    });
  }
  std::string seen;
  for (int i = 0; i < 200; ++i) {
    ComPtr<ITask> task;
    const HRESULT hr = Activate("shared", &task);
    if (hr == SCHED_E_ITEM_NOT_FOUND) continue;
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(task->GetParameters(&seen), S_OK);
    EXPECT_TRUE(seen == parameters[0] || seen == parameters[1]);
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(fs::is_empty(m_root / "var/scheduler/tmp"));
}

}  // namespace
}  // namespace velmoran::scheduler
