#include "mime/mechanism.h"

#include <cctype>
#include <cstring>
#include <new>

namespace velmoran::mime {

namespace {

struct NameEntry {
  const char* name;
  int32_t code;
};

// Finds the code of text among the entries that share its first letter.
int32_t LookupCode(const CMfcString& text, const NameEntry* table, size_t n, int32_t other) {
  if (text.empty()) return 0;
  const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(text.data()[0])));
  for (size_t i = 0; i < n; ++i) {
    if (table[i].name[0] != first) continue;
    if (EqualsNoCase(text, table[i].name)) return table[i].code;
  }
  return other;
}

const NameEntry kMechRead[] = {
    {"7bit", kCte7bit},           {"8bit", kCte8bit},
    {"binary", kCteBinary},       {"quoted-printable", kCteQuotedPrintable},
    {"base64", kCteBase64},       {"x-uuencode", kCteUuencode},
    {"uuencode", kCteUuencode},   {"x-xxencode", kCteXxencode},
    {"xxencode", kCteXxencode},   {"x-binhex", kCteBinhex},
};
const char* const kMechWrite[] = {"",       "",       "7bit",       "8bit",       "binary",
                                  "quoted-printable", "base64", "x-uuencode", "x-xxencode",
                                  "x-binhex"};

const NameEntry kTypeRead[] = {
    {"text", kTypeText},   {"multipart", kTypeMultipart}, {"message", kTypeMessage},
    {"application", kTypeApplication}, {"image", kTypeImage}, {"audio", kTypeAudio},
    {"video", kTypeVideo},
};
const char* const kTypeWrite[] = {"",      "unknown", "text",  "multipart", "message",
                                  "application", "image", "audio", "video", "model"};

const NameEntry kSubRead[] = {
    {"plain", kSubPlain},           {"richtext", kSubRichtext},
    {"enriched", kSubEnriched},     {"html", kSubHtml},
    {"mixed", kSubMixed},           {"alternative", kSubAlternative},
    {"digest", kSubDigest},         {"parallel", kSubParallel},
    {"appledouble", kSubAppledouble}, {"rfc822", kSubRfc822},
    {"partial", kSubPartial},       {"external-body", kSubExternalBody},
    {"postscript", kSubPostscript}, {"octet-stream", kSubOctetStream},
    {"ms-tnef", kSubMsTnef},        {"mac-binhex40", kSubMacBinhex40},
    {"applefile", kSubApplefile},   {"jpeg", kSubJpeg},
    {"gif", kSubGif},               {"basic", kSubBasic},
    {"mpeg", kSubMpeg},
};
const char* const kSubWrite[] = {
    "",          "unknown",  "plain",   "richtext",      "enriched",   "html",
    "mixed",     "alternative", "digest", "parallel",    "unknown",    "rfc822",
    "partial",   "external-body", "postscript", "octet-stream", "ms-tnef", "mac-binhex40",
    "unknown",   "jpeg",     "gif",     "basic",         "mpeg"};

}  // namespace

int32_t MechanismCode(const CMfcString& t) {
  // A mechanism written as a quoted string ("base64") is read as readers
  // decode it: the word inside the quotes.
  CMfcString word(t);
  word.Trim();
  if (word.length() >= 2 && word.data()[0] == '"' && word.data()[word.length() - 1] == '"') {
    word = CMfcString(word, 1, word.length() - 2);
    word.Trim();
    if (word.empty()) return kCteUnknown;
  }
  return LookupCode(word, kMechRead, sizeof kMechRead / sizeof kMechRead[0], kCteUnknown);
}
const char* MechanismName(int32_t code) {
  return code >= 0 && code <= kCteBinhex ? kMechWrite[code] : "";
}
void MechanismName(int32_t code, CMfcString& out) { out.assign(MechanismName(code)); }

int32_t MediaTypeCode(const CMfcString& t) {
  return LookupCode(t, kTypeRead, sizeof kTypeRead / sizeof kTypeRead[0], kTypeUnknown);
}
const char* MediaTypeName(int32_t code) {
  return code >= 0 && code <= kTypeModel ? kTypeWrite[code] : "unknown";
}
void MediaTypeName(int32_t code, CMfcString& out) { out.assign(MediaTypeName(code)); }

int32_t MediaSubtypeCode(const CMfcString& t) {
  return LookupCode(t, kSubRead, sizeof kSubRead / sizeof kSubRead[0], kSubUnknown);
}
const char* MediaSubtypeName(int32_t code) {
  return code >= 0 && code <= kSubMpeg ? kSubWrite[code] : "unknown";
}
void MediaSubtypeName(int32_t code, CMfcString& out) { out.assign(MediaSubtypeName(code)); }

// --- CMfcParameter ----------------------------------------------------------

CMfcParameter::CMfcParameter(const CMfcParameter& other)
    : CMfcMessageComponent(other), m_attribute(other.m_attribute), m_value(other.m_value) {}

CMfcParameter& CMfcParameter::operator=(const CMfcParameter& other) {
  if (this == &other) return *this;
  CMfcMessageComponent::operator=(other);
  m_attribute = other.m_attribute;
  m_value = other.m_value;
  return *this;
}

CMfcMessageComponent* CMfcParameter::Clone() const {
  return new (std::nothrow) CMfcParameter(*this);
}

namespace {
// The inside of a quoted string with its backslash quoting undone.
CMfcString Unquote(const CMfcString& quoted) {
  const char* p = quoted.data();
  uint32_t n = quoted.length();
  uint32_t b = (n && p[0] == '"') ? 1 : 0;
  uint32_t e = (n > b && p[n - 1] == '"') ? n - 1 : n;
  // An unterminated string ending in an escaped quote keeps that quote.
  if (e < n && e > b && p[e - 1] == '\\') {
    uint32_t bs = 0;
    for (uint32_t i = e; i > b && p[i - 1] == '\\'; --i) ++bs;
    if (bs % 2 == 1) e = n;
  }
  if (std::memchr(p + b, '\\', e - b) == nullptr && std::memchr(p + b, '\n', e - b) == nullptr &&
      std::memchr(p + b, '\r', e - b) == nullptr)
    return CMfcString(quoted, b, e - b);
  CMfcString out;
  out.reserve(e - b);
  for (uint32_t i = b; i < e; ++i) {
    // A line end folded inside the quotes is unfolded (the blanks after it
    // stay), as readers take the value.
    const uint32_t fold = p[i] == '\r' && i + 1 < e && p[i + 1] == '\n' ? 2 : p[i] == '\n' || p[i] == '\r' ? 1 : 0;
    if (fold != 0 && i + fold < e && (p[i + fold] == ' ' || p[i + fold] == '\t')) {
      i += fold - 1;
      continue;
    }
    if (p[i] == '\\' && i + 1 < e) ++i;
    out.append(p + i, 1);
  }
  return out;
}

void AppendClean(CMfcString& out, const CMfcString& s, bool escape) {
  const char* p = s.data();
  uint32_t run = 0;
  for (uint32_t i = 0; i < s.length(); ++i) {
    char c = p[i];
    bool drop = c == '\r' || c == '\n' || c == '\0';
    bool esc = escape && (c == '\\' || c == '"');
    if (drop || esc) {
      out.append(p + run, i - run);
      if (esc) {
        out.append("\\", 1);
        out.append(p + i, 1);
      }
      run = i + 1;
    }
  }
  out.append(p + run, s.length() - run);
}
}  // namespace

void CMfcParameter::Parse(bool) {
  m_attribute.clear();
  m_value.clear();
  if (m_text.empty()) return;
  CMfcRfc1521Tokenizer tok(m_text);
  m_attribute = tok.CurrentToken();
  int t = tok.Advance();
  while (t != kTokEnd && t != kTokError && !tok.IsSpecial('=')) t = tok.Advance();
  if (tok.IsSpecial('=')) {
    t = tok.Advance();
    if (t == kTokQuotedString) m_value = Unquote(tok.CurrentToken());
    else if (t != kTokEnd && t != kTokError) m_value = tok.CurrentToken();
  }
  m_state = kStateParsed;
}

void CMfcParameter::Compose() {
  CMfcString t;
  t.reserve(m_attribute.length() + m_value.length() + 8);
  AppendClean(t, m_attribute, false);
  t.append("=\"", 2);
  AppendClean(t, m_value, true);
  t.append("\"", 1);
  m_text = t;
  m_state = kStateParsed;
}

CMfcParameter* NewParameter(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcParameter(text, parent);
}

// --- parameter lists --------------------------------------------------------

void MfcParameterList::Append(CMfcParameter* p, CMfcMessageComponent* owner) {
  if (!p) return;
  p->SetNext(nullptr);
  p->SetParent(owner);
  if (m_last) m_last->SetNext(p);
  else m_first = p;
  m_last = p;
  ++m_count;
}

void MfcParameterList::DeleteAll() {
  CMfcParameter* p = m_first;
  while (p) {
    CMfcParameter* n = p->Next();
    delete p;
    p = n;
  }
  m_first = m_last = nullptr;
  m_count = 0;
  m_limitReached = false;
}

void MfcParameterList::CloneFrom(const MfcParameterList& other, CMfcMessageComponent* owner) {
  DeleteAll();
  for (CMfcParameter* p = other.m_first; p; p = p->Next()) {
    auto* c = static_cast<CMfcParameter*>(p->Clone());
    if (c) Append(c, owner);
  }
  m_limitReached = other.m_limitReached;
}

CMfcParameter* MfcParameterList::Find(const char* attribute) const {
  for (CMfcParameter* p = m_first; p; p = p->Next())
    if (EqualsNoCase(p->Attribute(), attribute)) return p;
  return nullptr;
}

void MfcParameterList::ComposeInto(CMfcString& out, const char* sep, uint32_t sepLen) const {
  uint64_t total = out.length();
  for (CMfcParameter* p = m_first; p; p = p->Next()) total += sepLen + p->AsString().length();
  if (total < 0xFFFFFFF0ull) out.reserve(static_cast<uint32_t>(total));
  for (CMfcParameter* p = m_first; p; p = p->Next()) {
    out.append(sep, sepLen);
    out.append(p->AsString());
  }
}

bool IsNameAttribute(const CMfcString& attribute, const char* name) {
  const uint32_t n = static_cast<uint32_t>(std::strlen(name));
  const uint32_t l = attribute.length();
  if (l < n || CompareNoCase(attribute, name, n) != 0) return false;
  if (l == n) return true;
  const char* a = attribute.data();
  if (a[n] != '*') return false;
  uint32_t i = n + 1;
  while (i < l && a[i] >= '0' && a[i] <= '9') ++i;
  if (i == l) return true;                        // name*, name*N
  return i > n + 1 && i + 1 == l && a[i] == '*';  // name*N*
}

void ScanParameters(CMfcTokenizer& tok, const CMfcString& text, MfcParameterList& list,
                    CMfcMessageComponent* owner, bool deep, const MfcParamScanRules& rules) {
  const int32_t cap = LimitsOf(owner).parameters;
  auto live = [&] { return tok.CurrentType() != kTokEnd && tok.CurrentType() != kTokError; };
  for (;;) {
    // Up to and including the next ";".
    while (live() && !tok.IsSpecial(';')) tok.Advance();
    if (!live()) return;
    tok.Advance();
    if (!live()) return;
    if (tok.CurrentType() != kTokToken) continue;  // a stray ";" starts the loop again here
    const uint32_t start = tok.TokenStart();
    CMfcString attribute = tok.CurrentToken();
    tok.Advance();
    bool gaveUp = false;
    while (live() && !tok.IsSpecial('=')) {
      if (rules.attributeStopsAtSemicolon && tok.IsSpecial(';')) {
        gaveUp = true;
        break;
      }
      tok.Advance();
    }
    if (gaveUp) continue;
    if (!live()) return;
    tok.Advance();
    while (live() && tok.CurrentType() != kTokToken && tok.CurrentType() != kTokQuotedString &&
           !tok.IsSpecial(';'))
      tok.Advance();
    if (!live()) return;
    if (tok.IsSpecial(';')) continue;
    const uint32_t end = tok.TokenStart() + tok.TokenLength();
    tok.Advance();
    if (list.Count() >= cap) {
      list.NoteLimitReached();
      const bool exempt = (rules.exempt && EqualsNoCase(attribute, rules.exempt)) ||
                          (rules.fileName && IsNameAttribute(attribute, rules.fileName));
      if (!exempt) continue;
    }
    CMfcParameter* p = NewParameter(CMfcString(text, start, end - start), owner);
    if (!p) continue;
    if (deep) p->Parse(true);
    list.Append(p, owner);
  }
}

// --- CMfcMechanism ------------------------------------------------------------

CMfcMechanism& CMfcMechanism::operator=(const CMfcMechanism& other) {
  if (this == &other) return *this;
  CMfcFieldBody::operator=(other);
  m_code = other.m_code;
  return *this;
}

CMfcMessageComponent* CMfcMechanism::Clone() const {
  return new (std::nothrow) CMfcMechanism(*this);
}

void CMfcMechanism::Parse(bool) {
  // A removed comment can leave blanks around the keyword.
  CMfcString word(m_text);
  word.Trim();
  m_code = MechanismCode(word);
  m_state = kStateParsed;
}

void CMfcMechanism::Compose() {
  m_text.assign(MechanismName(m_code));
  m_state = kStateParsed;
}

CMfcMechanism* NewMechanism(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcMechanism(text, parent);
}

// --- CMfcDispositionType ----------------------------------------------------

CMfcDispositionType::CMfcDispositionType(const CMfcDispositionType& other)
    : CMfcFieldBody(other), m_type(other.m_type), m_typeText(other.m_typeText) {
  m_params.CloneFrom(other.m_params, this);
}

CMfcDispositionType& CMfcDispositionType::operator=(const CMfcDispositionType& other) {
  if (this == &other) return *this;
  CMfcFieldBody::operator=(other);
  m_type = other.m_type;
  m_typeText = other.m_typeText;
  m_params.CloneFrom(other.m_params, this);
  return *this;
}

CMfcMessageComponent* CMfcDispositionType::Clone() const {
  return new (std::nothrow) CMfcDispositionType(*this);
}

void CMfcDispositionType::Clear() {
  m_typeText.clear();
  m_params.DeleteAll();
}

void CMfcDispositionType::Parse(bool deep) {
  m_type = kDispNone;
  m_typeText.clear();
  m_params.DeleteAll();
  m_state = kStateParsed;
  if (m_text.empty()) return;
  CMfcRfc1521Tokenizer tok(m_text);
  while (tok.CurrentType() != kTokEnd && tok.CurrentType() != kTokError &&
         tok.CurrentType() != kTokToken)
    tok.Advance();
  if (tok.CurrentType() == kTokToken) {
    m_typeText = tok.CurrentToken();
    tok.Advance();
  }
  ScanParameters(tok, m_text, m_params, this, deep, {nullptr, "filename", false});
  TypeFromString();
}

void CMfcDispositionType::Compose() {
  CMfcString t;
  if (!m_typeText.empty()) {
    t.append(m_typeText);
    if (m_fold) m_params.ComposeInto(t, ";\r\n ", 4);
    else m_params.ComposeInto(t, "; ", 2);
  }
  m_text = t;
  m_state = kStateParsed;
}

void CMfcDispositionType::TypeAsString() {
  if (m_type == kDispInline) m_typeText.assign("inline");
  else if (m_type == kDispAttachment) m_typeText.assign("attachment");
}

void CMfcDispositionType::TypeFromString() {
  if (EqualsNoCase(m_typeText, "attachment")) m_type = kDispAttachment;
  else if (EqualsNoCase(m_typeText, "inline")) m_type = kDispInline;
  else m_type = kDispOther;
}

void CMfcDispositionType::SetType(int32_t code) {
  BeginChange();
  m_type = code;
  TypeAsString();
}

void CMfcDispositionType::SetTypeStr(const CMfcString& text) {
  BeginChange();
  m_typeText = text;
  TypeFromString();
}

CMfcString CMfcDispositionType::Filename() {
  ParseIfUnparsed();
  CMfcParameter* p = m_params.Find("filename");
  return p ? p->Value() : CMfcString();
}

void CMfcDispositionType::SetFilename(const CMfcString& name) {
  BeginChange();
  if (CMfcParameter* p = m_params.Find("filename")) {
    p->SetValue(name);
    return;
  }
  auto* p = new (std::nothrow) CMfcParameter();
  if (!p) return;
  p->SetAttribute("filename");
  p->SetValue(name);
  m_params.Append(p, this);
}

void CMfcDispositionType::AddParameter(CMfcParameter* p) {
  if (!p) return;
  BeginChange();
  m_params.Append(p, this);
}

CMfcDispositionType* NewDispositionType(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcDispositionType(text, parent);
}

}  // namespace velmoran::mime
