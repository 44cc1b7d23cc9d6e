#include "setup/vltsetup/sql_prep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "foundation/passwords/stored_password.h"
#include "foundation/text/lang.h"
#include "foundation/trace/trace.h"
#include "platform/host/host.h"
#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "setup/common/protocol.h"
#include "setup/vltsetup/database.h"
#include "setup/vltsetup/settings.h"
#include "standins/dialogs/dialogs.h"
#include "standins/setup-engine/nvisu/nvisu.h"

namespace velmoran::vltsetup {

namespace {

#define PREP_TRACE(...) NVTRACE(setup::kTraceModule, TRACE_INFO, 1, __VA_ARGS__)

constexpr size_t kComputerNameChars = 16;
constexpr size_t kUserNameChars = 1025;
constexpr DWORD kMillisecondsPerSecond = 1000;

void Progress(const char* text) {
  const SetupState& st = State();
  NVISU_ShowProgressDialog(st.window, st.caption.c_str(), text);
  plat::SleepMs(static_cast<uint32_t>(st.progressPauseMs));
}

std::string ComputerName() {
  std::string name;
  return plat::host::GetComputerName(name, kComputerNameChars) == ERROR_SUCCESS ? name : std::string();
}

std::string UserName() {
  std::string name, domain;
  return plat::host::LookupAccountSid(plat::host::GetProcessAccount(), name, kUserNameChars, domain, kUserNameChars) ==
                 ERROR_SUCCESS
             ? name
             : std::string();
}

bool ServiceInstalled(const std::string& name) {
  int32_t installed = 0;
  if (NVISU_IsServiceInstalled(0, name.c_str(), &installed) != 0) {
    char reason[MAX_PATH] = {};
    NVISU_GetLastErrorMessage(reason, sizeof reason);
    PREP_TRACE("Error in NVISU_IsServiceInstalled(): %s\n", reason);
    return false;
  }
  return installed != 0;
}

// Makes one folder level; true when it exists afterwards. A drive's root
// exists as on any machine.
bool MakeFolder(const std::string& folder) {
  if (folder.size() >= 3 && folder[1] == ':') {
    std::error_code ec;
    std::filesystem::create_directories(plat::MapPath(folder.substr(0, 3)), ec);
  }
  const std::string mapped = plat::MapPath(folder).string();
  return ::mkdir(mapped.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

void RemoveLeftPasswordFiles() {
  const int dir = ::open(plat::RootDir(kLeftPasswordFolder, false).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  struct stat st {};
  // Only this account's folder is cleaned.
  if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(dir);
    return;
  }
  const int listed = ::dup(dir);
  DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
  if (entries == nullptr && listed >= 0) ::close(listed);
  while (entries != nullptr) {
    const dirent* e = ::readdir(entries);
    if (e == nullptr) break;
    if (std::strncmp(e->d_name, kLeftPasswordPrefix, sizeof kLeftPasswordPrefix - 1) != 0) continue;
    // Never followed: a link in its place goes, not what it names.
    if (::unlinkat(dir, e->d_name, 0) == 0)
      PREP_TRACE("Removed the password file %s that an interrupted set-up left.\n", e->d_name);
  }
  if (entries != nullptr) ::closedir(entries);
  ::close(dir);
  ::rmdir(plat::RootDir(kLeftPasswordFolder, false).c_str());
}

int UserMessage(uint32_t id, const std::string& suffix, unsigned style) {
  const SetupState& st = State();
  char text[kMessageBytes] = {};
  std::string message;
  if (NvLangGetString(id, text, sizeof text)) {
    message = text;
  } else if (const char* own = setup::PluginStringText(id)) {
    message = own;
  }
  message = Field(message + suffix, kMessageBytes);
  PREP_TRACE("Message %u: %s\n", id, message.c_str());
  if (st.silent) return dlg::IDOK;
  return dlg::MessageBoxStyled(st.caption, message, style & 0xF);
}

int16_t InstalledMdacVersionCmp(uint16_t major, uint16_t minor) {
  std::string version;
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kDataAccessKey, key) != ERROR_SUCCESS ||
      key.GetString(kDataAccessVersionValue, version) != ERROR_SUCCESS || version.size() >= 128)
    version.clear();
  const size_t dot = version.find('.');
  const long haveMajor = std::strtol(version.c_str(), nullptr, 10);
  const long haveMinor = dot == std::string::npos ? 0 : std::strtol(version.c_str() + dot + 1, nullptr, 10);
  if (haveMajor != major) return haveMajor > major ? 1 : -1;
  return haveMinor >= minor ? 1 : -1;
}

bool IsDefaultSqlInstanceInstalled() { return ServiceInstalled(kDefaultInstanceService); }

bool IsNamedSqlInstanceInstalled(const std::string& instance) {
  return ServiceInstalled(std::string(kNamedInstanceServicePrefix) + instance);
}

bool CheckSqlPasswordSymbolsCorrectness(std::string_view password) {
  return password.find('"') == std::string_view::npos;
}

bool CheckSqlPasswordComplexity(std::string_view password) {
  if (password.size() < kMinPasswordChars) return false;
  for (const char* word : {"password", "administrator", "sysadmin"})
    if (plat::IEquals(password, word)) return false;
  if (password == ComputerName()) return false;
  if (plat::IEquals(password, UserName())) return false;
  bool lower = false, upper = false, digit = false, other = false;
  for (char ch : password) {
    const int c = static_cast<unsigned char>(ch);
    if (std::islower(c))
      lower = true;
    else if (std::isupper(c))
      upper = true;
    else if (std::isdigit(c))
      digit = true;
    else
      other = true;
  }
  return lower + upper + digit + other >= 3;
}

void CorrectSqlServerNameForWizardPhase() {
  SqlServerParameters& p = State().sql;
  const std::string& server = p.SqlServerName;
  const bool local = plat::IEquals(server, "(local)") || plat::IEquals(server, "localhost") || server == "." ||
                     plat::IEquals(server, ComputerName());
  if (!local || !(p.SqlServerInstanceName.empty() || plat::IEquals(p.SqlServerInstanceName, kDefaultInstanceService))) {
    PREP_TRACE("Sql server name no need to check on correction. Exit.\n");
    return;
  }
  // The registry has one view: the 64-bit look finds what the first did.
  plat::reg::Key key;
  std::vector<std::string> instances;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kSqlServerKey, key) != ERROR_SUCCESS ||
      key.GetMultiString(kInstalledInstancesValue, instances) != ERROR_SUCCESS) {
    p.SqlServerName.clear();
    p.SqlServerInstanceName.clear();
    return;
  }
  for (const std::string& i : instances)
    if (i == kDefaultInstanceService) {
      PREP_TRACE("Default Sql server instance is installed on local host.\n");
      return;
    }
  PREP_TRACE("Default Sql server instance is not installed on local host.\n");
  p.SqlServerName.clear();
  p.SqlServerInstanceName.clear();
}

bool ValidateMsdeInstanceName() {
  const SqlServerParameters& p = State().sql;
  if (p.SqlInstallMode != 0) return true;
  const std::string& name = p.SqlServerInstanceName;
  const char* breach = nullptr;
  if (name.find(' ') != std::string::npos)
    breach = "Found spaces on the MSDE instance name.\n";
  else if (name.empty() || name.size() > kMaxInstanceNameChars)
    breach = "Error! MSDE instance name should be 1-16 chars.\n";
  else if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
    breach = "Error! Found incorrect symbol at the MSDE instance name.\n";
  if (breach != nullptr) {
    PREP_TRACE("%s\n", breach);
    UserMessage(kMsgBadInstanceName);
    return false;
  }
  if (IsNamedSqlInstanceInstalled(name)) {
    if (!State().silent) dlg::MessageBoxStyled(State().caption, "SQL Server with the same instance name is already installed.", dlg::MB_OK);
    return false;
  }
  return true;
}

bool ValidateMsdeParamsPage(const std::string& confirm) {
  const SqlServerParameters& p = State().sql;
  if (p.SqlExpressProgramFilesLocation.empty()) return UserMessage(kMsgNoProgramFolder), false;
  if (!MakeFolder(p.SqlExpressProgramFilesLocation)) return UserMessage(kMsgProgramFolderNotMade), false;
  if (p.SqlExpressDataFilesLocation.empty()) return UserMessage(kMsgNoDataFolder), false;
  if (!MakeFolder(p.SqlExpressDataFilesLocation)) return UserMessage(kMsgDataFolderNotMade), false;
  if (!CheckSqlPasswordSymbolsCorrectness(p.SqlUserPassword)) return UserMessage(kMsgPasswordQuote), false;
  if (!CheckSqlPasswordComplexity(p.SqlUserPassword)) return UserMessage(kMsgWeakPassword), false;
  if (confirm != p.SqlUserPassword) return UserMessage(kMsgPasswordsDiffer), false;
  return true;
}

bool VerifySqlCredentials() {
  const SqlServerParameters& p = State().sql;
  if (p.SqlServerName.empty()) return UserMessage(kMsgNoServerName), false;
  if (p.SqlInstallMode == 0) return true;
  Progress("Verifying SQL credentials...");
  std::string errorText;
  const bool ok = SelectSqlProvider(errorText, false);
  NVISU_HideProgressDialog();
  if (!ok) UserMessage(kMsgCredentialsRefused, "\nError: " + errorText);
  return ok;
}

std::string CreateSqlCommandToInstallSqlExperess(bool silent, const std::string& instance,
                                                 const std::string& passwordFile, const std::string& programFiles,
                                                 const std::string& dataFiles) {
  const SetupState& st = State();
  // A folder's closing backslash is doubled: a single one before the
  // closing quote would make the quote part of the folder.
  std::string s = "INSTANCENAME=" + (instance.empty() ? std::string(kDefaultInstanceService) : instance);
  s += " ADDLOCAL=SQL_Engine SECURITYMODE=SQL SAUSER=" + st.sql.SqlUserName;
  s += " SAPWDFILE=\"" + passwordFile + "\"";
  s += " INSTALLSQLDIR=\"" + programFiles + "\\\\\" INSTALLSQLDATADIR=\"" + dataFiles + "\\\\\"";
  if (st.managementMode == 0) s += " DISABLENETWORKPROTOCOLS=0";
  s += silent ? " /qn" : " /qb";
  return Field(s, kInstallerParametersBytes);
}

int InstallSqlExpress(void*, const std::string&, bool silent, const std::string& instance,
                      const std::string& programFiles, const std::string& dataFiles, const std::string& password) {
  SetupState& st = State();
  PREP_TRACE("InstallSqlExpress: silent %d, instance '%s', program files '%s', data files '%s'\n", silent ? 1 : 0,
             instance.c_str(), programFiles.c_str(), dataFiles.c_str());
  const std::string program = (plat::MapPath(st.contract.setupMediaPath) / "SQLEXPR" / "setup").string();
  plat::proc::SpawnOptions options;
  options.argv = plat::proc::SplitCommandLine(
      "setup " + CreateSqlCommandToInstallSqlExperess(silent, instance, kPasswordFromInput, programFiles, dataFiles));
  options.argv[0] = program;
  // The password goes through a pipe, written whole before the installer
  // starts: nothing on disk holds it, whatever happens to the set-up.
  options.stdinText = password;
  plat::proc::Process installer;
  const LONG started = plat::proc::Process::Spawn(options, installer);
  if (started != ERROR_SUCCESS) {
    PREP_TRACE("Cannot start installation of SqlExpress. Error =%d.\n", static_cast<int>(started));
    return 2;
  }
  const DWORD waited = installer.Wait(static_cast<DWORD>(st.installerWaitSeconds) * kMillisecondsPerSecond);
  if (waited != WAIT_OBJECT_0) {
    installer.Kill();
    installer.Wait(INFINITE);
    PREP_TRACE("Installation of SqlExpress did not end within %d s.\n", st.installerWaitSeconds);
    return 2;
  }
  const DWORD code = installer.ExitCode();
  if (code == 0) {
    PREP_TRACE("Installation of SqlExpress successfull. Reboot is not required.\n");
    return 0;
  }
  if (code == (kExitRebootRequired & kExitStatusMask) || code == (kExitRebootInitiated & kExitStatusMask)) {
    st.rebootNeeded = 1;
    PREP_TRACE("Installation of SqlExpress successfull, but reboot is required.\n");
    return 0;
  }
  PREP_TRACE("Installation of SqlExpress is not successfull.\n");
  return 2;
}

bool ProcessSqlSpecificTasks(void* window) {
  SetupState& st = State();
  SqlServerParameters& p = st.sql;
  PREP_TRACE("On start to process ProcessSqlSpecificTasks: SqlServerName: %s, SqlServerInstanceName: %s\n",
             p.SqlServerName.c_str(), p.SqlServerInstanceName.c_str());
  Progress("Verifying the version of MDAC installation...");
  const bool old = InstalledMdacVersionCmp(kRequiredDataAccessMajor, kRequiredDataAccessMinor) == -1;
  NVISU_HideProgressDialog();
  if (old) return UserMessage(kMsgOldDataAccess, "", kIconInformation), false;
  if (p.SqlInstallMode == 0 && !st.sqlExpressInstalled) {
    if (InstallSqlExpress(window, st.caption, false, p.SqlServerInstanceName, p.SqlExpressProgramFilesLocation,
                          p.SqlExpressDataFilesLocation, p.SqlUserPassword) != 0)
      return UserMessage(kMsgInstallFailed, "", kIconInformation), false;
    st.sqlExpressInstalled = true;
    p.SqlInstallMode = 1;
  }
  std::string errorText;
  Progress("Checking available SQL providers...");
  if (!SelectSqlProvider(errorText, false)) {
    NVISU_HideProgressDialog();
    return UserMessage(kMsgNoProvider, "\nError: " + errorText, kIconInformation), false;
  }
  Progress("Creating the quarantine database...");
  if (ProcessVltDatabase(window, st.caption, false, p.SqlDatabaseName, p.SqlInstallMode, p.DatabaseCreationBehavior,
                         p.SqlServerName, p.SqlServerInstanceName, p.SqlUserName, p.SqlUserPassword,
                         p.SqlExpressProgramFilesLocation, errorText) != 0) {
    PREP_TRACE("Creating of new Vlt database failed\n");
    NVISU_HideProgressDialog();
    return UserMessage(kMsgCreateFailed, "\nError: " + errorText, kIconInformation), false;
  }
  Progress("Creating the quarantine database user...");
  if (AddNewLoginToSqlServer(p.SqlServerName, p.SqlServerInstanceName, p.SqlDatabaseName, p.SqlUserName,
                             p.SqlUserPassword, p.SqlVltLoginUserName, p.SqlVltLoginUserPassword, errorText) != 0) {
    PREP_TRACE("Adding of new vlt login to SqlServer failed\n");
    NVISU_HideProgressDialog();
    return UserMessage(kMsgLoginNotMade, "\nError: " + errorText, kIconInformation), false;
  }
  NVISU_HideProgressDialog();
  PREP_TRACE("On finish of process ProcessSqlSpecificTasks: SqlServerName: %s, SqlServerInstanceName: %s\n",
             p.SqlServerName.c_str(), p.SqlServerInstanceName.c_str());
  return true;
}

bool EncryptSqlPassword(const std::string& password, std::vector<uint8_t>& block) {
  block.assign(kPasswordWorkBytes + 8, 0);
  uint32_t length = 0;
  if (!EncryptPasswordA(password.c_str(), block.data(), &length)) {
    block.clear();
    return false;
  }
  block.resize(length);
  return true;
}

bool DecryptSqlPassword(const uint8_t* block, size_t length, std::string& password) {
  password.clear();
  if (length > kMaxStoredBlock) return false;
  return DecryptPasswordA(block, static_cast<uint32_t>(length), password);
}

}  // namespace velmoran::vltsetup
