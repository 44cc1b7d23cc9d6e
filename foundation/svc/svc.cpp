#include "foundation/svc/svc.h"

#include <memory>

#include "foundation/trace/trace.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/timers/clock.h"

namespace {

constexpr const char* kSvcModule = "";
constexpr int kStatePolls = 30;
constexpr int kRunningPolls = 60;
constexpr uint32_t kPollIntervalMs = 1000;

// Connects to the service manager and opens the service with the access
// named in the trace; false (traced) when either fails.
bool OpenManagerAndService(const char* name, const char* access) {
  LONG rc = plat::svc::OpenSCManager();
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "OpenSCManager(NULL,NULL,SC_MANAGER_CONNECT) Failed : %d\n", rc);
    return false;
  }
  rc = plat::svc::OpenService(name);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "OpenService('%s',%s) Failed : %d\n", name, access, rc);
    return false;
  }
  return true;
}

// The service's current state; false (traced) when it cannot be queried.
bool QueriedState(const char* name, DWORD& state) {
  plat::svc::SERVICE_STATUS status;
  const LONG rc = plat::svc::QueryServiceStatus(name, status);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "QueryServiceStatus('%s') returned error : %d\n", name, rc);
    return false;
  }
  state = status.currentState;
  return true;
}

}  // namespace

int SMGetServiceCurrentState(const char* serviceName) {
  NVTRACE(kSvcModule, TRACE_INFO, 1, "SMGetServiceCurrentState()\n");
  const char* name = serviceName != nullptr ? serviceName : "";
  if (!OpenManagerAndService(name, "SERVICE_QUERY_STATUS")) return -1;
  DWORD state = 0;
  return QueriedState(name, state) ? static_cast<int>(state) : -1;
}

int SMStartService(const char* serviceName, bool wait) {
  const char* name = serviceName != nullptr ? serviceName : "";
  NVTRACE(kSvcModule, TRACE_INFO, 1, "SMStartService()\n");
  NVTRACE(kSvcModule, TRACE_INFO, 1, "Service Name : %s\n", name);
  if (!OpenManagerAndService(name, "SERVICE_START|SERVICE_QUERY_STATUS")) return 0;

  // Wait for a state the service can be started from; a failed poll counts
  // as a poll.
  bool startable = false;
  for (int poll = 0; poll < kStatePolls && !startable; ++poll) {
    if (poll > 0) plat::SleepMs(kPollIntervalMs);
    DWORD state = 0;
    if (!QueriedState(name, state)) continue;
    if (state == plat::svc::SERVICE_RUNNING) return 3;
    startable = state == plat::svc::SERVICE_STOPPED || state == plat::svc::SERVICE_PAUSED;
  }
  if (!startable) return 0;

  const LONG rc = plat::svc::StartService(name);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "StartService('%s') Failed : %d\n", name, rc);
    return 0;
  }
  if (!wait) return 4;

  for (int poll = 0; poll < kRunningPolls; ++poll) {
    if (poll > 0) plat::SleepMs(kPollIntervalMs);
    DWORD state = 0;
    if (!QueriedState(name, state)) continue;
    if (state == plat::svc::SERVICE_RUNNING) return 4;
  }
  return 0;
}

int SMStopService(const char* serviceName, bool wait) {
  const char* name = serviceName != nullptr ? serviceName : "";
  NVTRACE(kSvcModule, TRACE_INFO, 1, "SMStopService()\n");
  NVTRACE(kSvcModule, TRACE_INFO, 1, "Service Name : %s\n", name);
  if (!OpenManagerAndService(name, "SERVICE_STOP|SERVICE_QUERY_STATUS")) return 0;
  bool stoppable = false;
  for (int poll = 0; poll < kStatePolls && !stoppable; ++poll) {
    if (poll > 0) plat::SleepMs(kPollIntervalMs);
    DWORD state = 0;
    if (!QueriedState(name, state)) continue;
    if (state == plat::svc::SERVICE_STOPPED) return 1;
    stoppable = state == plat::svc::SERVICE_RUNNING ||
                state == plat::svc::SERVICE_START_PENDING ||
                state == plat::svc::SERVICE_PAUSED;
  }
  if (!stoppable) return 0;
  plat::svc::SERVICE_STATUS status;
  const LONG rc = plat::svc::ControlService(name, plat::svc::SERVICE_CONTROL_STOP, status);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "ControlService('%s', SERVICE_CONTROL_STOP) Failed : %d\n", name, rc);
    return 0;
  }
  if (!wait) return 2;
  for (int poll = 0; poll < kRunningPolls; ++poll) {
    if (poll > 0) plat::SleepMs(kPollIntervalMs);
    DWORD state = 0;
    if (!QueriedState(name, state)) continue;
    if (state == plat::svc::SERVICE_STOPPED) return 2;
  }
  return 0;
}

namespace {

// Opens the manager and the service, tracing a failure; the error.
LONG OpenManagerAndService(const char* name) {
  LONG rc = plat::svc::OpenSCManager();
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "OpenSCManager failed. Error: %ld\n", static_cast<long>(rc));
    return rc;
  }
  rc = plat::svc::OpenService(name);
  if (rc != ERROR_SUCCESS)
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "OpenService failed. Error: %ld\n", static_cast<long>(rc));
  return rc;
}

}  // namespace

int start_service(const char* serviceName) {
  const char* name = serviceName != nullptr ? serviceName : "";
  if (OpenManagerAndService(name) != ERROR_SUCCESS) return 0;
  plat::svc::SERVICE_STATUS status;
  if (plat::svc::QueryServiceStatus(name, status) == ERROR_SUCCESS &&
      (status.currentState == plat::svc::SERVICE_START_PENDING || status.currentState == plat::svc::SERVICE_RUNNING ||
       status.currentState == plat::svc::SERVICE_CONTINUE_PENDING)) {
    NVTRACE(kSvcModule, TRACE_INFO, 1, "Service \"%s\" is already running\n", name);
    return 2;
  }
  const LONG rc = plat::svc::StartService(name);
  if (rc == ERROR_SERVICE_ALREADY_RUNNING) return 2;
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "StartService failed. Error: %ld\n", static_cast<long>(rc));
    return 0;
  }
  return 1;
}

bool stop_service(const char* serviceName) {
  const char* name = serviceName != nullptr ? serviceName : "";
  if (OpenManagerAndService(name) != ERROR_SUCCESS) return false;
  plat::svc::SERVICE_STATUS status;
  const LONG rc = plat::svc::ControlService(name, plat::svc::SERVICE_CONTROL_STOP, status);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "ControlService failed. Error: %ld\n", static_cast<long>(rc));
    return false;
  }
  return true;
}

bool get_service_status(const char* serviceName, DWORD& state) {
  const char* name = serviceName != nullptr ? serviceName : "";
  if (OpenManagerAndService(name) != ERROR_SUCCESS) return false;
  plat::svc::SERVICE_STATUS status;
  const LONG rc = plat::svc::QueryServiceStatus(name, status);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "QueryServiceStatus failed. Error: %ld\n", static_cast<long>(rc));
    return false;
  }
  state = status.currentState;
  return true;
}

bool get_service_account(const char* serviceName, char* buffer, size_t& length) {
  const char* name = serviceName != nullptr ? serviceName : "";
  if (OpenManagerAndService(name) != ERROR_SUCCESS) return false;
  plat::svc::ServiceConfig config;
  const LONG rc = plat::svc::QueryServiceConfig(name, config);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "QueryServiceConfig failed. Error: %ld\n", static_cast<long>(rc));
    return false;
  }
  const std::string account = config.serviceStartName.empty() ? "LocalSystem" : config.serviceStartName;
  const size_t room = length;
  length = account.size();
  if (buffer == nullptr || account.size() >= room) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "Buffer is too small \n");
    return false;
  }
  account.copy(buffer, account.size());
  buffer[account.size()] = '\0';
  NVTRACE(kSvcModule, TRACE_INFO, 1, "The service '%s' runs under account '%s'\n", name, account.c_str());
  return true;
}

int get_service_start_type(const char* serviceName) {
  const std::string path = std::string(plat::svc::kServicesKey) + "\\" + (serviceName != nullptr ? serviceName : "");
  plat::reg::Key key;
  LONG rc = plat::reg::Key::Open(plat::reg::Hive::LocalMachine, path, key);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "RegOpenKeyEx() failed. Error: %ld\n", static_cast<long>(rc));
    return -1;
  }
  DWORD start = 0;
  rc = key.GetDword("Start", start);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "RegQueryValueEx() failed. Error: %ld\n", static_cast<long>(rc));
    return -1;
  }
  return static_cast<int>(start);
}

DWORD GetServiceContext(const char* serviceName, ServiceContext** out) {
  if (serviceName == nullptr || out == nullptr) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "ERROR_BAD_ARGUMENTS\n");
    return kErrorBadArguments;
  }
  *out = nullptr;
  LONG rc = plat::svc::OpenSCManager();
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "OpenSCManager() Failed : %d\n", rc);
    return static_cast<DWORD>(rc);
  }
  rc = plat::svc::OpenService(serviceName);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "OpenService() Failed : %d\n", rc);
    return static_cast<DWORD>(rc);
  }
  auto context = std::make_unique<ServiceContext>();
  rc = plat::svc::QueryServiceStatus(serviceName, context->status);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "QueryServiceStatus() Failed : %d\n", rc);
    return static_cast<DWORD>(rc);
  }
  plat::svc::ServiceConfig config;
  rc = plat::svc::QueryServiceConfig(serviceName, config);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "QueryServiceConfig() Failed : %d\n", rc);
    return static_cast<DWORD>(rc);
  }
  rc = plat::svc::EnumDependentServices(serviceName, plat::svc::SERVICE_STATE_ALL, context->dependents);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kSvcModule, TRACE_ERROR, 1, "EnumDependentServices() Failed : %d\n", rc);
    return static_cast<DWORD>(rc);
  }
  NVTRACE(kSvcModule, TRACE_INFO, 1, "EnumDependentServices() -> %d dep.services\n",
          static_cast<int>(context->dependents.size()));
  context->serviceName = serviceName;
  context->displayName = config.displayName;
  *out = context.release();
  return 0;
}

void FreeServiceContext(ServiceContext** context) {
  if (context == nullptr) return;
  ServiceContext* c = *context;
  *context = nullptr;
  delete c;
}

bool acquire_crypt_context() { return true; }
