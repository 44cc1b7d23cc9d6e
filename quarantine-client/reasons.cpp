#include "quarantine-client/reasons.h"

#include <iterator>

#include "lib/quarantine/interface/quarantine_manager.h"

const QuarantineReasonRow QuarantineReasonTable[9] = {
    {reason::kUnknown, 0, 0, VltProcessStatus::InternalError, "Unknown reason."},
    {reason::kScanFailure, 7, ScanFailure, VltProcessStatus::CannotBeScanned, "Scan failure."},
    {reason::kInfection, 9, Infected, VltProcessStatus::IsInfected, "Infection found."},
    {reason::kSuspicious, 3, Suspicious, VltProcessStatus::IsSuspicious, "Suspicious content found."},
    {reason::kDisallowedAttachment, 5, Disallowed, VltProcessStatus::HasDisallowedContent,
     "Disallowed attachment found."},
    {reason::kSpam, 1, Spam, VltProcessStatus::IsSpam, "Message is suspected to be spam."},
    {reason::kUnsafe, 6, Unsafe, VltProcessStatus::IsUnsafe, "Unsafe content found."},
    {reason::kDisallowedContent, 6, BannedContent, VltProcessStatus::HasBannedContent, "Disallowed content found."},
    {reason::kGrayware, 8, Grayware, VltProcessStatus::IsGrayware, "Grayware found."},
};

const QuarantineReasonRow& GetQuarantineReason(int index) {
  const bool known = index >= 0 && index < static_cast<int>(std::size(QuarantineReasonTable));
  return QuarantineReasonTable[known ? index : reason::kUnknown];
}

int32_t GetQuarantineReasonStatus(int index) { return GetQuarantineReason(index).status; }

int32_t GetQuarantineReasonCode(int index) { return GetQuarantineReason(index).code; }

int CompareQuarantineReasons(int a, int b) {
  const int32_t ra = GetQuarantineReason(a).rank, rb = GetQuarantineReason(b).rank;
  return ra > rb ? 1 : (ra < rb ? -1 : 0);
}

int GetQuarantineReasonIndex(int32_t code) {
  for (const auto& row : QuarantineReasonTable)
    if (row.code == code) return row.index;
  return reason::kUnknown;
}
