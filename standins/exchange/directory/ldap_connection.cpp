#include "standins/exchange/directory/ldap_connection.h"

#include <ldap_schema.h>

#include <algorithm>
#include <cstring>

#include "platform/modules/module.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace velmoran::exchange::adsi {

HRESULT HrFromLdapResult(int rc) {
  switch (rc) {
    case LDAP_SUCCESS: return S_OK;
    case LDAP_NO_SUCH_OBJECT: return E_DS_NO_SUCH_OBJECT;
    case LDAP_INVALID_DN_SYNTAX: return E_DS_INVALID_DN_SYNTAX;
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
    case LDAP_UNAVAILABLE: return E_DS_SERVER_DOWN;
    case LDAP_FILTER_ERROR: return E_DS_FILTER_UNKNOWN;
    case LDAP_TIMEOUT:
    case LDAP_TIMELIMIT_EXCEEDED: return E_DS_TIMEOUT;
    case LDAP_NO_MEMORY: return E_OUTOFMEMORY;
    case LDAP_INSUFFICIENT_ACCESS:
    case LDAP_INVALID_CREDENTIALS:
    case LDAP_INAPPROPRIATE_AUTH: return E_ACCESSDENIED;
    case LDAP_PARAM_ERROR: return E_INVALIDARG;
    default: return E_DS_OPERATIONS_ERROR;
  }
}

namespace detail {

namespace {

constexpr DWORD kMaxTimeoutSeconds = 3600;

// libldap, bound at the first connection rather than at program start, so a
// program that links the directory without reaching it (a submitting
// nvstrods) starts without the library and the dozen it pulls in. Members
// carry the functions' own names.
struct LdapCalls {
#define VELMORAN_LDAP_CALLS(X)                                                                                     \
  X(ldap_initialize) X(ldap_set_option) X(ldap_get_option) X(ldap_sasl_bind_s) X(ldap_unbind_ext_s)              \
  X(ldap_search_ext) X(ldap_result) X(ldap_msgtype) X(ldap_msgfree) X(ldap_parse_result) X(ldap_abandon_ext)     \
  X(ldap_get_dn) X(ldap_first_attribute) X(ldap_next_attribute) X(ldap_get_values_len) X(ldap_value_free_len)   \
  X(ldap_memfree) X(ber_free) X(ldap_str2attributetype) X(ldap_attributetype_free) X(ldap_str2dn) X(ldap_dnfree)
#define VELMORAN_LDAP_MEMBER(f) decltype(::f)* f = nullptr;
  VELMORAN_LDAP_CALLS(VELMORAN_LDAP_MEMBER)
#undef VELMORAN_LDAP_MEMBER
};

// The bound calls; null when libldap cannot be loaded.
const LdapCalls* LoadLdap() {
  static const LdapCalls* const calls = []() -> const LdapCalls* {
    static LdapCalls c;
    const plat::mod::HMODULE h = plat::mod::LoadLibraryPath(LDAP_SONAME);
#define VELMORAN_LDAP_BIND(f) &&plat::mod::BindProc(h, #f, c.f)
    return h != nullptr VELMORAN_LDAP_CALLS(VELMORAN_LDAP_BIND) ? &c : nullptr;
#undef VELMORAN_LDAP_BIND
  }();
  return calls;
}
#undef VELMORAN_LDAP_CALLS

// Once a connection stands, the library is bound.
const LdapCalls& Ldap() { return *LoadLdap(); }

std::mutex g_cacheMu;
std::weak_ptr<LdapConnection> g_cached;

void ReadSettings(std::string& uri, DWORD& timeoutSeconds) {
  uri = kDefaultDirectoryUri;
  timeoutSeconds = kDefaultDirectoryTimeoutSeconds;
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kDirectorySettingsKey, key) != ERROR_SUCCESS) return;
  std::string value;
  if (key.GetString(kDirectoryUriValue, value) == ERROR_SUCCESS && !value.empty()) uri = value;
  DWORD seconds = 0;
  if (key.GetDword(kDirectoryTimeoutValue, seconds) == ERROR_SUCCESS && seconds > 0)
    timeoutSeconds = std::min(seconds, kMaxTimeoutSeconds);
}

AdsType TypeOfSyntax(const char* oid) {
  if (oid == nullptr) return AdsType::String;
  std::string_view s(oid);
  if (s == "1.3.6.1.4.1.1466.115.121.1.27") return AdsType::Integer;
  if (s == "1.3.6.1.4.1.1466.115.121.1.7") return AdsType::Boolean;
  if (s == "1.3.6.1.4.1.1466.115.121.1.40" || s == "1.3.6.1.4.1.1466.115.121.1.5") return AdsType::OctetString;
  if (s == "1.3.6.1.4.1.1466.115.121.1.12") return AdsType::DN;
  return AdsType::String;
}

LdapEntry ParseEntry(LDAP* ld, LDAPMessage* msg) {
  LdapEntry entry;
  if (char* dn = Ldap().ldap_get_dn(ld, msg)) {
    entry.dn = dn;
    Ldap().ldap_memfree(dn);
  }
  BerElement* ber = nullptr;
  for (char* name = Ldap().ldap_first_attribute(ld, msg, &ber); name != nullptr;
       name = Ldap().ldap_next_attribute(ld, msg, ber)) {
    LdapAttribute attr;
    attr.name = name;
    if (berval** values = Ldap().ldap_get_values_len(ld, msg, name)) {
      for (berval** v = values; *v != nullptr; ++v) attr.values.emplace_back((*v)->bv_val, (*v)->bv_len);
      Ldap().ldap_value_free_len(values);
    }
    Ldap().ldap_memfree(name);
    entry.attributes.push_back(std::move(attr));
  }
  if (ber != nullptr) Ldap().ber_free(ber, 0);
  return entry;
}

bool ParseInteger(const std::string& text, int64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    if (v > (INT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = text[0] == '-' ? -v : v;
  return true;
}

}  // namespace

const LdapAttribute* LdapEntry::Find(std::string_view name) const {
  for (const LdapAttribute& a : attributes)
    if (plat::IEquals(a.name, name)) return &a;
  return nullptr;
}

HRESULT LdapConnection::Acquire(std::shared_ptr<LdapConnection>& out) {
  std::lock_guard<std::mutex> lock(g_cacheMu);
  if (auto live = g_cached.lock(); live && !live->m_broken.load()) {
    out = std::move(live);
    return S_OK;
  }
  std::string uri;
  DWORD timeout = 0;
  ReadSettings(uri, timeout);
  std::shared_ptr<LdapConnection> conn(new LdapConnection());
  HRESULT hr = conn->Connect(uri, timeout);
  if (FAILED(hr)) return hr;
  g_cached = conn;
  out = std::move(conn);
  return S_OK;
}

LdapConnection::~LdapConnection() {
  if (m_ld != nullptr) Ldap().ldap_unbind_ext_s(m_ld, nullptr, nullptr);
}

HRESULT LdapConnection::Fail(int rc) {
  if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_UNAVAILABLE || rc == LDAP_TIMEOUT)
    m_broken = true;
  return HrFromLdapResult(rc);
}

HRESULT LdapConnection::Connect(const std::string& uri, DWORD timeoutSeconds) {
  m_timeoutSeconds = static_cast<int>(timeoutSeconds);
  if (LoadLdap() == nullptr) return HrFromLdapResult(LDAP_UNAVAILABLE);
  int rc = Ldap().ldap_initialize(&m_ld, uri.c_str());
  if (rc != LDAP_SUCCESS) return HrFromLdapResult(rc);
  int version = LDAP_VERSION3;
  timeval tv{m_timeoutSeconds, 0};
  Ldap().ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  Ldap().ldap_set_option(m_ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  Ldap().ldap_set_option(m_ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  Ldap().ldap_set_option(m_ld, LDAP_OPT_TIMEOUT, &tv);
  berval none{0, nullptr};
  rc = Ldap().ldap_sasl_bind_s(m_ld, "", LDAP_SASL_SIMPLE, &none, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return HrFromLdapResult(rc);
  HRESULT hr = ReadEntry("", {"*", "+"}, m_rootDse);
  if (FAILED(hr)) return hr;
  if (const LdapAttribute* nc = m_rootDse.Find("namingContexts")) m_namingContexts = nc->values;
  return LoadSchema();
}

HRESULT LdapConnection::LoadSchema() {
  const LdapAttribute* sub = m_rootDse.Find("subschemaSubentry");
  if (sub == nullptr || sub->values.empty()) return S_OK;
  LdapEntry schema;
  HRESULT hr = ReadEntry(sub->values[0], {"attributeTypes"}, schema);
  if (FAILED(hr)) return hr;
  const LdapAttribute* types = schema.Find("attributeTypes");
  if (types == nullptr) return S_OK;
  // Syntax by name and OID; a type without its own syntax takes its
  // supertype's.
  struct Def {
    std::vector<std::string> names;
    std::string syntax;
    std::string sup;
  };
  std::map<std::string, Def> byKey;
  for (const std::string& text : types->values) {
    int code = 0;
    const char* err = nullptr;
    LDAPAttributeType* at = Ldap().ldap_str2attributetype(text.c_str(), &code, &err, LDAP_SCHEMA_ALLOW_ALL);
    if (at == nullptr) continue;
    Def def;
    if (at->at_syntax_oid != nullptr) def.syntax = at->at_syntax_oid;
    if (at->at_sup_oid != nullptr) def.sup = plat::AsciiLower(at->at_sup_oid);
    if (at->at_names != nullptr)
      for (char** n = at->at_names; *n != nullptr; ++n) def.names.push_back(plat::AsciiLower(*n));
    if (at->at_oid != nullptr) byKey[at->at_oid] = def;
    for (const std::string& n : def.names) byKey[n] = def;
    Ldap().ldap_attributetype_free(at);
  }
  for (const auto& [key, def] : byKey) {
    const Def* d = &def;
    for (int depth = 0; d->syntax.empty() && !d->sup.empty() && depth < 16; ++depth) {
      auto it = byKey.find(d->sup);
      if (it == byKey.end()) break;
      d = &it->second;
    }
    m_types[key] = TypeOfSyntax(d->syntax.empty() ? nullptr : d->syntax.c_str());
  }
  return S_OK;
}

AdsType LdapConnection::TypeOf(std::string_view attribute) const {
  auto it = m_types.find(plat::AsciiLower(attribute));
  return it == m_types.end() ? AdsType::String : it->second;
}

HRESULT LdapConnection::StartSearch(const std::string& base, int scope, const std::string& filter,
                                    const std::vector<std::string>& attributes, int& msgid) {
  std::vector<char*> attrs;
  for (const std::string& a : attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  int rc = Ldap().ldap_search_ext(m_ld, base.c_str(), scope, filter.c_str(), attributes.empty() ? nullptr : attrs.data(),
                           0, nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &msgid);
  return rc == LDAP_SUCCESS ? S_OK : Fail(rc);
}

HRESULT LdapConnection::NextEntry(int msgid, LdapEntry& entry) {
  for (;;) {
    LDAPMessage* msg = nullptr;
    timeval tv{m_timeoutSeconds, 0};
    int rc = Ldap().ldap_result(m_ld, msgid, LDAP_MSG_ONE, &tv, &msg);
    if (rc == 0) {
      Abandon(msgid);
      return Fail(LDAP_TIMEOUT);
    }
    if (rc < 0) {
      int code = LDAP_OTHER;
      Ldap().ldap_get_option(m_ld, LDAP_OPT_RESULT_CODE, &code);
      return Fail(code);
    }
    switch (Ldap().ldap_msgtype(msg)) {
      case LDAP_RES_SEARCH_ENTRY:
        entry = ParseEntry(m_ld, msg);
        Ldap().ldap_msgfree(msg);
        return S_OK;
      case LDAP_RES_SEARCH_RESULT: {
        int err = LDAP_OTHER;
        rc = Ldap().ldap_parse_result(m_ld, msg, &err, nullptr, nullptr, nullptr, nullptr, 1);
        if (rc != LDAP_SUCCESS) return Fail(rc);
        if (err == LDAP_SUCCESS || err == LDAP_SIZELIMIT_EXCEEDED) return S_ADS_NOMORE_ROWS;
        return Fail(err);
      }
      default:
        Ldap().ldap_msgfree(msg);
        break;
    }
  }
}

void LdapConnection::Abandon(int msgid) { Ldap().ldap_abandon_ext(m_ld, msgid, nullptr, nullptr); }

HRESULT LdapConnection::SearchEach(const std::string& base, int scope, const std::string& filter,
                                   const std::vector<std::string>& attributes,
                                   const std::function<void(LdapEntry&)>& each) {
  int msgid = 0;
  HRESULT hr = StartSearch(base, scope, filter, attributes, msgid);
  if (FAILED(hr)) return hr;
  for (;;) {
    LdapEntry entry;
    hr = NextEntry(msgid, entry);
    if (hr != S_OK) return hr == S_ADS_NOMORE_ROWS ? S_OK : hr;
    each(entry);
  }
}

HRESULT LdapConnection::ReadEntry(const std::string& dn, const std::vector<std::string>& attributes,
                                  LdapEntry& entry) {
  bool found = false;
  HRESULT hr = SearchEach(dn, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, [&](LdapEntry& e) {
    if (!found) entry = std::move(e);
    found = true;
  });
  if (FAILED(hr)) return hr;
  return found ? S_OK : E_DS_NO_SUCH_OBJECT;
}

HRESULT LdapConnection::ConfigurationNamingContext(std::string& dn) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_configurationNc) {
      dn = *m_configurationNc;
      return S_OK;
    }
  }
  for (const std::string& nc : m_namingContexts) {
    std::string candidate = "CN=Configuration," + nc;
    LdapEntry entry;
    HRESULT hr = ReadEntry(candidate, {"1.1"}, entry);
    if (hr == S_OK) {
      std::lock_guard<std::mutex> lock(m_mu);
      m_configurationNc = candidate;
      dn = candidate;
      return S_OK;
    }
    if (hr != E_DS_NO_SUCH_OBJECT) return hr;
  }
  return E_ADS_PROPERTY_NOT_FOUND;
}

std::vector<AdsValue> TypedValues(AdsType type, const std::vector<std::string>& raw) {
  std::vector<AdsValue> out;
  out.reserve(raw.size());
  for (const std::string& r : raw) {
    AdsValue v;
    v.type = type;
    switch (type) {
      case AdsType::Integer:
        if (!ParseInteger(r, v.integer)) {
          v.type = AdsType::String;
          v.text = r;
        }
        break;
      case AdsType::Boolean:
        v.boolean = plat::IEquals(r, "TRUE");
        break;
      case AdsType::OctetString:
        v.bytes.assign(r.begin(), r.end());
        break;
      default:
        v.text = r;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string FirstRdnValue(const std::string& dn) {
  LDAPDN parsed = nullptr;
  if (LoadLdap() == nullptr) return {};
  if (Ldap().ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || parsed == nullptr) return {};
  std::string value;
  if (parsed[0] != nullptr && parsed[0][0] != nullptr)
    value.assign(parsed[0][0]->la_value.bv_val, parsed[0][0]->la_value.bv_len);
  Ldap().ldap_dnfree(parsed);
  return value;
}

}  // namespace detail
}  // namespace velmoran::exchange::adsi
