#pragma once
// The service account of the product's services: "NVUSR_" and the computer
// name, created with a random password that nobody knows, given the rights
// a service account needs (interactive log-on denied), made the log-on
// account of the product's services and allowed to query, start and stop
// the management agent's service; removed again once no service uses it.
//
// - Accounts, rights, identifiers and access lists are records of the
//   security sandbox (platform/security), reached through an
//   AccountDirectory; services keep running as the machine's own user and
//   the account a service "runs under" is its ObjectName record.
// - The password is drawn from the system's random source (getrandom), held
//   only in this object (wiped when it goes) and handed only to the account
//   record (kept there as a verifier) and the service records' password
//   field; traces show "******".
// - In domain mode every account call goes to the domain controller.
// One object per plug-in instance; not thread-safe (the engine calls one
// export at a time). The directory is borrowed.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/security.h"
#include "platform/types.h"

namespace velmoran::setup {

constexpr const char kAccountPrefix[] = "NVUSR_";
// Sibling daemons of the product that run under the service account too and
// log on as LocalSystem again when it goes.
constexpr const char kServerDaemonService[] = "Norvane Anti-Virus Server Daemon";
constexpr const char kGatewayDaemonService[] = "Norvane Anti-Virus for Internet Gateways Daemon";
constexpr size_t kMaxAccountNameChars = 20;
constexpr size_t kPasswordChars = 14;
// The safe form holds a digit at this (zero-based) place.
constexpr size_t kSafePasswordDigitIndex = 5;
constexpr const char kPasswordAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kMaxDcNameChars = 16;
constexpr int kCreateAccountTries = 20;
// Tries with the plain form; the later ones use the safe form.
constexpr int kPlainPasswordTries = 10;
constexpr DWORD kServiceAccountUserFlags = 0x10241;
constexpr const char kServiceAccountComment[] =
    "This account is used by Norvane Anti-Virus Gateway Products, do not remove";
// The rights of the account, in the order they are given.
constexpr const char* const kServiceAccountRights[] = {"SeServiceLogonRight", "SeBatchLogonRight",
                                                       "SeDenyInteractiveLogonRight"};
constexpr const char kLocalSystemAccount[] = "LocalSystem";
constexpr const char kAgentServiceName[] = "NVMA";
// The management agent's program as this machine's process list shows it.
constexpr const char kAgentProcessName[] = "nvma";
// Where the product's installation root is named.
constexpr const char kProductRootKey[] = "SOFTWARE\\Quillet\\Norvane";
constexpr const char kInstallationRootValue[] = "InstallationRootDirectory";
// The service database lock: tries and the pause between them.
constexpr int kLockTries = 50;
constexpr uint32_t kLockRetryMs = 200;
// Bounds of the log-on account (".\" and the name) and of the password as
// handed to the service manager.
constexpr size_t kMaxLogonAccountBytes = 38;
constexpr size_t kMaxLogonPasswordBytes = 30;

// Errors of the account calls.
constexpr LONG NERR_InvalidComputer = 2351;
constexpr LONG NERR_DCNotFound = 2453;
constexpr LONG NERR_NotPrimary = 2226;
constexpr LONG NERR_PasswordTooShort = 2245;

// Where accounts and rights are kept: the security sandbox. A server name
// (the domain controller) is empty for the local computer; the sandbox has
// no domain, so GetDcName answers NERR_DCNotFound. Tests put a domain
// controller or a password policy in front of it.
class AccountDirectory {
 public:
  virtual ~AccountDirectory() = default;
  // NetWkstaGetInfo's computer name.
  virtual LONG ComputerName(std::string& name);
  virtual LONG GetDcName(std::string& name);
  virtual LONG UserExists(const std::string& server, const std::string& name);
  virtual LONG AddUser(const std::string& server, const plat::sec::Account& user, std::string_view password);
  virtual LONG SetUserPassword(const std::string& server, const std::string& name, std::string_view password);
  virtual LONG DeleteUser(const std::string& server, const std::string& name);
  // The identifier of a name on the local computer (ERROR_NONE_MAPPED).
  virtual LONG LookupSid(const std::string& name, std::string& sid);
  virtual LONG AddRight(const std::string& server, const std::string& sid, const std::string& right);
  virtual LONG RemoveRight(const std::string& server, const std::string& sid, const std::string& right);
};

// A row of ReconfigureServices: the service's registry key path and name.
struct ServiceRow {
  std::string keyPath;
  std::string name;
};

class ServiceAccount {
 public:
  explicit ServiceAccount(AccountDirectory& directory);
  ~ServiceAccount();
  ServiceAccount(const ServiceAccount&) = delete;
  ServiceAccount& operator=(const ServiceAccount&) = delete;

  // "NVUSR_" and the computer name, at most 20 characters: 1, or 0 when
  // the fallback "LOCAL" was used.
  int CompileAccountName();
  void _generateRandomPassword();
  void _generateRandomSafePassword();
  int AccountExists(const std::string& name);
  LONG GetDCName();
  // 1 when the account exists afterwards with a fresh password and its
  // rights; never leaves a half-made account.
  int CreateAccount();
  int ChangeAccountPassword();
  int SetPrivilegeOnAccount(bool grant, const std::string& name);
  // 0, or 87 for an empty argument, or the error of the look-up or the right.
  LONG NVII_SetPrivilegeOnAccount(const std::string& server, const std::string& name, const std::string& right,
                                  bool grant);
  int DeleteAccount(const std::string& name);
  // Deletes the account (as the service manager names it, ".\NVUSR_...")
  // unless a service may still use it; its entries go from every folder
  // below the installation root and from the agent's service first.
  void removeAccountIfUnused(const std::string& account);
  // Makes the installed services of `rows` run under the account with a new
  // password, or under LocalSystem with `useLocalSystem`: 1 or 0.
  int ReconfigureServices(const std::vector<ServiceRow>& rows, bool useLocalSystem);
  int configureNvma();
  void revokeNVCUserFromNVMAService(const std::string& name);

  const std::string& accountName() const { return m_name; }
  bool domainMode() const { return m_domainMode; }
  const std::string& dcName() const { return m_dcName; }
  // The password of the last generator call (tests check its form).
  std::string_view password() const { return std::string_view(m_password.data(), kPasswordChars); }
  AccountDirectory& directory() { return m_directory; }

 private:
  std::string Server() const { return m_domainMode ? m_dcName : std::string(); }
  void Generate(bool safe);

  AccountDirectory& m_directory;
  std::string m_name = kAccountPrefix;
  std::array<char, kPasswordChars + 1> m_password{};
  bool m_domainMode = false;
  std::string m_dcName;
};

}  // namespace velmoran::setup
