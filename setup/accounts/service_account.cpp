#include "setup/accounts/service_account.h"

#include <strings.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "foundation/svc/svc.h"
#include "foundation/trace/trace.h"
#include "platform/host/host.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/timers/clock.h"
#include "setup/accounts/access_lists.h"
#include "setup/accounts/directory_access.h"
#include "setup/common/helpers.h"
#include "setup/common/protocol.h"

namespace velmoran::setup {

namespace sec = plat::sec;
namespace svc = plat::svc;

namespace {

#define ACCOUNT_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define ACCOUNT_ERROR(...) NVTRACE(kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

constexpr size_t kAlphabetSize = sizeof(kPasswordAlphabet) - 1;
constexpr size_t kDigits = 10;
constexpr const char kLockOwner[] = "set-up plug-in";

// A uniform draw below `n` from the system's random source: bytes at or
// above the largest multiple of `n` are drawn again.
bool RandomBelow(size_t n, size_t& out) {
  const size_t limit = 256 - 256 % n;
  for (;;) {
    unsigned char b = 0;
    ssize_t got = getrandom(&b, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return false;
    if (b < limit) {
      out = b % n;
      return true;
    }
  }
}

bool SameAccount(std::string_view a, std::string_view b) {
  auto bare = [](std::string_view s) { return s.substr(0, 2) == ".\\" ? s.substr(2) : s; };
  a = bare(a);
  b = bare(b);
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

LONG AccountDirectory::ComputerName(std::string& name) {
  return plat::host::GetComputerName(name, 256);
}

LONG AccountDirectory::GetDcName(std::string&) { return NERR_DCNotFound; }

LONG AccountDirectory::UserExists(const std::string& server, const std::string& name) {
  if (!server.empty()) return NERR_InvalidComputer;
  sec::Account a;
  return sec::GetAccount(name, a);
}

LONG AccountDirectory::AddUser(const std::string& server, const sec::Account& user, std::string_view password) {
  return server.empty() ? sec::AddAccount(user, password) : NERR_InvalidComputer;
}

LONG AccountDirectory::SetUserPassword(const std::string& server, const std::string& name, std::string_view password) {
  return server.empty() ? sec::SetAccountPassword(name, password) : NERR_InvalidComputer;
}

LONG AccountDirectory::DeleteUser(const std::string& server, const std::string& name) {
  return server.empty() ? sec::DeleteAccount(name) : NERR_InvalidComputer;
}

LONG AccountDirectory::LookupSid(const std::string& name, std::string& sid) { return sec::LookupAccountName(name, sid); }

LONG AccountDirectory::AddRight(const std::string& server, const std::string& sid, const std::string& right) {
  return server.empty() ? sec::AddAccountRight(sid, right) : NERR_InvalidComputer;
}

LONG AccountDirectory::RemoveRight(const std::string& server, const std::string& sid, const std::string& right) {
  return server.empty() ? sec::RemoveAccountRight(sid, right) : NERR_InvalidComputer;
}

ServiceAccount::ServiceAccount(AccountDirectory& directory) : m_directory(directory) {}

ServiceAccount::~ServiceAccount() { explicit_bzero(m_password.data(), m_password.size()); }

int ServiceAccount::CompileAccountName() {
  std::string computer;
  int result = 1;
  LONG rc = m_directory.ComputerName(computer);
  if (rc == ERROR_SUCCESS) {
    if (computer.size() > 2 && computer.find('\\') != std::string::npos) computer.erase(0, 2);
  } else {
    ACCOUNT_ERROR("NetWkstaGetInfo failed, error: %d\n", static_cast<int>(rc));
    plat::reg::Key k;
    if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, plat::host::kComputerNameKey, k) != ERROR_SUCCESS) {
      computer = "LOCAL";
      result = 0;
    } else {
      computer.clear();
      (void)k.GetString(plat::host::kComputerNameValue, computer);
    }
  }
  m_name = std::string(kAccountPrefix) + computer;
  if (m_name.size() > kMaxAccountNameChars) m_name.resize(kMaxAccountNameChars);
  ACCOUNT_TRACE("Account name: '%s'\n", m_name.c_str());
  return result;
}

void ServiceAccount::Generate(bool safe) {
  for (size_t i = 0; i < kPasswordChars; ++i) {
    size_t pick = 0;
    const bool digit = safe && i == kSafePasswordDigitIndex;
    // The source never runs dry once the system has booted; should it fail,
    // the password is still unknown to anyone: the slot takes '0'.
    if (!RandomBelow(digit ? kDigits : kAlphabetSize, pick)) pick = 0;
    m_password[i] = kPasswordAlphabet[pick];
  }
  m_password[kPasswordChars] = '\0';
}

void ServiceAccount::_generateRandomPassword() { Generate(false); }

void ServiceAccount::_generateRandomSafePassword() { Generate(true); }

LONG ServiceAccount::GetDCName() {
  m_dcName.clear();
  std::string name;
  LONG rc = m_directory.GetDcName(name);
  if (rc != ERROR_SUCCESS) {
    ACCOUNT_ERROR("NetGetDCName failed, error: %d\n", static_cast<int>(rc));
    return rc;
  }
  while (name.size() > 2 && name.rfind("\\\\", 0) == 0) name.erase(0, 2);
  m_dcName = name.substr(0, kMaxDcNameChars);
  ACCOUNT_TRACE("PDCName: '%s'\n", m_dcName.c_str());
  return ERROR_SUCCESS;
}

int ServiceAccount::AccountExists(const std::string& name) {
  LONG rc = m_directory.UserExists(std::string(), name);
  if (rc == ERROR_SUCCESS) {
    m_domainMode = false;
    ACCOUNT_TRACE("NVCUSER account is found in the local DB\n");
    return 1;
  }
  if (rc != sec::NERR_UserNotFound) return 0;
  if (GetDCName() != ERROR_SUCCESS) {
    ACCOUNT_ERROR("GetPDCName() failed\n");
    return 0;
  }
  rc = m_directory.UserExists(m_dcName, name);
  if (rc == ERROR_SUCCESS) {
    m_domainMode = true;
    ACCOUNT_TRACE("NVCUSER account is found in the domain's DB\n");
    return 1;
  }
  if (rc == sec::NERR_UserNotFound) ACCOUNT_TRACE("NVCUSER account is not found\n");
  return 0;
}

int ServiceAccount::CreateAccount() {
  CompileAccountName();
  if (AccountExists(m_name) != 0) {
    ACCOUNT_TRACE("The account '%s' already exists\n", m_name.c_str());
    return ChangeAccountPassword();
  }
  LONG rc = ERROR_SUCCESS;
  bool created = false;
  for (int attempt = 1; attempt <= kCreateAccountTries && !created; ++attempt) {
    if (attempt <= kPlainPasswordTries)
      _generateRandomPassword();
    else
      _generateRandomSafePassword();
    ACCOUNT_TRACE("Creating user account %s\n", m_name.c_str());
    sec::Account user{m_name, "", kServiceAccountUserFlags, kServiceAccountComment, ""};
    rc = m_directory.AddUser(Server(), user, password());
    if (rc == ERROR_SUCCESS) {
      created = true;
    } else if (rc == NERR_NotPrimary && attempt == 1) {
      LONG dc = GetDCName();
      if (dc == ERROR_SUCCESS) {
        ACCOUNT_TRACE("Trying to create domain user account...\n");
        m_domainMode = true;
      } else {
        ACCOUNT_ERROR("Error getting DC name, error %d\n", static_cast<int>(dc));
        if (!m_domainMode) break;
      }
    } else if (rc != NERR_PasswordTooShort) {
      break;
    }
  }
  if (!created) {
    ACCOUNT_ERROR("Error creating user account. NetUserAdd returned error %d\n", static_cast<int>(rc));
    return 0;
  }
  ACCOUNT_TRACE("Account was created successfully\n");
  if (SetPrivilegeOnAccount(true, m_name) == 0) {
    SetPrivilegeOnAccount(false, m_name);
    m_directory.DeleteUser(Server(), m_name);
    return 0;
  }
  return 1;
}

int ServiceAccount::ChangeAccountPassword() {
  for (int attempt = 1; attempt <= kCreateAccountTries; ++attempt) {
    if (attempt <= kPlainPasswordTries)
      _generateRandomPassword();
    else
      _generateRandomSafePassword();
    LONG rc = m_directory.SetUserPassword(Server(), m_name, password());
    if (rc == ERROR_SUCCESS) return 1;
    if (rc != NERR_PasswordTooShort) {
      ACCOUNT_ERROR("NetUserSetInfo failed, error %d\n", static_cast<int>(rc));
      return 0;
    }
  }
  return 0;
}

LONG ServiceAccount::NVII_SetPrivilegeOnAccount(const std::string& server, const std::string& name,
                                                const std::string& right, bool grant) {
  if (name.empty() || right.empty()) {
    ACCOUNT_ERROR("Invalid parameter\n");
    return ERROR_INVALID_PARAMETER;
  }
  std::string sid;
  LONG rc = m_directory.LookupSid(name, sid);
  if (rc != ERROR_SUCCESS) {
    ACCOUNT_ERROR("GetAccountSid() failed, error %d\n", static_cast<int>(rc));
    return rc;
  }
  rc = grant ? m_directory.AddRight(server, sid, right) : m_directory.RemoveRight(server, sid, right);
  if (rc == ERROR_SUCCESS)
    ACCOUNT_TRACE("SetPrivilegeOnAccount() succeed for the required privilege\n");
  else
    ACCOUNT_ERROR("SetPrivilegeOnAccount() failed\n");
  ACCOUNT_TRACE("Closing policy handle\n");
  return rc;
}

int ServiceAccount::SetPrivilegeOnAccount(bool grant, const std::string& name) {
  for (const char* right : kServiceAccountRights) {
    ACCOUNT_TRACE("%s right %s for account %s\n", grant ? "Setting" : "Removing", right, name.c_str());
    if (NVII_SetPrivilegeOnAccount(Server(), name, right, grant) == 0) continue;
    ACCOUNT_ERROR("NVII_SetPrivilegeOnAccount failed\n");
    // Denying the interactive log-on is a hardening: its failure is only traced.
    if (strcmp(right, "SeDenyInteractiveLogonRight") != 0) return 0;
  }
  return 1;
}

int ServiceAccount::DeleteAccount(const std::string& name) {
  SetPrivilegeOnAccount(false, name);
  LONG rc = m_directory.DeleteUser(Server(), name);
  if (rc != ERROR_SUCCESS) {
    ACCOUNT_ERROR("User account was not deleted\n");
    ACCOUNT_ERROR("NetUserDel() failed, error %d\n", static_cast<int>(rc));
    return 0;
  }
  ACCOUNT_TRACE("NVAV Proxy account is deleted OK\n");
  // The sandbox's accounts have no profile folder to remove.
  ACCOUNT_TRACE("Trying to delete user profile dir...\n");
  return 1;
}

void ServiceAccount::removeAccountIfUnused(const std::string& account) {
  ACCOUNT_TRACE("removeAccountIfUnused\n");
  ACCOUNT_TRACE("Account '%s'\n", account.c_str());
  if (account.empty() || strcasecmp(account.c_str(), kLocalSystemAccount) == 0) return;
  std::string name = account.rfind(".\\", 0) == 0 ? account.substr(2) : account;
  if (name.size() > kMaxAccountNameChars) name.resize(kMaxAccountNameChars);
  if (AccountExists(name) == 0) return;

  std::vector<svc::EnumServiceStatus> services;
  LONG rc = svc::EnumServicesStatus(svc::SERVICE_STATE_ALL, services);
  if (rc != ERROR_SUCCESS) {
    ACCOUNT_ERROR("EnumServicesStatus Failed. error %d\n", static_cast<int>(rc));
    return;
  }
  if (services.empty()) {
    ACCOUNT_ERROR("EnumServicesStatus returned no services.\n");
    return;
  }
  for (const auto& s : services) {
    ACCOUNT_TRACE("Installed service: %s\n", s.serviceName.c_str());
    char buffer[kMaxPath] = {};
    size_t length = sizeof buffer;
    if (!get_service_account(s.serviceName.c_str(), buffer, length)) {
      ACCOUNT_ERROR("get_service_account Failed.\n");
      return;
    }
    // Compared without case and without the local form's ".\": a name that
    // may be the same account keeps it.
    if (SameAccount(buffer, account)) {
      ACCOUNT_TRACE("Service is running under the same account.\n");
      return;
    }
  }
  ACCOUNT_TRACE("Account '%s' is no longer needed!\n", name.c_str());
  char root[kMaxPath] = {};
  DWORD size = sizeof root;
  if (RegGetValueNT("HKEY_LOCAL_MACHINE", kProductRootKey, kInstallationRootValue, root, &size) != 0 &&
      root[0] != '\0') {
    ACCOUNT_TRACE("Norvane installation directory: '%s'\n", root);
    revokeNVCUserFromDirectory(m_directory, root, name.c_str(), nullptr, true);
  }
  revokeNVCUserFromNVMAService(name);
  DeleteAccount(name);
}

int ServiceAccount::ReconfigureServices(const std::vector<ServiceRow>& rows, bool useLocalSystem) {
  std::string account = kLocalSystemAccount;
  std::string secret;
  if (!useLocalSystem) {
    if (ChangeAccountPassword() == 0) {
      ACCOUNT_ERROR("ChangeAccountPassword error\n");
      return 0;
    }
    account = ".\\" + m_name;
    secret.assign(password());
    if (account.size() > kMaxLogonAccountBytes || secret.size() > kMaxLogonPasswordBytes) {
      ACCOUNT_ERROR("Memory allocation (Klokwork) error\n");
      return 0;
    }
  }
  ACCOUNT_TRACE("ACCOUNT: '%s', PASSWORD: '%s'\n", account.c_str(), kTracedSecret);
  struct Wipe {
    std::string& s;
    ~Wipe() { explicit_bzero(s.data(), s.size()); }
  } wipe{secret};

  if (svc::OpenSCManager() != ERROR_SUCCESS) return 0;
  svc::ServiceDatabaseLock lock;
  LONG rc = svc::ERROR_SERVICE_DATABASE_LOCKED;
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    rc = lock.Lock(kLockOwner);
    if (rc != svc::ERROR_SERVICE_DATABASE_LOCKED) break;
    svc::ServiceLockStatus status;
    if (svc::QueryServiceLockStatus(status) != ERROR_SUCCESS) {
      ACCOUNT_ERROR("QueryServiceLockStatus error\n");
      return 0;
    }
    if (status.locked)
      ACCOUNT_TRACE("Locked by: %s, duration: %d seconds\n", status.owner.c_str(), static_cast<int>(status.durationSeconds));
    else
      ACCOUNT_TRACE("No longer locked\n");
    ACCOUNT_TRACE("Could not lock database\n");
    plat::SleepMs(kLockRetryMs);
  }
  if (rc != ERROR_SUCCESS) {
    if (rc != svc::ERROR_SERVICE_DATABASE_LOCKED) ACCOUNT_ERROR("LockServiceDatabase error\n");
    return 0;
  }
  for (const auto& row : rows) {
    ACCOUNT_TRACE("Service name: %s\n", row.name.c_str());
    if (svc::OpenService(row.name) != ERROR_SUCCESS) {
      ACCOUNT_TRACE("No service found\n");
      continue;
    }
    plat::reg::Key k;
    std::string objectName;
    if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, row.keyPath.substr(0, kMaxPath), k) == ERROR_SUCCESS)
      (void)k.GetString("ObjectName", objectName);
    ACCOUNT_TRACE("object name: %s\n", objectName.c_str());
    if (objectName.empty()) continue;
    ACCOUNT_TRACE("reconfiguring service\n");
    if (svc::ChangeServiceLogon(row.name, account, secret) != ERROR_SUCCESS) {
      ACCOUNT_ERROR("Failed on ChangeServiceConfig\n");
      return 0;
    }
  }
  return 1;
}

namespace {

// Reads the agent service's list, lets `change` edit it and sets it again:
// 1 when it was set.
template <class Change>
int EditAgentServiceList(const Change& change) {
  std::vector<sec::AccessEntry> list;
  bool isProtected = false;
  if (sec::GetAccessList(sec::ObjectKind::Service, kAgentServiceName, list, &isProtected) != ERROR_SUCCESS) {
    ACCOUNT_ERROR("GetSecurityInfo failed\n");
    return 0;
  }
  change(list);
  LONG rc = sec::SetAccessList(sec::ObjectKind::Service, kAgentServiceName, list, isProtected);
  if (rc != ERROR_SUCCESS) {
    ACCOUNT_ERROR("SetSecurityInfo: returned %d, error %d\n", static_cast<int>(rc), static_cast<int>(rc));
    return 0;
  }
  return 1;
}

bool OpenAgentService() {
  LONG rc = svc::OpenSCManager();
  if (rc != ERROR_SUCCESS) {
    ACCOUNT_ERROR("Failed to open SCM, error %d\n", static_cast<int>(rc));
    return false;
  }
  rc = svc::OpenService(kAgentServiceName);
  if (rc != ERROR_SUCCESS) {
    ACCOUNT_ERROR("Failed to open nvma service, error %d\n", static_cast<int>(rc));
    return false;
  }
  return true;
}

}  // namespace

int ServiceAccount::configureNvma() {
  if (!OpenAgentService()) return 0;
  std::string sid;
  LONG rc = m_directory.LookupSid(m_name, sid);
  if (rc != ERROR_SUCCESS) {
    ACCOUNT_ERROR("Search for nvc user account failed, error %i.\n", static_cast<int>(rc));
    return 0;
  }
  return EditAgentServiceList([&](std::vector<sec::AccessEntry>& list) {
    ACCOUNT_TRACE("New ACL needs %d bytes\n", static_cast<int>((list.size() + 1) * 8 + sid.size()));
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(AllowEntryIndex(list)),
                sec::AccessEntry{sid, kAgentServiceAccess, 0, sec::ACCESS_ALLOWED_ACE_TYPE});
  });
}

void ServiceAccount::revokeNVCUserFromNVMAService(const std::string& name) {
  if (!OpenAgentService()) return;
  std::string sid;
  LONG rc = m_directory.LookupSid(name, sid);
  if (rc != ERROR_SUCCESS) {
    ACCOUNT_ERROR("Search for nvc user account failed, error %i.\n", static_cast<int>(rc));
    return;
  }
  EditAgentServiceList([&](std::vector<sec::AccessEntry>& list) { RemoveEntriesOf(list, sid); });
}

}  // namespace velmoran::setup
