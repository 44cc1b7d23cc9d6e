#include "platform/host/host.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <vector>

#include "platform/registry/registry.h"

namespace plat::host {

namespace {

// Characters of UTF-8 text (bytes that do not continue a sequence).
size_t CharCount(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool RegistryString(const char* key, const char* value, std::string& out) {
  reg::Key k;
  if (reg::Key::Open(reg::Hive::LocalMachine, key, k) != ERROR_SUCCESS) return false;
  return k.GetString(value, out) == ERROR_SUCCESS;
}

std::string SystemHostName() {
  struct utsname u {};
  if (uname(&u) != 0) return std::string();
  return u.nodename;
}

LONG Deliver(const std::string& value, std::string& out, size_t capacity) {
  if (CharCount(value) + 1 > capacity) return ERROR_BUFFER_OVERFLOW;
  out = value;
  return ERROR_SUCCESS;
}

}  // namespace

LONG GetComputerName(std::string& name, size_t capacity) {
  std::string value;
  if (!RegistryString(kComputerNameKey, kComputerNameValue, value)) {
    value = SystemHostName();
    value = value.substr(0, value.find('.'));
  }
  if (value.empty()) return ERROR_INVALID_DATA;
  return Deliver(value, name, capacity);
}

LONG GetComputerNameDnsDomain(std::string& domain, size_t capacity) {
  std::string value;
  if (!RegistryString(kTcpipParametersKey, kDnsDomainValue, value)) {
    std::string host = SystemHostName();
    size_t dot = host.find('.');
    value = dot == std::string::npos ? std::string() : host.substr(dot + 1);
  }
  return Deliver(value, domain, capacity);
}

AccountSid GetProcessAccount() { return AccountSid{geteuid()}; }

LONG LookupAccountSid(const AccountSid& sid, std::string& name, size_t nameCapacity, std::string& domain,
                      size_t domainCapacity) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(sid.uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return ERROR_NONE_MAPPED;
  std::string computer;
  LONG rc = GetComputerName(computer, 256);
  if (rc != ERROR_SUCCESS) return rc;
  std::string account = found->pw_name;
  if (CharCount(account) + 1 > nameCapacity || CharCount(computer) + 1 > domainCapacity)
    return ERROR_INSUFFICIENT_BUFFER;
  name = std::move(account);
  domain = std::move(computer);
  return ERROR_SUCCESS;
}

LONG GetLoggedOnUser(std::string& user, std::string& domain) {
  std::string name;
  if (RegistryString(kWinlogonKey, kLoggedOnUserValue, name) && !name.empty()) {
    std::string logonDomain;
    RegistryString(kWinlogonKey, kLoggedOnDomainValue, logonDomain);
    user = std::move(name);
    domain = std::move(logonDomain);
    return ERROR_SUCCESS;
  }
  return LookupAccountSid(GetProcessAccount(), user, 256, domain, 256);
}

LONG GetVersionEx(OsVersionInfo& info) {
  info = OsVersionInfo{};
  reg::Key k;
  if (reg::Key::Open(reg::Hive::LocalMachine, kWindowsVersionKey, k) != ERROR_SUCCESS) return ERROR_SUCCESS;
  k.GetDword("CurrentMajorVersionNumber", info.major);
  k.GetDword("CurrentMinorVersionNumber", info.minor);
  k.GetDword("CurrentBuildNumber", info.build);
  k.GetDword("ServicePackMajor", info.servicePackMajor);
  k.GetDword("SuiteMask", info.suiteMask);
  return ERROR_SUCCESS;
}

}  // namespace plat::host
