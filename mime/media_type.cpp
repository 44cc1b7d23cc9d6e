#include "mime/media_type.h"

#include <strings.h>

#include <cstdlib>
#include <ctime>
#include <new>
#include <random>

namespace velmoran::mime {

CMfcMediaType::CMfcMediaType(const CMfcMediaType& other)
    : CMfcFieldBody(other), m_type(other.m_type), m_subtype(other.m_subtype),
      m_typeText(other.m_typeText), m_subtypeText(other.m_subtypeText) {
  m_params.CloneFrom(other.m_params, this);
}

CMfcMediaType& CMfcMediaType::operator=(const CMfcMediaType& other) {
  if (this == &other) return *this;
  CMfcFieldBody::operator=(other);
  m_type = other.m_type;
  m_subtype = other.m_subtype;
  m_typeText = other.m_typeText;
  m_subtypeText = other.m_subtypeText;
  m_params.CloneFrom(other.m_params, this);
  return *this;
}

CMfcMessageComponent* CMfcMediaType::Clone() const {
  return new (std::nothrow) CMfcMediaType(*this);
}

void CMfcMediaType::Clear() {
  m_typeText.clear();
  m_subtypeText.clear();
  m_params.DeleteAll();
}

void CMfcMediaType::Parse(bool deep) {
  m_typeText.clear();
  m_subtypeText.clear();
  m_type = kTypeNone;
  m_subtype = kSubNone;
  m_params.DeleteAll();
  m_state = kStateParsed;
  if (m_text.empty()) return;
  CMfcRfc1521Tokenizer tok(m_text);
  auto live = [&] { return tok.CurrentType() != kTokEnd && tok.CurrentType() != kTokError; };
  while (live() && tok.CurrentType() != kTokToken) tok.Advance();
  if (!live()) return;
  m_typeText = tok.CurrentToken();
  tok.Advance();
  // The subtype follows the "/"; parameters start at the first ";".
  while (live() && !tok.IsSpecial('/') && !tok.IsSpecial(';')) tok.Advance();
  if (tok.IsSpecial('/')) {
    tok.Advance();
    while (live() && tok.CurrentType() != kTokToken && !tok.IsSpecial(';')) tok.Advance();
    if (tok.CurrentType() == kTokToken) {
      m_subtypeText = tok.CurrentToken();
      tok.Advance();
    }
  }
  ScanParameters(tok, m_text, m_params, this, deep, {"boundary", "name", true});
  TypeFromString();
  SubtypeFromString();
}

void CMfcMediaType::Compose() {
  CMfcString t;
  if (!m_typeText.empty() && !m_subtypeText.empty()) {
    t.append(m_typeText);
    t.append("/", 1);
    t.append(m_subtypeText);
    if (m_fold) m_params.ComposeInto(t, ";\r\n  ", 5);
    else m_params.ComposeInto(t, "; ", 2);
  }
  m_text = t;
  m_state = kStateParsed;
}

void CMfcMediaType::TypeAsString() { MediaTypeName(m_type, m_typeText); }
void CMfcMediaType::TypeFromString() { m_type = MediaTypeCode(m_typeText); }
void CMfcMediaType::SubtypeAsString() { MediaSubtypeName(m_subtype, m_subtypeText); }
void CMfcMediaType::SubtypeFromString() { m_subtype = MediaSubtypeCode(m_subtypeText); }

void CMfcMediaType::SetType(int32_t code) {
  BeginChange();
  m_type = code;
  TypeAsString();
}
void CMfcMediaType::SetSubtype(int32_t code) {
  BeginChange();
  m_subtype = code;
  SubtypeAsString();
}
void CMfcMediaType::SetTypeStr(const CMfcString& word) {
  BeginChange();
  m_typeText = word;
  TypeFromString();
}
void CMfcMediaType::SetSubtypeStr(const CMfcString& word) {
  BeginChange();
  m_subtypeText = word;
  SubtypeFromString();
}

CMfcString CMfcMediaType::ParamValue(const char* attribute) {
  ParseIfUnparsed();
  CMfcParameter* p = m_params.Find(attribute);
  return p ? p->Value() : CMfcString();
}

void CMfcMediaType::SetParam(const char* attribute, const CMfcString& value) {
  BeginChange();
  if (CMfcParameter* p = m_params.Find(attribute)) {
    p->SetValue(value);
    return;
  }
  auto* p = new (std::nothrow) CMfcParameter();
  if (!p) return;
  p->SetAttribute(attribute);
  p->SetValue(value);
  m_params.Append(p, this);
}

void CMfcMediaType::AddParameter(CMfcParameter* p) {
  if (!p) return;
  BeginChange();
  m_params.Append(p, this);
}

void CMfcMediaType::DeleteAllParameters() {
  BeginChange();
  m_params.DeleteAll();
}

namespace {
// Boundaries must differ between processes and threads: the C library's
// generator is unseeded and shared, so every process would repeat it.
uint32_t BoundaryRandom() {
  thread_local std::mt19937 gen(std::random_device{}());
  return static_cast<uint32_t>(gen() & 0x7FFFFFFFu);
}
}  // namespace

void CMfcMediaType::CreateBoundary(int32_t level) {
  char buf[48];
  int n = 0;
  for (int i = 0; i < 4; ++i) buf[n++] = '-';
  if (level != 0) {
    int32_t l = level < 0 ? -level : level;
    if (l >= 100) buf[n++] = static_cast<char>('0' + (l / 100) % 10);
    if (l >= 10) buf[n++] = static_cast<char>('0' + (l / 10) % 10);
    buf[n++] = static_cast<char>('0' + l % 10);
  }
  buf[n++] = '=';
  buf[n++] = '_';
  uint32_t t = static_cast<uint32_t>(std::time(nullptr));
  while (n < 39) {
    int32_t v = static_cast<int32_t>(static_cast<uint32_t>(BoundaryRandom()) + t);
    int32_t c = v % 52;
    if (c < 0) c = -c;
    buf[n++] = c < 26 ? static_cast<char>('A' + c) : static_cast<char>('a' + (c - 26));
    t += static_cast<uint32_t>(c);
  }
  SetBoundary(CMfcString(buf, static_cast<uint32_t>(n)));
}

CMfcMediaType* NewMediaType(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcMediaType(text, parent);
}

namespace {
constexpr const char* kEnclosedMailSubtypes[] = {"rfc822", "global", "news"};
}  // namespace

bool IsEnclosedMailType(int32_t type, const CMfcString& subtype) {
  if (type != kTypeMessage) return false;
  for (const char* s : kEnclosedMailSubtypes)
    if (EqualsNoCase(subtype, s)) return true;
  return false;
}

bool IsEnclosedMailType(std::string_view mediaType) {
  const size_t slash = mediaType.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = mediaType.substr(0, slash);
  if (type.size() != 7 || strncasecmp(type.data(), "message", 7) != 0) return false;
  const std::string_view sub = mediaType.substr(slash + 1);
  return IsEnclosedMailType(kTypeMessage, CMfcString(sub.data(), static_cast<uint32_t>(sub.size())));
}

namespace {
// The message subtypes that hold reports, never a mail.
constexpr const char* kReportSubtypes[] = {"delivery-status", "global-delivery-status", "disposition-notification",
                                           "global-disposition-notification", "feedback-report"};

bool IsReportSubtype(const CMfcString& subtype) {
  for (const char* s : kReportSubtypes)
    if (EqualsNoCase(subtype, s)) return true;
  return false;
}
}  // namespace

bool CarriesWholeMail(CMfcMediaType& type) {
  return type.Type() == kTypeMessage && !IsReportSubtype(type.SubtypeStr());
}

bool CarriesWholeMail(std::string_view mediaType) {
  const size_t slash = mediaType.find('/');
  if (slash != 7 || strncasecmp(mediaType.data(), "message", 7) != 0) return false;
  const std::string_view sub = mediaType.substr(slash + 1);
  return !IsReportSubtype(CMfcString(sub.data(), static_cast<uint32_t>(sub.size())));
}

}  // namespace velmoran::mime
