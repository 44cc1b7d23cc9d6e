#pragma once
// inetinfo and the test routing sink as the host's integration tests run
// them, in the machine root of the test (VELMORAN_ROOT): the virtual
// server installed and the sink registered through regsvr32, then inetinfo
// started as a process of its own. The paths come from the build
// (INETINFO_BINARY, REGSVR32_BINARY, SMTP_TEST_SINK).
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/services/services.h"
#include "tests/support/wait.h"

namespace velmoran::exchange::smtp::test_host {

// The exit code of a tool run to its end, -1 when it cannot be started.
inline int RunTool(const std::vector<std::string>& argv) {
  plat::proc::SpawnOptions o;
  o.argv = argv;
  plat::proc::Process p;
  if (plat::proc::Process::Spawn(o, p) != ERROR_SUCCESS) return -1;
  p.Wait(60000);
  return static_cast<int>(p.ExitCode());
}

// The virtual server's source and service records, and the test sink bound
// to it.
inline bool InstallHostAndSink() {
  return RunTool({INETINFO_BINARY, "--install"}) == 0 && RunTool({REGSVR32_BINARY, "/s", SMTP_TEST_SINK}) == 0;
}

// Whether a living inetinfo publishes both its services as running (a
// killed one reads as stopped).
inline bool HostRunning() {
  plat::svc::SERVICE_STATUS s;
  for (const char* name : {"SMTPSVC", "IISADMIN"})
    if (plat::svc::QueryServiceStatus(name, s) != ERROR_SUCCESS || s.currentState != plat::svc::SERVICE_RUNNING)
      return false;
  return true;
}

// Starts inetinfo and waits until it serves (it publishes its services
// once its SMTP server listens).
inline bool StartHost(plat::proc::Process& host) {
  plat::proc::SpawnOptions o;
  o.argv = {INETINFO_BINARY};
  return plat::proc::Process::Spawn(o, host) == ERROR_SUCCESS && test::Eventually(HostRunning);
}

}  // namespace velmoran::exchange::smtp::test_host
