#pragma once
// The quarantine set-up's state and its installation settings: the
// process-wide set-up state that PlugInVerifyConflicts fills and every later
// export reads, the database parameters g_SqlServerParameters, the readers of
// the settings (network share, SQL Express, database, directories) and
// make_full_path.
//
// - Texts are 8-bit and cut to their buffer sizes (the k*Chars constants
//   count the terminator), as the fields they stand for.
// - The built-in passwords are settings of the plug-in's set-up INI section
//   (kSqlUserPasswordKey, kVltPasswordKey) with their long-standing defaults.
//   No password or password block is ever traced.
// - GetDefaultSettings connects to the management agent (initialize_nvma of
//   setup/accounts) when one is installed, reads the directories from its
//   policy over that connection and closes it again before it returns (the
//   agent is stopped again if the set-up started it). Telling a cluster node
//   asks the cluster unless a test sets SetupState::isCluster.
// Not thread-safe: the engine calls one export at a time from one thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "setup/common/helpers.h"
#include "setup/common/protocol.h"

namespace velmoran::vltsetup {

// Field sizes, terminator included.
constexpr size_t kServerNameChars = 128;
constexpr size_t kInstanceNameChars = 33;
constexpr size_t kDatabaseNameChars = 128;
constexpr size_t kSqlUserChars = 128;
constexpr size_t kSqlPasswordChars = 128;
constexpr size_t kVltLoginChars = 261;
constexpr size_t kLocationChars = 261;
constexpr size_t kShareChars = 260;
constexpr size_t kDirChars = 261;
constexpr size_t kRegistryReadBytes = 1024;
constexpr size_t kMaxStoredPasswordBytes = 256;

// Defaults of the settings.
constexpr const char kDefaultShareName[] = "NVMSEQS$";
constexpr const char kDefaultShareDesc[] = "Norvane Quarantine Storage";
constexpr const char kDefaultServerName[] = "(local)";
constexpr const char kDefaultInstanceName[] = "SQLEXPRESS";
constexpr const char kDefaultDatabaseName[] = "NVMSE_Quarantine";
constexpr const char kDefaultSqlUserName[] = "sa";
constexpr const char kDefaultSqlUserPassword[] = "Mossy5tq";
constexpr const char kDefaultVltLoginName[] = "vltuser";
constexpr const char kDefaultVltLoginPassword[] = "7rtn#KLP4bvc%ERT";
// The bound of the wait for the instance installer, in seconds.
constexpr int32_t kDefaultInstallerWaitSeconds = 1800;
// The pause after a progress text is shown, in milliseconds.
constexpr int32_t kDefaultProgressPauseMs = 1500;

// The bound of the wait for the quarantine manager to stop at removal, in
// milliseconds, unless the product's key sets another (uninstall.h).
constexpr uint32_t kDefaultServiceStopWaitMs = 120000;

// Keys of the plug-in's set-up INI section.
constexpr const char kManagementModeKey[] = "ManagementMode";
constexpr const char kShareNameKey[] = "QuarnDirShareName";
constexpr const char kShareDescKey[] = "QuarnDirShareDesc";
constexpr const char kQuarantineDirKey[] = "QuarantineDir";
constexpr const char kLoggingDirKey[] = "LoggingDir";
constexpr const char kSqlUserPasswordKey[] = "SqlUserPassword";
constexpr const char kVltPasswordKey[] = "SqlVltLoginUserPassword";
constexpr const char kInstallerWaitKey[] = "SqlExpressInstallTimeout";
constexpr const char kProgressPauseKey[] = "ProgressPauseMs";

// Registry places the settings come from.
constexpr const char kAgentKey[] = "SOFTWARE\\Quillet\\Norvane\\Management Agent";
constexpr const char kProductRootKey[] = "SOFTWARE\\Quillet\\Norvane";
constexpr const char kInstallationRootValue[] = "InstallationRootDirectory";
constexpr const char kQuarantineManagerDir[] = "\\Quarantine Manager";
// Parameters values the set-up reads beside the quarantine manager's own.
constexpr const char kAdminNameValue[] = "UserName";
constexpr const char kAdminPasswordValue[] = "UserPassword";

// The database parameters.
struct SqlServerParameters {
  std::string SqlServerName = kDefaultServerName;
  std::string SqlServerInstanceName = kDefaultInstanceName;
  std::string SqlDatabaseName = kDefaultDatabaseName;
  std::string SqlUserName = kDefaultSqlUserName;
  std::string SqlUserPassword = kDefaultSqlUserPassword;
  std::string SqlVltLoginUserName = kDefaultVltLoginName;
  std::string SqlVltLoginUserPassword = kDefaultVltLoginPassword;
  int16_t SqlInstallMode = 1;  // 0: a new instance is to be installed
  int16_t DatabaseCreationBehavior = 0;
  std::string SqlExpressDataFilesLocation, SqlExpressProgramFilesLocation;
};

struct SetupState {
  bool silent = false;
  void* window = nullptr;
  bool cluster = false;
  std::string setupIni, section = "VLTSETUP.DLL";
  setup::SetupContract contract;
  std::string caption;
  int32_t rebootNeeded = 1;
  // Settings.
  int32_t managementMode = 1;  // 1 single host, 0 central management
  std::string shareName = kDefaultShareName, shareDesc = kDefaultShareDesc;
  SqlServerParameters sql;
  std::string provider;
  std::string quarantineDir, logDir;
  std::string defaultSqlPassword = kDefaultSqlUserPassword, defaultVltPassword = kDefaultVltLoginPassword;
  int32_t installerWaitSeconds = kDefaultInstallerWaitSeconds;
  int32_t progressPauseMs = kDefaultProgressPauseMs;
  // Database and wizard flags.
  bool databaseFound = false, oldFormatDatabase = false, sqlExpressInstalled = false;
  bool sqlExpressChosen = false, useExistingInstanceChosen = false;
  int32_t direction = 1;  // 0 back, 1 next, 2 cancel
  int32_t lastDisplayedPage = 0;
  // The rollback file of the installation (PlugInVerifyConflicts).
  std::string rollbackFile;
  // Noted by PlugInPreUnInstall for the later uninstall exports: the
  // account the service ran under and the installation directory.
  std::string serviceAccount, installDirectory;
  // The service account the installation made, as its rollback file
  // records it (PlugInUnInstall reads it, and the quarantine and log
  // folders into quarantineDir and logDir): the only account the removal
  // takes rights from and deletes.
  std::string installedAccount;
  // The bound of the wait for the service to stop at removal.
  uint32_t serviceStopWaitMs = kDefaultServiceStopWaitMs;
  // Whether the computer is a cluster node; PlugInVerifyConflicts asks the
  // cluster (setup/accounts) unless a test has set another probe.
  std::function<bool()> isCluster;
};

// The process-wide set-up state.
SetupState& State();
// A text cut to a field of `chars` characters with the terminator.
std::string Field(std::string_view text, size_t chars);

int GetNetworkShareSettings(const std::string& setupIni);
int GetSqlExpressSettings();
int GetDatabaseSettings();
int GetDefaultSettings(const std::string& setupIni);
// The server address: the server name, then a backslash and the instance
// unless the instance is empty or MSSQLSERVER (without case).
std::string ComposeSqlServerName(const std::string& server, const std::string& instance);
std::string ComposeSqlServerName();

// ".\x" and "..\x" against a base folder (setup/common/helpers.h).
using setup::make_full_path;

}  // namespace velmoran::vltsetup
