#include "foundation/agent/nvma_provider.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/alerts/alerts.h"
#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/policy/scan_server_oids.h"
#include "foundation/svc/svc.h"
#include "foundation/text/errortext.h"
#include "foundation/text/lang.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "platform/bytes.h"
#include "platform/timers/clock.h"

namespace {

constexpr const char* kModule = "";
constexpr int kServicePolls = 5;
constexpr uint32_t kServicePollMs = 2000;
constexpr int kMainAttempts = 3;
constexpr uint32_t kAttemptPauseMs = 1000;
constexpr int kCheckInTries = 10;
constexpr uint32_t kCheckInPauseMs = 200;
constexpr int kVchTries = 3;
constexpr uint32_t kVchTimeoutMs = 2000;
constexpr int kPumpWaitSteps = 60;
constexpr uint32_t kPumpWaitStepMs = 1000;
constexpr size_t kAlertErrorChars = 250;

std::atomic<uint32_t> g_oidNumber{0x55AA55AAu};

// The subscription pattern of a policy subtree.
std::string Subtree(const char* oid) { return std::string(oid) + ".*"; }

unsigned Low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// The first `chars` characters of a UTF-8 text.
std::string CutChars(const std::string& text, size_t chars) {
  size_t n = 0, i = 0;
  while (i < text.size() && n < chars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++n;
  }
  return text.substr(0, i);
}

void ReportPolicyError(const char* oid, int32_t error, bool write) {
  const char* text = oid ? oid : "";
  if (write)
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed writing %s with error: %d\n", text, error);
  else
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed reading %s with error: %d\n", text, error);
  if (write && static_cast<uint32_t>(error) == NVMA_E_TIMEOUT) return;
  const char* name = NvOidToName(text);
  std::string first = std::string(text) + " (" + (name ? name : "") + ")";
  char buffer[1024];
  const char* errorText = NvFormatErrorText(NV_FACILITY_POLICY, error, buffer, sizeof(buffer));
  std::string second = CutChars(errorText ? errorText : "", kAlertErrorChars);
  report_event(write ? service_alerts::kPolicyWriteFailed : service_alerts::kPolicyReadFailed, first, second);
}

}  // namespace

bool FNVMAProvider::createOidbyTemplate(const char* baseOid, std::string& oid) {
  if (!baseOid || !*baseOid) return false;
  const uint32_t tick = plat::TickCount();
  const uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const uint32_t mix = pid ^ (tick * tid);
  const uint32_t number = g_oidNumber.fetch_xor(mix) ^ mix;
  oid = std::string(baseOid) + "." + std::to_string(tick % 1000) + "." + std::to_string(number % 1000);
  NVTRACE(kModule, TRACE_INFO, 3, "OID : '%s'\n", oid.c_str());
  return true;
}

void NvReportPolicyReadError(const char* oid, int32_t error) { ReportPolicyError(oid, error, false); }
void NvReportPolicyWriteError(const char* oid, int32_t error) { ReportPolicyError(oid, error, true); }

NVMAProvider::NVMAProvider() : NVMAProvider(Variant::ProtectionService) {}

NVMAProvider::NVMAProvider(Variant variant) : m_variant(variant) {
  NVTRACE(kModule, TRACE_INFO, 1, "NVMAProvider::NVMAProvider()\n");
  m_lock = new (std::nothrow) NvCriticalSection();
  if (variant == Variant::ProtectionService) {
    m_alertInit = [](HNVMAMODULE s, const char* n, const char* o) { return report_init(s, n, o); };
    m_alertClose = [] { report_close(); };
    m_subscriptions = {Subtree(velmoran::oid::kProductSettings), Subtree(velmoran::oid::kProductCommands)};
  } else {
    m_alertInit = [](HNVMAMODULE s, const char* n, const char* o) { return noqueue::report_init(s, n, o); };
    m_alertClose = [] { noqueue::report_close(); };
    m_subscriptions = {Subtree(velmoran::oid::kProductSettings), Subtree(velmoran::oid::kScanServerSettings)};
  }
}

NVMAProvider::~NVMAProvider() {
  NVTRACE(kModule, TRACE_INFO, 1, "NVMAProvider::~NVMAProvider()\n");
  m_disposed = true;
  recordAttempt();
  std::function<void()> close;
  {
    std::lock_guard<std::mutex> g(m_clientsLock);
    close = m_alertClose;
  }
  if (close) close();
  cleanup();
  closeLibraries();
  {
    std::unique_lock<std::mutex> g(m_threadLock);
    if (m_pumpThread.joinable()) {
      if (m_pumpThreadDone) {
        g.unlock();
        m_pumpThread.join();
      } else {
        m_pumpThread.detach();
      }
    }
  }
  delete m_lock;
  m_lock = nullptr;
}

void NVMAProvider::recordAttempt() { m_lastAttempt.store(plat::TickCount()); }

void NVMAProvider::setCallback(Callback callback) {
  std::lock_guard<std::mutex> g(m_callbackLock);
  m_callback = std::move(callback);
}

void NVMAProvider::attachSettings(std::function<void(NvmaConnection*)> setSession, std::function<bool()> read,
                                  std::function<void()> dump) {
  std::lock_guard<std::mutex> g(m_clientsLock);
  m_settings.setSession = std::move(setSession);
  m_settings.read = std::move(read);
  m_settings.dump = std::move(dump);
}

void NVMAProvider::setAlertChannel(std::function<bool(HNVMAMODULE, const char*, const char*)> init,
                                   std::function<void()> close) {
  std::lock_guard<std::mutex> g(m_clientsLock);
  m_alertInit = std::move(init);
  m_alertClose = std::move(close);
}

void NVMAProvider::setSubscriptions(std::vector<std::string> subtrees) {
  FLockGuard guard(m_lock);
  m_subscriptions = std::move(subtrees);
}

std::string NVMAProvider::moduleOid() {
  FLockGuard guard(m_lock);
  return m_moduleOid;
}

bool NVMAProvider::isMsgPumpRunning() {
  FLockGuard guard(m_lock);
  return m_pumpRunning.load();
}

void NVMAProvider::EnsureAgentServiceStarted() {
  if (m_agentServiceChecked) return;
  m_agentServiceChecked = true;
  for (int ask = 0; ask < kServicePolls; ++ask) {
    if (ask > 0) plat::SleepMs(kServicePollMs);
    if (SMGetServiceCurrentState(kNvmaServiceName) == 4) return;
  }
  SMStartService(kNvmaServiceName, true);
}

bool NVMAProvider::init(const char* sourceName, const char* sourceOid, bool templateFlag) {
  FLockGuard guard(m_lock);
  NVTRACE(kModule, TRACE_INFO, 1, "NVMAProvider::init()\n");
  recordAttempt();
  m_attempted = true;
  if (m_disposed) {
    NVTRACE(kModule, TRACE_ERROR, 1, "NVMAProvider is disposed\n");
    return false;
  }
  EnsureAgentServiceStarted();

  if (m_source_name.empty() && sourceName) m_source_name = sourceName;
  if (m_stroid.empty() && sourceOid) m_stroid = sourceOid;
  m_stroidWide = m_stroid;
  if (m_source_name.empty() || m_stroid.empty() || m_stroidWide.empty()) {
    NVTRACE(kModule, TRACE_ERROR, 1, "can't initialize m_source_name or m_stroid\n");
    return false;
  }
  m_templateFlag = templateFlag;
  std::string moduleOid = m_stroid;
  if (templateFlag) FNVMAProvider::createOidbyTemplate(m_stroid.c_str(), moduleOid);

  cleanup();
  closeLibraries();

  const int attempts = m_variant == Variant::ProtectionService ? kMainAttempts : 1;
  bool connected = false;
  for (int attempt = 0; attempt < attempts && !connected; ++attempt) {
    recordAttempt();
    if (m_disposed) {
      NVTRACE(kModule, TRACE_ERROR, 1, "NVMAProvider is disposed\n");
      break;
    }
    if (initLibraries()) {
      NVTRACE(kModule, TRACE_INFO, 3, "MB: %d msgpump: %d\n", m_checkedInMB.load() ? 1 : 0,
              m_pumpRunning.load() ? 1 : 0);
      NVTRACE(kModule, TRACE_INFO, 3, "checking in MB...\n");
      if (checkInMB(moduleOid, templateFlag)) {
        moduleOid = m_moduleOid;
        if (m_variant == Variant::ProtectionService) {
          int32_t value = 0;
          connected = ZbpGetPolicyInt(session(), velmoran::oid::kMibVersion, &value, 0) == ZBP_OK;
        } else {
          NVTRACE(kModule, TRACE_INFO, 3, "checking in VCH...\n");
          if (!registerWithVch()) return true;
          connected = true;
        }
      }
    }
    if (!connected) {
      cleanup();
      closeLibraries();
      if (attempt + 1 < attempts) plat::SleepMs(kAttemptPauseMs);
    }
  }
  if (m_disposed) return true;

  std::function<bool(HNVMAMODULE, const char*, const char*)> alertInit;
  {
    std::lock_guard<std::mutex> g(m_clientsLock);
    alertInit = m_alertInit;
  }
  if (alertInit && !alertInit(session(), m_source_name.c_str(), m_stroidWide.c_str()))
    NVTRACE(kModule, TRACE_ERROR, 1, "report_init() (reinit) Failed\n");

  handOverSession();

  if (session())
    subscribeAndPump();
  else
    NVTRACE(kModule, TRACE_INFO, 3, "Don't need to start message pump\n");
  return true;
}

void NVMAProvider::handOverSession() {
  SettingsClient settings;
  std::function<void(NvmaConnection*)> statistics;
  {
    std::lock_guard<std::mutex> g(m_clientsLock);
    settings = m_settings;
    statistics = m_statisticsSetSession;
  }
  const bool main = m_variant == Variant::ProtectionService;
  if (settings.setSession) {
    if (main)
      NVTRACE(kModule, TRACE_INFO, 3, "g_theSettings->setSession(0x%08X)\n", Low32(session()));
    else
      NVTRACE(kModule, TRACE_INFO, 3, "g_settings->setSession(0x%08X)\n", Low32(session()));
    settings.setSession(this);
    if (settings.read) settings.read();
    if (session() && settings.dump) settings.dump();
    NVTRACE(kModule, TRACE_INFO, 3, "Done\n");
  }
  if (statistics) {
    if (main)
      NVTRACE(kModule, TRACE_INFO, 3, "g_theStatistics->setSession(0x%08X)\n", Low32(session()));
    else
      NVTRACE(kModule, TRACE_INFO, 3, "g_statistics->setSession(0x%08X)\n", Low32(session()));
    statistics(this);
    NVTRACE(kModule, TRACE_INFO, 3, "Done\n");
  }
}

void NVMAProvider::subscribeAndPump() {
  NVTRACE(kModule, TRACE_INFO, 3, "checking in CH...\n");
  for (const auto& subtree : m_subscriptions) checkInCH(subtree.c_str());
  NVTRACE(kModule, TRACE_INFO, 3, "initializing the message pump...\n");
  HNVMAPUMP pump = nullptr;
  NVMASTATUS st = NVMAInitMessagePump(session(), &pump);
  if (st > 0x3FFFFFFFu) {
    NVTRACE(kModule, TRACE_ERROR, 1, "message pump init failed, error %X\n", st);
    cleanup();
    closeLibraries();
    return;
  }
  m_pump = pump;
  startMsgPump();
}

bool NVMAProvider::initLibraries() {
  if (m_librariesInitialised) return true;
  NVTRACE(kModule, TRACE_INFO, 3, "Initializing NVMA API...\n");
  NVMASTATUS st = NVMAInitialize(NVMA_API_VERSION, 0);
  if (st > 0x3FFFFFFFu) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't initialize NVMA library. Error: 0x%08X\n", st);
    return false;
  }
  NVTRACE(kModule, TRACE_INFO, 3, "Initializing NVPM API...\n");
  int32_t rc = PolicyClientInit();
  if (rc != ZBP_OK) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't initialize NVPM library. Error: %d\n", rc);
    NVMAUninitialize();
    return false;
  }
  m_librariesInitialised = true;
  return true;
}

void NVMAProvider::closeLibraries() {
  if (!m_librariesInitialised) return;
  NVMASTATUS st = NVMAUninitialize();
  if (st > 0x3FFFFFFFu) NVTRACE(kModule, TRACE_ERROR, 1, "failed unload NVMA libraries, error: %X\n", st);
  m_librariesInitialised = false;
}

bool NVMAProvider::checkInMB(const std::string& requestedOid, bool templateFlag) {
  FLockGuard guard(m_lock);
  const bool main = m_variant == Variant::ProtectionService;
  m_hSession = nullptr;
  m_checkedInMB = false;
  std::string oid = requestedOid;
  if (oid.empty() && !FNVMAProvider::createOidbyTemplate(m_stroid.c_str(), oid)) return false;
  for (int attempt = 0; attempt < kCheckInTries; ++attempt) {
    if (attempt > 0) plat::SleepMs(kCheckInPauseMs);
    ZbPolicyVar var = nullptr;
    int32_t rc = ZbpCreatePolicyOID(oid.c_str(), &var);
    NVMASTATUS st = NVMA_E_INVALID_PARAMETER;
    if (rc != ZBP_OK) {
      NVTRACE(kModule, TRACE_ERROR, 1, "unable to create MB oid '%s', error %d\n", oid.c_str(), rc);
    } else {
      if (main)
        NVTRACE(kModule, TRACE_INFO, 3, "trying to check in at the MB with oid '%s'\n", oid.c_str());
      else
        NVTRACE(kModule, TRACE_INFO, 3, "trying check in MB %d:%s\n", attempt, oid.c_str());
      HNVMAMODULE module = nullptr;
      st = NVMARegisterModule(&module, var);
      ZbpClose(var);
      if (st <= 0x3FFFFFFFu && module) {
        m_hSession = module;
        m_checkedInMB = true;
        m_moduleOid = oid;
        if (main)
          NVTRACE(kModule, TRACE_INFO, 3, "oid '%s' has been successfully checked in MB\n", oid.c_str());
        else
          NVTRACE(kModule, TRACE_INFO, 3, "%s has been checked in MB\n", oid.c_str());
        return true;
      }
      if (main)
        NVTRACE(kModule, TRACE_ERROR, 1, "can't check in at the MB with oid '%s', error %X\n", oid.c_str(), st);
      else
        NVTRACE(kModule, TRACE_ERROR, 1, "unable to check in MB %s, error %X\n", oid.c_str(), st);
      m_hSession = nullptr;
      m_checkedInMB = false;
    }
    if (templateFlag || st == NVMA_E_ALREADY_REGISTERED)
      FNVMAProvider::createOidbyTemplate(m_stroid.c_str(), oid);
  }
  return false;
}

bool NVMAProvider::checkInCH(const char* subtreeOid) {
  FLockGuard guard(m_lock);
  ZbPolicyVar var = nullptr;
  int32_t rc = ZbpCreatePolicyOID(subtreeOid ? subtreeOid : "", &var);
  if (rc != ZBP_OK) {
    NVTRACE(kModule, TRACE_ERROR, 1, "unable to create oid %s, error %d\n", subtreeOid ? subtreeOid : "", rc);
    return false;
  }
  rc = PolicyClientCheckIn(session(), var);
  ZbpClose(var);
  if (rc != ZBP_OK) {
    NVTRACE(kModule, TRACE_ERROR, 1, "unable to check in CH, error %d\n", rc);
    return false;
  }
  NVTRACE(kModule, TRACE_INFO, 3, "Registration to ZOV complete\n");
  return true;
}

bool NVMAProvider::registerWithVch() {
  ZbPolicyVar var = nullptr;
  int32_t rc = ZbpCreatePolicyOID(NVMA_VERSION_HANDLER_OID, &var);
  if (rc != ZBP_OK) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Unable to create VCH oid %s, error %d\n", NVMA_VERSION_HANDLER_OID, rc);
    return false;
  }
  bool registered = false;
  for (int attempt = 0; attempt < kVchTries && !registered; ++attempt) {
    HNVMAMSG msg = nullptr;
    if (NVMACreateMessage(VCHM_REGISTER_MODULE, &msg) != NVMA_OK) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't create the message VCHM_REGISTER_MODULE\n");
      break;
    }
    NVMASTATUS st = NVMASendMessage(session(), var, msg, kVchTimeoutMs);
    NVMADeleteMessage(msg);
    if (NvmaSucceeded(st)) {
      NVTRACE(kModule, TRACE_INFO, 3, "Message VCHM_REGISTER_MODULE is sended successfully.\n");
      registered = true;
    } else {
      NVTRACE(kModule, TRACE_ERROR, 1, "Error send message VCHM_REGISTER_MODULE. Error == %ld. Try again\n",
              static_cast<long>(st));
    }
  }
  ZbpClose(var);
  return registered;
}

void NVMAProvider::unregisterFromVch() {
  ZbPolicyVar var = nullptr;
  if (ZbpCreatePolicyOID(NVMA_VERSION_HANDLER_OID, &var) != ZBP_OK) return;
  HNVMAMSG msg = nullptr;
  NVMASTATUS st = NVMACreateMessage(VCHM_UNREGISTER_MODULE, &msg);
  if (st == NVMA_OK) {
    st = NVMASendMessage(session(), var, msg, kVchTimeoutMs);
    NVMADeleteMessage(msg);
  }
  if (!NvmaSucceeded(st)) NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't unregister from vch.Error = %x\n", st);
  ZbpClose(var);
}

void NVMAProvider::cleanup() {
  FLockGuard guard(m_lock);
  NVTRACE(kModule, TRACE_INFO, 3, "NVMAProvider::cleanup()\n");
  HNVMAMODULE current = session();
  if (!current) return;
  if (m_variant == Variant::VersionControl) unregisterFromVch();

  SettingsClient settings;
  std::function<void(NvmaConnection*)> statistics;
  std::function<bool(HNVMAMODULE, const char*, const char*)> alertInit;
  {
    std::lock_guard<std::mutex> g(m_clientsLock);
    settings = m_settings;
    statistics = m_statisticsSetSession;
    alertInit = m_alertInit;
  }
  if (settings.setSession) settings.setSession(nullptr);
  if (statistics) statistics(nullptr);
  if (alertInit) alertInit(nullptr, nullptr, nullptr);

  const bool wasRunning = m_pumpRunning.load();
  stopMsgPump();
  if (wasRunning) {
    NVTRACE(kModule, TRACE_INFO, 3, "waiting for msg pump terminating\n");
    if (waitForPumpEnd())
      NVTRACE(kModule, TRACE_INFO, 3, "msg pump has been stopped\n");
    else
      NVTRACE(kModule, TRACE_ERROR, 1, "couldn't terminate msg pump\n");
  }
  if (m_checkedInMB) {
    NVTRACE(kModule, TRACE_INFO, 3, "trying check out CH %d...\n", static_cast<int>(Low32(current)));
    int32_t rc = PolicyClientCheckOut(current);
    if (rc != ZBP_OK) NVTRACE(kModule, TRACE_ERROR, 1, "unable to check out ZOV, error: %d\n", rc);
    NVTRACE(kModule, TRACE_INFO, 3, "trying check out MB %d...\n", static_cast<int>(Low32(current)));
    NVMASTATUS st = NVMAUnregisterModule(current);
    if (st <= 0x3FFFFFFFu)
      NVTRACE(kModule, TRACE_INFO, 3, "checked out MB\n");
    else
      NVTRACE(kModule, TRACE_ERROR, 1, "failed check out MB, error: 0x%08X\n", st);
    // Cleared even when unregistering failed: the agent library frees the
    // registration either way, and a kept handle would be used after free.
    m_checkedInMB = false;
    m_hSession = nullptr;
    m_pump = nullptr;
  }
}

bool NVMAProvider::startMsgPump() {
  FLockGuard guard(m_lock);
  std::unique_lock<std::mutex> g(m_threadLock);
  if (m_pumpThread.joinable()) {
    // The previous pump has ended (cleanup waited for it, or the agent went
    // away); wait for its last steps.
    if (!plat::WaitFor(g, m_threadCv, kPumpWaitStepMs * kPumpWaitSteps, [&] { return m_pumpThreadDone; })) {
      NVTRACE(kModule, TRACE_ERROR, 1, "failed to start message pump\n");
      return false;
    }
    g.unlock();
    m_pumpThread.join();
    g.lock();
  }
  try {
    // Running from its start, not from the thread's first step: a stop or a
    // clean-up that comes before the new thread has run then still stops the
    // pump (whose handle the thread holds a copy of) and waits for the thread
    // instead of leaving it to run later on a freed provider.
    m_pumpThreadDone = false;
    m_pumpRunning = true;
    HNVMAPUMP pump = m_pump.load();
    m_pumpThread = std::thread([this, pump] { MsgPumpThread(pump); });
  } catch (...) {
    m_pumpRunning = false;
    m_pumpThreadDone = true;
    NVTRACE(kModule, TRACE_ERROR, 1, "failed to start message pump\n");
    return false;
  }
  return true;
}

bool NVMAProvider::waitForPumpEnd() {
  std::unique_lock<std::mutex> g(m_threadLock);
  for (int step = 0; step < kPumpWaitSteps; ++step) {
    if (plat::WaitFor(g, m_threadCv, kPumpWaitStepMs, [&] { return m_pumpThreadDone; })) break;
  }
  if (!m_pumpThreadDone) return false;
  if (m_pumpThread.joinable()) {
    g.unlock();
    m_pumpThread.join();
  }
  return true;
}

bool NVMAProvider::stopMsgPump() {
  FLockGuard guard(m_lock);
  HNVMAPUMP pump = m_pump.load();
  if (!pump) return true;
  if (!m_pumpRunning) {
    m_pump = nullptr;
    return true;
  }
  NVTRACE(kModule, TRACE_INFO, 3, "stopping the message pump...\n");
  NVMASTATUS st = NVMAStopMessagePump(pump);
  if (st > 0x3FFFFFFFu) {
    NVTRACE(kModule, TRACE_ERROR, 1, "stopping msg pump failed, error %X\n", st);
    return false;
  }
  m_pump = nullptr;
  return true;
}

void NVMAProvider::stopPumpFromPump() {
  // On the pump thread itself: no provider lock (cleanup may hold it while
  // it waits for this thread).
  HNVMAPUMP pump = m_pump.load();
  if (!pump) return;
  NVTRACE(kModule, TRACE_INFO, 3, "stopping the message pump...\n");
  NVMASTATUS st = NVMAStopMessagePump(pump);
  if (st > 0x3FFFFFFFu) NVTRACE(kModule, TRACE_ERROR, 1, "stopping msg pump failed, error %X\n", st);
}

void NVMAProvider::MsgPumpThread(HNVMAPUMP pump) {
  NVTRACE(kModule, TRACE_INFO, 3, "*** start NVMAProvider::MsgPumpThread ***\n");
  NVTRACE(kModule, TRACE_INFO, 3, "Running the message pump...\n");
  NVMASTATUS st = pump ? NVMARunMessagePump(pump, &NVMAProvider::MessageDispatcher, this) : NVMA_E_INVALID_PARAMETER;
  if (st > 0x3FFFFFFFu) NVTRACE(kModule, TRACE_ERROR, 1, "running msg pump failed, error 0x%08X\n", st);
  m_pumpRunning = false;
  NVTRACE(kModule, TRACE_INFO, 3, "*** leave NVMAProvider::MsgPumpThread ***\n");
  std::lock_guard<std::mutex> g(m_threadLock);
  m_pumpThreadDone = true;
  m_threadCv.notify_all();
}

NVMASTATUS NVMAProvider::MessageDispatcher(HNVMAMSG msg, void* context) {
  auto* self = static_cast<NVMAProvider*>(context);
  switch (NVMAGetMessageID(msg)) {
    case NVMAM_GET_VERSION: {
      const uint16_t value = self->m_version.load();
      const uint8_t version[2] = {static_cast<uint8_t>(value & 0xFF),
                                  static_cast<uint8_t>(value >> 8)};  // low byte first
      NVMASetResponseData(msg, version, sizeof(version));
      return NVMA_OK;
    }
    case NVMAM_PING:
      return self->OnPing(msg);
    case NVMAM_QUERY_END_SESSION:
      return self->OnQueryEndSession(msg);
    case NVMAM_END_SESSION:
      return self->OnEndSession(msg);
    default: {
      Callback callback;
      {
        std::lock_guard<std::mutex> g(self->m_callbackLock);
        callback = self->m_callback;
      }
      return callback ? callback(msg) : NVMA_OK;
    }
  }
}

NVMASTATUS NVMAProvider::OnPing(HNVMAMSG) { return NVMA_OK; }

NVMASTATUS NVMAProvider::OnQueryEndSession(HNVMAMSG msg) {
  Callback callback;
  {
    std::lock_guard<std::mutex> g(m_callbackLock);
    callback = m_callback;
  }
  return callback ? callback(msg) : NVMA_OK;
}

NVMASTATUS NVMAProvider::OnEndSession(HNVMAMSG msg) {
  stopPumpFromPump();
  return OnQueryEndSession(msg);
}

bool NVMAProvider::Reconnect() {
  if (m_disposed || !m_attempted) return false;
  if (m_variant == Variant::ProtectionService) {
    if (m_checkedInMB && m_pumpRunning) return false;
  } else if (m_checkedInMB) {
    return false;
  }
  const uint32_t now = plat::TickCount();
  if (now - m_lastAttempt.load() < kNvmaReconnectMs) return false;
  recordAttempt();
  std::string name, oid;
  bool templ = true;
  {
    FLockGuard guard(m_lock);
    name = m_source_name;
    oid = m_stroid;
    templ = m_templateFlag;
  }
  init(name.c_str(), oid.c_str(), templ);
  return true;
}

bool NVMAProvider::AddTaskHandler(uint32_t taskId, TaskHandler handler) {
  if (taskId == 0xFFFFFFFFu || !handler) return false;
  FLockGuard guard(m_lock);
  m_taskHandlers.emplace_back(taskId, handler);
  return true;
}

bool NVMAProvider::DeleteTaskHandler(uint32_t taskId, TaskHandler handler) {
  FLockGuard guard(m_lock);
  size_t before = m_taskHandlers.size();
  std::erase_if(m_taskHandlers, [&](const auto& p) { return p.first == taskId && p.second == handler; });
  return m_taskHandlers.size() != before;
}

bool NVMAProvider::HandleTask(const uint8_t* record, size_t size) {
  if (!record || size < 6) return false;
  const uint32_t taskId = plat::LoadU32le(record + 2);
  FLockGuard guard(m_lock);
  bool handled = false;
  for (const auto& [id, handler] : m_taskHandlers)
    if (id == taskId) {
      handler(record, size);
      handled = true;
    }
  return handled;
}

namespace vch {

NVMAProvider::NVMAProvider() : ::NVMAProvider(Variant::VersionControl) {}
NVMAProvider::~NVMAProvider() = default;

}  // namespace vch
