#include "tests/support/exchange_store_service.h"

#include <signal.h>

#include <chrono>

#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "tests/support/wait.h"

namespace velmoran::test {

namespace {

// Where the foundation reads the installed Exchange version.
constexpr const char* kSetupKey = "SOFTWARE\\Microsoft\\Exchange\\Setup";
constexpr auto kStateWait = std::chrono::seconds(30);

bool WaitState(DWORD state) {
  return Eventually(
      [state] {
        plat::svc::SERVICE_STATUS status;
        return plat::svc::QueryServiceStatus(ExchangeStoreService::kName, status) == ERROR_SUCCESS &&
               status.currentState == state;
      },
      kStateWait);
}

}  // namespace

ExchangeStoreService::~ExchangeStoreService() {
  plat::svc::ServiceStatusProcess s;
  if (plat::svc::QueryServiceStatusEx(kName, s) == ERROR_SUCCESS && s.processId != 0)
    kill(static_cast<pid_t>(s.processId), SIGKILL);
}

bool ExchangeStoreService::Install(int generation) {
  plat::svc::ServiceConfig config;
  config.binaryPathName = std::string("\"") + EXCHANGE_STORE_SERVICE_BINARY + "\"";
  config.displayName = "Microsoft Exchange Information Store";
  if (plat::svc::CreateService(kName, config) != ERROR_SUCCESS) return false;
  plat::reg::Key setup;
  if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kSetupKey, setup) != ERROR_SUCCESS) return false;
  const DWORD major = generation == 3 ? 8 : 14;
  return setup.SetDword("MsiProductMajor", major) == ERROR_SUCCESS &&
         setup.SetDword("MsiProductMinor", 0) == ERROR_SUCCESS;
}

bool ExchangeStoreService::Start() {
  const LONG rc = plat::svc::StartService(kName);
  return (rc == ERROR_SUCCESS || rc == ERROR_SERVICE_ALREADY_RUNNING) && WaitState(plat::svc::SERVICE_RUNNING);
}

bool ExchangeStoreService::Stop() {
  plat::svc::SERVICE_STATUS status;
  const LONG rc = plat::svc::ControlService(kName, plat::svc::SERVICE_CONTROL_STOP, status);
  return (rc == ERROR_SUCCESS || rc == ERROR_SERVICE_NOT_ACTIVE) && WaitState(plat::svc::SERVICE_STOPPED);
}

}  // namespace velmoran::test
