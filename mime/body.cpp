#include "mime/body.h"

#include <strings.h>

#include <cstring>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "mime/charset.h"
#include "mime/codec.h"
#include "mime/file_name.h"

namespace velmoran::mime {

namespace {

bool IsEntityClass(int32_t id) {
  return id == kIdBodyPart || id == kIdEntity || id == kIdMessage || id == kIdTnefMessage;
}

// Case-insensitive search of needle in the first n bytes of text.
bool ContainsNoCase(const char* text, uint32_t n, const char* needle) {
  const uint32_t w = static_cast<uint32_t>(std::strlen(needle));
  if (w > n) return false;
  for (uint32_t i = 0; i + w <= n; ++i) {
    uint32_t k = 0;
    for (; k < w; ++k) {
      char a = text[i + k], b = needle[k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
      if (a != b) break;
    }
    if (k == w) return true;
  }
  return false;
}

// Whether the start of the text looks like a MIME header block, with fields
// starting after sep (LF, or CR when the text uses LF CR line ends).
bool HeaderHint(const char* t, uint32_t l, char sep) {
  const uint32_t n = l < 1024 ? l : 1024;
  char a[64], b[64], c[64];
  std::snprintf(a, sizeof a, "%cContent-Type: multipart/", sep);
  std::snprintf(b, sizeof b, "%cContent-Disposition: ", sep);
  std::snprintf(c, sizeof c, "%cContent-Transfer-Encoding: ", sep);
  return ContainsNoCase(t, n, a) || (ContainsNoCase(t, n, b) && ContainsNoCase(t, n, c));
}

// The split of a reader that ends the block only at an empty line (and at
// the few line-end mixtures that stand for one).
void SplitAtEmptyLine(const char* t, uint32_t l, uint32_t& headerEnd, uint32_t& bodyStart) {
  uint32_t q = l;
  // The header hint is worked out at most once per line-end form.
  int hint[2] = {-1, -1};
  if (l == 0 || t[0] == '\r' || t[0] == '\n') {
    q = 0;
  } else {
    for (uint32_t r = 0; r < l; ++r) {
      const char c = t[r];
      if (c != '\r' && c != '\n') continue;
      const uint32_t rem = l - r;
      if (c == '\n') {
        if (rem >= 2 && t[r + 1] == '\n') { q = r + 1; break; }
        if (rem >= 4 && t[r + 1] == '\r' && t[r + 2] == '\n' && t[r + 3] == '\r') { q = r + 2; break; }
        continue;
      }
      if (rem >= 4 && t[r + 1] == '\n' && t[r + 2] == '\r' && t[r + 3] == '\n') { q = r + 2; break; }
      if (rem >= 5 && t[r + 1] == '\n' && (t[r + 2] == '\r' || t[r + 2] == '\t' || t[r + 2] == ' ') &&
          t[r + 3] == '\r' && t[r + 4] == '\n') {
        q = r + 3;
        break;
      }
      if (rem >= 2 && t[r + 1] == '\r') {
        const bool prevLf = r > 0 && t[r - 1] == '\n';
        if (rem >= 6 && t[r + 2] == '\n' && t[r + 3] == '\r' && t[r + 4] == '\r' && t[r + 5] == '\n') {
          q = r + 3;
          break;
        }
        if (rem == 5 && t[r + 2] == '\n' && t[r + 3] == '\r' && t[r + 4] == '\r' && prevLf) {
          q = r + 3;
          break;
        }
        bool goOn = false;
        if (r < 1024 && rem >= 4) {
          const char after = t[r + 2];
          const bool shape = (after == '\n' && !prevLf) || (after != '\n' && after != '\r' && prevLf);
          if (shape) {
            int& h = hint[prevLf ? 1 : 0];
            if (h < 0) h = HeaderHint(t, l, prevLf ? '\r' : '\n') ? 1 : 0;
            goOn = h == 1;
          }
        }
        if (!goOn) {
          q = r + 1;
          break;
        }
      }
    }
  }
  headerEnd = q;
  uint32_t b = q;
  if (q + 1 < l && ((t[q] == '\r' && t[q + 1] == '\n') || (t[q] == '\n' && t[q + 1] == '\r'))) b = q + 2;
  else if (q < l && (t[q] == '\r' || t[q] == '\n')) b = q + 1;
  bodyStart = b;
}

// One line of a header block: its content [start, end) and where the next
// line begins. A line ends at LF, at CRs followed by LF, or at a lone CR;
// the last one may run to the end of the text.
struct HeaderLine {
  uint32_t start = 0, end = 0, next = 0;
};

HeaderLine HeaderLineAt(const char* t, uint32_t l, uint32_t start) {
  uint32_t i = start;
  while (i < l && t[i] != '\n' && t[i] != '\r') ++i;
  HeaderLine line{start, i, i};
  if (i == l) return line;
  if (t[i] == '\n') {
    line.next = i + 1;
    return line;
  }
  uint32_t j = i;
  while (j < l && t[j] == '\r') ++j;
  line.next = j < l && t[j] == '\n' ? j + 1 : i + 1;
  return line;
}

// Only NUL and blanks (space, tab, form feed, vertical tab), or nothing.
bool IsBlankLine(const char* t, const HeaderLine& line) {
  for (uint32_t i = line.start; i < line.end; ++i)
    if (t[i] != ' ' && t[i] != '\t' && t[i] != '\0' && t[i] != '\f' && t[i] != '\v') return false;
  return true;
}

// A header field: a name of printable characters other than ":", blanks
// allowed after it, then a colon; or an envelope line "From " as mbox
// files begin with.
bool IsFieldLine(const char* t, const HeaderLine& line) {
  uint32_t i = line.start;
  if (line.end - i >= 5 && std::memcmp(t + i, "From ", 5) == 0) return true;
  while (i < line.end && t[i] > ' ' && t[i] < 0x7F && t[i] != ':') ++i;
  while (i < line.end && (t[i] == ' ' || t[i] == '\t')) ++i;
  return i < line.end && t[i] == ':';
}

// A line that the header block takes as the field above goes on: one that
// begins with a blank, or with "boundary" (a Content-Type whose boundary
// parameter was written on a line of its own), as CMfcHeaders splits them.
bool ContinuesField(const char* t, uint32_t l, const HeaderLine& line) {
  const uint32_t p = line.start;
  if (p < line.end && (t[p] == ' ' || t[p] == '\t')) return true;
  return p > 0 && l - p >= 9 && strncasecmp(t + p, "boundary", 8) == 0;
}

// A line of spaces and tabs alone with a field (or a line that goes on
// with one) below it: lenient readers take it as folding and read on.
bool GoesOnOverBlanks(const char* t, uint32_t l, const HeaderLine& line) {
  if (line.end == line.start || line.next >= l) return false;
  for (uint32_t i = line.start; i < line.end; ++i)
    if (t[i] != ' ' && t[i] != '\t') return false;
  const HeaderLine below = HeaderLineAt(t, l, line.next);
  return !IsBlankLine(t, below) && (ContinuesField(t, l, below) || IsFieldLine(t, below));
}

// The lines of a header block that are fields or go on with one, each
// ended by CR LF; lines of no field, and what goes on from them, left out.
CMfcString HeaderFieldLines(const CMfcString& headers) {
  const char* t = headers.data();
  const uint32_t l = headers.length();
  CMfcString out;
  bool kept = false;  // the line above was kept
  for (uint32_t p = 0; p < l;) {
    const HeaderLine line = HeaderLineAt(t, l, p);
    if (line.end == line.start) {
      // Empty lines go, however many stand together.
      p = line.next;
      while (p < l && (t[p] == '\r' || t[p] == '\n')) ++p;
      kept = false;
      continue;
    }
    // A line of blanks is no field and ends nothing here: it is left out.
    const bool blank = IsBlankLine(t, line);
    if (!blank) kept = ContinuesField(t, l, line) ? kept : IsFieldLine(t, line);
    if (kept && !blank) {
      out.append(t + line.start, line.end - line.start);
      out.append("\r\n", 2);
    }
    p = line.next;
  }
  return out;
}

}  // namespace

MfcEntitySplit SplitEntity(const char* t, uint32_t l) {
  MfcEntitySplit s;
  s.headerEnd = s.bodyStart = l;
  for (uint32_t p = 0; p < l;) {
    const HeaderLine line = HeaderLineAt(t, l, p);
    if (GoesOnOverBlanks(t, l, line)) {
      p = line.next;
      continue;
    }
    if (IsBlankLine(t, line)) {
      // Blanks on the line that ends the block stay in the header text.
      bool blanks = true;
      for (uint32_t i = p; i < line.end && blanks; ++i) blanks = t[i] == ' ' || t[i] == '\t';
      s.headerEnd = blanks ? line.end : p;
      s.bodyStart = line.next;
      break;
    }
    if (!ContinuesField(t, l, line) && !IsFieldLine(t, line)) {
      s.headerEnd = s.bodyStart = p;
      break;
    }
    p = line.next;
  }
  SplitAtEmptyLine(t, l, s.emptyLineHeaderEnd, s.emptyLineBodyStart);
  return s;
}

// ---------------------------------------------------------------- entity

CMfcEntity::CMfcEntity() {
  m_classId = kIdEntity;
  m_headers = new CMfcHeaders(CMfcString(), this);
  m_body = new CMfcBody(CMfcString(), this);
}

CMfcEntity::CMfcEntity(const CMfcString& text, CMfcMessageComponent* parent)
    : CMfcMessageComponent(text, parent) {
  m_classId = kIdEntity;
  m_headers = new CMfcHeaders(CMfcString(), this);
  m_body = new CMfcBody(CMfcString(), this);
}

CMfcEntity::CMfcEntity(const CMfcEntity& other) : CMfcMessageComponent(other) {
  m_classId = kIdEntity;
  if (other.m_limits) m_limits = std::make_unique<MfcLimits>(*other.m_limits);
  m_emptyLineHeaders = other.m_emptyLineHeaders;
  m_emptyLineBody = other.m_emptyLineBody;
  m_readsTwoWays = other.m_readsTwoWays;
  m_headers = static_cast<CMfcHeaders*>(other.m_headers->Clone());
  m_headers->SetParent(this);
  m_body = static_cast<CMfcBody*>(other.m_body->Clone());
  m_body->SetParent(this);
}

CMfcEntity& CMfcEntity::operator=(const CMfcEntity& other) {
  if (this == &other) return *this;
  CMfcMessageComponent::operator=(other);
  auto* h = static_cast<CMfcHeaders*>(other.m_headers->Clone());
  auto* b = static_cast<CMfcBody*>(other.m_body->Clone());
  delete m_headers;
  delete m_body;
  m_headers = h;
  m_body = b;
  m_limits.reset(other.m_limits ? new MfcLimits(*other.m_limits) : nullptr);
  m_emptyLineHeaders = other.m_emptyLineHeaders;
  m_emptyLineBody = other.m_emptyLineBody;
  m_readsTwoWays = other.m_readsTwoWays;
  m_headers->SetParent(this);
  m_body->SetParent(this);
  return *this;
}

CMfcEntity::~CMfcEntity() {
  delete m_headers;
  delete m_body;
}

CMfcMessageComponent* CMfcEntity::Clone() const { return new CMfcEntity(*this); }

void CMfcEntity::Clear() {
  m_headers->FromString(CMfcString());
  m_body->FromString(CMfcString());
  m_readsTwoWays = false;
  m_emptyLineHeaders = m_emptyLineBody = CMfcString();
}

void CMfcEntity::Parse(bool deep) {
  const MfcEntitySplit s = SplitEntity(m_text.data(), m_text.length());
  m_headers->FromString(CMfcString(m_text, 0, s.headerEnd));
  m_body->FromString(CMfcString(m_text, s.bodyStart));
  m_readsTwoWays = s.emptyLineBodyStart != s.bodyStart;
  m_emptyLineHeaders = m_readsTwoWays ? CMfcString(m_text, 0, s.emptyLineHeaderEnd) : CMfcString();
  m_emptyLineBody = m_readsTwoWays ? CMfcString(m_text, s.emptyLineBodyStart) : CMfcString();
  m_state = kStateParsed;
  if (deep) {
    m_headers->Parse(true);
    m_body->Parse(true);
  }
}

void CMfcEntity::Compose() {
  const uint32_t total = m_headers->Length() + 2 + m_body->Length();
  CMfcString t;
  t.reserve(total);
  m_headers->AppendTo(t);
  t.append("\r\n", 2);
  m_body->AppendTo(t);
  m_text = t;
  m_state = kStateParsed;
}

bool CMfcEntity::WriteTo(FILE* stream) {
  if (m_state != kStateModified) return CMfcMessageComponent::WriteTo(stream);
  if (!m_headers->WriteTo(stream)) return false;
  if (std::fwrite("\r\n", 1, 2, stream) != 2) return false;
  return m_body->WriteTo(stream);
}

void CMfcEntity::AppendTo(CMfcString& out) {
  if (m_state != kStateModified) {
    out.append(m_text);
    return;
  }
  m_headers->AppendTo(out);
  out.append("\r\n", 2);
  m_body->AppendTo(out);
}

int32_t CMfcEntity::CopyTo(char* buffer, uint32_t bufferLength, uint32_t offset) {
  if (m_state != kStateModified) return CMfcMessageComponent::CopyTo(buffer, bufferLength, offset);
  const int32_t h = m_headers->CopyTo(buffer, bufferLength, offset);
  if (h < 0) return -1;
  uint32_t at = offset + static_cast<uint32_t>(h);
  if (at >= bufferLength || bufferLength - at < 2) return -1;
  std::memcpy(buffer + at, "\r\n", 2);
  at += 2;
  const int32_t b = m_body->CopyTo(buffer, bufferLength, at);
  if (b < 0) return -1;
  return static_cast<int32_t>(at + static_cast<uint32_t>(b) - offset);
}

uint32_t CMfcEntity::Length() {
  if (m_state != kStateModified) return m_text.length();
  return m_headers->Length() + 2 + m_body->Length();
}

CMfcHeaders* CMfcEntity::Headers() {
  ParseIfUnparsed();
  return m_headers;
}

CMfcBody* CMfcEntity::Body() {
  ParseIfUnparsed();
  return m_body;
}

void CMfcEntity::SetBody(CMfcBody* body) {
  if (!body) return;
  ParseIfUnparsed();
  delete m_body;
  m_body = body;
  body->SetParent(this);
  SetModified();
}

void CMfcEntity::SetLimits(const MfcLimits& limits) { m_limits = std::make_unique<MfcLimits>(limits); }

bool CMfcEntity::TakeParts(int32_t n) {
  const int32_t cap = m_limits ? m_limits->parts : DefaultLimits().parts;
  if (!m_partsMade) m_partsMade = std::make_shared<int32_t>(0);
  if (n > cap - *m_partsMade) return false;
  *m_partsMade += n;
  return true;
}

void CMfcEntity::ReturnParts(int32_t n) {
  if (m_partsMade) *m_partsMade = *m_partsMade > n ? *m_partsMade - n : 0;
}

void CMfcEntity::ShareBudgetOf(CMfcEntity& other) {
  CMfcEntity* top = TopEntity(&other);
  if (!top) top = &other;
  if (top == this) return;
  if (!top->m_partsMade) top->m_partsMade = std::make_shared<int32_t>(0);
  m_partsMade = top->m_partsMade;
  if (top->m_limits)
    m_limits = std::make_unique<MfcLimits>(*top->m_limits);
  else
    m_limits.reset();
}

namespace {

// Whether a part that is not text holds BinHex text, which readers decode
// as they do in a text part: application/mac-binhex40, or content that
// opens with the BinHex introduction line (after blank lines). Only the
// start of the content is decoded to tell.
bool HoldsBinHex(CMfcHeaders* h, CMfcBody* body, int32_t cte) {
  if (h->ContentType()->Type() == kTypeApplication && h->ContentType()->Subtype() == kSubMacBinhex40) return true;
  static constexpr uint32_t kLook = 512;
  const CMfcString& text = body->AsString();
  const CMfcString head(text, 0, text.length() < kLook ? text.length() : kLook);
  CMfcString start;
  switch (cte) {
    case kCteBase64: DecodeBase64(head, start); break;
    case kCteQuotedPrintable: DecodeQuotedPrintable(head, start); break;
    case kCteNone:
    case kCte7bit:
    case kCte8bit:
    case kCteBinary: start = head; break;
    default: return false;
  }
  return StartsAsBinHex(start);
}

}  // namespace

CMfcBody* CMfcEntity::TextSegments() {
  CMfcHeaders* h = Headers();
  CMfcBody* body = Body();
  const int32_t cte = h->HasContentTransferEncoding() ? h->ContentTransferEncoding()->AsEnum() : kCteNone;
  // A body is cut into segments on its raw text, which is the content unless
  // base64 or quoted-printable encodes it (a body without a Content-Type).
  const bool encoded = cte == kCteBase64 || cte == kCteQuotedPrintable;
  if (body->Kind() == kBodySegments && !encoded) return body;
  if (h->HasContentType() && h->ContentType()->Type() != kTypeText &&
      (body->Kind() != kBodyParts || !HoldsBinHex(h, body, cte)))
    return nullptr;
  if (!h->HasContentType() && !encoded) return nullptr;  // an empty body
  return body->DecodedSegments(cte);
}

MfcDefects CMfcEntity::Defects() {
  const MfcDefects own = Headers()->Defects() | Body()->Defects();
  return m_readsTwoWays ? own | kDefectHeaderEnd : own;
}

CMfcString CMfcEntity::EmptyLineReading() {
  ParseIfUnparsed();
  if (!m_readsTwoWays) return CMfcString();
  CMfcString text = HeaderFieldLines(m_emptyLineHeaders);
  text.reserve(text.length() + 2 + m_emptyLineBody.length());
  text.append("\r\n", 2);
  text.append(m_emptyLineBody);
  return text;
}

CMfcEntity* TopEntity(CMfcMessageComponent* component) {
  CMfcMessageComponent* top = component;
  while (top && top->Parent()) top = top->Parent();
  return top && IsEntityClass(top->ClassId()) ? static_cast<CMfcEntity*>(top) : nullptr;
}

const MfcLimits& LimitsOf(const CMfcMessageComponent* component) {
  CMfcEntity* top = TopEntity(const_cast<CMfcMessageComponent*>(component));
  if (top && top->OwnLimits()) return *top->OwnLimits();
  return DefaultLimits();
}

const char* DefectName(MfcDefect defect) {
  switch (defect) {
    case kDefectNestingLimit: return "nesting limit reached";
    case kDefectFieldLimit: return "header field limit reached";
    case kDefectParameterLimit: return "parameter limit reached";
    case kDefectPartLimit: return "part limit reached";
    case kDefectUnterminatedMultipart: return "unterminated multipart";
    case kDefectUnterminatedQuote: return "unterminated quoted string or comment";
    case kDefectBase64Skipped: return "characters skipped in base64";
    case kDefectMalformedTnef: return "malformed TNEF stream";
    case kDefectConflictingTypes: return "conflicting content types";
    case kDefectConflictingDispositions: return "conflicting content dispositions";
    case kDefectConflictingNames: return "conflicting attachment names";
    case kDefectConflictingEncodings: return "conflicting content encodings";
    case kDefectConflictingBoundaries: return "conflicting MIME boundaries";
    case kDefectMalformedField: return "malformed header field";
    case kDefectHeaderEnd: return "header block not ended by an empty line";
    case kDefectLongField: return "too long header field";
  }
  return "";
}

MfcUnwalked UnwalkedRest(CMfcEntity& entity) {
  MfcUnwalked rest;
  CMfcBody* body = entity.Body();
  if (body->ComputeKind() == kBodyParts) return rest;
  const CMfcString* unwalked = body->Unwalked();
  if (!unwalked) return rest;
  rest.defects = body->Defects() & (kDefectPartLimit | kDefectNestingLimit);
  CMfcHeaders* h = entity.Headers();
  rest.text.reserve(h->Length() + 2 + unwalked->length());
  h->AppendTo(rest.text);
  rest.text.append("\r\n", 2);
  rest.text.append(*unwalked);
  return rest;
}

MfcDefects MessageDefects(CMfcEntity& message) {
  MfcDefects found = 0;
  std::vector<CMfcEntity*> todo{&message};
  while (!todo.empty()) {
    CMfcEntity* e = todo.back();
    todo.pop_back();
    found |= e->Defects();
    if (e->ClassId() == kIdTnefMessage) continue;  // its stream is no MIME body
    CMfcBody* body = e->Body();
    switch (body->Kind()) {
      case kBodyMessage:
        if (CMfcMessage* m = body->Message()) todo.push_back(m);
        break;
      case kBodyParts:
        // The one part of a leaf is its body, no entity of its own, except
        // for a partial mail, whose body holds a mail.
        if (!e->Headers()->HasContentType() || e->Headers()->ContentType()->Type() != kTypeMessage) break;
        [[fallthrough]];
      case kBodyMultipart:
        for (CMfcBodyPart* p = body->FirstBodyPart(); p; p = p->Next())
          if (p != e) todo.push_back(p);
        break;
      default:
        break;
    }
    CMfcHeaders* h = e->Headers();
    if (h->HasContentTransferEncoding() && h->ContentTransferEncoding()->AsEnum() == kCteBase64 &&
        body->Kind() != kBodyMultipart && body->Kind() != kBodyMessage &&
        CheckBase64(body->AsString()).code > 0) {
      body->AddDefects(kDefectBase64Skipped);
      found |= kDefectBase64Skipped;
    }
  }
  return found;
}

int32_t CMfcEntity::BodyKind() {
  ParseIfUnparsed();
  return m_body ? m_body->Kind() : 0;
}

int32_t CMfcEntity::PartCount() {
  ParseIfUnparsed();
  return m_body->PartCount();
}

CMfcMessageComponent* CMfcEntity::PartAt(int32_t index) {
  ParseIfUnparsed();
  return m_body->PartAt(index);
}

bool CMfcEntity::RemovePartAt(int32_t index) {
  ParseIfUnparsed();
  m_body->EnsureParsed();
  m_body->SetModified();
  return m_body->RemovePartAt(index);
}

CMfcString CMfcEntity::AttachmentName() {
  CMfcHeaders* h = Headers();
  CMfcField* disposition = h->HasContentDisposition() ? h->FindField("content-disposition") : nullptr;
  CMfcField* type = h->HasContentType() ? h->FindField("content-type") : nullptr;
  return AttachmentNameOf(disposition ? disposition->FieldBodyStr() : CMfcString(),
                          type ? type->FieldBodyStr() : CMfcString(), LimitsOf(this));
}

CMfcString CMfcEntity::MediaTypeStr() {
  CMfcHeaders* h = Headers();
  if (!h->HasContentType()) return CMfcString();
  CMfcMediaType* m = h->ContentType();
  CMfcString t = m->TypeStr().empty() ? CMfcString("text") : m->TypeStr();
  t.append("/");
  t.append(m->SubtypeStr().empty() ? CMfcString("plain") : m->SubtypeStr());
  return t;
}

uint32_t CMfcEntity::BodyLength() {
  ParseIfUnparsed();
  return m_body->Length();
}

int32_t CMfcEntity::MoveContentFieldsToNewPart() {
  ParseIfUnparsed();
  // The old body is taken apart under the old Content-Type, before it moves.
  m_body->EnsureParsed();
  auto* part = new (std::nothrow) CMfcBodyPart(CMfcString(), nullptr);
  if (!part) return 0;
  part->Parse(false);
  CMfcHeaders* h = m_headers;
  CMfcHeaders* ph = part->Headers();
  bool typeMoved = false;
  CMfcField* f = h->FirstField();
  while (f) {
    CMfcField* next = f->Next();
    const CMfcString& name = f->FieldNameStr();
    if (name.length() > 7 && CompareNoCase(name, "Content-", 8) == 0) {
      if (name.length() > 11 && CompareNoCase(name, "Content-Type", 12) == 0) typeMoved = true;
      h->RemoveField(f);
      ph->AddField(f);
    }
    f = next;
  }
  h->MIMEVersion()->FromString("1.0");
  if (CMfcMessageComponent* p = h->MIMEVersion()->Parent()) p->SetModified();
  CMfcMediaType* ct = h->ContentType();
  ct->SetType(kTypeMultipart);
  ct->SetSubtype(kSubMixed);
  ct->CreateBoundary(0);
  if (!typeMoved) {
    CMfcMediaType* pct = ph->ContentType();
    pct->SetType(kTypeText);
    pct->SetSubtype(kSubPlain);
  }
  // Swap the bodies: the part takes the old body, the entity the part's new one.
  CMfcBody* oldBody = m_body;
  CMfcBody* newBody = part->Body();
  static_cast<CMfcEntity*>(part)->ReplaceBodyNoDelete(oldBody);
  m_body = newBody;
  newBody->SetParent(this);
  newBody->Parse(false);
  newBody->CopyPreambleAndEpilogue(*oldBody);
  if (oldBody->Preamble()) oldBody->SetPreamble(static_cast<CMfcBody*>(nullptr));
  if (oldBody->Epilogue()) oldBody->SetEpilogue(static_cast<CMfcBody*>(nullptr));
  part->SetModified();
  newBody->AddBodyPart(part, CMfcBody::npos);
  SetModified();
  return 1;
}

void CMfcEntity::ReplaceBodyNoDelete(CMfcBody* body) {
  ParseIfUnparsed();
  m_body = body;
  body->SetParent(this);
  SetModified();
}

CMfcMessage* CMfcMessage::Create(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcMessage(text, parent);
}

// ------------------------------------------------------------------ body

CMfcBody::CMfcBody(const CMfcBody& other) : CMfcMessageComponent(other) {
  m_classId = kIdBody;
  CopyFrom(other);
}

CMfcBody& CMfcBody::operator=(const CMfcBody& other) {
  if (this == &other) return *this;
  CMfcMessageComponent::operator=(other);
  Clear();
  CopyFrom(other);
  return *this;
}

void CMfcBody::CopyFrom(const CMfcBody& other) {
  m_boundary = other.m_boundary;
  m_opaque = other.m_opaque;
  m_defects = other.m_defects;
  m_opaqueText = other.m_opaqueText;
  m_unwalked = other.m_unwalked;
  m_hasUnwalked = other.m_hasUnwalked;
  if (other.m_preamble) {
    m_preamble = static_cast<CMfcBody*>(other.m_preamble->Clone());
    TakeChild(m_preamble);
  }
  if (other.m_epilogue) {
    m_epilogue = static_cast<CMfcBody*>(other.m_epilogue->Clone());
    TakeChild(m_epilogue);
  }
  CMfcBodyPart* last = nullptr;
  for (CMfcBodyPart* p = other.m_firstPart; p; p = p->Next()) {
    auto* c = static_cast<CMfcBodyPart*>(p->Clone());
    TakeChild(c);
    if (last) last->SetNext(c);
    else m_firstPart = c;
    last = c;
  }
  CMfcUUBodyPart* lastU = nullptr;
  for (CMfcUUBodyPart* p = other.m_firstUU; p; p = p->Next()) {
    auto* c = static_cast<CMfcUUBodyPart*>(p->Clone());
    TakeChild(c);
    if (lastU) lastU->SetNext(c);
    else m_firstUU = c;
    lastU = c;
  }
  if (other.m_message) {
    m_message = static_cast<CMfcMessage*>(other.m_message->Clone());
    TakeChild(m_message);
  }
}

// The destructor gives no budget back: the tree is going away or the part
// was removed for good.
CMfcBody::~CMfcBody() { DeleteChildren(); }

void CMfcBody::DeleteAllParts() {
  DropIndex();
  for (CMfcBodyPart* p = m_firstPart; p;) {
    CMfcBodyPart* n = p->Next();
    delete p;
    p = n;
  }
  m_firstPart = nullptr;
  for (CMfcUUBodyPart* p = m_firstUU; p;) {
    CMfcUUBodyPart* n = p->Next();
    delete p;
    p = n;
  }
  m_firstUU = nullptr;
}

void CMfcBody::DeleteChildren() {
  DeleteAllParts();
  delete m_message;
  m_message = nullptr;
  delete m_preamble;
  m_preamble = nullptr;
  delete m_epilogue;
  m_epilogue = nullptr;
  delete m_decodedSegments;
  m_decodedSegments = nullptr;
}

void CMfcBody::Clear() {
  DeleteChildren();
  ReturnParts();
  m_boundary.clear();
  m_opaque = false;
  m_opaqueText.clear();
  m_unwalked.clear();
  m_hasUnwalked = false;
  m_defects = 0;
}

bool CMfcBody::TakeParts(int32_t n) {
  CMfcEntity* top = TopEntity(this);
  if (top && !top->TakeParts(n)) return false;
  // A body with no entity above it (a bare text) keeps its own budget.
  if (!top && n > LimitsOf(this).parts - m_partsTaken) return false;
  m_partsTaken += n;
  return true;
}

void CMfcBody::ReturnParts() {
  if (m_partsTaken == 0) return;
  if (CMfcEntity* top = TopEntity(this)) top->ReturnParts(m_partsTaken);
  m_partsTaken = 0;
}

CMfcHeaders* CMfcBody::ParentHeaders() {
  if (!m_parent || !IsEntityClass(m_parent->ClassId())) return nullptr;
  return static_cast<CMfcEntity*>(m_parent)->Headers();
}

int32_t CMfcBody::Depth() const {
  int32_t d = 0;
  for (const CMfcMessageComponent* p = m_parent; p; p = p->Parent())
    if (IsEntityClass(p->ClassId())) ++d;
  return d;
}

int32_t CMfcBody::ComputeKind() {
  CMfcHeaders* h = ParentHeaders();
  if (!h || !h->HasContentType()) return kBodySegments;
  CMfcMediaType* ct = h->ContentType();
  const int32_t type = ct->Type();
  if (type == kTypeMultipart) return kBodyMultipart;
  if (type == kTypeMessage) return ct->Subtype() == kSubPartial ? kBodyParts : kBodyMessage;
  if (type == kTypeText && ct->Subtype() == kSubPlain) {
    if (!h->HasContentTransferEncoding()) return kBodySegments;
    if (h->ContentTransferEncoding()->AsEnum() == kCteUuencode) return kBodySegments;
  }
  return kBodyParts;
}

int32_t CMfcBody::ComposeKind() {
  if (m_opaque) return kBodySimple;
  CMfcHeaders* h = ParentHeaders();
  if (h && h->HasContentType()) {
    const int32_t type = h->ContentType()->Type();
    if (type == kTypeMultipart) return kBodyMultipart;
    if (type != kTypeMessage && m_firstPart) return kBodyParts;
  } else if (m_firstUU) {
    return kBodySegments;
  }
  if (m_message) return kBodyMessage;
  if (m_firstPart) return kBodyParts;
  if (m_firstUU) return kBodySegments;
  return kBodySimple;
}

int32_t CMfcBody::Kind() {
  if (m_state == kStateUnparsed || m_state == kStateEmpty) return m_opaque ? kBodySimple : ComputeKind();
  return ComposeKind();
}

void CMfcBody::Parse(bool deep) {
  // Parsing keeps the text, so the segments of its decoded text stay.
  CMfcBody* decoded = m_decodedSegments;
  m_decodedSegments = nullptr;
  Clear();
  m_decodedSegments = decoded;
  int32_t kind = ComputeKind();
  const MfcLimits& limits = LimitsOf(this);
  auto opaque = [&](MfcDefect why) {
    m_opaque = true;
    m_opaqueText = m_text;
    m_unwalked = m_text;
    m_hasUnwalked = true;
    m_defects |= why;
    m_state = kStateParsed;
  };
  if (kind != kBodySegments && Depth() > limits.nestingDepth) {
    opaque(kDefectNestingLimit);
    return;
  }
  if ((kind == kBodyMessage || kind == kBodyParts) && !TakeParts(1)) {
    opaque(kDefectPartLimit);
    return;
  }
  switch (kind) {
    case kBodyMessage:
      m_message = CMfcMessage::Create(m_text, this);
      if (m_message && deep) m_message->Parse(true);
      break;
    case kBodyMultipart:
      ReadBoundary();
      SplitMultipart(limits.nestingDepth);
      if (deep)
        for (CMfcBodyPart* p = m_firstPart; p; p = p->Next()) p->Parse(true);
      break;
    case kBodyParts:
      m_firstPart = NewBodyPart(m_text, this);
      if (m_firstPart && deep) m_firstPart->Parse(true);
      break;
    default:
      CutSegments(deep);
      break;
  }
  DropIndex();
  m_state = kStateParsed;
}

void CMfcBody::ReadBoundary() {
  m_boundary.clear();
  CMfcHeaders* h = ParentHeaders();
  if (h && h->HasContentType()) m_boundary = h->ContentType()->Boundary();
  // Lenient readers drop blanks at the end of a boundary; the delimiter
  // lines may still carry them (as padding after the boundary).
  uint32_t n = m_boundary.length();
  while (n > 0 && (m_boundary.data()[n - 1] == ' ' || m_boundary.data()[n - 1] == '\t')) --n;
  if (n > 0 && n < m_boundary.length()) m_boundary = CMfcString(m_boundary, 0, n);
}

namespace {

bool HoldsMoreThanBlanks(const char* t, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (t[i] != ' ' && t[i] != '\t' && t[i] != '\r' && t[i] != '\n') return true;
  return false;
}

}  // namespace

void CMfcBody::SplitMultipart(int32_t maxNesting) {
  const char* t = m_text.data();
  const uint32_t l = m_text.length();
  if (l == 0) {
    m_defects |= kDefectUnterminatedMultipart;
    return;
  }
  MfcDelimiter d = FindDelimiter(t, l, m_boundary, 0, true, maxNesting);
  if (!d.found) {
    m_defects |= kDefectUnterminatedMultipart;
    m_preamble = NewBody(m_text, this);
    return;
  }
  if (d.start > 0) {
    m_preamble = NewBody(CMfcString(m_text, 0, d.start), this);
  }
  CMfcBodyPart* last = nullptr;
  while (!d.closing) {
    if (!TakeParts(1)) {
      // Past the part budget the rest stays unsplit, kept as the epilogue.
      m_defects |= kDefectPartLimit;
      m_unwalked = CMfcString(m_text, d.start);
      m_hasUnwalked = true;
      m_epilogue = NewBody(m_unwalked, this);
      return;
    }
    uint32_t from = d.next;
    MfcDelimiter n = FindDelimiter(t, l, m_boundary, from, false, maxNesting);
    // A closing delimiter right below a delimiter, with text after it:
    // readers take it as one more delimiter line, and the part begins below.
    while (n.found && n.closing && n.start == from && t[from] == '-' && HoldsMoreThanBlanks(t + n.next, l - n.next)) {
      from = n.next;
      n = FindDelimiter(t, l, m_boundary, from, false, maxNesting);
    }
    const uint32_t end = n.found ? n.start : l;
    CMfcBodyPart* part = NewBodyPart(CMfcString(m_text, from, end - from), this);
    if (part) {
      if (last) last->SetNext(part);
      else m_firstPart = part;
      last = part;
    }
    if (!n.found) {
      m_defects |= kDefectUnterminatedMultipart;
      d.next = l;
      break;
    }
    d = n;
  }
  if (d.next < l) m_epilogue = NewBody(CMfcString(m_text, d.next), this);
}

namespace {

// A stretch of a text: plain, or an encoded block with the mode and the
// name its begin line gives.
struct Segment {
  uint32_t start, len;
  int32_t kind, mode;
  CMfcString name;
};

// What a begin line says of the block it opens.
struct BlockStart {
  int32_t mode = -1, kind = 0;
  CMfcString name;
};

bool MayBeginBlock(char c) { return c == 'b' || c == '(' || c == '='; }

// Cuts a text into plain stretches and encoded blocks (uuencoded,
// xxencoded, BinHex, yEnc). Every encoded block takes a part from the budget
// (`takePart`); past it the rest of the text, this block included, stays
// plain, and `UnwalkedFrom` says where it begins.
class SegmentCutter {
 public:
  SegmentCutter(const char* t, uint32_t l, std::function<bool()> takePart)
      : m_t(t), m_l(l), m_takePart(std::move(takePart)) {}

  void Cut() {
    uint32_t cur = 0;
    while (cur < m_l && !m_stopped) {
      uint32_t ls = cur, q = 0;
      BlockStart block;
      const bool found = FindBeginLine(ls, q, block);
      AddPlain(cur, found ? ls : m_l);
      if (!found) break;
      if (q >= m_l) {
        AddPlain(ls, m_l);
        break;
      }
      if (!FollowBlock(ls, q, std::move(block), cur)) break;
    }
  }

  const std::vector<Segment>& Segments() const { return m_segs; }
  bool Stopped() const { return m_stopped; }
  uint32_t UnwalkedFrom() const { return m_unwalkedFrom; }

 private:
  void AddPlain(uint32_t from, uint32_t to) {
    if (to <= from) return;
    if (!m_segs.empty() && m_segs.back().kind == kSegPlain && m_segs.back().start + m_segs.back().len == from) {
      m_segs.back().len += to - from;
      return;
    }
    m_segs.push_back(Segment{from, to - from, kSegPlain, -1, CMfcString()});
  }

  bool AddEncoded(uint32_t from, uint32_t to, const BlockStart& block) {
    if (!m_takePart()) {
      m_stopped = true;
      m_unwalkedFrom = from;
      AddPlain(from, m_l);
      return false;
    }
    m_segs.push_back(
        Segment{from, to - from, block.kind == kSegUndecided ? kSegUuencode : block.kind, block.mode, block.name});
    return true;
  }

  uint32_t LineStartAfter(uint32_t pos) const {
    uint32_t x = pos;
    NextLine(m_t, m_l, x);
    return x;
  }

  // The first begin line from `ls` on: `ls` where it starts, `q` where its
  // data starts; false when there is none.
  bool FindBeginLine(uint32_t& ls, uint32_t& q, BlockStart& block) const {
    while (ls < m_l) {
      q = ls;
      if (MayBeginBlock(m_t[ls]) && IsBeginLine(m_t, m_l, q, block.mode, block.name, block.kind)) return true;
      ls = LineStartAfter(ls);
    }
    return false;
  }

  // Follows the block that begins at `secStart` (its data at `line`) to its
  // end line, the next begin line or the end of the text, and records it as
  // encoded when enough of its lines are. True when the cut goes on from
  // `cur`, past the end line.
  bool FollowBlock(uint32_t secStart, uint32_t line, BlockStart block, uint32_t& cur) {
    const char* t = m_t;
    const uint32_t l = m_l;
    uint32_t lastValidEnd = line;
    int32_t v = 0, inv = 0, invSoFar = 0;
    while (true) {
      if (line >= l) {
        if (v >= 1 && v >= inv) {
          if (AddEncoded(secStart, lastValidEnd, block)) AddPlain(lastValidEnd, l);
        } else {
          AddPlain(secStart, l);
        }
        cur = l;
        return false;
      }
      uint32_t x = line;
      if (IsEndLine(t, l, x, block.kind)) {
        if (static_cast<int64_t>(v) * 7 >= inv) AddEncoded(secStart, x, block);
        else AddPlain(secStart, x);
        cur = x;
        return true;
      }
      x = line;
      BlockStart next;
      if (MayBeginBlock(t[line]) && IsBeginLine(t, l, x, next.mode, next.name, next.kind)) {
        if (v >= 1 && static_cast<int64_t>(v) * 2 >= inv) {
          if (!AddEncoded(secStart, lastValidEnd, block)) return false;
          AddPlain(lastValidEnd, line);
        } else {
          AddPlain(secStart, line);
        }
        secStart = line;
        block = std::move(next);
        v = inv = invSoFar = 0;
        lastValidEnd = x;
        line = x;
        continue;
      }
      x = line;
      if (IsEncodedLine(t, l, x, block.kind)) {
        ++v;
        inv = invSoFar;
        lastValidEnd = x;
        line = x;
      } else {
        ++invSoFar;
        line = LineStartAfter(line);
        if (line == x) line = l;  // no progress: the last line
      }
    }
  }

  const char* m_t;
  uint32_t m_l;
  std::function<bool()> m_takePart;
  std::vector<Segment> m_segs;
  bool m_stopped = false;
  uint32_t m_unwalkedFrom = 0;
};

}  // namespace

void CMfcBody::CutSegments(bool deep) {
  SegmentCutter cutter(m_text.data(), m_text.length(), [this] { return TakeParts(1); });
  cutter.Cut();
  if (cutter.Stopped()) {
    m_defects |= kDefectPartLimit;
    m_unwalked = CMfcString(m_text, cutter.UnwalkedFrom());
    m_hasUnwalked = true;
  }
  CMfcUUBodyPart* last = nullptr;
  for (const Segment& s : cutter.Segments()) {
    auto* u = new (std::nothrow)
        CMfcUUBodyPart(CMfcString(m_text, s.start, s.len), static_cast<int32_t>(s.start), s.kind,
                       s.mode, s.name, this);
    if (!u) continue;
    if (deep) u->Parse(true);
    if (last) last->SetNext(u);
    else m_firstUU = u;
    last = u;
  }
}

// The segments of a text part's decoded text, made once.
CMfcBody* CMfcBody::DecodedSegments(int32_t cte) {
  if (m_decodedSegments) return m_decodedSegments;
  const CMfcString& text = AsString();
  CMfcString decoded;
  switch (cte) {
    case kCteBase64: DecodeBase64(text, decoded); break;
    case kCteQuotedPrintable: DecodeQuotedPrintable(text, decoded); break;
    default: decoded = text; break;
  }
  m_decodedSegments = NewBody(decoded, this);
  return m_decodedSegments;
}

template <class F>
void CMfcBody::ForEachPiece(F&& f) {
  // f(component) for a child, f(bytes, n) for literal text.
  switch (ComposeKind()) {
    case kBodyMessage:
      if (m_message) f(static_cast<CMfcMessageComponent*>(m_message), nullptr, 0u);
      break;
    case kBodyMultipart: {
      ReadBoundary();
      const uint32_t b = m_boundary.length();
      bool written = false;
      if (m_preamble) {
        f(static_cast<CMfcMessageComponent*>(m_preamble), nullptr, 0u);
        written = m_preamble->Length() > 0;
      }
      for (CMfcBodyPart* p = m_firstPart; p; p = p->Next()) {
        if (written) f(nullptr, "\r\n--", 4u);
        else f(nullptr, "--", 2u);
        f(nullptr, m_boundary.data(), b);
        f(nullptr, "\r\n", 2u);
        written = true;
        f(static_cast<CMfcMessageComponent*>(p), nullptr, 0u);
      }
      f(nullptr, "\r\n--", 4u);
      f(nullptr, m_boundary.data(), b);
      f(nullptr, "--\r\n", 4u);
      if (m_epilogue) f(static_cast<CMfcMessageComponent*>(m_epilogue), nullptr, 0u);
      break;
    }
    case kBodyParts:
      for (CMfcBodyPart* p = m_firstPart; p; p = p->Next())
        f(static_cast<CMfcMessageComponent*>(p), nullptr, 0u);
      break;
    case kBodySegments:
      for (CMfcUUBodyPart* p = m_firstUU; p; p = p->Next())
        f(static_cast<CMfcMessageComponent*>(p), nullptr, 0u);
      break;
    default:
      if (!m_opaqueText.empty()) f(nullptr, m_opaqueText.data(), m_opaqueText.length());
      break;
  }
}

uint32_t CMfcBody::Length() {
  if (m_state != kStateModified) return m_text.length();
  uint64_t total = 0;
  ForEachPiece([&](CMfcMessageComponent* c, const char*, uint32_t n) {
    total += c ? ChildLength(*c) : n;
  });
  return static_cast<uint32_t>(total);
}

void CMfcBody::AppendTo(CMfcString& out) {
  if (m_state != kStateModified) {
    out.append(m_text);
    return;
  }
  ForEachPiece([&](CMfcMessageComponent* c, const char* s, uint32_t n) {
    if (c) AppendChildTo(*c, out);
    else out.append(s, n);
  });
}

bool CMfcBody::WriteTo(FILE* stream) {
  if (m_state != kStateModified) return CMfcMessageComponent::WriteTo(stream);
  bool ok = true;
  ForEachPiece([&](CMfcMessageComponent* c, const char* s, uint32_t n) {
    if (!ok) return;
    if (c) ok = WriteChildTo(*c, stream);
    else if (n) ok = std::fwrite(s, 1, n, stream) == n;
  });
  return ok;
}

int32_t CMfcBody::CopyTo(char* buffer, uint32_t bufferLength, uint32_t offset) {
  if (m_state != kStateModified) return CMfcMessageComponent::CopyTo(buffer, bufferLength, offset);
  uint32_t at = offset;
  bool ok = true;
  ForEachPiece([&](CMfcMessageComponent* c, const char* s, uint32_t n) {
    if (!ok) return;
    if (c) {
      const int32_t r = CopyChildTo(*c, buffer, bufferLength, at);
      if (r < 0) ok = false;
      else at += static_cast<uint32_t>(r);
    } else if (n) {
      if (at >= bufferLength || bufferLength - at < n) {
        ok = false;
        return;
      }
      std::memcpy(buffer + at, s, n);
      at += n;
    }
  });
  return ok ? static_cast<int32_t>(at - offset) : -1;
}

void CMfcBody::Compose() {
  CMfcString t;
  t.reserve(Length());
  ForEachPiece([&](CMfcMessageComponent* c, const char* s, uint32_t n) {
    if (c) AppendChildTo(*c, t);
    else t.append(s, n);
  });
  m_text = t;
  m_state = kStateParsed;
}

int32_t CMfcBody::PartCount() {
  ParseIfUnparsed();
  switch (ComposeKind()) {
    case kBodyMessage:
      return m_message ? 1 : 0;
    case kBodyMultipart:
    case kBodyParts: return BodyPartCount();
    case kBodySegments: return UUPartCount();
    default:
      return 0;
  }
}

void CMfcBody::BuildIndex() {
  if (m_indexBuilt) return;
  m_partIndex.clear();
  m_uuIndex.clear();
  for (CMfcBodyPart* p = m_firstPart; p; p = p->Next()) m_partIndex.push_back(p);
  for (CMfcUUBodyPart* p = m_firstUU; p; p = p->Next()) m_uuIndex.push_back(p);
  m_indexBuilt = true;
}

void CMfcBody::DropIndex() {
  m_indexBuilt = false;
  m_partIndex.clear();
  m_uuIndex.clear();
}

int32_t CMfcBody::BodyPartCount() {
  ParseIfUnparsed();
  BuildIndex();
  return static_cast<int32_t>(m_partIndex.size());
}

int32_t CMfcBody::UUPartCount() {
  ParseIfUnparsed();
  BuildIndex();
  return static_cast<int32_t>(m_uuIndex.size());
}

CMfcBodyPart* CMfcBody::BodyPartAt(int32_t index) {
  ParseIfUnparsed();
  BuildIndex();
  if (index < 0 || static_cast<size_t>(index) >= m_partIndex.size()) return nullptr;
  return m_partIndex[static_cast<size_t>(index)];
}

CMfcUUBodyPart* CMfcBody::UUPartAt(int32_t index) {
  ParseIfUnparsed();
  BuildIndex();
  if (index < 0 || static_cast<size_t>(index) >= m_uuIndex.size()) return nullptr;
  return m_uuIndex[static_cast<size_t>(index)];
}

CMfcMessageComponent* CMfcBody::PartAt(int32_t index) {
  ParseIfUnparsed();
  switch (ComposeKind()) {
    case kBodyMessage:
      return index == 0 ? m_message : nullptr;
    case kBodyMultipart:
    case kBodyParts:
      return BodyPartAt(index);
    case kBodySegments:
      return UUPartAt(index);
    default:
      return nullptr;
  }
}

bool CMfcBody::RemovePartAt(int32_t index) {
  ParseIfUnparsed();
  switch (ComposeKind()) {
    case kBodyMessage:
      DeleteMessage();
      return true;
    case kBodyMultipart:
    case kBodyParts:
      if (CMfcBodyPart* p = BodyPartAt(index)) RemoveBodyPart(p);
      return true;
    case kBodySegments:
      if (CMfcUUBodyPart* p = UUPartAt(index)) RemoveUUPart(p);
      return true;
    default:
      return false;
  }
}

namespace {

// Inserts part into the list that first heads and index mirrors (when
// built): npos appends, 0 puts it first, n puts it after the part n steps
// from the first (or last when the list is shorter).
template <class T>
void InsertIndexed(T*& first, std::vector<T*>& index, T* part, uint32_t position) {
  if (!first || position == 0) {
    part->SetNext(first);
    first = part;
    index.insert(index.begin(), part);
    return;
  }
  const size_t at = position == CMfcBody::npos || position >= index.size() ? index.size() - 1 : position;
  T* before = index[at];
  part->SetNext(before->Next());
  before->SetNext(part);
  index.insert(index.begin() + static_cast<std::ptrdiff_t>(at + 1), part);
}

// Unlinks part from the list and its index; false when it is not there.
template <class T>
bool UnlinkIndexed(T*& first, std::vector<T*>& index, T* part) {
  if (!part) return false;
  size_t at = index.size();
  for (size_t i = index.size(); i-- > 0;) {
    if (index[i] == part) {
      at = i;
      break;
    }
  }
  if (at == index.size()) return false;
  if (at == 0)
    first = part->Next();
  else
    index[at - 1]->SetNext(part->Next());
  part->SetNext(nullptr);
  index.erase(index.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

}  // namespace

void CMfcBody::AddBodyPart(CMfcBodyPart* part, uint32_t position) {
  if (!part) return;
  BeginChange();
  BuildIndex();
  part->SetParent(this);
  InsertIndexed(m_firstPart, m_partIndex, part, position);
}

void CMfcBody::AddUUPart(CMfcUUBodyPart* part, uint32_t position) {
  if (!part) return;
  BeginChange();
  BuildIndex();
  part->SetParent(this);
  InsertIndexed(m_firstUU, m_uuIndex, part, position);
}

bool CMfcBody::RemoveBodyPart(CMfcBodyPart* part) {
  BeginChange();
  BuildIndex();
  if (!UnlinkIndexed(m_firstPart, m_partIndex, part)) return false;
  delete part;
  return true;
}

bool CMfcBody::DetachBodyPart(CMfcBodyPart* part) {
  BeginChange();
  BuildIndex();
  if (!UnlinkIndexed(m_firstPart, m_partIndex, part)) return false;
  part->SetParent(nullptr);
  return true;
}

bool CMfcBody::RemoveUUPart(CMfcUUBodyPart* part) {
  BeginChange();
  BuildIndex();
  if (!UnlinkIndexed(m_firstUU, m_uuIndex, part)) return false;
  delete part;
  return true;
}

void CMfcBody::SetMessage(CMfcMessage* message) {
  BeginChange();
  delete m_message;
  m_message = message;
  if (message) message->SetParent(this);
}

void CMfcBody::DeleteMessage() {
  BeginChange();
  delete m_message;
  m_message = nullptr;
}

void CMfcBody::SetPreamble(const CMfcString& text) {
  BeginChange();
  delete m_preamble;
  m_preamble = text.empty() ? nullptr : NewBody(text, this);
}
void CMfcBody::SetPreamble(const char* text) { SetPreamble(CMfcString(text ? text : "")); }
void CMfcBody::SetPreamble(CMfcBody* body) {
  BeginChange();
  delete m_preamble;
  m_preamble = body;
  if (body) body->SetParent(this);
}
void CMfcBody::SetEpilogue(const CMfcString& text) {
  BeginChange();
  delete m_epilogue;
  m_epilogue = text.empty() ? nullptr : NewBody(text, this);
}
void CMfcBody::SetEpilogue(const char* text) { SetEpilogue(CMfcString(text ? text : "")); }
void CMfcBody::SetEpilogue(CMfcBody* body) {
  BeginChange();
  delete m_epilogue;
  m_epilogue = body;
  if (body) body->SetParent(this);
}

void CMfcBody::CopyPreambleAndEpilogue(CMfcBody& other) {
  CMfcBody* pre = other.Preamble() ? static_cast<CMfcBody*>(other.Preamble()->Clone()) : nullptr;
  CMfcBody* epi = other.Epilogue() ? static_cast<CMfcBody*>(other.Epilogue()->Clone()) : nullptr;
  SetPreamble(pre);
  SetEpilogue(epi);
}

CMfcBody* NewBody(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcBody(text, parent);
}
CMfcBodyPart* NewBodyPart(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcBodyPart(text, parent);
}

}  // namespace velmoran::mime
