#include "scan-client/manager/scan_manager.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include "foundation/svc/svc.h"
#include "foundation/sync/safe_thread.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "platform/timers/clock.h"
#include "scan-client/channel/nvcipc.h"
#include "scan-client/manager/nvcip_interaction.h"

namespace velmoran::scanclient {

namespace nc = velmoran::nvcipc;

namespace {

constexpr const char* kScanManagerModule = "nvcipmgr";
constexpr size_t kTempDirMax = 290;

// The known scan-error texts, by index of the action table.
struct SrcError {
  const char* text;
  const char* event;
};
constexpr SrcError kSrcErrors[] = {
    {"Scan failed", "seEvtScanFailed\n"},
    {"Scan timeout", "seEvtTimeout\n"},
    {"One of scan engines malfunctions", "seEvtEngineMailfunction\n"},
    {"No scanning engines available", "seEvtNoEngines\n"},
    {"Disassembling failed. Email message format or encoding is invalid", "seEvtDecodingError\n"},
};
constexpr const char* kOtherEvent = "seEvtUnknown\n";

// Process-wide state of the scan client.
struct ClientState {
  std::atomic<bool> libraryInitialized{false};
  std::atomic<uint16_t> applied{0};
  std::atomic<uint16_t> highest{0};
  std::atomic<uint32_t> timeLimitSec{kDefaultResultTimeLimitSec};
  std::mutex lock;  // the two below
  std::string previousTempDir;
  std::array<int32_t, 6> actions = kInitialSrcErrorActions;
};

ClientState& State() {
  static ClientState s;
  return s;
}

bool ScanManagerIsSet(HANDLE event) { return event && plat::WaitForSingle(event, 0) == WAIT_OBJECT_0; }

std::string Trim(const char* text) { return std::string(Trimmed(text ? text : "", TrimSet::SpaceTab)); }

// Lower-case form without blanks, for comparing server lists.
std::string Folded(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

class NVcipMate : public SafeThread {
 public:
  explicit NVcipMate(uint16_t clientType);
  ~NVcipMate() override;

  HRESULT UpdateServers(const char* servers, const char* defaultService, bool mandatoryReset);
  NVcipInteraction* Current();  // with a reference, or null
  // The current interaction once its first connection attempt was made,
  // with a reference and the generation of the list it serves; null when
  // there is none or on stop (`status`).
  NVcipInteraction* Attempted(HANDLE stopEvent, int32_t& generation, HRESULT& status);
  void ClientError(NVcipInteraction* interaction, int32_t code);
  HRESULT ScanContent(SM_CONTEXT_IF* context, HANDLE stopEvent, int32_t* result, std::string* text);
  void SetReportCallback(ReportCallback callback) { m_report = callback; }
  void SetContextChangedCallback(ContextChangedCallback callback) { m_contextChanged = callback; }
  int32_t Generation() const { return m_generation.load(); }

 private:
  static DWORD ThreadBody(SafeThreadStartInfo* info);
  void manager_thread(HANDLE stopEvent);
  static void manager_callback(int event, uint32_t handle, const char* text, void* context);
  void Report(int kind, uint32_t code, const char* server, const char* second);
  HRESULT WaitFirstAttempt(HANDLE stopEvent);

  const uint16_t m_clientType;
  std::atomic<int32_t> m_generation{0};
  std::atomic<uint32_t> m_lastNoServer{0};
  std::atomic<ReportCallback> m_report{nullptr};
  std::atomic<ContextChangedCallback> m_contextChanged{nullptr};
  std::mutex m_lock;  // guards replacing m_current against taking a reference
  std::atomic<NVcipInteraction*> m_current{nullptr};
  HANDLE m_wake = nullptr;     // auto-reset
  HANDLE m_attempt = nullptr;  // manual-reset
};

std::atomic<NVcipMate*> g_NVcipMate{nullptr};

NVcipMate::NVcipMate(uint16_t clientType) : m_clientType(clientType) {
  m_wake = plat::CreateEvent(false, false);
  m_attempt = plat::CreateEvent(true, false);
  nc::nvcipSetCallback(&NVcipMate::manager_callback, this);
  Start("NVcipMate Manager", &NVcipMate::ThreadBody, this);
}

NVcipMate::~NVcipMate() {
  nc::nvcipSetCallback(nullptr, nullptr);
  SignalStop();
  plat::SetEvent(m_wake);
  plat::SetEvent(m_attempt);
  Stop(kManagerStopMs);
  NVcipInteraction* current = m_current.exchange(nullptr);
  if (current) current->Release();
  plat::CloseHandle(m_wake);
  plat::CloseHandle(m_attempt);
  plat::SleepMs(100);
}

DWORD NVcipMate::ThreadBody(SafeThreadStartInfo* info) {
  static_cast<NVcipMate*>(info->lpParam)->manager_thread(info->hStopEvent);
  return 0;
}

NVcipInteraction* NVcipMate::Current() {
  std::lock_guard<std::mutex> g(m_lock);
  NVcipInteraction* p = m_current.load();
  if (p) p->AddRef();
  return p;
}

NVcipInteraction* NVcipMate::Attempted(HANDLE stopEvent, int32_t& generation, HRESULT& status) {
  for (;;) {
    status = WaitFirstAttempt(stopEvent);
    if (FAILED(status)) return nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    // A new list that came after the wait has not been tried yet: wait for it.
    if (!ScanManagerIsSet(m_attempt)) continue;
    generation = m_generation.load();
    NVcipInteraction* p = m_current.load();
    if (p) p->AddRef();
    return p;
  }
}

HRESULT NVcipMate::UpdateServers(const char* servers, const char* defaultService, bool mandatoryReset) {
  if (!servers) return E_INVALIDARG;
  std::string list = Trim(servers);
  std::string service = Trim(defaultService ? defaultService : kDefaultService);
  NVTRACE(kScanManagerModule, TRACE_INFO, 3, "(pszServers:'%s', pszDefService:'%s')\n", list.c_str(), service.c_str());
  NVTRACE(kScanManagerModule, TRACE_INFO, 3, "(bMandatoryReset:%d)\n", mandatoryReset ? 1 : 0);
  NVcipInteraction* old = nullptr;
  {
    std::lock_guard<std::mutex> g(m_lock);
    NVcipInteraction* cur = m_current.load();
    if (!mandatoryReset && cur && Folded(cur->Servers()) == Folded(list) &&
        Folded(cur->DefaultService()) == Folded(service)) {
      NVTRACE(kScanManagerModule, TRACE_INFO, 3, "nothing to do...\n");
      return S_OK;
    }
    auto* fresh = new (std::nothrow) NVcipInteraction(m_clientType, list.c_str(), service.c_str());
    if (!fresh) {
      NVTRACE(kScanManagerModule, TRACE_ERROR, 1, "Failed to create new NVcipInteraction\n");
      return E_UNEXPECTED;
    }
    NVTRACE(kScanManagerModule, TRACE_INFO, 3, "Created new NVcipInteraction: 0x%p\n", static_cast<void*>(fresh));
    plat::ResetEvent(m_attempt);
    old = m_current.exchange(fresh);
    ++m_generation;
  }
  if (old) {
    if (old->IsConnected()) {
      uintptr_t active = 0;
      nc::nvcipGetClientInformation(old->Handle(), nc::NVCIP_INFO_ACTIVE_CONNECTIONS, &active);
      NVTRACE(kScanManagerModule, TRACE_INFO, 3, "Old NVcipInteraction(0x%p) has %u active connections\n",
              static_cast<void*>(old), static_cast<unsigned>(active));
      if (active == 0) {
        NVTRACE(kScanManagerModule, TRACE_INFO, 3,
                "NVcipInteraction->Stop() should be called to reassign transactions..,\n");
        old->Stop();
      }
    }
    // Scans that still hold it finish on it.
    old->Release();
  }
  plat::SetEvent(m_wake);
  return S_OK;
}

HRESULT NVcipMate::WaitFirstAttempt(HANDLE stopEvent) {
  HANDLE handles[2] = {m_attempt, stopEvent};
  DWORD n = stopEvent ? 2 : 1;
  DWORD w = plat::WaitForMultiple(n, handles, false, kFirstAttemptWaitMs);
  if (w == WAIT_OBJECT_0 + 1) return NVCIP_S_SHUTTING_DOWN;
  if (w == WAIT_TIMEOUT) plat::SetEvent(m_attempt);  // later callers do not wait again
  return S_OK;
}

void NVcipMate::manager_thread(HANDLE stopEvent) {
  for (;;) {
    HANDLE handles[2] = {stopEvent, m_wake};
    DWORD w = plat::WaitForMultiple(2, handles, false, kManagerWakeMs);
    if (w == WAIT_OBJECT_0 || ScanManagerIsSet(stopEvent)) {
      NVTRACE(kScanManagerModule, TRACE_INFO, 3, "NVcipMate::manager_thread(): Exiting...\n");
      return;
    }
    int state = SMGetServiceCurrentState(kScanServerService);
    uint64_t up = plat::TickCount64();
    bool started = up >= kSystemStartedMs || state == 4 || state == -1;
    NVTRACE(kScanManagerModule, TRACE_INFO, 4, "NVAVSD state=%d\n", state);
    NVTRACE(kScanManagerModule, TRACE_INFO, 4, "SystemStarted=%d min, bSystemStarted=%d\n",
            static_cast<int>(up / 60000), started ? 1 : 0);
    if (!started) continue;
    NVcipInteraction* current = Current();
    if (!current) {
      plat::SetEvent(m_attempt);
      continue;
    }
    if (current->IsConnected()) {
      current->Release();
      continue;
    }
    int32_t code = 0;
    uint16_t handle = current->Start(stopEvent, &code);
    if (handle != nc::kNoClient && code == 0) {
      NVTRACE(kScanManagerModule, TRACE_INFO, 3, "NVcipMate::manager_thread(): Client 0x%p, handle %d, CONNECTED\n",
              static_cast<void*>(current), handle);
    } else {
      NVTRACE(kScanManagerModule, TRACE_ERROR, 1,
              "NVcipMate::manager_thread(): Client 0x%p, handle %d, CONNECT FAILED with error %d!\n",
              static_cast<void*>(current), handle, code);
    }
    // Only the attempt of the interaction that is still current counts.
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_current.load() == current) plat::SetEvent(m_attempt);
    }
    current->Release();
  }
}

void NVcipMate::Report(int kind, uint32_t code, const char* server, const char* second) {
  ReportCallback callback = m_report.load();
  if (!callback) return;
  try {
    callback(kind, code, server, second);
  } catch (...) {
  }
}

void NVcipMate::manager_callback(int event, uint32_t handle, const char* text, void* context) {
  auto* self = static_cast<NVcipMate*>(context);
  const char* shown = text ? (*text ? text : "(empty)") : "(null)";
  NVTRACE(kScanManagerModule, TRACE_INFO, 4, "manager_callback(event=%d, handle=%u, '%s')\n", event, handle, shown);
  switch (event) {
    case nc::NVCIPC_EVENT_INTERACTION_STARTED:
    case nc::NVCIPC_EVENT_INTERACTION_ABORTED:
    case nc::NVCIPC_EVENT_FAILED_INTERACTION_START: {
      uintptr_t user = 0;
      if (!nc::nvcipGetClientInformation(static_cast<uint16_t>(handle), nc::NVCIP_INFO_USER_CONTEXT, &user)) return;
      if (reinterpret_cast<NVcipInteraction*>(user) != self->m_current.load()) return;
      if (event == nc::NVCIPC_EVENT_INTERACTION_STARTED) {
        self->m_lastNoServer = 0;
        self->Report(kReportConnected, 0, text, nullptr);
      } else if (event == nc::NVCIPC_EVENT_FAILED_INTERACTION_START) {
        self->Report(kReportConnectFailed, nc::NVCIP_E_CONNECT, text, nullptr);
      } else {
        self->Report(kReportScanError, nc::NVCIP_E_ABORTED, text, nullptr);
      }
      return;
    }
    case nc::NVCIPC_EVENT_CONTEXT_CHANGED:
      if (ContextChangedCallback changed = self->m_contextChanged.load()) changed(text ? text : "");
      return;
    case nc::NVCIPC_EVENT_NONE:
    case nc::NVCIPC_EVENT_SCAN_RESULT:
    case nc::NVCIPC_EVENT_TRANSACTION_DROPPED: return;
    default: NVTRACE(kScanManagerModule, TRACE_WARNING, 2, "Unknown event?!?\n"); return;
  }
}

void NVcipMate::ClientError(NVcipInteraction* interaction, int32_t code) {
  if (interaction != m_current.load() || code == 0 || code == kScanFailedCode) return;
  NVTRACE(kScanManagerModule, TRACE_WARNING, 2, "NVcipMate::ClientError(pClient=0x%p,'%s',err=%d)\n",
          static_cast<void*>(interaction), interaction->DisplayName().c_str(), code);
  if (!m_report.load()) return;
  if (code == nc::NVCIP_E_NO_SERVER) {
    // At most one report per half hour while no server can be reached; a
    // connection in between starts the count again.
    uint32_t now = plat::TickCount();
    uint32_t last = m_lastNoServer.load();
    if (last == 0 || now - last > kNoServerReportMs - 1) {
      m_lastNoServer = now == 0 ? 1 : now;
      Report(kReportNoServer, 0, "", "");
    }
    return;
  }
  Report(kReportScanError, static_cast<uint32_t>(code), interaction->DisplayName().c_str(), nullptr);
}

void CountAttempt(NVcipInteraction* interaction, HRESULT status, int32_t result) {
  if (status == NVCIP_S_SHUTTING_DOWN) return;
  interaction->Count(NVcipInteraction::kFilesProcessed);
  interaction->Count(NVcipInteraction::kFilesSent);
  if (FAILED(status)) {
    interaction->Count(NVcipInteraction::kFilesFailed);
    return;
  }
  interaction->Count(NVcipInteraction::kFilesScanned);
  if (result == 2 || result == 3) {
    interaction->Count(NVcipInteraction::kFilesReceived);
    interaction->Count(NVcipInteraction::kFilesDisinfected);
  } else if (result == 1) {
    interaction->Count(NVcipInteraction::kFilesInfected);
  }
}

HRESULT NVcipMate::ScanContent(SM_CONTEXT_IF* context, HANDLE stopEvent, int32_t* result, std::string* text) {
  if (!context || !result) return E_INVALIDARG;
  uint32_t value1 = 0, value2 = 1;
  const char* name = context->GetObjectName();
  const char* first = context->GetLogName();
  const char* second = context->GetContextText();
  uint32_t flags = context->GetScanFlags(&value1, &value2);
  NVcipTransaction transaction;
  transaction.CheckCapabilities(context, stopEvent, name, first, second, flags, value1, value2);
  NVTRACE(kScanManagerModule, TRACE_INFO, 3, "NVcipMate::ScanContent('%s')\n", name && *name ? name : "unknown");

  HRESULT status = S_OK;
  int scanErrors = 0;
  int lastIndex = -1;
  bool finalError = false;
  for (;;) {
    int32_t generation = 0;
    HRESULT w = S_OK;
    NVcipInteraction* interaction = Attempted(stopEvent, generation, w);
    if (FAILED(w)) return w;
    if (!interaction || !interaction->IsConnected()) {
      if (interaction) interaction->Release();
      return NVCIP_S_NOT_CONNECTED;
    }
    transaction.SetClnt(interaction);
    interaction->Release();
    bool noServer = false;
    for (int attempt = 0; attempt < kScanAttempts; ++attempt) {
      status = transaction.ScanContent(result, text);
      if (status != S_OK && ScanManagerIsSet(stopEvent)) status = NVCIP_S_SHUTTING_DOWN;
      CountAttempt(transaction.Interaction(), status, *result);
      if (!FAILED(status) || !IsNvcipStatus(status)) break;
      if (status == NVCIP_S_SCAN_FAILED) {
        lastIndex = GetSrcErrorIndex(text->c_str());
        NVTRACE(kScanManagerModule, TRACE_INFO, 3, "iSrcErrorCode=%d\n", lastIndex);
        if (lastIndex == kSrcErrorEngineMalfunction || lastIndex == kSrcErrorNoEngines ||
            lastIndex == kSrcErrorDecoding) {
          NVTRACE(kScanManagerModule, TRACE_INFO, 3, "iSrcErrorCode does not require 3 scanning attepmts\n");
          finalError = true;
          break;
        }
        ++scanErrors;
      }
      if (m_generation.load() != generation) break;
      ClientError(transaction.Interaction(), NvcipCode(status));
      if (NvcipCode(status) == nc::NVCIP_E_NO_SERVER) {
        noServer = true;
        break;
      }
    }
    if (noServer) {
      status = NVCIP_S_NOT_CONNECTED;
      break;
    }
    // A new server list came while this pass failed: the next pass uses it.
    if (FAILED(status) && IsNvcipStatus(status) && !finalError && m_generation.load() != generation) continue;
    break;
  }
  if (SUCCEEDED(status)) {
    if (!transaction.ServerName().empty()) context->SetInteractionData(transaction.ServerName().c_str());
    return status;
  }
  if (scanErrors >= 2 || finalError) status = NVCIP_S_SCAN_FAILED;
  if (status == NVCIP_S_SCAN_FAILED) return SrcErrorPostprocessing(lastIndex, result, text);
  return status;
}

NVcipMate* Mate() { return g_NVcipMate.load(); }

void SetLibraryParams(uint32_t connectionTimeoutSec, uint32_t reconnectIntervalSec, bool directMode,
                      uint32_t loadSharingMethod, uint64_t sharedMemoryDataSize, const std::string& tempDirectory,
                      bool withReserved) {
  std::vector<nc::NvcipParameter> p = {
      {nc::NVCIP_PARAM_DIRECT_MODE, directMode ? 1u : 0u},
      {nc::NVCIP_PARAM_LOAD_SHARING, loadSharingMethod},
      {nc::NVCIP_PARAM_SHARED_MEMORY_SIZE, static_cast<uintptr_t>(sharedMemoryDataSize)},
  };
  if (withReserved) p.push_back({nc::NVCIP_PARAM_RESERVED, 0});
  p.push_back({nc::NVCIP_PARAM_RECONNECT_INTERVAL, reconnectIntervalSec});
  p.push_back({nc::NVCIP_PARAM_CONNECT_TIMEOUT, connectionTimeoutSec});
  p.push_back({nc::NVCIP_PARAM_SEND_TIMEOUT, connectionTimeoutSec});
  p.push_back({nc::NVCIP_PARAM_RECEIVE_TIMEOUT, connectionTimeoutSec});
  p.push_back({nc::NVCIP_PARAM_TEMP_DIRECTORY, reinterpret_cast<uintptr_t>(tempDirectory.c_str())});
  p.push_back({nc::NVCIP_PARAM_END, 0});
  nc::nvcipSetParameters(p.data());
}

// Steps shared by zbsm_Init and zbsm_Params: the temporary directory, the
// time limit and the library's parameters.
void ApplyParams(uint32_t connectionTimeoutSec, uint32_t reconnectIntervalSec, bool directMode,
                 uint32_t loadSharingMethod, uint64_t sharedMemoryDataSize, const char* tempDirectory,
                 bool withReserved) {
  std::string temp = tempDirectory ? tempDirectory : "";
  CheckTempDirectory(temp);
  State().timeLimitSec = connectionTimeoutSec ? connectionTimeoutSec : kDefaultResultTimeLimitSec;
  SetLibraryParams(connectionTimeoutSec, reconnectIntervalSec, directMode, loadSharingMethod, sharedMemoryDataSize,
                   temp, withReserved);
}

}  // namespace

HRESULT zbsm_Init(const ZBSM_INIT_PARAMS* params) {
  if (!params) return E_INVALIDARG;
  NVTRACE(kScanManagerModule, TRACE_INFO, 3, "id=%d, '%s':'%s', conn.timeout=%d, reconn.interval=%d\n",
          params->clientType, params->servers ? params->servers : "",
          params->defaultService ? params->defaultService : "", static_cast<int>(params->connectionTimeoutSec),
          static_cast<int>(params->reconnectIntervalSec));
  NVTRACE(kScanManagerModule, TRACE_INFO, 3, "bDirectMode=%d LoadSharingMethod=%d, SharedMemoryDataSize=%d\n",
          params->directMode ? 1 : 0, static_cast<int>(params->loadSharingMethod),
          static_cast<int>(params->sharedMemoryDataSize));
  NVTRACE(kScanManagerModule, TRACE_INFO, 3, "lpszTempDir='%s'\n", params->tempDirectory ? params->tempDirectory : "");
  ClientState& s = State();
  if (!s.libraryInitialized) {
    uint16_t applied = 0, highest = 0;
    int32_t rc = nc::nvcipLibraryInit(kRequestedVersion, &applied, &highest);
    if (rc == nc::NVCIP_E_VERSION) {
      NVTRACE(kScanManagerModule, TRACE_WARNING, 2, "NVCIP Highest Version : %d.%d\n", highest >> 8, highest & 0xFF);
      if (highest < kLowestAcceptedVersion) return NvcipStatus(nc::NVCIP_E_VERSION);
      nc::nvcipLibraryTerm();
      rc = nc::nvcipLibraryInit(highest, &applied, &highest);
    }
    if (rc != 0) {
      NVTRACE(kScanManagerModule, TRACE_ERROR, 1, "nvcipLibraryInit() Failed : %d\n", rc);
      return NvcipStatus(rc);
    }
    NVTRACE(kScanManagerModule, TRACE_INFO, 3, "NVCIP Applied Version : %d.%d\n", applied >> 8, applied & 0xFF);
    s.applied = applied;
    s.highest = highest;
    s.libraryInitialized = true;
  }
  ApplyParams(params->connectionTimeoutSec, params->reconnectIntervalSec, params->directMode,
              params->loadSharingMethod, params->sharedMemoryDataSize, params->tempDirectory, true);
  const char* servers = params->servers && *params->servers ? params->servers : kDefaultServers;
  const char* service = params->defaultService && *params->defaultService ? params->defaultService : kDefaultService;
  NVcipMate* mate = Mate();
  if (!mate) {
    mate = new (std::nothrow) NVcipMate(params->clientType);
    if (!mate) return NVCIP_S_NOT_INITIALIZED;
    NVcipMate* expected = nullptr;
    if (!g_NVcipMate.compare_exchange_strong(expected, mate)) {
      delete mate;
      mate = expected;
    }
  }
  mate->SetReportCallback(params->reportCallback);
  mate->SetContextChangedCallback(params->contextChanged);
  return mate->UpdateServers(servers, service, true);
}

HRESULT zbsm_Servers(const char* servers, const char* defaultService, bool mandatoryReset) {
  NVcipMate* mate = Mate();
  if (!mate) return NVCIP_S_NOT_INITIALIZED;
  return mate->UpdateServers(servers && *servers ? servers : kDefaultServers,
                             defaultService && *defaultService ? defaultService : kDefaultService, mandatoryReset);
}

HRESULT zbsm_Params(uint32_t connectionTimeoutSec, uint32_t reconnectIntervalSec, bool directMode,
                    uint32_t loadSharingMethod, uint64_t sharedMemoryDataSize, const char* tempDirectory) {
  if (!State().libraryInitialized) return NVCIP_S_NOT_INITIALIZED;
  ApplyParams(connectionTimeoutSec, reconnectIntervalSec, directMode, loadSharingMethod, sharedMemoryDataSize,
              tempDirectory, false);
  return S_OK;
}

HRESULT zbsm_ScanContent(SM_CONTEXT_IF* context, HANDLE stopEvent, int32_t* result, std::string* text) {
  if (result) *result = 0;
  if (text) text->clear();
  NVcipMate* mate = Mate();
  if (!mate) return NVCIP_S_NOT_INITIALIZED;
  if (!context || !result || !text) return E_INVALIDARG;
  return mate->ScanContent(context, stopEvent, result, text);
}

HRESULT zbsm_ScanContent(SM_CONTEXT_IF* context, HANDLE stopEvent, int32_t* result, char* text, uint32_t size) {
  if (!text || size == 0) return E_INVALIDARG;
  text[0] = '\0';
  std::string out;
  HRESULT hr = zbsm_ScanContent(context, stopEvent, result, &out);
  size_t n = std::min<size_t>(out.size(), size - 1);
  out.copy(text, n);
  text[n] = '\0';
  return hr;
}

uint32_t zbsm_ActiveClnts(HANDLE stopEvent) {
  NVcipMate* mate = Mate();
  if (!mate) return 0;
  int32_t generation = 0;
  HRESULT w = S_OK;
  NVcipInteraction* current = mate->Attempted(stopEvent, generation, w);
  if (!current) return 0;
  uintptr_t active = 0;
  if (!current->IsConnected() ||
      !nc::nvcipGetClientInformation(current->Handle(), nc::NVCIP_INFO_ACTIVE_CONNECTIONS, &active)) {
    active = 0;
  }
  current->Release();
  return static_cast<uint32_t>(active);
}

void zbsm_Destroy() {
  delete g_NVcipMate.exchange(nullptr);
  ClientState& s = State();
  if (s.libraryInitialized.exchange(false)) {
    NVTRACE(kScanManagerModule, TRACE_INFO, 3, "nvcipLibraryTerm() ProcCall...\n");
    int32_t rc;
    try {
      rc = nc::nvcipLibraryTerm();
    } catch (...) {
      rc = nc::NVCIP_E_NOT_INITIALIZED;
    }
    if (rc != 0) NVTRACE(kScanManagerModule, TRACE_ERROR, 1, "nvcipLibraryTerm() Failed : %d\n", rc);
  }
}

void SetSrcErrorActionTable(const std::array<int32_t, 6>& actions) {
  ClientState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.actions = actions;
  NVTRACE(kScanManagerModule, TRACE_INFO, 3, "g_SrcErrorActionTable : %1d %1d %1d %1d %1d (%1d)\n", actions[0],
          actions[1], actions[2], actions[3], actions[4], actions[5]);
}

std::array<int32_t, 6> GetSrcErrorActionTable() {
  ClientState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  return s.actions;
}

int GetSrcErrorIndex(const char* text) {
  if (!text) return -1;
  for (int i = 0; i < static_cast<int>(std::size(kSrcErrors)); ++i) {
    if (strcasecmp(text, kSrcErrors[i].text) == 0) return i;
  }
  return -1;
}

HRESULT SrcErrorPostprocessing(int index, int32_t* result, std::string* text) {
  int row = index >= 0 && index < kSrcErrorOther ? index : kSrcErrorOther;
  NVTRACE(kScanManagerModule, TRACE_INFO, 3, "%s", row < kSrcErrorOther ? kSrcErrors[row].event : kOtherEvent);
  int32_t action = GetSrcErrorActionTable()[static_cast<size_t>(row)];
  switch (action) {
    case kActionRepeatScanning:
      NVTRACE(kScanManagerModule, TRACE_INFO, 3, "-> seActionRepeatScanning\n");
      return NVCIP_S_NOT_CONNECTED;
    case kActionPassThrough:
      // Let through on the administrator's word, but never as clean: the
      // caller sees that the object was not scanned and why.
      NVTRACE(kScanManagerModule, TRACE_INFO, 3, "-> seActionPassThrough\n");
      if (result) *result = result::kPassedUnscanned;
      if (text && text->empty()) *text = row < kSrcErrorOther ? kSrcErrors[row].text : "Scan failed";
      return S_FALSE;
    case kActionQuarantine:
      NVTRACE(kScanManagerModule, TRACE_INFO, 3, "-> seActionQuarantine\n");
      return NVCIP_S_SCAN_FAILED;
    default:
      NVTRACE(kScanManagerModule, TRACE_WARNING, 2, "-> action %d not set or unknown: scan failed\n", action);
      return NVCIP_S_SCAN_FAILED;
  }
}

void CheckTempDirectory(std::string& directory) {
  ClientState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  NVTRACE(kScanManagerModule, TRACE_INFO, 4, "szNewDir = '%s'\n", directory.c_str());
  NVTRACE(kScanManagerModule, TRACE_INFO, 4, "szPrevDir = '%s'\n", s.previousTempDir.c_str());
  auto isDir = [](const std::string& d) {
    struct stat st {};
    if (d.empty()) return false;
    if (::stat(d.c_str(), &st) != 0) {
      NVTRACE(kScanManagerModule, TRACE_WARNING, 2, "GetFileAttributes(%s) Failed : %d\n", d.c_str(), errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      NVTRACE(kScanManagerModule, TRACE_WARNING, 2, "!FILE_ATTRIBUTE_DIRECTORY\n");
      return false;
    }
    return true;
  };
  if (isDir(directory)) {
    if (directory.size() <= kTempDirMax) s.previousTempDir = directory;
    return;
  }
  NVTRACE(kScanManagerModule, TRACE_WARNING, 2, "Bad Temp Dir. : '%s'\n", directory.c_str());
  if (isDir(s.previousTempDir)) {
    directory = s.previousTempDir;
    return;
  }
  NVTRACE(kScanManagerModule, TRACE_WARNING, 2, "Bad Prev Dir. : '%s'\n", s.previousTempDir.c_str());
  std::error_code ec;
  std::string system = std::filesystem::temp_directory_path(ec).string();
  directory = !ec && isDir(system) ? system : std::string();
}

uint16_t AppliedVersion() { return State().applied.load(); }
uint32_t ResultTimeLimitSec() { return State().timeLimitSec.load(); }

namespace test {
std::array<uint32_t, 8> Counters() {
  std::array<uint32_t, 8> out{};
  NVcipMate* mate = Mate();
  if (!mate) return out;
  NVcipInteraction* current = mate->Current();
  if (!current) return out;
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = current->Counted(static_cast<NVcipInteraction::Counter>(i));
  current->Release();
  return out;
}
int32_t Generation() {
  NVcipMate* mate = Mate();
  return mate ? mate->Generation() : 0;
}
}  // namespace test

}  // namespace velmoran::scanclient
