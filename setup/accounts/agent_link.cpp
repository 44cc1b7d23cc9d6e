#include "setup/accounts/agent_link.h"

#include "foundation/modules/delay_loading.h"
#include "foundation/policy/policy_client.h"
#include "foundation/svc/svc.h"
#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/timers/clock.h"
#include "setup/common/protocol.h"

namespace velmoran::setup {

namespace {

#define LINK_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define LINK_ERROR(...) NVTRACE(kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

constexpr const char kAgentService[] = "NVMA";
constexpr size_t kMaxCommandLine = 1024;

bool TopBits(uint32_t status, uint32_t bits) { return (status >> 30) == bits; }

// A policy connection of the call's own when none is given.
class ConnectionScope {
 public:
  explicit ConnectionScope(ZovConnection given) : m_connection(given) {
    if (m_connection != nullptr) return;
    if (ZovInitialize(&m_connection, nullptr) != 0) {
      LINK_ERROR("ZovInitialize failed\n");
      m_connection = nullptr;
      return;
    }
    m_own = true;
  }
  ~ConnectionScope() {
    if (m_own) ZovUninitialize(m_connection);
  }
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;
  ZovConnection get() const { return m_connection; }

 private:
  ZovConnection m_connection = nullptr;
  bool m_own = false;
};

// A policy variable closed in every case once it exists.
class Variable {
 public:
  Variable() {
    int32_t rc = ZbpCreatePolicyVar(&m_var);
    if (rc != 0) {
      LINK_ERROR("ZbpCreatePolicyVar failed, error %d\n", static_cast<int>(rc));
      m_var = nullptr;
    }
  }
  ~Variable() {
    if (m_var != nullptr) ZbpClose(m_var);
  }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;
  ZbPolicyVar get() const { return m_var; }
  // Sets the OID; false (traced) on failure.
  bool SetOid(const char* oid) {
    if (m_var == nullptr) return false;
    LINK_TRACE("Set OID %s\n", oid);
    int32_t rc = ZbpSetOID(m_var, oid);
    if (rc != 0) LINK_ERROR("ZbpSetOID failed, error %d\n", static_cast<int>(rc));
    return rc == 0;
  }

 private:
  ZbPolicyVar m_var = nullptr;
};

// Fetches the variable of `oid` through the connection.
bool Fetch(ZovConnection given, const char* oid, Variable& var) {
  ConnectionScope connection(given);
  if (connection.get() == nullptr || !var.SetOid(oid)) return false;
  int32_t rc = ZovGetPolicy(connection.get(), var.get());
  if (rc != 0) LINK_ERROR("ZovGetPolicy failed, error %d\n", static_cast<int>(rc));
  return rc == 0;
}

}  // namespace

bool RegisterVltAsService(const std::string& targetDir) {
  LINK_TRACE("RegisterVltAsService()\n");
  const std::string program = targetDir + kVltProgram;
  if (program.size() + 1 + sizeof(kVltServiceArgument) > kMaxCommandLine) {
    LINK_ERROR("Cannot start process to register vlt as service. Error =%d.\n", static_cast<int>(ERROR_BAD_PATHNAME));
    return false;
  }
  plat::proc::SpawnOptions options;
  options.argv = {plat::MapPath(program).string(), kVltServiceArgument};
  plat::proc::Process process;
  LONG rc = plat::proc::Process::Spawn(options, process);
  if (rc != ERROR_SUCCESS) {
    LINK_ERROR("Cannot start process to register vlt as service. Error =%d.\n", static_cast<int>(rc));
    return false;
  }
  if (process.Wait(kRegisterWaitMs) != WAIT_OBJECT_0) {
    LINK_ERROR("Error occured in time of waiting for finish the process registering vlt as service'.\n");
    // Not left running behind the set-up.
    process.Kill();
    process.Wait(INFINITE);
    return false;
  }
  const DWORD code = process.ExitCode();
  if (code == plat::proc::STILL_ACTIVE) {
    LINK_ERROR("Couldn't get exit code from process registering vlt as service.\n");
    return false;
  }
  if (code != 0) {
    LINK_ERROR("Vlt couldn't be registered as service.\n");
    return false;
  }
  return true;
}

AgentConnection::~AgentConnection() { Close(); }

bool AgentConnection::initialize_nvma() {
  DWORD state = 0;
  if (get_service_status(kAgentService, state) && (state == plat::svc::SERVICE_STOPPED ||
                                                  state == plat::svc::SERVICE_STOP_PENDING)) {
    if (start_service(kAgentService) == 0) {
      LINK_ERROR("Couldn't start NVMA service\n");
      return false;
    }
    LINK_TRACE("NVMA service is running\n");
    m_startedAgent = true;
    bool running = false;
    for (int poll = 0; poll < kAgentPolls && !running; ++poll) {
      plat::SleepMs(kAgentPollMs);
      running = get_service_status(kAgentService, state) && state == plat::svc::SERVICE_RUNNING;
    }
    if (!running) {
      LINK_ERROR("NVMA is not yet running\n");
      return false;
    }
  }
  if (!initialize()) {
    LINK_ERROR("Failed to initialize NVMA stuff\n");
    return false;
  }
  LINK_TRACE("Registering with NVMB...\n");
  NVMASTATUS st = NVMARegisterModule(&m_module, m_oid);
  if (TopBits(st, 2)) {
    LINK_ERROR("Registration with MB failed. Error: 0x%lX\n", static_cast<unsigned long>(st));
    m_module = nullptr;
    return false;
  }
  return true;
}

bool AgentConnection::initialize() {
  if (NvProbeDelayLoad([] { ZbpInitLibrary(); }) != 0) {
    LINK_ERROR("Library %s not found. Error:%d\n", kNvpmapiLibrary, static_cast<int>(ERROR_MOD_NOT_FOUND));
    return false;
  }
  if (NvProbeDelayLoad([] { NVMADelayLoadInitialize(); }) != 0) {
    LINK_ERROR("Library %s not found. Error:%d\n", kNvmaLibrary, static_cast<int>(ERROR_MOD_NOT_FOUND));
    return false;
  }
  LINK_TRACE("Initializing NVMA API...\n");
  NVMASTATUS st = NVMAInitialize(kSetupNvmaApiVersion, 0);
  if (!TopBits(st, 0)) {
    LINK_ERROR("Couldn't initialize NVMA library. Error: %lX\n", static_cast<unsigned long>(st));
    return false;
  }
  PolicyClientInitialize();
  LINK_TRACE("Creating Policy OID variable...\n");
  if (m_oid == nullptr && ZbpCreatePolicyOID(kSetupModuleOid, &m_oid) != 0) {
    LINK_ERROR("Error: Couldn't create policy variable\n");
    m_oid = nullptr;
    return false;
  }
  return true;
}

void AgentConnection::Close() {
  if (m_module != nullptr) {
    LINK_TRACE("Closing the connection with NVMB\n");
    NVMASTATUS st = NVMAUnregisterModule(m_module);
    if (st >= 0x40000000u)
      LINK_ERROR("Unregistration failed. Error: 0x%lX\n", static_cast<unsigned long>(st));
    m_module = nullptr;
  }
  if (m_oid != nullptr) {
    ZbpClose(m_oid);
    m_oid = nullptr;
  }
  if (m_startedAgent) {
    stop_service(kAgentService);
    m_startedAgent = false;
  }
}

int SetOidString(ZovConnection given, const char* oid, const char* value) {
  LINK_TRACE("oid=[%s], value=[%s]\n", oid, value);
  ConnectionScope connection(given);
  if (connection.get() == nullptr) return 1;
  Variable var;
  if (!var.SetOid(oid)) return 1;
  int32_t rc = ZbpSetStringA(var.get(), value);
  if (rc != 0) {
    LINK_ERROR("ZbpSetStringA failed, error %d\n", static_cast<int>(rc));
    return 1;
  }
  rc = ZovSetPolicy(connection.get(), var.get(), 0);
  if (rc != 0) {
    LINK_ERROR("ZovSetPolicy failed, error %d\n", static_cast<int>(rc));
    return 1;
  }
  return 0;
}

bool WriteMibVersion(const char* oid, int32_t value) {
  LINK_TRACE("WriteMibVersion()\n");
  ConnectionScope connection(nullptr);
  if (connection.get() == nullptr) return false;
  Variable var;
  if (!var.SetOid(oid)) return false;
  int32_t rc = ZbpSetInt(var.get(), value);
  if (rc != 0) {
    LINK_ERROR("ZbpSetInt failed, error %d\n", static_cast<int>(rc));
    return false;
  }
  rc = ZovSetPolicy(connection.get(), var.get(), 0);
  if (rc != 0) LINK_ERROR("ZovSetPolicy failed, error %d\n", static_cast<int>(rc));
  return rc == 0;
}

bool GetOidString(ZovConnection given, const char* oid, char* buffer, uint32_t size) {
  Variable var;
  if (buffer == nullptr || size == 0 || !Fetch(given, oid, var)) return false;
  int32_t rc = ZbpGetStringA(var.get(), buffer, size);
  if (rc != 0) {
    LINK_ERROR("ZbpGetStringA failed, error %d\n", static_cast<int>(rc));
    return false;
  }
  LINK_TRACE("Get policy string: oid=[%s], value=[%s]\n", oid, buffer);
  return true;
}

bool GetOidInt(ZovConnection given, const char* oid, int32_t* value) {
  Variable var;
  if (value == nullptr || !Fetch(given, oid, var)) return false;
  int32_t rc = ZbpGetInt(var.get(), value);
  if (rc != 0) {
    LINK_ERROR("ZbpGetInt failed, error %d\n", static_cast<int>(rc));
    return false;
  }
  LINK_TRACE("Get policy int: oid=[%s], value=[%i]\n", oid, *value);
  return true;
}

}  // namespace velmoran::setup
