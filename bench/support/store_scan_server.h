#pragma once
// The store benchmarks' scan server, and the end of their store host.
// The scan server: nvavsd started in `folder` with its own
// temporary folder, `threads` transactions at once, archive and mail
// scanning off and only the signature engine, and the machine's agent told
// its address (network interaction). Null with `why` set when it does not
// start. Header-only; NVMA_BINARY, NVMACTL_BINARY and NVAVSD_BINARY name
// the programs.
#include <filesystem>
#include <memory>
#include <string>

#include <signal.h>

#include "foundation/policy/product_oids.h"
#include "lib/scan/protocol/policy_oids.h"
#include "platform/process/process.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/scan_server_process.h"

namespace velmoran::bench {

inline std::unique_ptr<test::ScanServerProcess> StartStoreScanServer(const std::filesystem::path& folder, int threads,
                                                                     std::string& why) {
  auto server = std::make_unique<test::ScanServerProcess>(
      test::ScanServerPrograms{NVMA_BINARY, NVMACTL_BINARY, NVAVSD_BINARY}, folder);
  std::filesystem::create_directories(folder.parent_path() / "nvavsd-tmp");
  server->SetEnvironment("TMPDIR", (folder.parent_path() / "nvavsd-tmp").string());
  auto set = [&](const char* oid, int value) {
    return server->Ctl({"policy", "set", oid, std::to_string(value)}) == 0;
  };
  namespace soid = ::nvavsd::oid;
  if (!server->StartAgent() || !set(soid::kMaxConcurrentTransactions, threads) || !set(soid::kScanInsideArchives, 0) ||
      !set(soid::kScanEmailMessages, 0) || !set(soid::kCSDKUseEngine, 0) || !server->Start())
    return why = "nvavsd did not start", nullptr;
  if (!test::Set(velmoran::oid::kTalmireAddress, server->address(), true) ||
      !test::Set(velmoran::oid::kSCIPLocalInteractionMode, "0"))
    return why = "the agent took no scan-server address", nullptr;
  return server;
}

// Ends the store host (exchis): SIGTERM, then SIGKILL when it has not ended
// within 30 s, so that the next host never finds the socket still served by
// this one.
inline void StopStoreHost(plat::proc::Process& host) {
  host.Kill(SIGTERM);
  if (host.Wait(30000) != WAIT_OBJECT_0) {
    host.Kill(SIGKILL);
    host.Wait(30000);
  }
}

}  // namespace velmoran::bench
