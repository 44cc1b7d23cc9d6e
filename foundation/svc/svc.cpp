#include "foundation/svc/svc.h"

#include "foundation/trace/trace.h"
#include "platform/services/services.h"
#include "platform/timers/clock.h"

namespace {

constexpr const char* kModule = "";
constexpr int kStatePolls = 30;
constexpr int kRunningPolls = 60;
constexpr uint32_t kPollIntervalMs = 1000;

}  // namespace

int SMGetServiceCurrentState(const char* serviceName) {
  NVTRACE(kModule, TRACE_INFO, 1, "SMGetServiceCurrentState()\n");
  LONG rc = plat::svc::OpenSCManager();
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kModule, TRACE_ERROR, 1, "OpenSCManager(NULL,NULL,SC_MANAGER_CONNECT) Failed : %d\n", rc);
    return -1;
  }
  const char* name = serviceName != nullptr ? serviceName : "";
  rc = plat::svc::OpenService(name);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kModule, TRACE_ERROR, 1, "OpenService('%s',SERVICE_QUERY_STATUS) Failed : %d\n", name, rc);
    return -1;
  }
  plat::svc::SERVICE_STATUS status;
  rc = plat::svc::QueryServiceStatus(name, status);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kModule, TRACE_ERROR, 1, "QueryServiceStatus('%s') returned error : %d\n", name, rc);
    return -1;
  }
  return static_cast<int>(status.currentState);
}

int SMStartService(const char* serviceName, bool wait) {
  const char* name = serviceName != nullptr ? serviceName : "";
  NVTRACE(kModule, TRACE_INFO, 1, "SMStartService()\n");
  NVTRACE(kModule, TRACE_INFO, 1, "Service Name : %s\n", name);
  LONG rc = plat::svc::OpenSCManager();
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kModule, TRACE_ERROR, 1, "OpenSCManager(NULL,NULL,SC_MANAGER_CONNECT) Failed : %d\n", rc);
    return 0;
  }
  rc = plat::svc::OpenService(name);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kModule, TRACE_ERROR, 1, "OpenService('%s',SERVICE_START|SERVICE_QUERY_STATUS) Failed : %d\n", name, rc);
    return 0;
  }

  // Wait for a state the service can be started from; a failed poll counts
  // as a poll.
  bool startable = false;
  for (int poll = 0; poll < kStatePolls && !startable; ++poll) {
    if (poll > 0) plat::SleepMs(kPollIntervalMs);
    plat::svc::SERVICE_STATUS status;
    rc = plat::svc::QueryServiceStatus(name, status);
    if (rc != ERROR_SUCCESS) {
      NVTRACE(kModule, TRACE_ERROR, 1, "QueryServiceStatus('%s') returned error : %d\n", name, rc);
      continue;
    }
    if (status.currentState == plat::svc::SERVICE_RUNNING) return 3;
    startable = status.currentState == plat::svc::SERVICE_STOPPED || status.currentState == plat::svc::SERVICE_PAUSED;
  }
  if (!startable) return 0;

  rc = plat::svc::StartService(name);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kModule, TRACE_ERROR, 1, "StartService('%s') Failed : %d\n", name, rc);
    return 0;
  }
  if (!wait) return 4;

  for (int poll = 0; poll < kRunningPolls; ++poll) {
    if (poll > 0) plat::SleepMs(kPollIntervalMs);
    plat::svc::SERVICE_STATUS status;
    rc = plat::svc::QueryServiceStatus(name, status);
    if (rc != ERROR_SUCCESS) {
      NVTRACE(kModule, TRACE_ERROR, 1, "QueryServiceStatus('%s') returned error : %d\n", name, rc);
      continue;
    }
    if (status.currentState == plat::svc::SERVICE_RUNNING) return 4;
  }
  return 0;
}
