#pragma once
// The console plug-in libnvavsui.so: what its six exports do for the
// management console (library/nvavsui.cpp only forwards to these). While it
// is loaded the plug-in checks in with the management agent as a module of
// its own (one per logon session), answers every message on its pump thread,
// pings the scan server's module for the status word, reads the scan
// server's version from the registry, opens the web console, and runs the
// background checks (checks.h) on a worker thread.
//
// Threads: the console calls the exports from one thread, Initialize first
// and Uninitialize last; the pump thread only answers messages; the worker
// runs the checks. One set of state per loaded library; after Uninitialize
// the plug-in is not initialised again in the same load.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/settings/product_key.h"

namespace velmoran::console {

// The fixed version record of NVMPI_GetVersion.
struct NvmpiVersion {
  uint32_t major = 4, minor = 0, build = 0;
};

// The plug-in's own module OID (the version handler's is the agent's
// NVMA_VERSION_HANDLER_OID).
inline constexpr char kOwnModuleBase[] = "1.3.6.1.4.1.6047.18.100.10";
// The scan server's version in the registry.
inline constexpr const char* kScanServerKey = velmoran::settings::kScanServerProductKey;
inline constexpr char kCurrentVersion[] = "CurrentVersion";
inline constexpr size_t kVersionValueBytes = 19;
inline constexpr char kDefaultBuild[] = "164";
// Time-outs of the agent messages, in ms.
inline constexpr uint32_t kVchTimeoutMs = 2000;
inline constexpr uint32_t kPingTimeoutMs = 100;
inline constexpr uint32_t kThreadStopMs = 3000;

int NvmpiInitialize();
void NvmpiUninitialize();
NvmpiVersion NvmpiGetVersion();
int NvmpiGetStatisticsWindowInformation(char* text, size_t textSize, char* status, size_t statusSize);
int NvmpiHasPropertyDialog();
int NvmpiShowPropertyDialog();

// The own module OID: the base, extended with ".<high>.<low>" 16 bits of
// the logon session when the process has one.
std::string OwnModuleOid();
// The version text for a "CurrentVersion" value ("7.20.164" gives
// "7.20 build 164").
std::string VersionText(const std::string& currentVersion);

namespace test {
// The folder the plug-in counts as its own (with a trailing '/'); by default
// the folder of the file that holds this code.
void SetOwnDirectory(const std::string& dir);
// Forgets everything, as a fresh load of the library would.
void Reset();
// Whether the worker or pump thread still runs.
bool ThreadsRunning();
}  // namespace test

}  // namespace velmoran::console
