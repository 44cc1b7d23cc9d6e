#include "mime/tnef_message.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "platform/bytes.h"

namespace velmoran::mime {

namespace {

constexpr uint32_t kRecordOverhead = 11;  // level, id, length, checksum

// Drops a leading "smtp:" (any case) from a text longer than 5 bytes.
void StripSmtp(CMfcString& s) {
  if (s.length() > 5 && strncasecmp(s.data(), "smtp:", 5) == 0) s.erase(0, 5);
}

// The address of an attOwner or attSentFor record: name length (2), name,
// address length (2), address.
bool OwnerAddress(const CMfcTnefAttribute& a, CMfcString& out) {
  if (!a.Data()) return false;
  plat::ByteReader r(a.Data(), static_cast<uint32_t>(a.Length()));
  r.skip(r.u16le());
  const uint16_t addressLength = r.u16le();
  const uint8_t* address = r.take(addressLength);
  if (!r.ok()) return false;
  out.assign(reinterpret_cast<const char*>(address), addressLength);
  return true;
}

}  // namespace

CMfcTnefMessage::CMfcTnefMessage() : m_signature(kTnefSignature), m_key(kDefaultTnefKey) {
  m_classId = kIdTnefMessage;
}

CMfcTnefMessage::CMfcTnefMessage(const CMfcString& text, CMfcMessageComponent* parent)
    : CMfcMessage(text, parent), m_input(text) {
  m_classId = kIdTnefMessage;
}

CMfcTnefMessage::CMfcTnefMessage(const CMfcTnefMessage& other) : CMfcMessage(other) {
  m_classId = kIdTnefMessage;
  CopyFrom(other);
}

CMfcTnefMessage& CMfcTnefMessage::operator=(const CMfcTnefMessage& other) {
  if (this == &other) return *this;
  CMfcMessage::operator=(other);
  CopyFrom(other);
  return *this;
}

CMfcTnefMessage::~CMfcTnefMessage() = default;

void CMfcTnefMessage::CopyFrom(const CMfcTnefMessage& other) {
  // Both share one input buffer, so records that point into it stay valid.
  m_input = other.m_input;
  m_text = other.m_text;
  m_signature = other.m_signature;
  m_key = other.m_key;
  m_subject = other.m_subject;
  m_bodyRemoved = other.m_bodyRemoved;
  m_failed = other.m_failed;
  m_attributes = other.m_attributes;
  m_lists = other.m_lists;
  m_attachments = other.m_attachments;
  m_removed = other.m_removed;
}

CMfcTnefMessage* CMfcTnefMessage::Create(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcTnefMessage(text, parent);
}

// A copy of a TNEF message is a TNEF message.
CMfcMessageComponent* CMfcTnefMessage::Clone() const {
  return new (std::nothrow) CMfcTnefMessage(*this);
}

void CMfcTnefMessage::FromString(const char* text) { FromString(CMfcString(text ? text : "")); }

void CMfcTnefMessage::FromString(const CMfcString& text) {
  m_input = text;
  m_text = text;
  Clear();
  m_state = kStateUnparsed;
}

void CMfcTnefMessage::Clear() {
  m_signature = 0;
  m_key = 0;
  m_subject.clear();
  m_bodyRemoved = false;
  m_failed = false;
  m_attributes.clear();
  m_lists.clear();
  m_attachments.clear();
  m_removed.clear();
}

bool CMfcTnefMessage::ReadRecord(uint32_t& cursor, CMfcTnefAttribute& record) const {
  if (cursor >= m_input.length()) return false;
  plat::ByteReader r(reinterpret_cast<const uint8_t*>(m_input.data()) + cursor, m_input.length() - cursor);
  const uint8_t level = r.u8();
  const uint32_t id = r.u32le();
  const uint32_t length = r.u32le();
  const uint8_t* data = r.take(length);
  const uint16_t checksum = r.u16le();
  if (!r.ok() || length > 0x7FFFFFFF) return false;
  if (level != kLevelMessage && level != kLevelAttachment) return false;
  record.SetShared(level, id, data, static_cast<int32_t>(length), checksum);
  cursor += static_cast<uint32_t>(r.pos());
  return true;
}

bool CMfcTnefMessage::RecordLoop(uint32_t cursor) {
  const uint32_t n = m_input.length();
  CMfcTnefAttachment current;
  bool codePageKnown = false;
  uint32_t codePage = 0;
  auto complete = [&] {
    if (!codePageKnown) {
      codePage = MessageCodePage();
      codePageKnown = true;
    }
    current.SetCodePage(codePage);
    current.SetNumber(static_cast<uint32_t>(m_attachments.size()) + 1);
    m_attachments.push_back(std::move(current));
    current = CMfcTnefAttachment();
  };
  bool ok = true;
  while (cursor < n) {
    CMfcTnefAttribute record;
    if (!ReadRecord(cursor, record)) {
      const uint32_t rest = n - cursor;
      const char c = m_input.data()[cursor];  // (a non-const [] would copy the text)
      ok = rest <= 2 && (c == '\n' || c == '\r');
      break;
    }
    const bool listRecord = IsPropertyListRecord(record.Id());
    if (record.Level() == kLevelMessage) {
      if (listRecord) m_lists.emplace_back(record);
      m_attributes.push_back(std::move(record));
      continue;
    }
    if (record.Id() == kAttAttachRenddata && !current.Empty()) complete();
    if (listRecord) current.AddPropertyRecord(record, CMfcTnefPropertyList(record));
    else current.AddAttribute(record);
  }
  // An attachment cut short by a bad record stays visible with what it has.
  if (!current.Empty()) complete();
  return ok;
}

void CMfcTnefMessage::Parse(bool) {
  Clear();
  m_state = kStateParsed;
  const uint32_t n = m_input.length();
  m_failed = true;
  if (n <= 3) return;
  const auto* head = reinterpret_cast<const uint8_t*>(m_input.data());
  const uint32_t signature = plat::LoadU32le(head);
  if (signature != kTnefSignature || n < 6) return;
  m_signature = signature;
  m_key = plat::LoadU16le(head + 4);
  m_failed = !RecordLoop(6);
}

bool CMfcTnefMessage::ParseFailed() {
  ParseIfUnparsed();
  return m_failed;
}

MfcDefects CMfcTnefMessage::Defects() { return ParseFailed() ? MfcDefects{kDefectMalformedTnef} : 0; }

void CMfcTnefMessage::Compose() {
  CMfcString out;
  uint64_t size = 6;
  for (const CMfcTnefAttribute& a : m_attributes) size += kRecordOverhead + static_cast<uint32_t>(a.Length());
  for (const CMfcTnefPropertyList& l : m_lists) size += l.EncodedSize();
  for (const auto* list : {&m_attachments, &m_removed})
    for (const CMfcTnefAttachment& a : *list) {
      for (const CMfcTnefAttribute& r : a.Attributes()) size += kRecordOverhead + static_cast<uint32_t>(r.Length());
      for (const CMfcTnefPropertyList& l : a.PropertyLists()) size += l.EncodedSize();
    }
  if (size < 0xFFFFFFF0u) out.reserve(static_cast<uint32_t>(size));
  uint8_t head[6];
  plat::StoreU32le(head, m_signature);
  plat::StoreU16le(head + 4, m_key);
  out.append(reinterpret_cast<const char*>(head), sizeof head);
  size_t list = 0;
  for (CMfcTnefAttribute& a : m_attributes) {
    const bool listRecord = IsPropertyListRecord(a.Id());
    if (listRecord && list < m_lists.size()) m_lists[list++].WriteAttribute(out);
    else a.WriteTo(out);
  }
  // Attachments by number: the live one, else the placeholder of a removed
  // one; the first number with neither ends the stream.
  std::vector<CMfcTnefAttachment*> order;
  order.reserve(m_attachments.size() + m_removed.size());
  for (CMfcTnefAttachment& a : m_attachments) order.push_back(&a);
  for (CMfcTnefAttachment& a : m_removed) order.push_back(&a);
  std::stable_sort(order.begin(), order.end(),
                   [](const CMfcTnefAttachment* x, const CMfcTnefAttachment* y) {
                     return x->Number() < y->Number();
                   });
  uint32_t expected = 1;
  for (CMfcTnefAttachment* a : order) {
    if (a->Number() < expected) continue;  // a later one with the same number
    if (a->Number() != expected) break;
    a->WriteTo(out);
    ++expected;
  }
  m_text = out;
  m_state = kStateParsed;
}

bool CMfcTnefMessage::WriteTo(FILE* stream) { return CMfcMessageComponent::WriteTo(stream); }
void CMfcTnefMessage::AppendTo(CMfcString& out) { CMfcMessageComponent::AppendTo(out); }
int32_t CMfcTnefMessage::CopyTo(char* buffer, uint32_t bufferLength, uint32_t offset) {
  return CMfcMessageComponent::CopyTo(buffer, bufferLength, offset);
}
uint32_t CMfcTnefMessage::Length() { return CMfcMessageComponent::Length(); }

CMfcString CMfcTnefMessage::Bytes(const uint8_t* data, uint32_t length) const {
  if (!data || length == 0) return CMfcString();
  const auto* in = reinterpret_cast<const uint8_t*>(m_input.data());
  if (data >= in && data + length <= in + m_input.length())
    return CMfcString(m_input, static_cast<uint32_t>(data - in), length);
  return CMfcString(reinterpret_cast<const char*>(data), length);
}

CMfcTnefProperty* CMfcTnefMessage::FindProperty(uint32_t tag) {
  for (CMfcTnefPropertyList& l : m_lists)
    if (CMfcTnefProperty* p = l.Find(tag)) return p;
  return nullptr;
}

CMfcTnefAttribute* CMfcTnefMessage::FindRecord(uint32_t id) {
  for (CMfcTnefAttribute& a : m_attributes)
    if (a.Id() == id) return &a;
  return nullptr;
}

void CMfcTnefMessage::RemoveProperty(uint32_t tag) {
  for (CMfcTnefPropertyList& l : m_lists)
    while (l.Find(tag)) l.RemoveTag(tag);
}

CMfcString CMfcTnefMessage::PropertyText(uint32_t tag) {
  const CMfcTnefProperty* p = FindProperty(tag);
  const CMfcTnefValue* v = p ? p->SingleValue() : nullptr;
  return v ? Bytes(v->Data(), v->Length()) : CMfcString();
}

int32_t CMfcTnefMessage::TnefPartCount() {
  ParseIfUnparsed();
  const int32_t n = static_cast<int32_t>(m_attachments.size());
  return m_bodyRemoved ? n : n + 1;
}

CMfcTnefAttachment* CMfcTnefMessage::AttachmentOfPart(int32_t part) {
  const int32_t index = m_bodyRemoved ? part : part - 1;
  if (index < 0 || index >= static_cast<int32_t>(m_attachments.size())) return nullptr;
  return &m_attachments[static_cast<size_t>(index)];
}

void CMfcTnefMessage::PartData(int32_t part, CMfcString& out) {
  ParseIfUnparsed();
  if (!m_bodyRemoved && part == 0) {
    BodyText(out);
    return;
  }
  CMfcTnefAttachment* a = AttachmentOfPart(part);
  if (!a) return;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  a->DataSpan(bytes, length);
  out = Bytes(bytes, length);
  a->AppendFurtherData(bytes, length, out);
}

void CMfcTnefMessage::SetPart(const CMfcString& text, int32_t part) {
  ParseIfUnparsed();
  if (!m_bodyRemoved && part == 0) {
    SetBody(text);
    return;
  }
  CMfcTnefAttachment* a = AttachmentOfPart(part);
  if (!a) return;
  a->SetData(text);
  SetModified();
}

void CMfcTnefMessage::PartName(int32_t part, CMfcString& out) {
  ParseIfUnparsed();
  out.clear();
  if (CMfcTnefAttachment* a = AttachmentOfPart(part)) {
    a->FileName(out);
    const uint32_t zero = out.find('\0');
    if (zero != CMfcString::npos) out.resize(zero);
  }
}

void CMfcTnefMessage::PartNameWide(int32_t part, CMfcString& out) {
  ParseIfUnparsed();
  out.assign("\0\0", 2);
  if (CMfcTnefAttachment* a = AttachmentOfPart(part)) a->FileNameWide(out);
}

// A renamed attachment is written back, so the change marks the message.
void CMfcTnefMessage::SetPartName(int32_t part, const CMfcString& name) {
  CMfcTnefAttachment* a = m_state == kStateUnparsed ? nullptr : AttachmentOfPart(part);
  if (!a) return;
  a->SetFileName(name);
  SetModified();
}

bool CMfcTnefMessage::IsEmbeddedMessage(int32_t attachment) {
  ParseIfUnparsed();
  if (attachment < 1 || attachment > static_cast<int32_t>(m_attachments.size())) return true;
  return m_attachments[static_cast<size_t>(attachment - 1)].IsEmbeddedMessage();
}

void CMfcTnefMessage::RemovePart(int32_t part) {
  ParseIfUnparsed();
  if (!m_bodyRemoved && part == 0) {
    m_bodyRemoved = true;
    for (uint32_t tag : {kPrRtfCompressed, kPrRtfSyncBodyCrc, kPrRtfSyncBodyCount,
                         kPrRtfSyncBodyTag, kPrRtfSyncPrefixCount, kPrRtfSyncTrailingCount,
                         kPrBodyHtml, kPrBodyCrc, kPrRtfInSync, kPrStoreSupportMask, kPrBody})
      RemoveProperty(tag);
    for (auto it = m_attributes.begin(); it != m_attributes.end(); ++it) {
      if (it->Id() == kAttBody) {
        m_attributes.erase(it);
        break;
      }
    }
    SetModified();
    return;
  }
  CMfcTnefAttachment* a = AttachmentOfPart(part);
  if (!a) return;
  a->SetFileName(CMfcString());
  a->RemoveAttribute(kAttAttachMetaFile);
  CMfcTnefAttachment placeholder(*a);
  placeholder.SetData(CMfcString());
  m_removed.push_back(placeholder);
  m_attachments.erase(m_attachments.begin() + (a - m_attachments.data()));
  SetModified();
}

void CMfcTnefMessage::BodyText(CMfcString& out) {
  ParseIfUnparsed();
  out.clear();
  if (FindProperty(kPrRtfCompressed)) {
    out = PropertyText(kPrRtfCompressed);
    return;
  }
  const CMfcTnefProperty* mask = FindProperty(kPrStoreSupportMask);
  if (mask && mask->ValueLength() == 4) {
    out = PropertyText(kPrBodyHtml);
    return;
  }
  const CMfcTnefAttribute* body = FindRecord(kAttBody);
  if (body && body->Data() && body->Length() > 0) {
    out = Bytes(body->Data(), static_cast<uint32_t>(body->Length()));
    return;
  }
  out = PropertyText(kPrBody);
}

void CMfcTnefMessage::SetBody(const CMfcString& text) {
  ParseIfUnparsed();
  if (m_bodyRemoved) return;
  for (uint32_t tag : {kPrRtfCompressed, kPrRtfSyncBodyCount, kPrRtfSyncBodyCrc, kPrRtfSyncBodyTag,
                       kPrRtfSyncPrefixCount, kPrRtfSyncTrailingCount, kPrBodyHtml, kPrBodyCrc})
    RemoveProperty(tag);
  if (CMfcTnefProperty* sync = FindProperty(kPrRtfInSync)) sync->SetValueBytes("\0\0\0\0", 4);
  if (CMfcTnefProperty* mask = FindProperty(kPrStoreSupportMask)) {
    const CMfcTnefValue* v = mask->SingleValue();
    if (v && v->Length() == 4 && v->Data()) {
      uint8_t b[4];
      plat::StoreU32le(b, plat::LoadU32le(v->Data()) & ~0x800u);
      mask->SetValueBytes(b, 4);
    }
  }
  CMfcTnefProperty* plain = FindProperty(kPrBody);
  if (plain) plain->SetValueText(text.data(), text.length(), 0);
  std::string withZero(text.data(), text.length());
  withZero.push_back('\0');
  const int32_t length = static_cast<int32_t>(withZero.size());
  if (CMfcTnefAttribute* body = FindRecord(kAttBody)) {
    body->Set(kLevelMessage, kAttBody, withZero.data(), length);
  } else if (!plain) {
    CMfcTnefAttribute record;
    record.Set(kLevelMessage, kAttBody, withZero.data(), length);
    m_attributes.push_back(record);
  }
  SetModified();
}

const CMfcString& CMfcTnefMessage::Subject() {
  ParseIfUnparsed();
  const CMfcTnefAttribute* subject = FindRecord(kAttSubject);
  if (subject && subject->Data() && subject->Length() > 0) {
    m_subject = Bytes(subject->Data(), static_cast<uint32_t>(subject->Length()));
    return m_subject;
  }
  m_subject = FindProperty(kPrSubject) ? PropertyText(kPrSubject) : PropertyText(kPrConversationTopic);
  if (m_subject.empty()) m_subject = "Not specified";
  return m_subject;
}

void CMfcTnefMessage::SetSubject(const CMfcString& text) {
  ParseIfUnparsed();
  // A reply or forward marker of 2 or 3 letters or digits and ": ".
  uint32_t prefix = 0;
  if (text.length() > 3) {
    uint32_t k = 0;
    while (k < 3 && std::isalnum(static_cast<unsigned char>(text[k]))) ++k;
    if (k >= 2 && text.length() >= k + 2 && text[k] == ':' && text[k + 1] == ' ') prefix = k + 2;
  }
  std::string withZero(text.data(), text.length());
  withZero.push_back('\0');
  const bool hadRecord = FindRecord(kAttSubject) != nullptr;
  if (CMfcTnefAttribute* record = FindRecord(kAttSubject))
    record->Set(kLevelMessage, kAttSubject, withZero.data(), static_cast<int32_t>(withZero.size()));
  CMfcTnefProperty* subject = FindProperty(kPrSubject);
  if (subject) subject->SetValueText(text.data(), text.length(), 0);
  if (CMfcTnefProperty* topic = FindProperty(kPrConversationTopic)) {
    topic->SetValueText(text.data(), text.length(), 0);
  } else if (!hadRecord && !subject) {
    CMfcTnefAttribute record;
    record.Set(kLevelMessage, kAttSubject, withZero.data(), static_cast<int32_t>(withZero.size()));
    m_attributes.push_back(record);
  }
  if (CMfcTnefProperty* p = FindProperty(kPrSubjectPrefix)) p->SetValueText(text.data(), prefix, 0);
  if (CMfcTnefProperty* p = FindProperty(kPrNormalizedSubject))
    p->SetValueText(text.data() + prefix, text.length() - prefix, 0);
  SetModified();
}

const CMfcString& CMfcTnefMessage::SenderAddress() {
  ParseIfUnparsed();
  m_sender.clear();
  if (const CMfcTnefAttribute* from = FindRecord(kAttFrom); from && from->Data()) {
    const uint32_t n = static_cast<uint32_t>(from->Length());
    if (n < 8) return m_sender;
    uint64_t start = 8 + uint64_t{plat::LoadU16le(from->Data() + 4)};
    if (start + 5 < n && strncasecmp(reinterpret_cast<const char*>(from->Data()) + start, "smtp:", 5) == 0)
      start += 5;
    if (start < n) m_sender = Bytes(from->Data() + start, static_cast<uint32_t>(n - start));
    return m_sender;
  }
  struct Source {
    uint32_t tag;
    bool searchKey;
  };
  auto fromProperty = [&](Source s) {
    if (!FindProperty(s.tag)) return false;
    m_sender = PropertyText(s.tag);
    if (s.searchKey) StripSmtp(m_sender);
    return true;
  };
  if (fromProperty({kPrSenderEmailAddress, false}) || fromProperty({kPrSenderSearchKey, true}))
    return m_sender;
  if (FindProperty(kPrTransportMessageHeaders)) {
    if (CMfcField* f = Headers()->FindField("from")) m_sender = f->FieldBodyStr();
    return m_sender;
  }
  if (const CMfcTnefAttribute* owner = FindRecord(kAttOwner); owner && owner->Data()) {
    if (OwnerAddress(*owner, m_sender)) StripSmtp(m_sender);
    return m_sender;
  }
  if (fromProperty({kPrSentRepresentingEmailAddress, false}) ||
      fromProperty({kPrSentRepresentingSearchKey, true}) ||
      fromProperty({kPrRcvdRepresentingEmailAddress, false}) ||
      fromProperty({kPrRcvdRepresentingSearchKey, true}))
    return m_sender;
  return m_sender;
}

const CMfcString& CMfcTnefMessage::RecipientAddresses() {
  ParseIfUnparsed();
  m_recipients.clear();
  if (FindProperty(kPrTransportMessageHeaders)) {
    if (CMfcField* f = Headers()->FindField("to")) m_recipients = f->FieldBodyStr();
    return m_recipients;
  }
  if (const CMfcTnefAttribute* sentFor = FindRecord(kAttSentFor); sentFor && sentFor->Data()) {
    if (OwnerAddress(*sentFor, m_recipients)) StripSmtp(m_recipients);
    return m_recipients;
  }
  CMfcString table;
  if (const CMfcTnefAttribute* r = FindRecord(kAttRecipTable)) {
    if (!r->Data()) return m_recipients;
    table = Bytes(r->Data(), static_cast<uint32_t>(r->Length()));
  } else {
    table = PropertyText(kPrMessageRecipients);
  }
  if (table.empty()) return m_recipients;
  CMfcTnefRecipientTable recipients(table);
  recipients.CollectAddresses(m_recipients, "; ");
  return m_recipients;
}

const CMfcString& CMfcTnefMessage::CorrelationKey() {
  ParseIfUnparsed();
  m_correlationKey.clear();
  const CMfcTnefProperty* p = FindProperty(kPrTnefCorrelationKey);
  if (!p) return m_correlationKey;
  CMfcString first;
  p->ValueTextAt(first, 0);
  if (!first.empty() && first.data()[0] != '\0') {
    const uint32_t zero = first.find('\0');
    m_correlationKey = zero == CMfcString::npos ? first : CMfcString(first, 0, zero);
  } else {
    p->ValueText(m_correlationKey);
  }
  return m_correlationKey;
}

CMfcHeaders* CMfcTnefMessage::Headers() {
  ParseIfUnparsed();
  m_transportHeaders.FromString(PropertyText(kPrTransportMessageHeaders));
  return &m_transportHeaders;
}

void CMfcTnefMessage::GetProperty(uint32_t tag, CMfcString& out) {
  ParseIfUnparsed();
  out = PropertyText(tag);
}

void CMfcTnefMessage::SetMessageProperty(uint32_t tag, const void* bytes, uint32_t length,
                                         bool text, int32_t n) {
  ParseIfUnparsed();
  if (CMfcTnefProperty* p = FindProperty(tag)) {
    if (text) p->SetValueText(static_cast<const char*>(bytes), length, n);
    else p->SetValueBytes(bytes, length);
  } else {
    if (m_lists.empty()) {
      CMfcTnefAttribute record;
      record.Set(kLevelMessage, kAttMsgProps, nullptr, 0);
      m_lists.emplace_back(record);
      m_attributes.push_back(record);
    }
    if (text) m_lists.front().SetText(tag, static_cast<const char*>(bytes), length, n);
    else m_lists.front().SetBytes(tag, bytes, length);
  }
  SetModified();
}

int32_t CMfcTnefMessage::SetProperty(uint32_t tag, const CMfcString& value, int32_t size) {
  SetMessageProperty(tag, value.data(), value.length(), true, size);
  return 0;
}

int32_t CMfcTnefMessage::SetProperty(uint32_t tag, const void* bytes, uint32_t length) {
  SetMessageProperty(tag, bytes, bytes ? length : 0, false, 0);
  return 0;
}

void CMfcTnefMessage::AddAttribute(const CMfcTnefAttribute& record) {
  ParseIfUnparsed();
  if (IsPropertyListRecord(record.Id())) m_lists.emplace_back(record);
  m_attributes.push_back(record);
  SetModified();
}

// A new attachment takes the number after every live and removed one, so a
// placeholder never hides it.
void CMfcTnefMessage::AddAttachment(const CMfcTnefAttachment& attachment) {
  ParseIfUnparsed();
  uint32_t next = 1;
  for (const CMfcTnefAttachment& a : m_attachments) next = std::max(next, a.Number() + 1);
  for (const CMfcTnefAttachment& a : m_removed) next = std::max(next, a.Number() + 1);
  m_attachments.push_back(attachment);
  m_attachments.back().SetNumber(next);
  SetModified();
}

// The stream is read first, so that a changed key does not write it back
// without its records.
void CMfcTnefMessage::SetKey(uint16_t key) {
  ParseIfUnparsed();
  m_key = key;
  SetModified();
}

uint32_t CMfcTnefMessage::MessageCodePage() {
  if (const CMfcTnefProperty* p = FindProperty(kPrMessageCodepage)) {
    const CMfcTnefValue* v = p->SingleValue();
    if (v && v->Data() && v->Length() >= 4 && plat::LoadU32le(v->Data()) != 0) return plat::LoadU32le(v->Data());
  }
  const CMfcTnefAttribute* oem = FindRecord(kAttOemCodepage);
  if (oem && oem->Data() && oem->Length() >= 4) return plat::LoadU32le(oem->Data());
  return 0;
}

}  // namespace velmoran::mime
