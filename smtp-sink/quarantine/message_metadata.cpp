#include "smtp-sink/quarantine/message_metadata.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "platform/bytes.h"
#include "platform/com/unknown.h"
#include "quarantine-client/spool_request.h"

namespace velmoran::smtpsink {
namespace {

using Bytes = std::vector<uint8_t>;

// The message's own properties.
struct MessageSource {
  static constexpr bool kWide = true;
  IMailMsgProperties* message;
  HRESULT GetDWORD(DWORD id, DWORD* v) const { return message->GetDWORD(id, v); }
  HRESULT GetStringA(DWORD id, DWORD capacity, char* v) const { return message->GetStringA(id, capacity, v); }
  HRESULT GetStringW(DWORD id, DWORD capacity, char16_t* v) const { return message->GetStringW(id, capacity, v); }
};

// One recipient's properties (8-bit texts and numbers only).
struct RecipientSource {
  static constexpr bool kWide = false;
  IMailMsgRecipientsBase* recipients;
  DWORD index;
  HRESULT GetDWORD(DWORD id, DWORD* v) const { return recipients->GetDWORD(index, id, v); }
  HRESULT GetStringA(DWORD id, DWORD capacity, char* v) const { return recipients->GetStringA(index, id, capacity, v); }
};

// The stored bytes of one property. A property holds one kind; asking for
// another gives E_INVALIDARG, so the kinds are tried in turn, and any other
// failure (absent, too long) leaves the property out.
template <class Source>
bool ReadProperty(const Source& source, DWORD id, Bytes& out) {
  out.clear();
  DWORD number = 0;
  HRESULT hr = source.GetDWORD(id, &number);
  if (SUCCEEDED(hr)) {
    out.resize(4);
    plat::StoreU32le(out.data(), number);
    return true;
  }
  if (hr != E_INVALIDARG) return false;
  char text[kMetadataValueBytes];
  hr = source.GetStringA(id, sizeof text, text);
  if (SUCCEEDED(hr)) {
    const size_t n = strnlen(text, sizeof text);
    if (n == sizeof text) return false;
    out.assign(text, text + n + 1);
    return true;
  }
  if constexpr (Source::kWide) {
    if (hr != E_INVALIDARG) return false;
    char16_t wide[kMetadataValueBytes / 2];
    if (FAILED(source.GetStringW(id, std::size(wide), wide))) return false;
    size_t n = 0;
    while (n < std::size(wide) && wide[n] != 0) ++n;
    if (n == std::size(wide)) return false;
    for (size_t i = 0; i <= n; ++i) {
      out.push_back(static_cast<uint8_t>(wide[i] & 0xFF));
      out.push_back(static_cast<uint8_t>(wide[i] >> 8));
    }
    return true;
  }
  return false;
}

template <class Source>
void AddProperties(const Source& source, DWORD first, DWORD last, bool (*stored)(DWORD), CPropertyBag& bag) {
  Bytes value;
  for (DWORD id = first; id <= last; ++id) {
    if (!stored(id)) continue;
    if (ReadProperty(source, id, value)) bag.AddProperty(id, value.data(), static_cast<uint32_t>(value.size()));
  }
}

void AddNested(const CPropertyBag& nested, CPropertyBag& bag) {
  bag.AddProperty(static_cast<uint32_t>(nested.GetType()), nested.GetBag(), nested.GetSize());
}

}  // namespace

bool IsStoredMessageProperty(DWORD id) {
  return id >= kFirstMessageProperty && id <= kLastMessageProperty &&
         std::find(std::begin(kExcludedMessageProperties), std::end(kExcludedMessageProperties), id) ==
             std::end(kExcludedMessageProperties);
}

HRESULT BuildMessageMetadataBag(IMailMsgProperties* message, CPropertyBag& bag) {
  bag.Init();
  bag.SetType(SPOOL_OBJ_MAIL);
  if (message == nullptr) return E_INVALIDARG;
  CPropertyBag properties;
  properties.Init();
  properties.SetType(kMessagePropertiesBagType);
  AddProperties(MessageSource{message}, kFirstMessageProperty, kLastMessageProperty, IsStoredMessageProperty,
                properties);
  if (properties.GetCount() == 0 || properties.isError()) return E_OUTOFMEMORY;
  AddNested(properties, bag);

  plat::com::ComPtr<IMailMsgRecipientsBase> recipients;
  HRESULT hr = message->QueryInterface(IID_IMailMsgRecipientsBase, recipients.put_void());
  if (FAILED(hr)) return hr;
  DWORD count = 0;
  hr = recipients->Count(&count);
  if (FAILED(hr)) return hr;
  for (DWORD i = 0; i < count; ++i) {
    CPropertyBag recipient;
    recipient.Init();
    recipient.SetType(kRecipientPropertiesBagType);
    AddProperties(
        RecipientSource{recipients.get(), i}, kFirstRecipientProperty, kLastRecipientProperty,
        [](DWORD) { return true; }, recipient);
    if (recipient.isError()) return E_OUTOFMEMORY;
    if (recipient.GetCount() > 0) AddNested(recipient, bag);
  }
  return bag.isError() ? E_OUTOFMEMORY : S_OK;
}

}  // namespace velmoran::smtpsink
