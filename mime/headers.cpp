#include "mime/headers.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <new>

#include "mime/header_facts.h"

namespace velmoran::mime {

namespace {

bool NameIs(const char* p, uint32_t n, const char* lower) {
  return std::strlen(lower) == n && strncasecmp(p, lower, n) == 0;
}

enum BodyKind { kText, kAddrList, kMboxList, kMbox, kDate, kMsgId, kMedia, kMech, kDisp };

BodyKind KindOf(const CMfcString& name) {
  const char* p = name.data();
  const uint32_t n = name.length();
  if (n == 0) return kText;
  switch (std::tolower(static_cast<unsigned char>(p[0]))) {
    case 'b':
      if (NameIs(p, n, "bcc")) return kAddrList;
      break;
    case 'c':
      if (NameIs(p, n, "cc")) return kAddrList;
      if (n > 8 && strncasecmp(p, "content-", 8) == 0) {
        if (NameIs(p, n, "content-type")) return kMedia;
        if (NameIs(p, n, "content-transfer-encoding")) return kMech;
        if (NameIs(p, n, "content-disposition")) return kDisp;
        if (NameIs(p, n, "content-id")) return kMsgId;
      }
      break;
    case 'd':
      if (NameIs(p, n, "date")) return kDate;
      break;
    case 'f':
      if (NameIs(p, n, "from")) return kMboxList;
      break;
    case 'm':
      if (NameIs(p, n, "message-id")) return kMsgId;
      break;
    case 'r':
      if (NameIs(p, n, "reply-to")) return kAddrList;
      if (NameIs(p, n, "return-path")) return kMbox;
      if (n > 7 && strncasecmp(p, "resent-", 7) == 0) {
        if (NameIs(p, n, "resent-cc") || NameIs(p, n, "resent-bcc") ||
            NameIs(p, n, "resent-reply-to"))
          return kAddrList;
        if (NameIs(p, n, "resent-from")) return kMboxList;
        if (NameIs(p, n, "resent-sender")) return kMbox;
        if (NameIs(p, n, "resent-date")) return kDate;
        if (NameIs(p, n, "resent-message-id")) return kMsgId;
      }
      break;
    case 's':
      if (NameIs(p, n, "sender")) return kMbox;
      break;
    case 't':
      if (NameIs(p, n, "to")) return kAddrList;
      break;
    default:
      break;
  }
  return kText;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

CMfcFieldBody* NewFieldBody(const CMfcString& name, const CMfcString& text,
                            CMfcMessageComponent* parent) {
  switch (KindOf(name)) {
    case kAddrList: return NewAddressList(text, parent);
    case kMboxList: return NewMailBoxList(text, parent);
    case kMbox: return NewMailBox(text, parent);
    case kDate: return NewDateTime(text, parent);
    case kMsgId: return NewMsgId(text, parent);
    case kMedia: return NewMediaType(text, parent);
    case kMech: return NewMechanism(text, parent);
    case kDisp: return NewDispositionType(text, parent);
    case kText: break;
  }
  return NewText(text, parent);
}

CMfcString RemoveComments(const CMfcString& text) {
  const char* p = text.data();
  const uint32_t n = text.length();
  if (!std::memchr(p, '(', n)) return text;
  CMfcString out;
  out.reserve(n);
  int64_t depth = 0;
  bool inQuote = false;
  uint32_t run = 0;  // start of the pending run of copied bytes
  auto flush = [&](uint32_t upto) {
    if (upto > run) out.append(p + run, upto - run);
  };
  for (uint32_t i = 0; i < n; ++i) {
    const char c = p[i];
    const bool escaped = i > 0 && p[i - 1] == '\\';
    if (inQuote) {
      if (c == '"' && !escaped) inQuote = false;
      continue;
    }
    if (depth == 0 && c == '"' && !escaped) {
      inQuote = true;
      continue;
    }
    if (c == '(' && !escaped) {
      if (depth == 0) flush(i);
      ++depth;
      run = i + 1;
      continue;
    }
    if (c == ')' && !escaped) {
      if (depth == 0) flush(i);
      --depth;
      run = i + 1;
      continue;
    }
    if (depth != 0) run = i + 1;
  }
  if (depth == 0) flush(n);
  return out;
}

// --- CMfcField --------------------------------------------------------------

CMfcField::CMfcField(const CMfcField& other)
    : CMfcMessageComponent(other), m_name(other.m_name), m_bodyText(other.m_bodyText) {
  if (other.m_body) {
    m_body = static_cast<CMfcFieldBody*>(other.m_body->Clone());
    if (m_body) m_body->SetParent(this);
  }
}

CMfcField& CMfcField::operator=(const CMfcField& other) {
  if (this == &other) return *this;
  CMfcMessageComponent::operator=(other);
  m_name = other.m_name;
  m_bodyText = other.m_bodyText;
  delete m_body;
  m_body = nullptr;
  if (other.m_body) {
    m_body = static_cast<CMfcFieldBody*>(other.m_body->Clone());
    if (m_body) m_body->SetParent(this);
  }
  return *this;
}

CMfcField::~CMfcField() { delete m_body; }

CMfcMessageComponent* CMfcField::Clone() const { return new (std::nothrow) CMfcField(*this); }

void CMfcField::Clear() {
  delete m_body;
  m_body = nullptr;
  m_name.clear();
  m_bodyText.clear();
}

void CMfcField::Parse(bool deep) {
  delete m_body;
  m_body = nullptr;
  const char* p = m_text.data();
  const uint32_t n = m_text.length();
  const void* colon = std::memchr(p, ':', n);
  uint32_t nameEnd = colon ? static_cast<uint32_t>(static_cast<const char*>(colon) - p) : n;
  uint32_t e = nameEnd;
  while (e > 0 && IsSpace(p[e - 1])) --e;
  m_name.assign(m_text, 0, e);
  m_bodyText.clear();
  if (colon) {
    uint32_t b = nameEnd + 1;
    while (b < n && (p[b] == ' ' || p[b] == '\t')) ++b;
    uint32_t be = n;
    while (be > b && IsSpace(p[be - 1])) --be;
    m_bodyText.assign(m_text, b, be - b);
  }
  if (std::memchr(m_name.data(), '(', m_name.length())) m_name = RemoveComments(m_name);
  if ((EqualsNoCase(m_name, "mime-version") ||
       (m_name.length() >= 8 && strncasecmp(m_name.data(), "content-", 8) == 0)) &&
      std::memchr(m_bodyText.data(), '(', m_bodyText.length()))
    m_bodyText = RemoveComments(m_bodyText);
  m_state = kStateParsed;
  // The body object is made when first asked for (FieldBody), or now when
  // parsing deep.
  if (deep) {
    m_body = NewFieldBody(m_name, m_bodyText, this);
    if (m_body) m_body->Parse(true);
  }
}

void CMfcField::Compose() {
  if (m_body) m_bodyText = m_body->AsString();
  CMfcString t;
  t.reserve(m_name.length() + m_bodyText.length() + 4);
  t.append(m_name);
  t.append(": ", 2);
  t.append(m_bodyText);
  t.append("\r\n", 2);
  m_text = t;
  m_state = kStateParsed;
}

void CMfcField::SetFieldNameStr(const CMfcString& name) {
  BeginChange();
  m_name = name;
}

void CMfcField::SetBodyText(const CMfcString& text) {
  BeginChange();
  m_bodyText = text;
  delete m_body;
  m_body = NewFieldBody(m_name, m_bodyText, this);
}

CMfcFieldBody* CMfcField::FieldBody() {
  ParseIfUnparsed();
  if (!m_body) m_body = NewFieldBody(m_name, m_bodyText, this);
  return m_body;
}

void CMfcField::SetFieldBody(CMfcFieldBody* body) {
  BeginChange();
  if (body == m_body) return;
  delete m_body;
  m_body = body;
  if (m_body) m_body->SetParent(this);
}

CMfcField* NewField(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcField(text, parent);
}

// --- CMfcHeaders ------------------------------------------------------------

CMfcHeaders::CMfcHeaders(const CMfcHeaders& other)
    : CMfcMessageComponent(other), m_defects(other.m_defects),
      m_defectsChecked(other.m_defectsChecked) {
  for (CMfcField* f = other.m_first; f; f = f->Next()) {
    auto* c = static_cast<CMfcField*>(f->Clone());
    if (c) Link(c);
  }
}

CMfcHeaders& CMfcHeaders::operator=(const CMfcHeaders& other) {
  if (this == &other) return *this;
  CMfcMessageComponent::operator=(other);
  Clear();
  for (CMfcField* f = other.m_first; f; f = f->Next()) {
    auto* c = static_cast<CMfcField*>(f->Clone());
    if (c) Link(c);
  }
  m_defects = other.m_defects;
  m_defectsChecked = other.m_defectsChecked;
  return *this;
}

CMfcHeaders::~CMfcHeaders() { Clear(); }

CMfcMessageComponent* CMfcHeaders::Clone() const { return new (std::nothrow) CMfcHeaders(*this); }

void CMfcHeaders::Clear() {
  CMfcField* f = m_first;
  while (f) {
    CMfcField* n = f->Next();
    delete f;
    f = n;
  }
  m_first = m_last = nullptr;
  m_count = 0;
}

void CMfcHeaders::Link(CMfcField* field) {
  field->SetNext(nullptr);
  field->SetParent(this);
  if (m_last) m_last->SetNext(field);
  else m_first = field;
  m_last = field;
  ++m_count;
}

void CMfcHeaders::Parse(bool deep) {
  Clear();
  m_defects = 0;
  m_defectsChecked = false;
  const int32_t cap = LimitsOf(this).fields;
  const char* p = m_text.data();
  const uint32_t n = m_text.length();
  uint32_t cursor = 0;
  // Next LF and next CR at or after the scan position, each searched again
  // only once the scan has passed it, so the walk stays linear.
  uint32_t nextLf = 0, nextCr = 0;
  bool lfValid = false, crValid = false;
  while (cursor < n) {
    // Find where this field ends: behind a line end not followed by SP/HT.
    uint32_t i = cursor;
    uint32_t end = n;
    while (i < n) {
      if (!lfValid || nextLf < i) {
        const char* nl = static_cast<const char*>(std::memchr(p + i, '\n', n - i));
        nextLf = nl ? static_cast<uint32_t>(nl - p) : n;
        lfValid = true;
      }
      if (!crValid || nextCr < i) {
        const char* cr = static_cast<const char*>(std::memchr(p + i, '\r', n - i));
        nextCr = cr ? static_cast<uint32_t>(cr - p) : n;
        crValid = true;
      }
      uint32_t after;
      if (nextCr < nextLf) {
        const uint32_t c = nextCr;
        after = (c + 1 < n && p[c + 1] == '\n') ? c + 2 : c + 1;
      } else if (nextLf < n) {
        after = nextLf + 1;
      } else {
        break;  // no further line end: the field runs to the end
      }
      if (after >= n) break;
      const char next = p[after];
      if (next == ' ' || next == '\t' ||
          (n - after >= 9 && strncasecmp(p + after, "boundary", 8) == 0)) {
        i = after;
        continue;
      }
      end = after;
      break;
    }
    const uint32_t start = cursor;
    cursor = end;
    if (m_count >= cap) {
      m_defects |= kDefectFieldLimit;
      // Only Content-Type and Content-Transfer-Encoding are kept past the cap.
      const void* colon = std::memchr(p + start, ':', end - start);
      uint32_t ne = colon ? static_cast<uint32_t>(static_cast<const char*>(colon) - p) : end;
      while (ne > start && IsSpace(p[ne - 1])) --ne;
      if (!NameIs(p + start, ne - start, "content-type") &&
          !NameIs(p + start, ne - start, "content-transfer-encoding"))
        continue;
    }
    CMfcField* f = NewField(CMfcString(m_text, start, end - start), this);
    if (!f) continue;
    if (deep) f->Parse(true);
    Link(f);
  }
  m_state = kStateParsed;
}

void CMfcHeaders::Compose() {
  uint32_t total = 2;
  for (CMfcField* f = m_first; f; f = f->Next()) total += f->Length();
  CMfcString t;
  t.reserve(total);
  for (CMfcField* f = m_first; f; f = f->Next()) t.append(f->AsString());
  m_text = t;
  m_state = kStateParsed;
}

void CMfcHeaders::AppendTo(CMfcString& out) {
  if (m_state != kStateModified) {
    out.append(m_text);
    return;
  }
  for (CMfcField* f = m_first; f; f = f->Next()) f->AppendTo(out);
}

int32_t CMfcHeaders::CopyTo(char* buffer, uint32_t bufferLength, uint32_t offset) {
  if (m_state != kStateModified) return CMfcMessageComponent::CopyTo(buffer, bufferLength, offset);
  uint32_t total = 0;
  for (CMfcField* f = m_first; f; f = f->Next()) {
    int32_t r = f->CopyTo(buffer, bufferLength, offset + total);
    if (r < 0) return -1;
    total += static_cast<uint32_t>(r);
  }
  return static_cast<int32_t>(total);
}

uint32_t CMfcHeaders::Length() {
  if (m_state != kStateModified) return m_text.length();
  uint32_t total = 0;
  for (CMfcField* f = m_first; f; f = f->Next()) total += f->Length();
  return total;
}

CMfcField* CMfcHeaders::FindField(const char* name) {
  if (!name) return nullptr;
  ParseIfUnparsed();
  const uint32_t len = static_cast<uint32_t>(std::strlen(name));
  for (CMfcField* f = m_first; f; f = f->Next()) {
    const CMfcString& fn = f->FieldNameStr();
    if (fn.length() == len && strncasecmp(fn.data(), name, len) == 0) return f;
  }
  return nullptr;
}

CMfcField* CMfcHeaders::FindField(const CMfcString& name) {
  ParseIfUnparsed();
  for (CMfcField* f = m_first; f; f = f->Next()) {
    const CMfcString& fn = f->FieldNameStr();
    if (fn.length() == name.length() && strncasecmp(fn.data(), name.data(), fn.length()) == 0)
      return f;
  }
  return nullptr;
}

CMfcFieldBody* CMfcHeaders::FieldBody(const char* name) {
  if (!name) return nullptr;
  if (CMfcField* f = FindField(name)) return f->FieldBody();
  return FieldBody(CMfcString(name));
}

CMfcFieldBody* CMfcHeaders::FieldBody(const CMfcString& name) {
  if (CMfcField* f = FindField(name)) return f->FieldBody();
  auto* f = new (std::nothrow) CMfcField();
  if (!f) return nullptr;
  f->SetFieldNameStr(name);
  f->SetFieldBody(NewFieldBody(name, CMfcString(), f));
  AddField(f);
  return f->FieldBody();
}

void CMfcHeaders::AddField(CMfcField* field) {
  if (!field) return;
  BeginChange();
  Link(field);
}

void CMfcHeaders::InsertFieldAt(int32_t position, CMfcField* field) {
  if (!field) return;
  BeginChange();
  if (position <= 0 || !m_first) {
    Link(field);
    return;
  }
  field->SetParent(this);
  if (position == 1) {
    field->SetNext(m_first);
    m_first = field;
  } else {
    CMfcField* prev = m_first;
    for (int32_t i = 2; i < position && prev->Next(); ++i) prev = prev->Next();
    field->SetNext(prev->Next());
    prev->SetNext(field);
    if (m_last == prev) m_last = field;
  }
  ++m_count;
}

void CMfcHeaders::ReplaceOrAddField(CMfcField* field) {
  if (!field) return;
  BeginChange();
  CMfcString name = field->FieldNameStr();
  CMfcField* prev = nullptr;
  for (CMfcField* f = m_first; f; prev = f, f = f->Next()) {
    const CMfcString& fn = f->FieldNameStr();
    if (fn.length() == name.length() && strncasecmp(fn.data(), name.data(), fn.length()) == 0) {
      field->SetParent(this);
      field->SetNext(f->Next());
      if (prev) prev->SetNext(field);
      else m_first = field;
      if (m_last == f) m_last = field;
      delete f;
      return;
    }
  }
  Link(field);
}

void CMfcHeaders::RemoveField(CMfcField* field) {
  ParseIfUnparsed();
  CMfcField* prev = nullptr;
  for (CMfcField* f = m_first; f; prev = f, f = f->Next()) {
    if (f != field) continue;
    if (prev) prev->SetNext(f->Next());
    else m_first = f->Next();
    if (m_last == f) m_last = prev;
    f->SetNext(nullptr);
    f->SetParent(nullptr);
    --m_count;
    SetModified();
    return;
  }
}

void CMfcHeaders::DeleteAllFields() {
  BeginChange();
  Clear();
}

namespace {

// Whether the field's raw line starts with a name of printable characters
// other than ":" followed by a colon.
bool IsMalformedField(const CMfcString& raw) {
  const char* p = raw.data();
  const uint32_t n = raw.length();
  const void* colon = std::memchr(p, ':', n);
  if (!colon) return true;
  uint32_t e = static_cast<uint32_t>(static_cast<const char*>(colon) - p);
  while (e > 0 && (p[e - 1] == ' ' || p[e - 1] == '\t')) --e;
  if (e == 0) return true;
  for (uint32_t i = 0; i < e; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 33 || c > 126) return true;
  }
  return false;
}

uint32_t LongestLine(const CMfcString& raw) {
  const char* p = raw.data();
  const uint32_t n = raw.length();
  uint32_t longest = 0, start = 0;
  for (uint32_t i = 0; i <= n; ++i) {
    if (i < n && p[i] != '\r' && p[i] != '\n') continue;
    if (i - start > longest) longest = i - start;
    start = i + 1;
  }
  return longest;
}

// A quoted string or comment still open at the end of the text.
bool HasUnterminatedQuote(const char* p, uint32_t n) {
  bool inQuote = false;
  uint64_t depth = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (inQuote) {
      if (c == '"') inQuote = false;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == '"' && depth == 0) {
      inQuote = true;
    }
  }
  return inQuote || depth > 0;
}

// Whether a content field's file names or boundaries disagree with the first
// field of its kind: a value differs from the first field's first one, or
// only one of the two has any.
bool ValuesConflict(const HeaderFacts& facts, ContentFieldKind kind, ContentParameter::Kind k, bool ignoreCase) {
  const ContentFieldFacts* first = facts.First(kind);
  if (!first) return false;
  const CMfcString& firstValue = first->FirstValue(k);
  for (const ContentFieldFacts& f : facts.fields) {
    if (f.kind != kind) continue;
    if (f.Has(k) != first->Has(k)) return true;
    for (const ContentParameter& p : f.parameters)
      if (p.kind == k && !(ignoreCase ? EqualsNoCase(p.value, firstValue) : p.value == firstValue)) return true;
  }
  return false;
}

}  // namespace

MfcDefects CMfcHeaders::Defects() {
  ParseIfUnparsed();
  if (m_defectsChecked) return m_defects;
  m_defectsChecked = true;
  const MfcLimits& limits = LimitsOf(this);
  MfcDefects d = 0;
  for (CMfcField* f = m_first; f; f = f->Next()) {
    const CMfcString& raw = f->RawText();  // empty for a field changed since
    if (raw.empty()) continue;
    if (IsMalformedField(raw)) d |= kDefectMalformedField;
    if (LongestLine(raw) > static_cast<uint32_t>(limits.lineLength)) d |= kDefectLongField;
    const CMfcString& name = f->FieldNameStr();
    const bool content = name.length() > 8 && strncasecmp(name.data(), "content-", 8) == 0;
    if (content || KindOf(name) != kText || EqualsNoCase(name, "mime-version")) {
      const void* colon = std::memchr(raw.data(), ':', raw.length());
      const uint32_t from =
          colon ? static_cast<uint32_t>(static_cast<const char*>(colon) - raw.data()) + 1
                : raw.length();
      if (HasUnterminatedQuote(raw.data() + from, raw.length() - from))
        d |= kDefectUnterminatedQuote;
    }
  }
  const HeaderFacts facts = ReadHeaderFacts(*this);
  const ContentFieldFacts* firstEncoding = facts.First(ContentFieldKind::kEncoding);
  CMfcString firstWord;
  if (firstEncoding) {
    firstWord = firstEncoding->word;
    firstWord.Trim();
  }
  for (const ContentFieldFacts& f : facts.fields) {
    if (f.parameterLimit) d |= kDefectParameterLimit;
    switch (f.kind) {
      case ContentFieldKind::kType:
        if (!f.sameAsFirst) d |= kDefectConflictingTypes;
        break;
      case ContentFieldKind::kDisposition:
        if (!f.sameAsFirst) d |= kDefectConflictingDispositions;
        break;
      case ContentFieldKind::kEncoding: {
        CMfcString word = f.word;
        word.Trim();
        if (!EqualsNoCase(word, firstWord)) d |= kDefectConflictingEncodings;
        break;
      }
    }
  }
  if (ValuesConflict(facts, ContentFieldKind::kType, ContentParameter::kName, true) ||
      ValuesConflict(facts, ContentFieldKind::kDisposition, ContentParameter::kName, true))
    d |= kDefectConflictingNames;
  if (ValuesConflict(facts, ContentFieldKind::kType, ContentParameter::kBoundary, false))
    d |= kDefectConflictingBoundaries;
  m_defects |= d;
  return m_defects;
}

CMfcHeaders* NewHeaders(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcHeaders(text, parent);
}

}  // namespace velmoran::mime
