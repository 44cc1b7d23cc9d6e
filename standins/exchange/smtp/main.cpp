// inetinfo: the SMTP service host of the machine root named by
// VELMORAN_ROOT. Serves on its settings (host_settings.h; the defaults
// with none) in the foreground until SIGTERM or SIGINT.
//   inetinfo             runs
//   inetinfo --install   adds the virtual server's event source and the
//                        service records, then ends (before regsvr32
//                        registers a sink)
#include <pthread.h>
#include <syslog.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "standins/exchange/smtp/host_parts.h"

using namespace velmoran::exchange::smtp;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  openlog("inetinfo", LOG_PID, LOG_MAIL);
  const HostSettings settings = ReadHostSettings();
  if (argc == 2 && std::strcmp(argv[1], "--install") == 0) {
    std::string why;
    if (InstallVirtualServer(settings, why)) return 0;
    std::fprintf(stderr, "inetinfo: %s\n", why.c_str());
    return 1;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: inetinfo [--install]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  SinksPart sinks(settings);
  PipelinePart pipeline(settings, sinks);
  ServerPart server(settings, pipeline);
  ServicesPart services;
  velmoran::program::PartList parts({&sinks, &pipeline, &server, &services});
  if (!parts.start()) {
    parts.stop();
    std::fprintf(stderr, "inetinfo: cannot start (see the mail log)\n");
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  parts.stop();
  return 0;
}
