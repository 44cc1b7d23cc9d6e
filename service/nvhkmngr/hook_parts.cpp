#include "service/nvhkmngr/hook_parts.h"

#include <memory>

#include "foundation/agent/nvma_provider.h"
#include "foundation/alerts/alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/statistics/statistics.h"
#include "foundation/svc/svc.h"
#include "foundation/trace/trace.h"
#include "lib/service/common/service_state.h"
#include "lib/service/storage/global_storage.h"
#include "lib/service/storage/storage_classes.h"
#include "platform/kobj/kobj.h"
#include "lib/directory/recip_storage.h"
#include "service/control/agent_callback.h"
#include "service/hooks/enumeration.h"
#include "service/hooks/policy_changed.h"
#include "service/housekeeping/work_dir_cleaner.h"
#include "service/process/service_parts.h"
#include "service/process/service_state.h"
#include "service/scheduling/scheduled_tasks.h"

namespace velmoran::nvhkmngr {

namespace {

constexpr const char* kModule = "";

// The recipient storage's class with the hook layer's interface (slot 10
// is IsKnownRecipient).
void ServeHookRecipStorage(velmoran::service::ServedClass& cls) {
  cls.factory = [](const plat::com::IID& iid, std::unique_ptr<plat::com::Stub>& stub) -> HRESULT {
    if (!(iid == directory::IID_INVRecipStorage)) return E_NOINTERFACE;
    stub = directory::MakeRecipStorageStub(std::make_shared<hooks::HookRecipStorage>());
    return stub ? S_OK : E_OUTOFMEMORY;
  };
}

bool InitialScanWanted() {
  const HNVMAMODULE session = nvavmsed::AgentSession();
  int32_t value = 0;
  return session != nullptr && ZbpGetPolicyInt(session, oid::kOdsInitialScanning, &value, 0) == ZBP_OK && value != 0;
}

}  // namespace

nvavmsed::StorageHooks HookStorageHooks() {
  nvavmsed::StorageHooks h = nvavmsed::GlobalStorageHooks();
  h.init = [] {
    directory::SetRecipStorageFactory(&storage::CreateInProcessRecipStorage);
    return storage::GlobalStorageInit(hooks::HookStorageSources());
  };
  h.addClasses = [](velmoran::service::ServedClasses& classes) {
    for (velmoran::service::ServedClass& cls : storage::StorageClasses()) {
      if (cls.clsid == directory::CLSID_FRecipStorage) ServeHookRecipStorage(cls);
      classes.push_back(std::move(cls));
    }
  };
  return h;
}

NVMASTATUS HookAgentCallback(HNVMAMSG message) {
  if (NVMAGetMessageID(message) == CHN_POLICY_CHANGED) {
    hooks::OnPolicyChanged(message);
    return NVMA_OK;
  }
  return control::ManagementAgentCallback(message);
}

void HookPolicyReaction(const std::vector<std::string>& oids) { hooks::ReactToPolicyChange(oids); }

velmoran::service::ServedClass HookQuarantinePlugInClass() {
  return nvavmsed::QuarantinePlugInClass([] { return std::make_shared<hooks::FHookQuarantinePlugIn>(); });
}

bool CommandEventPart::start() {
  hooks::g_hODSCommandEvent = plat::CreateEvent(true, false);
  return hooks::g_hODSCommandEvent.load() != nullptr;
}

void CommandEventPart::stop() {
  if (const HANDLE event = hooks::g_hODSCommandEvent.exchange(nullptr)) plat::CloseHandle(event);
}

bool OutSpoolSenderPart::start() {
  if (!m_thread.Start(hooks::kOutSpoolThreadName, &hooks::VltOutManagerThread, &m_hooks))
    NVTRACE(kModule, TRACE_ERROR, 1, "Can't start VLTOUT_MANAGER thread\n");
  return true;
}

void OutSpoolSenderPart::stop() { m_thread.Stop(hooks::kOutSpoolStopMs); }

HookServiceBody::HookServiceBody() {
  m_control.policySession = [] { return nvavmsed::AgentSession(); };
  m_control.reportStopPending = [](DWORD waitHintMs) {
    nvavmsed::ReportStatus(plat::svc::SERVICE_STOP_PENDING, waitHintMs);
  };

  m_watchdog.processedSum = [] { return g_theStatistics != nullptr ? g_theStatistics->getSmtpProcessed() : 0u; };
  m_watchdog.shutdownEvent = [] { return nvavmsed::g_hShutdownEvent.load(); };

  m_worker.waitForExchangeServer = [] { WaitForExchangeServer(); };
  m_worker.resetCommands = [] {
    control::ResetODSCommands(nvavmsed::AgentSession());
    control::ClearOnDemandRequests();
  };
  m_worker.startScheduledTasks = [] {
    scheduling::ScheduledTasksHooks tasks;
    tasks.policySession = [] { return nvavmsed::AgentSession(); };
    if (!scheduling::StartScheduledTasksManager(std::move(tasks)))
      NVTRACE(kModule, TRACE_ERROR, 1, "'%s' thread failed to start\n", "ScheduledTasksManager");
  };
  m_worker.signalScheduledTasksStop = [] { scheduling::SignalScheduledTasksStop(); };
  m_worker.stopScheduledTasks = [] { scheduling::StopScheduledTasksManager(); };
  m_worker.startQuarantineManager = [](bool wait) {
    return SMStartService(nvavmsed::kQuarantineManagerService, wait) != 0;
  };
  m_worker.stopQuarantineManager = [] { SMStopService(nvavmsed::kQuarantineManagerService, false); };
  m_worker.reportStarted = [] {
    if (g_theStatistics != nullptr) g_theStatistics->setStatus(2);
    report_event(service_alerts::kServiceStarted, nvavmsed::ProductName());
  };
  m_worker.initialScanWanted = &InitialScanWanted;
  m_worker.startOnDemandScan = [this] { control::StartODSProcess(m_control); };
  m_worker.reconnect = [] {
    if (NVMAProvider* provider = nvavmsed::AgentProvider()) provider->Reconnect();
  };
  m_worker.checkedIn = [] {
    const NVMAProvider* provider = nvavmsed::AgentProvider();
    return provider != nullptr && provider->IsCheckedIn();
  };
  m_worker.handleCommands = [this] { control::HandleODSCommands(m_control); };
  m_worker.watchdog = &m_watchdog;
  m_worker.cleaner = &work_dir_cleaner;
}

void HookServiceBody::run() { hooks::HookManagerWorker(m_worker); }

}  // namespace velmoran::nvhkmngr
