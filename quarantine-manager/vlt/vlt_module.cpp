#include "quarantine-manager/vlt/vlt_module.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/crash/crash_handler.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/policy/scan_server_oids.h"
#include "foundation/svc/service_install.h"
#include "foundation/trace/trace.h"
#include "lib/quarantine/common/service_keys.h"
#include "lib/quarantine/common/vlt_oids.h"
#include "lib/quarantine/events/event_map.h"
#include "lib/quarantine/events/process_events.h"
#include "lib/quarantine/interface/quarantine_manager_com.h"
#include "platform/com/access.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/text.h"
#include "quarantine-manager/manager/quarantine_object.h"
#include "quarantine-manager/settings/settings.h"
#include "quarantine-manager/vlt/alerts.h"
#include "quarantine-manager/vlt/vlt_event_log.h"
#include "quarantine-manager/vlt/vlt_parts.h"
#include "standins/agent/nvpmapi.h"

namespace vlt {

namespace {

constexpr uint32_t kRecordMarker = 42;  // the quarantine manager's alert records

// Set by a signal or a stop control; the message loop looks at it.
std::atomic<bool> g_stopRequested{false};

}  // namespace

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

void ReactToPolicyChange(const std::vector<std::string>& oids) {
  uint32_t flags = 0;
  std::string changeList;
  for (const std::string& oid : oids) {
    const uint32_t f = velmoran::program::FlagsOf(kPolicyTable, oid);
    if (f == 0) continue;
    if ((flags & kChangeSettings) == 0 && f == kChangeSettings)
      NVTRACE("", TRACE_INFO, 3, "The settings have been changed...\n");
    flags |= f;
    changeList += (changeList.empty() ? "" : ", ") + oid;
  }
  ApplyPolicyChange(flags, changeList);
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

bool CvltModule::LoadCommonLibraries() {
  // The policy library is part of the program here; its first call cannot
  // fail for want of the library.
  ZbpInitLibrary();
  return true;
}

void CvltModule::RequestStop() { g_stopRequested = true; }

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
  velmoran::program::DeliverToRunningProgram(msg, {"", 3, 3});
}

// ---- registration ----

namespace {

std::string AppIdKeyPath() { return "AppID\\" + plat::com::GuidToString(APPID_vlt); }

void RemoveService() {
  if (plat::svc::OpenService(kVltServiceName) == ERROR_SUCCESS) remove_nt_service(kVltServiceName);
}

// A key's values and sub-keys, as read.
struct KeyContents {
  struct Value {
    std::string name;
    DWORD type = 0;
    std::vector<uint8_t> data;
  };
  std::string name;  // as a sub-key of its parent
  std::vector<Value> values;
  std::vector<KeyContents> subKeys;
};

void ReadKeyContents(const plat::reg::Key& key, KeyContents& out) {
  KeyContents::Value v;
  for (DWORD i = 0; key.EnumValue(i, v.name, &v.type, &v.data) == ERROR_SUCCESS; ++i) out.values.push_back(v);
  std::string name;
  for (DWORD i = 0; key.EnumKey(i, name) == ERROR_SUCCESS; ++i) {
    plat::reg::Key sub;
    if (key.OpenSubKey(name, sub) != ERROR_SUCCESS) continue;
    out.subKeys.emplace_back();
    out.subKeys.back().name = name;
    ReadKeyContents(sub, out.subKeys.back());
  }
}

LONG WriteKeyContents(const plat::reg::Key& key, const KeyContents& contents) {
  for (const KeyContents::Value& v : contents.values) {
    const LONG rc = key.SetValue(v.name, v.type, v.data.data(), v.data.size());
    if (rc != ERROR_SUCCESS) return rc;
  }
  for (const KeyContents& sub : contents.subKeys) {
    plat::reg::Key k;
    LONG rc = key.CreateSubKey(sub.name, k);
    if (rc == ERROR_SUCCESS) rc = WriteKeyContents(k, sub);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

bool RegisterApplication(const std::string& programPath, bool asService) {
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

}  // namespace

bool RegisterVltServer(const std::string& programPath, bool asService) {
  // The service record's Parameters key holds what the set-up and the
  // running manager wrote (the database, the share, the stop time), not
  // the registration's: it outlives the record's removal.
  plat::reg::Key parameters;
  KeyContents kept;
  const bool keep = plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kVltParametersKey, parameters) == ERROR_SUCCESS;
  if (keep) ReadKeyContents(parameters, kept);
  RemoveService();
  const bool registered = RegisterApplication(programPath, asService);
  if (keep) {
    LONG rc = plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kVltParametersKey, parameters);
    if (rc == ERROR_SUCCESS) rc = WriteKeyContents(parameters, kept);
    if (rc != ERROR_SUCCESS) {
      NVTRACE("", TRACE_ERROR, 1, "Couldn't write back the service's parameters: %d\n", static_cast<int>(rc));
      return false;
    }
  }
  return registered;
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

// What one run of the module keeps between the frame's steps (from its
// start to the next run's).
struct ModuleRun {
  bool service = false;
  bool started = false;
  HRESULT hr = S_OK;
  std::unique_ptr<plat::com::ClassServer> classServer;
};

// Reports the service's state (as the service only).
void ReportState(const ModuleRun& run, DWORD state, DWORD waitHint) {
  if (run.service) set_service_status(velmoran::program::ServiceStatusHandle(), state, 0, 0, waitHint);
}

// Serves FQuarantineManager, then waits until the stop event is set.
HRESULT RunMessageLoop(ModuleRun& run) {
  // Activations reach the object only now that everything it relies on is up.
  const HRESULT hr = RegisterFQuarantineManagerClassObject([] { return MakeFQuarantineManager(); }, run.classServer);
  if (FAILED(hr)) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't serve FQuarantineManager: 0x%08X.\n", static_cast<unsigned>(hr));
    return hr;
  }
  while (plat::WaitForSingle(g_hGobalServiceStopEvent, kStopPollMs) == WAIT_TIMEOUT)
    if (g_stopRequested) break;
  return S_OK;
}

// The life's hooks of a run; `asService` tells a run as the service.
void SetLifeHooks(velmoran::program::FrameHooks& h, const std::shared_ptr<ModuleRun>& run,
                  const VersionRecordPart& version, std::function<bool()> asService) {
  h.keepAfterFailedStart = true;  // the process ends
  h.starting = [run, asService = std::move(asService)] {
    *run = ModuleRun{};
    run->service = asService();
    CrashHandlerInit(nullptr, kVltDebugKey);
    noqueue::SetRecordMarker(kRecordMarker);
  };
  h.startFrame = [](const std::function<bool()>& start) {
    try {
      return start();
    } catch (const std::exception&) {
      NVTRACE("", TRACE_ERROR, 1, "Catch exception in time of calling PreMessageLoop().\n");
      return false;
    }
  };
  h.startFailed = [run] {
    run->hr = E_FAIL;
    return 1;
  };
  h.serve = [run, &version] {
    run->started = true;
    NVTRACE("", TRACE_INFO, 1, "All components are up. Product is started...\n");
    noqueue::report_event(alerts::kStarted, version.productName());
    if (run->service) LogEvent(kServiceStartedEntry);
    ReportState(*run, plat::svc::SERVICE_RUNNING, 0);
    run->hr = RunMessageLoop(*run);
    ReportState(*run, plat::svc::SERVICE_STOP_PENDING, kServiceWaitHintMs);
    return SUCCEEDED(run->hr) ? 0 : 1;
  };
  h.stopping = [run] {
    NVTRACE("", TRACE_INFO, 1, "CvltModule::PostMessageLoop()...\n");
    // No new calls; those in progress finish first.
    if (run->classServer) run->classServer->Revoke();
    run->classServer.reset();
  };
  h.ended = [run] {
    if (run->started) NVTRACE("", TRACE_INFO, 1, "!!!PostMessageLoop\n");
    if (run->service) LogEvent(kServiceStoppedEntry);
    CrashHandlerCleanup();
  };
}

// The banner, the command line and the registration verbs; Run or Service
// for a run of the module.
velmoran::program::Command ReadCommand(int argc, char** argv) {
  using Verb = velmoran::program::Command::Verb;
  NVTRACE("", TRACE_INFO, 1, "====================================================\n");
  NVTRACE("", TRACE_INFO, 1, "VLT version %d.%d build %d\n", 1, 20, 311);
  NVTRACE("", TRACE_INFO, 1, "_tWinMain()...\n");

  std::vector<std::string_view> words(argv + 1, argv + argc);
  const VltCommand command = ParseVltCommandLine(words);
  const std::string programPath = plat::ExecutableDir() + kVltProgramName;
  switch (command) {
    case VltCommand::RegServer:
    case VltCommand::Service: {
      const int result = RegisterVltServer(programPath, command == VltCommand::Service) ? 0 : 1;
      SetCOMSecurity();
      return {Verb::Exit, result};
    }
    case VltCommand::UnregServer:
      return {Verb::Exit, UnregisterVltServer() ? 0 : 1};
    case VltCommand::Console: return {Verb::Run};
    case VltCommand::Run: {
      plat::reg::Key appId;
      const LONG rc = plat::reg::Key::Open(plat::reg::Hive::ClassesRoot, AppIdKeyPath(), appId);
      if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "vlt: not registered (error %ld); run \"vlt -a\", \"vlt /RegServer\" or \"vlt /Service\"\n",
                     static_cast<long>(rc));
        return {Verb::Exit, static_cast<int>(rc)};
      }
      std::string localService;
      return {appId.GetString(kLocalServiceValue, localService) == ERROR_SUCCESS ? Verb::Service : Verb::Run};
    }
  }
  return {Verb::Exit, 0};
}

}  // namespace

int RunModule(bool service, const VltProgram& program) {
  velmoran::program::FrameHooks hooks;
  SetLifeHooks(hooks, std::make_shared<ModuleRun>(), program.version, [service] { return service; });
  return velmoran::program::RunLife({.name = kVltProgramName, .parts = program.parts, .hooks = std::move(hooks)});
}

void OnServiceControl(DWORD control) {
  switch (control) {
    case plat::svc::SERVICE_CONTROL_PAUSE:
    case plat::svc::SERVICE_CONTROL_CONTINUE:
    case plat::svc::SERVICE_CONTROL_INTERROGATE: break;
    default: LogEvent(kBadServiceRequestEntry); break;
  }
}

velmoran::program::FrameHooks VltHooks(const VersionRecordPart& version) {
  auto run = std::make_shared<ModuleRun>();
  velmoran::program::FrameHooks hooks{
      .traceLog = {.file = kVltTraceLog, .debugKey = kVltTraceKey},
      .signals = {.stop = &CvltModule::RequestStop},
      .command = &ReadCommand,
      .service = {.name = kVltServiceName,
                  .startWaitHintMs = kServiceWaitHintMs,
                  .stopWaitHintMs = kServiceWaitHintMs,
                  .stop = [](DWORD) { CvltModule::RequestStop(); },
                  .control = &OnServiceControl,
                  .exitCodes =
                      [run](int) {
                        return velmoran::program::ServiceExitCodes{
                            .serviceSpecific = SUCCEEDED(run->hr) ? 0 : static_cast<DWORD>(run->hr)};
                      },
                  .notAServiceHint = "run \"vlt -a\" in the foreground"},
  };
  SetLifeHooks(hooks, run, version, &velmoran::program::RunsAsService);
  return hooks;
}

}  // namespace vlt
