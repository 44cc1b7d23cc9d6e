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
// The sink's settings part declares PolicyChangeOids and takes their changes
// to ReactToPolicyChange, which collects PolicyChangeFlags. Each OID sets
// the flags of the first row that applies (OIDs in
// foundation/policy/product_oids.h):
//   below or equal to kScanClientSettings: the scan client's options (which
//     bring the server pool), re-read
//   exactly kQuarantineStoragePath: quarantine directory, re-read
//   exactly kSettingsRereadMarker: re-read
//   another OID of the scan client's table (scan-client/manager/
//     policy_reaction.h; the scan-error table): its reaction, re-read
//   matching kProductSettingsPattern: re-read
// and, besides, kResetStart or kResetStartEx sets the statistics reset.
// Then the follow-up steps run once each, in this order, so that every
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

#include "foundation/program/program_parts.h"
#include "scan-client/manager/policy_reaction.h"
#include "standins/agent/nvma.h"

namespace velmoran::smtpsink {

// What one notification asks for; all false at its start.
struct PolicyChangeFlags {
  bool readSettings = false;
  bool updateQuarantineDirectory = false;
  scanclient::ScanClientChange scanClient;
  bool resetStatistics = false;
};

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
// Every OID whose flags may be set (the settings part declares them).
std::vector<program::PolicyOid> PolicyChangeOids();
// The changed OIDs of one notification, with the sink's follow-up steps.
void ReactToPolicyChange(const std::vector<std::string>& oids);
// The same with other follow-up steps.
void ReactToPolicyChange(const std::vector<std::string>& oids, IPolicyChangeSteps& steps);

}  // namespace velmoran::smtpsink
