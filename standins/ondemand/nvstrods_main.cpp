// nvstrods (stand-in): the on-demand scanner's place until the scanner
// itself is built. Started by the protection service with "-id:<TaskID>"
// (empty for a manual scan) or by the task scheduler, it takes the scan
// marker, acknowledges a manual scan's start commands as the scanner does
// when it starts a scan, "scans" for NVSTRODS_STANDIN_MS milliseconds
// (default 3000) or until the service's global stop event is set, and
// appends its argument and what it did to <root>/var/log/nvstrods.log.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/agent/nvma_provider.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "platform/kobj/kobj.h"
#include "platform/named/named.h"
#include "platform/paths.h"
#include "platform/timers/clock.h"
#include "service/common/global_events.h"

namespace {

namespace oid = velmoran::oid;
constexpr DWORD kDefaultScanMs = 3000;
constexpr uint32_t kMaxCommandBytes = 256;

// Copies each start command into its acknowledgement.
bool AcknowledgeStart() {
  if (NVMAInitialize(NVMA_API_VERSION, 0) != NVMA_OK || PolicyClientInit() != 0) return false;
  std::string module;
  FNVMAProvider::createOidbyTemplate(oid::kProductArea, module);
  ZbPolicyVar var = nullptr;
  HNVMAMODULE session = nullptr;
  if (ZbpCreatePolicyOID(module.c_str(), &var) == ZBP_OK) NVMARegisterModule(&session, var);
  ZbpClose(var);
  if (session == nullptr) return false;
  bool done = true;
  const char* const pairs[][2] = {{oid::kOdsStartSignal, oid::kOdsStartSignalAck},
                                  {oid::kOdsExStartSignal, oid::kOdsExStartSignalAck}};
  for (const auto& pair : pairs) {
    char value[kMaxCommandBytes] = {};
    ZbpGetPolicyStringW(session, pair[0], value, sizeof value, "");
    done = ZbpSetPolicyStringW(session, pair[1], value) == 0 && done;
  }
  NVMAUnregisterModule(session);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string argument = argc > 1 ? argv[1] : "";
  const std::filesystem::path logs = plat::MachineRoot() / "var/log";
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  std::ofstream log(logs / "nvstrods.log", std::ios::app);
  log << "nvstrods (stand-in) started with '" << argument << "'\n" << std::flush;

  const plat::Handle marker = plat::CreateNamedMutex(kOnDemandScanMutexName, true);
  if (marker == nullptr) {
    log << "the scan marker is taken: another scan runs\n";
    return 1;
  }
  if (argument == "-id:") log << (AcknowledgeStart() ? "start commands acknowledged\n" : "no agent: not acknowledged\n");
  DWORD scanMs = kDefaultScanMs;
  if (const char* text = std::getenv("NVSTRODS_STANDIN_MS")) scanMs = static_cast<DWORD>(std::strtoul(text, nullptr, 10));
  const plat::Handle stop = plat::OpenNamedEvent(kServiceStopEventName);
  if (stop != nullptr) {
    if (plat::WaitForSingle(stop, scanMs) == WAIT_OBJECT_0) log << "the service stopped\n";
    plat::CloseHandle(stop);
  } else {
    plat::SleepMs(scanMs);
  }
  log << "scan finished\n";
  plat::ReleaseMutex(marker);
  plat::CloseHandle(marker);
  return 0;
}
