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
#include <functional>
#include <memory>

#include "foundation/agent/nvma_provider.h"
#include "foundation/alerts/alerts.h"
#include "foundation/program/agent_provider_part.h"
#include "foundation/program/alert_channel_part.h"
#include "foundation/program/host_parts.h"
#include "foundation/program/language_part.h"
#include "foundation/program/settings_store_part.h"
#include "foundation/text/loaded_texts.h"
#include "foundation/trace/trace.h"
#include "platform/named/named.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/quarantine_client_part.h"
#include "quarantine-client/work/work_file.h"
#include "scan-client/filetype/file_types_part.h"
#include "scan-client/filetype/ftr.h"
#include "scan-client/manager/nvcip_startup.h"
#include "scan-client/manager/scan_client_part.h"
#include "smtp-sink/message/guard.h"
#include "smtp-sink/settings/settings.h"
#include "smtp-sink/sink/alerts.h"
#include "smtp-sink/sink/policy_change.h"
#include "smtp-sink/sink/statistics.h"
#include "standins/cfilt/cfiltlib.h"

namespace velmoran::smtpsink {

using quarantine::ProcessWorkFolderHold;

namespace {

constexpr const char* kSinkModuleModule = kTraceModule;
constexpr const char kEventSource[] = "NVAVAG4MSE";

std::string ModuleDirectory() { return plat::mod::ModuleDirectory(Library().module()); }

std::string LogName(const char* suffix) {
  char name[64];
  std::snprintf(name, sizeof name, "nvsmtphk_%08X%s", Library().loadTime(), suffix);
  return name;
}

// A part's failed step: traces `failure` and answers false.
bool Failed(const char* failure) {
  NVTRACE(kSinkModuleModule, TRACE_ERROR, 1, "%s", failure);
  return false;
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

// Language support and the localised texts, after the content filter's
// delay loading. (The CRC table is built on first use; the cryptographic
// provider is never used and left out; delay loading has nothing to do: the
// libraries are linked in.)
class LanguagePart : public program::LanguagePart {
 public:
  LanguagePart()
      : program::LanguagePart(
            {.traceModule = kSinkModuleModule, .productOid = kSourceOid, .texts = kServiceTextRanges}) {}
  bool start() override {
    (void)ContentFiltering_DelayLoadInitialize();
    return program::LanguagePart::start();
  }
};

// The settings store and the statistics, whose handler runs from the start
// (deleting the statistics ends it).
class SettingsPart : public program::SettingsStorePart<CSettings, CStatistics> {
 public:
  SettingsPart()
      : SettingsStorePart({.partName = "settings and statistics",
                           .traceModule = kSinkModuleModule,
                           .read = [](CSettings* settings) { return settings->read(); },
                           .made =
                               [this] {
                                 (void)statistics()->runHandler();
                                 return true;
                               }}) {}
  // The sink's reaction to policy changes (policy_change.h).
  std::vector<program::PolicyOid> policyOids() const override { return program::DeclaredOids(kPolicyTable); }
  void policyChanged(const std::vector<std::string>& oids) override { ReactToPolicyChange(oids); }
};

// The management agent's provider: it hands its connection to the settings,
// the statistics and the alert channel, and its messages to the policy
// change. The statistics handler flushes through the provider's connection:
// it ends first.
class ProviderPart : public program::AgentProviderPart {
 public:
  explicit ProviderPart(SettingsPart& settings) : program::AgentProviderPart(Options(settings)), m_settings(settings) {}
  void stop() override {
    if (CStatistics* statistics = m_settings.statistics()) statistics->stopHandler();
    program::AgentProviderPart::stop();
  }

 private:
  static program::AgentProviderOptions Options(SettingsPart& part) {
    return {.traceModule = kSinkModuleModule,
            .sourceName = kSourceName,
            .sourceOid = kSourceOid,
            .templateOid = true,
            .attach = [&part](NVMAProvider& made) { part.attach(made); },
            .connected =
                [&part](NVMAProvider& made) {
                  made.setCallback(&OnNvmaSessionMessage);
                  part.statistics()->initVariables();
                },
            // Its destructor ends the session.
            .cleanupAtStop = false};
  }
  SettingsPart& m_settings;
};

// The process's quarantine client (whole messages, no replay thread: what
// it spooled it replays itself once the manager is back) and the hold of the
// sink's work folder.
class QuarantinePart : public quarantine::QuarantineClientPart {
 public:
  explicit QuarantinePart(SettingsPart& settings)
      : QuarantineClientPart({.client = {.replayThread = false, .wholeMails = true, .promptReplay = true},
                              .settings = [&settings] { return &settings.settings()->general(); },
                              .required = true}) {}
  bool start() override {
    if (!QuarantineClientPart::start()) return false;
    UpdateQuarantineDirectory(false);
    HoldWorkFolder();
    return true;
  }
  void stop() override {
    QuarantineClientPart::stop();
    ProcessWorkFolderHold().Release();
  }
};

// The thread that follows the protection service's stop event.
class WatcherPart : public program::Part {
 public:
  WatcherPart() : Part("agent watcher") {}
  bool start() override {
    SafeThread* made = new (std::nothrow) SafeThread();
    if (made == nullptr) return Failed("Couldn't create g_agentWatcher\n");
    if (!made->Start("agentWatcherThread", &agentWatcherThread, nullptr)) {
      delete made;
      return Failed("Couldn't start agentWatcherThread\n");
    }
    watcher = made;
    return true;
  }
  void stop() override {
    if (SafeThread* made = watcher.exchange(nullptr)) {
      made->Stop(100);
      delete made;
    }
  }
  std::atomic<SafeThread*> watcher{nullptr};
};

// The scan client from the settings store and the agent's error actions,
// with its own trace beside the module's.
class ScanClientPart : public scanclient::ScanClientPart {
 public:
  ScanClientPart(SettingsPart& settings, ProviderPart& provider)
      : scanclient::ScanClientPart({.traceModule = kSinkModuleModule,
                                    .traceFile = [] { return ModuleDirectory() + LogName("_scip.log"); },
                                    .start =
                                        [&settings, &provider] {
                                          scanclient::ScanClientSettings scan;
                                          scanclient::ReadScanClientSettings(settings.settings()->general(),
                                                                             provider.provider()->getSession(), scan);
                                          return scanclient::nvcip_startup(scan);
                                        },
                                    .stop = [] { scanclient::nvcip_shutdown(); }}) {}
};

// Last in the list, so its stop comes first: the watcher is told to end and
// the stop event is set, so that messages arriving meanwhile are deferred.
class StopSignalPart : public program::Part {
 public:
  StopSignalPart(program::StopEventPart& event, WatcherPart& watcher)
      : Part("stop signal"), m_event(event), m_watcher(watcher) {}
  void stop() override {
    if (SafeThread* watcher = m_watcher.watcher.load()) watcher->SignalStop();
    m_event.signal();
  }

 private:
  program::StopEventPart& m_event;
  WatcherPart& m_watcher;
};

}  // namespace

struct SinkLibrary::Parts {
  explicit Parts(const plat::mod::HMODULE& module) : crash(module, kDebugKey) {}

  program::CrashHandlerPart crash;
  program::StopEventPart stopEvent{kSinkModuleModule};
  LanguagePart language;
  // The alert channel (its agent connection comes with the provider).
  program::AlertChannelPart alerts{{.partName = "alerts",
                                    .traceModule = kSinkModuleModule,
                                    .sourceName = kSourceName,
                                    .sourceOid = kSourceOid,
                                    .failureTrace = "failed initialize reporting\n"}};
  SettingsPart settings;
  ProviderPart provider{settings};
  QuarantinePart quarantine{settings};
  WatcherPart watcher;
  ScanClientPart scanClient{settings, provider};
  // The type database beside the module.
  scanclient::FileTypesPart fileTypes{kSinkModuleModule,
                                      [] { return ModuleDirectory() + scanclient::kTypeDatabaseName; }};
  StopSignalPart stopSignal{stopEvent, watcher};
  program::LazyStart lazy{{&crash, &stopEvent, &language, &alerts, &settings, &provider, &quarantine, &watcher,
                           &scanClient, &fileTypes, &stopSignal},
                          Options()};

  static program::LazyStartOptions Options() {
    program::LazyStartOptions o;
    o.traceModule = kSinkModuleModule;
    o.firstBackoffMs = kStartupRetryFirstMs;
    o.maxBackoffMs = kStartupRetryMaxMs;
    o.startFrame = [](const std::function<bool()>& start) {
      NVTRACE(kSinkModuleModule, TRACE_INFO, 1, "startup()\n");
      bool ok = false;
      Guarded([&] { ok = start(); });
      return ok;
    };
    o.stopFrame = [](const std::function<void()>& stop) {
      NVTRACE(kSinkModuleModule, TRACE_INFO, 1, "cleanup()\n");
      Guarded(stop);
    };
    // Raised before the undo closes the alert channel.
    o.failed = [](int failures) { report_event(alerts::kStartupFailed, std::to_string(failures)); };
    o.undone = [](int) { ReportStartupFailure(); };
    return o;
  }
};

SinkLibrary::SinkLibrary() : m_parts(std::make_unique<Parts>(m_module)) {}
SinkLibrary::~SinkLibrary() = default;

void SinkLibrary::attach(plat::mod::HMODULE module) {
  m_module = module;
  m_loadTime = static_cast<uint32_t>(plat::WallSeconds());
}

bool SinkLibrary::startUp() { return m_parts->lazy.ensureStarted(); }
void SinkLibrary::holdSink() { m_parts->lazy.hold(); }
void SinkLibrary::releaseSink() { m_parts->lazy.release(); }
int32_t SinkLibrary::sinkInstances() const { return m_parts->lazy.uses(); }
void SinkLibrary::stop() { m_parts->lazy.stop(); }
bool SinkLibrary::initialized() const { return m_parts->lazy.started(); }
int SinkLibrary::startupFailures() const { return m_parts->lazy.failures(); }
CSettings* SinkLibrary::settings() const { return m_parts->settings.settings(); }
CStatistics* SinkLibrary::statistics() const { return m_parts->settings.statistics(); }
NVMAProvider* SinkLibrary::provider() const { return m_parts->provider.provider(); }
plat::Handle SinkLibrary::stopEvent() const { return m_parts->stopEvent.event(); }
SafeThread* SinkLibrary::agentWatcher() const { return m_parts->watcher.watcher.load(); }
program::LazyStart& SinkLibrary::lazyStart() { return m_parts->lazy; }

SinkLibrary& Library() {
  // Never destroyed: the unload stops the parts, and threads of the host may
  // still ask for the object until the process ends.
  static SinkLibrary* library = new SinkLibrary();
  return *library;
}

namespace test {
void FailStartupPart(const std::string& part) { program::test::FailPart(Library().lazyStart(), part); }
void ResetStartupFailures() { program::test::ForgetFailures(Library().lazyStart()); }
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
  Library().attach(module);
  SetSeExceptionReporter(&ReportSEExceptionNoContext);
  IdentifyHostProcess(module, kTraceConfigFile);
  NVTRACE(kSinkModuleModule, TRACE_INFO, 1, "DllMain(hDllInstance=0x%08X, dwReason=%s)\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(module)), "DLL_PROCESS_ATTACH");
}

void ModuleDetach() {
  NVTRACE(kSinkModuleModule, TRACE_INFO, 1, "DllMain(hDllInstance=0x%08X, dwReason=%s)\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(Library().module())), "DLL_PROCESS_DETACH");
  Library().stop();
}

bool start_up() { return Library().startUp(); }

bool IsServiceDown() {
  plat::Handle stop = Library().stopEvent();
  return stop == nullptr || plat::WaitForSingle(stop, 0) == WAIT_OBJECT_0;
}

DWORD agentWatcherThread(SafeThreadStartInfo* info) {
  // The stop event outlives this thread: the watcher stops before it closes.
  const auto stopEvent = [] { return Library().stopEvent(); };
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
        if (plat::Handle stop = stopEvent()) plat::ResetEvent(stop);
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
        if (plat::Handle stop = stopEvent()) plat::SetEvent(stop);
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
  if (plat::Handle stop = stopEvent()) plat::SetEvent(stop);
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
