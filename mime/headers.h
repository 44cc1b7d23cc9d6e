#pragma once
// CMfcHeaders and CMfcField: the header block of an entity as an ordered list
// of fields, each with its name, body text and parsed field body. An untouched
// block is written back byte for byte. A block keeps at most
// LimitsOf(block).fields fields and reports, as defects, what is wrong with
// its fields (Defects).
#include <cstdint>

#include "mime/address.h"
#include "mime/field_body.h"
#include "mime/limits.h"
#include "mime/mechanism.h"
#include "mime/media_type.h"

namespace velmoran::mime {

// Makes the body object that a field of that name holds (case ignored):
// address lists, mailbox lists, mailboxes, dates, message ids, media types,
// transfer mechanisms, dispositions, and text for every other name.
CMfcFieldBody* NewFieldBody(const CMfcString& fieldName, const CMfcString& text,
                            CMfcMessageComponent* parent);

// Removes parenthesised comments that lie outside quoted strings.
CMfcString RemoveComments(const CMfcString& text);

class CMfcField : public CMfcMessageComponent {
 public:
  CMfcField() { m_classId = kIdField; }
  CMfcField(const CMfcField& other);
  CMfcField(const CMfcString& text, CMfcMessageComponent* parent)
      : CMfcMessageComponent(text, parent) {
    m_classId = kIdField;
  }
  CMfcField& operator=(const CMfcField& other);
  ~CMfcField() override;
  CMfcMessageComponent* Clone() const override;
  void Parse(bool deep = false) override;
  void Clear() override;
  void Compose() override;

  const CMfcString& FieldNameStr() { ParseIfUnparsed(); return m_name; }
  void SetFieldNameStr(const CMfcString& name);
  const CMfcString& FieldBodyStr() { ParseIfUnparsed(); return m_bodyText; }
  void SetBodyText(const CMfcString& text);
  CMfcFieldBody* FieldBody();
  void SetFieldBody(CMfcFieldBody* body);
  CMfcField* Next() const { return m_next; }
  void SetNext(CMfcField* next) { m_next = next; }

 private:
  CMfcString m_name;
  CMfcString m_bodyText;
  CMfcFieldBody* m_body = nullptr;
  CMfcField* m_next = nullptr;
};

CMfcField* NewField(const CMfcString& text, CMfcMessageComponent* parent);

class CMfcHeaders : public CMfcMessageComponent {
 public:
  CMfcHeaders() { m_classId = kIdHeaders; }
  CMfcHeaders(const CMfcHeaders& other);
  CMfcHeaders(const CMfcString& text, CMfcMessageComponent* parent = nullptr)
      : CMfcMessageComponent(text, parent) {
    m_classId = kIdHeaders;
  }
  CMfcHeaders& operator=(const CMfcHeaders& other);
  ~CMfcHeaders() override;
  CMfcMessageComponent* Clone() const override;
  void Parse(bool deep = false) override;
  void Clear() override;
  void Compose() override;
  void AppendTo(CMfcString& out) override;
  int32_t CopyTo(char* buffer, uint32_t bufferLength, uint32_t offset) override;
  uint32_t Length() override;

  CMfcField* FindField(const char* name);
  CMfcField* FindField(const CMfcString& name);
  bool HasField(const char* name) { return FindField(name) != nullptr; }
  bool HasField(const CMfcString& name) { return FindField(name) != nullptr; }
  CMfcFieldBody* FieldBody(const CMfcString& name);
  CMfcFieldBody* FieldBody(const char* name);
  void AddField(CMfcField* field);
  void InsertFieldAt(int32_t position, CMfcField* field);
  void ReplaceOrAddField(CMfcField* field);
  void RemoveField(CMfcField* field);
  void DeleteAllFields();
  CMfcField* FirstField() { ParseIfUnparsed(); return m_first; }
  int32_t NumFields() { ParseIfUnparsed(); return m_count; }
  // What is wrong with the fields as read: the field limit, malformed and
  // over-long fields, unterminated quoted strings and comments, the
  // parameter limit, conflicting duplicate Content-* fields (graded from
  // ReadHeaderFacts, header_facts.h). Worked out once per parse.
  MfcDefects Defects();

#define MFC_HEADER_ACCESSOR(X, T, lower, written)        \
  bool Has##X() { return FindField(lower) != nullptr; } \
  T* X() { return TypedBody<T>(written); }
  MFC_HEADER_ACCESSOR(Bcc, CMfcAddressList, "bcc", "Bcc")
  MFC_HEADER_ACCESSOR(Cc, CMfcAddressList, "cc", "Cc")
  MFC_HEADER_ACCESSOR(Comments, CMfcText, "comments", "Comments")
  MFC_HEADER_ACCESSOR(Date, CMfcDateTime, "date", "Date")
  MFC_HEADER_ACCESSOR(Encrypted, CMfcText, "encrypted", "Encrypted")
  MFC_HEADER_ACCESSOR(From, CMfcMailBoxList, "from", "From")
  MFC_HEADER_ACCESSOR(InReplyTo, CMfcText, "in-reply-to", "In-Reply-To")
  MFC_HEADER_ACCESSOR(Keywords, CMfcText, "keywords", "Keywords")
  MFC_HEADER_ACCESSOR(MessageId, CMfcMsgId, "message-id", "Message-Id")
  MFC_HEADER_ACCESSOR(Received, CMfcText, "received", "Received")
  MFC_HEADER_ACCESSOR(References, CMfcText, "references", "References")
  MFC_HEADER_ACCESSOR(ReplyTo, CMfcAddressList, "reply-to", "Reply-To")
  MFC_HEADER_ACCESSOR(ResentBcc, CMfcAddressList, "resent-bcc", "Resent-Bcc")
  MFC_HEADER_ACCESSOR(ResentCc, CMfcAddressList, "resent-cc", "Resent-Cc")
  MFC_HEADER_ACCESSOR(ResentDate, CMfcDateTime, "resent-date", "Resent-Date")
  MFC_HEADER_ACCESSOR(ResentFrom, CMfcMailBoxList, "resent-from", "Resent-From")
  MFC_HEADER_ACCESSOR(ResentMessageId, CMfcMsgId, "resent-message-id", "Resent-Message-Id")
  MFC_HEADER_ACCESSOR(ResentReplyTo, CMfcAddressList, "resent-reply-to", "Resent-Reply-To")
  MFC_HEADER_ACCESSOR(ResentSender, CMfcMailBox, "resent-sender", "Resent-Sender")
  MFC_HEADER_ACCESSOR(ResentTo, CMfcText, "resent-to", "Resent-To")
  MFC_HEADER_ACCESSOR(ReturnPath, CMfcMailBox, "return-path", "Return-Path")
  MFC_HEADER_ACCESSOR(Sender, CMfcMailBox, "sender", "Sender")
  MFC_HEADER_ACCESSOR(Subject, CMfcText, "subject", "Subject")
  MFC_HEADER_ACCESSOR(To, CMfcAddressList, "to", "To")
  MFC_HEADER_ACCESSOR(Approved, CMfcText, "approved", "Approved")
  MFC_HEADER_ACCESSOR(Control, CMfcText, "control", "Control")
  MFC_HEADER_ACCESSOR(Distribution, CMfcText, "distribution", "Distribution")
  MFC_HEADER_ACCESSOR(Expires, CMfcText, "expires", "Expires")
  MFC_HEADER_ACCESSOR(FollowupTo, CMfcText, "followup-to", "Followup-To")
  MFC_HEADER_ACCESSOR(Lines, CMfcText, "lines", "Lines")
  MFC_HEADER_ACCESSOR(Newsgroups, CMfcText, "newsgroups", "Newsgroups")
  MFC_HEADER_ACCESSOR(Organization, CMfcText, "organization", "Organization")
  MFC_HEADER_ACCESSOR(Path, CMfcText, "path", "Path")
  MFC_HEADER_ACCESSOR(Summary, CMfcText, "summary", "Summary")
  MFC_HEADER_ACCESSOR(Xref, CMfcText, "xref", "Xref")
  MFC_HEADER_ACCESSOR(ContentDescription, CMfcText, "content-description", "Content-Description")
  MFC_HEADER_ACCESSOR(ContentId, CMfcMsgId, "content-id", "Content-Id")
  MFC_HEADER_ACCESSOR(ContentTransferEncoding, CMfcMechanism, "content-transfer-encoding",
                      "Content-Transfer-Encoding")
  MFC_HEADER_ACCESSOR(ContentType, CMfcMediaType, "content-type", "Content-Type")
  MFC_HEADER_ACCESSOR(MIMEVersion, CMfcText, "mime-version", "MIME-Version")
  MFC_HEADER_ACCESSOR(ContentDisposition, CMfcDispositionType, "content-disposition",
                      "Content-Disposition")
#undef MFC_HEADER_ACCESSOR

 private:
  template <class T>
  T* TypedBody(const char* written);
  void Link(CMfcField* field);

  CMfcField* m_first = nullptr;
  CMfcField* m_last = nullptr;
  int32_t m_count = 0;
  MfcDefects m_defects = 0;
  bool m_defectsChecked = false;
};

CMfcHeaders* NewHeaders(const CMfcString& text, CMfcMessageComponent* parent);

template <class T>
T* CMfcHeaders::TypedBody(const char* written) {
  CMfcFieldBody* b = FieldBody(written);
  if (!b) return nullptr;
  if (T* t = dynamic_cast<T*>(b)) return t;
  // A body of another class was set on this field: remake it from its text.
  CMfcField* f = FindField(written);
  if (!f) return nullptr;
  f->SetBodyText(CMfcString(f->FieldBodyStr()));
  return dynamic_cast<T*>(f->FieldBody());
}

}  // namespace velmoran::mime
