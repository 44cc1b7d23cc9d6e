#include "store-scanner/vsapi/library.h"

#include <syslog.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "foundation/agent/nvma_provider.h"
#include "foundation/alerts/alerts.h"
#include "foundation/crash/crash_handler.h"
#include "foundation/policy/policy_client.h"
#include "foundation/settings/settings.h"
#include "foundation/text/lang.h"
#include "foundation/text/strings.h"
#include "foundation/text/system.h"
#include "foundation/trace/trace.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "quarantine-client/quarantine_client.h"
#include "scan-client/channel/nvcipc.h"
#include "scan-client/filetype/ftr.h"
#include "scan-client/manager/scan_manager.h"
#include "store-scanner/vsapi/item_decisions.h"
#include "store-scanner/vsapi/policy_change.h"
#include "store-scanner/vsapi/pub_store_root.h"
#include "store-scanner/vsapi/registration.h"
#include "store-scanner/vsapi/replacement.h"
#include "store-scanner/vsapi/scan_client_glue.h"
#include "store-scanner/vsapi/scan_request.h"
#include "store-scanner/vsapi/statistics.h"
#include "store-scanner/vsapi/store_quarantine.h"
#include "store-scanner/vsapi/texts.h"

namespace velmoran::storescan {

plat::mod::HMODULE g_hModule = nullptr;
std::atomic<int32_t> g_lInitCounter{0};
plat::Handle g_hStopEvent = nullptr;
CSettings* g_theSettings = nullptr;
CStatistics* g_theStatistics = nullptr;
NVMAProvider* g_theNVMAProvider = nullptr;

namespace {

constexpr const char* kLibraryModule = "evsi";
constexpr uint32_t kVirusNameMax = 1024;

std::mutex g_libraryLock;
std::atomic<bool> g_started{false};
int g_startFailures = 0;
uint32_t g_startTime = 0;
// Start-up steps reached, so a failed start undoes exactly those.
int g_stepReached = 0;
std::atomic<int> g_failStep{0};
std::mutex g_hookLock;
std::function<void(const std::string&, const std::string&)> g_eventLogWriter;

std::string ModuleDirectory() {
  std::string path = plat::mod::ModuleFileName(g_hModule);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool Step(int number, bool ok, const char* failure) {
  if (g_failStep.load() == number) ok = false;
  if (!ok && failure != nullptr) NVTRACE(kLibraryModule, TRACE_ERROR, 1, "%s", failure);
  if (ok) g_stepReached = number;
  return ok;
}

// Runs a body with the translator installed; an exception is traced and
// gives `failure`.
template <class R, class F>
R Guard(R failure, F&& body) {
  SeTranslatorFunction previous = SeTranslatorInstall();
  R result = failure;
  try {
    result = body();
  } catch (const SE_Exception& e) {
    NVTRACE(kLibraryModule, TRACE_ERROR, 1, "Caught an exception with SE_Exception(). %s\n",
            e.getDescription().c_str());
  } catch (...) {
    NVTRACE(kLibraryModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
  }
  SeTranslatorRestore(previous);
  return result;
}

void OnContextChanged(const char*) { (void)PXS_Context_Changed(nullptr); }

// Objects a statistics handler that outlived its stop may still use: kept
// for the rest of the process (under the library lock), never destroyed,
// not even at exit.
template <class T>
void KeepForRunningHandler(T* object) {
  static auto* kept = new std::vector<T*>();
  kept->push_back(object);
}

// The library's own policy-change steps over its singletons.
class LibrarySteps : public PolicyChangeSteps {
 public:
  bool HaveSettings() override { return g_theSettings != nullptr; }
  bool ReadSettings() override { return g_theSettings->read(false); }
  void DumpSettings() override { g_theSettings->dump(); }
  void UpdateErrorActions() override { nvcip_update_error_actions(g_theSettings, Session()); }
  void UpdateParams() override { nvcip_update_params(g_theSettings); }
  void UpdateServers(bool reset) override { nvcip_update_servers(g_theSettings, reset); }
  void ResetStatistics() override {
    if (g_theStatistics) g_theStatistics->Reset();
  }

 private:
  static PolicySession Session() { return g_theNVMAProvider ? g_theNVMAProvider->getSession() : nullptr; }
};

// A copy of the item's values whose folder name has slashes for its
// backslashes and U+FFFE characters.
struct ItemValues {
  std::array<SPropValue, kItemPropCount> values{};
  std::string folder;
};
void NormaliseFolder(const SPropValue* from, ItemValues& out) {
  for (uint32_t i = 0; i < kItemPropCount; ++i) out.values[i] = from[i];
  const char* folder = PropText(from, kPropFolderName);
  if (folder == nullptr) return;
  std::string f = folder;
  std::string normal;
  normal.reserve(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\') {
      normal += '/';
    } else if (f.compare(i, 3, "\xEF\xBF\xBE") == 0) {
      normal += '/';
      i += 2;
    } else {
      normal += f[i];
    }
  }
  out.folder = std::move(normal);
  out.values[kPropFolderName].lpsz = out.folder.c_str();
}

// The road of one item after its values came back; `values` stays valid.
HRESULT ScanItem(ScanContext* context, vsapi::IVirusScanItem* item, const SPropValue* original, uint32_t* result,
                 uint32_t nameSize, char* name) {
  ItemValues local;
  NormaliseFolder(original, local);
  const SPropValue* values = local.values.data();
  DumpItemProperties(values);
  CSettings* settings = g_theSettings;
  if (settings == nullptr) return E_FAIL;
  const FilterSettings filters = FilterSettingsFrom(*settings, true);

  EVSI2_ItemInfo info;
  info.item = item;
  info.host = context->host;
  info.context = context;
  info.values = values;
  info.realtime = 1;
  if (const SPropValue* length = Prop(values, kPropContentLength)) info.contentLength = static_cast<uint32_t>(length->l);
  const char* folder = PropText(values, kPropFolderName);
  if (Prop(values, kPropMailboxName) != nullptr) {
    info.mailbox = 1;
    if (const char* mailbox = PropText(values, kPropMailboxName)) {
      info.location = mailbox;
      NvUrlDecode(info.location);
    }
    if (folder != nullptr && std::strlen(folder) >= std::strlen(kTransportQueueFolder) &&
        plat::IEquals(std::string_view(folder, std::strlen(kTransportQueueFolder)), kTransportQueueFolder)) {
      NVTRACE(kLibraryModule, TRACE_INFO, 5, "MDB Transport Queue...\n");
      const char* type = PropText(values, kPropSenderAddrType);
      const char* address = PropText(values, kPropSenderEmailAddress);
      if (type && address) GetSenderMailbox(type, address, info.location);
    }
    NVTRACE(kLibraryModule, TRACE_INFO, 3, "mailbox : '%s'\n", info.location.c_str());
    if (!MailboxShouldBeScanned(filters, info.location, values)) {
      NVTRACE(kLibraryModule, TRACE_INFO, 3, "MB IS NOT to be scanned\n");
      return S_OK;
    }
  } else {
    if (HasText(values, kPropDatabaseName) && HasText(values, kPropFolderName)) {
      if (NvGetExchangeGeneration() < 3) {
        NVTRACE(kLibraryModule, TRACE_INFO, 3, "Ex 2000/2003 detedcted. Extending pf name with root name\n");
        const char* server = PropText(values, kPropServerName);
        std::string root;
        if (pfInfo_GetPubStoreRoot(server ? server : "", PropText(values, kPropDatabaseName), root)) {
          NVTRACE(kLibraryModule, TRACE_INFO, 3, "PF root name: %s\n", root.c_str());
          info.location = "/" + root;
        }
      }
      info.location += folder;
      NvUrlDecode(info.location);
    }
    NVTRACE(kLibraryModule, TRACE_INFO, 3, "public folder : '%s'\n", info.location.c_str());
    if (!PublicFolderShouldBeScanned(filters, info.location, values)) {
      NVTRACE(kLibraryModule, TRACE_INFO, 3, "PF IS NOT to be scanned\n");
      return S_OK;
    }
  }
  if (const char* file = PropText(values, kPropAttachFilename))
    info.name = file;
  else
    info.name = NvLocalisedText(kTextUntitled).empty() ? kUntitledAttachment : NvLocalisedText(kTextUntitled);
  if (IsUntitledName(info.name) || info.name == kUntitledAttachment) {
    int kind = 0;
    if (IsOLEObject(item, &info.oleOffset)) {
      info.ole = 1;
      info.name = "OLE";
    } else if (const char* type = PropText(values, kPropContentType); IsMessageBody(type, &kind)) {
      info.body = 1;
      info.name = type;
      if (!filters.scanBodies) {
        NVTRACE(kLibraryModule, TRACE_INFO, 3, "No need to scan '%s' Body... CLEAN\n", info.name.c_str());
        return S_OK;
      }
    }
  }
  const RequestSettings requestSettings = RequestSettingsFrom(*settings, true);
  EVSI2_ScanReq request;
  request.Assign(&info, &requestSettings);
  bool scan = info.ole || info.body;
  if (!scan) {
    NVTRACE(kLibraryModule, TRACE_INFO, 5, "AttachmentShouldBeScanned(%s)\n", info.name.c_str());
    NVTRACE(kLibraryModule, TRACE_INFO, 5, "Realtime mode\n");
    scan = AttachmentIsScanned(filters, info.name, item, context->host);
  }
  if (!scan) {
    NVTRACE(kLibraryModule, TRACE_INFO, 3, "No need to scan '%s'... CLEAN\n", info.name.c_str());
    return S_OK;
  }
  NVTRACE(kLibraryModule, TRACE_INFO, 3, "Scanning started...\n");
  ScanEnvironment env;
  env.scan = [](scanclient::SM_CONTEXT_IF* req, HANDLE stop, int32_t* src, char* text, uint32_t size) {
    return scanclient::zbsm_ScanContent(req, stop, src, text, size);
  };
  env.stopEvent = g_hStopEvent;
  env.statistics = g_theStatistics;
  HRESULT hr = HrScanAttachStream(&request, result, name, nameSize, true, env);
  if (FAILED(hr)) {
    const char* path = folder ? folder : PropText(values, kPropMessageUrlName);
    if (path != nullptr && IsNonIpmSubtreeItem(path)) {
      NVTRACE(kLibraryModule, TRACE_INFO, 3, "NON_IPM_SUBTREE has been detected -> VIRSCAN_SUCCESS\n");
      *result = vsapi::VIRSCAN_NO_VIRUS;
      return S_OK;
    }
    if (hr != scanclient::NVCIP_S_SCAN_FAILED) return hr;
    // The scan-error policy asks for quarantine: the object is treated as
    // infected.
    ReportInfection(request, name);
    *result = vsapi::VIRSCAN_VIRUS_PRESENT;
  }
  switch (*result) {
    case vsapi::VIRSCAN_NO_VIRUS: NVTRACE(kLibraryModule, TRACE_INFO, 3, "result : VIRSCAN_NO_VIRUS\n"); break;
    case vsapi::VIRSCAN_VIRUS_PRESENT: {
      NVTRACE(kLibraryModule, TRACE_INFO, 3, "result : VIRSCAN_VIRUS_PRESENT ('%s')\n", name);
      bool replaced = false;
      if (!info.body) {
        try {
          replaced = info.ole ? ReplaceOLEByText(request) : ReplaceAttachmentByText(request);
        } catch (...) {
          replaced = false;
        }
      }
      *result = AnswerForInfected(item, info.body != 0, replaced);
      break;
    }
    case vsapi::VIRSCAN_VIRUS_CLEANED:
      NVTRACE(kLibraryModule, TRACE_INFO, 3, "result : VIRSCAN_VIRUS_CLEANED ('%s')\n", name);
      break;
    default: NVTRACE(kLibraryModule, TRACE_ERROR, 1, "UNKNOWN SCAN RESULT : %u\n", *result); break;
  }
  return S_OK;
}

}  // namespace

uint32_t AnswerForInfected(vsapi::IVirusScanItem* item, bool body, bool replaced) {
  bool emptied = replaced;
  if (!replaced && item != nullptr) {
    HRESULT nh = item->NewStream();
    if (FAILED(nh)) {
      NVTRACE(kLibraryModule, TRACE_ERROR, 1, "pContextIF->NewStream() Failed : 0x%08X\n", static_cast<unsigned>(nh));
    } else if (body) {
      uint32_t written = 0;
      const uint32_t length = static_cast<uint32_t>(std::strlen(kCleanedBody));
      HRESULT wh = item->WriteStream(0, kCleanedBody, length, &written);
      emptied = SUCCEEDED(wh) && written == length;
    } else {
      emptied = true;
    }
  }
  // Content that could be neither replaced nor emptied is still there: the
  // store must not serve it.
  if (!emptied) return vsapi::VIRSCAN_VIRUS_PRESENT;
  NVTRACE(kLibraryModule, TRACE_INFO, 3, "result : VIRSCAN_VIRUS_CLEANED (infection has been removed)\n");
  return vsapi::VIRSCAN_VIRUS_CLEANED;
}

bool IsStoreProcess() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && plat::IEquals(exe.filename().string(), vsapi::kStoreProgramName)) return true;
  NVTRACE(kLibraryModule, TRACE_INFO, 1, "startup() shouldn't be called\n");
  return false;
}

void ModuleAttach(plat::mod::HMODULE module) {
  g_hModule = module;
  g_started = false;
  g_startFailures = 0;
  g_startTime = static_cast<uint32_t>(plat::WallSeconds());
  if (!IsStoreProcess()) return;
  std::string dir = ModuleDirectory();
  if (!dir.empty()) DebugSetModuleDirectory(dir);
  DebugSetOptions(TRACE_ERROR | TRACE_WARNING | TRACE_INFO, 16, true, true);
  char log[32];
  std::snprintf(log, sizeof log, "nvavsapi_%08X.log", g_startTime);
  DebugSetLogFile(log, "wt, ccs=UTF-8");
  DebugReadRegistryConfig(kDebugKey);
}

void ModuleDetach() {
  std::lock_guard<std::mutex> g(g_libraryLock);
  cleanup();
}

bool EnsureLibraryStarted() {
  if (g_started.load()) return true;
  std::lock_guard<std::mutex> g(g_libraryLock);
  NVTRACE(kLibraryModule, TRACE_WARNING, 1, "Library isn't initialized!\n");
  if (g_started.load() || g_startFailures >= kMaxStartFailures) {
    NVTRACE(kLibraryModule, TRACE_INFO, 1, "Other Thread did library initializing : %d\n", g_started.load() ? 1 : 0);
    return g_started.load();
  }
  if (startup()) {
    NVTRACE(kLibraryModule, TRACE_INFO, 1, "Library was initialized successfully!\n");
    g_started = true;
    return true;
  }
  NVTRACE(kLibraryModule, TRACE_ERROR, 1, "Fatal error: Couldn't start up\n");
  cleanup();
  ++g_startFailures;
  ReportStartupFailure();
  return false;
}

bool startup() {
  NVTRACE(kLibraryModule, TRACE_INFO, 1, "startup()\n");
  return Guard(false, [] {
    CrashHandlerInit(g_hModule, kDebugKey);
    if (!Step(1, true, nullptr)) return false;
    g_hStopEvent = plat::CreateEvent(true, false);
    if (!Step(2, g_hStopEvent != nullptr, nullptr)) {
      NVTRACE(kLibraryModule, TRACE_ERROR, 1, "CreateEvent(g_hStopEvent) failed with error 0x%08X\n",
              static_cast<unsigned>(plat::GetLastError()));
      return false;
    }
    if (!Step(3, initLangSupport(), "Failed initializing localization support\n")) return false;
    setUserLanguage(kSourceOid, "eng");
    if (!NvLoadLocalisedTexts(kStoreScannerTextRanges))
      NVTRACE(kLibraryModule, TRACE_ERROR, 1, "init_global_strings() Failed\n");
    if (!Step(4, report_init(nullptr, kSourceName, kSourceOid), nullptr))
      NVTRACE(kLibraryModule, TRACE_ERROR, 1, "failed initialize reporting\n");
    g_theSettings = new (std::nothrow) CSettings(nullptr);
    g_theStatistics = new (std::nothrow) CStatistics(nullptr);
    if (!Step(5, g_theSettings != nullptr && g_theStatistics != nullptr, "Couldn't create setgs or stats objects\n"))
      return false;
    g_theSettings->setReadErrorCallback(&NvReportPolicyReadError);
    g_theStatistics->setErrorCallback(&NvReportPolicyWriteError);
    g_theNVMAProvider = new (std::nothrow) NVMAProvider();
    if (!Step(6, g_theNVMAProvider != nullptr, "Couldn't create NVMAProvider\n")) return false;
    g_theNVMAProvider->attachSettings(g_theSettings);
    g_theNVMAProvider->attachStatistics(g_theStatistics);
    g_theNVMAProvider->setAlertChannel(&report_init, [] { report_close(); });
    if (!Step(6, g_theNVMAProvider->init(kSourceName, kSourceOid, true), "g_theNVMAProvider->init() failed\n"))
      return false;
    g_theStatistics->readPrevious();
    NVMAProvider* provider = g_theNVMAProvider;
    g_theStatistics->setFlushFailedHook([provider] { provider->Reconnect(); });
    if (!Step(7, g_theStatistics->runHandler(), nullptr)) return false;
    g_theNVMAProvider->setCallback(&OnNvmaSessionMessage);
    QuarantineClientOptions quarantine;
    quarantine.replayThread = false;
    quarantine.settings = g_theSettings;
    if (!Step(8, CreateQuarantineManager(quarantine), "CreateQuarantineManager() failed\n")) return false;
    directory::SetRecipStorageFactory(&CreateServiceRecipStorage);
    if (DebugIsOutputOn()) {
      char name[40];
      std::snprintf(name, sizeof name, "nvavvsi2_%08X_scip.log", g_startTime);
      std::string scipLog = ModuleDirectory() + name;
      NVTRACE(kLibraryModule, TRACE_INFO, 1, "nvcipSetTrace('%s')\n", scipLog.c_str());
      nvcipc::nvcipSetTrace(scipLog.c_str(), 9, 1, 1);
    }
    if (!Step(9, nvcip_startup(*g_theSettings, g_theNVMAProvider->getSession(), &OnContextChanged),
              "rlx_startup() failed\n"))
      return false;
    if (!Step(10, scanclient::ftr_initialize(), "ftr_initialize() failed\n")) return false;
    std::string magic = ModuleDirectory() + scanclient::kTypeDatabaseName;
    if (!scanclient::ftr_updateMagicDatabase(magic.c_str()))
      NVTRACE(kLibraryModule, TRACE_ERROR, 1, "ftr_updateMagicDatabase(%s) Failed\n", magic.c_str());
    return true;
  });
}

void cleanup() {
  // Runs after a failed start too, so each try starts from nothing.
  if (g_stepReached == 0 && !g_started.load()) return;
  NVTRACE(kLibraryModule, TRACE_INFO, 1, "cleanup()\n");
  g_started = false;
  Guard(true, [] {
    if (g_hStopEvent) plat::SetEvent(g_hStopEvent);
    // A handler still in its flush after its stop time runs on: it keeps
    // the statistics and the provider (its session, its reconnect) alive.
    const bool handlerRunsOn = g_theStatistics != nullptr && !g_theStatistics->stopHandler();
    CachedModeCleanup();
    if (g_theNVMAProvider) {
      g_theNVMAProvider->setCallback(nullptr);
      NVMAProvider* provider = g_theNVMAProvider;
      g_theNVMAProvider = nullptr;
      provider->cleanup();
      if (handlerRunsOn)
        KeepForRunningHandler(provider);
      else
        delete provider;
    }
    // The quarantine client reads the settings store: it goes first.
    if (g_stepReached >= 8) {
      directory::SetRecipStorageFactory(nullptr);
      DestroyQuarantineManager();
    }
    delete g_theSettings;
    g_theSettings = nullptr;
    if (handlerRunsOn)
      KeepForRunningHandler(g_theStatistics);
    else
      delete g_theStatistics;
    g_theStatistics = nullptr;
    if (g_stepReached >= 4) report_close();
    if (g_stepReached >= 9) nvcip_cleanup();
    pfInfo_Cleanup();
    if (g_stepReached >= 10) {
      try {
        scanclient::ftr_terminate();
      } catch (...) {
        NVTRACE(kLibraryModule, TRACE_ERROR, 1, "EXCEPTION!!! in ftr_terminate()\n");
      }
    }
    if (g_hStopEvent) {
      plat::CloseHandle(g_hStopEvent);
      g_hStopEvent = nullptr;
    }
    if (g_stepReached >= 3) termLangSupport();
    return true;
  });
  g_stepReached = 0;
  CrashHandlerCleanup();
}

std::string StartupFailureText() {
  std::string text = std::string("Norvane Velmoran") + ", Module: (" + "NVAVSAPI.DLL" + "), " +
                     " Couln't start due to internal error inside startup()";
  if (text.size() > 511) text.resize(511);
  return text;
}

void ReportStartupFailure() {
  std::function<void(const std::string&, const std::string&)> writer;
  {
    std::lock_guard<std::mutex> g(g_hookLock);
    writer = g_eventLogWriter;
  }
  if (writer) {
    writer(kEventSource, StartupFailureText());
    return;
  }
  ::syslog(LOG_DAEMON | LOG_ERR, "%s: %s", kEventSource, StartupFailureText().c_str());
}

namespace {

// One handed-out context less; the last one stops the library.
void ReleaseContextCount() {
  if (g_lInitCounter.fetch_sub(1) == 1) {
    std::lock_guard<std::mutex> g(g_libraryLock);
    cleanup();
  }
}

// VirusScanInit2 past its count: a context for the store, or why not.
HRESULT InitContext(const char*, uint32_t interfaceVersion, vsapi::IVirusScanHost* services, uint32_t vendorSize,
                    char* vendor, uint32_t* version, void** context) {
  DebugReadRegistryConfig(kDebugKey);
  if (interfaceVersion < vsapi::kInterfaceVersion2) {
    NVTRACE(kLibraryModule, TRACE_ERROR, 1, "incorrect interface version!\n");
    return vsapi::VSAPI_E_NOT_STARTED;
  }
  if (!EnsureLibraryStarted()) {
    NVTRACE(kLibraryModule, TRACE_ERROR, 1, "Library isn't initialized!\n");
    UnregisterServer();
    return vsapi::VSAPI_E_NOT_STARTED;
  }
  if (services == nullptr || version == nullptr || context == nullptr) return E_INVALIDARG;
  void* memory = services->Allocate(sizeof(ScanContext));
  if (memory == nullptr) return E_OUTOFMEMORY;
  auto* c = new (memory) ScanContext();
  std::string name;
  uint32_t v = 0;
  ReadVersionAndVendor(v, name);
  c->interfaceVersion = interfaceVersion;
  c->host = services;
  std::snprintf(c->vendor, sizeof c->vendor, "%s", name.c_str());
  c->version = v;
  if (vendorSize != 0 && vendor != nullptr) {
    std::memset(vendor, 0, vendorSize);
    std::snprintf(vendor, vendorSize, "%s", c->vendor);
  }
  NVTRACE(kLibraryModule, TRACE_INFO, 1, "VirusScanInit2: %s '%s'\n", VersionText(v).c_str(), c->vendor);
  *version = v;
  *context = c;
  return S_OK;
}

}  // namespace

HRESULT VirusScanInit2(const char* host, uint32_t interfaceVersion, vsapi::IVirusScanHost* services,
                       uint32_t vendorSize, char* vendor, uint32_t* version, void** context) {
  // Counted from the start, so a VirusScanTerm2 of another context cannot
  // stop the library this call is starting; a refused call takes its count
  // back: only contexts handed out keep the library running.
  g_lInitCounter.fetch_add(1);
  const HRESULT hr = Guard<HRESULT>(E_FAIL, [&]() -> HRESULT {
    return InitContext(host, interfaceVersion, services, vendorSize, vendor, version, context);
  });
  if (hr != S_OK) ReleaseContextCount();
  return hr;
}

void VirusScanTerm2(void* context) {
  // No context was handed out for a null one: nothing to count down.
  if (context == nullptr) {
    NVTRACE(kLibraryModule, TRACE_WARNING, 1, "VirusScanTerm2() without a context\n");
    return;
  }
  Guard(true, [&] {
    auto* c = static_cast<ScanContext*>(context);
    if (vsapi::IVirusScanHost* host = c->host; host != nullptr) {
      c->~ScanContext();
      host->Free(c);
    }
    pfInfo_Cleanup();
    return true;
  });
  ReleaseContextCount();
}

HRESULT VirusScanAndClean2(void* context, vsapi::IVirusScanItem* item, uint32_t* result, uint32_t nameSize,
                           char* name) {
  NVTRACE(kLibraryModule, TRACE_INFO, 3, "VirusScanAndClean2()\n");
  return Guard<HRESULT>(E_FAIL, [&]() -> HRESULT {
    if (!EnsureLibraryStarted()) {
      NVTRACE(kLibraryModule, TRACE_ERROR, 1, "Library isn't initialized!\n");
      UnregisterServer();
      // Not S_OK: the result was never written, so the store must treat the
      // item as not scanned.
      return vsapi::VSAPI_E_NOT_STARTED;
    }
    auto* c = static_cast<ScanContext*>(context);
    if (c == nullptr || item == nullptr || result == nullptr) return E_INVALIDARG;
    *result = vsapi::VIRSCAN_NO_VIRUS;
    char ownName[kVirusNameMax];
    if (name == nullptr || nameSize == 0) {
      name = ownName;
      nameSize = sizeof ownName;
    }
    name[0] = '\0';
    if (IsIt_SMTP_Mailbox(item, c->host)) {
      NVTRACE(kLibraryModule, TRACE_INFO, 3, "SMTP mailbox has been detected : skip...\n");
      return S_OK;
    }
    if (g_theNVMAProvider) g_theNVMAProvider->Reconnect();
    SPropValue* values = nullptr;
    HRESULT hr = item->GetProps(kItemPropCount, kItemPropTags, &values);
    if (FAILED(hr) || values == nullptr) {
      NVTRACE(kLibraryModule, TRACE_ERROR, 1, "pContextIF->GetProps() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      return FAILED(hr) ? hr : E_FAIL;
    }
    struct Release {
      vsapi::IVirusScanHost* host;
      SPropValue* values;
      ~Release() {
        if (host) host->FreePropValues(kItemPropCount, values);
      }
    } release{c->host, values};
    return ScanItem(c, item, values, result, nameSize, name);
  });
}

uint32_t PXS_Context_Changed(void*) {
  return Guard<uint32_t>(0, [] { return ContextChanged(); });
}

void OnPolicyChanged(HNVMAMSG message) {
  LibrarySteps steps;
  OnPolicyChanged(message, steps);
}

NVMASTATUS OnNvmaSessionMessage(HNVMAMSG message) {
  if (NVMAGetMessageID(message) == CHN_POLICY_CHANGED) OnPolicyChanged(message);
  return NVMA_OK;
}

namespace test {
void FailStartupStep(int step) { g_failStep = step; }
void SetEventLogWriter(std::function<void(const std::string&, const std::string&)> writer) {
  std::lock_guard<std::mutex> g(g_hookLock);
  g_eventLogWriter = std::move(writer);
}
void ResetLibrary() {
  std::lock_guard<std::mutex> g(g_libraryLock);
  cleanup();
  g_startFailures = 0;
}
bool LibraryStarted() { return g_started.load(); }
}  // namespace test

}  // namespace velmoran::storescan
