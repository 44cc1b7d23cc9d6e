#pragma once
// The task scheduler: named work items, each of which runs one program with
// its parameters at the times of one trigger. This is the outside
// scheduler's in-process interface; work items are kept as one record file
// per name below the machine root (written whole and renamed into place), and
// the runner `taskschd` starts every enabled item at its trigger times.
//
// Names of work items are at most kMaxWorkItemName bytes, without '/', '\',
// control characters, and not "." or ".."; another name gives E_INVALIDARG.
// Texts are UTF-8.
//
// Ownership: COM objects made with one reference and destroyed by the
// Release that brings the count to zero (thread-safe counting); one thread
// at a time per object otherwise. A work item's changes reach its record
// only through IPersistFile::Save; Activate reads the record as it is then.
#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/types.h"

namespace velmoran::scheduler {

constexpr plat::com::CLSID CLSID_CTaskScheduler = plat::com::MakeGuid("{148BD52A-A2AB-11CE-B11F-00AA00530503}");
constexpr plat::com::CLSID CLSID_CTask = plat::com::MakeGuid("{148BD520-A2AB-11CE-B11F-00AA00530503}");
constexpr plat::com::IID IID_ITask = plat::com::MakeGuid("{148BD524-A2AB-11CE-B11F-00AA00530503}");
constexpr plat::com::IID IID_ITaskScheduler = plat::com::MakeGuid("{5B3C6B1E-2D07-4C52-9E61-7A0C3D1F4A01}");
constexpr plat::com::IID IID_IEnumWorkItems = plat::com::MakeGuid("{5B3C6B1E-2D07-4C52-9E61-7A0C3D1F4A02}");
constexpr plat::com::IID IID_ITaskTrigger = plat::com::MakeGuid("{5B3C6B1E-2D07-4C52-9E61-7A0C3D1F4A03}");
constexpr plat::com::IID IID_IPersistFile = plat::com::MakeGuid("{5B3C6B1E-2D07-4C52-9E61-7A0C3D1F4A04}");

constexpr size_t kMaxWorkItemName = 255;
// The longest text a work item holds (comment, program, parameters, folder).
constexpr size_t kMaxWorkItemText = 8u * 1024u;

// A work item's name already taken (NewWorkItem) / no such work item.
constexpr HRESULT SCHED_E_ITEM_EXISTS = HResultFromWin32(80);      // ERROR_FILE_EXISTS
constexpr HRESULT SCHED_E_ITEM_NOT_FOUND = HResultFromWin32(2);    // ERROR_FILE_NOT_FOUND
// A work item without a trigger, or a trigger index past the last.
constexpr HRESULT SCHED_E_TRIGGER_NOT_FOUND = MakeHr(0x80041309u);

// Work-item flags.
constexpr DWORD TASK_FLAG_INTERACTIVE = 0x1;
constexpr DWORD TASK_FLAG_DISABLED = 0x4;
// Maximum run time: no limit.
constexpr DWORD kUnlimitedRunTime = 0xFFFFFFFFu;

enum TASK_TRIGGER_TYPE : DWORD {
  TASK_TIME_TRIGGER_ONCE = 0,
  TASK_TIME_TRIGGER_DAILY = 1,
  TASK_TIME_TRIGGER_WEEKLY = 2,
  TASK_TIME_TRIGGER_MONTHLYDATE = 3,
};

// Days of the week for a weekly trigger (bit per day, Sunday first).
constexpr WORD TASK_SUNDAY = 0x1;
constexpr WORD TASK_MONDAY = 0x2;
constexpr WORD TASK_TUESDAY = 0x4;
constexpr WORD TASK_WEDNESDAY = 0x8;
constexpr WORD TASK_THURSDAY = 0x10;
constexpr WORD TASK_FRIDAY = 0x20;
constexpr WORD TASK_SATURDAY = 0x40;

// One trigger; times are local (the TZ of the runner). A begin date and a
// start time; an end date only with TASK_TRIGGER_FLAG_HAS_END_DATE in
// flags; duration and repetition interval in minutes (0: none).
constexpr DWORD TASK_TRIGGER_FLAG_HAS_END_DATE = 0x1;
constexpr WORD kTaskTriggerSize = 48;
struct TASK_TRIGGER {
  WORD cbTriggerSize = kTaskTriggerSize;
  WORD beginYear = 0, beginMonth = 0, beginDay = 0;
  WORD endYear = 0, endMonth = 0, endDay = 0;
  WORD startHour = 0, startMinute = 0;
  DWORD minutesDuration = 0, minutesInterval = 0;
  DWORD flags = 0;
  TASK_TRIGGER_TYPE triggerType = TASK_TIME_TRIGGER_ONCE;
  // DAILY: every daysInterval days. WEEKLY: every weeksInterval weeks on
  // the days of daysOfTheWeek. MONTHLYDATE: on the days of daysMask (bit
  // day − 1) in the months of monthsMask (bit month − 1, 0xFFF all).
  WORD daysInterval = 0;
  WORD weeksInterval = 0;
  WORD daysOfTheWeek = 0;
  DWORD daysMask = 0;
  WORD monthsMask = 0;
};

class ITaskTrigger : public plat::com::IUnknown {
 public:
  // E_INVALIDARG for a record that cannot run (wrong size, a date or time
  // out of range, an unknown type, empty masks or a zero interval).
  virtual HRESULT SetTrigger(const TASK_TRIGGER& trigger) = 0;
  virtual HRESULT GetTrigger(TASK_TRIGGER* trigger) = 0;

 protected:
  ~ITaskTrigger() = default;
};

class ITask : public plat::com::IUnknown {
 public:
  // Texts are at most kMaxWorkItemText bytes without NUL (E_INVALIDARG
  // otherwise).
  virtual HRESULT SetComment(const std::string& comment) = 0;
  virtual HRESULT GetComment(std::string* comment) = 0;
  // The program: an absolute path (E_INVALIDARG otherwise).
  virtual HRESULT SetApplicationName(const std::string& path) = 0;
  virtual HRESULT GetApplicationName(std::string* path) = 0;
  // The parameters: the runner passes them, leading and trailing blanks
  // removed, as the program's one argument (none when empty); never through
  // a shell.
  virtual HRESULT SetParameters(const std::string& parameters) = 0;
  virtual HRESULT GetParameters(std::string* parameters) = 0;
  virtual HRESULT SetWorkingDirectory(const std::string& directory) = 0;
  virtual HRESULT GetWorkingDirectory(std::string* directory) = 0;
  virtual HRESULT SetPriority(DWORD priority) = 0;
  virtual HRESULT GetPriority(DWORD* priority) = 0;
  virtual HRESULT SetMaxRunTime(DWORD milliseconds) = 0;
  virtual HRESULT GetMaxRunTime(DWORD* milliseconds) = 0;
  virtual HRESULT SetFlags(DWORD flags) = 0;
  virtual HRESULT GetFlags(DWORD* flags) = 0;
  // The account the program runs under; empty with no password is the
  // system account (root). Only that one is supported: another account
  // gives E_ACCESSDENIED.
  virtual HRESULT SetAccountInformation(const std::string& account, const char* password) = 0;
  virtual HRESULT GetAccountInformation(std::string* account) = 0;
  // Adds a trigger (its index in *index) with an empty record; one trigger
  // per work item (a second gives E_FAIL).
  virtual HRESULT CreateTrigger(WORD* index, ITaskTrigger** trigger) = 0;
  virtual HRESULT GetTrigger(WORD index, ITaskTrigger** trigger) = 0;
  virtual HRESULT GetTriggerCount(WORD* count) = 0;

 protected:
  ~ITask() = default;
};

// A work item's record is written through its IPersistFile (QueryInterface
// of an ITask): Save with a null file name (or the item's own name) writes
// the item under its name, replacing its record; E_INVALIDARG for another
// file name or a trigger that was made but never set.
class IPersistFile : public plat::com::IUnknown {
 public:
  virtual HRESULT Save(const char* fileName, BOOL remember) = 0;

 protected:
  ~IPersistFile() = default;
};

class IEnumWorkItems : public plat::com::IUnknown {
 public:
  // Up to `count` further names in *names (replaced): S_OK when `count`
  // were fetched, S_FALSE when fewer (none at the end).
  virtual HRESULT Next(ULONG count, std::vector<std::string>* names) = 0;

 protected:
  ~IEnumWorkItems() = default;
};

class ITaskScheduler : public plat::com::IUnknown {
 public:
  // The names of the work items as they are now, in name order.
  virtual HRESULT Enum(IEnumWorkItems** items) = 0;
  // The work item of that name (iid IID_ITask; *out is the ITask), read
  // from its record: SCHED_E_ITEM_NOT_FOUND, E_ACCESSDENIED for a record
  // that is not to be trusted (a link, another owner, writable by others),
  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for one that is not a record.
  virtual HRESULT Activate(const std::string& name, const plat::com::IID& iid, plat::com::IUnknown** out) = 0;
  virtual HRESULT Delete(const std::string& name) = 0;
  // A new work item (clsid CLSID_CTask, iid IID_ITask; *out is the ITask),
  // not written until it is saved; SCHED_E_ITEM_EXISTS when the name is
  // taken.
  virtual HRESULT NewWorkItem(const std::string& name, const plat::com::CLSID& clsid, const plat::com::IID& iid,
                              plat::com::IUnknown** out) = 0;

 protected:
  ~ITaskScheduler() = default;
};

// Makes the scheduler object in-process (clsid CLSID_CTaskScheduler, iid
// IID_ITaskScheduler); REGDB_E_CLASSNOTREG-style E_FAIL when the machine
// root's scheduler folder cannot be made.
HRESULT CreateTaskScheduler(const plat::com::CLSID& clsid, const plat::com::IID& iid, void** out);

}  // namespace velmoran::scheduler
