#include "setup/nvagmsei/service_steps.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/timers/clock.h"
#include "setup/common/helpers.h"
#include "setup/common/protocol.h"
#include "setup/nvagmsei/agent_state.h"
#include "setup/nvagmsei/messages.h"
#include "standins/setup-engine/nvisu/nvisu.h"

namespace velmoran::setup {

namespace {

#define SERVICE_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define SERVICE_ERROR(...) NVTRACE(kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

constexpr uint32_t kOwnProcess = 16;
constexpr uint32_t kAutoStart = 2;
constexpr uint32_t kDemandStart = 3;
constexpr int32_t kServiceStepsStopped = 1;
constexpr int32_t kStartPending = 2;
constexpr int32_t kServiceStepsStopPending = 3;
constexpr int32_t kServiceStepsRunning = 4;

std::string LibraryError() {
  char text[NVISU_MAX_ERROR] = {};
  NVISU_GetLastErrorMessage(text, sizeof text);
  return text;
}

struct Direction {
  int32_t goal, pending;
  int32_t (*control)(int32_t, const char*);
  const char *verb, *done;
};
constexpr Direction kStop{kServiceStepsStopped, kServiceStepsStopPending, NVISU_StopService, "stop", "stoped"};
constexpr Direction kStart{kServiceStepsRunning, kStartPending, NVISU_StartService, "start", "running"};

// Stops or starts `name`: the tries, each followed by a bounded poll while
// the service is pending.
int MoveService(const char* name, const Direction& d) {
  int32_t installed = 0;
  if (NVISU_IsServiceInstalled(0, name, &installed) != 0) {
    SERVICE_ERROR("Error %i in NVISU_IsServiceInstalled(): %s\n", 1, LibraryError().c_str());
    return kServiceUnreadable;
  }
  if (installed == 0) return kServiceNotInstalled;
  int32_t state = 0;
  if (NVISU_GetServiceStatus(0, name, 0, &state) != 0) {
    SERVICE_ERROR("Return error in NVISU_GetServiceStatus()\n");
    return kServiceUnreadable;
  }
  const int32_t polls = State().pendingPolls;
  for (int attempt = 0; attempt < kServiceTries && state != d.goal; ++attempt) {
    if (state != d.pending) {
      SERVICE_TRACE("Try to %s service '%s'\n", d.verb, name);
      if (int32_t rc = d.control(0, name)) {
        SERVICE_ERROR("NVISU_%sService() returned %d: %s\n", d.verb, static_cast<int>(rc), LibraryError().c_str());
        plat::SleepMs(kServiceRetryMs);
        if (NVISU_GetServiceStatus(0, name, 0, &state) != 0) state = 0;
        continue;
      }
    }
    int poll = 0;
    do {
      plat::SleepMs(kServiceRetryMs);
      if (NVISU_GetServiceStatus(0, name, 0, &state) != 0) {
        SERVICE_ERROR("Return error in NVISU_GetServiceStatus()\n");
        state = 0;
        break;
      }
    } while (state == d.pending && ++poll < polls);
  }
  if (state != d.goal) {
    SERVICE_ERROR("Service %s did not %s (state %d)\n", name, d.verb, static_cast<int>(state));
    return kServiceNotReached;
  }
  SERVICE_TRACE("Service %s is %s.\n", name, d.done);
  return kServiceDone;
}

int ErrorOf(int err) { return static_cast<int>(plat::proc::ErrorFromErrno(err)); }

}  // namespace

int InstallNVAGMSE(const char*, int cluster) {
  char program[kMaxPath + 2] = {};
  GetPluginImagePath(kProtectionServiceProgram, program);
  SERVICE_TRACE("Installing service %s\n", kProtectionServiceName);
  SERVICE_TRACE("Cluster: %d\n", cluster);
  const uint32_t start = cluster != 0 ? kDemandStart : kAutoStart;
  int32_t rc = NVISU_InstallService(0, kProtectionServiceName, kProtectionServiceDisplayName, kOwnProcess, start, program,
                                    kProtectionServiceDependencies, kLocalSystem, "", 1);
  if (rc == 0) {
    SERVICE_TRACE("Install service OK\n");
    return 0;
  }
  if (rc != kServiceExists) {
    SERVICE_ERROR("Error %i in NVISU_InstallService(): %s\n", static_cast<int>(rc), LibraryError().c_str());
    return 1;
  }
  rc = NVISU_ChangeServiceConfig(0, kProtectionServiceName, start, kOwnProcess, program, kLocalSystem, "",
                                 kProtectionServiceDisplayName);
  if (rc != 0) {
    SERVICE_ERROR("Error %i in NVISU_ChangeServiceConfig(): %s\n", static_cast<int>(rc), LibraryError().c_str());
    return 1;
  }
  char* description = nullptr;
  agent::report_event(kMsgServiceDescription, &description, 0, nullptr);
  rc = NVISU_ChangeServiceConfig2(0, kProtectionServiceName, 1, description != nullptr ? description : "");
  std::free(description);
  if (rc != 0) {
    SERVICE_ERROR("Error %i in NVISU_ChangeServiceConfig2(): %s\n", static_cast<int>(rc), LibraryError().c_str());
    return 1;
  }
  return 0;
}

int StopServiceIfRunning(const char* name) { return MoveService(name, kStop); }
int StartServiceIfInstalled(const char* name) { return MoveService(name, kStart); }

int DeleteFileLogged(const std::string& directory, const char* name) {
  std::string path = directory + name;
  if (std::remove(plat::MapPath(path).c_str()) != 0) {
    int err = ErrorOf(errno);
    SERVICE_ERROR("DeleteFile('%s') Failed : %d\n", path.c_str(), err);
    return err;
  }
  SERVICE_TRACE("DeleteFile('%s') Succeeded\n", path.c_str());
  return 0;
}

int MoveFileLogged(const std::string& directory, const char* source, const char* target) {
  std::string from = directory + source, to = directory + target;
  if (std::rename(plat::MapPath(from).c_str(), plat::MapPath(to).c_str()) != 0) {
    int err = ErrorOf(errno);
    SERVICE_ERROR("MoveFileEx('%s', '%s') Failed : %d\n", from.c_str(), to.c_str(), err);
    return err;
  }
  SERVICE_TRACE("MoveFileEx('%s', '%s') Succeeded\n", from.c_str(), to.c_str());
  return 0;
}

int ResolveAgentAlternativeItems() {
  const std::string target = TargetDir();
  if (State().host.exchangeMajor >= kFirstEwsExchangeMajor) {
    DeleteFileLogged(target, kOdsProgram);
    return MoveFileLogged(target, kOdsEwsProgram, kOdsProgram);
  }
  return DeleteFileLogged(target, kOdsEwsProgram);
}

}  // namespace velmoran::setup
