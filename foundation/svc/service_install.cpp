#include "foundation/svc/service_install.h"

#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/trace/trace.h"
#include "platform/timers/clock.h"

namespace {

constexpr const char* kModule = "";
using namespace plat::svc;

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::mutex g_statusLock;
SERVICE_STATUS g_status;
std::function<void(const SERVICE_STATUS&)> g_statusRecorder;

}  // namespace

bool install_nt_service(const char* serviceName, const char* displayName, const char* dependencies,
                        const char* account, const char* password) {
  const char* name = serviceName != nullptr ? serviceName : "";
  LONG rc = OpenSCManager();
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kModule, TRACE_ERROR, 1, "OpenSCManager failed - %ld\n", static_cast<long>(rc));
    NVTRACE(kModule, TRACE_ERROR, 1, "Unable to install %s. Error: %ld\n", name, static_cast<long>(rc));
    return false;
  }
  std::string path = ExecutablePath();
  if (path.empty()) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Unable to install %s. Error: %ld\n", name, static_cast<long>(ERROR_FILE_NOT_FOUND));
    return false;
  }
  ServiceConfig config;
  config.serviceType = SERVICE_WIN32_OWN_PROCESS;
  config.startType = SERVICE_DEMAND_START;
  config.errorControl = SERVICE_ERROR_NORMAL;
  config.binaryPathName = "\"" + path + "\"";
  config.displayName = displayName != nullptr ? displayName : name;
  if (account != nullptr) config.serviceStartName = account;
  for (const char* d = dependencies; d != nullptr && *d != '\0'; d += std::char_traits<char>::length(d) + 1)
    config.dependencies.emplace_back(d);
  rc = CreateService(name, config, password != nullptr ? password : "");
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kModule, TRACE_ERROR, 1, "CreateService failed - %ld\n", static_cast<long>(rc));
    return false;
  }
  NVTRACE(kModule, TRACE_INFO, 1, "%s installed.\n", name);
  return true;
}

bool remove_nt_service(const char* serviceName) {
  const char* name = serviceName != nullptr ? serviceName : "";
  LONG rc = OpenSCManager();
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kModule, TRACE_ERROR, 1, "OpenSCManager failed. Error: %ld\n", static_cast<long>(rc));
    return false;
  }
  rc = OpenService(name);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kModule, TRACE_ERROR, 1, "OpenService failed. Error: %ld\n", static_cast<long>(rc));
    return false;
  }
  SERVICE_STATUS status;
  if (ControlService(name, SERVICE_CONTROL_STOP, status) == ERROR_SUCCESS) {
    NVTRACE(kModule, TRACE_INFO, 1, "Stopping %s...\n", name);
    plat::SleepMs(1000);
    while (QueryServiceStatus(name, status) == ERROR_SUCCESS && status.currentState == SERVICE_STOP_PENDING)
      plat::SleepMs(1000);
    if (status.currentState == SERVICE_STOPPED)
      NVTRACE(kModule, TRACE_INFO, 1, "%s stopped.\n", name);
    else
      NVTRACE(kModule, TRACE_ERROR, 1, "%s failed to stop.\n", name);
  }
  rc = DeleteService(name);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kModule, TRACE_ERROR, 1, "DeleteService failed. Error: %ld\n", static_cast<long>(rc));
    return false;
  }
  NVTRACE(kModule, TRACE_INFO, 1, "%s removed.\n", name);
  return true;
}

bool set_service_status(SERVICE_STATUS_HANDLE handle, DWORD state, DWORD win32ExitCode,
                        DWORD serviceSpecificExitCode, DWORD waitHint) {
  SERVICE_STATUS copy;
  std::function<void(const SERVICE_STATUS&)> recorder;
  {
    std::lock_guard<std::mutex> lock(g_statusLock);
    g_status.serviceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.currentState = state;
    g_status.controlsAccepted =
        state == SERVICE_START_PENDING ? 0 : (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    g_status.serviceSpecificExitCode = serviceSpecificExitCode;
    g_status.win32ExitCode =
        serviceSpecificExitCode != 0 ? static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR) : win32ExitCode;
    g_status.waitHint = waitHint;
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
      g_status.checkPoint = 0;
    else
      g_status.checkPoint++;
    copy = g_status;
    recorder = g_statusRecorder;
  }
  if (recorder) recorder(copy);
  return SetServiceStatus(handle, copy) == ERROR_SUCCESS;
}

bool report_service_status(SERVICE_STATUS_HANDLE handle, DWORD win32ExitCode, DWORD serviceSpecificExitCode,
                           DWORD waitHint) {
  return set_service_status(handle, last_reported_service_state(), win32ExitCode, serviceSpecificExitCode,
                            waitHint);
}

DWORD last_reported_service_state() {
  std::lock_guard<std::mutex> lock(g_statusLock);
  return g_status.currentState;
}

SERVICE_STATUS last_reported_service_status() {
  std::lock_guard<std::mutex> lock(g_statusLock);
  return g_status;
}

void set_service_status_recorder(std::function<void(const SERVICE_STATUS&)> recorder) {
  std::lock_guard<std::mutex> lock(g_statusLock);
  g_statusRecorder = std::move(recorder);
}
