#pragma once
// The exports of the cluster resource module "nvavag4mse"
// (libnvavag4mse.so): the cluster's health polls of the protection service
// NVAVMSED on this node. Each call reads the service's state afresh; any
// thread may call them.
#include <cstdint>

#define NVAVAG4MSE_API extern "C" __attribute__((visibility("default")))

// 1 while the protection service runs, 0 otherwise.
NVAVAG4MSE_API int32_t Nvavag4mseLooksAlive();
NVAVAG4MSE_API int32_t Nvavag4mseIsAlive();
