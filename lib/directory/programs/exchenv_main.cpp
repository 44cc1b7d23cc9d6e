// exchenv: the directory and store environment of the machine root named by
// VELMORAN_ROOT, as this server's components see it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/text/system.h"
#include "platform/host/host.h"
#include "platform/registry/registry.h"
#include "lib/directory/directory_searches.h"
#include "lib/directory/environment.h"
#include "lib/directory/mail_users.h"
#include "lib/directory/recipients.h"
#include "lib/directory/store_folders.h"
#include "standins/exchange/directory/adsi.h"

namespace {

using namespace velmoran;
using namespace velmoran::directory;

const char* kUsage =
    "usage: exchenv setup [--directory URI] [--computer NAME] [--domain DNS-DOMAIN]\n"
    "                     [--store-server NAME] [--local-store GUID]...\n"
    "       exchenv env\n"
    "       exchenv domains\n"
    "       exchenv hubs\n"
    "       exchenv users store|partitions [--foreign] [--proxies]\n"
    "       exchenv folders [--foreign]\n"
    "       exchenv inbound RECIPIENTS\n";

plat::reg::Key Key(const std::string& path) {
  plat::reg::Key k;
  plat::reg::Key::Create(plat::reg::Hive::LocalMachine, path, k);
  return k;
}

// Writes the machine's settings that the directory code reads.
int Setup(const std::vector<std::string>& a) {
  for (size_t i = 1; i + 1 < a.size(); i += 2) {
    const std::string& v = a[i + 1];
    if (a[i] == "--directory") {
      Key(exchange::adsi::kDirectorySettingsKey).SetString(exchange::adsi::kDirectoryUriValue, v);
    } else if (a[i] == "--computer") {
      Key(plat::host::kComputerNameKey).SetString(plat::host::kComputerNameValue, v);
    } else if (a[i] == "--domain") {
      Key(plat::host::kTcpipParametersKey).SetString(plat::host::kDnsDomainValue, v);
    } else if (a[i] == "--store-server") {
      // The information store registers each of its stores below its server.
      Key(std::string(kExchangeStoreServiceKey) + "\\" + v + "\\Private-00000000-0000-0000-0000-000000000000");
    } else if (a[i] == "--local-store") {
      Key(std::string(kExchangeStoreServiceKey) + "\\Schema").SetDword(v, 1);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  return 0;
}

HRESULT PrintUser(const char* display, const char* mail, bool local, const exchange::Variant* proxies,
                  const char* legacy, void* count) {
  ++*static_cast<size_t*>(count);
  std::string addresses;
  if (const std::string* s = proxies->String()) addresses = *s;
  if (const exchange::SafeArray* arr = proxies->Array())
    for (const exchange::Variant& v : arr->Elements())
      if (v.String() != nullptr) addresses += (addresses.empty() ? "" : " ") + *v.String();
  std::printf("%s <%s> %s%s%s%s\n", display, mail, local ? "local" : "foreign", addresses.empty() ? "" : " [",
              addresses.c_str(), addresses.empty() ? "" : "]");
  (void)legacy;
  return S_OK;
}

HRESULT PrintFolder(const char* name, const char* url, exchange::ado::Connection* conn, void*) {
  std::optional<std::string> email;
  GetPublicFolderEmail(url, conn, email);
  std::printf("%s  %s%s%s\n", name, url, email ? "  " : "", email ? email->c_str() : "");
  return S_OK;
}

int Result(const char* what, HRESULT hr) {
  if (SUCCEEDED(hr)) return 0;
  std::fprintf(stderr, "exchenv: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  auto has = [&](const char* flag) {
    for (const std::string& s : a)
      if (s == flag) return true;
    return false;
  };
  if (a.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (a[0] == "setup") return Setup(a);
  if (a[0] == "env" && a.size() == 1) {
    std::string dn, account;
    std::printf("computer: %s\nDNS domain: %s (%s)\nstore server: %s\ndomain short name: %s\n", GetHostName().c_str(),
                GetHostDomain().c_str(), GetHostDomainDN(dn).c_str(), FindStoreKey().c_str(),
                GetDomainShortName(false).c_str());
    if (GetCurrentUserName(account) == 0) std::printf("account: %s\n", account.c_str());
    std::printf("scoped name: %s\n", MakeServiceScopedName().c_str());
    return 0;
  }
  if (a[0] == "domains" && a.size() == 1) {
    std::string list;
    HRESULT hr = GetExchangeTransportAuthDomains(list);
    std::printf("accepted domains: %s\n", list.c_str());
    return Result("domains", hr);
  }
  if (a[0] == "hubs" && a.size() == 1) {
    std::string list;
    std::printf("hub transport servers:\n%s\n", GetHubExchangeServers(list).c_str());
    return 0;
  }
  if (a[0] == "users" && a.size() >= 2 && (a[1] == "store" || a[1] == "partitions")) {
    size_t count = 0;
    HRESULT hr = a[1] == "store" ? EnumMDBMailUsers(PrintUser, &count, has("--foreign"), has("--proxies"))
                                 : EnumADMailUsers(PrintUser, &count, has("--foreign"), has("--proxies"));
    std::printf("%zu users\n", count);
    return Result("users", hr);
  }
  if (a[0] == "folders") {
    HRESULT hr = EnumFoldersTree(PrintFolder, has("--foreign") ? kEnumForeignFolders : 0, nullptr);
    // A complete walk ends on a folder without subfolders.
    return Result("folders", hr == exchange::ado::ADO_E_NO_CURRENT_RECORD ? S_OK : hr);
  }
  if (a[0] == "inbound" && a.size() == 2) {
    std::printf("%s: %s\n", a[1].c_str(), IsItInboundMessage(a[1].c_str()) ? "inbound" : "not inbound");
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
