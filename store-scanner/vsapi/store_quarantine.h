#pragma once
// The quarantine of a store object once the scan request decided to keep it
// (EVSI2_ScanReq::Quarantine): its description and the SMTP address lists
// of its message, its content copied to a work file in the quarantine
// client's working directory, and the commit to the quarantine manager
// (spooled by the client when the manager is down).
//
// Address lists come from the item as "[type:address]" entries and go to
// the quarantine as "<smtp:address>" entries separated by one blank: SMTP
// entries as they came, EX entries resolved through the protection
// service's recipient storage (made at most once per quarantine), anything
// else, anything unresolved, and any entry holding '<', '>' or a control
// character left out.
//
// Runs on the store thread that scans the object; the work file exists only
// during QuarantineEVSIAttachment unless the client keeps it for a spooled
// request, and has no name until its copy is complete (where the file
// system allows), so a killed process leaves no partial copy. Texts are
// UTF-8.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/types.h"
#include "lib/directory/recip_storage.h"
#include "standins/exchange/infostore/vsapi.h"

namespace velmoran::storescan {

class EVSI2_ScanReq;

constexpr uint32_t kQuarantineCopyPiece = 8192;
constexpr HRESULT kNoWorkingDirectory = MakeHr(0x8007010Bu);

// The six texts commitAttachment takes, in its order.
struct AttachmentDescription {
  std::string objectName, sender, recipients, subject, mailbox, parentFolder;
};

// Converts `list` in place and returns it.
std::string& EVSI25AddressListToVLT(std::string& list, std::unique_ptr<directory::INVRecipStorage>& storage,
                                    bool& tried);

// Copies the item's stream to a work file and commits it; `quarantineId`
// is the id in decimal or localised text 1003 when spooled, `size` the
// bytes copied. E_INVALIDARG without an item or description, E_OUTOFMEMORY
// without a quarantine client or bag, kNoWorkingDirectory, a file or read
// failure (the work file then removed), E_FAIL for an exception, or the
// commit's failure.
HRESULT QuarantineEVSIAttachment(vsapi::IVirusScanItem* item, const AttachmentDescription* description,
                                 int reasonIndex, const std::string& reasonDetails, std::string& quarantineId,
                                 uint32_t& size);

// The protection service's recipient storage as the quarantine client's
// address resolution reaches it from this process (a proxy per object);
// the factory directory::SetRecipStorageFactory takes.
HRESULT CreateServiceRecipStorage(std::unique_ptr<directory::INVRecipStorage>& out);

// Steps after the decision: the description and address lists of the
// request, then QuarantineEVSIAttachment (a failure is traced only).
void QuarantineStoreObject(EVSI2_ScanReq& request, int reasonIndex);

}  // namespace velmoran::storescan
