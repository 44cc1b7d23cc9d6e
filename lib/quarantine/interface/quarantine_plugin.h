#pragma once
// IFQuarantinePlugIn: the protection service's quarantine plug-in (class
// FQuarantinePlugIn), through which the quarantine manager has an item
// released or reprocessed, with its record VLT_QUARANTINE_PROCESS_INFO; its
// proxy and stub on platform/com. The protection service serves the class;
// the manager activates it.
//
// Wire form of the two methods on platform/com (wire.h arguments, in order):
//   Int32 flags: kInfoPresent, kRecipientsPresent, kStoragePathPresent,
//         kMetaDataPresent (what is absent is null);
//   Int64 quarantineId, Int32 objType, Int32 reason, String recipients,
//   String storagePath, Blob metaData; no out arguments.
//
// Records are plain values owned by the caller. A proxy owns its
// connection, released with the proxy.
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

// A new proxy on a new instance of the class (platform/com's activation
// results: RPC_S_SERVER_UNAVAILABLE when nobody serves it).
HRESULT CreateFQuarantinePlugIn(std::shared_ptr<IFQuarantinePlugIn>& out);
std::unique_ptr<plat::com::Stub> MakeIFQuarantinePlugInStub(std::shared_ptr<IFQuarantinePlugIn> object);
// Serves the class from this process until `out` is revoked or destroyed.
HRESULT RegisterFQuarantinePlugInClassObject(std::function<std::shared_ptr<IFQuarantinePlugIn>()> make,
                                             std::unique_ptr<plat::com::ClassServer>& out);
