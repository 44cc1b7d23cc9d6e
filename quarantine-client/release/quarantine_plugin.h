#pragma once
// The quarantine plug-in: the quarantine manager has a quarantined item
// released or reprocessed through IFQuarantinePlugIn, served by the
// protection service (class FQuarantinePlugIn).
//
// RevertQuarantinedObject puts the item back into the mail flow through the
// pickup directory:
// - an attachment becomes a new message (explanation from the
//   returned-quarantine template, then the stored bytes) for its recipients,
//   linked whole into the pickup directory as <stem>.eml; the completion is
//   then reported to the quarantine manager (NotifyVLT);
// - a whole mail becomes two work files in the service directory's "temp"
//   (<stem>: the metadata file; <stem>.MSG: the mail with a new Date) and an
//   internal request <stem>.eml naming them; the transport component that
//   acts on it reports the completion.
// Release and reprocess differ only in the second field of the
// "x-nvavag4mse-vltid" header. On failure no work file is left behind, and
// nothing is submitted without a recipient.
//
// The stored file is read only when it is a regular file below the
// configured quarantine folder (policy QuarantineStoragePath), reached from
// that folder without following a link, owned by root or this service's
// account and with no second name; any other path is refused with
// E_ACCESSDENIED before anything is read, whoever the caller is.
//
// Calls may run on several threads at once; they share only the process's
// caches (pickup share, cluster id, DNS domain, release-mark secret), each
// under its own lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/quarantine/interface/quarantine_plugin.h"
#include "platform/types.h"

// The release found no pickup directory.
constexpr HRESULT kNoPickupDirectory = MakeHr(0x80070424u);

class FQuarantinePlugIn final : public IFQuarantinePlugIn {
 public:
  HRESULT VltReleaseQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) override;
  HRESULT VltReprocessQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) override;
};

// 0, or the result the quarantine manager records: E_INVALIDARG,
// E_PENDING, E_ACCESSDENIED (a stored path the plug-in does not take),
// 0x80040333 (stored file missing or empty), 0x80070424 (no pickup directory),
// 0x80070017 (metadata bag), 0x80040331 (not deliverable), E_FAIL, or the
// completion report's failure.
HRESULT RevertQuarantinedObject(uint64_t quarantineId, bool isMail, bool reprocess, const char* storagePath,
                                const char* forwardRecipients, const uint8_t* metaData, uint32_t metaDataLength);

