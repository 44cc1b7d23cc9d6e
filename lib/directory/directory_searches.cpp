#include "lib/directory/directory_searches.h"

#include "lib/directory/environment.h"
#include "lib/directory/search_steps.h"
#include "standins/exchange/directory/ldap_text.h"

namespace velmoran::directory {

using detail::Flavour;
namespace adsi = exchange::adsi;

namespace {

const std::vector<std::string> kServerAttributes = {"name", "msExchCurrentServerRoles", "msExchHomeRoutingGroup"};

// A subtree search of the organisation's configuration.
HRESULT OpenExchangeSearch(std::shared_ptr<adsi::IDirectorySearch>& search) {
  return detail::OpenConfigurationSearch(Flavour::Plain, detail::kExchangeServicesPath, search);
}

}  // namespace

HRESULT GetExchangeTransportAuthDomains(std::string& out) {
  NVTRACE("", TRACE_INFO, 0, "GetExchangeTransportAuthDomains()\n");
  out.clear();
  return detail::GuardedOperation([&]() -> HRESULT {
    std::shared_ptr<adsi::IDirectorySearch> search;
    HRESULT hr = OpenExchangeSearch(search);
    if (FAILED(hr)) return hr;
    adsi::ADS_SEARCH_HANDLE h = nullptr;
    hr = detail::Execute(Flavour::Plain, *search, "((ObjectClass=msExchAcceptedDomain))",
                         {"msExchAcceptedDomainName", "msExchAcceptedDomainFlags"}, h);
    if (FAILED(hr)) return hr;
    while ((hr = detail::NextRow(*search, h)) == S_OK) {
      std::string name;
      int32_t flags = 0;
      if (!detail::ColumnString(*search, h, "msExchAcceptedDomainName", name)) continue;
      if (!detail::ColumnInteger(*search, h, "msExchAcceptedDomainFlags", flags)) continue;
      if (name.empty() || (flags != 0 && flags != 12)) continue;
      if (!out.empty()) out += ',';
      out += name;
    }
    search->CloseSearchHandle(h);
    return hr == adsi::S_ADS_NOMORE_ROWS ? S_OK : hr;
  });
}

const std::string& GetHubExchangeServers(std::string& out) {
  NVTRACE("", TRACE_INFO, 0, "GetHubExchangeServers()\n");
  out.clear();
  detail::GuardedOperation([&]() -> HRESULT {
    std::shared_ptr<adsi::IDirectorySearch> search;
    HRESULT hr = OpenExchangeSearch(search);
    if (FAILED(hr)) return hr;
    adsi::ADS_SEARCH_HANDLE h = nullptr;
    std::string routingGroup;
    std::string server = FindStoreKey();
    if (!server.empty()) {
      NVTRACE("", TRACE_INFO, 5, "MailboxServerName : '%s'\n", server.c_str());
      std::string filter = "(&(objectClass=msExchExchangeServer)(name=" + adsi::EscapeFilterValue(server) + "))";
      if (SUCCEEDED(detail::Execute(Flavour::Plain, *search, filter, kServerAttributes, h))) {
        if (detail::NextRow(*search, h) == S_OK &&
            detail::ColumnString(*search, h, "msExchHomeRoutingGroup", routingGroup))
          NVTRACE("", TRACE_INFO, 5, "msExchHomeRoutingGroup : '%s'\n", routingGroup.c_str());
        search->CloseSearchHandle(h);
      }
    }
    std::string filter = "(&(objectClass=msExchExchangeServer)(msExchCurrentServerRoles:1.2.840.113556.1.4.803:=" +
                         std::to_string(kHubTransportRole) + ")";
    if (!routingGroup.empty()) filter += "(msExchHomeRoutingGroup=" + adsi::EscapeFilterValue(routingGroup) + ")";
    filter += ")";
    hr = detail::Execute(Flavour::Plain, *search, filter, kServerAttributes, h);
    if (FAILED(hr)) return hr;
    while ((hr = detail::NextRow(*search, h)) == S_OK) {
      std::string name;
      if (!detail::ColumnString(*search, h, "name", name)) continue;
      NVTRACE("", TRACE_INFO, 5, "HubServerName : '%s'\n", name.c_str());
      if (name.empty()) continue;
      if (!out.empty()) out += '\n';
      out += name;
    }
    search->CloseSearchHandle(h);
    return hr;
  });
  return out;
}

}  // namespace velmoran::directory
