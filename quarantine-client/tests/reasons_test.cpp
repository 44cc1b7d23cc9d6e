// The quarantine reason table: what a reason index sends and reports, and
// how the SMTP sink's scanner ranks reasons.
#include "quarantine-client/reasons.h"

#include <gtest/gtest.h>

#include "lib/quarantine/interface/quarantine_manager.h"

namespace {

TEST(QuarantineReasons, EachIndexHasItsCodeStatusAndRank) {
  struct Case {
    int index;
    int32_t code;
    int32_t status;
  };
  const Case cases[] = {
      {reason::kUnknown, 0, VltProcessStatus::InternalError},
      {reason::kScanFailure, ScanFailure, VltProcessStatus::CannotBeScanned},
      {reason::kInfection, Infected, VltProcessStatus::IsInfected},
      {reason::kSuspicious, Suspicious, VltProcessStatus::IsSuspicious},
      {reason::kDisallowedAttachment, Disallowed, VltProcessStatus::HasDisallowedContent},
      {reason::kSpam, Spam, VltProcessStatus::IsSpam},
      {reason::kUnsafe, Unsafe, VltProcessStatus::IsUnsafe},
      {reason::kDisallowedContent, BannedContent, VltProcessStatus::HasBannedContent},
      // Grayware reports its own status, not the unsafe content's.
      {reason::kGrayware, Grayware, VltProcessStatus::IsGrayware},
      // Outside the table: row 0.
      {9, 0, VltProcessStatus::InternalError},
      {15, 0, VltProcessStatus::InternalError},
      {-1, 0, VltProcessStatus::InternalError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(GetQuarantineReasonCode(c.index), c.code);
    EXPECT_EQ(GetQuarantineReasonStatus(c.index), c.status);
    if (c.code != 0) {
      EXPECT_EQ(GetQuarantineReasonIndex(c.code), c.index);
    }
  }
  EXPECT_EQ(GetQuarantineReasonIndex(12345), reason::kUnknown);
}

TEST(QuarantineReasons, ReasonsRankFromSpamUpToInfection) {
  // Lowest first; the two of one rank compare equal.
  const int order[] = {reason::kUnknown, reason::kSpam,        reason::kSuspicious, reason::kDisallowedAttachment,
                       reason::kUnsafe,  reason::kScanFailure, reason::kGrayware,   reason::kInfection};
  for (size_t i = 1; i < std::size(order); ++i) {
    EXPECT_EQ(CompareQuarantineReasons(order[i], order[i - 1]), 1) << order[i];
    EXPECT_EQ(CompareQuarantineReasons(order[i - 1], order[i]), -1) << order[i];
  }
  EXPECT_EQ(CompareQuarantineReasons(reason::kUnsafe, reason::kDisallowedContent), 0);
  EXPECT_EQ(CompareQuarantineReasons(99, reason::kUnknown), 0);
}

}  // namespace
