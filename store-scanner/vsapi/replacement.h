#pragma once
// What replaces an infected store object: an attachment becomes a plain-text
// attachment holding the expanded warning template (named by the template's
// file name), an embedded OLE object becomes an OLE package object (the
// library's "OLETEMPLATE" resource with its Ole10Native stream rewritten to
// carry the warning). ReportInfection quarantines an object the scan client
// could not scan (its error policy said "quarantine") and raises alert 125.
//
// The warning template is the grayware one for scan result 6, else the
// replacement one, of the request's mode (RequestSettings). Everything runs
// on the store thread of the request; the resource is read from the
// library's file at each use. Texts are UTF-8; the object name in the
// package is the template's file name cut to kMaxOleObjectName bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/settings/entries.h"
#include "mime/cfb/compound_file.h"
#include "platform/modules/module.h"
#include "platform/types.h"
#include "store-scanner/vsapi/scan_request.h"

namespace velmoran::storescan {

constexpr size_t kMaxOleObjectName = 256;
constexpr const char kReplacementContentType[] = "text/plain";
constexpr uint32_t VIRSCAN_PROPTAG_DISPLAY_NAME = 0x3001001F;

// The warning template of the request.
CTemplateEntry ReplacementTemplate(const EVSI2_ScanReq& request);
// The expanded warning text of the request.
std::string MakeReplacementText(const EVSI2_ScanReq& request, const CTemplateEntry& entry);

bool ReplaceAttachmentByText(EVSI2_ScanReq& request);
bool ReplaceOLEByText(EVSI2_ScanReq& request);
// Rewrites the package's "\1Ole10Native" stream with the text as its data
// and the object name as label and paths, and commits the storage.
HRESULT Replace_Ole10Native_Stream(cfb::Storage* storage, const char* text, const char* objectName);
// A copy of the module's resource; nothing when it has none.
std::optional<std::vector<uint8_t>> LoadCustomResource(plat::mod::HMODULE module, const char* name, const char* type);

void ReportInfection(EVSI2_ScanReq& request, const char* virusName);

}  // namespace velmoran::storescan
