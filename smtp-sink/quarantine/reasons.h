#pragma once
// The SMTP sink's quarantine reasons: a table of 16 rows addressed by index
// (0 unknown, 1 scan failure, 2 infection, 3 suspicious content, 4
// disallowed attachment, 5 spam, 6 unsafe content, 7 disallowed content, 8
// grayware; 9 to 15 and any index outside the table read as row 0). The
// message property NVAV4MSE_MPROP_REASON carries the index. Each row holds
// the rank by which the message scanner orders reasons (a message's reason
// only moves to one of strictly higher rank), the reason code sent to the
// quarantine manager and the processing status reported for an item
// treated for that reason.
#include <cstdint>

namespace velmoran::smtpsink {

namespace reason {
constexpr int kUnknown = 0;
constexpr int kScanFailure = 1;
constexpr int kInfection = 2;
constexpr int kSuspicious = 3;
constexpr int kDisallowedAttachment = 4;
constexpr int kSpam = 5;
constexpr int kUnsafe = 6;
constexpr int kDisallowedContent = 7;
constexpr int kGrayware = 8;
}  // namespace reason

constexpr int kQuarantineReasonRows = 16;

struct QuarantineReason {
  int32_t rank;
  int32_t code;    // the quarantine manager's reason number
  int32_t status;  // processing status of an item treated for this reason
  const char* description;
};

// The row of `index`; row 0 for an index outside 0..15.
const QuarantineReason& GetQuarantineReason(int index);
int32_t GetQuarantineReasonStatus(int index);
int32_t GetQuarantineReasonCode(int index);
// 1 when `a` ranks higher than `b`, -1 when lower, 0 when equal.
int CompareQuarantineReasons(int a, int b);

}  // namespace velmoran::smtpsink
