#pragma once
// The SMTP service's event binding database: event sources (one per SMTP
// virtual server, display name "SMTPSVC" and its number) grouped by source
// type, and per source and event type the bindings of sinks to it. Kept in
// the registry stand-in below kSeoRootKey of HKEY_LOCAL_MACHINE, so every
// process of a machine root sees one database.
//
// Registry layout (keys compared without regard to case):
//   <root>\SourceTypes\{type}\Sources\{source}        DisplayName (SZ)
//   <root>\SourceTypes\{type}\Sources\{source}\Bindings\{event type}\{binding id}
//        DisplayName, SinkClass (SZ), Enabled (DWORD 0/1)
//        \SourceProperties   one value per property (SZ or DWORD)
//
// The calls mirror the operations a sink's registration walks: open the
// event manager by its CLSID, find a source type by its GUID text, list its
// sources (1-based, in the order they were added), look a binding up by its
// id, add one, change it and save it. Nothing is written before Save; a
// binding is never deleted by these calls. Every call returns an HRESULT:
// E_INVALIDARG for a malformed GUID text or an empty id, a registry failure
// as HRESULT_FROM_WIN32 of its code, S_FALSE from FindBinding when the id is
// not bound. Thread-safe: the calls of one process take turns. A call is
// one or more registry operations, so another process may read a binding
// while SaveBinding writes it.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/types.h"

namespace velmoran::exchange::seo {

constexpr const char kSeoRootKey[] = "SOFTWARE\\Velmoran\\Standins\\SEO";

constexpr plat::com::CLSID CLSID_CSeoEventManager = plat::com::MakeGuid("{35172920-A700-11D0-A9EA-00AA00685C74}");
// The SMTP service's source type and its transport routing event.
constexpr plat::com::GUID kSmtpSourceType = plat::com::MakeGuid("{FB65C4DC-E468-11D1-AA67-00C04FA345F6}");
constexpr plat::com::GUID kRoutingEventType = plat::com::MakeGuid("{283430C9-1850-11D2-9E03-00C04FA322BA}");

struct SourceProperty {
  std::string name;
  bool isText = true;
  std::string text;      // when isText
  uint32_t number = 0;   // otherwise (a 16-bit priority is kept as a DWORD)
};

struct Binding {
  std::string id;  // braced GUID text
  std::string displayName;
  std::string sinkClass;  // the sink's ProgID
  bool enabled = false;
  std::vector<SourceProperty> sourceProperties;  // in the order they were added
};

struct EventSource {
  std::string sourceType;  // braced GUID text
  std::string id;          // braced GUID text
  std::string displayName;
};

// Succeeds for CLSID_CSeoEventManager only (REGDB_E_CLASSNOTREG otherwise):
// the first step of every walk.
HRESULT OpenEventManager(const plat::com::CLSID& clsid);

// The sources of a source type, in the order they were added; an unknown
// type has none.
HRESULT GetSources(const std::string& sourceType, std::vector<EventSource>& sources);
// Adds or renames a source (the mail server's set-up does this for each of
// its virtual servers).
HRESULT AddSource(const std::string& sourceType, const std::string& sourceId, const std::string& displayName);

// The bindings of one event type of a source.
HRESULT GetBindings(const EventSource& source, const std::string& eventType, std::vector<Binding>& bindings);
// S_OK and `binding` filled, or S_FALSE when `bindingId` is not bound.
HRESULT FindBinding(const EventSource& source, const std::string& eventType, const std::string& bindingId,
                     Binding& binding);
// Writes the binding whole (adding it when new; its source properties
// replace the stored ones).
HRESULT SaveBinding(const EventSource& source, const std::string& eventType, const Binding& binding);

// The virtual server's own source: the one whose display name equals
// "SMTPSVC" followed by `instance` (without regard to case); S_FALSE when
// there is none.
HRESULT FindVirtualServer(uint32_t instance, EventSource& source);

}  // namespace velmoran::exchange::seo
