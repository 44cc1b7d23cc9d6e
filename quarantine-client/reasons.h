#pragma once
// The quarantine reasons, the one table every scanner quarantines by. A
// caller names a reason by its index (0 unknown, 1 scan failure, 2
// infection, 3 suspicious content, 4 disallowed attachment, 5 spam, 6
// unsafe content, 7 disallowed content, 8 grayware; any other index reads
// as row 0); the SMTP sink's message property NVAV4MSE_MPROP_REASON carries
// the index, not the code. Each row holds the rank by which the SMTP sink's
// message scanner orders reasons (a message's reason only moves to one of
// strictly higher rank), the reason code sent to the quarantine manager
// (QuarantineReason) and the processing status reported for an item
// treated for that reason (VltProcessStatus). The table is constant.
#include <cstdint>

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

struct QuarantineReasonRow {
  int index;
  int32_t rank;
  int32_t code;    // the quarantine manager's reason number
  int32_t status;  // processing status of an item treated for this reason
  const char* text;
};
extern const QuarantineReasonRow QuarantineReasonTable[9];

// The row of `index`; row 0 for an index outside the table.
const QuarantineReasonRow& GetQuarantineReason(int index);
int32_t GetQuarantineReasonStatus(int index);
int32_t GetQuarantineReasonCode(int index);
// 1 when `a` ranks higher than `b`, -1 when lower, 0 when equal.
int CompareQuarantineReasons(int a, int b);
// The index of the row whose code equals `code`; 0 when none does.
int GetQuarantineReasonIndex(int32_t code);
