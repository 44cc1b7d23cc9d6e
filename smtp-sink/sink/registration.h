#pragma once
// Registration of the sink: its class keys (SmtpHook, CLSID
// {2D64E823-2069-43A6-ACE5-0C5C7610E2DF}, ProgIDs "Nvsmtphk.SmtpHook" and
// "Nvsmtphk.SmtpHook.1", threading model "free") and its binding to the
// transport routing event of every SMTP virtual server in the binding
// database (standins/exchange/seo/seo.h).
//
// The binding: id the CLSID text, DisplayName and SinkClass the ProgID,
// source properties "Rule" = "rcpt to=*" and "priority" = 256, Enabled.
// Registering again writes it again (one binding per source); unregistering
// disables it and never deletes it. A failed binding write makes
// registration fail; a database without any virtual server is a success.
#include <string>

#include "platform/com/guid.h"
#include "platform/com/inproc.h"
#include "platform/types.h"

namespace velmoran::smtpsink {

constexpr plat::com::CLSID CLSID_SmtpHook = plat::com::MakeGuid("{2D64E823-2069-43A6-ACE5-0C5C7610E2DF}");
constexpr const char kSmtpHookProgId[] = "Nvsmtphk.SmtpHook";
constexpr const char kSmtpHookVersionedProgId[] = "Nvsmtphk.SmtpHook.1";
constexpr const char kSmtpHookDescription[] = "SmtpHook Class";
// Source names of the SMTP virtual servers begin with it (any case).
constexpr const char kSmtpServiceName[] = "smtpsvc";
constexpr const char kBindingRule[] = "rcpt to=*";
constexpr uint32_t kBindingPriority = 256;
// The routing event's kind in a binding request.
constexpr int kRoutingEventKind = 100;

// The class keys of the library at `modulePath`.
plat::com::InprocClass SmtpHookClass(const std::string& modulePath);

// One source's part of a walk: the binding request.
struct SeoBindingRequest {
  std::string sourceId;
  std::string sourceType;
  std::string sourceName;
  std::string progId;
  std::string bindingId;
  int kind = kRoutingEventKind;
};
using SeoOperation = HRESULT (*)(const SeoBindingRequest& request);

HRESULT AddSeoBinding(const SeoBindingRequest& request);
HRESULT RemoveSeoBinding(const SeoBindingRequest& request);
// Runs `operation` on every source of `sourceType` whose name begins with
// `serviceName`; the first failure ends the walk and is returned.
HRESULT FindSeoEventSource(const plat::com::GUID& sourceType, const char* serviceName, const plat::com::CLSID& binding,
                           SeoOperation operation, int kind);
HRESULT RegisterSmtpHook();
HRESULT UnregisterSmtpHook();

// What DllRegisterServer and DllUnregisterServer do for the library at
// `modulePath`.
HRESULT RegisterServer(const std::string& modulePath);
HRESULT UnregisterServer(const std::string& modulePath);

}  // namespace velmoran::smtpsink
