// The in-process scheduler objects of task_scheduler.h over the records of
// work_items.h.
#include "standins/scheduler/task_scheduler.h"

#include <atomic>
#include <utility>

#include "standins/scheduler/work_items.h"

namespace velmoran::scheduler {

namespace {

using plat::com::ComPtr;
using plat::com::IUnknown;
using plat::com::SingleInterfaceObject;

HRESULT SetText(std::string& field, const std::string& value) {
  if (!IsValidText(value)) return E_INVALIDARG;
  field = value;
  return S_OK;
}

template <class T>
HRESULT GetValue(const T& field, T* out) {
  if (!out) return E_POINTER;
  *out = field;
  return S_OK;
}

class Task;

// The one trigger of a task: reads and writes the task's record in memory.
class Trigger final : public SingleInterfaceObject<ITaskTrigger, IID_ITaskTrigger> {
 public:
  explicit Trigger(Task* task);
  HRESULT SetTrigger(const TASK_TRIGGER& trigger) override;
  HRESULT GetTrigger(TASK_TRIGGER* trigger) override;

 private:
  ~Trigger() override;
  Task* m_task;  // holds a reference
};

// A work item: its record in memory until IPersistFile::Save writes it.
class Task final : public ITask, public IPersistFile {
 public:
  Task(std::string name, WorkItem item) : m_name(std::move(name)), m_item(std::move(item)) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  HRESULT QueryInterface(const plat::com::IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == plat::com::IID_IUnknown || iid == IID_ITask) {
      *out = static_cast<ITask*>(this);
    } else if (iid == IID_IPersistFile) {
      *out = static_cast<IPersistFile*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  HRESULT SetComment(const std::string& comment) override { return SetText(m_item.comment, comment); }
  HRESULT GetComment(std::string* comment) override { return GetValue(m_item.comment, comment); }
  HRESULT SetApplicationName(const std::string& path) override {
    if (path.empty() || path[0] != '/') return E_INVALIDARG;
    return SetText(m_item.application, path);
  }
  HRESULT GetApplicationName(std::string* path) override { return GetValue(m_item.application, path); }
  HRESULT SetParameters(const std::string& parameters) override { return SetText(m_item.parameters, parameters); }
  HRESULT GetParameters(std::string* parameters) override { return GetValue(m_item.parameters, parameters); }
  HRESULT SetWorkingDirectory(const std::string& directory) override {
    return SetText(m_item.workingDirectory, directory);
  }
  HRESULT GetWorkingDirectory(std::string* directory) override {
    return GetValue(m_item.workingDirectory, directory);
  }
  HRESULT SetPriority(DWORD priority) override {
    m_item.priority = priority;
    return S_OK;
  }
  HRESULT GetPriority(DWORD* priority) override { return GetValue(m_item.priority, priority); }
  HRESULT SetMaxRunTime(DWORD milliseconds) override {
    m_item.maxRunTime = milliseconds;
    return S_OK;
  }
  HRESULT GetMaxRunTime(DWORD* milliseconds) override { return GetValue(m_item.maxRunTime, milliseconds); }
  HRESULT SetFlags(DWORD flags) override {
    m_item.flags = flags;
    return S_OK;
  }
  HRESULT GetFlags(DWORD* flags) override { return GetValue(m_item.flags, flags); }
  HRESULT SetAccountInformation(const std::string& account, const char* password) override {
    return account.empty() && password == nullptr ? S_OK : E_ACCESSDENIED;
  }
  HRESULT GetAccountInformation(std::string* account) override { return GetValue(m_item.account, account); }

  HRESULT CreateTrigger(WORD* index, ITaskTrigger** trigger) override {
    if (!index || !trigger) return E_POINTER;
    *trigger = nullptr;
    if (m_item.trigger) return E_FAIL;
    m_item.trigger = TASK_TRIGGER{};
    *index = 0;
    *trigger = new Trigger(this);
    return S_OK;
  }
  HRESULT GetTrigger(WORD index, ITaskTrigger** trigger) override {
    if (!trigger) return E_POINTER;
    *trigger = nullptr;
    if (!m_item.trigger || index != 0) return SCHED_E_TRIGGER_NOT_FOUND;
    *trigger = new Trigger(this);
    return S_OK;
  }
  HRESULT GetTriggerCount(WORD* count) override {
    if (!count) return E_POINTER;
    *count = m_item.trigger ? 1 : 0;
    return S_OK;
  }

  HRESULT Save(const char* fileName, BOOL) override {
    if (fileName && m_name != fileName) return E_INVALIDARG;
    // A trigger made but never set cannot run: it is not written.
    if (m_item.trigger && CheckTrigger(*m_item.trigger) != S_OK) return E_INVALIDARG;
    return WriteWorkItem(m_name, m_item);
  }

  WorkItem& item() { return m_item; }

 private:
  ~Task() = default;

  std::atomic<ULONG> m_refs{1};
  const std::string m_name;
  WorkItem m_item;
};

Trigger::Trigger(Task* task) : m_task(task) { static_cast<ITask*>(m_task)->AddRef(); }
Trigger::~Trigger() { static_cast<ITask*>(m_task)->Release(); }

HRESULT Trigger::SetTrigger(const TASK_TRIGGER& trigger) {
  if (CheckTrigger(trigger) != S_OK) return E_INVALIDARG;
  m_task->item().trigger = trigger;
  return S_OK;
}

HRESULT Trigger::GetTrigger(TASK_TRIGGER* trigger) {
  if (!trigger) return E_POINTER;
  *trigger = m_task->item().trigger.value_or(TASK_TRIGGER{});
  return S_OK;
}

class WorkItemEnum final : public SingleInterfaceObject<IEnumWorkItems, IID_IEnumWorkItems> {
 public:
  explicit WorkItemEnum(std::vector<std::string> names) : m_names(std::move(names)) {}

  HRESULT Next(ULONG count, std::vector<std::string>* names) override {
    if (!names) return E_POINTER;
    names->clear();
    while (names->size() < count && m_next < m_names.size()) names->push_back(m_names[m_next++]);
    return names->size() == count ? S_OK : S_FALSE;
  }

 private:
  ~WorkItemEnum() override = default;
  std::vector<std::string> m_names;
  size_t m_next = 0;
};

class Scheduler final : public SingleInterfaceObject<ITaskScheduler, IID_ITaskScheduler> {
 public:
  HRESULT Enum(IEnumWorkItems** items) override {
    if (!items) return E_POINTER;
    *items = new WorkItemEnum(ListWorkItems());
    return S_OK;
  }

  HRESULT Activate(const std::string& name, const plat::com::IID& iid, IUnknown** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_ITask && iid != plat::com::IID_IUnknown) return E_NOINTERFACE;
    WorkItem item;
    const HRESULT hr = ReadWorkItem(name, item);
    if (FAILED(hr)) return hr;
    *out = static_cast<ITask*>(new Task(name, std::move(item)));
    return S_OK;
  }

  HRESULT Delete(const std::string& name) override { return DeleteWorkItem(name); }

  HRESULT NewWorkItem(const std::string& name, const plat::com::CLSID& clsid, const plat::com::IID& iid,
                      IUnknown** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (clsid != CLSID_CTask) return plat::com::CLASS_E_CLASSNOTAVAILABLE;
    if (iid != IID_ITask && iid != plat::com::IID_IUnknown) return E_NOINTERFACE;
    if (!IsValidWorkItemName(name)) return E_INVALIDARG;
    if (WorkItemExists(name)) return SCHED_E_ITEM_EXISTS;
    *out = static_cast<ITask*>(new Task(name, WorkItem{}));
    return S_OK;
  }

 private:
  ~Scheduler() override = default;
};

}  // namespace

HRESULT CreateTaskScheduler(const plat::com::CLSID& clsid, const plat::com::IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid != CLSID_CTaskScheduler) return plat::com::CLASS_E_CLASSNOTAVAILABLE;
  if (iid != IID_ITaskScheduler && iid != plat::com::IID_IUnknown) return E_NOINTERFACE;
  if (!TasksFolder()) return E_FAIL;
  *out = static_cast<ITaskScheduler*>(new Scheduler);
  return S_OK;
}

}  // namespace velmoran::scheduler
