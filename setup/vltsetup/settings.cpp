#include "setup/vltsetup/settings.h"

#include <cstring>
#include <vector>

#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"
#include "lib/quarantine/common/service_keys.h"
#include "lib/quarantine/database/vlt_database.h"
#include "platform/profile.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "setup/accounts/agent_link.h"
#include "setup/common/helpers.h"
#include "setup/vltsetup/sql_prep.h"

namespace velmoran::vltsetup {

namespace {

#define VLT_TRACE(...) NVTRACE(setup::kTraceModule, TRACE_INFO, 1, __VA_ARGS__)

constexpr size_t kAgentVersionBytes = 19;
constexpr size_t kInstallationRootBytes = 259;

// A value of the Parameters key within the read buffer; false when missing.
bool ReadValue(const plat::reg::Key& key, const char* name, DWORD& type, std::vector<uint8_t>& data) {
  if (key.QueryValue(name, &type, &data) != ERROR_SUCCESS || data.size() > kRegistryReadBytes) {
    VLT_TRACE("Couldn't read '%s' value from registry.\n", name);
    return false;
  }
  return true;
}

std::string StringOf(DWORD type, const std::vector<uint8_t>& data) {
  std::string s;
  plat::reg::DecodeString(type, data.data(), data.size(), s);
  return s;
}

// A password value: the enciphered block, or an older version's plain text,
// which is written back enciphered under the same name.
void ReadPassword(const plat::reg::Key& key, const char* name, std::string& password, size_t chars, const char* what) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (!ReadValue(key, name, type, data)) return;
  if (type == plat::reg::REG_BINARY) {
    VLT_TRACE("Password at registry has binary type. Try to decode.\n");
    std::string plain;
    if (data.size() > kMaxStoredPasswordBytes || !DecryptSqlPassword(data.data(), data.size(), plain)) {
      VLT_TRACE("Couldn't decrypt %s password. Set password to empty.\n", what);
      password.clear();
      return;
    }
    password = Field(plain, chars);
    return;
  }
  VLT_TRACE("Password at registry has string type. Old version.\n");
  password = Field(StringOf(type, data), chars);
  std::vector<uint8_t> block;
  if (!EncryptSqlPassword(password, block)) {
    VLT_TRACE("Couldn't encrypt user password to write to registry.\n");
    return;
  }
  LONG rc = key.DeleteValue(name);
  if (rc != ERROR_SUCCESS) {
    VLT_TRACE("Couldn't delete user password value from registry. Error = '%d'.\n", static_cast<int>(rc));
    return;
  }
  rc = key.SetBinary(name, block);
  if (rc != ERROR_SUCCESS) VLT_TRACE("Couldn't write decrypted user password to registry. Error = '%d'\n", static_cast<int>(rc));
}

bool StartsWithDot(const std::string& s) { return !s.empty() && s[0] == '.'; }

// An INI directory made absolute against the target directory.
std::string IniDirectory(const std::string& setupIni, const char* key, const char* def) {
  const SetupState& st = State();
  const std::string section = st.contract.plugInDll.empty() ? st.section : st.contract.plugInDll;
  const std::string source = plat::ini::GetString(setupIni, section, key, def);
  char out[kDirChars] = {};
  const std::string base = setup::TargetDir();
  if (!make_full_path(out, source.c_str(), base.c_str(), sizeof out)) return source;
  return out;
}

// The connection to the management agent while the settings are read.
setup::AgentConnection& SettingsAgent() {
  static setup::AgentConnection agent;
  return agent;
}

// The two directories from the agent's policy over the module handle;
// false when there is no handle to read them through.
bool ReadPolicyDirectories(std::string& quarantineDir, std::string& logDir) {
  HNVMAMODULE module = SettingsAgent().module();
  if (module == nullptr) return false;
  char q[kDirChars] = {}, l[kDirChars] = {};
  if (ZbpGetPolicyStringA(module, oid::kQuarantineStoragePath, q, sizeof q, "") != 0)
    VLT_TRACE("Couldn't read quarantine directory policy object.\n");
  if (ZbpGetPolicyStringA(module, oid::kQuarantineLogDirectory, l, sizeof l, "") != 0)
    VLT_TRACE("Couldn't read log directory policy object.\n");
  quarantineDir = Field(q, kDirChars);
  logDir = Field(l, kDirChars);
  return true;
}

}  // namespace

SetupState& State() {
  static SetupState state;
  return state;
}

std::string Field(std::string_view text, size_t chars) {
  return std::string(text.substr(0, chars == 0 ? 0 : std::min(text.size(), chars - 1)));
}

int GetNetworkShareSettings(const std::string& setupIni) {
  SetupState& st = State();
  st.managementMode = plat::ini::GetInt(setupIni, st.section, kManagementModeKey, 1) != 0 ? 1 : 0;
  st.shareName = Field(plat::ini::GetString(setupIni, st.section, kShareNameKey, kDefaultShareName), kShareChars);
  st.shareDesc = Field(plat::ini::GetString(setupIni, st.section, kShareDescKey, kDefaultShareDesc), kShareChars);
  VLT_TRACE("Management mode: %d.\n", st.managementMode);
  VLT_TRACE("Management share dir name: %s.\n", st.shareName.c_str());
  VLT_TRACE("Management share dir description: %s.\n", st.shareDesc.c_str());
  return 1;
}

int GetSqlExpressSettings() {
  SqlServerParameters& p = State().sql;
  p.SqlInstallMode = 1;
  p.SqlExpressDataFilesLocation.clear();
  p.SqlExpressProgramFilesLocation.clear();
  VLT_TRACE("Sql install mode: %d\n", p.SqlInstallMode);
  VLT_TRACE("SqlExpress data files location: '%s', program files location: '%s'\n", "", "");
  return 1;
}

int GetDatabaseSettings() {
  SetupState& st = State();
  SqlServerParameters& p = st.sql;
  p = SqlServerParameters{};
  p.SqlUserPassword = Field(st.defaultSqlPassword, kSqlPasswordChars);
  p.SqlVltLoginUserPassword = Field(st.defaultVltPassword, kVltLoginChars);
  VLT_TRACE("Sql server name: %s\n", p.SqlServerName.c_str());
  VLT_TRACE("Sql server instance name: %s\n", p.SqlServerInstanceName.c_str());
  VLT_TRACE("Sql database name: %s\n", p.SqlDatabaseName.c_str());
  VLT_TRACE("Sql user name: %s\n", p.SqlUserName.c_str());
  VLT_TRACE("Sql vlt login name: %s\n", p.SqlVltLoginUserName.c_str());
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, vlt::kVltParametersKey, key) != ERROR_SUCCESS) {
    VLT_TRACE("Couldn't open registry with VLT parameters...\n");
    return 1;
  }
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (ReadValue(key, vlt::kServerAddressValue, type, data)) {
    const std::string address = StringOf(type, data);
    const size_t slash = address.find('\\');
    p.SqlServerName = Field(address.substr(0, slash), kServerNameChars);
    p.SqlServerInstanceName =
        slash == std::string::npos ? std::string() : Field(address.substr(slash + 1), kInstanceNameChars);
  }
  if (ReadValue(key, vlt::kSqlProviderValue, type, data)) st.provider = StringOf(type, data);
  if (ReadValue(key, vlt::kDatabaseNameValue, type, data)) {
    p.SqlDatabaseName = Field(StringOf(type, data), kDatabaseNameChars);
    p.DatabaseCreationBehavior = 1;
  }
  ReadPassword(key, kAdminPasswordValue, p.SqlUserPassword, kSqlPasswordChars, "user");
  if (ReadValue(key, vlt::kUserNameValue, type, data))
    p.SqlVltLoginUserName = Field(StringOf(type, data), kVltLoginChars);
  ReadPassword(key, vlt::kUserPasswordValue, p.SqlVltLoginUserPassword, kVltLoginChars, "vlt user");
  key.Close();
  VLT_TRACE("Sql server: '%s', instance: '%s', database: '%s', user: '%s', vlt login: '%s'\n", p.SqlServerName.c_str(),
            p.SqlServerInstanceName.c_str(), p.SqlDatabaseName.c_str(), p.SqlUserName.c_str(),
            p.SqlVltLoginUserName.c_str());
  return 1;
}

int GetDefaultSettings(const std::string& setupIni) {
  SetupState& st = State();
  bool agent = false;
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kAgentKey, key) == ERROR_SUCCESS) {
    std::string version;
    if (key.GetString("CurrentVersion", version) == ERROR_SUCCESS && version.size() < kAgentVersionBytes) {
      VLT_TRACE("There is a version %s of the NVMA installed...\n", version.c_str());
      agent = SettingsAgent().initialize_nvma();
      VLT_TRACE(agent ? "NVMA is initialized successfully...\n" : "Couldn't initialize NVMA...\n");
      // A failed start or registration leaves nothing behind.
      if (!agent) SettingsAgent().Close();
    } else {
      VLT_TRACE("Couldn't read NVMA version...\n");
    }
  }
  if (agent) {
    VLT_TRACE("Reading settings through nvma...\n");
    if (!ReadPolicyDirectories(st.quarantineDir, st.logDir)) {
      VLT_TRACE("Couldn't create policy object.\n");
      st.quarantineDir.clear();
      st.logDir.clear();
    }
  } else {
    VLT_TRACE("Reading settings through registry...\n");
    VLT_TRACE("g_QuarantineDir: '%s', g_LogDir: '%s'\n", st.quarantineDir.c_str(), st.logDir.c_str());
  }
  if (!(st.cluster && agent)) {
    auto relative = [&](const std::string& d) { return StartsWithDot(d) || (!agent && d.empty()); };
    if (relative(st.quarantineDir) || relative(st.logDir)) {
      plat::reg::Key root;
      std::string dir;
      if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kProductRootKey, root) != ERROR_SUCCESS) {
        VLT_TRACE("Couldn't open registry key %s.\n", kProductRootKey);
      } else if (root.GetString(kInstallationRootValue, dir) != ERROR_SUCCESS || dir.size() > kInstallationRootBytes) {
        VLT_TRACE("Couldn't read %s.\n", kInstallationRootValue);
      } else {
        for (std::string* d : {&st.quarantineDir, &st.logDir})
          if (relative(*d)) *d = Field(dir + kQuarantineManagerDir + (d->empty() ? "" : d->substr(1)), kDirChars);
      }
    }
    for (std::string* d : {&st.quarantineDir, &st.logDir})
      if (StartsWithDot(*d)) d->clear();
  }
  if (!st.cluster && st.quarantineDir.empty()) st.quarantineDir = IniDirectory(setupIni, kQuarantineDirKey, ".\\quarantine");
  if (st.logDir.empty()) st.logDir = IniDirectory(setupIni, kLoggingDirKey, ".\\log");
  if (agent) SettingsAgent().Close();
  return 1;
}

std::string ComposeSqlServerName(const std::string& server, const std::string& instance) {
  if (instance.empty() || plat::IEquals(instance, "MSSQLSERVER")) return server;
  return server + "\\" + instance;
}

std::string ComposeSqlServerName() { return ComposeSqlServerName(State().sql.SqlServerName, State().sql.SqlServerInstanceName); }

}  // namespace velmoran::vltsetup
