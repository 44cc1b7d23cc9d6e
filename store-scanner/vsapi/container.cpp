#include "store-scanner/vsapi/container.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "mime/media_type.h"
#include "mime/ops/message_ops.h"
#include "mime/uuencode.h"
#include "platform/text.h"
#include "store-scanner/vsapi/item_props.h"

namespace velmoran::storescan {

bool IsContainerType(const char* contentType) {
  if (contentType == nullptr) return false;
  const std::string_view type(contentType);
  // A message (a partial one, one by another name) is read as the mail, or
  // the piece of one, it holds.
  return (type.size() > 10 && plat::IEquals(type.substr(0, 10), "multipart/")) || mime::CarriesWholeMail(type);
}

bool MayHoldEncodedFiles(vsapi::IVirusScanItem* item, bool body, const char* contentType) {
  const std::string_view type(contentType != nullptr ? contentType : "");
  if (body || mime::IsTextMediaType(type) || plat::IEquals(type, "application/mac-binhex40")) return true;
  char head[512];
  uint32_t read = 0;
  if (item == nullptr || FAILED(item->ReadStream(0, head, sizeof head, &read))) return false;
  return mime::StartsAsBinHex(mime::CMfcString(head, std::min<uint32_t>(read, sizeof head)));
}

bool MayHoldMails(vsapi::IVirusScanItem* item, const char* contentType) {
  if (item == nullptr || mime::IsTextMediaType(contentType != nullptr ? contentType : "")) return false;
  // A SignedData's type comes within its first bytes: SEQUENCE, a length of
  // at most five octets, then the object identifier.
  static constexpr char kSignedDataOid[] = "\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02";
  char head[32];
  uint32_t read = 0;
  if (FAILED(item->ReadStream(0, head, sizeof head, &read))) return false;
  const std::string_view bytes(head, std::min<uint32_t>(read, sizeof head));
  return bytes.starts_with("From ") ||
         (bytes.starts_with("\x30") &&
          bytes.substr(0, 18).find(std::string_view(kSignedDataOid, 11)) != std::string_view::npos);
}

bool ReadWholeItem(vsapi::IVirusScanItem* item, std::string& out) {
  out.clear();
  if (item == nullptr) return false;
  char chunk[65536];
  for (;;) {
    uint32_t read = 0;
    if (FAILED(item->ReadStream(static_cast<uint32_t>(out.size()), chunk, sizeof chunk, &read))) return false;
    if (read == 0) return true;
    out.append(chunk, std::min<uint32_t>(read, sizeof chunk));
    // Nothing larger than the store's largest item is held.
    if (out.size() > vsapi::kMaxItemBytes) return false;
  }
}

HRESULT LeafItem::ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) {
  if (read == nullptr) return E_POINTER;
  *read = 0;
  if (buffer == nullptr || offset >= m_content.size()) return S_OK;
  *read = static_cast<uint32_t>(std::min<size_t>(size, m_content.size() - offset));
  std::memcpy(buffer, m_content.data() + offset, *read);
  return S_OK;
}

HRESULT LeafItem::WriteStream(uint32_t offset, const void* buffer, uint32_t size, uint32_t* written) {
  if (written == nullptr) return E_POINTER;
  *written = 0;
  if (buffer == nullptr) return S_OK;
  if (m_written.size() < static_cast<size_t>(offset) + size) m_written.resize(static_cast<size_t>(offset) + size);
  std::memcpy(m_written.data() + offset, buffer, size);
  *written = size;
  return S_OK;
}

HRESULT LeafItem::NewStream() {
  m_written.clear();
  return S_OK;
}

HRESULT LeafItem::GetProps(uint32_t count, const uint32_t* tags, vsapi::SPropValue** values) {
  if (m_container == nullptr) return E_FAIL;
  HRESULT hr = m_container->GetProps(count, tags, values);
  if (FAILED(hr) || values == nullptr || *values == nullptr) return hr;
  for (uint32_t i = 0; i < count; ++i) {
    vsapi::SPropValue& v = (*values)[i];
    if (tags[i] == VIRSCAN_PROPTAG_CONTENT_LENGTH) {
      v.ulPropTag = tags[i];
      v.l = static_cast<int32_t>(std::min<size_t>(m_content.size(), INT32_MAX));
    } else if (tags[i] == VIRSCAN_PROPTAG_ATTACH_FILENAME) {
      v.ulPropTag = tags[i];
      v.lpsz = m_name.c_str();
    }
  }
  return hr;
}

// The container's properties are not the file's to change.
HRESULT LeafItem::SetProp(const vsapi::SPropValue&) { return S_OK; }

}  // namespace velmoran::storescan
