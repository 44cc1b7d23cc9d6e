// libnvsmtphk.so: the SMTP sink as an in-process server. Loading it sets up
// tracing in its host; the exports hand out the sink's class object and
// register or unregister it. Only these four names are exported.
#include <string>
#include <type_traits>

#include "platform/com/unknown.h"
#include "platform/modules/module.h"
#include "smtp-sink/sink/alert_catalogue.h"
#include "smtp-sink/sink/registration.h"
#include "smtp-sink/sink/sink_module.h"
#include "smtp-sink/sink/smtp_hook.h"

namespace sink = velmoran::smtpsink;

namespace {

std::string OwnPath() { return plat::mod::ModuleFileName(sink::Library().module()); }

// An address inside this module, which names it.
const char kNvsmtphkModuleMark = 0;

__attribute__((constructor)) void OnLoad() { sink::ModuleAttach(plat::mod::ModuleOfAddress(&kNvsmtphkModuleMark)); }
__attribute__((destructor)) void OnUnload() { sink::ModuleDetach(); }

}  // namespace

#define NVSMTPHK_EXPORT extern "C" __attribute__((visibility("default")))
NVSMTPHK_EXPORT HRESULT DllCanUnloadNow();
NVSMTPHK_EXPORT HRESULT DllGetClassObject(const plat::com::CLSID& clsid, const plat::com::IID& iid, void** out);
NVSMTPHK_EXPORT HRESULT DllRegisterServer();
NVSMTPHK_EXPORT HRESULT DllUnregisterServer();

HRESULT DllCanUnloadNow() { return sink::CanUnloadNow(); }

HRESULT DllGetClassObject(const plat::com::CLSID& clsid, const plat::com::IID& iid, void** out) {
  return sink::GetSmtpHookClassObject(clsid, iid, out);
}

HRESULT DllRegisterServer() { return sink::RegisterServer(OwnPath()); }

HRESULT DllUnregisterServer() { return sink::UnregisterServer(OwnPath()); }

// The exports keep the types of platform/com/unknown.h.
static_assert(std::is_same_v<decltype(&DllCanUnloadNow), plat::com::PFN_DllCanUnloadNow>);
static_assert(std::is_same_v<decltype(&DllGetClassObject), plat::com::PFN_DllGetClassObject>);
static_assert(std::is_same_v<decltype(&DllRegisterServer), plat::com::PFN_DllRegisterServer>);
static_assert(std::is_same_v<decltype(&DllUnregisterServer), plat::com::PFN_DllUnregisterServer>);
