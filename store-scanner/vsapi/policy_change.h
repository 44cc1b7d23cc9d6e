#pragma once
// Policy changes and the sender lookup of the real-time store scanner.
//
// kPolicyTable is the library's policy table (foundation/program/
// policy_table.h): the scan client's rows (scan-client/manager/
// policy_reaction.h), any OID below the product's settings asks for a
// re-read, and the store's two statistics reset commands. The library's
// settings part declares it and takes the changes of a notification through
// the frame (program::DeliverPolicyChange); ReactToPolicyChange joins the
// flags of the changed OIDs and then carries out, in order: the settings
// re-read (alert 40 when it fails), the scan client's follow-up (error
// actions, parameters, server list with a mandatory reset when the
// parameters changed) and the statistics reset.
// The steps go through PolicyChangeSteps so that tests can watch them. Runs
// on the agent provider's message-pump thread.
//
// GetSenderMailbox finds the mailbox of an Exchange ("EX") sender through
// the protection service's recipient storage, kept in a one-entry cache
// (its own lock; a call runs outside it on the caller's reference); at most
// kSenderLookupAttempts tries, repeated only on RPC failures, each with a
// new object.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/program/policy_table.h"
#include "lib/service/storage_api/storage_interfaces.h"
#include "scan-client/manager/policy_reaction.h"
#include "standins/agent/nvma.h"

namespace velmoran::storescan {

// The library's own flags, above the scan client's.
enum StoreChange : uint32_t {
  kReadSettings = 1u << 8,
  kResetStatistics = 1u << 9,
};
inline constexpr program::PolicyRow kStoreRows[] = {
    {oid::kProductSettings, program::Reach::Below, kReadSettings},
    {oid::kStoreResetStart, program::Reach::Oid, kResetStatistics},
    {oid::kStoreResetStartEx, program::Reach::Oid, kResetStatistics},
};
inline constexpr auto kPolicyTable = program::JoinPolicyRows(scanclient::kScanClientPolicyRows, kStoreRows);

// The scan client's steps (UpdateServers told whether a mandatory reset is
// due) and the store scanner's own.
class PolicyChangeSteps : public scanclient::IScanClientFollowUp {
 public:
  virtual bool HaveSettings() = 0;
  virtual bool ReadSettings() = 0;
  virtual void DumpSettings() = 0;
  virtual void ResetStatistics() = 0;
};

// The changed OIDs of one notification: their flags together, applied once.
void ReactToPolicyChange(const std::vector<std::string>& oids, PolicyChangeSteps& steps);
// The management agent's messages: a policy change goes to the library's
// parts.
NVMASTATUS OnNvmaSessionMessage(HNVMAMSG message);

constexpr int kSenderLookupAttempts = 3;
using RecipStorage = std::shared_ptr<storage::INVRecipStorage>;
using RecipStorageFactory = std::function<HRESULT(RecipStorage& out)>;
// Where new storage objects come from (the protection service by default).
void SetRecipStorageFactory(RecipStorageFactory factory);
bool IsRpcFailure(HRESULT hr);
// A reference to the cached object (made when the cache is empty); a
// reference passed in is dropped first, and the cache with it when it is the
// cached object.
bool GetRecipStorage(RecipStorage& storage);
void GetSenderMailbox(const std::string& addressType, const std::string& address, std::string& mailbox);
void CachedModeCleanup();

}  // namespace velmoran::storescan
