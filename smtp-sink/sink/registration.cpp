#include "smtp-sink/sink/registration.h"

#include <vector>

#include "foundation/crash/crash_handler.h"
#include "foundation/trace/trace.h"
#include "platform/text.h"
#include "smtp-sink/message/guard.h"
#include "standins/exchange/seo/seo.h"

namespace velmoran::smtpsink {

namespace seo = velmoran::exchange::seo;

namespace {

constexpr const char* kRegistrationModule = kTraceModule;

seo::EventSource SourceOf(const SeoBindingRequest& request) {
  return seo::EventSource{request.sourceType, request.sourceId, request.sourceName};
}

const std::string& RoutingEvent() {
  static const std::string text = plat::com::GuidToString(seo::kRoutingEventType);
  return text;
}

}  // namespace

plat::com::InprocClass SmtpHookClass(const std::string& modulePath) {
  return plat::com::InprocClass{CLSID_SmtpHook, kSmtpHookDescription, kSmtpHookVersionedProgId, kSmtpHookProgId, "free",
                                modulePath};
}

HRESULT AddSeoBinding(const SeoBindingRequest& request) {
  seo::EventSource source = SourceOf(request);
  seo::Binding binding;
  HRESULT hr = seo::FindBinding(source, RoutingEvent(), request.bindingId, binding);
  if (FAILED(hr)) return hr;
  if (hr == S_FALSE) binding = seo::Binding{};
  binding.id = request.bindingId;
  binding.displayName = request.progId;
  binding.sinkClass = request.progId;
  binding.sourceProperties = {seo::SourceProperty{"Rule", true, kBindingRule, 0},
                              seo::SourceProperty{"priority", false, "", kBindingPriority}};
  binding.enabled = true;
  return seo::SaveBinding(source, RoutingEvent(), binding);
}

HRESULT RemoveSeoBinding(const SeoBindingRequest& request) {
  seo::EventSource source = SourceOf(request);
  seo::Binding binding;
  HRESULT hr = seo::FindBinding(source, RoutingEvent(), request.bindingId, binding);
  if (hr != S_OK) return FAILED(hr) ? hr : S_OK;
  binding.enabled = false;
  return seo::SaveBinding(source, RoutingEvent(), binding);
}

HRESULT FindSeoEventSource(const plat::com::GUID& sourceType, const char* serviceName, const plat::com::CLSID& binding,
                           SeoOperation operation, int kind) {
  return NvGuardedCall([&]() -> HRESULT {
    SeoBindingRequest request;
    request.progId = kSmtpHookProgId;
    request.bindingId = plat::com::GuidToString(binding);
    request.kind = kind;
    HRESULT hr = seo::OpenEventManager(seo::CLSID_CSeoEventManager);
    if (FAILED(hr)) return hr;
    std::vector<seo::EventSource> sources;
    request.sourceType = plat::com::GuidToString(sourceType);
    hr = seo::GetSources(request.sourceType, sources);
    if (FAILED(hr)) return hr;
    const std::string prefix = serviceName;
    for (const seo::EventSource& source : sources) {
      if (source.displayName.size() < prefix.size() ||
          !plat::IEquals(source.displayName.substr(0, prefix.size()), prefix))
        continue;
      NVTRACE(kRegistrationModule, TRACE_INFO, 1, "EventSourceName : '%s'\n", source.displayName.c_str());
      request.sourceId = source.id;
      request.sourceName = source.displayName;
      hr = operation(request);
      if (FAILED(hr)) {
        NVTRACE(kRegistrationModule, TRACE_ERROR, 1, "Failed : 0x%08X\n", static_cast<unsigned>(hr));
        return hr;
      }
      NVTRACE(kRegistrationModule, TRACE_INFO, 1, "Succeeded...\n");
    }
    return S_OK;
  });
}

HRESULT RegisterSmtpHook() {
  NVTRACE(kRegistrationModule, TRACE_INFO, 1, "RegisterSmtpHook()\n");
  return FindSeoEventSource(seo::kSmtpSourceType, kSmtpServiceName, CLSID_SmtpHook, &AddSeoBinding, kRoutingEventKind);
}

HRESULT UnregisterSmtpHook() {
  NVTRACE(kRegistrationModule, TRACE_INFO, 1, "UnregisterSmtpHook()\n");
  return FindSeoEventSource(seo::kSmtpSourceType, kSmtpServiceName, CLSID_SmtpHook, &RemoveSeoBinding,
                            kRoutingEventKind);
}

HRESULT RegisterServer(const std::string& modulePath) {
  NVTRACE(kRegistrationModule, TRACE_INFO, 1, "DllRegisterServer()\n");
  HRESULT hr = plat::com::RegisterInprocClass(SmtpHookClass(modulePath));
  if (FAILED(hr)) {
    NVTRACE(kRegistrationModule, TRACE_ERROR, 1, "_Module.RegisterServer() Failed : 0x%08X\n",
            static_cast<unsigned>(hr));
    return hr;
  }
  return RegisterSmtpHook();
}

HRESULT UnregisterServer(const std::string& modulePath) {
  NVTRACE(kRegistrationModule, TRACE_INFO, 1, "DllUnregisterServer()\n");
  UnregisterSmtpHook();
  return plat::com::UnregisterInprocClass(SmtpHookClass(modulePath));
}

}  // namespace velmoran::smtpsink
