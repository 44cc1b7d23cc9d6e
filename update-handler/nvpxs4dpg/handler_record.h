#pragma once
// The update handler's record in the registry (HKEY_LOCAL_MACHINE), which
// carries its state from one run to the next:
//
//   KEY\InstallationPackage  InstallationState  DWORD  0 during an install run, 1 after it
//                            PackageVer         DWORD  version of the last attempt (0: none)
//                            InstallAttempt     DWORD  attempts of that version
//                            PathToInstPackage  SZ     the staging folder of the package copy
//                            PackageID          SZ     written by the installer
//                            InstalledVersion   DWORD  signed version of the last package installed
//                                                      (missing: none; only a newer one installs, and
//                                                      an administrator deletes it to roll back)
//   KEY                      iupxsresult        DWORD  the installer's own result (0: success)
//   KEY\Results              DbUpdateInProgress DWORD  1 while the scan server updates its databases
//   KEY\Debug                                          trace settings
//
// KEY is kHandlerKey. The management agent's folder (with the installer
// launcher) is InstallationDirectory of kAgentKey. One process at a time
// runs these; they trace what fails and go on.
#include <cstdint>
#include <string>

#include "platform/registry/registry.h"

namespace nvpxs4dpg {

inline constexpr char kHandlerKey[] = "SOFTWARE\\Quillet\\Norvane\\NVDPG\\Handlers\\nvpxs4dpg";
inline constexpr char kPackageKey[] = "SOFTWARE\\Quillet\\Norvane\\NVDPG\\Handlers\\nvpxs4dpg\\InstallationPackage";
inline constexpr char kResultsKey[] = "SOFTWARE\\Quillet\\Norvane\\NVDPG\\Handlers\\nvpxs4dpg\\Results";
inline constexpr char kDebugKey[] = "SOFTWARE\\Quillet\\Norvane\\NVDPG\\Handlers\\nvpxs4dpg\\Debug";
inline constexpr char kAgentKey[] = "Software\\Quillet\\Norvane\\Management Agent";

// A version is tried this many times; the next run refuses it.
constexpr DWORD kMaxInstallAttempts = 3;
// The database-update check: a first wait, then readings this far apart.
constexpr uint32_t kDbUpdateFirstWaitMs = 30000;
constexpr uint32_t kDbUpdateReadIntervalMs = 5000;
constexpr int kDbUpdateReadings = 3;
// Bound of the texts read from the record (bytes).
constexpr size_t kMaxRecordText = 1024;

// Whether to try `version` now, updating the attempt record (see the
// record's rules in handler_record.cpp).
bool ShouldInstallPackage(int32_t version);
// Writes InstallationState.
void UpdateInstallationState(DWORD state);
void UpdatePackageInfoAtRegistry(const plat::reg::Key& key, int32_t version, DWORD attempt);
// Sets PackageVer and InstallAttempt of the record.
void ResetPackageInfo(int32_t version, DWORD attempt);
DWORD ReadInstallAttempt();
void SetPathToPackageAtRegistry(const std::string& path);
// InstallationDirectory of the management agent; false when it cannot be read.
bool get_agent_install_dir(std::string& dir);
// Waits on the platform clock and reads DbUpdateInProgress; true when it
// read 1 (30 to 45 s).
bool IsDbUpdateInProgress();
// iupxsresult: set to 0 when present; read afterwards (missing or
// unreadable reads as 0).
void ResetInstallResult();
DWORD ReadInstallResult();
// PackageID of the record; false when missing (traced).
bool ReadPackageId(std::string& id);
// InstalledVersion: 0 when none is recorded, -1 when the value is there but
// cannot be read (traced).
int64_t ReadInstalledVersion();
// Records the version of a package that installed.
void WriteInstalledVersion(int32_t version);

}  // namespace nvpxs4dpg
