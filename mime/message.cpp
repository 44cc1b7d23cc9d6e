#include "mime/message.h"

#include <new>

#include "mime/charset.h"
#include "mime/file_name.h"

namespace velmoran::mime {

namespace {

// Text of a field's body (composed again when it changed), or empty.
CMfcString FieldBodyText(CMfcHeaders* h, const char* name) {
  CMfcField* f = h->FindField(name);
  if (!f) return CMfcString();
  if (CMfcFieldBody* b = f->FieldBody()) return b->AsString();
  return f->FieldBodyStr();
}

}  // namespace

void SetFieldBodyText(CMfcHeaders* h, const char* name, const CMfcString& text) {
  CMfcFieldBody* b = h->FieldBody(name);
  if (!b) return;
  b->FromString(text);
  if (CMfcMessageComponent* p = b->Parent()) p->SetModified();
}

// ------------------------------------------------------- CMfcBasicMessage

CMfcBasicMessage::CMfcBasicMessage()
    : m_message(CMfcMessage::Create(CMfcString(), nullptr)), m_owned(true) {}

CMfcBasicMessage::CMfcBasicMessage(CMfcMessage* message) : m_message(message), m_owned(false) {}

CMfcBasicMessage::~CMfcBasicMessage() {
  if (m_owned) delete m_message;
}

void CMfcBasicMessage::SetAutomaticFields() {
  if (!m_message) return;
  CMfcHeaders* h = m_message->Headers();
  SetFieldBodyText(h, "MIME-Version", "1.0");
  CMfcMsgId* id = h->MessageId();
  if (!id) return;
  id->CreateDefault();
  if (CMfcMessageComponent* p = id->Parent()) p->SetModified();
}

const CMfcString& CMfcBasicMessage::AsString() {
  return m_message ? m_message->AsString() : m_empty;
}

CMfcHeaders* CMfcBasicMessage::Headers() { return m_message ? m_message->Headers() : nullptr; }

void CMfcBasicMessage::SetHeaders(const CMfcHeaders& headers) {
  if (!m_message) return;
  *m_message->Headers() = headers;
  m_message->SetModified();
}

void CMfcBasicMessage::TakeMessage(CMfcMessage* message) {
  // A message the wrapper does not own belongs to the caller and stays alive.
  if (m_owned && m_message != message) delete m_message;
  m_message = message;
}

const CMfcString& CMfcBasicMessage::FieldText(const char* name) {
  if (!m_message) return m_empty;
  CMfcField* f = m_message->Headers()->FindField(name);
  if (!f) return m_empty;
  if (CMfcFieldBody* b = f->FieldBody()) return b->AsString();
  return f->FieldBodyStr();
}

void CMfcBasicMessage::SetFieldText(const char* name, const CMfcString& text) {
  if (m_message) SetFieldBodyText(m_message->Headers(), name, text);
}

const CMfcString& CMfcBasicMessage::DateStr() { return FieldText("Date"); }

int64_t CMfcBasicMessage::Date() {
  if (!m_message || !m_message->Headers()->HasDate()) return -1;
  return m_message->Headers()->Date()->EpochSeconds();
}

void CMfcBasicMessage::SetDate(int64_t seconds) {
  if (!m_message) return;
  CMfcDateTime* d = m_message->Headers()->Date();
  if (!d) return;
  d->SetZone(CMfcDateTime::DefaultZone());
  d->SetCalendarTime(seconds);
}

const CMfcString& CMfcBasicMessage::TypeStr() {
  if (!m_message || !m_message->Headers()->HasContentType()) return m_empty;
  return m_message->Headers()->ContentType()->TypeStr();
}
int32_t CMfcBasicMessage::Type() {
  if (!m_message || !m_message->Headers()->HasContentType()) return 0;
  return m_message->Headers()->ContentType()->Type();
}
void CMfcBasicMessage::SetTypeStr(const CMfcString& word) {
  if (m_message) m_message->Headers()->ContentType()->SetTypeStr(word);
}
void CMfcBasicMessage::SetType(int32_t code) {
  if (m_message) m_message->Headers()->ContentType()->SetType(code);
}
const CMfcString& CMfcBasicMessage::SubtypeStr() {
  if (!m_message || !m_message->Headers()->HasContentType()) return m_empty;
  return m_message->Headers()->ContentType()->SubtypeStr();
}
int32_t CMfcBasicMessage::Subtype() {
  if (!m_message || !m_message->Headers()->HasContentType()) return 0;
  return m_message->Headers()->ContentType()->Subtype();
}
void CMfcBasicMessage::SetSubtypeStr(const CMfcString& word) {
  if (m_message) m_message->Headers()->ContentType()->SetSubtypeStr(word);
}
void CMfcBasicMessage::SetSubtype(int32_t code) {
  if (m_message) m_message->Headers()->ContentType()->SetSubtype(code);
}

int32_t CMfcBasicMessage::DispositionType() {
  if (!m_message || !m_message->Headers()->HasContentDisposition()) return 0;
  return m_message->Headers()->ContentDisposition()->Type();
}
const CMfcString& CMfcBasicMessage::DispositionTypeStr() {
  if (!m_message || !m_message->Headers()->HasContentDisposition()) return m_empty;
  return m_message->Headers()->ContentDisposition()->TypeStr();
}

int32_t CMfcBasicMessage::Cte() {
  if (!m_message || !m_message->Headers()->HasContentTransferEncoding()) return 0;
  return m_message->Headers()->ContentTransferEncoding()->AsEnum();
}
void CMfcBasicMessage::SetCte(int32_t code) {
  if (m_message) m_message->Headers()->ContentTransferEncoding()->SetAsEnum(code);
}

const CMfcString& CMfcBasicMessage::BodyText() {
  if (!m_message) return m_empty;
  return m_message->Body()->AsString();
}

void CMfcBasicMessage::SetBody(const CMfcString& text) {
  if (!m_message) return;
  m_message->Body()->FromString(text);
  m_message->SetModified();
}

CMfcString CMfcBasicMessage::AttachmentName() {
  return m_message ? m_message->AttachmentName() : CMfcString();
}

// -------------------------------------------------- CMfcMultipartBodyPart

CMfcMultipartBodyPart::CMfcMultipartBodyPart()
    : m_contentType("text/plain"), m_type("text"), m_subtype("plain") {}

CMfcMultipartBodyPart::CMfcMultipartBodyPart(CMfcBodyPart& part) : CMfcMultipartBodyPart() {
  CMfcHeaders* h = part.Headers();
  if (h->HasContentType()) SetContentType(FieldBodyText(h, "content-type"));
  if (h->HasContentTransferEncoding()) m_cte = FieldBodyText(h, "content-transfer-encoding");
  if (h->HasContentDescription()) m_description = FieldBodyText(h, "content-description");
  if (h->HasContentDisposition()) m_disposition = FieldBodyText(h, "content-disposition");
  if (h->HasContentId()) m_contentId = FieldBodyText(h, "content-id");
  m_body = part.Body()->AsString();
}

CMfcMultipartBodyPart::~CMfcMultipartBodyPart() = default;

void CMfcMultipartBodyPart::Reset() {
  SetContentType(CMfcString());
  m_cte.clear();
  m_description.clear();
  m_disposition.clear();
  m_contentId.clear();
  m_body.clear();
}

void CMfcMultipartBodyPart::SetContentType(const CMfcString& text) {
  m_contentType = text;
  CMfcMediaType m(text, nullptr);
  m_type = m.TypeStr();
  m_subtype = m.SubtypeStr();
}

int32_t CMfcMultipartBodyPart::Type() const { return MediaTypeCode(m_type); }
int32_t CMfcMultipartBodyPart::Subtype() const { return MediaSubtypeCode(m_subtype); }
int32_t CMfcMultipartBodyPart::Cte() const { return MechanismCode(m_cte); }

void CMfcMultipartBodyPart::RewriteTypeWords(int32_t typeCode, const CMfcString* typeWord,
                                             int32_t subCode, const CMfcString* subWord) {
  CMfcMediaType m(m_contentType, nullptr);
  if (typeWord) m.SetTypeStr(*typeWord);
  else if (typeCode >= 0) m.SetType(typeCode);
  if (subWord) m.SetSubtypeStr(*subWord);
  else if (subCode >= 0) m.SetSubtype(subCode);
  // A media type is written only with both words: fill the missing one in.
  if (m.TypeStr().empty() && !m_type.empty()) m.SetTypeStr(m_type);
  if (m.SubtypeStr().empty() && !m_subtype.empty()) m.SetSubtypeStr(m_subtype);
  m_contentType = m.AsString();
}

void CMfcMultipartBodyPart::SetTypeStr(const CMfcString& word) {
  m_type = word;
  RewriteTypeWords(-1, &word, -1, nullptr);
}
void CMfcMultipartBodyPart::SetType(int32_t code) {
  MediaTypeName(code, m_type);
  RewriteTypeWords(code, nullptr, -1, nullptr);
}
void CMfcMultipartBodyPart::SetSubtypeStr(const CMfcString& word) {
  m_subtype = word;
  RewriteTypeWords(-1, nullptr, -1, &word);
}
void CMfcMultipartBodyPart::SetSubtype(int32_t code) {
  MediaSubtypeName(code, m_subtype);
  RewriteTypeWords(-1, nullptr, code, nullptr);
}

void CMfcMultipartBodyPart::SetCte(int32_t code) { MechanismName(code, m_cte); }

int32_t CMfcMultipartBodyPart::Disposition() const {
  CMfcDispositionType d(m_disposition, nullptr);
  return d.Type();
}

void CMfcMultipartBodyPart::SetDisposition(int32_t code) {
  CMfcDispositionType d(m_disposition, nullptr);
  d.SetType(code);
  m_disposition = d.TypeStr();
}

// --------------------------------------------------- CMfcMultipartMessage

void CMfcMultipartMessage::SetAutomaticFields() {
  CMfcBasicMessage::SetAutomaticFields();
  if (!m_message) return;
  CMfcMediaType* ct = m_message->Headers()->ContentType();
  ct->SetType(kTypeMultipart);
  ct->SetSubtype(kSubMixed);
  ct->CreateBoundary(0);
}

int32_t CMfcMultipartMessage::NumberOfParts() { return m_message ? m_message->Body()->BodyPartCount() : 0; }

int32_t CMfcMultipartMessage::BodyPart(int32_t n, CMfcMultipartBodyPart& part) {
  CMfcBodyPart* bp = nullptr;
  if (m_message) {
    CMfcBody* body = m_message->Body();
    bp = body->BodyPartAt(n < 0 ? 0 : n);
  }
  if (!bp) {
    part.Reset();
    return 0;
  }
  CMfcHeaders* h = bp->Headers();
  if (h->HasContentType()) {
    part.SetContentType(FieldBodyText(h, "content-type"));
  } else {
    part.SetType(kTypeText);
    part.SetSubtype(kSubPlain);
  }
  if (h->HasContentTransferEncoding()) part.SetCteStr(FieldBodyText(h, "content-transfer-encoding"));
  part.SetDescription(FieldBodyText(h, "content-description"));
  part.SetDispositionStr(FieldBodyText(h, "content-disposition"));
  part.SetContentId(FieldBodyText(h, "content-id"));
  part.SetBody(bp->Body()->AsString());
  return 1;
}

void CMfcMultipartMessage::FillPart(CMfcBodyPart& bp, const CMfcMultipartBodyPart& part) {
  CMfcHeaders* h = bp.Headers();
  if (!part.ContentType().empty()) SetFieldBodyText(h, "Content-Type", part.ContentType());
  if (!part.CteStr().empty()) SetFieldBodyText(h, "Content-Transfer-Encoding", part.CteStr());
  if (!part.Description().empty()) SetFieldBodyText(h, "Content-Description", part.Description());
  if (!part.DispositionStr().empty())
    SetFieldBodyText(h, "Content-Disposition", part.DispositionStr());
  if (!part.ContentId().empty()) SetFieldBodyText(h, "Content-Id", part.ContentId());
  bp.Body()->FromString(part.Body());
  bp.SetModified();
}

int32_t CMfcMultipartMessage::SetBodyPart(int32_t n, const CMfcMultipartBodyPart& part) {
  if (n < 0 || !m_message) return 0;
  CMfcBody* body = m_message->Body();
  const int32_t c = NumberOfParts();
  CMfcBodyPart* bp = nullptr;
  if (n < c) {
    bp = body->BodyPartAt(n);
  } else {
    for (int32_t i = 0; i < n - c + 1; ++i) {
      bp = NewBodyPart(CMfcString(), nullptr);
      if (!bp) return 0;
      body->AddBodyPart(bp, CMfcBody::npos);
    }
  }
  if (!bp) return 0;
  FillPart(*bp, part);
  return 1;
}

int32_t CMfcMultipartMessage::AddBodyPart(const CMfcMultipartBodyPart& part) {
  if (!m_message) return 0;
  CMfcBodyPart* bp = NewBodyPart(CMfcString(), nullptr);
  if (!bp) return 0;
  FillPart(*bp, part);
  m_message->Body()->AddBodyPart(bp, CMfcBody::npos);
  return 1;
}

int32_t CMfcMultipartMessage::AddMessagePart(CMfcMessage* message, const CMfcString& description,
                                             bool isInline) {
  if (!m_message) return 0;
  CMfcBodyPart* bp = NewBodyPart(CMfcString(), nullptr);
  if (!bp) return 0;
  CMfcHeaders* h = bp->Headers();
  CMfcMediaType* ct = h->ContentType();
  ct->SetType(kTypeMessage);
  ct->SetSubtype(kSubRfc822);
  if (!description.empty()) SetFieldBodyText(h, "Content-Description", description);
  h->ContentDisposition()->SetType(isInline ? kDispInline : kDispAttachment);
  bp->Body()->EnsureParsed();
  bp->Body()->SetMessage(message);
  m_message->Body()->AddBodyPart(bp, CMfcBody::npos);
  return 1;
}

int32_t CMfcMultipartMessage::SetPartBody(int32_t n, const CMfcString& text) {
  if (!m_message) return 0;
  CMfcBodyPart* bp = m_message->Body()->BodyPartAt(n);
  if (!bp) return 0;
  bp->Body()->FromString(text);
  bp->SetModified();
  return 1;
}

int32_t CMfcMultipartMessage::RemoveBodyPart(int32_t n) {
  if (!m_message || n < 0 || n >= NumberOfParts()) return 0;
  CMfcBody* body = m_message->Body();
  return body->RemoveBodyPart(body->BodyPartAt(n)) ? 1 : 0;
}

void CMfcMultipartMessage::AttachmentName(int32_t n, CMfcString& name) {
  name.clear();
  CMfcMultipartBodyPart holder;
  if (!BodyPart(n, holder)) return;
  name = AttachmentNameOf(holder.DispositionStr(), holder.ContentType(), LimitsOf(m_message));
}

// ---------------------------------------------------------- CMfcUUMessage

int32_t CMfcUUMessage::NumberOfParts() { return m_message ? m_message->PartCount() : 0; }

int32_t CMfcUUMessage::AddPart(const CMfcString& text) {
  if (!m_message || text.empty()) return 0;
  CMfcUUBodyPart* u = NewUUBodyPart(text, nullptr);
  if (!u) return 0;
  m_message->Body()->AddUUPart(u, CMfcBody::npos);
  return 1;
}

CMfcMessageComponent* CMfcUUMessage::PartAt(int32_t index) {
  return m_message ? m_message->PartAt(index) : nullptr;
}

int32_t CMfcUUMessage::PartText(int32_t index, CMfcString& text) {
  CMfcMessageComponent* p = PartAt(index);
  if (!p) return 0;
  text = p->AsString();
  return 1;
}

int32_t CMfcUUMessage::SetPartText(int32_t index, const CMfcString& text) {
  CMfcMessageComponent* p = PartAt(index);
  if (!p) return 0;
  p->FromString(text);
  if (CMfcMessageComponent* parent = p->Parent()) parent->SetModified();
  return 1;
}

int32_t CMfcUUMessage::RemovePart(int32_t index) {
  if (!m_message) return 0;
  CMfcUUBodyPart* u = m_message->Body()->UUPartAt(index);
  if (!u) return 0;
  return m_message->Body()->RemoveUUPart(u) ? 1 : 0;
}

bool CMfcUUMessage::PartHasName(int32_t index) {
  auto* u = dynamic_cast<CMfcUUBodyPart*>(PartAt(index));
  return u && !u->FileNameStr().empty();
}

void CMfcUUMessage::PartName(int32_t index, CMfcString& name) {
  if (auto* u = dynamic_cast<CMfcUUBodyPart*>(PartAt(index))) u->FileName(name);
}

}  // namespace velmoran::mime
