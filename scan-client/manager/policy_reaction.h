#pragma once
// What a policy change means for the scan client, written once for every
// program that runs one.
//
// kScanClientPolicyRows (a policy table, foundation/program/policy_table.h)
// lists the OIDs the scan client reacts to and what a change of each asks of
// it: the scan-server pool rebuilt (address, port), the connection options
// re-read (which always brings the pool too), the scan-error action table
// re-read, or nothing of the scan client's own (the quarantine storage
// path, which a program re-reads with its settings). Its flags are the low
// byte (kScanClientFlags); a program joins the rows to its own table with
// flags of other bits and reads a notification's flags from the joined
// table.
//
// RunScanClientFollowUp then runs the scan client's steps once each, in this
// order, so every step takes the values read before it: error actions,
// options, server pool (told whether the options changed). With a trace it
// traces each step before it runs ("Updating SRC_ERROR action table...",
// "Updating NVCIP Params...", "Updating Server Pool...").
//
// Threads: stateless; the steps take their own locks.
#include <cstdint>

#include "foundation/policy/product_oids.h"
#include "foundation/program/policy_table.h"

namespace velmoran::scanclient {

enum ScanClientFlag : uint32_t {
  kUpdateErrorActions = 1u << 0,  // re-read the scan-error action table
  kUpdateOptions = 1u << 1,       // re-read the connection options, then rebuild the pool
  kUpdateServers = 1u << 2,       // rebuild the scan-server pool
};
inline constexpr uint32_t kScanClientFlags = 0xFFu;

inline constexpr program::PolicyRow kScanClientPolicyRows[] = {
    {oid::kTalmireAddress, program::Reach::Oid, kUpdateServers},
    {oid::kTalmirePort, program::Reach::Oid, kUpdateServers},
    {oid::kSCIPLocalInteractionMode, program::Reach::Oid, kUpdateOptions},
    {oid::kSCIPMaxSizeInMemoryData, program::Reach::Oid, kUpdateOptions},
    {oid::kSCIPConnectionTimeout, program::Reach::Oid, kUpdateOptions},
    {oid::kSCIPRestoreConnectionInterval, program::Reach::Oid, kUpdateOptions},
    {oid::kSCIPWorkingDirectory, program::Reach::Oid, kUpdateOptions},
    {oid::kQuarantineStoragePath, program::Reach::Oid, 0},
    {oid::kScipErrorTable, program::Reach::Oid, kUpdateErrorActions},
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

// Runs the steps the scan client's bits of `flags` ask for; traces them when
// `trace` is given.
void RunScanClientFollowUp(uint32_t flags, IScanClientFollowUp& steps, const FollowUpTrace* trace = nullptr);

}  // namespace velmoran::scanclient
