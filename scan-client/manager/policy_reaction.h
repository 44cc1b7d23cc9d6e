#pragma once
// What a policy change means for the scan client, written once for every
// program that runs one.
//
// The table in policy_reaction.cpp lists the OIDs the scan client reacts to and what a
// change of each asks of it: the scan-server pool rebuilt (address, port),
// the connection options re-read (which always brings the pool too), the
// scan-error action table re-read, or nothing beyond a settings re-read
// (the quarantine storage path). A program matches each changed OID against
// these rows by equality, keeps its own OIDs in its own table, and gathers a
// notification's reactions into one ScanClientChange.
//
// RunScanClientFollowUp then runs the scan client's steps once each, in this
// order, so every step takes the values read before it: error actions,
// options, server pool (told whether the options changed). With a trace it
// traces each step before it runs ("Updating SRC_ERROR action table...",
// "Updating NVCIP Params...", "Updating Server Pool...").
//
// Threads: stateless; the steps take their own locks.
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/policy/policy_client.h"

namespace velmoran::scanclient {

enum class ScanClientReaction : uint8_t {
  Nothing,       // a settings re-read only
  ErrorActions,  // re-read the scan-error action table
  Options,       // re-read the connection options, then rebuild the pool
  Reconnect,     // rebuild the scan-server pool
};

struct ScanClientPolicyRow {
  const char* oid;
  ScanClientReaction reaction;
};

// The table's OIDs, in its order (what a part that runs the follow-up
// declares).
std::vector<std::string_view> ScanClientPolicyOids();
// The first row whose OID equals `oid`, or nullptr.
const ScanClientPolicyRow* FindScanClientPolicyRow(std::string_view oid);
// The same for a policy variable; `scratch` is set to each row's OID in turn.
const ScanClientPolicyRow* FindScanClientPolicyRow(ZbPolicyVar changed, ZbPolicyVar scratch);

// The reactions of one notification, gathered; all false at its start.
struct ScanClientChange {
  bool errorActions = false;
  bool options = false;
  bool reconnect = false;
  void add(ScanClientReaction reaction);
  bool operator==(const ScanClientChange&) const = default;
};

// The scan client's steps as a program carries them out.
class IScanClientFollowUp {
 public:
  virtual ~IScanClientFollowUp() = default;
  virtual void UpdateErrorActions() = 0;
  virtual void UpdateParams() = 0;
  virtual void UpdateServers(bool paramsChanged) = 0;
};

// Where the steps are traced (information).
struct FollowUpTrace {
  const char* module;
  int32_t level;
};

// Runs the steps `change` asks for; traces them when `trace` is given.
void RunScanClientFollowUp(const ScanClientChange& change, IScanClientFollowUp& steps,
                           const FollowUpTrace* trace = nullptr);

}  // namespace velmoran::scanclient
