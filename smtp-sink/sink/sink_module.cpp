#include "smtp-sink/sink/sink_module.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "foundation/agent/nvma_provider.h"
#include "foundation/alerts/alerts.h"
#include "foundation/text/lang.h"
#include "foundation/text/loaded_texts.h"
#include "foundation/trace/trace.h"
#include "platform/named/named.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/work/work_file.h"
#include "scan-client/channel/nvcipc.h"
#include "scan-client/filetype/ftr.h"
#include "scan-client/manager/nvcip_startup.h"
#include "smtp-sink/message/guard.h"
#include "smtp-sink/settings/settings.h"
#include "smtp-sink/sink/alerts.h"
#include "smtp-sink/sink/policy_change.h"
#include "smtp-sink/sink/statistics.h"
#include "standins/cfilt/cfiltlib.h"

namespace velmoran::smtpsink {

using quarantine::ProcessWorkFolderHold;

plat::mod::HMODULE g_hModule = nullptr;
uint32_t g_loadTime = 0;
std::mutex g_startupLock;
std::atomic<bool> g_libraryInitialized{false};
int g_startupFailures = 0;
std::atomic<plat::Handle> g_hStopEvent{nullptr};
CSettings* g_theSettings = nullptr;
NVMAProvider* g_theNVMAProvider = nullptr;
SafeThread* g_agentWatcher = nullptr;
std::atomic<int32_t> g_sinkInstances{0};

namespace {

constexpr const char* kSinkModuleModule = kTraceModule;
constexpr const char kEventSource[] = "NVAVAG4MSE";
// Start attempts are not made before this tick (the back-off); under
// g_startupLock.
uint64_t g_nextAttemptTick = 0;
std::atomic<int> g_failStep{0};
// The last step of startup that succeeded: cleanup undoes only those.
int g_stepReached = 0;

std::string ModuleDirectory() {
  std::string path = plat::mod::ModuleFileName(g_hModule);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string LogName(const char* suffix) {
  char name[64];
  std::snprintf(name, sizeof name, "nvsmtphk_%08X%s", g_loadTime, suffix);
  return name;
}

// A step of startup: false ends the start (after `failure` is traced when
// it has a text). The seam of the tests makes a chosen step fail.
bool Step(int number, bool ok, const char* failure) {
  if (g_failStep.load() == number) ok = false;
  if (!ok && failure != nullptr) NVTRACE(kSinkModuleModule, TRACE_ERROR, 1, "%s", failure);
  if (ok) g_stepReached = number;
  return ok;
}

uint32_t BackoffMs(int failures) {
  uint64_t ms = kStartupRetryFirstMs;
  for (int i = 1; i < failures && ms < kStartupRetryMaxMs; ++i) ms *= 2;
  return static_cast<uint32_t>(ms < kStartupRetryMaxMs ? ms : kStartupRetryMaxMs);
}

// Reads up to `size` bytes at `address` of this process without faulting.
bool ReadMemory(const void* address, void* out, size_t size) {
  iovec local{out, size};
  iovec remote{const_cast<void*>(address), size};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

void AppendF(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendF(std::string& text, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) text.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

// Holds the sink's work folder while the module runs and, when no other
// host holds it, deletes the work files that hosts which ended before
// handing them on left there. Start-up runs before any message of this
// process, so none of the files is in use here.
void HoldWorkFolder() {
  CQarantManagerGuard guard;
  std::string workingDir;
  if (!guard || FAILED(guard->getWorkFileDirectory(workingDir))) return;
  if (const size_t removed = ProcessWorkFolderHold().Take(workingDir, true))
    NVTRACE(kSinkModuleModule, TRACE_WARNING, 1, "Removed %zu work files left by a host that ended\n", removed);
}

}  // namespace

namespace test {
void FailStartupStep(int step) { g_failStep = step; }
void ResetStartupFailures() {
  std::lock_guard<std::mutex> lock(g_startupLock);
  g_startupFailures = 0;
  g_nextAttemptTick = 0;
}
}  // namespace test

void IdentifyHostProcess(plat::mod::HMODULE module, const char* configFile) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  std::string base = exe.stem().string();
  if (!plat::IEquals(base, "inetinfo") && !plat::IEquals(base, "regsvr32")) return;
  std::string dir = ModuleDirectory();
  if (!dir.empty()) DebugSetModuleDirectory(dir);
  (void)module;
  DebugSetOptions(TRACE_ERROR | TRACE_WARNING | TRACE_INFO, 16, true, true);
  DebugSetLogFile(LogName(".log").c_str(), "wt");
  DebugReadRegistryConfig(kDebugKey);
  if (std::filesystem::exists(dir + configFile, ec)) DebugReadConfigFile(configFile);
  NVTRACE(kSinkModuleModule, TRACE_INFO, 1, "current process is : %s%s\n", base.c_str(),
          exe.extension().string().c_str());
}

void ModuleAttach(plat::mod::HMODULE module) {
  g_hModule = module;
  g_loadTime = static_cast<uint32_t>(plat::WallSeconds());
  g_libraryInitialized = false;
  g_startupFailures = 0;
  SetSeExceptionReporter(&ReportSEExceptionNoContext);
  IdentifyHostProcess(module, kTraceConfigFile);
  NVTRACE(kSinkModuleModule, TRACE_INFO, 1, "DllMain(hDllInstance=0x%08X, dwReason=%s)\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(module)), "DLL_PROCESS_ATTACH");
}

void ModuleDetach() {
  NVTRACE(kSinkModuleModule, TRACE_INFO, 1, "DllMain(hDllInstance=0x%08X, dwReason=%s)\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(g_hModule)), "DLL_PROCESS_DETACH");
  std::lock_guard<std::mutex> lock(g_startupLock);
  if (g_libraryInitialized) cleanup();
  g_libraryInitialized = false;
}

bool start_up() {
  std::lock_guard<std::mutex> lock(g_startupLock);
  if (g_libraryInitialized) return true;
  NVTRACE(kSinkModuleModule, TRACE_WARNING, 1, "Library isn't initialized!\n");
  if (g_startupFailures > 0 && plat::TickCount64() < g_nextAttemptTick) return false;
  if (startup()) {
    NVTRACE(kSinkModuleModule, TRACE_INFO, 1, "Library was initialized successfully!\n");
    g_libraryInitialized = true;
    return true;
  }
  NVTRACE(kSinkModuleModule, TRACE_ERROR, 1, "Fatal error: Couldn't start up\n");
  ++g_startupFailures;
  g_nextAttemptTick = plat::TickCount64() + BackoffMs(g_startupFailures);
  // Raised before cleanup closes the alert channel.
  report_event(alerts::kStartupFailed, std::to_string(g_startupFailures));
  cleanup();
  ReportStartupFailure();
  return false;
}

bool startup() {
  NVTRACE(kSinkModuleModule, TRACE_INFO, 1, "startup()\n");
  bool ok = false;
  Guarded([&] {
    ok = [] {
      CrashHandlerInit(g_hModule, kDebugKey);
      if (!Step(1, true, nullptr)) return false;
      plat::Handle stop = plat::CreateEvent(true, false);
      g_hStopEvent = stop;
      if (!Step(2, stop != nullptr, nullptr)) {
        NVTRACE(kSinkModuleModule, TRACE_ERROR, 1, "CreateEvent(g_hStopEvent) failed with error 0x%08X\n",
                static_cast<unsigned>(plat::GetLastError()));
        return false;
      }
      // Step 3, the CRC table, is built on first use; step 4, the
      // cryptographic provider, is never used and left out; step 5, delay
      // loading, has nothing to do: the libraries are linked in.
      (void)ContentFiltering_DelayLoadInitialize();
      if (!Step(7, initLangSupport(), "Failed initializing localization support\n")) return false;
      setUserLanguage(kSourceOid, "eng");
      if (!Step(9, NvLoadLocalisedTexts(kServiceTextRanges), "init_global_strings() Failed\n")) return false;
      if (!Step(10, report_init(nullptr, kSourceName, kSourceOid), "failed initialize reporting\n")) return false;
      g_theSettings = new (std::nothrow) CSettings(nullptr);
      g_theStatistics = new (std::nothrow) CStatistics(nullptr);
      if (!Step(11, g_theSettings != nullptr && g_theStatistics != nullptr, "Couldn't create setgs or stats objects\n"))
        return false;
      g_theSettings->SetReadErrorCallback(&NvReportPolicyReadError);
      g_theStatistics->setErrorCallback(&NvReportPolicyWriteError);
      (void)g_theStatistics->runHandler();
      g_theNVMAProvider = new (std::nothrow) NVMAProvider();
      if (!Step(14, g_theNVMAProvider != nullptr, "Couldn't create NVMAProvider\n")) return false;
      CSettings* settings = g_theSettings;
      g_theNVMAProvider->attachSettings([settings](NvmaConnection* c) { settings->setSession(c); },
                                        [settings] { return settings->read(); }, [settings] { settings->dump(); });
      g_theNVMAProvider->attachStatistics(g_theStatistics);
      g_theNVMAProvider->setAlertChannel(&report_init, [] { report_close(); });
      if (!Step(15, g_theNVMAProvider->init(kSourceName, kSourceOid, true), "g_theNVMAProvider->init() failed\n"))
        return false;
      g_theNVMAProvider->setCallback(&OnNvmaSessionMessage);
      g_theStatistics->initVariables();
      QuarantineClientOptions quarantine;
      quarantine.replayThread = false;
      quarantine.wholeMails = true;
      quarantine.settings = g_theSettings;
      if (!Step(17, CreateQuarantineManager(quarantine), nullptr)) return false;
      UpdateQuarantineDirectory(false);
      HoldWorkFolder();
      g_agentWatcher = new (std::nothrow) SafeThread();
      if (!Step(18, g_agentWatcher != nullptr, "Couldn't create g_agentWatcher\n")) return false;
      if (!Step(18, g_agentWatcher->Start("agentWatcherThread", &agentWatcherThread, nullptr),
                "Couldn't start agentWatcherThread\n"))
        return false;
      if (DebugIsOutputOn()) {
        std::string scipLog = ModuleDirectory() + LogName("_scip.log");
        NVTRACE(kSinkModuleModule, TRACE_INFO, 1, "nvcipSetTrace('%s')\n", scipLog.c_str());
        nvcipc::nvcipSetTrace(scipLog.c_str(), 9, 1, 1);
      }
      scanclient::ScanClientSettings scan;
      scanclient::ReadScanClientSettings(*g_theSettings, g_theNVMAProvider->getSession(), scan);
      if (!Step(20, scanclient::nvcip_startup(scan), "nvcip_startup() failed\n")) return false;
      if (!Step(22, scanclient::ftr_initialize(), "ftr_initialize() failed\n")) return false;
      std::string magic = ModuleDirectory() + scanclient::kTypeDatabaseName;
      if (!scanclient::ftr_updateMagicDatabase(magic.c_str()))
        NVTRACE(kSinkModuleModule, TRACE_ERROR, 1, "ftr_updateMagicDatabase(%s) Failed\n", magic.c_str());
      return true;
    }();
  });
  return ok;
}

void cleanup() {
  NVTRACE(kSinkModuleModule, TRACE_INFO, 1, "cleanup()\n");
  Guarded([] {
    if (g_agentWatcher != nullptr) g_agentWatcher->SignalStop();
    if (plat::Handle stop = g_hStopEvent.load()) plat::SetEvent(stop);
    g_libraryInitialized = false;
    if (g_stepReached >= 17) DestroyQuarantineManager();
    ProcessWorkFolderHold().Release();
    if (g_theStatistics != nullptr) g_theStatistics->stopHandler();
    if (g_stepReached >= 20) scanclient::nvcip_shutdown();
    if (g_theNVMAProvider != nullptr) {
      NVMAProvider* provider = g_theNVMAProvider;
      g_theNVMAProvider = nullptr;
      delete provider;
    }
    delete g_theSettings;
    g_theSettings = nullptr;
    delete g_theStatistics;
    g_theStatistics = nullptr;
    if (g_stepReached >= 10) report_close();
    if (g_stepReached >= 22) scanclient::ftr_terminate();
    if (g_agentWatcher != nullptr) {
      g_agentWatcher->Stop(100);
      delete g_agentWatcher;
      g_agentWatcher = nullptr;
    }
    if (plat::Handle stop = g_hStopEvent.exchange(nullptr)) plat::CloseHandle(stop);
    if (g_stepReached >= 7) termLangSupport();
    g_stepReached = 0;
  });
  CrashHandlerCleanup();
}

void OnLastSinkReleased() {
  std::lock_guard<std::mutex> lock(g_startupLock);
  if (g_libraryInitialized) cleanup();
  g_libraryInitialized = false;
}

bool IsServiceDown() {
  plat::Handle stop = g_hStopEvent.load();
  return stop == nullptr || plat::WaitForSingle(stop, 0) == WAIT_OBJECT_0;
}

DWORD agentWatcherThread(SafeThreadStartInfo* info) {
  plat::Handle agentEvent = nullptr;
  bool agentDown = false;
  bool justClosed = false;
  while (plat::WaitForSingle(info->hStopEvent, 0) != WAIT_OBJECT_0) {
    if (!justClosed) {
      if (agentEvent == nullptr) {
        agentEvent = plat::OpenNamedEvent(kServiceStopEventName);
        if (agentEvent != nullptr) {
          DebugReadRegistryConfig(kDebugKey);
          NVTRACE(kSinkModuleModule, TRACE_INFO, 1, "NVAVAMSE_SYNC_STOPEVENT_NAME WAS FOUNDED!\n");
        }
      }
      if (agentEvent != nullptr && agentDown && plat::WaitForSingle(agentEvent, 0) != WAIT_OBJECT_0) {
        if (plat::Handle stop = g_hStopEvent.load()) plat::ResetEvent(stop);
        agentDown = false;
        DebugReadRegistryConfig(kDebugKey);
        NVTRACE(kSinkModuleModule, TRACE_INFO, 1, "g_hStopEvent IS RESETED (Agent is UP)!\n");
      }
    }
    plat::Handle handles[2] = {info->hStopEvent, agentEvent};
    DWORD count = agentEvent != nullptr ? 2 : 1;
    DWORD which = plat::WaitForMultiple(count, handles, false, agentEvent != nullptr ? INFINITE : kWatcherPollMs);
    justClosed = false;
    if (which == WAIT_OBJECT_0 + 1 && plat::WaitForSingle(info->hStopEvent, 0) != WAIT_OBJECT_0) {
      if (!agentDown) {
        if (plat::Handle stop = g_hStopEvent.load()) plat::SetEvent(stop);
        agentDown = true;
        NVTRACE(kSinkModuleModule, TRACE_INFO, 1, "g_hStopEvent IS SET (Agent is DOWN)!\n");
        DebugReadRegistryConfig(kDebugKey);
      }
      plat::CloseHandle(agentEvent);
      agentEvent = nullptr;
      justClosed = true;
    }
  }
  if (agentEvent != nullptr) plat::CloseHandle(agentEvent);
  if (plat::Handle stop = g_hStopEvent.load()) plat::SetEvent(stop);
  return 0;
}

void ReportSEException(const SE_Exception& e, const char* place) {
  std::string text = "NVSMTPHK";
  if (place != nullptr && *place != '\0') text += std::string(" ") + place;
  text += e.getDescription();
  report_event(alerts::kStructuredException, text);
  NVTRACE(kSinkModuleModule, TRACE_ERROR, 1, "Caught SE_Exception at '%s'. %s\n", place != nullptr ? place : "",
          e.getDescription().c_str());
}

void ReportSEExceptionNoContext(const SE_Exception& e) { ReportSEException(e, nullptr); }

std::string StartupFailureText() {
  return std::string("Norvane Velmoran") + ", Module: (" + "NVSMTPHK.DLL" + "), " +
         " Couln't start due to internal error inside startup()";
}

void ReportStartupFailure() {
  // The host owns the process's syslog identity; the entry names its source.
  ::syslog(LOG_DAEMON | LOG_ERR, "%s: %s", kEventSource, StartupFailureText().c_str());
}

void DumpCallStack(const void* address, const void* frame, std::string& text, size_t capacity) {
  if (frame == nullptr || text.size() + 128 >= capacity) return;
  text += "Call stack:\nAddress   Frame     Logical Addr               Module\n";
  std::string ownDir = ModuleDirectory();
  auto pc = reinterpret_cast<uintptr_t>(address);
  auto fp = reinterpret_cast<uintptr_t>(frame);
  uintptr_t words[2];
  while (ReadMemory(reinterpret_cast<const void*>(fp), words, sizeof words)) {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<const void*>(pc), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        info.dli_fbase == nullptr || map == nullptr)
      break;
    auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(base);
    const auto* ph = reinterpret_cast<const ElfW(Phdr)*>(base + eh->e_phoff);
    unsigned section = 0, n = 0;
    uintptr_t offset = 0;
    for (unsigned i = 0; i < eh->e_phnum && section == 0; ++i) {
      if (ph[i].p_type != PT_LOAD) continue;
      ++n;
      uintptr_t start = map->l_addr + ph[i].p_vaddr;
      if (pc >= start && pc - start < ph[i].p_memsz) {
        section = n;
        offset = pc - start;
      }
    }
    if (section == 0) break;
    std::string path =
        map->l_name != nullptr && map->l_name[0] != '\0' ? map->l_name : plat::mod::ModuleFileName(nullptr);
    if (!ownDir.empty() && path.compare(0, ownDir.size(), ownDir) == 0) path.erase(0, ownDir.size());
    if (text.size() + path.size() + 128 >= capacity) break;
    AppendF(text, "%08" PRIXPTR "  %08" PRIXPTR "  %03X:%08" PRIXPTR "(rva:%08" PRIXPTR ") %s\n", pc, fp, section,
            offset, pc - base, path.c_str());
    uint8_t code[8];
    if (ReadMemory(reinterpret_cast<const void*>(pc), code, sizeof code))
      AppendF(text, "Code: %02X %02X %02X %02X %02X %02X %02X %02X\n", code[0], code[1], code[2], code[3], code[4],
              code[5], code[6], code[7]);
    uintptr_t next = words[0];
    pc = words[1];
    if (next % sizeof(uintptr_t) != 0 || next <= fp) break;
    fp = next;
  }
}

}  // namespace velmoran::smtpsink
