#pragma once
// The SQL preparation of the quarantine set-up: the data-access version,
// the local instances, the password rules, the checks of the wizard's SQL
// pages, the instance installer of the set-up media, the preparation
// sequence the wizard runs when its SQL pages are done, and the
// enciphering of SQL passwords for the registry.
//
// - The instance installer gets the administrator password through a pipe
//   on its standard input (SAPWDFILE=-), never on its command line nor in a
//   file; its run is bounded by SetupState::installerWaitSeconds, after
//   which it is ended and counts as failed. Password files that earlier
//   versions left below kLeftPasswordFolder when they were killed are
//   removed when the set-up starts (RemoveLeftPasswordFiles).
// - Messages go to the user as message boxes of the language module's
//   strings (UserMessage); the checks show theirs and answer false.
// Process-wide state (settings.h); one thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::vltsetup {

// Messages of the SQL checks and the sequence (language module ids).
constexpr uint32_t kMsgCredentialsRefused = 101;
constexpr uint32_t kMsgBadInstanceName = 103;
constexpr uint32_t kMsgNoProgramFolder = 104;
constexpr uint32_t kMsgNoDataFolder = 105;
constexpr uint32_t kMsgNoServerName = 107;
constexpr uint32_t kMsgPasswordsDiffer = 110;
constexpr uint32_t kMsgProgramFolderNotMade = 112;
constexpr uint32_t kMsgDataFolderNotMade = 113;
constexpr uint32_t kMsgWeakPassword = 116;
constexpr uint32_t kMsgPasswordQuote = 120;
constexpr uint32_t kMsgInstallFailed = 131;
constexpr uint32_t kMsgNoProvider = 132;
constexpr uint32_t kMsgCreateFailed = 133;
constexpr uint32_t kMsgLoginNotMade = 134;
constexpr uint32_t kMsgOldDataAccess = 135;

constexpr const char kDataAccessKey[] = "SOFTWARE\\Microsoft\\DataAccess";
constexpr const char kDataAccessVersionValue[] = "FullInstallVer";
constexpr const char kSqlServerKey[] = "SOFTWARE\\Microsoft\\Microsoft SQL Server";
constexpr const char kInstalledInstancesValue[] = "InstalledInstances";
constexpr const char kDefaultInstanceService[] = "MSSQLSERVER";
constexpr const char kNamedInstanceServicePrefix[] = "MSSQL$";
constexpr const char kInstallerProgram[] = "SQLEXPR\\setup";
// The installer's password parameter: read it from standard input.
constexpr const char kPasswordFromInput[] = "-";
// Where earlier versions kept the password for the installer, and the
// names of those files.
constexpr const char kLeftPasswordFolder[] = "setup/private";
constexpr const char kLeftPasswordPrefix[] = "sapwd.";
constexpr uint16_t kRequiredDataAccessMajor = 2;
constexpr uint16_t kRequiredDataAccessMinor = 80;
constexpr size_t kMinPasswordChars = 6;
constexpr size_t kMaxInstanceNameChars = 16;
constexpr size_t kInstallerParametersBytes = 2048;
constexpr size_t kMessageBytes = 1024;
// Exit codes of the instance installer that ask for a restart. A process's
// exit status keeps the low 8 bits of its code, so they arrive as 194 and
// 195 (kExitStatusMask).
constexpr int kExitRebootRequired = 3010;
constexpr int kExitRebootInitiated = 3011;
constexpr int kExitStatusMask = 0xFF;
constexpr unsigned kIconInformation = 0x40;
constexpr unsigned kIconWarning = 0x30;

// Shows message `id` (the language module's text, else the plug-in's own)
// followed by `suffix`, cut to kMessageBytes - 1; nothing in silent mode.
int UserMessage(uint32_t id, const std::string& suffix = std::string(), unsigned style = kIconWarning);

int16_t InstalledMdacVersionCmp(uint16_t major, uint16_t minor);
bool IsDefaultSqlInstanceInstalled();
bool IsNamedSqlInstanceInstalled(const std::string& instance);
bool CheckSqlPasswordSymbolsCorrectness(std::string_view password);
bool CheckSqlPasswordComplexity(std::string_view password);
void CorrectSqlServerNameForWizardPhase();
bool ValidateMsdeInstanceName();
// The parameters page's fields are stored by the caller first; `confirm`
// is the confirmation field.
bool ValidateMsdeParamsPage(const std::string& confirm);
bool VerifySqlCredentials();
// The installer's parameters; `passwordFile` says where the installer reads
// the administrator password (kPasswordFromInput: its standard input).
std::string CreateSqlCommandToInstallSqlExperess(bool silent, const std::string& instance,
                                                 const std::string& passwordFile, const std::string& programFiles,
                                                 const std::string& dataFiles);
int InstallSqlExpress(void* window, const std::string& title, bool silent, const std::string& instance,
                      const std::string& programFiles, const std::string& dataFiles, const std::string& password);
bool ProcessSqlSpecificTasks(void* window);
// Removes the password files an interrupted set-up of an earlier version
// left (this account's folder only, links not followed).
void RemoveLeftPasswordFiles();

bool EncryptSqlPassword(const std::string& password, std::vector<uint8_t>& block);
bool DecryptSqlPassword(const uint8_t* block, size_t length, std::string& password);

}  // namespace velmoran::vltsetup
