// The on-demand scanner's stand-in: appends its arguments (one per line,
// then a blank line) to "<program>.log", writes its process id to
// "<program>.pid" and does what "<program>.mode"
// says: "hold <ms>" takes the scan marker and holds it that long, "never
// <ms>" runs that long without it.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "lib/service/common/global_events.h"
#include "platform/named/named.h"

int main(int argc, char** argv) {
  const std::string self = argv[0];
  {
    std::ofstream log(self + ".log", std::ios::app);
    for (int i = 1; i < argc; ++i) log << argv[i] << '\n';
    log << '\n';
    std::ofstream(self + ".pid", std::ios::trunc) << getpid() << '\n';
  }
  std::ifstream modeFile(self + ".mode");
  std::string mode;
  long ms = 0;
  modeFile >> mode >> ms;
  plat::Handle marker = nullptr;
  if (mode == "hold") marker = plat::CreateNamedMutex(kOnDemandScanMutexName, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (marker != nullptr) {
    plat::ReleaseMutex(marker);
    plat::CloseHandle(marker);
  }
  return 0;
}
