#include "quarantine-manager/vlt/vlt_module.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "foundation/agent/nvma_provider.h"
#include "foundation/crash/crash_handler.h"
#include "foundation/modules/version_info.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/policy/scan_server_oids.h"
#include "foundation/svc/service_install.h"
#include "foundation/text/errortext.h"
#include "foundation/trace/trace.h"
#include "platform/com/access.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/text.h"
#include "quarantine-manager/actionlog/action_log.h"
#include "quarantine-manager/common/service_keys.h"
#include "quarantine-manager/common/vlt_oids.h"
#include "foundation/passwords/stored_password.h"
#include "quarantine-manager/common/vlt_alerts.h"
#include "quarantine-manager/database/vlt_database.h"
#include "quarantine-manager/events/event_map.h"
#include "quarantine-manager/events/process_events.h"
#include "quarantine-manager/interface/quarantine_manager_com.h"
#include "quarantine-manager/manager/quarantine_object.h"
#include "quarantine-manager/processing/process_content.h"
#include "quarantine-manager/settings/settings.h"
#include "quarantine-manager/statistics/statistics.h"
#include "standins/agent/nvpmapi.h"

namespace vlt {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRecordMarker = 42;  // the quarantine manager's alert records
constexpr size_t kOidTextChars = 256;

// The policy patterns in the order they are compared; the first match wins.
struct PolicyPattern {
  const char* oid;
  uint32_t flags;
};
namespace product = velmoran::oid;
constexpr PolicyPattern kPolicyPatterns[] = {
    {oid::kCleanupStart, kChangeCleanupRequested},
    {oid::kCleanupStartEx, kChangeCleanupRequested},
    {product::kQuarantineStoragePath, kChangeQuarantineDir},
    {product::kQuarantineLogDirectory, kChangeLogDir},
    {oid::kQuarantineLogRotateInterval, kChangeLogRotation},
    {product::kQuarantineSizeThreshold, kChangeThresholds},
    {product::kQuarantinedItemsThreshold, kChangeThresholds},
    {product::kNotifyWhenQuarantineThresholdIsReached, kChangeThresholds},
    {oid::kGlobalRetentionPeriod, kChangeRetention},
    {oid::kGlobalCleanupInterval, kChangeRetention},
    {product::kAutomaticallyProcessUnsafeMessages, kChangeUnsafeTimeout},
    {product::kUseProxyServer, 0},
    {product::kProxyServerAddress, 0},
    {product::kProxyServerPort, 0},
    {product::kProxyAuthentication, 0},
    {product::kProxyUserName, 0},
    {product::kProxyUserDomain, 0},
    {product::kProxyUserPassword, 0},
    {oid::kSampleSubmissionResendInterval, kChangeSampleSubmitTimeout},
};
const std::string kProductSubtree = std::string(product::kProductSettings) + ".*";
constexpr const char* kRetentionTable = oid::kQuarantineCleanupExceptionsTable;

// Set by a signal or a stop control; the message loop looks at it.
std::atomic<bool> g_stopRequested{false};

// ZbpCompareOID of a pattern text and a changed OID.
int32_t CompareOid(ZbPolicyVar pattern, ZbPolicyVar changed, const char* patternText) {
  if (ZbpSetOID(pattern, patternText) != ZBP_OK) return ZBP_OID_DIFFERENT;
  return ZbpCompareOID(pattern, changed);
}

std::string Cut(const std::string& text, size_t chars) {
  const std::u16string wide = plat::Utf8ToUtf16(text);
  return wide.size() <= chars ? text : plat::Utf16ToUtf8(wide.substr(0, chars));
}

void ReportPolicyError(const char* oid, int32_t error, bool write) {
  const char* text = oid != nullptr ? oid : "";
  if (write)
    NVTRACE("", TRACE_ERROR, 1, "Failed writing %s with error: %d\n", text, error);
  else
    NVTRACE("", TRACE_ERROR, 1, "Failed reading %s with error: %d\n", text, error);
  if (write && static_cast<uint32_t>(error) == NVMA_E_TIMEOUT) return;
  char buffer[1024];
  const char* errorText = NvFormatErrorText(NV_FACILITY_POLICY, error, buffer, sizeof(buffer));
  std::string second = errorText != nullptr ? errorText : "";
  if (second.size() > kMaxPolicyAlertTextBytes) {
    size_t n = kMaxPolicyAlertTextBytes;  // whole characters only
    while (n > 0 && (static_cast<unsigned char>(second[n]) & 0xC0) == 0x80) --n;
    second.resize(n);
  }
  noqueue::report_event(write ? alerts::kPolicyWriteFailed : alerts::kPolicyReadFailed,
                        Cut(text, kMaxPolicyAlertOidChars), second);
}

// The database a fresh installation uses: the embedded server, for every
// value the set-up did not write. Values that are there are never replaced,
// so naming a PostgreSQL server in ServerAddress is enough to move.
bool EnsureDatabaseParameters() {
  plat::reg::Key key;
  if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kVltParametersKey, key) != ERROR_SUCCESS) return false;
  const std::pair<const char*, const char*> texts[] = {{kServerAddressValue, kDefaultServerAddress},
                                                       {kDatabaseNameValue, kDefaultDatabaseName},
                                                       {kUserNameValue, kDefaultUserName},
                                                       {kSqlProviderValue, kDefaultProvider}};
  bool ok = true;
  std::string have;
  for (const auto& [name, value] : texts) {
    if (key.GetString(name, have) == ERROR_SUCCESS) continue;
    NVTRACE("", TRACE_INFO, 1, "No '%s' is set: using '%s'.\n", name, value);
    ok = key.SetString(name, value) == ERROR_SUCCESS && ok;
  }
  DWORD type = 0;
  std::vector<uint8_t> block;
  if (key.QueryValue(kUserPasswordValue, &type, &block) != ERROR_SUCCESS) {
    uint8_t empty[kPasswordWorkBytes + 8];
    uint32_t length = 0;
    ok = EncryptPasswordA("", empty, &length) &&
         key.SetBinary(kUserPasswordValue, std::vector<uint8_t>(empty, empty + length)) == ERROR_SUCCESS && ok;
  }
  return ok;
}

// The quarantine and action-log folders the settings name, made (owner
// only) when missing.
void EnsureFolders() {
  for (const std::string& dir : {g_settings->getQuarantineStoragePath(), g_settings->getQuarantineLogDirectory()}) {
    if (dir.empty()) continue;
    std::error_code ec;
    const fs::path path = plat::MapPath(dir);
    if (fs::exists(path, ec)) continue;
    if (fs::create_directories(path, ec)) {
      ::chmod(path.c_str(), 0700);
    } else {
      NVTRACE("", TRACE_ERROR, 1, "Couldn't create the folder '%s'.\n", path.c_str());
    }
  }
}

}  // namespace

uint32_t PolicyChangeFlags(const char* oid) {
  ZbPolicyVar changed = nullptr, pattern = nullptr;
  if (ZbpCreatePolicyOID(oid, &changed) != ZBP_OK) return 0;
  uint32_t flags = 0;
  if (ZbpCreatePolicyOID(kProductSubtree.c_str(), &pattern) == ZBP_OK) {
    bool matched = false;
    for (const PolicyPattern& p : kPolicyPatterns) {
      if (CompareOid(pattern, changed, p.oid) == ZBP_OID_MATCH) {
        flags = p.flags | kChangeSettings;
        matched = true;
        break;
      }
    }
    if (!matched) {
      const int32_t r = CompareOid(pattern, changed, kProductSubtree.c_str());
      if (r == ZBP_OID_MATCH || r == ZBP_OID_BELOW) {
        flags = kChangeSettings;
        if (std::strcmp(oid, kRetentionTable) == 0) flags |= kChangeRetention;
      }
    }
    ZbpClose(pattern);
  }
  ZbpClose(changed);
  return flags;
}

bool ApplyPolicyChange(uint32_t flags, const std::string& changeList) {
  if ((flags & kChangeSettings) != 0) {
    NVTRACE("", TRACE_INFO, 3, "Setting were changed. Reading...\n");
    if (g_settings == nullptr || !g_settings->readSettings()) return false;
    NVTRACE("", TRACE_INFO, 3, "The settings list : %s\n", changeList.c_str());
    if ((flags & (kChangeQuarantineDir | kChangeThresholds)) != 0) g_QuarantineDirChanged.SignalAll();
    if ((flags & kChangeLogDir) != 0) plat::SetEvent(g_hLogQuarantineDirChangedEvent);
    if ((flags & kChangeLogRotation) != 0) plat::SetEvent(g_hLogQuarantineDirRotateValsChangedEvent);
    if ((flags & kChangeRetention) != 0) plat::SetEvent(g_hReprocessParamsChangedEvent);
    if ((flags & kChangeUnsafeTimeout) != 0) plat::SetEvent(g_hReprocessUnsafeMessagesTimeOutChangedEvent);
    if ((flags & kChangeSampleSubmitTimeout) != 0) plat::SetEvent(g_hSampleSubmitMessagesTimeOutChangedEvent);
  }
  if ((flags & kChangeCleanupRequested) != 0)
    NVTRACE("", TRACE_INFO, 3, "Cleaning the Quarantine Directory is required.\n");
  return (flags & kChangeSettings) != 0;
}

VltCommand ParseVltCommandLine(const std::vector<std::string_view>& words) {
  VltCommand command = VltCommand::Run;
  for (std::string_view w : words) {
    if (w == "-a") return VltCommand::Console;
    if (w.empty() || (w[0] != '/' && w[0] != '-')) continue;
    const std::string_view word = w.substr(1);
    if (plat::IEquals(word, "RegServer")) command = VltCommand::RegServer;
    if (plat::IEquals(word, "UnregServer")) command = VltCommand::UnregServer;
    if (plat::IEquals(word, "Service")) command = VltCommand::Service;
  }
  return command;
}

// ---- the module ----

CvltModule::CvltModule() { CrashHandlerInit(nullptr, kVltDebugKey); }

CvltModule::~CvltModule() { CrashHandlerCleanup(); }

HRESULT CvltModule::Fail(const char* trace, const std::string& alertText) {
  NVTRACE("", TRACE_ERROR, 1, "%s", trace);
  noqueue::report_event(alerts::kStartFailed, kVltServiceName, Cut(alertText, kMaxStartAlertChars));
  return E_FAIL;
}

bool CvltModule::LoadCommonLibraries() {
  // The policy library is part of the program here; its first call cannot
  // fail for want of the library.
  ZbpInitLibrary();
  return true;
}

HRESULT CvltModule::PreMessageLoop() {
  try {
    noqueue::SetRecordMarker(kRecordMarker);
    if (!CreateProcessEvents()) return Fail("Couldn't create event 'g_hGobalServiceStopEvent'.\n", std::strerror(ENOMEM));
    m_eventsMade = true;
    if (!LoadCommonLibraries())
      return Fail("Couldn't load nvma common libraries.\n", "Couldn't load NVMA common libraries.");
    m_versionInfo = std::make_unique<NvVersionInfo>(static_cast<plat::mod::HMODULE>(nullptr));
    if (m_versionInfo->GetProductName() == nullptr)
      return Fail("Failed to get version information for application.\n", "Couldn't get application version.");
    if (!m_exitWatcher.Start("CvltModule::ExitWatcher", &CvltModule::ExitWatcher, this))
      return Fail("Couldn't create thread 'hExitWatcher'\n", std::strerror(ENOMEM));
    g_settings = new CSettings(nullptr);
    g_settings->setReadErrorCallback([](const char* oid, int32_t e) { ReportPolicyError(oid, e, false); });
    g_statistics = new CStatistics(nullptr);
    g_statistics->setErrorCallback([](const char* oid, int32_t e) { ReportPolicyError(oid, e, true); });

    m_provider = std::make_unique<vch::NVMAProvider>();
    m_provider->attachSettings([](NvmaConnection* c) { g_settings->setSession(c); },
                               [] { return g_settings->readSettings(); }, [] {});
    m_provider->attachStatistics(g_statistics);
    if (!m_provider->init(kVltServiceName, oid::kVltModule, false))
      return Fail("NVMA Provider failed to initialize.\n", "Couldn't create NVMA provider object.");
    m_provider->setCallback(&CvltModule::NvmaCallback);
    m_provider->setVersion(kVltAgentVersion);
    if (!noqueue::report_init(m_provider->getSession(), kVltServiceName, oid::kVltModule))
      return Fail("Failed to initialize reporting.\n", "Couldn't initialize reporting feature.");
    g_statistics->readPrevious();
    g_statistics->runHandler();

    EnsureFolders();
    try {
      g_logger = new CLogger();
    } catch (const std::exception&) {
      return Fail("Couldn't create CLogger class.\n", "Couldn't create logger object.");
    }
    // The database the set-up would have made: the embedded one by default.
    if (EnsureDatabaseParameters()) {
      try {
        CVltDatabase database;
        database.PrepareDatabase();
      } catch (const std::exception&) {
        NVTRACE("", TRACE_ERROR, 1, "The quarantine database's parameters cannot be read.\n");
      }
    }
    try {
      m_processContent = std::make_unique<CProcessContent>();
    } catch (const std::exception&) {
      return Fail("Couldn't create CProcessContent object.\n", "Couldn't create content reprocess object.");
    }
    if (!m_processContent->StartProcessing()) NVTRACE("", TRACE_ERROR, 1, "Couldn't initiate processing mails.\n");

    NVTRACE("", TRACE_INFO, 1, "All components are up. Product is started...\n");
    noqueue::report_event(alerts::kStarted, m_versionInfo->GetProductName());
    return S_OK;
  } catch (const std::exception&) {
    NVTRACE("", TRACE_ERROR, 1, "Catch exception in time of calling PreMessageLoop().\n");
    return E_FAIL;
  }
}

HRESULT CvltModule::RunMessageLoop() {
  // Activations reach the object only now that everything it relies on is up.
  const HRESULT hr = RegisterFQuarantineManagerClassObject([] { return MakeFQuarantineManager(); }, m_classServer);
  if (FAILED(hr)) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't serve FQuarantineManager: 0x%08X.\n", static_cast<unsigned>(hr));
    return hr;
  }
  while (plat::WaitForSingle(g_hGobalServiceStopEvent, kStopPollMs) == WAIT_TIMEOUT)
    if (g_stopRequested) break;
  return S_OK;
}

void CvltModule::RequestStop() { g_stopRequested = true; }

void CvltModule::PostMessageLoop() {
  NVTRACE("", TRACE_INFO, 1, "CvltModule::PostMessageLoop()...\n");
  // No new calls; those in progress finish first.
  if (m_classServer) m_classServer->Revoke();
  m_classServer.reset();
  if (m_processContent) m_processContent->SetStopTimeFromRegistry();
  if (g_hGobalServiceStopEvent != nullptr) plat::SetEvent(g_hGobalServiceStopEvent);
  if (g_hGobalExitEvent != nullptr) plat::SetEvent(g_hGobalExitEvent);
  if (m_processContent) m_processContent->ReleasePlugIn();
  m_exitWatcher.Stop(kExitWatcherStopMs);
  m_versionInfo.reset();
  if (m_provider) m_provider->cleanup();
  m_provider.reset();
  if (g_statistics != nullptr) g_statistics->stopHandler();
  m_processContent.reset();  // its threads use the settings and the log
  delete g_settings;
  g_settings = nullptr;
  delete g_statistics;
  g_statistics = nullptr;
  delete g_logger;
  g_logger = nullptr;
  if (m_eventsMade) CloseProcessEvents();
  m_eventsMade = false;
  noqueue::report_close();
  NVTRACE("", TRACE_INFO, 1, "!!!PostMessageLoop\n");
}

DWORD CvltModule::ExitWatcher(SafeThreadStartInfo* info) {
  HANDLE events[2] = {g_hGobalServiceStopEvent, info->hStopEvent};
  plat::WaitForMultiple(2, events, false, INFINITE);
  // The main thread waits on the stop event itself; a stop of the watcher
  // alone ends the run too.
  plat::SetEvent(g_hGobalServiceStopEvent);
  return 0;
}

NVMASTATUS CvltModule::NvmaCallback(HNVMAMSG msg) {
  switch (NVMAGetMessageID(msg)) {
    case CHN_POLICY_CHANGED:
      OnPolicyChanged(msg);
      break;
    case NVMAM_PING:
      NVTRACE("", TRACE_INFO, 3, "NVMAM_PING\n");
      break;
    case NVMAM_QUERY_END_SESSION:
      NVTRACE("", TRACE_INFO, 3, "NVMAM_QUERY_END_SESSION\n");
      break;
    case NVMAM_END_SESSION:
      NVTRACE("", TRACE_INFO, 1, "NVMAM_END_SESSION\n");
      if (g_hGobalServiceStopEvent != nullptr) plat::SetEvent(g_hGobalServiceStopEvent);
      break;
    default:
      break;
  }
  return 0x04000000;
}

void CvltModule::OnPolicyChanged(HNVMAMSG msg) {
  NVTRACE("", TRACE_INFO, 3, "OnPolicyChanged()\n");
  ChangeCursor cursor;
  const int32_t rc = ZbpGetFirstChange(msg, &cursor);
  if (rc != ZBP_OK) {
    NVTRACE("", TRACE_ERROR, 1, "Error %d in ZbpGetFirstChange\n", rc);
    return;
  }
  NVTRACE("", TRACE_INFO, 3, "Change notify #%d: %d entrie(s)\n", static_cast<int>(cursor.number),
          static_cast<int>(cursor.count));
  ZbPolicyVar var = nullptr;
  if (ZbpCreatePolicyVar(&var) != ZBP_OK) return;
  uint32_t flags = 0;
  std::string changeList;
  while (ZbpGetNextChange(&cursor, var) == ZBP_OK) {
    char text[kOidTextChars] = {};
    if (ZbpGetOID(var, text, sizeof(text)) != ZBP_OK) continue;
    NVTRACE("", TRACE_INFO, 3, "Changed oid - %s\n", text);
    const uint32_t f = PolicyChangeFlags(text);
    if (f == 0) continue;
    if ((flags & kChangeSettings) == 0 && f == kChangeSettings)
      NVTRACE("", TRACE_INFO, 3, "The settings have been changed...\n");
    flags |= f;
    changeList += (changeList.empty() ? "" : ", ") + std::string(text);
  }
  ZbpClose(var);
  ApplyPolicyChange(flags, changeList);
}

// ---- registration ----

namespace {

std::string AppIdKeyPath() { return "AppID\\" + plat::com::GuidToString(APPID_vlt); }

void RemoveService() {
  if (plat::svc::OpenService(kVltServiceName) == ERROR_SUCCESS) remove_nt_service(kVltServiceName);
}

}  // namespace

bool RegisterVltServer(const std::string& programPath, bool asService) {
  RemoveService();
  plat::reg::Key appId, exe;
  if (plat::reg::Key::Create(plat::reg::Hive::ClassesRoot, AppIdKeyPath(), appId) != ERROR_SUCCESS) return false;
  appId.SetString("", kVltProgramName);
  if (asService)
    appId.SetString(kLocalServiceValue, kVltServiceName);
  else
    appId.DeleteValue(kLocalServiceValue);
  if (plat::reg::Key::Create(plat::reg::Hive::ClassesRoot, std::string("AppID\\") + kVltExeName, exe) !=
      ERROR_SUCCESS)
    return false;
  exe.SetString("AppID", plat::com::GuidToString(APPID_vlt));
  if (RegisterFQuarantineManagerClass(programPath) != ERROR_SUCCESS) return false;
  if (asService && !install_nt_service(kVltServiceName, kVltServiceName, nullptr, nullptr, nullptr)) return false;
  return true;
}

bool UnregisterVltServer() {
  RemoveService();
  UnregisterFQuarantineManagerClass();
  plat::reg::Key::DeleteTree(plat::reg::Hive::ClassesRoot, AppIdKeyPath());
  plat::reg::Key::DeleteTree(plat::reg::Hive::ClassesRoot, std::string("AppID\\") + kVltExeName);
  return true;
}

void SetCOMSecurity() {
  // The protection service's account is admitted besides root (the other
  // built-in accounts are root here).
  plat::reg::Key service;
  LONG rc = plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kProtectionServiceKeys[0], service);
  if (rc != ERROR_SUCCESS) {
    NVTRACE("", TRACE_WARNING, 1, "RegOpenKeyEx('%s') Failed : %d. Try to open old key.\n", kProtectionServiceKeys[0],
            static_cast<int>(rc));
    rc = plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kProtectionServiceKeys[1], service);
    if (rc != ERROR_SUCCESS) {
      NVTRACE("", TRACE_ERROR, 1, "RegOpenKeyEx('%s') Failed : %d\n", kProtectionServiceKeys[1], static_cast<int>(rc));
      return;
    }
  }
  std::string account;
  rc = service.GetString("ObjectName", account);
  if (rc != ERROR_SUCCESS || plat::Utf8ToUtf16(account).size() > kMaxAccountChars) {
    NVTRACE("", TRACE_ERROR, 1, "RegQueryValueEx('%s') Failed : %d\n", "ObjectName", static_cast<int>(rc));
    return;
  }
  if (account.rfind(".\\", 0) == 0) account.erase(0, 2);
  std::vector<std::string> allowed;
  if (!account.empty() && !plat::IEquals(account, "LocalSystem")) {
    if (::getpwnam(account.c_str()) == nullptr)
      NVTRACE("", TRACE_ERROR, 1, "Allow('%s') : 0x%08X\n", account.c_str(), 0x80070534u);
    else
      allowed.push_back(account);
  }
  plat::reg::Key appId;
  rc = plat::reg::Key::Create(plat::reg::Hive::ClassesRoot, AppIdKeyPath(), appId);
  if (rc == ERROR_SUCCESS) rc = appId.SetMultiString(plat::com::kAllowedAccountsValue, allowed);
  if (rc != ERROR_SUCCESS)
    NVTRACE("", TRACE_ERROR, 1, "Couldn't store the access rights: %d\n", static_cast<int>(rc));
}

// ---- the program ----

namespace {

plat::svc::SERVICE_STATUS_HANDLE g_statusHandle = 0;

// Signals end the foreground run; the service's stop control ends the
// service. A thread of its own takes them.
void WatchSignals(const sigset_t& set) {
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      if (sig == SIGUSR2) return;
      CvltModule::RequestStop();
    }
  }).detach();
}

int RunModule(bool service) {
  CvltModule module;
  if (service) set_service_status(g_statusHandle, plat::svc::SERVICE_START_PENDING, 0, 0, 30000);
  HRESULT hr = module.PreMessageLoop();
  if (SUCCEEDED(hr)) {
    if (service) set_service_status(g_statusHandle, plat::svc::SERVICE_RUNNING, 0, 0, 0);
    hr = module.RunMessageLoop();
    if (service) set_service_status(g_statusHandle, plat::svc::SERVICE_STOP_PENDING, 0, 0, 30000);
    module.PostMessageLoop();
  }
  if (service)
    set_service_status(g_statusHandle, plat::svc::SERVICE_STOPPED, 0, SUCCEEDED(hr) ? 0 : static_cast<DWORD>(hr), 0);
  return SUCCEEDED(hr) ? 0 : 1;
}

int RunAsService() {
  int result = 1;
  const std::vector<plat::svc::SERVICE_TABLE_ENTRY> table = {{kVltServiceName, [&result](DWORD, char**) {
                                                                g_statusHandle = plat::svc::RegisterServiceCtrlHandler(
                                                                    kVltServiceName, [](DWORD control) {
                                                                      if (control == plat::svc::SERVICE_CONTROL_STOP ||
                                                                          control ==
                                                                              plat::svc::SERVICE_CONTROL_SHUTDOWN) {
                                                                        report_service_status(g_statusHandle, 0, 0,
                                                                                              30000);
                                                                        CvltModule::RequestStop();
                                                                      }
                                                                    });
                                                                if (g_statusHandle != 0) result = RunModule(true);
                                                              }}};
  const LONG rc = plat::svc::StartServiceCtrlDispatcher(table);
  if (rc != ERROR_SUCCESS) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't register with SCM. Error code: %ld\n", static_cast<long>(rc));
    std::fprintf(stderr, "vlt: not started as a service (error %ld); run \"vlt -a\" in the foreground\n",
                 static_cast<long>(rc));
    return 1;
  }
  return result;
}

}  // namespace

int VltMain(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  DebugSetLogFile(kVltTraceLog, "wt, ccs=UTF-8");
  DebugReadRegistryConfig(kVltTraceKey);
  NVTRACE("", TRACE_INFO, 1, "====================================================\n");
  NVTRACE("", TRACE_INFO, 1, "VLT version %d.%d build %d\n", 1, 20, 311);
  NVTRACE("", TRACE_INFO, 1, "_tWinMain()...\n");

  std::vector<std::string_view> words(argv + 1, argv + argc);
  const VltCommand command = ParseVltCommandLine(words);
  const std::string program = plat::ExecutableDir() + kVltProgramName;
  int result = 0;
  switch (command) {
    case VltCommand::RegServer:
    case VltCommand::Service:
      result = RegisterVltServer(program, command == VltCommand::Service) ? 0 : 1;
      SetCOMSecurity();
      break;
    case VltCommand::UnregServer:
      result = UnregisterVltServer() ? 0 : 1;
      break;
    case VltCommand::Console:
      WatchSignals(set);
      result = RunModule(false);
      break;
    case VltCommand::Run: {
      plat::reg::Key appId;
      const LONG rc = plat::reg::Key::Open(plat::reg::Hive::ClassesRoot, AppIdKeyPath(), appId);
      if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "vlt: not registered (error %ld); run \"vlt -a\", \"vlt /RegServer\" or \"vlt /Service\"\n",
                     static_cast<long>(rc));
        result = static_cast<int>(rc);
        break;
      }
      std::string localService;
      WatchSignals(set);
      if (appId.GetString(kLocalServiceValue, localService) == ERROR_SUCCESS)
        result = RunAsService();
      else
        result = RunModule(false);
      break;
    }
  }
  DebugClose();
  return result;
}

}  // namespace vlt
