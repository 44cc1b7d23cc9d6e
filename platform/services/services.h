#pragma once
// The service manager stand-in. There is no daemon: every process reads and
// changes the service records itself.
//
// - A service record is the registry key
//   HKLM\SYSTEM\CurrentControlSet\Services\<name> (Type, Start, ErrorControl,
//   ImagePath, ObjectName, DisplayName, DependOnService). Names compare
//   case-insensitively.
// - Starting a service spawns its ImagePath command line (split the way
//   Windows splits command lines) as a detached process. The process finds
//   its service name in VELMORAN_SERVICE_NAME.
// - The service publishes its status itself (SetServiceStatus) into
//   <root>/run/services/<name>.status together with its process id; a record
//   whose process is gone reads as stopped.
// - The service's control dispatcher listens on the Unix socket
//   <root>/run/services/<name>.sock; ControlService sends controls there and
//   gets the status back after the handler ran. Only the service's own user
//   or root may send controls.
// - Log-ons always succeed here, since processes run as their starter; a
//   record with a non-zero DWORD kLogonFailsValue stands for a service whose
//   account cannot log on (a wrong password), and its start fails with
//   ERROR_SERVICE_LOGON_FAILED.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace plat::svc {

// Current states.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Controls; 128 to 255 are the service's own codes.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_USER_CONTROL_FIRST = 128;
constexpr DWORD SERVICE_USER_CONTROL_LAST = 255;

// Controls a service accepts (SERVICE_STATUS::controlsAccepted).
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

// Service types, start types and error control.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// State filters of EnumDependentServices.
constexpr DWORD SERVICE_ACTIVE = 0x1;
constexpr DWORD SERVICE_INACTIVE = 0x2;
constexpr DWORD SERVICE_STATE_ALL = 0x3;

// Error codes of the service calls (besides those of platform/types.h).
constexpr LONG ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
constexpr LONG ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr LONG ERROR_SERVICE_DISABLED = 1058;
constexpr LONG ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr LONG ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr LONG ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr LONG ERROR_PROCESS_ABORTED = 1067;
constexpr LONG ERROR_SERVICE_DEPENDENCY_FAIL = 1068;
constexpr LONG ERROR_SERVICE_LOGON_FAILED = 1069;
constexpr LONG ERROR_SERVICE_NEVER_STARTED = 1077;
constexpr LONG ERROR_SERVICE_NOT_IN_EXE = 1083;
constexpr LONG ERROR_INVALID_NAME = 123;

// The call layer the services depend on: it needs no process here, so this
// one name counts as a running built-in service (a dependency on it never
// fails a start; its status reads running while it has no record).
constexpr const char* kBuiltinRunningService = "RPCSS";
// Whether `name` is that built-in (names compare case-insensitively).
bool IsBuiltinRunningService(std::string_view name);

// The registry key that holds the service records (below HKLM).
constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// Environment variables a started service process receives.
constexpr const char* kServiceNameEnv = "VELMORAN_SERVICE_NAME";
constexpr const char* kServiceArgCountEnv = "VELMORAN_SERVICE_ARGC";  // then VELMORAN_SERVICE_ARG1..n

struct SERVICE_STATUS {
  DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;
  DWORD currentState = SERVICE_STOPPED;
  DWORD controlsAccepted = 0;
  DWORD win32ExitCode = 0;
  DWORD serviceSpecificExitCode = 0;
  DWORD checkPoint = 0;
  DWORD waitHint = 0;
};

// SERVICE_STATUS plus the process that published it.
struct ServiceStatusProcess {
  SERVICE_STATUS status;
  DWORD processId = 0;
};

struct ServiceConfig {
  DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;
  DWORD startType = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  // The command line of the service process (ImagePath).
  std::string binaryPathName;
  std::string loadOrderGroup;
  std::vector<std::string> dependencies;
  // The account (ObjectName); empty reads as "LocalSystem".
  std::string serviceStartName;
  std::string displayName;
};

struct EnumServiceStatus {
  std::string serviceName;
  std::string displayName;
  SERVICE_STATUS status;
};

// ---- the manager side (any process) ----

// Whether the service database (the registry store) can be used:
// ERROR_SUCCESS or ERROR_ACCESS_DENIED.
LONG OpenSCManager();
// ERROR_SUCCESS when the service exists, else ERROR_SERVICE_DOES_NOT_EXIST.
LONG OpenService(std::string_view name);

// Creates the record. Processes run under the starter's own account here:
// the account is the record's ObjectName, and a password is kept only as a
// verifier (see ChangeServiceLogon). ERROR_SERVICE_EXISTS, ERROR_INVALID_NAME.
LONG CreateService(std::string_view name, const ServiceConfig& config, std::string_view password = {});
// Replaces the record's configuration (the name stays).
LONG ChangeServiceConfig(std::string_view name, const ServiceConfig& config);
// Removes the record (and its password) at once; a running service process keeps running (stop
// it first), but is no longer known by name.
LONG DeleteService(std::string_view name);
// Registers (or re-registers) a stand-in's own program as an automatically
// started service: `program` in the directory of the running executable.
LONG InstallOwnService(std::string_view name, std::string_view program, std::string_view displayName);
LONG QueryServiceConfig(std::string_view name, ServiceConfig& config);

LONG QueryServiceStatus(std::string_view name, SERVICE_STATUS& status);
LONG QueryServiceStatusEx(std::string_view name, ServiceStatusProcess& status);

// The record's value that makes its log-on fail (see above).
constexpr const char kLogonFailsValue[] = "LogonFails";

// Starts the service: its registered dependencies first (waiting up to 30 s
// on the platform clock for each to run; names that are not registered here
// are skipped), then the ImagePath process, detached, in SERVICE_START_PENDING.
// Does not wait for the service to run. ERROR_SERVICE_ALREADY_RUNNING,
// ERROR_SERVICE_DISABLED, ERROR_SERVICE_DEPENDENCY_FAIL,
// ERROR_SERVICE_LOGON_FAILED, or the error of the
// process start (ERROR_FILE_NOT_FOUND for a missing program).
LONG StartService(std::string_view name, const std::vector<std::string>& args = {});

// Sends a control and returns the status the service reports after its
// handler ran. ERROR_SERVICE_NOT_ACTIVE (not running),
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL (start or stop pending, or no handler
// yet), ERROR_INVALID_SERVICE_CONTROL (not accepted now),
// ERROR_SERVICE_REQUEST_TIMEOUT (no answer within 30 s).
LONG ControlService(std::string_view name, DWORD control, SERVICE_STATUS& status);

// The services that depend on `name`, directly or through others, whose state
// matches the filter (SERVICE_ACTIVE, SERVICE_INACTIVE or both).
LONG EnumDependentServices(std::string_view name, DWORD stateFilter, std::vector<EnumServiceStatus>& out);

// Every service record whose Type is a Win32 service type, with its status,
// in the registry's order, filtered by state (SERVICE_ACTIVE, ...).
LONG EnumServicesStatus(DWORD stateFilter, std::vector<EnumServiceStatus>& out);

// Changes only the record's log-on account (ObjectName) and its password
// (kept as a verifier by platform/security; an empty one removes it).
LONG ChangeServiceLogon(std::string_view name, std::string_view account, std::string_view password);

// The lock of the service database that set-up programs take while they
// change records: one holder at a time on the machine (a lock file below
// <root>/run/services, released when its holder closes it or ends). Nothing
// else in this stand-in waits for it.
constexpr LONG ERROR_SERVICE_DATABASE_LOCKED = 1055;
class ServiceDatabaseLock {
 public:
  ServiceDatabaseLock() = default;
  ~ServiceDatabaseLock();
  ServiceDatabaseLock(const ServiceDatabaseLock&) = delete;
  ServiceDatabaseLock& operator=(const ServiceDatabaseLock&) = delete;
  // ERROR_SUCCESS, ERROR_SERVICE_DATABASE_LOCKED while another holder has
  // it, or the error of the lock file. `owner` is what QueryServiceLockStatus
  // reports.
  LONG Lock(std::string_view owner);
  void Unlock();
  bool held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};
struct ServiceLockStatus {
  bool locked = false;
  std::string owner;
  DWORD durationSeconds = 0;
};
LONG QueryServiceLockStatus(ServiceLockStatus& out);

// ---- the service side (inside the service process) ----

using SERVICE_STATUS_HANDLE = uintptr_t;
// The plain handler: runs on the dispatcher's thread.
using HandlerFunction = std::function<void(DWORD control)>;
// The extended handler: returns ERROR_SUCCESS or an error that the sender
// receives (ERROR_CALL_NOT_IMPLEMENTED for an unknown control).
using HandlerFunctionEx = std::function<DWORD(DWORD control, DWORD eventType, void* eventData)>;
// The service's main: argv[0] is the service name, then the start arguments.
using ServiceMainFunction = std::function<void(DWORD argc, char** argv)>;

struct SERVICE_TABLE_ENTRY {
  std::string serviceName;
  ServiceMainFunction serviceProc;
};

constexpr LONG ERROR_CALL_NOT_IMPLEMENTED = 120;

// Connects the process to the service manager and runs the service named in
// VELMORAN_SERVICE_NAME (the table entry of that name, or the only entry):
// its main runs on a new thread while this thread receives the controls and
// calls the handler. Returns once the service has reported SERVICE_STOPPED
// and its main has returned (a main that returns without reporting it is
// reported stopped). ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the
// process was not started as a service (no VELMORAN_SERVICE_NAME, or the
// service's published start names another process: a child that inherited
// the variable is no service), ERROR_SERVICE_NOT_IN_EXE when the table lacks
// the service.
LONG StartServiceCtrlDispatcher(const std::vector<SERVICE_TABLE_ENTRY>& table);

// Registers the handler of the running service; 0 when the name is not the
// service this process runs (or no dispatcher runs).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(std::string_view name, HandlerFunction handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(std::string_view name, HandlerFunctionEx handler,
                                                   void* context = nullptr);

// Publishes the service's status. ERROR_INVALID_HANDLE for a bad handle,
// ERROR_INVALID_DATA for an unknown state.
LONG SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);

// For a process that runs services it was not started for (one host
// process behind several service names, started by hand or by a test):
// publishes the status of `name` with this process as its publisher, as
// SetServiceStatus does, so starters and watchdogs see it run while the
// process lives. No controls are served. ERROR_SERVICE_DOES_NOT_EXIST
// when the service has no record.
LONG PublishHostedServiceStatus(std::string_view name, DWORD currentState);

// ---- helpers shared with tests and tools ----

// The file name (without directory or extension) used for a service's status,
// lock and socket: the lower-case name with every byte outside [a-z0-9.-]
// written as %XX; a stem longer than 200 bytes is cut and ends in "~" and a
// 16-digit hash of the name.
std::string ServiceFileName(std::string_view name);

// Parses the text of a status file; false when it is not one.
bool ParseStatusText(std::string_view text, ServiceStatusProcess& out, uint64_t& startTime);
std::string FormatStatusText(const ServiceStatusProcess& s, uint64_t startTime);

}  // namespace plat::svc
