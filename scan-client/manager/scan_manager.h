#pragma once
// The scan manager: the scan client as scanners see it. One process-wide
// manager (NVcipMate) owns the scan channel library's start, the server list
// and its current interaction, a thread that connects it, the library's
// event callback with the reports it raises, and what becomes of failed
// scans: up to three attempts, a change to a new server list in the middle
// of a scan, and the administrator's action per kind of scan error.
//
// Statuses are HRESULT-style: a code n of the channel library comes back as
// 0x80F00000 + n. A scan that could not be completed is never reported clean:
// until an error-action table has been set, and for an action value that is
// not known, it fails with NVCIP_S_SCAN_FAILED; the pass-through action
// reports S_FALSE with the result result::kPassedUnscanned and keeps the error
// text, so a caller can tell an object let through unscanned from a clean one.
//
// Threads: any number of threads may scan at once; the manager thread and
// the channel library's threads run beside them. The current interaction is
// swapped under the manager's lock; reference counts and counters are atomic.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/settings/scan_server_port.h"
#include "platform/kobj/kobj.h"
#include "platform/types.h"
#include "scan-client/channel/nvcipc.h"
#include "scan-client/manager/sm_context.h"

namespace velmoran::scanclient {

constexpr HRESULT NvcipStatus(int32_t code) { return MakeHr(0x80F00000u + static_cast<uint32_t>(code)); }
constexpr bool IsNvcipStatus(HRESULT hr) { return (static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80F00000u; }
constexpr int32_t NvcipCode(HRESULT hr) { return static_cast<int32_t>(static_cast<uint32_t>(hr) & 0xFFFFu); }

constexpr int32_t kScanFailedCode = 77;
constexpr HRESULT NVCIP_S_SCAN_FAILED = NvcipStatus(kScanFailedCode);  // 0x80F0004D
constexpr HRESULT NVCIP_S_NOT_CONNECTED = NvcipStatus(8);             // 0x80F00008
constexpr HRESULT NVCIP_S_NOT_INITIALIZED = NvcipStatus(5);           // 0x80F00005
constexpr HRESULT NVCIP_S_NOT_VALID_CLIENT = NvcipStatus(16);         // 0x80F00010
constexpr HRESULT NVCIP_S_SHUTTING_DOWN = MakeHr(0x8007045Bu);

// A scan that ended because no server could be reached or the connection
// broke (the server stopped or died mid-scan, nothing or nonsense came
// back), or because the client found no room to hand the object over (no
// section or spool file could be made: a full file system): says nothing
// about the object, so the caller may try again later.
constexpr bool IsTryLaterFailure(HRESULT hr) {
  if (hr == NVCIP_S_NOT_CONNECTED) return true;
  if (!IsNvcipStatus(hr)) return false;
  switch (NvcipCode(hr)) {
    case nvcipc::NVCIP_E_CONNECT:
    case nvcipc::NVCIP_E_SEND:
    case nvcipc::NVCIP_E_RECEIVE:
    case nvcipc::NVCIP_E_INVALID_RESPONSE:
    case nvcipc::NVCIP_E_ABORTED:
    case nvcipc::NVCIP_E_DROPPED:
    case nvcipc::NVCIP_E_NO_SERVER:
    case nvcipc::NVCIP_E_FILE_OPEN: return true;
    default: return false;
  }
}

// The message version the client asks the library for, and the lowest it
// accepts.
constexpr uint16_t kRequestedVersion = 0x0107;
constexpr uint16_t kLowestAcceptedVersion = 0x0103;
// Time limit of one result when the connection time-out is 0 (seconds).
constexpr uint32_t kDefaultResultTimeLimitSec = 1800;
constexpr const char* kDefaultServers = kDefaultScanServerAddress;
constexpr const char* kDefaultService = kDefaultScanServerService;
// Up to this many attempts per scan.
constexpr int kScanAttempts = 3;
// Waits of the manager (milliseconds).
constexpr uint32_t kFirstAttemptWaitMs = 900000;
constexpr uint32_t kManagerWakeMs = 60000;
constexpr uint32_t kSystemStartedMs = 600000;
constexpr uint32_t kNoServerReportMs = 1800000;
constexpr uint32_t kManagerStopMs = 5000;
// Pause of a scan whose result did not come within the time limit.
constexpr uint32_t kTimeoutPauseMs = 120000;
// The scan server's service, whose state tells whether the machine has
// started.
constexpr const char* kScanServerService = "Norvane Anti-Virus Server Daemon";

// Kinds of scan errors (indexes of the action table).
enum SrcErrorIndex : int {
  kSrcErrorScanFailed = 0,
  kSrcErrorTimeout = 1,
  kSrcErrorEngineMalfunction = 2,
  kSrcErrorNoEngines = 3,
  kSrcErrorDecoding = 4,
  kSrcErrorOther = 5,
};
// Actions.
constexpr int32_t kActionPassThrough = 0;
constexpr int32_t kActionRepeatScanning = 1;
constexpr int32_t kActionQuarantine = 2;
// Not set yet: the scan fails (fail-closed).
constexpr int32_t kActionUnset = -1;
// The table before the administrator's arrives: a failed scan, a time-out or
// another error is never let through.
constexpr std::array<int32_t, 6> kInitialSrcErrorActions = {kActionUnset,          kActionUnset,
                                                             kActionRepeatScanning, kActionRepeatScanning,
                                                             kActionQuarantine,     kActionUnset};

// Kinds of reports to the report callback.
enum ReportKind : int {
  kReportConnected = 1,
  kReportConnectFailed = 2,
  kReportSwitched = 3,
  kReportNoServer = 4,
  kReportScanError = 5,
};
using ReportCallback = void (*)(int kind, uint32_t code, const char* server, const char* second);
// Called on the client's threads when a scan server reports that its scan
// context changed (new signatures or settings).
using ContextChangedCallback = void (*)(const char* server);

struct ZBSM_INIT_PARAMS {
  uint16_t clientType = 0;
  const char* servers = nullptr;
  const char* defaultService = nullptr;
  uint32_t connectionTimeoutSec = 0;
  uint32_t reconnectIntervalSec = 0;
  bool directMode = false;
  uint32_t loadSharingMethod = 0;
  uint64_t sharedMemoryDataSize = 0;  // bytes
  const char* tempDirectory = nullptr;
  ReportCallback reportCallback = nullptr;
  ContextChangedCallback contextChanged = nullptr;
};

HRESULT zbsm_Init(const ZBSM_INIT_PARAMS* params);
HRESULT zbsm_Servers(const char* servers, const char* defaultService, bool mandatoryReset);
HRESULT zbsm_Params(uint32_t connectionTimeoutSec, uint32_t reconnectIntervalSec, bool directMode,
                    uint32_t loadSharingMethod, uint64_t sharedMemoryDataSize, const char* tempDirectory);
HRESULT zbsm_ScanContent(SM_CONTEXT_IF* context, HANDLE stopEvent, int32_t* result, std::string* text);
// The same with a caller's buffer: at most size - 1 characters of the text.
HRESULT zbsm_ScanContent(SM_CONTEXT_IF* context, HANDLE stopEvent, int32_t* result, char* text, uint32_t size);
uint32_t zbsm_ActiveClnts(HANDLE stopEvent);
void zbsm_Destroy();

void SetSrcErrorActionTable(const std::array<int32_t, 6>& actions);
std::array<int32_t, 6> GetSrcErrorActionTable();
// 0 to 4 for the texts of the known scan errors (without regard to case),
// -1 for any other.
int GetSrcErrorIndex(const char* text);
// What a scan that failed for good becomes, by the action for that kind of
// error (index -1 takes the "other" row).
HRESULT SrcErrorPostprocessing(int index, int32_t* result, std::string* text);
// Keeps a usable temporary directory: the given one when it is a directory,
// else the previous good one, else the system's, else empty.
void CheckTempDirectory(std::string& directory);

// The message versions the library reported (0 before zbsm_Init).
uint16_t AppliedVersion();
// Time limit of one result in seconds.
uint32_t ResultTimeLimitSec();

namespace test {
// Counters of the current interaction (files processed, kilobytes,
// sent, received, scanned, infected, disinfected, failed); zeros without one.
std::array<uint32_t, 8> Counters();
// The generation of the current interaction.
int32_t Generation();
}  // namespace test

}  // namespace velmoran::scanclient
