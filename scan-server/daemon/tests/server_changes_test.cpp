// What the scan server's parts read from the changed OIDs they are handed:
// the first row of the table of changes decides, and a subtree row takes the
// OIDs right below its root only where the table says so.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scan-server/daemon/server.h"

namespace nvavsd {
namespace {

TEST(ServerChanges, FirstRowOfTheTableDecides) {
  const std::string settings = oid::kScanServerSettings;
  const struct {
    std::string oid;
    uint32_t changes;
  } cases[] = {
      {oid::kResetStart, kStatisticsResetAsked},
      {oid::kResetExtStart, kStatisticsResetAsked},
      {oid::kResetAck, 0},
      {oid::kResetScanEvents, 0},
      {oid::kIpAddress, 0},
      {oid::kQuarantineDirectory, kQuarantineChanged},
      {oid::kQuarantineInterval, kQuarantineChanged},
      {oid::kQuarantineSizeThreshold, kQuarantineChanged},
      {oid::kQuarantineMassWorms, 0},
      {oid::kEnginesTable, kScanningSettingsRead},
      {std::string(oid::kVirusStatisticsSettings) + ".1", kVirusStatisticsChanged},
      {oid::kWorkingDirectory, kWorkDirectoryRead},
      // Further below those roots, and below the unfollowed ones, the basic
      // settings take them.
      {std::string(oid::kVirusStatisticsSettings) + ".1.1", kBasicSettingsRead},
      {std::string(oid::kWorkDirectorySettings) + ".1.1", kBasicSettingsRead},
      {std::string(oid::kUnfollowedSettings4) + ".1", 0},
      {std::string(oid::kUnfollowedSettings4) + ".1.1", kBasicSettingsRead},
      {oid::kUnfollowedSetting20, 0},
      {settings + ".5", kBasicSettingsRead},
      {settings, 0},
      {settings + "5.1", 0},
      {oid::kTrustedNetworks, kBasicSettingsRead | kTrustedNetworksChanged},
      {oid::kCSDKSpamClassMapping, kBasicSettingsRead | kSpamMappingChanged},
      {oid::kCSDKActionOnFailure, kBasicSettingsRead},
      {oid::kCSDKServerPort, kBasicSettingsRead | kAntispamChanged},
      {oid::kAntiSpamSettings, kBasicSettingsRead},
      {std::string(oid::kProxySettings) + ".1.2", kBasicSettingsRead | kSpamProxyChanged | kAntispamChanged},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerChangesOf({c.oid}), c.changes) << c.oid;
  EXPECT_EQ(ServerChangesOf({oid::kResetStart, oid::kEnginesTable, oid::kTrustedNetworks}),
            kStatisticsResetAsked | kScanningSettingsRead | kBasicSettingsRead | kTrustedNetworksChanged);
}

}  // namespace
}  // namespace nvavsd
