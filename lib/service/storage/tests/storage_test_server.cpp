// The storage classes served as the protection service serves them, for the
// cross-process tests and nvstoragectl until the service runs them:
//   storage_test_server DIR
// runs the global storage and registers the three classes. Its directory
// stands in for the directory and the store, read at every cycle:
//   DIR/users.txt    one mail user per line: "display|mail|legacyDN|proxy,proxy"
//                    (no proxies: "SMTP:" and the mail address)
//   DIR/folders.txt  one public folder per line: "display|url"
//   DIR/gate         while it exists a mailbox cycle waits (DIR/at-gate
//                    tells that one does)
//   DIR/not-ready    at start: g_bServiceReady stays clear until SIGUSR1
// Cycles run at once after the start, then on refresh requests. SIGTERM or
// SIGINT ends it.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sync/sync.h"
#include "lib/service/common/service_state.h"
#include "lib/service/storage/global_storage.h"
#include "lib/service/storage/storage_classes.h"
#include "lib/service/storage/storage_filling.h"

namespace {

namespace fs = std::filesystem;
using namespace velmoran::storage;

std::vector<std::vector<std::string>> ReadTable(const fs::path& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> cells;
    size_t start = 0;
    for (;;) {
      size_t bar = line.find('|', start);
      cells.push_back(line.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

StorageSources Sources(const fs::path& dir) {
  StorageSources s;
  s.pollingInterval = [] { return 0; };
  s.storeInstalled = [] { return true; };
  s.storeState = [] { return 4; };
  s.waitForStore = [] {};
  s.firstWaitMs = 0;
  s.firstSliceMs = 0;
  s.enumMailboxes = [dir](PollContext* context) -> HRESULT {
    while (fs::exists(dir / "gate")) {
      std::ofstream(dir / "at-gate").put('1');
      if (NvWaitForObject(g_hServStopEvent.load(), 50) == WAIT_OBJECT_0) return velmoran::directory::kWalkStop;
    }
    for (const auto& row : ReadTable(dir / "users.txt")) {
      if (row.size() < 2) continue;
      std::vector<std::string> proxies;
      if (row.size() > 3 && !row[3].empty()) {
        size_t start = 0;
        for (;;) {
          size_t comma = row[3].find(',', start);
          proxies.push_back(row[3].substr(start, comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      } else {
        proxies.push_back("SMTP:" + row[1]);
      }
      velmoran::exchange::Variant value = velmoran::exchange::Variant::FromStrings(proxies);
      const char* dn = row.size() > 2 && !row[2].empty() ? row[2].c_str() : nullptr;
      if (OnMailboxFound(row[0].c_str(), row[1].c_str(), true, &value, dn, context) == velmoran::directory::kWalkStop)
        return velmoran::directory::kWalkStop;
    }
    return S_OK;
  };
  s.enumPubFolders = [dir](PollContext* context) -> HRESULT {
    for (const auto& row : ReadTable(dir / "folders.txt"))
      if (row.size() == 2) OnPublicFolderFound(row[0].c_str(), row[1].c_str(), nullptr, context);
    return S_OK;
  };
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: storage_test_server DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  g_hServStopEvent = NvCreateEvent(true, false);
  g_bServiceReady = !fs::exists(dir / "not-ready");
  if (!test::GlobalStorageInitWith(Sources(dir))) return 1;
  std::vector<std::unique_ptr<plat::com::ClassServer>> servers;
  HRESULT hr = RegisterStorageClassObjects(servers);
  if (FAILED(hr)) {
    std::fprintf(stderr, "storage_test_server: cannot serve the classes (0x%08X)\n", static_cast<unsigned>(hr));
  } else {
    int sig = 0;
    while (sigwait(&set, &sig) == 0 && sig == SIGUSR1) g_bServiceReady = true;
  }
  g_bServiceReady = false;
  servers.clear();
  NvSetEvent(g_hServStopEvent.load());
  GlobalStorageCleanup();
  return FAILED(hr) ? 1 : 0;
}
