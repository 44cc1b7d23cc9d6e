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
// Wire form of the two methods on platform/com (wire.h arguments, in order):
//   Int32 flags: kInfoPresent, kRecipientsPresent, kStoragePathPresent,
//         kMetaDataPresent (what is absent is null);
//   Int64 quarantineId, Int32 objType, Int32 reason, String recipients,
//   String storagePath, Blob metaData; no out arguments.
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

#include "platform/com/guid.h"
#include "platform/com/server.h"
#include "platform/types.h"

constexpr plat::com::CLSID CLSID_FQuarantinePlugIn = plat::com::MakeGuid("{95DB5475-31FF-4203-9B72-3DFC804E4088}");
constexpr plat::com::IID IID_IFQuarantinePlugIn = plat::com::MakeGuid("{95DB5475-31FF-4203-9B72-3DFC804E4081}");
// The application of the protection service's classes.
constexpr plat::com::GUID APPID_NVAVMSED = plat::com::MakeGuid("{D803F062-B384-49a9-A2B9-F52503BCB920}");

// The release found no pickup directory.
constexpr HRESULT kNoPickupDirectory = MakeHr(0x80070424u);

enum _qrnObjectType : int32_t { qrnMail = 1, qrnAttachment = 2 };

struct VLT_QUARANTINE_PROCESS_INFO {
  int64_t quarantineId = 0;
  _qrnObjectType objType = qrnMail;
  int32_t reason = 0;
  std::optional<std::string> recipients;  // null: the item's own recipients
  std::optional<std::string> storagePath;
  std::optional<std::vector<uint8_t>> metaData;
};

class IFQuarantinePlugIn {
 public:
  // Slots after those of IDispatch.
  static constexpr uint32_t kSlotVltReleaseQuarantinedItem = 7;
  static constexpr uint32_t kSlotVltReprocessQuarantinedItem = 8;
  static constexpr int32_t kInfoPresent = 1;
  static constexpr int32_t kRecipientsPresent = 2;
  static constexpr int32_t kStoragePathPresent = 4;
  static constexpr int32_t kMetaDataPresent = 8;

  virtual ~IFQuarantinePlugIn() = default;
  virtual HRESULT VltReleaseQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) = 0;
  virtual HRESULT VltReprocessQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) = 0;
};

class FQuarantinePlugIn final : public IFQuarantinePlugIn {
 public:
  HRESULT VltReleaseQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) override;
  HRESULT VltReprocessQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) override;
};

// 0, or the result the quarantine manager records: E_INVALIDARG,
// E_PENDING, 0x80040333 (stored file), 0x80070424 (no pickup directory),
// 0x80070017 (metadata bag), 0x80040331 (not deliverable), E_FAIL, or the
// completion report's failure.
HRESULT RevertQuarantinedObject(uint64_t quarantineId, bool isMail, bool reprocess, const char* storagePath,
                                const char* forwardRecipients, const uint8_t* metaData, uint32_t metaDataLength);

// A new proxy on a new instance of the class (platform/com's activation
// results: RPC_S_SERVER_UNAVAILABLE when nobody serves it).
HRESULT CreateFQuarantinePlugIn(std::shared_ptr<IFQuarantinePlugIn>& out);
std::unique_ptr<plat::com::Stub> MakeIFQuarantinePlugInStub(std::shared_ptr<IFQuarantinePlugIn> object);
// Serves the class from this process until `out` is revoked or destroyed.
HRESULT RegisterFQuarantinePlugInClassObject(std::function<std::shared_ptr<IFQuarantinePlugIn>()> make,
                                             std::unique_ptr<plat::com::ClassServer>& out);
