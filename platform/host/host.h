#pragma once
// The computer's identity and the process's account, as the system calls
// that name a machine report them.
//
// The computer name and DNS domain come from the machine's registry (below
// HKEY_LOCAL_MACHINE, platform/registry) when it holds them, so a machine
// root can name its computer; otherwise from the system's host name: the
// name is its first label and the DNS domain the rest (empty for a host name
// without a dot). Nothing here asks a name server, so no call waits on the
// network.
//
// Capacities count characters including the terminating NUL, as the calls
// these stand for do: a value needs at most capacity - 1 characters.
#include <sys/types.h>

#include <string>

#include "platform/types.h"

namespace plat::host {

// Where a machine root names its computer.
constexpr const char kComputerNameKey[] = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr const char kComputerNameValue[] = "ComputerName";
constexpr const char kTcpipParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char kDnsDomainValue[] = "Domain";

// The computer's name: ERROR_SUCCESS, ERROR_BUFFER_OVERFLOW when it does not
// fit `capacity`, or ERROR_INVALID_DATA when it is empty.
LONG GetComputerName(std::string& name, size_t capacity);
// The computer's DNS domain (may be empty): ERROR_SUCCESS or
// ERROR_BUFFER_OVERFLOW when it does not fit `capacity`.
LONG GetComputerNameDnsDomain(std::string& domain, size_t capacity);

// The account a process runs under (its effective user).
struct AccountSid {
  uid_t uid = 0;
};
AccountSid GetProcessAccount();
// The account's name and its domain (the computer name: accounts are local);
// ERROR_SUCCESS, ERROR_NONE_MAPPED for an unknown account, or
// ERROR_INSUFFICIENT_BUFFER when the name or the domain does not fit.
LONG LookupAccountSid(const AccountSid& sid, std::string& name, size_t nameCapacity, std::string& domain,
                      size_t domainCapacity);

// Where a machine root names the user logged on at its console.
constexpr const char kWinlogonKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr const char kLoggedOnUserValue[] = "DefaultUserName";
constexpr const char kLoggedOnDomainValue[] = "DefaultDomainName";

// The user logged on at the computer and their logon domain: the machine's
// values above when it names a user (the domain may be empty), otherwise
// the process's account and the computer name. ERROR_SUCCESS or the
// failure of LookupAccountSid.
LONG GetLoggedOnUser(std::string& user, std::string& domain);

// The Windows version this machine reports (GetVersionEx): the DWORD
// values of kWindowsVersionKey when present, else a 64-bit Windows 6.1 with
// service pack 1. `suiteMask` has kSuiteSmallBusiness (or
// kSuiteSmallBusinessRestricted) for Small Business Server.
constexpr const char kWindowsVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr DWORD kSuiteSmallBusiness = 0x1;
constexpr DWORD kSuiteSmallBusinessRestricted = 0x20;
struct OsVersionInfo {
  DWORD major = 6, minor = 1, build = 7601, servicePackMajor = 1, suiteMask = 0;
};
LONG GetVersionEx(OsVersionInfo& info);

}  // namespace plat::host
