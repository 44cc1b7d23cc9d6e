#pragma once
// Entities (a header block plus a body), bodies, body parts and whole
// messages. A body takes its text apart by the entity's Content-Type: a
// multipart body into body parts between boundary delimiters (with preamble
// and epilogue), a message/* body into one embedded message, a plain text
// body into plain and uuencoded segments, anything else into one body part.
// Everything is parsed on first use, and unchanged parts are written back
// from their original text.
#include <cstdint>

#include "mime/headers.h"
#include "mime/uuencode.h"

namespace velmoran::mime {

// Multipart and message/* bodies nested deeper than this many entities are
// kept as opaque text.
constexpr int32_t kMaxNestingDepth = 100;

enum MfcBodyKind : int32_t {
  kBodySimple = 0,
  kBodyMessage = 1,
  kBodyMultipart = 2,
  kBodyParts = 3,
  kBodySegments = 4,
};

class CMfcBody;
class CMfcBodyPart;
class CMfcMessage;

class CMfcEntity : public CMfcMessageComponent {
 public:
  CMfcEntity();
  CMfcEntity(const CMfcEntity& other);
  CMfcEntity(const CMfcString& text, CMfcMessageComponent* parent);
  CMfcEntity& operator=(const CMfcEntity& other);
  ~CMfcEntity() override;

  CMfcMessageComponent* Clone() const override;
  void Parse(bool deep = false) override;
  void Clear() override;
  void Compose() override;
  bool WriteTo(FILE* stream) override;
  void AppendTo(CMfcString& out) override;
  int32_t CopyTo(char* buffer, uint32_t bufferLength, uint32_t offset) override;
  uint32_t Length() override;

  virtual CMfcHeaders* Headers();
  virtual int32_t BodyKind();
  virtual int32_t PartCount();
  virtual CMfcMessageComponent* PartAt(int32_t index);
  virtual bool RemovePartAt(int32_t index);
  virtual CMfcString AttachmentName();
  virtual CMfcString MediaTypeStr();
  virtual uint32_t BodyLength();

  CMfcBody* Body();
  // Swaps in a new body that this entity then owns (the old one is deleted).
  void SetBody(CMfcBody* body);
  // Single part to multipart/mixed: the Content-* fields and the body move to
  // a new first part. 1 done, 0 when the part cannot be made.
  int32_t MoveContentFieldsToNewPart();

 protected:
  // Takes body as this entity's body without deleting the one it had.
  void ReplaceBodyNoDelete(CMfcBody* body);

  CMfcHeaders* m_headers = nullptr;
  CMfcBody* m_body = nullptr;
};

class CMfcBodyPart : public CMfcEntity {
 public:
  CMfcBodyPart() { m_classId = kIdBodyPart; }
  CMfcBodyPart(const CMfcBodyPart& other) : CMfcEntity(other) { m_classId = kIdBodyPart; }
  CMfcBodyPart(const CMfcString& text, CMfcMessageComponent* parent) : CMfcEntity(text, parent) {
    m_classId = kIdBodyPart;
  }
  CMfcBodyPart& operator=(const CMfcBodyPart& other) {
    CMfcEntity::operator=(other);
    return *this;
  }
  ~CMfcBodyPart() override = default;
  CMfcMessageComponent* Clone() const override { return new CMfcBodyPart(*this); }

  CMfcBodyPart* Next() const { return m_next; }
  void SetNext(CMfcBodyPart* next) { m_next = next; }

 private:
  CMfcBodyPart* m_next = nullptr;
};

class CMfcMessage : public CMfcEntity {
 public:
  CMfcMessage() { m_classId = kIdMessage; }
  CMfcMessage(const CMfcMessage& other) : CMfcEntity(other) { m_classId = kIdMessage; }
  CMfcMessage(const CMfcString& text, CMfcMessageComponent* parent) : CMfcEntity(text, parent) {
    m_classId = kIdMessage;
  }
  CMfcMessage& operator=(const CMfcMessage& other) {
    if (this != &other) CMfcEntity::operator=(other);
    return *this;
  }
  ~CMfcMessage() override = default;
  CMfcMessageComponent* Clone() const override { return new CMfcMessage(*this); }

  // A new message over the text, child of parent; null when memory runs out.
  static CMfcMessage* Create(const CMfcString& text, CMfcMessageComponent* parent);
};

class CMfcBody : public CMfcMessageComponent {
 public:
  static constexpr uint32_t npos = 0xFFFFFFFFu;

  CMfcBody() { m_classId = kIdBody; }
  CMfcBody(const CMfcBody& other);
  CMfcBody(const CMfcString& text, CMfcMessageComponent* parent)
      : CMfcMessageComponent(text, parent) {
    m_classId = kIdBody;
  }
  CMfcBody& operator=(const CMfcBody& other);
  ~CMfcBody() override;

  CMfcMessageComponent* Clone() const override { return new CMfcBody(*this); }
  void Parse(bool deep = false) override;
  void Clear() override;
  void Compose() override;
  bool WriteTo(FILE* stream) override;
  void AppendTo(CMfcString& out) override;
  int32_t CopyTo(char* buffer, uint32_t bufferLength, uint32_t offset) override;
  uint32_t Length() override;

  int32_t ComputeKind();
  int32_t ComposeKind();
  int32_t Kind();
  int32_t PartCount();
  CMfcMessageComponent* PartAt(int32_t index);
  bool RemovePartAt(int32_t index);
  // True when the body lies beyond the nesting cap and is kept as text.
  bool IsOpaque() { ParseIfUnparsed(); return m_opaque; }
  void EnsureParsed() { ParseIfUnparsed(); }

  CMfcBodyPart* FirstBodyPart() { ParseIfUnparsed(); return m_firstPart; }
  CMfcBodyPart* BodyPartAt(int32_t index);
  CMfcUUBodyPart* FirstUUPart() { ParseIfUnparsed(); return m_firstUU; }
  CMfcUUBodyPart* UUPartAt(int32_t index);
  void AddBodyPart(CMfcBodyPart* part, uint32_t position = npos);
  void AddUUPart(CMfcUUBodyPart* part, uint32_t position = npos);
  bool RemoveBodyPart(CMfcBodyPart* part);
  bool RemoveUUPart(CMfcUUBodyPart* part);
  // Unlinks the part without deleting it (the caller takes it over).
  bool DetachBodyPart(CMfcBodyPart* part);

  CMfcMessage* Message() { ParseIfUnparsed(); return m_message; }
  void SetMessage(CMfcMessage* message);
  void DeleteMessage();

  CMfcBody* Preamble() { ParseIfUnparsed(); return m_preamble; }
  CMfcBody* Epilogue() { ParseIfUnparsed(); return m_epilogue; }
  void SetPreamble(const CMfcString& text);
  void SetPreamble(const char* text);
  void SetPreamble(CMfcBody* body);
  void SetEpilogue(const CMfcString& text);
  void SetEpilogue(const char* text);
  void SetEpilogue(CMfcBody* body);
  void CopyPreambleAndEpilogue(CMfcBody& other);
  void DeleteAllParts();

  const CMfcString& Boundary() const { return m_boundary; }

 private:
  CMfcHeaders* ParentHeaders();
  int32_t Depth() const;
  void TakeChild(CMfcMessageComponent* child) { child->SetParent(this); }
  void SplitMultipart();
  void CutSegments(bool deep);
  void ReadBoundary();
  // Pieces of a modified multipart body, in writing order.
  template <class F>
  void ForEachPiece(F&& f);
  void CopyFrom(const CMfcBody& other);

  CMfcString m_boundary;
  CMfcString m_opaqueText;
  bool m_opaque = false;
  CMfcBody* m_preamble = nullptr;
  CMfcBody* m_epilogue = nullptr;
  CMfcBodyPart* m_firstPart = nullptr;
  CMfcUUBodyPart* m_firstUU = nullptr;
  CMfcMessage* m_message = nullptr;
};

CMfcBody* NewBody(const CMfcString& text, CMfcMessageComponent* parent);
CMfcBodyPart* NewBodyPart(const CMfcString& text, CMfcMessageComponent* parent);

// Places of one delimiter found in a multipart body text.
struct MfcDelimiter {
  bool found = false;
  bool closing = false;
  uint32_t start = 0;  // where the delimiter (with its leading line end) starts
  uint32_t next = 0;   // just after the delimiter line
};
MfcDelimiter FindDelimiter(const char* text, uint32_t length, const CMfcString& boundary,
                           uint32_t from, bool firstSearch);

// Places of the header/body split of an entity text.
struct MfcEntitySplit {
  uint32_t headerEnd = 0;
  uint32_t bodyStart = 0;
};
MfcEntitySplit SplitEntity(const char* text, uint32_t length);

}  // namespace velmoran::mime
