#pragma once
// The quarantine group of policy (under 1.3.6.1.4.1.6047.20.1.100.50) that
// the protection service's settings and the quarantine manager both read:
// the storage and log folders as policy gives them, the thresholds and the
// handling of unsafe items. One values struct, whose member initialisers are
// the defaults of a read, and one table of rows in five parts; each store
// reads the parts at the points of its own reading order.
//
// Beside it, the variables of the group only the quarantine manager reads
// (log rotation, retention and clean-up, sample submission), which the
// protection service's settings export writes too: QuarantineManagerSettings
// and its rows. Its initialisers are the manager's values before its first
// read (its member names are the manager's, whose values derive from it);
// the manager gives its reads their defaults.
#include <cstdint>
#include <span>
#include <string>

#include "foundation/settings/setting_table.h"

namespace velmoran::settings {

inline constexpr char kDefaultQuarantineStoragePath[] = ".\\quarantine";
inline constexpr char kDefaultQuarantineLogDirectory[] = ".\\log";
inline constexpr int32_t kDefaultNumRotatedQuarantineLogs = 8;

struct QuarantineSettings {
  std::string quarantineStoragePath = kDefaultQuarantineStoragePath;
  std::string quarantineLogDirectory = kDefaultQuarantineLogDirectory;
  int32_t numRotatedQuarantineLogs = kDefaultNumRotatedQuarantineLogs;
  int32_t quarantineSubdirFilesMaximumNumber = 1000;
  int32_t quarantineSizeThreshold = 200;  // MB
  int32_t quarantinedItemsThreshold = 100000;
  int32_t notifyWhenQuarantineThresholdIsReached = 3;
  int32_t automaticallyProcessUnsafeMessages = 480;  // minutes
  int32_t maxAttemptsProcessUnsafeMessages = 3;
  int32_t finalActionOnUnsafeMessages = 1;
};

enum class QuarantinePart {
  StoragePath,     // QuarantineStoragePath
  LogDirectory,    // QuarantineLogDirectory
  RotatedLogs,     // NumRotatedQuarantineLogs
  Thresholds,      // QuarantineSubdirFilesMaximumNumber and the three thresholds
  UnsafeMessages,  // AutomaticallyProcessUnsafeMessages, MaxAttempts..., FinalAction...
};

// The whole table (labels are the policy names), and one part of it in
// reading order.
std::span<const Row<QuarantineSettings>> QuarantineRows();
std::span<const Row<QuarantineSettings>> QuarantineRows(QuarantinePart part);

struct QuarantineManagerSettings {
  int32_t m_quarantinelogRotateInterval = 0;  // 1/100 s
  int32_t m_globalRetentionPeriod = 0;        // 1/100 s
  int32_t m_globalCleanUpInterval = 0;        // 1/100 s
  bool settingsAutomaticSampleSubmission = false;
  int32_t settingsSampleSubmissionResendInterval = 60;    // 1/100 s
  int32_t settingsSampleSubmissionSendTimeout = 15;       // 1/100 s
  int32_t settingsSampleSubmissionConnectionTimeout = 1;  // 1/100 s
  int32_t settingsSampleSubmissionMaxAttempts = 3;
  std::string settingsHospitalServerAddress;
  std::string settingsSendTheseSamplesAutomatically;
};

enum class QuarantineManagerPart {
  LogRotation,       // QuarantineLogRotateInterval
  Retention,         // GlobalRetentionPeriod, GlobalCleanupInterval
  SampleSubmission,  // AutomaticSampleSubmission ... SendTheseSamplesAutomatically
};

std::span<const Row<QuarantineManagerSettings>> QuarantineManagerRows();
std::span<const Row<QuarantineManagerSettings>> QuarantineManagerRows(QuarantineManagerPart part);

}  // namespace velmoran::settings
