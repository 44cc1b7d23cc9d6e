#pragma once
// The routing sinks of one virtual server as the binding database names
// them: the enabled bindings of the routing event (seo::kRoutingEventType)
// on the source of the SMTP source type whose display name is "SMTPSVC"
// and the server's number, called in ascending order of their "priority"
// source property (kDefaultPriority when it has none; equal priorities in
// the order they were bound). Each binding's object is made from its
// SinkClass ProgID (ProgID -> CLSID -> the registered library, loaded by
// its absolute path) for IID_IMailTransportRoutingEngine. An object whose
// IEventIsCacheable::IsCacheable answers S_OK is kept while its binding
// stays (same id, class and enabled); others are made for each mail.
//
// The bindings are read again whenever the database's registry key changed
// (its change sequence, read per mail through the key kept open).
// A binding whose object cannot be made fails the whole call (the mail is
// deferred, never passed without that sink). No virtual server source, or
// no binding, means no sinks.
//
// Thread-safe: one lock over the cache, held while objects are made.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "standins/exchange/seo/seo.h"
#include "standins/exchange/smtp/mail_pipeline.h"

namespace velmoran::exchange::smtp {

constexpr uint32_t kDefaultPriority = 24575;

class BindingSinks final : public RoutingSinks {
 public:
  explicit BindingSinks(uint32_t instance) : m_instance(instance) {}
  HRESULT Current(std::vector<plat::com::ComPtr<IMailTransportRoutingEngine>>& sinks, std::string& why) override;
  // Releases the kept objects (they may hold the server object); the next
  // call makes them again.
  void ReleaseObjects();

 private:
  struct Bound {
    seo::Binding binding;
    uint32_t priority = kDefaultPriority;
    plat::com::ComPtr<IMailTransportRoutingEngine> cached;
  };
  HRESULT Reread(std::string& why);
  uint64_t DatabaseSequence();

  const uint32_t m_instance;
  std::mutex m_lock;
  bool m_read = false;
  uint64_t m_sequence = 0;
  plat::reg::Key m_database;   // the binding database's root key
  std::vector<Bound> m_bound;  // enabled, in call order
};

}  // namespace velmoran::exchange::smtp
