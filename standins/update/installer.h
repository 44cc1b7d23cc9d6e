#pragma once
// The update agent's outside programs, as the update handler runs them:
//
// setuprun /J:<package> /R:<results key> /C
//   Unpacks the package (a zip) into the scan server's installation folder
//   (InstallationDirectory of kScanServerKey, a Windows-style path mapped
//   onto the machine). Members are plain relative names (no "..", no
//   absolute path, no link), at most kMaxMembers of at most kMaxMemberBytes
//   each; a member "setup.result" is not unpacked but holds the result the
//   package's own installer reports. Afterwards it writes, beside the
//   results key (its parent key), iupxsresult (0, that result, or 1 when
//   unpacking failed) and InstallationPackage\PackageID (the package's file
//   name without its extension). Exit code 0 when the package unpacked, 1
//   when not, 2 for a wrong command line.
// nvdpg-reset -s
//   The update agent's reset: exit code 0; 1 for another command line.
//
// Each run is appended as one line (its arguments) to its record file below
// the machine root (kSetupRunRecord, kResetRecord), so tests see every run.
#include <string>
#include <vector>

#include "foundation/settings/product_key.h"

namespace pxsinstall {

inline constexpr const char* kScanServerKey = velmoran::settings::kScanServerProductKey;
inline constexpr const char* kSetupRunRecord = "log/setuprun.runs";
inline constexpr const char* kResetRecord = "log/nvdpg-reset.runs";
inline constexpr const char* kResultMember = "setup.result";
constexpr size_t kMaxMembers = 4096;
constexpr size_t kMaxMemberBytes = 256u << 20;

int SetupRunMain(const std::vector<std::string>& args);
int ResetMain(const std::vector<std::string>& args);

// The lines of a record file (empty when there is none).
std::vector<std::string> RecordedRuns(const char* record);

}  // namespace pxsinstall
