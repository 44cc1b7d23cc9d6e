#include "standins/exchange/directory/adsi.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "platform/text.h"
#include "standins/exchange/directory/ldap_connection.h"
#include "standins/exchange/directory/ldap_text.h"

namespace velmoran::exchange::adsi {

using detail::LdapConnection;
using detail::LdapEntry;

namespace {

// Test seam state.
std::atomic<long> g_failAfter{-1};
std::atomic<HRESULT> g_failHr{S_OK};
std::atomic<uint64_t> g_rowsDelivered{0};
std::atomic<uint64_t> g_nextRowCalls{0};
std::atomic<bool> g_recordBinds{false};
std::mutex g_pathsMu;
std::vector<std::string> g_boundPaths;

void RecordBind(std::string_view path) {
  if (!g_recordBinds.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(g_pathsMu);
  g_boundPaths.emplace_back(path);
}

// Back-link attributes the layer computes: the objects whose forward link
// names this object.
struct BackLink {
  const char* link;
  const char* forward;
};
constexpr BackLink kBackLinks[] = {{"homeMDBBL", "homeMDB"}};

const BackLink* FindBackLink(std::string_view name) {
  for (const BackLink& b : kBackLinks)
    if (plat::IEquals(b.link, name)) return &b;
  return nullptr;
}

bool IsConstructed(std::string_view name) {
  return plat::IEquals(name, "distinguishedName") || plat::IEquals(name, "name");
}

Variant ToVariant(const AdsValue& v) {
  switch (v.type) {
    case AdsType::Integer:
      if (v.integer >= INT32_MIN && v.integer <= INT32_MAX) return Variant::FromInt32(static_cast<int32_t>(v.integer));
      return Variant::FromInt64(v.integer);
    case AdsType::Boolean:
      return Variant::FromBool(v.boolean);
    case AdsType::OctetString:
      return Variant::FromBytes(v.bytes);
    default:
      return Variant::FromString(v.text);
  }
}

Variant ToArray(const std::vector<AdsValue>& values) {
  SafeArray array({ArrayBound{0, static_cast<ULONG>(values.size())}});
  for (size_t i = 0; i < values.size(); ++i) *array.At({static_cast<LONG>(i)}) = ToVariant(values[i]);
  return Variant::FromArray(std::move(array));
}

AdsValue TextValue(AdsType type, std::string text) {
  AdsValue v;
  v.type = type;
  v.text = std::move(text);
  return v;
}

class DirObject final : public IADs {
 public:
  DirObject(std::shared_ptr<LdapConnection> conn, AdsPath path) : m_conn(std::move(conn)), m_path(std::move(path)) {}

  HRESULT Load() {
    if (m_path.rootDse) {
      Fill(m_conn->RootDse());
      std::string config;
      if (m_conn->ConfigurationNamingContext(config) == S_OK)
        m_cache["configurationnamingcontext"] = {AdsType::DN, {TextValue(AdsType::DN, config)}};
      if (!m_conn->NamingContexts().empty())
        m_cache["defaultnamingcontext"] = {AdsType::DN, {TextValue(AdsType::DN, m_conn->NamingContexts().front())}};
      return S_OK;
    }
    LdapEntry entry;
    HRESULT hr = m_conn->ReadEntry(m_path.dn, {"*"}, entry);
    if (FAILED(hr)) return hr;
    Fill(entry);
    m_cache["distinguishedname"] = {AdsType::DN, {TextValue(AdsType::DN, entry.dn)}};
    m_cache["name"] = {AdsType::String, {TextValue(AdsType::String, detail::FirstRdnValue(entry.dn))}};
    return S_OK;
  }

  HRESULT Get(const std::string& name, Variant& value) override { return Read(name, value, false); }
  HRESULT GetEx(const std::string& name, Variant& value) override { return Read(name, value, true); }

  HRESULT GetInfoEx(const std::vector<std::string>& names, LONG reserved) override {
    if (reserved != 0) return E_INVALIDARG;
    for (const std::string& name : names) {
      RangedName ranged;
      if (!ParseRangedName(name, ranged)) return E_ADS_BAD_PARAMETER;
      const std::vector<AdsValue>* all = nullptr;
      HRESULT hr = FullValues(ranged.attribute, all);
      if (FAILED(hr)) return hr;
      std::string key = plat::AsciiLower(ranged.attribute);
      AdsType type = all->empty() ? m_conn->TypeOf(ranged.attribute) : all->front().type;
      size_t first = ranged.hasRange ? ranged.low : 0;
      size_t end = ranged.hasRange && !ranged.toEnd ? static_cast<size_t>(ranged.high) + 1 : all->size();
      if (!ranged.hasRange) end = std::min(end, kMaxValueRange);
      end = std::min(end, all->size());
      // A slice past the last value stays loaded but empty, so Get reports
      // the attribute as missing instead of reading it again.
      if (first >= end) {
        m_cache[key] = {type, {}};
        continue;
      }
      m_cache[key] = {type, std::vector<AdsValue>(all->begin() + static_cast<long>(first),
                                                  all->begin() + static_cast<long>(end))};
    }
    return S_OK;
  }

 private:
  struct Cached {
    AdsType type = AdsType::String;
    std::vector<AdsValue> values;
  };

  void Fill(const LdapEntry& entry) {
    for (const auto& attr : entry.attributes) {
      AdsType type = m_conn->TypeOf(attr.name);
      std::vector<AdsValue> values = detail::TypedValues(type, attr.values);
      if (values.size() > kMaxValueRange) values.resize(kMaxValueRange);
      m_cache[plat::AsciiLower(attr.name)] = {type, std::move(values)};
    }
  }

  // Every value of an attribute, read once per object.
  HRESULT FullValues(const std::string& attribute, const std::vector<AdsValue>*& out) {
    std::string key = plat::AsciiLower(attribute);
    auto it = m_full.find(key);
    if (it != m_full.end()) {
      out = &it->second;
      return S_OK;
    }
    std::vector<AdsValue> values;
    if (m_path.rootDse) {
      if (const auto* attr = m_conn->RootDse().Find(attribute))
        values = detail::TypedValues(m_conn->TypeOf(attribute), attr->values);
    } else if (const BackLink* link = FindBackLink(attribute)) {
      std::string filter = std::string("(") + link->forward + "=" + EscapeFilterValue(m_path.dn) + ")";
      for (const std::string& nc : m_conn->NamingContexts()) {
        HRESULT hr = m_conn->SearchEach(nc, LDAP_SCOPE_SUBTREE, filter, {"1.1"}, [&](LdapEntry& e) {
          values.push_back(TextValue(AdsType::DN, std::move(e.dn)));
        });
        if (FAILED(hr)) return hr;
      }
    } else if (IsConstructed(attribute)) {
      auto c = m_cache.find(key);
      if (c != m_cache.end()) values = c->second.values;
    } else {
      LdapEntry entry;
      HRESULT hr = m_conn->ReadEntry(m_path.dn, {attribute}, entry);
      if (FAILED(hr)) return hr;
      if (const auto* attr = entry.Find(attribute))
        values = detail::TypedValues(m_conn->TypeOf(attribute), attr->values);
    }
    out = &m_full.emplace(key, std::move(values)).first->second;
    return S_OK;
  }

  HRESULT Read(const std::string& name, Variant& value, bool asArray) {
    RangedName ranged;
    if (!ParseRangedName(name, ranged) || ranged.hasRange) return E_ADS_PROPERTY_NOT_FOUND;
    std::string key = plat::AsciiLower(ranged.attribute);
    auto it = m_cache.find(key);
    if (it == m_cache.end() && !m_path.rootDse && FindBackLink(ranged.attribute) != nullptr) {
      HRESULT hr = GetInfoEx({ranged.attribute}, 0);
      if (FAILED(hr)) return hr;
      it = m_cache.find(key);
    }
    if (it == m_cache.end() || it->second.values.empty()) return E_ADS_PROPERTY_NOT_FOUND;
    const std::vector<AdsValue>& values = it->second.values;
    value = (asArray || values.size() > 1) ? ToArray(values) : ToVariant(values.front());
    return S_OK;
  }

  std::shared_ptr<LdapConnection> m_conn;
  AdsPath m_path;
  std::map<std::string, Cached> m_cache;
  std::map<std::string, std::vector<AdsValue>> m_full;
};

}  // namespace

class SearchHandle {
 public:
  int msgid = 0;
  bool done = false;
  HRESULT final = S_ADS_NOMORE_ROWS;
  bool hasRow = false;
  LdapEntry row;
};

namespace {

class DirSearch final : public IDirectorySearch {
 public:
  DirSearch(std::shared_ptr<LdapConnection> conn, std::string base) : m_conn(std::move(conn)), m_base(std::move(base)) {}
  ~DirSearch() override {
    for (auto& [raw, handle] : m_handles)
      if (!handle->done) m_conn->Abandon(handle->msgid);
  }

  HRESULT SetSearchPreference(SearchPreference* preferences, DWORD count) override {
    if (preferences == nullptr && count != 0) return E_INVALIDARG;
    HRESULT result = S_OK;
    for (DWORD i = 0; i < count; ++i) {
      SearchPreference& p = preferences[i];
      if (p.preference == ADS_SEARCHPREF_SEARCH_SCOPE && p.value >= ADS_SCOPE_BASE && p.value <= ADS_SCOPE_SUBTREE) {
        m_scope = p.value;
        p.status = S_OK;
      } else {
        p.status = E_ADS_BAD_PARAMETER;
        result = S_FALSE;
      }
    }
    return result;
  }

  HRESULT ExecuteSearch(const std::string& filter, const std::vector<std::string>& attributes,
                        ADS_SEARCH_HANDLE* handle) override {
    if (handle == nullptr) return E_POINTER;
    std::vector<std::string> request;
    for (const std::string& a : attributes)
      if (!IsConstructed(a)) request.push_back(a);
    if (attributes.empty()) request.push_back("*");
    if (request.empty()) request.push_back("1.1");
    auto state = std::make_unique<SearchHandle>();
    int scope = m_scope == ADS_SCOPE_BASE ? LDAP_SCOPE_BASE
                : m_scope == ADS_SCOPE_ONELEVEL ? LDAP_SCOPE_ONELEVEL : LDAP_SCOPE_SUBTREE;
    HRESULT hr = m_conn->StartSearch(m_base, scope, NormalizeFilter(filter), request, state->msgid);
    if (FAILED(hr)) return hr;
    *handle = state.get();
    m_handles.emplace(state.get(), std::move(state));
    return S_OK;
  }

  HRESULT GetNextRow(ADS_SEARCH_HANDLE handle) override {
    g_nextRowCalls.fetch_add(1);
    SearchHandle* h = Find(handle);
    if (h == nullptr) return E_ADS_BAD_PARAMETER;
    long failAfter = g_failAfter.load();
    if (failAfter >= 0 && g_rowsDelivered.load() >= static_cast<uint64_t>(failAfter)) return g_failHr.load();
    h->hasRow = false;
    if (h->done) return h->final;
    HRESULT hr = m_conn->NextEntry(h->msgid, h->row);
    if (hr == S_OK) {
      h->hasRow = true;
      g_rowsDelivered.fetch_add(1);
      return S_OK;
    }
    h->done = true;
    h->final = hr;
    return hr;
  }

  HRESULT GetColumn(ADS_SEARCH_HANDLE handle, const std::string& name, SearchColumn& column) override {
    SearchHandle* h = Find(handle);
    if (h == nullptr) return E_ADS_BAD_PARAMETER;
    if (!h->hasRow) return E_ADS_COLUMN_NOT_SET;
    column = SearchColumn();
    column.name = name;
    if (plat::IEquals(name, "distinguishedName")) {
      column.type = AdsType::DN;
      column.values.push_back(TextValue(AdsType::DN, h->row.dn));
      return S_OK;
    }
    if (plat::IEquals(name, "name")) {
      column.values.push_back(TextValue(AdsType::String, detail::FirstRdnValue(h->row.dn)));
      return S_OK;
    }
    const auto* attr = h->row.Find(name);
    if (attr == nullptr || attr->values.empty()) return E_ADS_COLUMN_NOT_SET;
    column.type = m_conn->TypeOf(name);
    column.values = detail::TypedValues(column.type, attr->values);
    return S_OK;
  }

  HRESULT CloseSearchHandle(ADS_SEARCH_HANDLE handle) override {
    auto it = m_handles.find(handle);
    if (it == m_handles.end()) return E_ADS_BAD_PARAMETER;
    if (!it->second->done) m_conn->Abandon(it->second->msgid);
    m_handles.erase(it);
    return S_OK;
  }

 private:
  SearchHandle* Find(ADS_SEARCH_HANDLE handle) {
    auto it = m_handles.find(handle);
    return it == m_handles.end() ? nullptr : it->second.get();
  }

  std::shared_ptr<LdapConnection> m_conn;
  std::string m_base;
  int32_t m_scope = ADS_SCOPE_SUBTREE;
  std::map<SearchHandle*, std::unique_ptr<SearchHandle>> m_handles;
};

HRESULT Prepare(std::string_view path, const char* user, const char* password, AdsPath& parsed,
                std::shared_ptr<LdapConnection>& conn) {
  if (user != nullptr || password != nullptr) return E_NOTIMPL;
  if (!ParseAdsPath(path, parsed)) return E_ADS_BAD_PATHNAME;
  RecordBind(path);
  return LdapConnection::Acquire(conn);
}

}  // namespace

HRESULT ADsOpenObject(std::string_view path, const char* user, const char* password, DWORD /*flags*/,
                      std::shared_ptr<IADs>& out) {
  out.reset();
  AdsPath parsed;
  std::shared_ptr<LdapConnection> conn;
  HRESULT hr = Prepare(path, user, password, parsed, conn);
  if (FAILED(hr)) return hr;
  auto object = std::make_shared<DirObject>(std::move(conn), std::move(parsed));
  hr = object->Load();
  if (FAILED(hr)) return hr;
  out = std::move(object);
  return S_OK;
}

HRESULT ADsOpenObject(std::string_view path, const char* user, const char* password, DWORD /*flags*/,
                      std::shared_ptr<IDirectorySearch>& out) {
  out.reset();
  AdsPath parsed;
  std::shared_ptr<LdapConnection> conn;
  HRESULT hr = Prepare(path, user, password, parsed, conn);
  if (FAILED(hr)) return hr;
  if (parsed.rootDse) return E_NOINTERFACE;
  LdapEntry entry;
  hr = conn->ReadEntry(parsed.dn, {"1.1"}, entry);
  if (FAILED(hr)) return hr;
  out = std::make_shared<DirSearch>(std::move(conn), std::move(parsed.dn));
  return S_OK;
}

HRESULT ADSystemInfoDomainShortName(std::string_view dnsDomain, std::string& name) {
  name.clear();
  if (dnsDomain.empty()) return E_ADS_PROPERTY_NOT_FOUND;
  std::shared_ptr<LdapConnection> conn;
  HRESULT hr = LdapConnection::Acquire(conn);
  if (FAILED(hr)) return hr;
  std::string config;
  hr = conn->ConfigurationNamingContext(config);
  if (FAILED(hr)) return hr;
  std::string filter = "(&(objectClass=crossRef)(dnsRoot=" + EscapeFilterValue(dnsDomain) +
                       ")(systemFlags:1.2.840.113556.1.4.803:=2))";
  bool found = false;
  hr = conn->SearchEach("CN=Partitions," + config, LDAP_SCOPE_ONELEVEL, filter, {"nETBIOSName"},
                        [&](LdapEntry& e) {
                          const auto* attr = e.Find("nETBIOSName");
                          if (!found && attr != nullptr && !attr->values.empty()) {
                            name = attr->values.front();
                            found = true;
                          }
                        });
  if (FAILED(hr)) return hr;
  return found ? S_OK : E_ADS_PROPERTY_NOT_FOUND;
}

namespace test {

void FailRowsAfter(long rows, HRESULT hr) {
  g_failHr = hr;
  g_rowsDelivered = 0;
  g_failAfter = rows;
}

uint64_t NextRowCalls() { return g_nextRowCalls.load(); }

void RecordBinds() { g_recordBinds = true; }

std::vector<std::string> BoundPaths() {
  std::lock_guard<std::mutex> lock(g_pathsMu);
  return g_boundPaths;
}

void Reset() {
  g_failAfter = -1;
  g_failHr = S_OK;
  g_rowsDelivered = 0;
  g_nextRowCalls = 0;
  g_recordBinds = false;
  std::lock_guard<std::mutex> lock(g_pathsMu);
  g_boundPaths.clear();
}

}  // namespace test

}  // namespace velmoran::exchange::adsi
