#pragma once
// Service helpers of the foundation library: the state of a service and a
// start that waits for it, over the service manager (platform/services).
#include <cstdint>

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
