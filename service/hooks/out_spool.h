#pragma once
// Release and reprocess through the SMTP sink: only the sink can put a
// message back into the mail flow, so the hook layer service writes each
// request as a file into VLT_Out of the quarantine working directory
// (quarantine-client/spool_request.h: "NVAVMSE<id>.VLT", created only when
// new, the folder owner-only) and its "VLT_OUT_MANAGER" thread sends one
// stamped internal request mail (quarantine-client/mark/internal_request.h)
// through the pickup folder, which tells the sink to carry them out.
//
// The sender waits for a burst of requests to end (kQuietMs without a new
// one) and sends once; a failed send is retried after kRetryMs while
// request files remain. Nothing is sent before the worker has started and
// the sink is registered; the plug-in answers E_PENDING until then.
//
// The mail goes from and to the administrator's address of the settings,
// taken only when it is one plain address (no blanks, controls or line
// breaks); otherwise nothing is sent and the trace says why.
//
// Threads: plug-in calls run on the COM threads and may overlap (each
// request is its own file); the sender thread only lists the folder. All
// waits run on the platform clock. The hooks object handed to the thread
// must outlive it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/sync/safe_thread.h"
#include "lib/quarantine/interface/quarantine_plugin.h"
#include "platform/types.h"

namespace velmoran::hooks {

inline constexpr char kOutSpoolThreadName[] = "VLT_OUT_MANAGER";
inline constexpr DWORD kOutSpoolFirstWaitMs = 60000;
inline constexpr DWORD kOutSpoolIdleWaitMs = 60000;
inline constexpr DWORD kQuietMs = 6000;
inline constexpr DWORD kRetryMs = 900000;
inline constexpr DWORD kOutSpoolStopMs = 3000;
inline constexpr HRESULT kQuarantinedFileMissing = HResultFromWin32(ERROR_FILE_NOT_FOUND);  // 0x80070002

// The sender's wake-up while its thread runs (null otherwise).
extern std::atomic<HANDLE> g_hVltOutEvent;

// Writes the request file and wakes the sender: 0 (also when a request for
// the item waits already), E_INVALIDARG, kQuarantinedFileMissing (nothing
// written), kBadMetadataBag (a bag that is not a mail or attachment one, or
// larger than a request may hold), 0x8007010B without a working directory
// (E_ACCESSDENIED when it is open to other accounts), E_PENDING
// without the quarantine client, or the write's failure.
HRESULT MakeRequestToRevertQuarantinedObject(uint64_t quarantineId, bool reprocess, const char* storagePath,
                                             const char* forwardRecipients, const uint8_t* metaData,
                                             uint32_t metaDataLength);

// The quarantine plug-in of the hook layer service.
class FHookQuarantinePlugIn final : public IFQuarantinePlugIn {
 public:
  HRESULT VltReleaseQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) override;
  HRESULT VltReprocessQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) override;
};

// The DNS domain of this computer, cached once known; "X" when it cannot be
// read (an empty one is asked again next time).
std::string GetDnsDomainName();

// Builds and sends one internal request mail through the pickup folder:
// the send's result, E_INVALIDARG for an administrator address not taken,
// E_FAIL when the stamp cannot be made.
HRESULT sendSMTPReprocessRequest();
// The same from and to `adminAddress`.
HRESULT SendInternalRequestMail(const std::string& adminAddress);

// What the sender thread reaches; a null member takes the default.
struct OutSpoolHooks {
  // The quarantine client's working directory; false without one.
  std::function<bool(std::string& directory)> workingDirectory;
  // Null: sendSMTPReprocessRequest.
  std::function<HRESULT()> send;
};

// The "VLT_OUT_MANAGER" thread body; parameter an OutSpoolHooks* (may be
// null). E_INVALIDARG without a start record or stop event, else 0.
DWORD VltOutManagerThread(SafeThreadStartInfo* info);

}  // namespace velmoran::hooks
