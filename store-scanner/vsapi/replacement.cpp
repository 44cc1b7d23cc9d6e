#include "store-scanner/vsapi/replacement.h"

#include <memory>

#include "foundation/alerts/alerts.h"
#include "foundation/text/loaded_texts.h"
#include "foundation/trace/trace.h"
#include "platform/modules/resource.h"
#include "lib/templates/warning_message.h"
#include "scan-client/manager/alerts.h"
#include "store-scanner/oletemplate/ole_package.h"
#include "store-scanner/vsapi/alerts.h"
#include "store-scanner/vsapi/item_props.h"
#include "store-scanner/vsapi/library.h"
#include "store-scanner/vsapi/texts.h"

namespace velmoran::storescan {
namespace {

constexpr const char* kReplacementModule = "evsi";

unsigned ReplacementHex(HRESULT hr) { return static_cast<unsigned>(hr); }

vsapi::IVirusScanItem* ItemOf(const EVSI2_ScanReq& request) {
  return request.item() != nullptr ? request.item()->item : nullptr;
}

void SetText(vsapi::IVirusScanItem* item, uint32_t tag, const std::string& text, const char* what) {
  vsapi::SPropValue value;
  value.ulPropTag = tag;
  value.lpsz = text.c_str();
  HRESULT hr = item->SetProp(value);
  if (FAILED(hr))
    NVTRACE(kReplacementModule, TRACE_ERROR, 1, "pContextIF->SetProp(%s) Failed : 0x%08X\n", what, ReplacementHex(hr));
}

// The item without its content, or null (traced).
vsapi::IVirusScanItem* NewContent(const EVSI2_ScanReq& request) {
  vsapi::IVirusScanItem* item = ItemOf(request);
  if (item == nullptr) {
    NVTRACE(kReplacementModule, TRACE_ERROR, 1, "pContextIF is NULL\n");
    return nullptr;
  }
  HRESULT hr = item->NewStream();
  if (FAILED(hr)) {
    NVTRACE(kReplacementModule, TRACE_ERROR, 1, "pContextIF->NewStream() Failed : 0x%08X\n", ReplacementHex(hr));
    return nullptr;
  }
  return item;
}

}  // namespace

CTemplateEntry ReplacementTemplate(const EVSI2_ScanReq& request) {
  const RequestSettings* settings = request.settings();
  if (settings == nullptr) return CTemplateEntry();
  if (request.scanResult() == scanclient::result::kGrayware) {
    const CSettings::StorageGraywareScanningSettings* gray = settings->gray.get();
    return gray != nullptr ? gray->m_Replacement : CTemplateEntry();
  }
  return settings->replacement;
}

std::string MakeReplacementText(const EVSI2_ScanReq& request, const CTemplateEntry& entry) {
  auto info = std::make_unique<WarningMessageInfo>();
  const std::string name = request.objectName();
  const std::string detection = request.detectionName();
  const std::string action = NvLocalisedText(kTextActionBlocked);
  const std::string id = request.quarantineId();
  const std::string server = request.serverText();
  info->set(name.c_str(), detection.c_str(), action.c_str(), id.c_str(),
            request.item() != nullptr ? request.item()->contentLength : 0, server.c_str(), request.messageType());
  WarningMessageInfoList list;
  list.add(std::move(info));
  std::string text = entry.m_body;
  const std::string sender = request.sender(), recipients = request.recipients(), subject = request.subject();
  MakeWarningMessage(text, list, 0, sender.c_str(), recipients.c_str(), subject.c_str());
  return text;
}

bool ReplaceAttachmentByText(EVSI2_ScanReq& request) {
  vsapi::IVirusScanItem* item = NewContent(request);
  if (item == nullptr) return false;
  const CTemplateEntry entry = ReplacementTemplate(request);
  SetText(item, VIRSCAN_PROPTAG_ATTACH_FILENAME, entry.m_subject, "ATTACH_FILENAME");
  SetText(item, VIRSCAN_PROPTAG_DISPLAY_NAME, entry.m_subject, "DISPLAY_NAME");
  SetText(item, VIRSCAN_PROPTAG_CONTENT_TYPE, kReplacementContentType, "CONTENT_TYPE");
  const std::string text = MakeReplacementText(request, entry);
  uint32_t written = 0;
  HRESULT hr = item->WriteStream(0, text.data(), static_cast<uint32_t>(text.size()), &written);
  return SUCCEEDED(hr) && written == text.size();
}

std::optional<std::vector<uint8_t>> LoadCustomResource(plat::mod::HMODULE module, const char* name, const char* type) {
  if (name == nullptr || type == nullptr) return std::nullopt;
  return plat::mod::FindModuleResource(module, type, name, kOleTemplateLanguage);
}

bool ReplaceOLEByText(EVSI2_ScanReq& request) {
  vsapi::IVirusScanItem* item = NewContent(request);
  if (item == nullptr) return false;
  const CTemplateEntry entry = ReplacementTemplate(request);
  const std::string text = MakeReplacementText(request, entry);
  std::string objectName = entry.m_subject;
  if (objectName.size() > kMaxOleObjectName) objectName.resize(kMaxOleObjectName);
  std::optional<std::vector<uint8_t>> block =
      LoadCustomResource(Library().module(), kOleTemplateResource, kOleTemplateResource);
  if (!block) {
    NVTRACE(kReplacementModule, TRACE_ERROR, 1, "LoadCustomResource() Failed : %d\n",
            static_cast<int>(ERROR_FILE_NOT_FOUND));
    return false;
  }
  std::unique_ptr<cfb::Storage> storage;
  HRESULT hr = cfb::Storage::OpenOnBlock(*block, storage);
  if (FAILED(hr)) {
    NVTRACE(kReplacementModule, TRACE_ERROR, 1, "StgOpenStorageOnILockBytes() Failed : 0x%08X\n", ReplacementHex(hr));
    return false;
  }
  hr = Replace_Ole10Native_Stream(storage.get(), text.c_str(), objectName.c_str());
  if (FAILED(hr)) {
    NVTRACE(kReplacementModule, TRACE_ERROR, 1, "Replace_Ole10Native_Stream() Failed : 0x%08X\n", ReplacementHex(hr));
    return false;
  }
  uint32_t written = 0;
  hr = item->WriteStream(0, block->data(), static_cast<uint32_t>(block->size()), &written);
  if (FAILED(hr) || written != block->size()) {
    NVTRACE(kReplacementModule, TRACE_ERROR, 1, "pContextIF->WriteStream() Failed : %d\n", static_cast<int>(hr));
    return false;
  }
  NVTRACE(kReplacementModule, TRACE_INFO, 3, "Success...\n");
  return true;
}

HRESULT Replace_Ole10Native_Stream(cfb::Storage* storage, const char* text, const char* objectName) {
  if (storage == nullptr || text == nullptr) return E_INVALIDARG;
  const std::string name = objectName != nullptr ? objectName : "";
  std::unique_ptr<cfb::Stream> stream;
  HRESULT hr = storage->OpenStream(kOle10NativeStream, stream);
  if (FAILED(hr)) {
    NVTRACE(kReplacementModule, TRACE_ERROR, 1, "pStorage->OpenStream(Ole10Native)  Failed : 0x%08X\n",
            ReplacementHex(hr));
    return hr;
  }
  const std::string_view data(text);
  // The header is built at the size the name needs.
  const std::vector<uint8_t> header = Ole10NativeHeader(name, name, name, static_cast<uint32_t>(data.size()));
  if (header.size() != 3 * (name.size() + 1) + 18) {
    NVTRACE(kReplacementModule, TRACE_ERROR, 1, "CHECK HEADER FILLING!!!\n");
    return E_FAIL;
  }
  hr = stream->SetSize(header.size() + data.size() + 2);
  if (FAILED(hr))
    NVTRACE(kReplacementModule, TRACE_ERROR, 1, "pStream->SetSize()  Failed : 0x%08X\n", ReplacementHex(hr));
  if (SUCCEEDED(hr)) hr = stream->Seek(0);
  const uint8_t trailer[2] = {0, 0};
  const struct {
    const void* bytes;
    size_t size;
  } pieces[] = {{header.data(), header.size()}, {data.data(), data.size()}, {trailer, sizeof trailer}};
  for (const auto& piece : pieces) {
    if (FAILED(hr)) break;
    uint32_t written = 0;
    hr = stream->Write(piece.bytes, static_cast<uint32_t>(piece.size), &written);
    if (FAILED(hr) || written != piece.size) {
      NVTRACE(kReplacementModule, TRACE_ERROR, 1, "pStream->Write()  Failed : 0x%08X\n", ReplacementHex(hr));
      return FAILED(hr) ? hr : E_FAIL;
    }
  }
  if (FAILED(hr)) return hr;
  hr = stream->Commit();
  if (FAILED(hr))
    NVTRACE(kReplacementModule, TRACE_ERROR, 1, "pStream->Commit()  Failed : 0x%08X\n", ReplacementHex(hr));
  return hr;
}

void ReportInfection(EVSI2_ScanReq& request, const char* virusName) {
  const std::string detail = virusName != nullptr ? virusName : "";
  const std::string infection = NvLocalisedText(kTextScanFailed) + " ('" + detail + "')";
  request.Quarantine(-1, infection.c_str(), nullptr);
  const uint32_t length = request.item() != nullptr ? request.item()->contentLength : 0;
  const std::string size = length == 0 ? NvLocalisedText(kTextUnknown) : std::to_string(length);
  report_event(scanclient::kAlertObjectScanFailed, request.sender(), request.recipients(), request.subject(),
               request.location(), request.objectName(), size, NvLocalisedText(kTextActionBlocked),
               request.quarantineId(), detail);
}

}  // namespace velmoran::storescan
