// libnvavsapi.so: the real-time store scanner as the Information Store loads
// it. Loading keeps the module handle and sets up tracing in the store's
// process; the exports are the virus-scanning entry points, the scan
// client's context-change notification and the registration pair. Only
// these names are exported.
#include <type_traits>

#include "platform/com/unknown.h"
#include "platform/modules/module.h"
#include "store-scanner/vsapi/alert_catalogue.h"
#include "store-scanner/vsapi/library.h"
#include "store-scanner/vsapi/registration.h"

namespace ss = velmoran::storescan;
namespace vsapi = velmoran::vsapi;

namespace {
// An address inside this module, which names it.
const char kNvavsapiModuleMark = 0;

__attribute__((constructor)) void OnLoad() { ss::ModuleAttach(plat::mod::ModuleOfAddress(&kNvavsapiModuleMark)); }
__attribute__((destructor)) void OnUnload() { ss::ModuleDetach(); }
}  // namespace

#define NVAVSAPI_EXPORT extern "C" __attribute__((visibility("default")))
NVAVSAPI_EXPORT HRESULT VirusScanInit2(const char* host, uint32_t interfaceVersion, vsapi::IVirusScanHost* services,
                                       uint32_t vendorSize, char* vendor, uint32_t* version, void** context);
NVAVSAPI_EXPORT void VirusScanTerm2(void* context);
NVAVSAPI_EXPORT HRESULT VirusScanAndClean2(void* context, vsapi::IVirusScanItem* item, uint32_t* result,
                                           uint32_t nameSize, char* name);
NVAVSAPI_EXPORT uint32_t PXS_Context_Changed(void* unused);
NVAVSAPI_EXPORT HRESULT DllRegisterServer();
NVAVSAPI_EXPORT HRESULT DllUnregisterServer();

HRESULT VirusScanInit2(const char* host, uint32_t interfaceVersion, vsapi::IVirusScanHost* services,
                       uint32_t vendorSize, char* vendor, uint32_t* version, void** context) {
  return ss::VirusScanInit2(host, interfaceVersion, services, vendorSize, vendor, version, context);
}

void VirusScanTerm2(void* context) { ss::VirusScanTerm2(context); }

HRESULT VirusScanAndClean2(void* context, vsapi::IVirusScanItem* item, uint32_t* result, uint32_t nameSize,
                           char* name) {
  return ss::VirusScanAndClean2(context, item, result, nameSize, name);
}

uint32_t PXS_Context_Changed(void* unused) { return ss::PXS_Context_Changed(unused); }

HRESULT DllRegisterServer() {
  return static_cast<HRESULT>(ss::RegisterServer(plat::mod::ModuleFileName(ss::Library().module())));
}

HRESULT DllUnregisterServer() { return static_cast<HRESULT>(ss::UnregisterServer()); }

static_assert(std::is_same_v<decltype(&VirusScanInit2), vsapi::PFN_VirusScanInit2>);
static_assert(std::is_same_v<decltype(&VirusScanAndClean2), vsapi::PFN_VirusScanAndClean2>);
static_assert(std::is_same_v<decltype(&VirusScanTerm2), vsapi::PFN_VirusScanTerm2>);
static_assert(std::is_same_v<decltype(&PXS_Context_Changed), vsapi::PFN_PXS_Context_Changed>);
static_assert(std::is_same_v<decltype(&DllRegisterServer), plat::com::PFN_DllRegisterServer>);
static_assert(std::is_same_v<decltype(&DllUnregisterServer), plat::com::PFN_DllUnregisterServer>);
