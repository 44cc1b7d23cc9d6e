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

}  // namespace

std::span<const Row<QuarantineSettings>> QuarantineRows() { return kQuarantineRows; }

std::span<const Row<QuarantineSettings>> QuarantineRows(QuarantinePart part) {
  const Part& p = kParts[static_cast<size_t>(part)];
  return QuarantineRows().subspan(p.first, p.count);
}

}  // namespace velmoran::settings
