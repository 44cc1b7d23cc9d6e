#pragma once
// The SMTP sink's side of the transport rules' policy: the struct and rows
// of one direction are foundation/settings/transport_settings.h (the
// settings export walks them too), whose initialisers are the policy's
// inbound defaults. InboundPolicyDefaults, OutboundPolicyDefaults and
// InternalPolicyDefaults are the three directions' defaults as the sink
// reads them: a group a direction does not read (spam outside inbound mail,
// the disclaimer outside outbound mail) holds its values when off. The
// record (records.h) is the struct itself, with the names it holds resolved
// beside it.
//
// Beside the directions, RescanPolicy holds the rescan values all of them
// share (full OIDs, RescanRows), with their defaults; BoundedRescan turns
// them into the record's milliseconds and keeps the mail's budget below
// Postfix's wait for the content filter, so that a mail the sink cannot scan
// in time is deferred by the sink (451) and never timed out by Postfix.
#include <cstdint>
#include <span>

#include "foundation/settings/builtin_names.h"
#include "foundation/settings/setting_table.h"
#include "foundation/settings/transport_settings.h"
#include "smtp-sink/settings/records.h"

namespace velmoran::smtpsink {

using settings::DirectionPolicy;
using settings::DirectionRows;
using settings::DisclaimerRows;
using settings::kAllFilesList;
using settings::kDefaultDisclaimerText;
using settings::kDefaultSpamSubjectTag;
using settings::kDisallowedFilesList;
using settings::kMassMailerWormsList;
using settings::kUnsafeFilesList;
using settings::SpamRowsAfterTable;
using settings::SpamRowsBeforeTable;

// The template of the warning to the sender of a problematic mail; no
// policy variable names it.
inline constexpr char kProblematicMailSenderTemplate[] = "Default Notification to Sender";
// The rescan values as read (counts and seconds; a negative value counts
// as 0).
struct RescanPolicy {
  int32_t maxRescans = 2;
  int32_t rescanInterval = 120;
  int32_t messageScanBudget = 300;
};
// Postfix's wait for the content filter's answer (smtp_data_done_timeout)
// less the time the last scan and the write-back may take: the highest
// budget whatever the policy says.
inline constexpr int32_t kMaxMessageScanBudgetSeconds = 600 - 120;

const DirectionPolicy& InboundPolicyDefaults();
const DirectionPolicy& OutboundPolicyDefaults();
const DirectionPolicy& InternalPolicyDefaults();

std::span<const settings::Row<RescanPolicy>> RescanRows();
// The record's values: each value at least 0, the budget at most
// kMaxMessageScanBudgetSeconds, the wait at most the budget.
RescanSettings BoundedRescan(const RescanPolicy& policy);

}  // namespace velmoran::smtpsink
