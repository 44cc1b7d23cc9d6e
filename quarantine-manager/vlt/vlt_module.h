#pragma once
// The quarantine manager's process, vlt: its hooks for the program frame
// (foundation/program/program_frame.h). The frame parses nothing of its own
// here: the command line (registration words, console mode) is vlt's; the
// frame starts the program's parts in their order, vlt serves
// FQuarantineManager on platform/com only once all of them are up, the
// agent's policy changes reach the running parts, and the frame stops the
// parts in reverse.
//
// Command line (a word may start with "/" or "-"; words compare without
// regard to case):
//   RegServer    registers the application (AppID), the class and the
//                callers the class admits; removes an installed service
//                but keeps its Parameters key (the database connection)
//   UnregServer  removes the registrations and the service
//   Service      registers as RegServer does, marks the application as a
//                service (LocalService) and installs the service, with the
//                Parameters key it had
//   -a           runs in the foreground (console mode) until SIGINT or
//                SIGTERM, whatever is registered
//   anything else runs as the service when the application is marked so,
//                else as a plain local server in the foreground; without
//                the application's key the run ends with its registry error
//
// Start-up starts the program's parts in the order its main lists them
// (vlt_parts.h), each only after the earlier ones; a failed start ends it
// (the part traced and raised alert 25), and what came up stays up until
// the process ends. Then alert 10. Shutdown stops serving and stops the
// parts in reverse. As the service it writes the event-log entries "Service
// started" once start-up succeeded, "Service stopped" when the run ends, and
// "Bad service request" for a service control it does not know.
//
// Threads: start-up and shutdown run on the main thread (the service's main
// in service mode); the agent's message pump runs NvmaCallback and
// OnPolicyChanged, which hands the notification to the running parts (the
// settings part reacts: ReactToPolicyChange); they touch only the settings
// (own lock) and set events. One run at a time per process.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/policy/scan_server_oids.h"
#include "foundation/program/policy_table.h"
#include "foundation/program/program_frame.h"
#include "foundation/program/program_parts.h"
#include "lib/quarantine/common/vlt_oids.h"
#include "platform/com/server.h"
#include "platform/types.h"
#include "standins/agent/nvma.h"

namespace vlt {

class VersionRecordPart;

// The version vlt answers the agent's NVMAM_GET_VERSION with.
constexpr uint16_t kVltAgentVersion = 0x0114;
constexpr const char* kVltDebugKey = "SOFTWARE\\Quillet\\Norvane\\Quarantine Manager\\Debug";
constexpr const char* kVltTraceKey = "SOFTWARE\\Quillet\\Norvane\\Quarantine Manager\\Debug\\vlt";
constexpr const char* kVltTraceLog = "vlt.log";
// The application key's name and the program's registration name.
constexpr const char* kVltProgramName = "vlt";
constexpr const char* kVltExeName = "vlt.EXE";
constexpr const char* kLocalServiceValue = "LocalService";
// Where the protection service's account is recorded (its service record,
// the newer name first).
constexpr const char* kProtectionServiceKeys[] = {"SYSTEM\\CurrentControlSet\\Services\\nvavmsed",
                                                  "SYSTEM\\CurrentControlSet\\Services\\nvavag4mse"};
constexpr size_t kMaxAccountChars = 288;
constexpr size_t kMaxStartAlertChars = 1024;
constexpr size_t kMaxPolicyAlertOidChars = 255;
constexpr size_t kMaxPolicyAlertTextBytes = 250;
constexpr uint32_t kExitWatcherStopMs = 5000;
constexpr uint32_t kStopPollMs = 200;
// The wait hint of the service's start and stop reports.
constexpr uint32_t kServiceWaitHintMs = 30000;
// The quarantine database a fresh installation uses: the embedded server's
// own folder, the default name, no password.
constexpr const char* kDefaultServerAddress = "(local)";
constexpr const char* kDefaultUserName = "vlt";
constexpr const char* kDefaultProvider = "SQLOLEDB";

// What one changed policy variable asks for.
enum PolicyChangeFlag : uint32_t {
  kChangeCleanupRequested = 0x1,
  kChangeQuarantineDir = 0x2,
  kChangeLogDir = 0x4,
  kChangeLogRotation = 0x8,
  kChangeThresholds = 0x10,
  kChangeRetention = 0x20,
  kChangeUnsafeTimeout = 0x40,
  kChangeSampleSubmitTimeout = 0x80,
  kChangeSettings = 0x100,  // the settings are read again
};
// The policy table (foundation/program/policy_table.h): what each changed
// OID asks for; every row has the settings read again.
inline constexpr velmoran::program::PolicyRow kPolicyTable[] = {
    {oid::kCleanupStart, velmoran::program::Reach::Oid, kChangeCleanupRequested | kChangeSettings},
    {oid::kCleanupStartEx, velmoran::program::Reach::Oid, kChangeCleanupRequested | kChangeSettings},
    {velmoran::oid::kQuarantineStoragePath, velmoran::program::Reach::Oid, kChangeQuarantineDir | kChangeSettings},
    {velmoran::oid::kQuarantineLogDirectory, velmoran::program::Reach::Oid, kChangeLogDir | kChangeSettings},
    {oid::kQuarantineLogRotateInterval, velmoran::program::Reach::Oid, kChangeLogRotation | kChangeSettings},
    {velmoran::oid::kQuarantineSizeThreshold, velmoran::program::Reach::Oid, kChangeThresholds | kChangeSettings},
    {velmoran::oid::kQuarantinedItemsThreshold, velmoran::program::Reach::Oid, kChangeThresholds | kChangeSettings},
    {velmoran::oid::kNotifyWhenQuarantineThresholdIsReached, velmoran::program::Reach::Oid,
     kChangeThresholds | kChangeSettings},
    {oid::kGlobalRetentionPeriod, velmoran::program::Reach::Oid, kChangeRetention | kChangeSettings},
    {oid::kGlobalCleanupInterval, velmoran::program::Reach::Oid, kChangeRetention | kChangeSettings},
    // The exceptions table itself; a cell below it has the settings read only.
    {oid::kQuarantineCleanupExceptionsTable, velmoran::program::Reach::Oid, kChangeRetention | kChangeSettings},
    {velmoran::oid::kAutomaticallyProcessUnsafeMessages, velmoran::program::Reach::Oid,
     kChangeUnsafeTimeout | kChangeSettings},
    {velmoran::oid::kUseProxyServer, velmoran::program::Reach::Oid, kChangeSettings},
    {velmoran::oid::kProxyServerAddress, velmoran::program::Reach::Oid, kChangeSettings},
    {velmoran::oid::kProxyServerPort, velmoran::program::Reach::Oid, kChangeSettings},
    {velmoran::oid::kProxyAuthentication, velmoran::program::Reach::Oid, kChangeSettings},
    {velmoran::oid::kProxyUserName, velmoran::program::Reach::Oid, kChangeSettings},
    {velmoran::oid::kProxyUserDomain, velmoran::program::Reach::Oid, kChangeSettings},
    {velmoran::oid::kProxyUserPassword, velmoran::program::Reach::Oid, kChangeSettings},
    {oid::kSampleSubmissionResendInterval, velmoran::program::Reach::Oid, kChangeSampleSubmitTimeout | kChangeSettings},
    {velmoran::oid::kProductSettings, velmoran::program::Reach::Below, kChangeSettings},
};
// Acts on the flags of one notification: reads the settings again and, only
// when that worked, sets the events the flags name. True when it read.
bool ApplyPolicyChange(uint32_t flags, const std::string& changeList);
// The reaction to the changed OIDs of one notification: their flags together
// (tracing "The settings have been changed..." for the first OID that asks
// only for a re-read), applied once.
void ReactToPolicyChange(const std::vector<std::string>& oids);

// How the command line asks the program to run.
enum class VltCommand { Run, Console, RegServer, UnregServer, Service };
VltCommand ParseVltCommandLine(const std::vector<std::string_view>& words);

// What a run of the module takes: the program's parts in start-up order,
// and the version record among them, whose ProductName the started alert
// names.
struct VltProgram {
  velmoran::program::PartList& parts;
  const VersionRecordPart& version;
};

// The agent's side of the module and the stop of its run.
class CvltModule {
 public:
  // Ends the run's message loop within kStopPollMs (a stop control, a
  // signal; safe from any thread at any time).
  static void RequestStop();
  static bool LoadCommonLibraries();
  static NVMASTATUS NvmaCallback(HNVMAMSG msg);
  // Hands the notification to the running parts.
  static void OnPolicyChanged(HNVMAMSG msg);
};

// The registration steps (true on success) and SetCOMSecurity, which admits
// the protection service's account as a caller.
bool RegisterVltServer(const std::string& programPath, bool asService);
bool UnregisterVltServer();
void SetCOMSecurity();
// One run of the module through the frame's life: as the service, with its
// status reports and its event-log entries (vlt_event_log.h), or in the
// foreground; the exit code.
int RunModule(bool service, const VltProgram& program);
// The service's other controls (the frame ends the run on stop and
// shutdown): one it does not know writes "Bad service request" to the event
// log.
void OnServiceControl(DWORD control);
// The program's hooks for the frame; `version` is the version record among
// the parts.
velmoran::program::FrameHooks VltHooks(const VersionRecordPart& version);

}  // namespace vlt
