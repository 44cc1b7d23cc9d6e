// pickupd: the mail server's pickup consumer for the machine root named by
// VELMORAN_ROOT. Runs in the foreground until SIGTERM or SIGINT.
//   pickupd [--folder DIR] [--sendmail PROGRAM] [--sendmail-arg ARG]...
//           [--interval MS] [--once]
// --sendmail-arg adds an argument before "-t -i" (for example "-C" and a
// configuration folder); --once makes one pass and exits.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "standins/exchange/pickup/pickup_consumer.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: pickupd [--folder DIR] [--sendmail PROGRAM] [--sendmail-arg ARG]... [--interval MS] [--once]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  velmoran::pickup::ConsumerOptions options;
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--folder" && hasValue) {
      options.folder = argv[++i];
    } else if (arg == "--sendmail" && hasValue) {
      options.sendmail[0] = argv[++i];
    } else if (arg == "--sendmail-arg" && hasValue) {
      options.sendmail.push_back(argv[++i]);
    } else if (arg == "--interval" && hasValue) {
      long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 10 || v > 3600000) return Usage();
      options.scanIntervalMs = static_cast<uint32_t>(v);
    } else if (arg == "--once") {
      once = true;
    } else {
      return Usage();
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  velmoran::pickup::PickupConsumer consumer(options);
  std::string error;
  if (!consumer.Start(error)) {
    std::fprintf(stderr, "pickupd: %s\n", error.c_str());
    return 1;
  }
  if (once) {
    consumer.RunOnce();
    return 0;
  }
  std::thread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    consumer.Stop();
  });
  consumer.Run();
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  return 0;
}
