#pragma once
// Work items of the scheduler's tests, made and saved through the
// in-process interface, and local times of the test's TZ.
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/com/unknown.h"
#include "standins/scheduler/task_scheduler.h"
#include "tests/support/scoped_tz.h"

namespace velmoran::scheduler::test {

using velmoran::test::ScopedTz;

// A local wall time of the process's TZ.
inline time_t Local(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// A trigger of `type` beginning at the local date and time of `start`.
inline TASK_TRIGGER TriggerAt(TASK_TRIGGER_TYPE type, time_t start) {
  std::tm tm{};
  localtime_r(&start, &tm);
  TASK_TRIGGER t;
  t.triggerType = type;
  t.beginYear = static_cast<WORD>(tm.tm_year + 1900);
  t.beginMonth = static_cast<WORD>(tm.tm_mon + 1);
  t.beginDay = static_cast<WORD>(tm.tm_mday);
  t.startHour = static_cast<WORD>(tm.tm_hour);
  t.startMinute = static_cast<WORD>(tm.tm_min);
  t.daysInterval = 1;
  t.weeksInterval = 1;
  t.daysOfTheWeek = static_cast<WORD>(1u << tm.tm_wday);
  t.daysMask = 1u << (tm.tm_mday - 1);
  t.monthsMask = 0xFFF;
  return t;
}

inline plat::com::ComPtr<ITaskScheduler> NewScheduler() {
  plat::com::ComPtr<ITaskScheduler> s;
  CreateTaskScheduler(CLSID_CTaskScheduler, IID_ITaskScheduler, s.put_void());
  return s;
}

inline plat::com::ComPtr<ITask> AsTask(plat::com::IUnknown* unknown) {
  return plat::com::ComPtr<ITask>::Adopt(static_cast<ITask*>(unknown));
}

// Makes and saves a work item; the HRESULT of the first call that failed.
inline HRESULT SaveWorkItem(ITaskScheduler* scheduler, const std::string& name, const std::string& application,
                            const std::string& parameters, const std::string& directory, DWORD flags,
                            const TASK_TRIGGER& trigger) {
  plat::com::IUnknown* unknown = nullptr;
  HRESULT hr = scheduler->NewWorkItem(name, CLSID_CTask, IID_ITask, &unknown);
  if (FAILED(hr)) return hr;
  auto task = AsTask(unknown);
  for (HRESULT step : {task->SetApplicationName(application), task->SetParameters(parameters),
                       task->SetWorkingDirectory(directory), task->SetFlags(flags)}) {
    if (FAILED(step)) return step;
  }
  WORD index = 0;
  plat::com::ComPtr<ITaskTrigger> t;
  if (FAILED(hr = task->CreateTrigger(&index, t.put())) || FAILED(hr = t->SetTrigger(trigger))) return hr;
  plat::com::ComPtr<IPersistFile> file;
  if (FAILED(hr = task->QueryInterface(IID_IPersistFile, file.put_void()))) return hr;
  return file->Save(nullptr, 1);
}

}  // namespace velmoran::scheduler::test
