#include "standins/exchange/mailmsg/mail_message.h"

#include <algorithm>

namespace velmoran::exchange::mailmsg {

using plat::com::ComPtr;

namespace {

constexpr HRESULT kInsufficientBuffer = HResultFromWin32(ERROR_INSUFFICIENT_BUFFER);

// The length of a zero-terminated text when it is at most `max` units; the
// scan stops there, so an overlong text is never read whole.
template <class Char>
HRESULT BoundedLength(const Char* text, size_t max, size_t* length) {
  if (!text) return E_POINTER;
  size_t n = 0;
  while (text[n] != Char{}) {
    if (++n > max) return E_OUTOFMEMORY;
  }
  *length = n;
  return S_OK;
}

template <class Char>
HRESULT PutText(PropertyMap& props, DWORD propId, const Char* text, size_t max) {
  size_t n = 0;
  if (HRESULT hr = BoundedLength(text, max, &n); FAILED(hr)) return hr;
  props[propId] = std::basic_string<Char>(text, n);
  return S_OK;
}

// Raw bytes as a text of `Char` units: whole units ending in a zero unit;
// the text is what stands before the first zero.
template <class Char>
bool RawText(const std::vector<BYTE>& raw, std::basic_string<Char>& out) {
  if (raw.size() < sizeof(Char) || raw.size() % sizeof(Char) != 0) return false;
  auto unitAt = [&](size_t i) {
    if constexpr (sizeof(Char) == 1) return static_cast<Char>(raw[i]);
    else return static_cast<Char>(raw[i] | (raw[i + 1] << 8));
  };
  if (unitAt(raw.size() - sizeof(Char)) != Char{}) return false;
  out.clear();
  for (size_t i = 0; unitAt(i) != Char{}; i += sizeof(Char)) out.push_back(unitAt(i));
  return true;
}

// Copies a text property into `out` of `capacity` units with its zero; a
// failure leaves a non-empty buffer empty.
template <class Char>
HRESULT GetText(const PropertyMap& props, DWORD propId, DWORD capacity, Char* out) {
  if (!out) return E_POINTER;
  if (capacity > 0) out[0] = Char{};
  auto it = props.find(propId);
  if (it == props.end()) return MAILMSG_E_PROPNOTFOUND;
  std::basic_string<Char> fromRaw;
  const auto* text = std::get_if<std::basic_string<Char>>(&it->second);
  if (const auto* raw = std::get_if<std::vector<BYTE>>(&it->second)) {
    if (!RawText(*raw, fromRaw)) return E_INVALIDARG;
    text = &fromRaw;
  }
  if (!text) return E_INVALIDARG;
  if (text->size() >= capacity) return kInsufficientBuffer;
  std::copy(text->begin(), text->end(), out);
  out[text->size()] = Char{};
  return S_OK;
}

HRESULT GetNumber(const PropertyMap& props, DWORD propId, DWORD* value) {
  if (!value) return E_POINTER;
  *value = 0;
  auto it = props.find(propId);
  if (it == props.end()) return MAILMSG_E_PROPNOTFOUND;
  if (const auto* raw = std::get_if<std::vector<BYTE>>(&it->second); raw && raw->size() == sizeof(DWORD)) {
    *value = static_cast<DWORD>((*raw)[0] | ((*raw)[1] << 8) | ((*raw)[2] << 16) | (static_cast<DWORD>((*raw)[3]) << 24));
    return S_OK;
  }
  const auto* number = std::get_if<DWORD>(&it->second);
  if (!number) return E_INVALIDARG;
  *value = *number;
  return S_OK;
}

std::string TextOf(const PropertyMap& props, DWORD propId) {
  auto it = props.find(propId);
  const auto* text = it == props.end() ? nullptr : std::get_if<std::string>(&it->second);
  return text ? *text : std::string();
}

}  // namespace

// ---- RecipientList ----

HRESULT RecipientList::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != plat::com::IID_IUnknown && iid != IID_IMailMsgRecipientsAdd) return E_NOINTERFACE;
  *out = static_cast<IMailMsgRecipientsAdd*>(this);
  AddRef();
  return S_OK;
}

ULONG RecipientList::AddRef() { return ++m_refs; }

ULONG RecipientList::Release() {
  ULONG left = --m_refs;
  if (left == 0) delete this;
  return left;
}

HRESULT RecipientList::AddPrimary(DWORD count, const char* const* names, const DWORD* propIds, DWORD* index) {
  if (!names || !propIds || !index) return E_POINTER;
  if (count == 0) return E_INVALIDARG;
  Recipient recipient;
  for (DWORD i = 0; i < count; ++i) {
    if (propIds[i] != IMMPID_RP_ADDRESS_SMTP && propIds[i] != IMMPID_RP_ADDRESS_X500 &&
        propIds[i] != IMMPID_RP_LEGACY_EX_DN)
      return E_INVALIDARG;
    if (HRESULT hr = PutText(recipient, propIds[i], names[i], m_limits.maxTextUnits); FAILED(hr)) return hr;
    if (std::get<std::string>(recipient[propIds[i]]).empty()) return E_INVALIDARG;
  }
  std::lock_guard lock(m_lock);
  if (m_recipients.size() >= m_limits.maxRecipients) return E_OUTOFMEMORY;
  m_recipients.push_back(std::move(recipient));
  *index = static_cast<DWORD>(m_recipients.size() - 1);
  return S_OK;
}

HRESULT RecipientList::Count(DWORD* count) {
  if (!count) return E_POINTER;
  std::lock_guard lock(m_lock);
  *count = static_cast<DWORD>(m_recipients.size());
  return S_OK;
}

std::vector<Recipient> RecipientList::recipients() const {
  std::lock_guard lock(m_lock);
  return m_recipients;
}

// ---- MailMessage ----

MailMessage::MailMessage(const MessageLimits& limits, ISMTPServer* server, ComPtr<MailMessage> forkedFrom,
                         unsigned generation)
    : m_limits(limits),
      m_server([server] {
        if (server) server->AddRef();
        return ComPtr<ISMTPServer>::Adopt(server);
      }()),
      m_forkedFrom(std::move(forkedFrom)),
      m_generation(generation),
      m_content(ContentBytes::InMemory({})) {}

HRESULT MailMessage::Create(const Envelope& envelope, std::vector<BYTE> content, ISMTPServer* server,
                            const MessageLimits& limits, ComPtr<MailMessage>* out) {
  if (!out) return E_POINTER;
  out->reset();
  if (content.size() > limits.maxContentBytes) return E_OUTOFMEMORY;
  return CreateFromContent(envelope, ContentBytes::InMemory(std::move(content)), server, limits, out);
}

HRESULT MailMessage::CreateFromContent(const Envelope& envelope, std::shared_ptr<ContentBytes> content,
                                       ISMTPServer* server, const MessageLimits& limits, ComPtr<MailMessage>* out) {
  if (!out) return E_POINTER;
  out->reset();
  if (!content) return E_INVALIDARG;
  if (content->size() > limits.maxContentBytes || envelope.recipients.size() > limits.maxRecipients)
    return E_OUTOFMEMORY;
  auto message = ComPtr<MailMessage>::Adopt(new MailMessage(limits, server, nullptr, 0));
  if (HRESULT hr = message->PutStringA(IMMPID_MP_SENDER_ADDRESS_SMTP, envelope.sender.c_str()); FAILED(hr)) return hr;
  for (const auto& [propId, text] : envelope.properties) {
    // Ids of allocated ranges are the sinks' own: nothing of a mail sets them.
    if (propId >= kFirstAllocatedPropId) return E_INVALIDARG;
    if (HRESULT hr = message->PutStringA(propId, text.c_str()); FAILED(hr)) return hr;
  }
  for (const auto& address : envelope.recipients) {
    Recipient recipient;
    if (address.empty()) return E_INVALIDARG;
    if (HRESULT hr = PutText(recipient, IMMPID_RP_ADDRESS_SMTP, address.c_str(), limits.maxTextUnits); FAILED(hr))
      return hr;
    message->m_recipients.push_back(std::move(recipient));
  }
  message->m_content = std::move(content);
  *out = std::move(message);
  return S_OK;
}

HRESULT MailMessage::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_ISMTPServer) {
    if (!m_server) return E_NOINTERFACE;
    m_server->AddRef();
    *out = m_server.get();
    return S_OK;
  }
  if (iid == plat::com::IID_IUnknown || iid == IID_IMailMsgProperties) {
    *out = static_cast<IMailMsgProperties*>(this);
  } else if (iid == IID_IMailMsgRecipients || iid == IID_IMailMsgRecipientsBase) {
    *out = static_cast<IMailMsgRecipients*>(this);
  } else if (iid == IID_IMailMsgPropertyManagement) {
    *out = static_cast<IMailMsgPropertyManagement*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG MailMessage::AddRef() { return ++m_refs; }

ULONG MailMessage::Release() {
  ULONG left = --m_refs;
  if (left == 0) delete this;
  return left;
}

HRESULT MailMessage::GetStringA(DWORD propId, DWORD capacity, char* value) {
  std::lock_guard lock(m_lock);
  return GetText(m_properties, propId, capacity, value);
}

HRESULT MailMessage::PutStringA(DWORD propId, const char* value) {
  std::lock_guard lock(m_lock);
  return PutText(m_properties, propId, value, m_limits.maxTextUnits);
}

HRESULT MailMessage::GetStringW(DWORD propId, DWORD capacity, char16_t* value) {
  std::lock_guard lock(m_lock);
  return GetText(m_properties, propId, capacity, value);
}

HRESULT MailMessage::PutStringW(DWORD propId, const char16_t* value) {
  std::lock_guard lock(m_lock);
  return PutText(m_properties, propId, value, m_limits.maxTextUnits);
}

HRESULT MailMessage::GetDWORD(DWORD propId, DWORD* value) {
  std::lock_guard lock(m_lock);
  return GetNumber(m_properties, propId, value);
}

HRESULT MailMessage::PutDWORD(DWORD propId, DWORD value) {
  std::lock_guard lock(m_lock);
  m_properties[propId] = value;
  return S_OK;
}

HRESULT MailMessage::PutProperty(DWORD propId, DWORD size, const BYTE* value) {
  if (!value) return E_POINTER;
  if (size == 0) return E_INVALIDARG;
  if (size > (m_limits.maxTextUnits + 1) * sizeof(char16_t)) return E_OUTOFMEMORY;
  std::lock_guard lock(m_lock);
  m_properties[propId] = std::vector<BYTE>(value, value + size);
  return S_OK;
}

HRESULT MailMessage::GetContentSize(DWORD* size) {
  if (!size) return E_POINTER;
  std::lock_guard lock(m_lock);
  *size = static_cast<DWORD>(m_content->size());
  return S_OK;
}

HRESULT MailMessage::MapContent(BOOL write, BYTE** content, DWORD* size) {
  if (!content || !size) return E_POINTER;
  *content = nullptr;
  *size = 0;
  if (write) return E_INVALIDARG;
  std::lock_guard lock(m_lock);
  std::shared_ptr<const BYTE> view = m_content->View();
  if (!view) return E_OUTOFMEMORY;
  *content = const_cast<BYTE*>(view.get());
  *size = static_cast<DWORD>(m_content->size());
  m_views.emplace(*content, std::move(view));
  return S_OK;
}

HRESULT MailMessage::UnmapContent(BYTE* content) {
  std::shared_ptr<const BYTE> view;  // freed outside the lock
  std::lock_guard lock(m_lock);
  auto it = m_views.find(content);
  if (it == m_views.end()) return E_INVALIDARG;
  view = std::move(it->second);
  m_views.erase(it);
  return S_OK;
}

HRESULT MailMessage::ReadContent(DWORD offset, DWORD length, DWORD* read, BYTE* out) {
  if (!read || (!out && length > 0)) return E_POINTER;
  *read = 0;
  std::shared_ptr<const ContentBytes> content;
  {
    std::lock_guard lock(m_lock);
    content = m_content;
  }
  // Read outside the lock: a file's range may take a while.
  if (offset > content->size()) return E_INVALIDARG;
  size_t n = std::min<size_t>(length, content->size() - offset);
  if (!content->Read(offset, out, n)) return E_FAIL;
  *read = static_cast<DWORD>(n);
  return S_OK;
}

std::vector<BYTE>& MailMessage::writableContent() {
  // Shared with a fork, a view or a snapshot, or in a file: a copy in memory
  // first.
  if (m_content.use_count() > 1 || m_content->onFile()) {
    std::vector<BYTE> copy(m_content->size());
    if (!m_content->Read(0, copy.data(), copy.size())) copy.clear();
    m_content = ContentBytes::InMemory(std::move(copy));
  }
  return *m_content->mutableMemory();
}

HRESULT MailMessage::SetContentSize(DWORD size) {
  if (size > m_limits.maxContentBytes) return E_OUTOFMEMORY;
  std::lock_guard lock(m_lock);
  writableContent().resize(size);
  return S_OK;
}

HRESULT MailMessage::WriteContent(DWORD offset, DWORD length, DWORD* written, const BYTE* data) {
  if (!written || (!data && length > 0)) return E_POINTER;
  *written = 0;
  if (size_t{offset} + length > m_limits.maxContentBytes) return E_OUTOFMEMORY;
  std::lock_guard lock(m_lock);
  auto& content = writableContent();
  if (content.size() < size_t{offset} + length) content.resize(size_t{offset} + length);
  std::copy_n(data, length, content.begin() + offset);
  *written = length;
  return S_OK;
}

HRESULT MailMessage::ReplaceContent(const BYTE* data, DWORD size) {
  if (!data && size > 0) return E_POINTER;
  if (size > m_limits.maxContentBytes) return E_OUTOFMEMORY;
  if (const HRESULT failure = m_replaceFailure.load(); FAILED(failure)) return failure;
  std::shared_ptr<ContentBytes> fresh = ContentBytes::Copy(data, size, m_limits.contentStore);
  if (!fresh) return E_OUTOFMEMORY;
  std::lock_guard lock(m_lock);
  m_content.swap(fresh);
  return S_OK;
}

HRESULT MailMessage::Commit() {
  std::lock_guard lock(m_lock);
  m_committed = true;
  return S_OK;
}

HRESULT MailMessage::ForkForRecipients(IMailMsgProperties** newMessage, IMailMsgRecipientsAdd** newRecipients) {
  if (!newMessage || !newRecipients) return E_POINTER;
  *newMessage = nullptr;
  *newRecipients = nullptr;
  AddRef();
  auto fork = ComPtr<MailMessage>::Adopt(
      new MailMessage(m_limits, m_server.get(), ComPtr<MailMessage>::Adopt(this), m_generation + 1));
  {
    std::lock_guard lock(m_lock);
    fork->m_content = m_content;  // shared until either side writes
    fork->m_properties = m_properties;
    fork->m_ranges = m_ranges;
    fork->m_nextRangeBase = m_nextRangeBase;
  }
  *newRecipients = new RecipientList(m_limits);
  *newMessage = static_cast<IMailMsgProperties*>(fork.detach());
  return S_OK;
}

HRESULT MailMessage::RebindAfterFork(IMailMsgProperties* original, IUnknown*) {
  if (!original) return E_POINTER;
  if (!m_forkedFrom || static_cast<IMailMsgProperties*>(m_forkedFrom.get()) != original) return E_INVALIDARG;
  return S_OK;
}

HRESULT MailMessage::Count(DWORD* count) {
  if (!count) return E_POINTER;
  std::lock_guard lock(m_lock);
  *count = static_cast<DWORD>(m_recipients.size());
  return S_OK;
}

HRESULT MailMessage::GetStringA(DWORD index, DWORD propId, DWORD capacity, char* value) {
  if (!value) return E_POINTER;
  if (capacity > 0) value[0] = 0;
  std::lock_guard lock(m_lock);
  if (index >= m_recipients.size()) return E_INVALIDARG;
  return GetText(m_recipients[index], propId, capacity, value);
}

HRESULT MailMessage::GetDWORD(DWORD index, DWORD propId, DWORD* value) {
  if (!value) return E_POINTER;
  *value = 0;
  std::lock_guard lock(m_lock);
  if (index >= m_recipients.size()) return E_INVALIDARG;
  return GetNumber(m_recipients[index], propId, value);
}

HRESULT MailMessage::PutDWORD(DWORD index, DWORD propId, DWORD value) {
  std::lock_guard lock(m_lock);
  if (index >= m_recipients.size()) return E_INVALIDARG;
  m_recipients[index][propId] = value;
  return S_OK;
}

HRESULT MailMessage::AllocNewList(IMailMsgRecipientsAdd** list) {
  if (!list) return E_POINTER;
  *list = new RecipientList(m_limits);
  return S_OK;
}

HRESULT MailMessage::WriteList(IMailMsgRecipientsAdd* list) {
  if (!list) return E_POINTER;
  auto* own = dynamic_cast<RecipientList*>(list);
  if (!own) return E_INVALIDARG;
  auto recipients = own->recipients();
  if (recipients.size() > m_limits.maxRecipients) return E_OUTOFMEMORY;
  std::lock_guard lock(m_lock);
  m_recipients.swap(recipients);
  return S_OK;
}

HRESULT MailMessage::AllocPropIDRange(const plat::com::GUID& guid, DWORD count, DWORD* base) {
  if (!base) return E_POINTER;
  *base = 0;
  if (count == 0) return E_INVALIDARG;
  std::lock_guard lock(m_lock);
  for (const auto& [owner, range] : m_ranges) {
    if (owner != guid) continue;
    if (count > range.count) return E_INVALIDARG;
    *base = range.base;
    return S_OK;
  }
  if (count > UINT32_MAX - m_nextRangeBase) return E_OUTOFMEMORY;
  m_ranges.push_back({guid, Range{m_nextRangeBase, count}});
  *base = m_nextRangeBase;
  m_nextRangeBase += count;
  return S_OK;
}

std::shared_ptr<const std::vector<BYTE>> MailMessage::content() const {
  std::shared_ptr<const ContentBytes> content = contentBytes();
  if (const std::vector<BYTE>* memory = content->memory())
    return std::shared_ptr<const std::vector<BYTE>>(content, memory);
  auto copy = std::make_shared<std::vector<BYTE>>(content->size());
  if (!content->Read(0, copy->data(), copy->size())) copy->clear();
  return copy;
}

std::shared_ptr<const ContentBytes> MailMessage::contentBytes() const {
  std::lock_guard lock(m_lock);
  return m_content;
}

std::vector<RecipientInfo> MailMessage::recipients() const {
  std::lock_guard lock(m_lock);
  std::vector<RecipientInfo> out;
  out.reserve(m_recipients.size());
  for (const auto& r : m_recipients) {
    RecipientInfo info{TextOf(r, IMMPID_RP_ADDRESS_SMTP), TextOf(r, IMMPID_RP_ADDRESS_X500), 0};
    GetNumber(r, IMMPID_RP_RECIPIENT_FLAGS, &info.flags);
    out.push_back(std::move(info));
  }
  return out;
}

PropertyMap MailMessage::properties() const {
  std::lock_guard lock(m_lock);
  return m_properties;
}

bool MailMessage::committed() const {
  std::lock_guard lock(m_lock);
  return m_committed;
}

}  // namespace velmoran::exchange::mailmsg
