#pragma once
// The update handler's install run: a package that the update agent
// downloaded into a folder is installed only when its signed manifest
// verifies (libmfverify.so beside the program) and lists the package, and
// the channel and version signed into it are this handler's channel and the
// version the agent offers, newer than the installed one (InstalledVersion
// of the record, written after each install): an older or repeated package
// is refused however well signed (a rollback is an administrator's deletion
// of that value, not a package's). The
// package is copied into an owner-only staging folder of the handler's
// own below the machine root, its digest checked again there, and the
// installer launcher (setuprun in the management agent's folder) runs on
// that copy with a 20-minute limit. The start and the end go to the
// management agent as alerts 330, 331 and 332; the attempt record
// (handler_record.h) gives a package that keeps failing up after three
// attempts; after a failure the update agent is reset with its tool
// nvdpg-reset from its folder (a setting).
//
// Results are the update agent's statuses. Every wait goes through the
// platform clock. One run per process, on one thread (the agent's message
// pump aside).
#include <cstdint>
#include <functional>
#include <string>

#include "standins/agent/nvma.h"
#include "update-handler/nvpxs4dpg/handler_settings.h"

namespace nvpxs4dpg {

enum InstallStatus : int { kStatusInstalled = 1, kStatusRetry = 2, kStatusFailed = 3 };
// What install_pxsupdate answers for a package refused for its signed
// channel or version: reported as failed, with no restart of the agent
// (as at the attempt limit).
inline constexpr int kStatusRefused = 4;

inline constexpr char kHandlerName[] = "nvpxs4dpg";
inline constexpr char kChannel[] = "pxs_720_bin";
inline constexpr char kManifestName[] = "pxs-720-update.mf";
inline constexpr char kVerifierLibrary[] = "libmfverify.so";
inline constexpr char kLauncherName[] = "setuprun";
inline constexpr char kResetToolName[] = "nvdpg-reset";
// The handler's folder below the machine root, which holds the staging
// folders (owner-only).
inline constexpr char kStagingBase[] = "nvpxs4dpg";
inline constexpr char kAlertArgument[] = "PXS modules";
constexpr uint32_t kLauncherWaitMs = 1200000;
constexpr uint32_t kRestartDelayMs = 60000;

// The whole install run of "install": the status to print.
int RunInstall(const char* channel, int32_t version, const std::string& folder, const HandlerSettings& settings);

// The install itself: status 1, 2, 3 or kStatusRefused.
int install_pxsupdate(const char* channel, int32_t version, const std::string& folder, const HandlerSettings& settings);

// Starts the update agent's reset tool from its folder, without waiting;
// when it cannot be started the attempt record is cleared.
void RestartDpg(const std::string& updateAgentDirectory);

// Removes the hot-fix table's row of the installed package (PackageID).
void RemoveEntryFromHotfixPackageTable(HNVMAMODULE session);

namespace test {
// Called after the manifest verified, before the package is copied, with
// the package's path; and after the copy, with the staged copy's path.
extern std::function<void(const std::string&)> g_afterVerification;
extern std::function<void(const std::string&)> g_afterStaging;
}  // namespace test

}  // namespace nvpxs4dpg
