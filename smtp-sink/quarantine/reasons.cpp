#include "smtp-sink/quarantine/reasons.h"

#include "quarantine-manager/interface/quarantine_manager.h"

namespace velmoran::smtpsink {
namespace {

constexpr QuarantineReason kUnknownRow{0, 0, VltProcessStatus::InternalError, "Unknown reason."};
constexpr QuarantineReason kRows[kQuarantineReasonRows] = {
    kUnknownRow,
    {7, ScanFailure, VltProcessStatus::CannotBeScanned, "Scan failure."},
    {9, Infected, VltProcessStatus::IsInfected, "Infection found."},
    {3, Suspicious, VltProcessStatus::IsSuspicious, "Suspicious content found."},
    {5, Disallowed, VltProcessStatus::HasDisallowedContent, "Disallowed attachment found."},
    {1, Spam, VltProcessStatus::IsSpam, "Message is suspected to be spam."},
    {6, Unsafe, VltProcessStatus::IsUnsafe, "Unsafe content found."},
    {6, BannedContent, VltProcessStatus::HasBannedContent, "Disallowed content found."},
    {8, Grayware, VltProcessStatus::IsGrayware, "Grayware found."},
    kUnknownRow,
    kUnknownRow,
    kUnknownRow,
    kUnknownRow,
    kUnknownRow,
    kUnknownRow,
    kUnknownRow,
};

}  // namespace

const QuarantineReason& GetQuarantineReason(int index) {
  return kRows[index >= 0 && index < kQuarantineReasonRows ? index : 0];
}

int32_t GetQuarantineReasonStatus(int index) { return GetQuarantineReason(index).status; }

int32_t GetQuarantineReasonCode(int index) { return GetQuarantineReason(index).code; }

int CompareQuarantineReasons(int a, int b) {
  const int32_t ra = GetQuarantineReason(a).rank, rb = GetQuarantineReason(b).rank;
  return ra > rb ? 1 : (ra < rb ? -1 : 0);
}

}  // namespace velmoran::smtpsink
