#include "standins/exchange/infostore/part_item.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace velmoran::exchange::infostore {

namespace {
constexpr uint32_t kAttachFilename = 0x3707001F;
constexpr uint32_t kContentType = 0x370E001F;
constexpr uint32_t kContentLength = 0x00090003;
constexpr uint32_t kScanType = 0xD0010003;
constexpr int32_t kScanTypeOnAccess = 1;
}  // namespace

void* PartHost::Allocate(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
void* PartHost::Reallocate(void* block, uint32_t size) { return std::realloc(block, size == 0 ? 1 : size); }
void PartHost::Free(void* block) { std::free(block); }
void PartHost::FreePropValues(uint32_t, vsapi::SPropValue* values) { delete[] values; }

PartItem::PartItem(ItemPart part, const std::map<uint32_t, std::string>& itemProperties, bool whole)
    : m_content(std::move(part.content)), m_texts(itemProperties), m_whole(whole) {
  if (!part.name.empty()) m_texts[kAttachFilename] = part.name;
  if (!part.contentType.empty()) m_texts[kContentType] = part.contentType;
}

HRESULT PartItem::ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) {
  if (read == nullptr || (buffer == nullptr && size != 0)) return E_INVALIDARG;
  *read = 0;
  if (offset >= m_content.size()) return S_OK;
  const size_t n = std::min<size_t>(size, m_content.size() - offset);
  std::memcpy(buffer, m_content.data() + offset, n);
  *read = static_cast<uint32_t>(n);
  return S_OK;
}

HRESULT PartItem::WriteStream(uint32_t offset, const void* buffer, uint32_t size, uint32_t* written) {
  if (written == nullptr || (buffer == nullptr && size != 0)) return E_INVALIDARG;
  *written = 0;
  if (static_cast<uint64_t>(offset) + size > kMaxPartBytes) return E_OUTOFMEMORY;
  if (m_content.size() < static_cast<size_t>(offset) + size) m_content.resize(static_cast<size_t>(offset) + size);
  if (size) std::memcpy(m_content.data() + offset, buffer, size);
  *written = size;
  m_modified = true;
  return S_OK;
}

HRESULT PartItem::NewStream() {
  m_content.clear();
  m_modified = true;
  return S_OK;
}

HRESULT PartItem::GetProps(uint32_t count, const uint32_t* tags, vsapi::SPropValue** values) {
  if (values == nullptr || (tags == nullptr && count != 0)) return E_INVALIDARG;
  auto* out = new (std::nothrow) vsapi::SPropValue[count == 0 ? 1 : count];
  if (out == nullptr) return E_OUTOFMEMORY;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t tag = tags[i];
    out[i].ulPropTag = vsapi::ErrorTag(tag);
    out[i].l = vsapi::MAPI_E_NOT_FOUND;
    if (tag == kContentLength) {
      out[i].ulPropTag = tag;
      out[i].l = static_cast<int32_t>(std::min<size_t>(m_content.size(), INT32_MAX));
    } else if (tag == vsapi::PROPTAG_WHOLE_ITEM && m_whole) {
      out[i].ulPropTag = tag;
      out[i].l = 1;
    } else if (tag == kScanType) {
      out[i].ulPropTag = tag;
      out[i].l = kScanTypeOnAccess;
    } else if (auto it = m_texts.find(tag); it != m_texts.end()) {
      out[i].ulPropTag = tag;
      out[i].l = 0;
      out[i].lpsz = it->second.c_str();
    }
  }
  *values = out;
  return S_OK;
}

HRESULT PartItem::SetProp(const vsapi::SPropValue& value) {
  if (vsapi::PropType(value.ulPropTag) != vsapi::PT_UNICODE || value.lpsz == nullptr) return S_OK;
  m_texts[value.ulPropTag] = value.lpsz;
  m_renamed = m_renamed || value.ulPropTag == kAttachFilename || value.ulPropTag == kContentType;
  return S_OK;
}

std::string PartItem::fileName() const {
  auto it = m_texts.find(kAttachFilename);
  return it == m_texts.end() ? std::string() : it->second;
}

std::string PartItem::contentType() const {
  auto it = m_texts.find(kContentType);
  return it == m_texts.end() ? std::string() : it->second;
}

}  // namespace velmoran::exchange::infostore
