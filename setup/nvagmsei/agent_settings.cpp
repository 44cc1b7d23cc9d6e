#include "setup/nvagmsei/agent_settings.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"
#include "platform/host/host.h"
#include "platform/profile.h"
#include "setup/accounts/agent_link.h"
#include "setup/common/helpers.h"
#include "setup/common/protocol.h"
#include "setup/nvagmsei/policy_tables.h"
#include "setup/nvagmsei/service_steps.h"
#include "standins/exchange/directory/adsi.h"
#include "standins/exchange/directory/ldap_text.h"

namespace velmoran::setup {

namespace adsi = exchange::adsi;
using exchange::Variant;

namespace {

#define SETTINGS_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define SETTINGS_ERROR(...) NVTRACE(kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

constexpr DWORD kBindFlags = adsi::ADS_SECURE_AUTHENTICATION | adsi::ADS_READONLY_SERVER;

char g_administratorAddress[kMailAddressChars] = {};
char g_loggedOnUserAddress[kMailAddressChars] = {};

void CopyText(const std::string& text, char* out, size_t size) {
  size_t n = std::min(text.size(), size - 1);
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

// `setting` made absolute against the target directory; the target
// directory + "Temp" when that gives nothing.
std::string WorkingDirectory(const std::string& setting) {
  char full[kMaxPath] = {};
  if (!make_full_path(full, setting.c_str(), TargetDir(), sizeof full)) full[0] = '\0';
  return full[0] != '\0' ? std::string(full) : std::string(TargetDir()) + "Temp";
}

bool IsSeparator(char c) { return c != '\0' && strchr(kPxsSeparators, c) != nullptr; }

// The items of `text` split at the list separators, empty ones skipped.
std::vector<std::string> PxsItems(const std::string& text) {
  std::vector<std::string> items;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSeparator(text[i])) ++i;
    if (i > start) items.push_back(text.substr(start, i - start));
  }
  return items;
}

// The first text value of a search column, or empty.
bool ColumnText(const adsi::SearchColumn& column, std::string& out) {
  if (column.values.empty()) return false;
  out = column.values.front().text;
  return true;
}

bool UnusableAccount(const adsi::SearchColumn& flags) {
  return !flags.values.empty() && (flags.values.front().integer & kUnusableAccountFlags) != 0;
}

// The DN of the account `user` (its logon name), found below the default
// naming context; empty when there is none.
std::string AccountDn(const std::string& namingContext, const std::string& user) {
  std::shared_ptr<adsi::IDirectorySearch> search;
  if (FAILED(adsi::ADsOpenObject("LDAP://" + namingContext, nullptr, nullptr, kBindFlags, search))) return {};
  adsi::SearchPreference scope{adsi::ADS_SEARCHPREF_SEARCH_SCOPE, adsi::ADS_SCOPE_SUBTREE};
  search->SetSearchPreference(&scope, 1);
  adsi::ADS_SEARCH_HANDLE handle = nullptr;
  std::string filter = "(&(objectClass=user)(sAMAccountName=" + adsi::EscapeFilterValue(user) + "))";
  if (FAILED(search->ExecuteSearch(filter, {"distinguishedName"}, &handle))) return {};
  std::string dn;
  adsi::SearchColumn column;
  if (search->GetNextRow(handle) == S_OK && search->GetColumn(handle, "distinguishedName", column) == S_OK)
    ColumnText(column, dn);
  search->CloseSearchHandle(handle);
  return dn;
}

bool DefaultNamingContext(std::string& out) {
  std::shared_ptr<adsi::IADs> root;
  HRESULT hr = adsi::ADsOpenObject("LDAP://rootDSE", nullptr, nullptr, kBindFlags, root);
  if (FAILED(hr)) {
    SETTINGS_ERROR("Can't bind to rootDSE: 0x%08X\n", static_cast<unsigned>(hr));
    return false;
  }
  Variant value;
  if (FAILED(root->Get("defaultNamingContext", value)) || value.String() == nullptr) return false;
  out = *value.String();
  return true;
}

}  // namespace

std::unique_ptr<PxsServer[]> parse_pxs_list(const char* text, int32_t defaultPort, int32_t* count) {
  if (text == nullptr || text[0] == '\0') {
    if (count != nullptr) *count = 0;
    return nullptr;
  }
  std::vector<std::string> items = PxsItems(std::string(text, strnlen(text, kPxsListChars)));
  if (items.empty()) {
    SETTINGS_TRACE("No servers detected in the list!\n");
    return nullptr;
  }
  auto servers = std::make_unique<PxsServer[]>(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    PxsServer& s = servers[i];
    s.port = defaultPort;
    size_t colon = items[i].find(':');
    CopyText(items[i].substr(0, colon), s.address, sizeof s.address);
    if (colon != std::string::npos) s.port = static_cast<int32_t>(strtol(items[i].c_str() + colon + 1, nullptr, 10));
    SETTINGS_TRACE("Server = [%s], Port = [%ld]\n", s.address, static_cast<long>(s.port));
  }
  if (count != nullptr) *count = static_cast<int32_t>(items.size());
  return servers;
}

int ReadPXSTable(ZovConnection connection, int which) {
  AgentState& st = State();
  if (which == kBackupServers) {
    st.backup.Reset();
    return 1;
  }
  auto server = std::make_unique<PxsServer[]>(1);
  if (!GetOidString(connection, oid::kTalmireAddress, server[0].address, sizeof server[0].address)) {
    SETTINGS_ERROR("ZbpGetPolicyString(settingsVavorurEzuziriVidadoAddress) Failed\n");
    return 0;
  }
  if (!GetOidInt(connection, oid::kTalmirePort, &server[0].port)) {
    SETTINGS_ERROR("ZbpGetPolicyInt(settingsTalmirePort) Failed\n");
    return 0;
  }
  st.primary.servers = std::move(server);
  st.primary.count = 1;
  return 1;
}

int UpdatePXSTables(ZovConnection connection, int which) {
  const AgentState& st = State();
  if (which == kBackupServers || st.primary.count == 0) return 1;
  const PxsServer& first = st.primary.servers[0];
  struct Write {
    const char* oid;
    const char* what;
  };
  for (const Write& w : {Write{oid::kTalmireAddress, "address"}, Write{oid::kTalmirePort, "port"}}) {
    ZbPolicyVar var = nullptr;
    int32_t rc = ZbpCreatePolicyVar(&var);
    std::string failed = std::string("Couldn't create server ") + w.what + " variable";
    if (rc == 0 && (rc = ZbpSetOID(var, w.oid)) != 0) failed = std::string("Couldn't set server ") + w.what + " oid";
    if (rc == 0 && (rc = ZovGetPolicy(connection, var)) != 0)
      failed = std::string("Could not get server ") + w.what + " policy var";
    if (rc == 0) {
      rc = w.oid == oid::kTalmirePort ? ZbpSetInt(var, first.port) : ZbpSetStringA(var, first.address);
      if (rc != 0) failed = std::string("Could not set server ") + w.what;
    }
    if (rc == 0 && (rc = ZovSetPolicy(connection, var, 0)) != 0)
      failed = std::string("ZovSetPolicy('server ") + w.what + "')";
    if (var != nullptr) ZbpClose(var);
    if (rc != 0) {
      SETTINGS_ERROR("%s Error: %d\n", failed.c_str(), static_cast<int>(rc));
      return 0;
    }
  }
  return 1;
}

int SetDefaultValues(const char* setupIni) {
  AgentState& st = State();
  const std::string ini = setupIni != nullptr ? setupIni : "";
  const std::string& section = st.settingsSection;
  st.primary.Reset();
  st.backup.Reset();
  char oldVersion[kMaxPath] = {};
  DetectAgentInstallType(ini, section, oldVersion, sizeof oldVersion, st.host);

  CopyText(plat::ini::GetString(ini, section, "NotificationEmailAddress"), st.notificationAddress,
           sizeof st.notificationAddress);
  CopyText(WorkingDirectory(plat::ini::GetString(ini, section, "TempDir", kDefaultTempDir)), st.workingDirectory,
           sizeof st.workingDirectory);
  std::string pool = plat::ini::GetString(ini, section, "PrimaryServerPool", kDefaultScanServerAddress);
  int32_t count = 0;
  if (auto servers = parse_pxs_list(pool.c_str(), kDefaultPxsPort, &count)) {
    st.primary.servers = std::move(servers);
    st.primary.count = count;
  }

  if (st.host.installType == itUpgrade || st.host.installType == itUpdate) {
    ZovConnection connection = nullptr;
    if (ZovInitialize(&connection, nullptr) != 0) {
      SETTINGS_ERROR("Unable to initialize NVAM/Policy interface\n");
    } else {
      if (st.host.installType == itUpdate) {
        char address[kMaxPath] = {};
        if (GetOidString(connection, oid::kNotificationSenderAddress, address, sizeof address))
          CopyText(address, st.notificationAddress, sizeof st.notificationAddress);
        else
          SETTINGS_ERROR("Can not get form policy Notification E-Mail address [%s]\n", oid::kNotificationSenderAddress);
        char dir[kMaxPath] = {};
        if (!GetOidString(connection, oid::kSCIPWorkingDirectory, dir, sizeof dir)) CopyText(kDefaultTempDir, dir, sizeof dir);
        std::string resolved = WorkingDirectory(dir);
        if (!resolved.empty()) CopyText(resolved, st.workingDirectory, sizeof st.workingDirectory);
      }
      if (!ReadPXSTable(connection, kPrimaryServers)) SETTINGS_ERROR("Unable to read a list of primary servers\n");
      if (!ReadPXSTable(connection, kBackupServers)) SETTINGS_ERROR("Unable to read a list of backup servers\n");
      ZovUninitialize(connection);
    }
  }

  if (st.notificationAddress[0] == '\0' ||
      strcasecmp(st.notificationAddress, kPlaceholderNotificationAddress) == 0) {
    const char* found = FindAdministratorMailAddress();
    if (found == nullptr) found = FindLoggedOnUserMailAddress();
    if (found != nullptr) CopyText(found, st.notificationAddress, sizeof st.notificationAddress);
  }

  for (const VirusScanKey& k : kVirusScanKeys)
    st.scan.*k.member = plat::ini::GetInt(ini, section, k.key, VirusScanSettings{}.*k.member);
  st.pendingPolls = plat::ini::GetInt(ini, section, kPendingPollsKey, kDefaultPendingPolls);
  st.defaultsLoaded = true;
  return 1;
}

bool SaveSettingsToPolicy(int) {
  AgentState& st = State();
  ZovConnection connection = nullptr;
  if (ZovInitialize(&connection, nullptr) != 0) {
    SETTINGS_ERROR("ZovInitialize failed\n");
    return false;
  }
  auto save = [&](const char* oid, const std::string& value) {
    if (SetOidString(connection, oid, value.c_str()) != 0) SETTINGS_ERROR("Can't save in the policy OID [%s]\n", oid);
  };
  save(oid::kInstallationDirectory, TargetDir());
  save(oid::kProductVersion, st.productVersion);
  save(oid::kProductBuild, st.productBuild);
  if (!UpdatePXSTables(connection, kPrimaryServers))
    SETTINGS_ERROR("Setup was unable to update the list of PRIMARY servers\n");
  if (!UpdatePXSTables(connection, kBackupServers))
    SETTINGS_ERROR("Setup was unable to update the list of BACKUP servers\n");
  st.primary.Reset();
  st.backup.Reset();
  save(oid::kNotificationSenderAddress, st.notificationAddress);
  save(oid::kSCIPWorkingDirectory, st.workingDirectory);
  if (RemovePolicyTableRow(connection, oid::kHotfixStatisticsTable))
    SETTINGS_TRACE("Clear hotfix statistic table in the policy OID [%s] - OK\n", oid::kHotfixStatisticsTable);
  else
    SETTINGS_ERROR("Can't clear hotfix statistic table in the policy OID [%s]\n", oid::kHotfixStatisticsTable);
  if (st.host.installType == itUpdate) MigrateScheduledTasks(connection, st.scheduledTasksPackage);
  ZovUninitialize(connection);
  return true;
}

const char* FindAdministratorMailAddress() {
  if (g_administratorAddress[0] != '\0') return g_administratorAddress;
  // The directory stand-in binds without COM; nothing to initialise here.
  std::string namingContext;
  if (!DefaultNamingContext(namingContext)) return nullptr;
  std::shared_ptr<adsi::IDirectorySearch> search;
  HRESULT hr = adsi::ADsOpenObject("LDAP://" + namingContext, nullptr, nullptr, kBindFlags, search);
  if (FAILED(hr)) {
    SETTINGS_ERROR("Can't bind to [%s]: 0x%08X\n", namingContext.c_str(), static_cast<unsigned>(hr));
    return nullptr;
  }
  adsi::SearchPreference scope{adsi::ADS_SEARCHPREF_SEARCH_SCOPE, adsi::ADS_SCOPE_SUBTREE};
  search->SetSearchPreference(&scope, 1);
  adsi::ADS_SEARCH_HANDLE handle = nullptr;
  hr = search->ExecuteSearch(kAdministratorFilter, {"displayName", "mail", "distinguishedName", "UserAccountControl"},
                             &handle);
  if (FAILED(hr)) {
    SETTINGS_ERROR("ExecuteSearch failed: 0x%08X\n", static_cast<unsigned>(hr));
    return nullptr;
  }
  while (search->GetNextRow(handle) == S_OK) {
    adsi::SearchColumn name, flags, mail;
    if (search->GetColumn(handle, "displayName", name) != S_OK) continue;
    if (search->GetColumn(handle, "UserAccountControl", flags) != S_OK || UnusableAccount(flags)) continue;
    std::string address;
    if (search->GetColumn(handle, "mail", mail) == S_OK && ColumnText(mail, address) && !address.empty()) {
      CopyText(address, g_administratorAddress, sizeof g_administratorAddress);
      break;
    }
  }
  search->CloseSearchHandle(handle);
  SETTINGS_TRACE("Administrator mail address [%s]\n", g_administratorAddress);
  return g_administratorAddress[0] != '\0' ? g_administratorAddress : nullptr;
}

const char* FindLoggedOnUserMailAddress() {
  if (g_loggedOnUserAddress[0] != '\0') return g_loggedOnUserAddress;
  std::string user, domain;
  if (plat::host::GetLoggedOnUser(user, domain) != ERROR_SUCCESS || user.empty()) return nullptr;
  SETTINGS_TRACE("Logged on user [%s\\%s]\n", domain.c_str(), user.c_str());
  // The name translation: the account's logon name looked up in the domain.
  std::string namingContext;
  if (!DefaultNamingContext(namingContext)) return nullptr;
  std::string dn = AccountDn(namingContext, user);
  if (dn.empty()) return nullptr;
  std::shared_ptr<adsi::IADs> account;
  if (FAILED(adsi::ADsOpenObject("LDAP://" + dn, nullptr, nullptr, kBindFlags, account))) return nullptr;
  Variant mail, flags;
  if (FAILED(account->Get("mail", mail)) || FAILED(account->Get("userAccountControl", flags)) ||
      mail.String() == nullptr)
    return nullptr;
  CopyText(*mail.String(), g_loggedOnUserAddress, sizeof g_loggedOnUserAddress);
  return g_loggedOnUserAddress[0] != '\0' ? g_loggedOnUserAddress : nullptr;
}

void ResetFoundAddressesForTests() {
  g_administratorAddress[0] = '\0';
  g_loggedOnUserAddress[0] = '\0';
}

}  // namespace velmoran::setup
