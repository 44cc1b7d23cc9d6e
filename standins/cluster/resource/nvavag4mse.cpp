// The cluster resource module "nvavag4mse": the cluster asks it whether the
// protection service still runs on this node. Both answers read the
// service's state from the service manager (platform/services).
#include "standins/cluster/resource/nvavag4mse.h"

#include "platform/services/services.h"

namespace {

constexpr const char kProtectionService[] = "NVAVMSED";

int32_t ServiceRuns() {
  plat::svc::SERVICE_STATUS status;
  return plat::svc::QueryServiceStatus(kProtectionService, status) == ERROR_SUCCESS &&
                 status.currentState == plat::svc::SERVICE_RUNNING
             ? 1
             : 0;
}

}  // namespace

NVAVAG4MSE_API int32_t Nvavag4mseLooksAlive() { return ServiceRuns(); }
NVAVAG4MSE_API int32_t Nvavag4mseIsAlive() { return ServiceRuns(); }
