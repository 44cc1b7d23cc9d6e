// The service database as a whole: the list of every service, the change of
// a record's log-on account, and the database lock of the set-up programs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "platform/services/services.h"
#include "platform/services/services_records.h"
#include "platform/timers/clock.h"

namespace plat::svc {

namespace {

using namespace detail;
using plat::reg::Hive;
using plat::reg::Key;

constexpr DWORD kWin32Types = SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS;
// The lock file's text: "<seconds since 1970> <owner>", at most this long.
constexpr size_t kMaxLockText = 512;

std::string DatabaseLockPath() {
  // '_' never appears in a service's file name (ServiceFileName escapes it).
  return (RunDir() / "_database.lock").string();
}

// Opens the lock file; -1 with `rc` set when it is not this account's own
// regular file.
int OpenLockFile(LONG& rc) {
  int fd = open(DatabaseLockPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    rc = plat::proc::ErrorFromErrno(errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    rc = ERROR_ACCESS_DENIED;
    return -1;
  }
  rc = ERROR_SUCCESS;
  return fd;
}

}  // namespace

LONG EnumServicesStatus(DWORD stateFilter, std::vector<EnumServiceStatus>& out) {
  out.clear();
  Key all;
  LONG rc = Key::Open(Hive::LocalMachine, kServicesKey, all);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  std::string sub;
  for (DWORD i = 0; all.EnumKey(i, sub) == ERROR_SUCCESS; ++i) {
    Key k;
    DWORD type = 0;
    if (all.OpenSubKey(sub, k) != ERROR_SUCCESS || k.GetDword("Type", type) != ERROR_SUCCESS ||
        (type & kWin32Types) == 0)
      continue;
    EnumServiceStatus s;
    s.serviceName = sub;
    (void)k.GetString("DisplayName", s.displayName);
    s.status = EffectiveStatus(sub).status;
    const bool active = s.status.currentState != SERVICE_STOPPED;
    if ((active && (stateFilter & SERVICE_ACTIVE) != 0) || (!active && (stateFilter & SERVICE_INACTIVE) != 0))
      out.push_back(std::move(s));
  }
  return ERROR_SUCCESS;
}

LONG ChangeServiceLogon(std::string_view name, std::string_view account, std::string_view password) {
  Key k;
  LONG rc = OpenRecord(name, k);
  if (rc != ERROR_SUCCESS) return rc;
  rc = k.SetString("ObjectName", account.empty() ? std::string("LocalSystem") : std::string(account));
  return rc != ERROR_SUCCESS ? rc : plat::sec::SetServicePassword(name, password);
}

ServiceDatabaseLock::~ServiceDatabaseLock() { Unlock(); }

LONG ServiceDatabaseLock::Lock(std::string_view owner) {
  if (m_fd >= 0) return ERROR_SERVICE_DATABASE_LOCKED;
  LONG rc = ERROR_SUCCESS;
  int fd = OpenLockFile(rc);
  if (fd < 0) return rc;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    rc = errno == EWOULDBLOCK ? ERROR_SERVICE_DATABASE_LOCKED : plat::proc::ErrorFromErrno(errno);
    close(fd);
    return rc;
  }
  std::string text = std::to_string(plat::WallSeconds()) + " " + std::string(owner.substr(0, kMaxLockText / 2));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return ERROR_CANTWRITE;
  }
  m_fd = fd;
  return ERROR_SUCCESS;
}

void ServiceDatabaseLock::Unlock() {
  if (m_fd < 0) return;
  (void)ftruncate(m_fd, 0);
  close(m_fd);
  m_fd = -1;
}

LONG QueryServiceLockStatus(ServiceLockStatus& out) {
  out = ServiceLockStatus{};
  LONG rc = ERROR_SUCCESS;
  int fd = OpenLockFile(rc);
  if (fd < 0) return rc;
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    close(fd);
    return ERROR_SUCCESS;
  }
  char buffer[kMaxLockText + 1] = {};
  ssize_t n = pread(fd, buffer, kMaxLockText, 0);
  close(fd);
  out.locked = true;
  if (n <= 0) return ERROR_SUCCESS;
  std::string text(buffer, static_cast<size_t>(n));
  size_t blank = text.find(' ');
  const int64_t since = std::strtoll(text.c_str(), nullptr, 10);
  const int64_t now = plat::WallSeconds();
  out.durationSeconds = now > since ? static_cast<DWORD>(now - since) : 0;
  if (blank != std::string::npos) out.owner = text.substr(blank + 1);
  return ERROR_SUCCESS;
}

}  // namespace plat::svc
