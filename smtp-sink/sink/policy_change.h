#pragma once
// The SMTP sink's handling of the management agent's messages.
//
// OnNvmaSessionMessage is the callback the sink hands its agent provider:
// it answers the version query (NVMAProvider::kDefaultVersion, two bytes
// low byte first), traces the two end-of-session messages, traces
// "OnPolicyChanged()" and hands a policy change notification to the sink's
// parts (program::DeliverPolicyChange) and answers every message with
// NVMA_OK.
//
// kPolicyTable is the sink's policy table (foundation/program/
// policy_table.h): the scan client's rows (scan-client/manager/
// policy_reaction.h) and the sink's own (OIDs in foundation/policy/
// product_oids.h):
//   kScanClientSettings and below: the scan client's options (which bring
//     the server pool)
//   kQuarantineStoragePath: quarantine directory
//   kSettingsRereadMarker and anything below the product's settings: re-read
//   kResetStart, kResetStartEx: the statistics reset.
// The sink's settings part declares the table and takes the changes to
// ReactToPolicyChange, which joins the flags of every row each changed OID
// reaches. Then the follow-up steps run once each, in this order, so that every
// later step takes the re-read values: re-read the settings (dump them, or
// alert 40 when the read is refused), move the quarantine directory, the
// scan client's follow-up (error actions, options, server pool), and the
// statistics reset.
//
// Both run on the agent provider's pump thread. The follow-up steps take
// their own locks; the settings re-read does not hold the settings lock
// while it asks the agent (smtp-sink/settings/settings.h), so mails being
// scanned never wait on it.
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/program/policy_table.h"
#include "scan-client/manager/policy_reaction.h"
#include "standins/agent/nvma.h"

namespace velmoran::smtpsink {

// The sink's own flags, above the scan client's.
enum SinkChange : uint32_t {
  kReadSettings = 1u << 8,
  kUpdateQuarantineDirectory = 1u << 9,
  kResetStatistics = 1u << 10,
};
inline constexpr program::PolicyRow kSinkRows[] = {
    {oid::kScanClientSettings, program::Reach::Subtree, scanclient::kUpdateOptions},
    {oid::kQuarantineStoragePath, program::Reach::Oid, kUpdateQuarantineDirectory},
    {oid::kSettingsRereadMarker, program::Reach::Oid, kReadSettings},
    {oid::kProductSettings, program::Reach::Below, kReadSettings},
    {oid::kResetStart, program::Reach::Oid, kResetStatistics},
    {oid::kResetStartEx, program::Reach::Oid, kResetStatistics},
};
inline constexpr auto kPolicyTable = program::JoinPolicyRows(scanclient::kScanClientPolicyRows, kSinkRows);

// The follow-up steps. The sink's own act on the module's settings store, the
// quarantine client, the scan client and the module's statistics.
class IPolicyChangeSteps : public scanclient::IScanClientFollowUp {
 public:
  virtual ~IPolicyChangeSteps() = default;
  // Whether a settings store exists; without one the re-read is skipped.
  virtual bool HaveSettings() = 0;
  virtual bool ReadSettings() = 0;
  virtual void DumpSettings() = 0;
  virtual void UpdateQuarantineDirectory() = 0;
  // Does nothing while no statistics object exists.
  virtual void ResetStatistics() = 0;
};

NVMASTATUS OnNvmaSessionMessage(HNVMAMSG message);
// The changed OIDs of one notification, with the sink's follow-up steps.
void ReactToPolicyChange(const std::vector<std::string>& oids);
// The same with other follow-up steps.
void ReactToPolicyChange(const std::vector<std::string>& oids, IPolicyChangeSteps& steps);

}  // namespace velmoran::smtpsink
