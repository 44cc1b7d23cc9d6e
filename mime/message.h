#pragma once
// Field-level wrappers over one message: CMfcBasicMessage (header fields and
// body text), CMfcMultipartMessage (also the body parts by number, through
// CMfcMultipartBodyPart holders) and CMfcUUMessage (the segments of a plain
// text body with uuencoded sections).
#include <cstdint>

#include "mime/body.h"

namespace velmoran::mime {

// Replaces the text of the named field of the block (adding the field at
// its end when absent) and marks the block modified.
void SetFieldBodyText(CMfcHeaders* h, const char* name, const CMfcString& text);

class CMfcBasicMessage {
 public:
  CMfcBasicMessage();
  explicit CMfcBasicMessage(CMfcMessage* message);
  CMfcBasicMessage(const CMfcBasicMessage&) = delete;
  CMfcBasicMessage& operator=(const CMfcBasicMessage&) = delete;
  virtual ~CMfcBasicMessage();
  virtual void SetAutomaticFields();

  CMfcMessage* Message() const { return m_message; }
  const CMfcString& AsString();
  CMfcHeaders* Headers();
  void SetHeaders(const CMfcHeaders& headers);
  void TakeMessage(CMfcMessage* message);

  const CMfcString& DateStr();
  int64_t Date();
  void SetDate(int64_t seconds);
  const CMfcString& ToText() { return FieldText("To"); }
  void SetTo(const CMfcString& t) { SetFieldText("To", t); }
  const CMfcString& CcText() { return FieldText("Cc"); }
  void SetCc(const CMfcString& t) { SetFieldText("Cc", t); }
  const CMfcString& BccText() { return FieldText("Bcc"); }
  void SetBcc(const CMfcString& t) { SetFieldText("Bcc", t); }
  const CMfcString& FromText() { return FieldText("From"); }
  void SetFrom(const CMfcString& t) { SetFieldText("From", t); }
  const CMfcString& SubjectText() { return FieldText("Subject"); }
  void SetSubject(const CMfcString& t) { SetFieldText("Subject", t); }

  const CMfcString& TypeStr();
  int32_t Type();
  void SetTypeStr(const CMfcString& word);
  void SetType(int32_t code);
  const CMfcString& SubtypeStr();
  int32_t Subtype();
  void SetSubtypeStr(const CMfcString& word);
  void SetSubtype(int32_t code);

  const CMfcString& DispositionStr() { return FieldText("Content-Disposition"); }
  int32_t DispositionType();
  const CMfcString& DispositionTypeStr();

  const CMfcString& CteStr() { return FieldText("Content-Transfer-Encoding"); }
  int32_t Cte();
  void SetCteStr(const CMfcString& t) { SetFieldText("Content-Transfer-Encoding", t); }
  void SetCte(int32_t code);
  const CMfcString& ContentTransferEncodingStr() { return CteStr(); }
  int32_t ContentTransferEncoding() { return Cte(); }
  void SetContentTransferEncodingStr(const CMfcString& t) { SetCteStr(t); }
  void SetContentTransferEncoding(int32_t code) { SetCte(code); }

  const CMfcString& BodyText();
  void SetBody(const CMfcString& text);

  CMfcString AttachmentName();

 protected:
  const CMfcString& FieldText(const char* name);
  void SetFieldText(const char* name, const CMfcString& text);

  CMfcMessage* m_message = nullptr;
  CMfcString m_empty;
  bool m_owned = false;
};

class CMfcMultipartBodyPart {
 public:
  CMfcMultipartBodyPart();
  explicit CMfcMultipartBodyPart(CMfcBodyPart& part);
  virtual ~CMfcMultipartBodyPart();

  const CMfcString& ContentType() const { return m_contentType; }
  void SetContentType(const CMfcString& text);
  const CMfcString& TypeStr() const { return m_type; }
  int32_t Type() const;
  void SetTypeStr(const CMfcString& word);
  void SetType(int32_t code);
  const CMfcString& SubtypeStr() const { return m_subtype; }
  int32_t Subtype() const;
  void SetSubtypeStr(const CMfcString& word);
  void SetSubtype(int32_t code);
  const CMfcString& CteStr() const { return m_cte; }
  int32_t Cte() const;
  void SetCteStr(const CMfcString& t) { m_cte = t; }
  void SetCte(int32_t code);
  const CMfcString& ContentTransferEncodingStr() const { return CteStr(); }
  int32_t ContentTransferEncoding() const { return Cte(); }
  void SetContentTransferEncodingStr(const CMfcString& t) { SetCteStr(t); }
  void SetContentTransferEncoding(int32_t code) { SetCte(code); }
  const CMfcString& Description() const { return m_description; }
  void SetDescription(const CMfcString& t) { m_description = t; }
  const CMfcString& DispositionStr() const { return m_disposition; }
  void SetDispositionStr(const CMfcString& t) { m_disposition = t; }
  int32_t Disposition() const;
  void SetDisposition(int32_t code);
  const CMfcString& ContentId() const { return m_contentId; }
  void SetContentId(const CMfcString& t) { m_contentId = t; }
  const CMfcString& Body() const { return m_body; }
  void SetBody(const CMfcString& t) { m_body = t; }

  // Every text empty (the content type too).
  void Reset();

 private:
  void RewriteTypeWords(int32_t typeCode, const CMfcString* typeWord, int32_t subCode,
                        const CMfcString* subWord);

  CMfcString m_contentType;
  CMfcString m_type;
  CMfcString m_subtype;
  CMfcString m_cte;
  CMfcString m_description;
  CMfcString m_disposition;
  CMfcString m_contentId;
  CMfcString m_body;
};

class CMfcMultipartMessage : public CMfcBasicMessage {
 public:
  CMfcMultipartMessage() = default;
  explicit CMfcMultipartMessage(CMfcMessage* message) : CMfcBasicMessage(message) {}
  ~CMfcMultipartMessage() override = default;
  void SetAutomaticFields() override;

  int32_t NumberOfParts();
  int32_t BodyPart(int32_t n, CMfcMultipartBodyPart& part);
  int32_t SetBodyPart(int32_t n, const CMfcMultipartBodyPart& part);
  int32_t AddBodyPart(const CMfcMultipartBodyPart& part);
  int32_t AddMessagePart(CMfcMessage* message, const CMfcString& description, bool isInline);
  int32_t SetPartBody(int32_t n, const CMfcString& text);
  int32_t RemoveBodyPart(int32_t n);
  void AttachmentName(int32_t n, CMfcString& name);

 private:
  void FillPart(CMfcBodyPart& bp, const CMfcMultipartBodyPart& part);
};

class CMfcUUMessage : public CMfcBasicMessage {
 public:
  CMfcUUMessage() = default;
  explicit CMfcUUMessage(CMfcMessage* message) : CMfcBasicMessage(message) {}
  ~CMfcUUMessage() override = default;

  int32_t NumberOfParts();
  int32_t AddPart(const CMfcString& text);
  // Appends the text as a new segment; 1 done, 0 for empty text.
  int32_t AppendTextPart(const CMfcString& text) { return AddPart(text); }
  CMfcMessageComponent* PartAt(int32_t index);
  int32_t PartText(int32_t index, CMfcString& text);
  int32_t SetPartText(int32_t index, const CMfcString& text);
  int32_t RemovePart(int32_t index);
  bool PartHasName(int32_t index);
  void PartName(int32_t index, CMfcString& name);
};

// Holds a parsed message on the caller's stack and deletes it when destroyed
// or emptied; the message may be null.
class MfcMessageHolder {
 public:
  explicit MfcMessageHolder(CMfcMessage* message = nullptr) : m_message(message) {}
  MfcMessageHolder(const MfcMessageHolder&) = delete;
  MfcMessageHolder& operator=(const MfcMessageHolder&) = delete;
  ~MfcMessageHolder() { delete m_message; }
  CMfcMessage* Get() const { return m_message; }
  CMfcMessage* operator->() const { return m_message; }
  explicit operator bool() const { return m_message != nullptr; }
  // Deletes the held message and holds the given one.
  void Reset(CMfcMessage* message = nullptr) {
    if (message == m_message) return;
    delete m_message;
    m_message = message;
  }
  CMfcMessage* Release() {
    CMfcMessage* m = m_message;
    m_message = nullptr;
    return m;
  }

 private:
  CMfcMessage* m_message;
};

}  // namespace velmoran::mime
