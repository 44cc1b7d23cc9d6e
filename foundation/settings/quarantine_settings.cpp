#include "foundation/settings/quarantine_settings.h"

#include "foundation/policy/product_oids.h"

namespace velmoran::settings {

namespace {

using Q = QuarantineSettings;

// In the order of QuarantinePart.
const Row<Q> kQuarantineRows[] = {
    {oid::kQuarantineStoragePath, "QuarantineStoragePath", &Q::quarantineStoragePath},
    {oid::kQuarantineLogDirectory, "QuarantineLogDirectory", &Q::quarantineLogDirectory},
    {oid::kNumRotatedQuarantineLogs, "NumRotatedQuarantineLogs", &Q::numRotatedQuarantineLogs},
    {oid::kQuarantineSubdirFilesMaximumNumber, "QuarantineSubdirFilesMaximumNumber",
     &Q::quarantineSubdirFilesMaximumNumber},
    {oid::kQuarantineSizeThreshold, "QuarantineSizeThreshold", &Q::quarantineSizeThreshold},
    {oid::kQuarantinedItemsThreshold, "QuarantinedItemsThreshold", &Q::quarantinedItemsThreshold},
    {oid::kNotifyWhenQuarantineThresholdIsReached, "NotifyWhenQuarantineThresholdIsReached",
     &Q::notifyWhenQuarantineThresholdIsReached},
    {oid::kAutomaticallyProcessUnsafeMessages, "AutomaticallyProcessUnsafeMessages",
     &Q::automaticallyProcessUnsafeMessages},
    {oid::kMaxAttemptsProcessUnsafeMessages, "MaxAttemptsProcessUnsafeMessages", &Q::maxAttemptsProcessUnsafeMessages},
    {oid::kFinalActionOnUnsafeMessages, "FinalActionOnUnsafeMessages", &Q::finalActionOnUnsafeMessages},
};

// Each part's first row and row count.
struct Part {
  size_t first, count;
};
constexpr Part kParts[] = {{0, 1}, {1, 1}, {2, 1}, {3, 4}, {7, 3}};

using M = QuarantineManagerSettings;

// In the order of QuarantineManagerPart.
const Row<M> kQuarantineManagerRows[] = {
    {oid::kQuarantineLogRotateInterval, "QuarantineLogRotateInterval", &M::m_quarantinelogRotateInterval},
    {oid::kGlobalRetentionPeriod, "GlobalRetentionPeriod", &M::m_globalRetentionPeriod},
    {oid::kGlobalCleanupInterval, "GlobalCleanupInterval", &M::m_globalCleanUpInterval},
    {oid::kAutomaticSampleSubmission, "AutomaticSampleSubmission", &M::settingsAutomaticSampleSubmission},
    {oid::kSampleSubmissionResendInterval, "SampleSubmissionResendInterval",
     &M::settingsSampleSubmissionResendInterval},
    {oid::kSampleSubmissionSendTimeout, "SampleSubmissionSendTimeout", &M::settingsSampleSubmissionSendTimeout},
    {oid::kSampleSubmissionConnectionTimeout, "SampleSubmissionConnectionTimeout",
     &M::settingsSampleSubmissionConnectionTimeout},
    {oid::kSampleSubmissionMaxAttempts, "SampleSubmissionMaxAttempts", &M::settingsSampleSubmissionMaxAttempts},
    {oid::kHospitalServerAddress, "HospitalServerAddress", &M::settingsHospitalServerAddress},
    {oid::kSendTheseSamplesAutomatically, "SendTheseSamplesAutomatically", &M::settingsSendTheseSamplesAutomatically},
};
constexpr Part kManagerParts[] = {{0, 1}, {1, 2}, {3, 7}};

}  // namespace

std::span<const Row<QuarantineManagerSettings>> QuarantineManagerRows() { return kQuarantineManagerRows; }

std::span<const Row<QuarantineManagerSettings>> QuarantineManagerRows(QuarantineManagerPart part) {
  const Part& p = kManagerParts[static_cast<size_t>(part)];
  return QuarantineManagerRows().subspan(p.first, p.count);
}

std::span<const Row<QuarantineSettings>> QuarantineRows() { return kQuarantineRows; }

std::span<const Row<QuarantineSettings>> QuarantineRows(QuarantinePart part) {
  const Part& p = kParts[static_cast<size_t>(part)];
  return QuarantineRows().subspan(p.first, p.count);
}

}  // namespace velmoran::settings
