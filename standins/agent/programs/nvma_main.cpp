// nvma: the management agent stand-in. Serves the machine root named by
// VELMORAN_ROOT until SIGTERM or SIGINT.
//   nvma [--queue-limit N]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>

#include "standins/agent/daemon/server.h"

int main(int argc, char** argv) {
  nvma_daemon::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--queue-limit") == 0 && i + 1 < argc) {
      long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 1 || v > 1000000) {
        std::fprintf(stderr, "nvma: --queue-limit takes 1 to 1000000\n");
        return 2;
      }
      options.queueLimit = static_cast<uint32_t>(v);
    } else {
      std::fprintf(stderr, "usage: nvma [--queue-limit N]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  nvma_daemon::AgentServer server(options);
  std::string error;
  if (!server.Start(error)) {
    std::fprintf(stderr, "nvma: %s\n", error.c_str());
    return 1;
  }
  std::thread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
  });
  signals.detach();
  server.Run();
  return 0;
}
