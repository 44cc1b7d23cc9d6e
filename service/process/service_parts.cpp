#include "service/process/service_parts.h"

#include <pwd.h>

#include <utility>
#include <vector>

#include "foundation/agent/nvma_provider.h"
#include "foundation/alerts/alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "foundation/statistics/statistics.h"
#include "foundation/text/lang.h"
#include "foundation/text/loaded_texts.h"
#include "foundation/trace/trace.h"
#include "lib/quarantine/interface/quarantine_plugin.h"
#include "lib/service/common/policy_change.h"
#include "lib/service/common/service_state.h"
#include "lib/service/common/transport_listeners.h"
#include "platform/com/access.h"
#include "platform/modules/module.h"
#include "platform/named/named.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "lib/directory/environment.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/release/quarantine_plugin.h"
#include "service/control/agent_callback.h"
#include "service/health/health_checker.h"
#include "service/housekeeping/exclusion_manager.h"
#include "service/housekeeping/work_dir_cleaner.h"
#include "service/managed/managed_code_support.h"
#include "service/process/service_state.h"
#include "service/scheduling/scheduled_tasks.h"
#include "service/settings_xml/settings_xml.h"
#include "standins/agent/nvpmapi.h"

namespace velmoran::nvavmsed {

namespace {

constexpr const char* kServicePartsModule = "";
constexpr const char* kAppIdExeName = "NVAVMSED.EXE";
constexpr const char* kServiceParameters = "-Service";
// Bytes of a service's account name that are read.
constexpr size_t kMaxAccountBytes = 578;
constexpr HRESULT kNoSuchAccount = MakeHr(0x80070534u);

// The agent provider while it is connected (AgentProviderPart).
std::atomic<NVMAProvider*> g_agentProvider{nullptr};

constexpr DWORD kControlThreadStopMs = 8000;

// The settings document a transport agent's selector picks (transport
// settings win over the store's), empty before the first export.
std::string SettingsDocumentFor(uint32_t stype) {
  using velmoran::settings_xml::SettingsDocument;
  const SettingsDocument which = (stype & kChangeTransport) != 0 ? SettingsDocument::Transport
                                 : (stype & kChangeStorage) != 0 ? SettingsDocument::Storage
                                                                 : SettingsDocument::All;
  const std::shared_ptr<const std::string> document = velmoran::settings_xml::CachedSettingsXml(which);
  return document ? *document : std::string();
}

// The three settings documents rebuilt, then the transport agent's
// listeners told what changed.
void PublishSettings(HNVMAMODULE session, uint32_t mask) {
  velmoran::settings_xml::saveAllSettings2Xml(session);
  velmoran::settings_xml::saveStorageSettings2Xml(session);
  velmoran::settings_xml::saveTransportSettings2Xml(session);
  NotifySettingsListeners(mask, &SettingsDocumentFor);
}

// The managed transport agent's class: the settings documents and the
// health report (none without an agent session).
velmoran::service::ServedClass ManagedCodeClass() {
  velmoran::managed::ManagedCodeSources sources;
  sources.settingsDocument = &SettingsDocumentFor;
  sources.healthReport = []() -> velmoran::managed::Bstr {
    const HNVMAMODULE session = AgentSession();
    if (session == nullptr) return std::nullopt;
    std::string report;
    if (velmoran::health::HealthChecker(session).GetStatus(report) != S_OK) return std::nullopt;
    return report;
  };
  return velmoran::managed::ManagedCodeSupportClass(std::move(sources));
}
constexpr DWORD kCleanerThreadStopMs = 1000;

std::string AppIdKeyPath() { return "AppID\\" + plat::com::GuidToString(APPID_NVAVMSED); }

void CloseEvent(std::atomic<plat::Handle>& event) {
  const plat::Handle h = event.exchange(nullptr);
  if (h != nullptr) plat::CloseHandle(h);
}

// Makes (or opens) a global event and resets it.
plat::Handle GlobalEvent(const char* name) {
  const plat::Handle h = plat::CreateNamedEvent(name, true, false);
  if (h != nullptr) plat::ResetEvent(h);
  return h;
}

// The account a service runs under, empty when it contributes none.
std::string ServiceAccount(const char* service) {
  const std::string path = std::string(plat::svc::kServicesKey) + "\\" + service;
  plat::reg::Key key;
  LONG rc = plat::reg::Key::Open(plat::reg::Hive::LocalMachine, path, key);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kServicePartsModule, TRACE_ERROR, 1, "RegOpenKeyEx('%s') Failed : %d\n", service, static_cast<int>(rc));
    return {};
  }
  DWORD type = 0;
  std::vector<uint8_t> data;
  rc = key.QueryValue("ObjectName", &type, &data);
  if (rc == ERROR_SUCCESS && (type != plat::reg::REG_SZ || data.size() > kMaxAccountBytes)) rc = ERROR_INVALID_DATA;
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kServicePartsModule, TRACE_ERROR, 1, "RegQueryValueEx('%s') Failed : %d\n", service, static_cast<int>(rc));
    return {};
  }
  std::string account;
  (void)key.GetString("ObjectName", account);
  if (account.size() >= 2 && account[0] == '.' && account[1] == '\\') account.erase(0, 2);
  NVTRACE(kServicePartsModule, TRACE_INFO, 1, "'%s' is under '%s' account\n", service, account.c_str());
  if (plat::IEquals(account, "LocalSystem")) return {};  // root, always admitted
  return account;
}

}  // namespace

// ---- events ----

bool ServiceEventsPart::start() {
  g_hServStopEvent = plat::CreateEvent(true, false);
  g_hStopEvent = GlobalEvent(kServiceStopEventName);
  g_hShutdownEvent = GlobalEvent(kServiceShutdownEventName);
  g_hSettingsChangedEvent = plat::CreateEvent(false, false);
  g_hScheduledTasksEvent = plat::CreateEvent(true, false);
  if (g_hServStopEvent.load() == nullptr || g_hStopEvent.load() == nullptr || g_hShutdownEvent.load() == nullptr ||
      g_hSettingsChangedEvent.load() == nullptr || g_hScheduledTasksEvent.load() == nullptr) {
    NVTRACE(kServicePartsModule, TRACE_ERROR, 1, "Fatal error: Couldn't start up\n");
    StartupFailed(StartupStep::Events);
    stop();
    return false;
  }
  return true;
}

void ServiceEventsPart::stop() {
  CloseEvent(g_hSettingsChangedEvent);
  CloseEvent(g_hScheduledTasksEvent);
  CloseEvent(g_hShutdownEvent);
  CloseEvent(g_hStopEvent);
  CloseEvent(g_hServStopEvent);
}

// ---- exclusion manager ----

bool ExclusionManagerPart::start() {
  if (!NVAVExclusionManager([] { return AgentSession(); }))
    NVTRACE(kServicePartsModule, TRACE_ERROR, 1, "'%s' thread failed to start\n", "NVAVExclusionManager");
  return true;
}

void ExclusionManagerPart::stop() {
  SignalExclusionManagerStop();
  StopExclusionManager();
}

// ---- outside libraries ----

bool OutsideLibrariesPart::start() {
  // The policy, localisation and agent libraries are linked into the
  // program here: nothing is bound late, the policy library only starts.
  ZbpInitLibrary();
  return true;
}

// ---- COM ----

void SetCOMSecurity() {
  std::vector<std::string> allowed;
  for (const char* service : {kWebUiService, kQuarantineManagerService}) {
    const std::string account = ServiceAccount(service);
    if (account.empty()) continue;
    // An account this machine does not know cannot call.
    const bool known = ::getpwnam(account.c_str()) != nullptr;
    NVTRACE(kServicePartsModule, known ? TRACE_INFO : TRACE_ERROR, 1, "Allow('%s') : 0x%08X\n", account.c_str(),
            known ? 0u : static_cast<unsigned>(kNoSuchAccount));
    if (known) allowed.push_back(account);
  }
  NVTRACE(kServicePartsModule, TRACE_INFO, 1, "Allow(LocalSystemSid) : 0x%08X\n", 0u);
  plat::reg::Key appId;
  LONG rc = plat::reg::Key::Create(plat::reg::Hive::ClassesRoot, AppIdKeyPath(), appId);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kServicePartsModule, TRACE_ERROR, 1, "RegOpenKeyEx()/RegCreateKey() Failed : %d\n", static_cast<int>(rc));
    return;
  }
  for (const char* value : {plat::com::kAllowedAccountsValue, "LaunchPermission", "AccessPermission"}) {
    rc = appId.SetMultiString(value, allowed);
    if (rc == ERROR_SUCCESS)
      NVTRACE(kServicePartsModule, TRACE_INFO, 1, "'%s' property was set\n", value);
    else
      NVTRACE(kServicePartsModule, TRACE_ERROR, 1, "RegSetValueEx('%s') Failed : %d\n", value, static_cast<int>(rc));
  }
}

bool ComSecurityPart::start() {
  // The application record, replaced whole.
  (void)plat::reg::Key::DeleteTree(plat::reg::Hive::ClassesRoot, AppIdKeyPath());
  plat::reg::Key appId, exe;
  LONG rc = plat::reg::Key::Create(plat::reg::Hive::ClassesRoot, AppIdKeyPath(), appId);
  if (rc == ERROR_SUCCESS) rc = appId.SetString("", kServiceName);
  if (rc == ERROR_SUCCESS) rc = appId.SetString("LocalService", kServiceName);
  if (rc == ERROR_SUCCESS) rc = appId.SetString("ServiceParameters", kServiceParameters);
  if (rc == ERROR_SUCCESS) rc = plat::reg::Key::Create(plat::reg::Hive::ClassesRoot, std::string("AppID\\") + kAppIdExeName, exe);
  if (rc == ERROR_SUCCESS) rc = exe.SetString("AppID", plat::com::GuidToString(APPID_NVAVMSED));
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kServicePartsModule, TRACE_ERROR, 1, "Couldn't register the application: %d\n", static_cast<int>(rc));
    StartupFailed(StartupStep::Com);
    stop();
    return false;
  }
  SetCOMSecurity();
  ReportStatus(plat::svc::SERVICE_START_PENDING, kInitWaitHintMs);
  return true;
}

void ComSecurityPart::stop() {
  (void)plat::reg::Key::DeleteTree(plat::reg::Hive::ClassesRoot, AppIdKeyPath());
  (void)plat::reg::Key::DeleteTree(plat::reg::Hive::ClassesRoot, std::string("AppID\\") + kAppIdExeName);
}

// ---- language ----

LanguagePart::LanguagePart()
    : program::LanguagePart({.traceModule = kServicePartsModule,
                             .productOid = velmoran::oid::kProductArea,
                             .texts = kServiceTextRanges}) {}

bool LanguagePart::start() {
  if (program::LanguagePart::start()) return true;
  StartupFailed(StartupStep::Language);
  return false;
}

void LanguagePart::stop() {
  program::LanguagePart::stop();
  NVTRACE(kServicePartsModule, TRACE_INFO, 1, "termLangSupport()\n");
}

// ---- alerts ----

AlertChannelPart::AlertChannelPart()
    : program::AlertChannelPart(
          {.traceModule = kServicePartsModule, .sourceName = kDisplayName, .sourceOid = velmoran::oid::kProductArea}) {}

bool AlertChannelPart::start() {
  if (program::AlertChannelPart::start()) return true;
  StartupFailed(StartupStep::Alerts);
  return false;
}

// ---- settings and statistics ----

// A thread that outlived its stop may still read them.
SettingsPart::SettingsPart(PolicyReaction reaction)
    : SettingsStorePart(
          {.traceModule = kServicePartsModule,
           .settings = {.publish = [](CSettings* made) { g_theSettings = made; }, .keepAtStop = &ServiceThreadsLinger},
           .statistics = {
               .make = [] { return new (std::nothrow) CStatistics(nullptr, ProtectionServiceStatisticsHooks()); },
               .publish = [](CStatistics* made) { g_theStatistics = made; },
               .keepAtStop = &ServiceThreadsLinger},
           .keptTrace = "settings and statistics kept for a running thread\n"}),
      m_reaction(std::move(reaction)) {
  if (!m_reaction)
    m_reaction = [](const std::vector<std::string>& oids) {
      static const velmoran::control::AgentCallbackHooks hooks{[] { WakeExclusionManager(); }};
      velmoran::control::ReactToPolicyChange(oids, hooks);
    };
}

SettingsPart::~SettingsPart() = default;

std::vector<program::PolicyOid> SettingsPart::policyOids() const { return program::DeclaredOids(kServicePolicyTable); }

void SettingsPart::policyChanged(const std::vector<std::string>& oids) { m_reaction(oids); }

// ---- global storage ----

bool GlobalStoragePart::start() {
  if (m_hooks.init && m_hooks.init()) return true;
  NVTRACE(kServicePartsModule, TRACE_ERROR, 1, "Couldn't create CGlobalStorage!\n");
  StartupFailed(StartupStep::GlobalStorage);
  return false;
}

void GlobalStoragePart::stop() {
  if (m_hooks.cleanup) m_hooks.cleanup();
}

// ---- OID names, running ----

bool OidNamesPart::start() {
  if (!loadOIDNamesTable())
    NVTRACE(kServicePartsModule, TRACE_WARNING, 1, "OID -> name mapping will not work (loading resource failed)\n");
  return true;
}

bool RunningReportPart::start() {
  ReportStatus(plat::svc::SERVICE_RUNNING, 0);
  return true;
}

// ---- agent provider ----

AgentProviderPart::AgentProviderPart(const SettingsPart& settings, Callback callback)
    : program::AgentProviderPart(
          {.traceModule = kServicePartsModule,
           .sourceName = kDisplayName,
           .sourceOid = velmoran::oid::kProductArea,
           .initFailure = "NVMA Provider failed to initialize\n",
           .attach =
               [&settings](NVMAProvider& made) {
                 settings.attach(made);
                 // Its end opens the channel again without a session.
                 made.setAlertChannel(&report_init,
                                      [] { report_init(nullptr, kDisplayName, velmoran::oid::kProductArea); });
               },
           // A policy change goes to the running program's parts.
           .connected =
               [callback = std::move(callback)](NVMAProvider& made) {
                 made.setCallback(callback ? callback : &velmoran::control::ManagementAgentCallback);
               },
           // A thread that outlived its stop may still hold it.
           .keepAtStop = &ServiceThreadsLinger}) {}

bool AgentProviderPart::start() {
  if (!program::AgentProviderPart::start()) {
    StartupFailed(StartupStep::AgentProvider);
    return false;
  }
  g_agentProvider = provider();
  return true;
}

void AgentProviderPart::stop() {
  g_agentProvider = nullptr;
  program::AgentProviderPart::stop();
}

NVMAProvider* AgentProvider() { return g_agentProvider.load(); }

HNVMAMODULE AgentSession() {
  const NVMAProvider* provider = g_agentProvider.load();
  return provider != nullptr ? provider->getSession() : nullptr;
}

// ---- the service's threads ----

ServiceThreads::ServiceThreads() {
  m_hooks.policySession = [] { return AgentSession(); };
  m_hooks.reconnect = [] {
    NVMAProvider* provider = g_agentProvider.load();
    return provider != nullptr && provider->Reconnect() && provider->getSession() != nullptr;
  };
  m_hooks.startScheduledTasks = [] {
    velmoran::scheduling::ScheduledTasksHooks hooks;
    hooks.policySession = [] { return AgentSession(); };
    if (!velmoran::scheduling::StartScheduledTasksManager(std::move(hooks)))
      NVTRACE(kServicePartsModule, TRACE_ERROR, 1, "'%s' thread failed to start\n", "ScheduledTasksManager");
  };
  m_hooks.stopScheduledTasks = [] { velmoran::scheduling::SignalScheduledTasksStop(); };
  m_hooks.reportStopPending = [](DWORD waitHintMs) { ReportStatus(plat::svc::SERVICE_STOP_PENDING, waitHintMs); };
  m_hooks.publish = &PublishSettings;
}

bool ServiceThreads::startControl() {
  velmoran::control::OpenRegistration();
  return m_control.Start("ControlThread", &velmoran::control::ControlThread, &m_hooks);
}

void ServiceThreads::startCleaner() {
  if (!m_cleaner.Start("WorkFolderCleanerThread", &work_dir_cleaner, nullptr))
    NVTRACE(kServicePartsModule, TRACE_WARNING, 1, "'%s' thread failed to start\n", "WorkFolderCleanerThread");
}

void ServiceThreads::signalStop() {
  m_control.SignalStop();
  m_cleaner.SignalStop();
  velmoran::scheduling::SignalScheduledTasksStop();
}

void ServiceThreads::stop() {
  // A thread that does not end in time runs on detached: what it may still
  // read is kept (ServiceThreadsLinger).
  for (auto [thread, stopMs] :
       {std::pair{&m_control, kControlThreadStopMs}, std::pair{&m_cleaner, kCleanerThreadStopMs}}) {
    thread->Stop(stopMs);
    if (!thread->IsFinished()) NoteLingeringServiceThread(thread->GetName());
  }
  velmoran::scheduling::StopScheduledTasksManager();
}

// ---- statistics handler ----

StatisticsHandlerPart::StatisticsHandlerPart()
    : program::StatisticsHandlerPart<CStatistics>(
          {.statistics = [] { return g_theStatistics; },
           .running = [] { report_event(service_alerts::kServiceStarting, ProductName()); },
           .stopping = [](CStatistics& statistics) { statistics.setStatus(1); }}) {}

StatisticsHandlerPart::~StatisticsHandlerPart() = default;

// ---- COM classes ----

velmoran::service::ServedClass QuarantinePlugInClass(std::function<std::shared_ptr<IFQuarantinePlugIn>()> plugIn) {
  velmoran::service::ServedClass cls;
  cls.clsid = CLSID_FQuarantinePlugIn;
  cls.progId = "NVAVMSED.FQuarantinePlugIn.1";
  cls.independentProgId = "NVAVMSED.FQuarantinePlugIn";
  cls.displayName = "FQuarantinePlugIn Class";
  cls.factory = [plugIn](const plat::com::IID& iid, std::unique_ptr<plat::com::Stub>& stub) -> HRESULT {
    if (!(iid == IID_IFQuarantinePlugIn)) return E_NOINTERFACE;
    std::shared_ptr<IFQuarantinePlugIn> object = plugIn ? plugIn() : std::make_shared<FQuarantinePlugIn>();
    stub = MakeIFQuarantinePlugInStub(std::move(object));
    return stub ? S_OK : E_OUTOFMEMORY;
  };
  return cls;
}

ComClassesPart::~ComClassesPart() { stop(); }

bool ComClassesPart::start() {
  velmoran::service::ServedClasses classes;
  if (m_hooks.addClasses) m_hooks.addClasses(classes);
  classes.push_back(m_plugIn);
  classes.push_back(ManagedCodeClass());
  m_server = std::make_unique<velmoran::service::ComServer>(APPID_NVAVMSED, std::move(classes));
  const LONG rc = m_server->RegisterRecords(plat::mod::ModuleFileName(nullptr));
  if (rc != ERROR_SUCCESS)
    NVTRACE(kServicePartsModule, TRACE_ERROR, 1, "_Module.RegisterServer() Failed : %d\n", static_cast<int>(rc));
  const HRESULT hr = m_server->RegisterClassObjects();
  if (FAILED(hr)) {
    NVTRACE(kServicePartsModule, TRACE_ERROR, 1, "_Module.RegisterClassObjects() Failed : 0x%08X\n",
            static_cast<unsigned>(hr));
    StartupFailed(StartupStep::ClassObjects);
    stop();
    return false;
  }
  return true;
}

void ComClassesPart::stop() {
  if (!m_server) return;
  m_server->Revoke();
  plat::SleepMs(100);
  m_server->UnregisterRecords();
  m_server.reset();
}

// ---- store libraries ----

bool StoreLibrariesPart::start() {
  velmoran::directory::PreloadE2KLibraries();
  // The control thread's first pass reads the settings and writes the
  // store's virus-scanning values.
  g_pendingChangeMask = kChangeStorageGeneral;
  SetIfOpen(g_hSettingsChangedEvent);
  return true;
}

void StoreLibrariesPart::stop() {
  velmoran::directory::FreePreloadedE2KLibraries();
  NVTRACE(kServicePartsModule, TRACE_INFO, 1, "free libraries()\n");
}

// ---- the list ----

ServiceParts::ServiceParts(const StorageHooks& storage, velmoran::service::ServedClass plugIn,
                           AgentProviderPart::Callback callback, SettingsPart::PolicyReaction reaction)
    : settings(std::move(reaction)),
      globalStorage(storage),
      provider(settings, std::move(callback)),
      quarantineClient({.client = {.promptReplay = true}}),
      classes(storage, std::move(plugIn)) {}

std::vector<program::Part*> ServiceParts::inOrder(const Own& own) {
  std::vector<program::Part*> parts{&events};
  parts.insert(parts.end(), own.afterEvents.begin(), own.afterEvents.end());
  parts.insert(parts.end(), {&outsideLibraries, &application, &language, &alertChannel, &settings, &exclusionManager,
                             &globalStorage, &oidNames, &running, &provider, &statisticsHandler, &quarantineClient});
  parts.insert(parts.end(), own.afterQuarantineClient.begin(), own.afterQuarantineClient.end());
  parts.insert(parts.end(), {&classes, &storeLibraries});
  return parts;
}

}  // namespace velmoran::nvavmsed
