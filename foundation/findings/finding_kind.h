#pragma once
// The kind of a finding, the one numbering every scanner's result records
// use: the SMTP sink's scan results (scan-client/manager/scan_result_list.h),
// the warning templates' objects (lib/templates) and the
// on-demand scanner's detection records (ondemand/common/scan_result.h), which
// keep the kind in the low four bits of their type beside flags of their own.
// The on-demand tool odsscan prints that type, so the numbers stay as they
// are. Kinds 5 and 6 are suspicious content that the SMTP sink's warnings
// tell apart; a template reads them as suspicious.
#include <cstdint>

namespace velmoran {

enum FindingKind : uint32_t {
  kFindingInfection = 1,
  kFindingSuspicious = 2,
  kFindingGrayware = 3,
  kFindingDisallowed = 4,
  kFindingStructure = 5,      // a mail stopped for its structure (nesting, parse limits, malformed)
  kFindingBannedContent = 6,  // disallowed content (the content filter's keywords)
};

// The bits of a record's type that hold its kind.
inline constexpr uint32_t kFindingKindMask = 0x0F;

}  // namespace velmoran
