#include "standins/exchange/smtp/binding_sinks.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/com/inproc.h"
#include "platform/registry/registry.h"

namespace velmoran::exchange::smtp {
namespace {

using plat::com::ComPtr;

std::string HrText(const char* what, const std::string& name, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return std::string(what) + " " + name + ": " + code;
}

uint32_t PriorityOf(const seo::Binding& b) {
  for (const seo::SourceProperty& p : b.sourceProperties) {
    if (p.name.size() != 8) continue;
    std::string lower = p.name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    if (lower != "priority") continue;
    if (!p.isText) return p.number;
    unsigned long v = std::strtoul(p.text.c_str(), nullptr, 10);
    return static_cast<uint32_t>(std::min<unsigned long>(v, UINT32_MAX));
  }
  return kDefaultPriority;
}

HRESULT MakeSink(const seo::Binding& b, ComPtr<IMailTransportRoutingEngine>& out, std::string& why) {
  plat::com::CLSID clsid{};
  HRESULT hr = plat::com::CLSIDFromProgID(b.sinkClass, clsid);
  if (SUCCEEDED(hr)) hr = plat::com::CoCreateInprocInstance(clsid, IID_IMailTransportRoutingEngine, out.put_void());
  if (FAILED(hr)) why = HrText("cannot make the routing sink", b.sinkClass, hr);
  return hr;
}

}  // namespace

uint64_t BindingSinks::DatabaseSequence() {
  // A key that was deleted reads 0: it is opened again.
  uint64_t sequence = m_database.IsOpen() ? m_database.ChangeSequence(true) : 0;
  if (sequence != 0) return sequence;
  m_database.Close();
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, seo::kSeoRootKey, m_database) != ERROR_SUCCESS) return 0;
  return m_database.ChangeSequence(true);
}

HRESULT BindingSinks::Reread(std::string& why) {
  const uint64_t sequence = DatabaseSequence();
  if (m_read && sequence == m_sequence) return S_OK;
  seo::EventSource source;
  std::vector<seo::Binding> bindings;
  HRESULT hr = seo::OpenEventManager(seo::CLSID_CSeoEventManager);
  if (SUCCEEDED(hr)) hr = seo::FindVirtualServer(m_instance, source);
  if (hr == S_OK)
    hr = seo::GetBindings(source, plat::com::GuidToString(seo::kRoutingEventType), bindings);
  else if (SUCCEEDED(hr))
    hr = S_OK;  // no such virtual server: no sinks
  if (FAILED(hr)) {
    why = HrText("cannot read the bindings of", "SMTPSVC" + std::to_string(m_instance), hr);
    return hr;
  }
  std::vector<Bound> next;
  for (seo::Binding& b : bindings) {
    if (!b.enabled) continue;
    Bound entry;
    entry.priority = PriorityOf(b);
    // An object kept for the same binding stays.
    for (Bound& old : m_bound)
      if (old.binding.id == b.id && old.binding.sinkClass == b.sinkClass) entry.cached = std::move(old.cached);
    entry.binding = std::move(b);
    next.push_back(std::move(entry));
  }
  std::stable_sort(next.begin(), next.end(), [](const Bound& a, const Bound& b) { return a.priority < b.priority; });
  m_bound = std::move(next);
  m_sequence = sequence;
  m_read = true;
  return S_OK;
}

void BindingSinks::ReleaseObjects() {
  std::lock_guard<std::mutex> g(m_lock);
  m_bound.clear();
  m_read = false;
}

HRESULT BindingSinks::Current(std::vector<ComPtr<IMailTransportRoutingEngine>>& sinks, std::string& why) {
  std::lock_guard<std::mutex> g(m_lock);
  sinks.clear();
  HRESULT hr = Reread(why);
  if (FAILED(hr)) return hr;
  for (Bound& b : m_bound) {
    if (b.cached) {
      sinks.push_back(b.cached);
      continue;
    }
    ComPtr<IMailTransportRoutingEngine> sink;
    hr = MakeSink(b.binding, sink, why);
    if (FAILED(hr)) return hr;
    ComPtr<IEventIsCacheable> cacheable;
    if (SUCCEEDED(sink->QueryInterface(IID_IEventIsCacheable, cacheable.put_void())) &&
        cacheable->IsCacheable() == S_OK)
      b.cached = sink;
    sinks.push_back(std::move(sink));
  }
  return S_OK;
}

}  // namespace velmoran::exchange::smtp
