#pragma once
// The protection service's handling of policy changes as far as its
// settings and statistics go: changed variables become change bits for the
// control thread, a changed reset command requests a statistics reset, and
// the control thread applies changed settings. kServicePolicyTable is the
// service's policy table (foundation/program/policy_table.h): the service's
// programs' settings part declares it and is handed the changed OIDs
// through the program frame's delivery; ClassifyPolicyChange reads them
// with the table. The classification also reports what else they name
// (urgent change, on-demand start and stop commands, the scheduled-scan
// table, the quarantine folder) and lists the changed settings for the
// alert; acting on those is the program's (service/control, service/hooks).
//
// Threads: HandlePolicyChange runs on the agent's message pump; the mask is
// taken by the control thread with an atomic exchange.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/program/policy_table.h"

// Change bits (what changed below 1.3.6.1.4.1.6047.20.1).
constexpr uint32_t kChangeSettings = 0x80000000u;        // anything under .20.1
constexpr uint32_t kChangeTransport = 0x40000000u;       // .20.1.200
constexpr uint32_t kChangeStorage = 0x20000000u;         // .20.1.300
constexpr uint32_t kChangeScanServer = 0x10000000u;      // .20.1.100.70
constexpr uint32_t kChangeQuarantineDir = 0x08000000u;   // exactly .20.1.100.50.20
constexpr uint32_t kChangeStorageGeneral = 0x04000000u;  // .20.1.300.10.1 or .20.1.300.20.1
constexpr uint32_t kChangeBits = 0xFC000000u;

// What else a changed OID names (never in the mask).
enum PolicyMention : uint32_t {
  kUrgentChange = 1u << 0,
  kRealtimeGeneral = 1u << 1,
  kBackgroundGeneral = 1u << 2,
  kScheduledTable = 1u << 3,
  kCommand = 1u << 4,  // a command variable (below .20.3)
  kStatisticsReset = 1u << 5,
  kOnDemandStart = 1u << 6,
  kOnDemandStop = 1u << 7,
};

inline constexpr velmoran::program::PolicyRow kServicePolicyTable[] = {
    {velmoran::oid::kProductSettings, velmoran::program::Reach::Subtree, kChangeSettings},
    {velmoran::oid::kUrgentSettingsChange, velmoran::program::Reach::Oid, kUrgentChange},
    {velmoran::oid::kQuarantineStoragePath, velmoran::program::Reach::Oid, kChangeQuarantineDir},
    {velmoran::oid::kStoreScanning, velmoran::program::Reach::Subtree, kChangeStorage},
    {velmoran::oid::kRealtimeScanGeneral, velmoran::program::Reach::Subtree, kChangeStorageGeneral | kRealtimeGeneral},
    {velmoran::oid::kBackgroundScanGeneral, velmoran::program::Reach::Subtree,
     kChangeStorageGeneral | kBackgroundGeneral},
    {velmoran::oid::kScheduledTasksTable, velmoran::program::Reach::Oid, kScheduledTable},
    {velmoran::oid::kTransportSettings, velmoran::program::Reach::Subtree, kChangeTransport},
    {velmoran::oid::kScanClientSettings, velmoran::program::Reach::Subtree, kChangeScanServer},
    {velmoran::oid::kProductCommands, velmoran::program::Reach::Subtree, kCommand},
    {velmoran::oid::kResetStart, velmoran::program::Reach::Oid, kStatisticsReset},
    {velmoran::oid::kResetStartEx, velmoran::program::Reach::Oid, kStatisticsReset},
    {velmoran::oid::kOdsStartSignal, velmoran::program::Reach::Oid, kOnDemandStart},
    {velmoran::oid::kOdsExStartSignal, velmoran::program::Reach::Oid, kOnDemandStart},
    {velmoran::oid::kOdsStopSignal, velmoran::program::Reach::Oid, kOnDemandStop},
    {velmoran::oid::kOdsExStopSignal, velmoran::program::Reach::Oid, kOnDemandStop},
};

// Bits collected by the notifications and not yet taken by the control
// thread.
extern std::atomic<uint32_t> g_pendingChangeMask;

struct PolicyChange {
  uint32_t bits = 0;
  bool resetRequested = false;
  bool settingsChanged = false;        // something below .20.1
  bool urgent = false;                 // exactly .20.1.2
  bool quarantineDirChanged = false;   // exactly .20.1.100.50.20
  bool scheduledTableChanged = false;  // exactly .20.1.300.40.10
  bool otherSettingsChanged = false;   // below .20.1 but not the scheduled table
  bool startCommand = false;           // OdsStartSignal or OdsExStartSignal
  bool stopCommand = false;            // .20.3.10.2.1 or .20.3.10.2.3
  // The changed settings and commands: "oid (name)" (the name when the
  // OID-name table has one) joined by ", ".
  std::string list;
};

// The classification of the changed OIDs of one notification, in their
// order (OIDs outside both subtrees count but add nothing).
PolicyChange ClassifyPolicyChange(const std::vector<std::string>& oids);
// The same, with its bits ORed into g_pendingChangeMask and g_theStatistics
// asked for a reset when a reset command changed.
PolicyChange HandlePolicyChange(const std::vector<std::string>& oids);

// The control thread's settings step after a change: g_theSettings->read;
// on success dump and, with kChangeStorageGeneral in the mask, the store
// scanner's registry values (with alert 31); on failure alert 40.
bool ApplySettingsChange(uint32_t mask);
