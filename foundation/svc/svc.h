#pragma once
// Service helpers of the foundation library: the service-control routines
// the service programs share (state, start, stop, account, start type,
// context), over the service manager (platform/services). Every failure is
// traced with the call that failed and its error. The routines keep no
// state; any thread may call them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/services/services.h"

// The service's current state as the service manager reports it (1 stopped,
// 2 start pending, 3 stop pending, 4 running, 5 continue pending, 6 pause
// pending, 7 paused); -1 when the manager or the service cannot be opened or
// queried.
int SMGetServiceCurrentState(const char* serviceName);

// Starts a service: 3 when it is found running, 4 when it was started, 0
// otherwise. It first polls the state once a second, at most 30 times, until
// the service is stopped or paused (running ends it at once with 3); with
// `wait` it then polls once a second, at most 60 times, until the service
// runs. Sleeps go through the platform clock.
int SMStartService(const char* serviceName, bool wait);

// Stops a service: 1 when it is found stopped, 2 when the stop was sent (and,
// with `wait`, the service has stopped), 0 otherwise. It first polls once a
// second, at most 30 times, until the service runs, is start-pending or
// paused (stopped ends it at once with 1); with `wait` it then polls once a
// second, at most 60 times, until the service has stopped.
int SMStopService(const char* serviceName, bool wait);

// 2 when the service is already start-pending, running or continue-pending
// (or the start finds it running), 1 when it was started, 0 on any other
// failure. Does not wait.
int start_service(const char* serviceName);
// True when the stop control was accepted. Does not wait.
bool stop_service(const char* serviceName);
// True with the current state in `state`.
bool get_service_status(const char* serviceName, DWORD& state);
// The account the service runs under ("LocalSystem" when none is
// configured), copied into `buffer` of `length` characters when it is
// shorter than that; `length` becomes the account's length whenever the
// configuration was read. False when it cannot be read or does not fit.
bool get_service_account(const char* serviceName, char* buffer, size_t& length);
// The service record's "Start" value, -1 when it cannot be read.
int get_service_start_type(const char* serviceName);

// What GetServiceContext reports of a service: its names, its status when
// asked, and the services that depend on it (any state).
struct ServiceContext {
  std::string serviceName;
  std::string displayName;  // empty when the configuration has none
  plat::svc::SERVICE_STATUS status;
  std::vector<plat::svc::EnumServiceStatus> dependents;
};
constexpr DWORD kErrorBadArguments = 160;
// 0 with a new context in `out`; 160 for a null argument, or the error of
// the failing call.
DWORD GetServiceContext(const char* serviceName, ServiceContext** out);
// Frees the context and sets the pointer to null.
void FreeServiceContext(ServiceContext** context);

// The key container the service's callers share: nothing to acquire here,
// so it succeeds.
bool acquire_crypt_context();
