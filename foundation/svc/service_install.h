#pragma once
// Installing, removing and reporting a service of the process's own
// executable, over the service manager (platform/services).
#include <cstdint>
#include <functional>

#include "platform/services/services.h"

// Creates an own-process service, started on demand, with normal error
// control, whose command line is the quoted full path of the running
// executable. `dependencies` is a list of names separated by NUL characters
// and ended by an empty name (null for none); `account` null is the local
// system. True on success.
bool install_nt_service(const char* serviceName, const char* displayName, const char* dependencies,
                        const char* account, const char* password);

// Sends a stop control first and, when it was accepted, polls the state once a
// second while it is stop-pending; then deletes the service. True when it was
// deleted.
bool remove_nt_service(const char* serviceName);

// Reports the status of an own-process service: no controls are accepted
// while start-pending, stop and shutdown otherwise; a non-zero
// service-specific code makes the Win32 exit code 1066; the check point counts
// up with every report except running and stopped, where it is 0. True when
// the report was taken.
bool set_service_status(plat::svc::SERVICE_STATUS_HANDLE handle, DWORD state, DWORD win32ExitCode,
                        DWORD serviceSpecificExitCode, DWORD waitHint);
// Reports the last reported state again with new codes and wait hint.
bool report_service_status(plat::svc::SERVICE_STATUS_HANDLE handle, DWORD win32ExitCode,
                           DWORD serviceSpecificExitCode, DWORD waitHint);
// The last state reported by set_service_status (SERVICE_STOPPED before any).
DWORD last_reported_service_state();
// The whole record of the last report.
plat::svc::SERVICE_STATUS last_reported_service_status();
// For tests: receives every status record set_service_status reports
// (null: none).
void set_service_status_recorder(std::function<void(const plat::svc::SERVICE_STATUS&)> recorder);
