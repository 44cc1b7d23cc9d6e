#include "lib/directory/mail_users.h"

#include <cstdio>
#include <set>

#include "foundation/text/strings.h"
#include "lib/directory/environment.h"
#include "lib/directory/search_steps.h"

namespace velmoran::directory {

using detail::Flavour;
using exchange::Variant;
namespace adsi = exchange::adsi;

namespace {

constexpr const char kStoreFilter[] = "(&(objectClass=msExchMDB)(objectCategory=msExchPrivateMDB))";
constexpr const char kPartitionFilter[] = "(&(objectCategory=CrossRef)(objectClass=CrossRef))";
constexpr const char kUserFilter[] = "(&(objectClass=user)(objectCategory=person)(mail=*))";
// The cross-reference names a domain.
constexpr int32_t kDomainCrossRef = 2;

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

Variant SmtpProxy(const std::string& mail) { return Variant::FromString("SMTP:" + mail); }

// One user of a store, bound by DN; the callback's result, or S_OK when the
// user was skipped.
HRESULT HandleStoreUser(const std::string& dn, bool local, bool wantProxies, MailUserCallback callback,
                        void* context) {
  std::string path = "LDAP://" + dn;
  std::shared_ptr<adsi::IADs> user;
  HRESULT hr = adsi::ADsOpenObject(path, nullptr, nullptr, detail::kBindFlags, user);
  if (FAILED(hr)) {
    NVTRACE("", TRACE_ERROR, 0, "ADsOpenObject(%s) Failed : 0x%08X\n", path.c_str(), Hex(hr));
    return S_OK;
  }
  Variant display, mail, legacy, proxies;
  if (FAILED(user->Get("displayName", display)) || FAILED(user->Get("mail", mail))) return S_OK;
  if (FAILED(user->Get("legacyExchangeDN", legacy)) || legacy.String() == nullptr) legacy = Variant();
  if (wantProxies && FAILED(user->Get("ProxyAddresses", proxies)))
    proxies = SmtpProxy(mail.String() != nullptr ? *mail.String() : std::string());
  user.reset();
  if (display.String() == nullptr || mail.String() == nullptr) return S_OK;
  return callback(display.String()->c_str(), mail.String()->c_str(), local, &proxies,
                  legacy.String() != nullptr ? legacy.String()->c_str() : nullptr, context);
}

// The users of one store in ranges of its back-link; kWalkStop when the
// callback asked to stop.
HRESULT WalkStoreUsers(adsi::IADs& store, bool local, bool wantProxies, MailUserCallback callback, void* context) {
  for (uint32_t start = 0; start < kMaxMailUsersPerStore; start += kMailUserRange) {
    char range[64];
    std::snprintf(range, sizeof range, "homeMDBBL;range=%lu-%lu", static_cast<unsigned long>(start),
                  static_cast<unsigned long>(start + kMailUserRange - 1));
    HRESULT hr = store.GetInfoEx({range}, 0);
    if (hr != S_OK) {
      NVTRACE("", TRACE_WARNING, 0, "GetInfoEx('%s') Err : 0x%08X\n", range, Hex(hr));
      return S_OK;
    }
    Variant values;
    hr = store.GetEx("homeMDBBL", values);
    if (FAILED(hr)) {
      NVTRACE("", TRACE_WARNING, 0, "Get('%s') Err : 0x%08X\n", range, Hex(hr));
      return S_OK;
    }
    const exchange::SafeArray* array = values.Array();
    LONG lower = 0, upper = 0;
    if (array == nullptr || array->Dims() != 1 || FAILED(array->GetLBound(1, lower)) ||
        FAILED(array->GetUBound(1, upper)))
      return S_OK;
    long count = static_cast<long>(upper) - lower + 1;
    NVTRACE("", TRACE_INFO, 0, "Get('%s') : %d\n", range, static_cast<int>(count));
    for (LONG i = lower; i <= upper; ++i) {
      const Variant* dn = array->At({i});
      if (dn == nullptr || dn->String() == nullptr) continue;
      if (HandleStoreUser(*dn->String(), local, wantProxies, callback, context) == kWalkStop) return kWalkStop;
    }
    if (count < static_cast<long>(kMailUserRange)) {
      NVTRACE("", TRACE_INFO, 0, "EndOfList\n");
      return S_OK;
    }
  }
  return S_OK;
}

}  // namespace

HRESULT EnumMDBMailUsers(MailUserCallback callback, void* context, bool includeForeign, bool wantProxies) {
  NVTRACE("", TRACE_INFO, 0, "EnumMDBMailUsers()\n");
  if (callback == nullptr) return E_INVALIDARG;
  return detail::GuardedOperation([&]() -> HRESULT {
    std::shared_ptr<adsi::IDirectorySearch> search;
    HRESULT hr = detail::OpenConfigurationSearch(Flavour::Plain, detail::kExchangeServicesPath, search);
    if (FAILED(hr)) return hr;
    adsi::ADS_SEARCH_HANDLE h = nullptr;
    hr = detail::Execute(Flavour::Plain, *search, kStoreFilter, detail::kMdbAttributes, h);
    if (FAILED(hr)) return hr;
    while ((hr = detail::NextRow(*search, h)) == S_OK) {
      detail::MdbRow row;
      if (!detail::ReadMdbRow(*search, h, "PrivateMDB", true, row)) continue;
      if (!includeForeign && !row.local) {
        NVTRACE("", TRACE_INFO, 6, "This MDB is to be skipped (foreign server)...\n");
        continue;
      }
      std::shared_ptr<adsi::IADs> store;
      HRESULT bound = adsi::ADsOpenObject("LDAP://" + row.dn, nullptr, nullptr, detail::kBindFlags, store);
      if (FAILED(bound)) {
        NVTRACE("", TRACE_ERROR, 0, "ADsOpenObject(LDAP://%s) Failed : 0x%08X\n", row.dn.c_str(), Hex(bound));
        continue;
      }
      if (WalkStoreUsers(*store, row.local, wantProxies, callback, context) == kWalkStop) {
        search->CloseSearchHandle(h);
        return kWalkStop;
      }
    }
    search->CloseSearchHandle(h);
    return hr == adsi::S_ADS_NOMORE_ROWS ? S_OK : hr;
  });
}

HRESULT EnumADMailUsers(MailUserCallback callback, void* context, bool includeForeign, bool wantProxies) {
  NVTRACE("", TRACE_INFO, 0, "EnumADMailUsers()\n");
  if (callback == nullptr) return E_INVALIDARG;
  std::set<std::string> contexts;
  HRESULT hr = detail::GuardedOperation([&]() -> HRESULT {
    std::shared_ptr<adsi::IDirectorySearch> search;
    HRESULT rc = detail::OpenConfigurationSearch(Flavour::Partition, "LDAP://cn=Partitions,", search);
    if (FAILED(rc)) return rc;
    adsi::ADS_SEARCH_HANDLE h = nullptr;
    rc = detail::Execute(Flavour::Partition, *search, kPartitionFilter, {"systemFlags", "nCName"}, h);
    if (FAILED(rc)) return rc;
    while ((rc = detail::NextRow(*search, h)) == S_OK) {
      int32_t flags = 0;
      std::string name;
      if (!detail::ColumnInteger(*search, h, "systemFlags", flags) || (flags & kDomainCrossRef) == 0) continue;
      if (detail::ColumnString(*search, h, "nCName", name)) contexts.insert(name);
    }
    search->CloseSearchHandle(h);
    return rc == adsi::S_ADS_NOMORE_ROWS ? S_OK : rc;
  });
  if (FAILED(hr)) return hr;
  for (const std::string& nc : contexts) {
    hr = EnumMailUsersInContainer(nc.c_str(), callback, context, includeForeign, wantProxies);
    if (hr == kWalkStop) break;
  }
  return hr;
}

HRESULT EnumMailUsersInContainer(const char* containerDn, MailUserCallback callback, void* context,
                                 bool includeForeign, bool wantProxies) {
  NVTRACE("", TRACE_INFO, 0, "EnumMailUsersInContainer()\n");
  if (containerDn == nullptr || callback == nullptr) return E_INVALIDARG;
  return detail::GuardedOperation([&]() -> HRESULT {
    std::string hostName = NvToUpper(GetHostName());
    std::string storeServer = FindStoreKey();
    storeServer = storeServer.empty() ? hostName : NvToUpper(storeServer);
    std::string path = std::string("LDAP://") + containerDn;
    NVTRACE("", TRACE_INFO, 5, "Try to find users at : '%s'\n", path.c_str());
    std::shared_ptr<adsi::IDirectorySearch> search;
    HRESULT hr = detail::OpenSearch(Flavour::Container, path, search);
    if (FAILED(hr)) return hr;
    adsi::ADS_SEARCH_HANDLE h = nullptr;
    hr = detail::Execute(Flavour::Container, *search, kUserFilter,
                         {"displayName", "mail", "distinguishedName", "msExchHomeServerName", "legacyExchangeDN"}, h);
    if (FAILED(hr)) return hr;
    HRESULT result = S_OK;
    while ((hr = detail::NextRow(*search, h)) == S_OK) {
      std::string display, mail, dn, home, legacy;
      if (!detail::ColumnString(*search, h, "displayName", display) || !detail::ColumnString(*search, h, "mail", mail) ||
          !detail::ColumnString(*search, h, "distinguishedName", dn))
        continue;
      if (detail::ColumnString(*search, h, "msExchHomeServerName", home)) GetServerNameFromLegacyDN(home);
      bool hasLegacy = detail::ColumnString(*search, h, "legacyExchangeDN", legacy);
      bool local = !home.empty() && (home == storeServer || home == hostName);
      NVTRACE("", TRACE_INFO, 6, "'displayName' : %s\n", display.c_str());
      NVTRACE("", TRACE_INFO, 6, "'mail'        : %s\n", mail.c_str());
      NVTRACE("", TRACE_INFO, 6, "'HomeServer'  : %s, bHasLocalMailbox=%d\n", home.c_str(), local ? 1 : 0);
      if (!includeForeign && !local) continue;
      Variant proxies;
      if (wantProxies) {
        std::shared_ptr<adsi::IADs> user;
        HRESULT bound = adsi::ADsOpenObject("LDAP://" + dn, nullptr, nullptr, detail::kBindFlags, user);
        if (FAILED(bound)) {
          NVTRACE("", TRACE_WARNING, 0, "Could not bind to user '%s', Failed : 0x%08X\n", dn.c_str(), Hex(bound));
          proxies = SmtpProxy(mail);
        } else if (FAILED(user->Get("ProxyAddresses", proxies))) {
          NVTRACE("", TRACE_WARNING, 0, "Could not obtain 'ProxyAddresses' for '%s'\n", dn.c_str());
          proxies = SmtpProxy(mail);
        }
      }
      result = callback(display.c_str(), mail.c_str(), local, &proxies, hasLegacy ? legacy.c_str() : nullptr, context);
      if (result == kWalkStop) break;
    }
    search->CloseSearchHandle(h);
    if (result == kWalkStop) return kWalkStop;
    return hr == adsi::S_ADS_NOMORE_ROWS ? result : hr;
  });
}

}  // namespace velmoran::directory
