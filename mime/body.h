#pragma once
// Entities (a header block plus a body), bodies, body parts and whole
// messages. A body takes its text apart by the entity's Content-Type: a
// multipart body into body parts between boundary delimiters (with preamble
// and epilogue), a message/* body into one embedded message, a plain text
// body into plain and uuencoded segments, anything else into one body part.
// Everything is parsed on first use, and unchanged parts are written back
// from their original text.
//
// Limits (limits.h) are set on the top entity and bound the whole tree:
// bodies nested deeper than nestingDepth and bodies past the part budget
// stay opaque text; each body and each entity's header block records what
// it found as defects.
//
// Ownership: an entity owns its headers and body, a body its parts,
// segments, embedded message, preamble and epilogue; parts point into the
// message's one text buffer (shared, copy on write). One thread per tree.
//
// Part access by index (PartAt, BodyPartAt, UUPartAt) and the counts take
// constant time: a body keeps an index of its two lists, built on the first
// indexed use and kept up to date by its editors (AddBodyPart, AddUUPart,
// RemoveBodyPart, ...). The lists change only through those editors; a walk
// by index over n parts therefore costs n steps, as one over Next() does.
#include <cstdint>
#include <memory>
#include <vector>

#include "mime/headers.h"
#include "mime/limits.h"
#include "mime/uuencode.h"

namespace velmoran::mime {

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

  // Limits of the tree whose top this entity is (set before parsing).
  void SetLimits(const MfcLimits& limits);
  const MfcLimits* OwnLimits() const { return m_limits.get(); }
  // Makes this entity, the top of a tree of its own made from text taken out
  // of other's tree (an attached message a walker parses again), use the
  // limits and the part budget of other's top entity: the parts of both
  // trees count against one budget, so a walk of one mail and of everything
  // it carries makes at most `parts` parts. Call before parsing; both trees
  // belong to the same thread.
  void ShareBudgetOf(CMfcEntity& other);
  // Defects of this entity's own header block and body structure (not of the
  // parts below it; MessageDefects gathers those).
  virtual MfcDefects Defects();
  // Whether a reader that ends the header block only at an empty line finds
  // the body elsewhere than this entity does (kDefectHeaderEnd).
  bool HeaderEndReadsTwoWays() {
    ParseIfUnparsed();
    return m_readsTwoWays;
  }
  // The entity's text as a reader reads it that ends the header block only
  // at an empty line, when that reader finds the body elsewhere than this
  // entity does (SplitEntity; the entity then has kDefectHeaderEnd): the
  // lines of that block that are header fields (or go on with one), each
  // ended by CR LF, an empty line and that reader's body. Empty when both
  // find the same body. It describes the text as parsed.
  CMfcString EmptyLineReading();
  // Takes one part from the part budget of the tree this entity tops; false
  // once the budget is spent.
  bool TakeParts(int32_t n);
  void ReturnParts(int32_t n);
  // The uuencoded, xxencoded, BinHex and yEnc blocks of a text part, wherever the
  // part stands: a body whose segments (FirstUUPart, UUPartAt; kSegPlain for
  // the text between blocks) cut the part's decoded text. A body cut into
  // segments already (text/plain without a transfer encoding or with
  // x-uuencode, or no Content-Type at all) is the entity's own body, unless
  // base64 or quoted-printable encodes it; any other text/* part, and such
  // an encoded body without a Content-Type, gets a read-only body over its
  // decoded text (quoted-printable and base64 decoded first), made on first
  // use, owned by the entity's body and gone when that body changes.
  // Encoded segments count against the part budget: past it, the rest of
  // the text stays one plain segment and the segments' body has
  // kDefectPartLimit. Null for a part that is not text, unless it holds
  // BinHex text (application/mac-binhex40, or content that opens with the
  // BinHex introduction line), which is cut like a text. DecodeSegment
  // (uuencode.h) decodes a segment.
  CMfcBody* TextSegments();
  // Single part to multipart/mixed: the Content-* fields and the body move to
  // a new first part. 1 done, 0 when the part cannot be made.
  int32_t MoveContentFieldsToNewPart();

 protected:
  // Takes body as this entity's body without deleting the one it had.
  void ReplaceBodyNoDelete(CMfcBody* body);

  CMfcHeaders* m_headers = nullptr;
  CMfcBody* m_body = nullptr;

 private:
  std::unique_ptr<MfcLimits> m_limits;
  // The split of a reader that ends the header block only at an empty line,
  // kept when it finds another body (substrings of the text as parsed).
  bool m_readsTwoWays = false;
  CMfcString m_emptyLineHeaders;
  CMfcString m_emptyLineBody;
  // Parts made so far, shared with the trees that ShareBudgetOf joined.
  std::shared_ptr<int32_t> m_partsMade;
};

// The entity at the top of the component's tree, or null when the top is
// no entity.
CMfcEntity* TopEntity(CMfcMessageComponent* component);

// Defects of the whole tree below message: every entity's header block and
// body, base64 bodies checked for characters outside the alphabet. Parses
// what is still unparsed.
MfcDefects MessageDefects(CMfcEntity& message);

// What a parse limit left out of the parts of one entity that a walker
// walks (a multipart, an attached message, a text body cut into segments).
// `defects` names the limit that stopped the parse of the entity's body
// (kDefectPartLimit, kDefectNestingLimit), 0 when nothing was left out;
// `text` is then a standalone message holding exactly what no part reaches:
// the entity's header block, a blank line and the body text from the first
// part that was not made (the whole body when the body stayed opaque). A
// walker, having walked the entity's parts, asks this once per entity and,
// when `defects` is not 0, scans `text` whole or applies its over-limit
// action: what lies past a limit is never passed as if it had been walked.
// Parses the entity's body when it is still unparsed. A leaf part (a body
// of kind kBodyParts) has nothing left out: its content is its body.
struct MfcUnwalked {
  MfcDefects defects = 0;
  CMfcString text;
};
MfcUnwalked UnwalkedRest(CMfcEntity& entity);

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
  // True when the body lies beyond the nesting cap or the part budget and is
  // kept as text.
  bool IsOpaque() { ParseIfUnparsed(); return m_opaque; }
  // The body text that no part holds because a limit stopped the parse (all
  // of it for an opaque body); null when nothing was left out.
  const CMfcString* Unwalked() {
    ParseIfUnparsed();
    return m_hasUnwalked ? &m_unwalked : nullptr;
  }
  // What parsing this body found (nesting or part limit, unterminated
  // multipart), and what a decoder of its content reported (AddDefects).
  MfcDefects Defects() { ParseIfUnparsed(); return m_defects; }
  void AddDefects(MfcDefects defects) { m_defects |= defects; }
  void EnsureParsed() { ParseIfUnparsed(); }

  CMfcBodyPart* FirstBodyPart() { ParseIfUnparsed(); return m_firstPart; }
  CMfcBodyPart* BodyPartAt(int32_t index);
  // Number of body parts held (whatever the kind), in constant time.
  int32_t BodyPartCount();
  CMfcUUBodyPart* FirstUUPart() { ParseIfUnparsed(); return m_firstUU; }
  CMfcUUBodyPart* UUPartAt(int32_t index);
  int32_t UUPartCount();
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
  // Parts and budget: takes n from the top entity's budget (counted for
  // this body, given back when it is parsed again).
  bool TakeParts(int32_t n);
  void ReturnParts();
  void DeleteChildren();
  void SplitMultipart(int32_t maxNesting);
  void CutSegments(bool deep);
  void ReadBoundary();
  // Pieces of a modified multipart body, in writing order.
  template <class F>
  void ForEachPiece(F&& f);
  void CopyFrom(const CMfcBody& other);
  friend class CMfcEntity;
  // The segments of a text part's decoded text (CMfcEntity::TextSegments).
  CMfcBody* DecodedSegments(int32_t cte);
  // The index of both lists: built on demand, dropped when it cannot be
  // kept up to date cheaply.
  void BuildIndex();
  void DropIndex();

  CMfcString m_boundary;
  CMfcString m_opaqueText;
  bool m_opaque = false;
  MfcDefects m_defects = 0;
  int32_t m_partsTaken = 0;
  CMfcBody* m_preamble = nullptr;
  CMfcBody* m_epilogue = nullptr;
  CMfcBodyPart* m_firstPart = nullptr;
  CMfcUUBodyPart* m_firstUU = nullptr;
  CMfcMessage* m_message = nullptr;
  CMfcBody* m_decodedSegments = nullptr;
  CMfcString m_unwalked;
  bool m_hasUnwalked = false;
  std::vector<CMfcBodyPart*> m_partIndex;
  std::vector<CMfcUUBodyPart*> m_uuIndex;
  bool m_indexBuilt = false;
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
// A part that declares the same boundary again is skipped, nested at most
// maxNesting deep.
MfcDelimiter FindDelimiter(const char* text, uint32_t length, const CMfcString& boundary,
                           uint32_t from, bool firstSearch,
                           int32_t maxNesting = DefaultLimits().nestingDepth);

// Places of the header/body split of an entity text. A line ends at LF, at
// CRs followed by LF, or at a lone CR. The header block ends where a
// lenient mail reader ends it: at the first empty line, at a line of only
// NUL and blanks (space, tab, form feed, vertical tab; spaces and tabs there
// stay in the header text) unless it holds spaces and tabs alone and a field
// (or a line that goes on with one) follows it, which reads as folding, or
// before the first line that is no header
// field (a name of printable characters, blanks allowed after it, and a
// colon; or an envelope line "From "), unless it goes on with the field
// above (it begins with a blank, or with "boundary"). The body follows the
// line that ended the block, or begins with the line that is no field; a
// block that runs to the end of the text leaves an empty body.
// emptyLineHeaderEnd and emptyLineBodyStart are the split of a reader that
// ends the block only at an empty line (or at the line-end mixtures that
// stand for one), reading every line above it as a field: where its body
// starts elsewhere, the entity reads two ways.
struct MfcEntitySplit {
  uint32_t headerEnd = 0;
  uint32_t bodyStart = 0;
  uint32_t emptyLineHeaderEnd = 0;
  uint32_t emptyLineBodyStart = 0;
};
MfcEntitySplit SplitEntity(const char* text, uint32_t length);

}  // namespace velmoran::mime
