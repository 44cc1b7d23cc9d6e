#pragma once
// One connection to the directory server, shared by the objects of the
// process (see adsi.h): settings, bind, the server's schema types, rootDSE
// and searches with bounded waits. Internal to the directory layer.
//
// Lock order: the process-wide connection cache lock, then a connection's
// own lock (which guards only its lazily computed values); libldap calls run
// outside both.
#include <ldap.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standins/exchange/directory/adsi.h"

namespace velmoran::exchange::adsi::detail {

struct LdapAttribute {
  std::string name;
  std::vector<std::string> values;
};

struct LdapEntry {
  std::string dn;
  std::vector<LdapAttribute> attributes;
  const LdapAttribute* Find(std::string_view name) const;
};

class LdapConnection {
 public:
  // The shared connection, made when no object holds one.
  static HRESULT Acquire(std::shared_ptr<LdapConnection>& out);

  LdapConnection(const LdapConnection&) = delete;
  LdapConnection& operator=(const LdapConnection&) = delete;
  ~LdapConnection();

  // Starts a search; `attributes` empty asks for all user attributes.
  HRESULT StartSearch(const std::string& base, int scope, const std::string& filter,
                      const std::vector<std::string>& attributes, int& msgid);
  // The next entry of a search (references are passed over): S_OK,
  // S_ADS_NOMORE_ROWS at its end, or its failure.
  HRESULT NextEntry(int msgid, LdapEntry& entry);
  void Abandon(int msgid);
  // A whole search, one call of `each` per entry.
  HRESULT SearchEach(const std::string& base, int scope, const std::string& filter,
                     const std::vector<std::string>& attributes, const std::function<void(LdapEntry&)>& each);
  // One entry by DN (base scope, filter "(objectClass=*)").
  HRESULT ReadEntry(const std::string& dn, const std::vector<std::string>& attributes, LdapEntry& entry);

  AdsType TypeOf(std::string_view attribute) const;
  const LdapEntry& RootDse() const { return m_rootDse; }
  const std::vector<std::string>& NamingContexts() const { return m_namingContexts; }
  // "CN=Configuration," and the first naming context that holds it.
  HRESULT ConfigurationNamingContext(std::string& dn);

 private:
  LdapConnection() = default;
  HRESULT Connect(const std::string& uri, DWORD timeoutSeconds);
  HRESULT LoadSchema();
  HRESULT Fail(int rc);

  LDAP* m_ld = nullptr;
  int m_timeoutSeconds = 0;
  std::atomic<bool> m_broken{false};
  std::map<std::string, AdsType> m_types;  // lower-case attribute name
  LdapEntry m_rootDse;
  std::vector<std::string> m_namingContexts;
  std::mutex m_mu;
  std::optional<std::string> m_configurationNc;
};

// Converts an attribute's raw values into typed values.
std::vector<AdsValue> TypedValues(AdsType type, const std::vector<std::string>& raw);
// The value of the first relative name of a DN, unescaped; empty when the
// DN does not parse.
std::string FirstRdnValue(const std::string& dn);

}  // namespace velmoran::exchange::adsi::detail
