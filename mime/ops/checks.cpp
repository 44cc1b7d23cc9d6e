#include "mime/ops/checks.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "mime/header_facts.h"
#include "mime/ops/trace_ops.h"
#include "mime/tnef_attachment.h"
#include "platform/bytes.h"

namespace velmoran::mime {

namespace {

// ------------------------------------------------------------ is_rfc822

struct NameEntry {
  const char* name;
  bool mandatory;
};

const NameEntry kRfc822Names[] = {
    {"Message-ID", true},     {"Received", false},
    {"From", false},          {"To", false},
    {"Subject", false},       {"X-Priority", true},
    {"X-MSMail-Priority", true}, {"X-Mailer", true},
    {"Importance", false},    {"X-MimeOLE", true},
    {"MIME-Version", true},   {"content-id", true},
    {"content-type", true},   {"content-transfer-encoding", true},
};

constexpr uint32_t kRfc822ScanLimit = 4000;
constexpr int kRfc822MaxFields = 20;
constexpr uint32_t kRfc822LongLine = 1000;

// Reads the start of a text as header fields, a character at a time: counts
// the fields, the invalid ones (a bad name, a body of mostly control
// characters, a long or broken line), those with a listed name and those
// whose name marks a mail.
class Rfc822FieldReader {
 public:
  explicit Rfc822FieldReader(const CMfcString& text)
      : m_text(text), m_t(reinterpret_cast<const signed char*>(text.data())), m_n(text.length()) {}

  // Reads up to the scan limit, the field limit or the end of the header;
  // false as soon as bad characters pass a third of those read.
  bool Read() {
    const uint32_t limit = m_n < kRfc822ScanLimit ? m_n : kRfc822ScanLimit;
    while (pos < limit && fields < kRfc822MaxFields && m_state != kStop) {
      const int c = m_t[pos];
      bool goOn = true;
      switch (m_state) {
        case kName: goOn = OnName(c); break;
        case kBody: goOn = OnBody(c); break;
        case kLineEnd: OnLineEnd(c); break;
        case kFieldEnd: OnFieldEnd(); break;
        case kStop: break;
      }
      if (!goOn) return false;
    }
    if (m_state == kFieldEnd) ++fields;
    if (m_badName || m_badBody || m_badLine) ++invalid;
    return true;
  }

  int fields = 0, invalid = 0, listed = 0, mandatory = 0;
  uint32_t pos = 0;

 private:
  enum State { kName, kBody, kLineEnd, kFieldEnd, kStop };

  int At(uint32_t i) const { return i < m_n ? m_t[i] : -1000; }
  void Consume() {
    ++pos;
    if (++m_lineLength > kRfc822LongLine) m_badLine = true;
  }
  bool TooBad() const { return pos > 10 && 3 * m_bad > static_cast<int>(pos); }

  // The name that ends here, counted when it is a listed one.
  void CountName() {
    for (const NameEntry& e : kRfc822Names) {
      if (std::strlen(e.name) < m_nameLength ||
          strncasecmp(e.name, m_text.data() + pos - m_nameLength, m_nameLength) != 0)
        continue;
      ++listed;
      if (e.mandatory) ++mandatory;
      break;
    }
  }

  bool OnName(int c) {
    if (m_lineLength == 0) {
      m_nameLength = m_bodyLength = m_controls = 0;
      m_badName = m_badBody = m_badLine = m_blank = false;
    }
    if (!m_blank && ((c >= 0x21 && c <= 0x39) || (c >= 0x3B && c <= 0x7E))) {
      ++m_nameLength;
      Consume();
    } else if (c == ':') {
      if (m_nameLength > 0) CountName();
      if (m_lineLength == 0) m_badName = true;
      Consume();
      m_state = kBody;
    } else if (c == ' ' || c == '\t') {
      if (m_lineLength == 0) {
        if (c == '\t' && At(pos + 1) == '\r' && At(pos + 2) == '\n') {
          m_state = kStop;
          return true;
        }
        m_badName = true;
      }
      m_blank = true;
      Consume();
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && At(pos + 1) == '\r' && At(pos + 2) == '\n') {
        m_state = kStop;
        return true;
      }
      const bool named = m_lineLength > 0;
      Consume();
      if (c == '\r' && At(pos) == '\n') Consume();
      if (named) {
        m_badLine = true;
        m_state = kFieldEnd;
      } else {
        m_state = kStop;
      }
    } else {
      ++m_bad;
      m_badName = true;
      Consume();
      if (TooBad()) return false;
    }
    return true;
  }

  bool OnBody(int c) {
    if (c == '\r' || c == '\n') {
      Consume();
      if (c == '\r' && At(pos) == '\n') Consume();
      m_state = kLineEnd;
      return true;
    }
    ++m_bodyLength;
    if ((c < 0x20 && c != '\t') || c > '~') {
      ++m_controls;
      ++m_bad;
      Consume();
      return !TooBad();
    }
    Consume();
    return true;
  }

  void OnLineEnd(int c) {
    if ((c == '\r' || c == '\t') && At(pos + 1) == '\r' && At(pos + 2) == '\n') {
      m_state = kStop;
      return;
    }
    if (c == ' ' || c == '\t') {
      m_lineLength = 0;
      ++m_bodyLength;
      Consume();
      m_state = kBody;
      return;
    }
    if (m_bodyLength < 5 * m_controls) m_badBody = true;
    m_state = kFieldEnd;
  }

  void OnFieldEnd() {
    ++fields;
    if (m_badName || m_badBody || m_badLine) ++invalid;
    m_lineLength = 0;
    m_state = kName;
  }

  const CMfcString& m_text;
  const signed char* m_t;
  uint32_t m_n;
  State m_state = kName;
  int m_bad = 0;
  uint32_t m_lineLength = 0, m_nameLength = 0, m_bodyLength = 0, m_controls = 0;
  bool m_badName = false, m_badBody = false, m_badLine = false, m_blank = false;
};

// ------------------------------------------------------ header checks

constexpr uint32_t kLongFieldBody = 100;
constexpr int kWeirdnessLimit = 5;
constexpr int kMaxReasons = 5;

struct WeirdWord {
  const char* word;
  bool lineStart;
  bool ignoreCase;
  int weight;
};

const WeirdWord kWeirdWords[] = {
    {"content-type", true, true, 5},   {"content-disposition", true, true, 5},
    {"content-transfer-encoding", true, true, 5},
    {"begin ", true, false, 5},        {"begin\t", true, false, 5},
    {"end", true, false, 5},           {"M", true, false, 1},
    {"7bit", false, true, 3},          {"8bit", false, true, 3},
    {"application", false, true, 3},   {"attachment", false, true, 3},
    {"base64", false, true, 3},        {"binhex", false, true, 5},
    {"boundary", false, true, 3},      {"filename", false, true, 3},
    {"name", false, true, 3},          {"quoted-printable", false, true, 3},
    {"uuencode", false, true, 3},
};

bool MatchAt(const CMfcString& s, uint32_t at, const char* word, bool ignoreCase) {
  const uint32_t n = static_cast<uint32_t>(std::strlen(word));
  if (s.length() - at < n) return false;
  return ignoreCase ? strncasecmp(s.data() + at, word, n) == 0 : std::memcmp(s.data() + at, word, n) == 0;
}

int Weirdness(const CMfcString& body) {
  int score = 0;
  uint32_t i = 0;
  const uint32_t n = body.length();
  const char* p = body.data();
  auto scoreAt = [&](bool lineStart) {
    for (const WeirdWord& w : kWeirdWords) {
      if (w.lineStart != lineStart || !MatchAt(body, i, w.word, w.ignoreCase)) continue;
      score += w.weight;
      MIMEOPS_TRACE(TRACE_INFO, 7, "Found %s with bad EOLs, weirdness += %d\n", w.word, w.weight);
      i += static_cast<uint32_t>(std::strlen(w.word));
      return true;
    }
    return false;
  };
  while (i < n) {
    if (p[i] == '\r' || p[i] == '\n') {
      ++i;
      scoreAt(true);
      continue;
    }
    if (!scoreAt(false)) ++i;
  }
  return score;
}

int BadLineEnds(const CMfcString& body) {
  int bad = 0;
  const char* p = body.data();
  const uint32_t n = body.length();
  for (uint32_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c != '\r' && c != '\n') continue;
    const bool last = i + 1 >= n;
    const char next = last ? '\0' : p[i + 1];
    if (last || next == ' ' || next == '\t' || (c == '\r' && next == '\n')) {
      ++i;  // both characters passed
      continue;
    }
    ++bad;
  }
  return bad;
}

std::string Str(const CMfcString& s) { return std::string(s.data(), s.length()); }

class HeaderCheck {
 public:
  HeaderCheck(CMfcString& reasons) : m_reasons(reasons) {}

  void Reason(const std::string& text) {
    if (m_count >= kMaxReasons) return;
    ++m_count;
    if (!m_reasons.empty()) m_reasons.append(", ");
    m_reasons.append(text.c_str());
  }
  bool Full() const { return m_count >= kMaxReasons; }

  int32_t result = 0;

 private:
  CMfcString& m_reasons;
  int m_count = 0;
};

// Compares a parameter of a later field with the first field's value, or
// takes it as the first value.
void CompareValue(HeaderCheck& check, bool firstField, bool& haveFirst, CMfcString& firstValue,
                  const CMfcString& value, bool ignoreCase, const char* what, const char* label) {
  if (haveFirst) {
    const bool same = ignoreCase ? EqualsNoCase(value, firstValue) : value == firstValue;
    if (!same) {
      check.result = kHeaderSuspicious;
      check.Reason(std::string("multiple conflicting ") + what + " values, '" + Str(firstValue) +
                   "' and '" + Str(value) + "'");
    }
  } else if (firstField) {
    haveFirst = true;
    firstValue = value;
    if (label) MIMEOPS_TRACE(TRACE_INFO, 1, "%s=%s\n", label, Str(value).c_str());
  } else {
    check.result = kHeaderSuspicious;
  }
}

// A later field's value (null: none) where the first field had none, or the
// reverse.
void CompareMissing(HeaderCheck& check, bool haveFirst, const CMfcString& firstValue, const CMfcString* value,
                    const char* what) {
  if (haveFirst == (value != nullptr)) return;
  check.result = kHeaderSuspicious;
  check.Reason(std::string("multiple conflicting ") + what + " values: '" + (haveFirst ? Str(firstValue) : "<none>") +
               "' and '" + (value ? Str(*value) : "<none>") + "'");
}

// Why the syntax of the Content-Transfer-Encoding fields is suspicious: a
// value with blanks or quotes in it, or a field whose name runs on past
// "Content-Transfer-Encoding" and has no body (when no field is named so
// exactly); null when it is not.
const char* CteSyntaxProblem(CMfcHeaders& headers) {
  bool malformed = false, exact = false, disallowed = false;
  constexpr uint32_t kCteLength = 25;  // "content-transfer-encoding"
  for (CMfcField* f = headers.FirstField(); f && !disallowed; f = f->Next()) {
    const CMfcString& name = f->FieldNameStr();
    const CMfcString& body = f->FieldBodyStr();
    MIMEOPS_TRACE(TRACE_INFO, 1, "field->FieldNameStr(): '%s'\n", Str(name).c_str());
    MIMEOPS_TRACE(TRACE_INFO, 1, "field->FieldBody(): '%s'\n", Str(body).c_str());
    if (name.length() < kCteLength ||
        strncasecmp(name.data(), "content-transfer-encoding", kCteLength) != 0)
      continue;
    if (name.length() > kCteLength) {
      bool other = false;
      for (uint32_t i = kCteLength; i < name.length(); ++i)
        if (!std::isspace(static_cast<unsigned char>(name.data()[i]))) other = true;
      if (other && body.empty()) {
        MIMEOPS_TRACE(TRACE_INFO, 1, "suspecting malformed cte!\n");
        malformed = true;
      }
      continue;
    }
    exact = true;
    uint32_t i = 0;
    while (i < body.length() && std::isspace(static_cast<unsigned char>(body.data()[i]))) ++i;
    for (; i < body.length(); ++i) {
      const unsigned char c = static_cast<unsigned char>(body.data()[i]);
      if (std::isspace(c) || c == '"') disallowed = true;
    }
  }
  if (disallowed) return "Content-Transfer-Encoding header contains disallowed symbols";
  if (malformed && !exact) return "Content-Transfer-Encoding header does not have body or otherwise suspicious";
  return nullptr;
}

// The first value of each parameter the later fields are compared with.
struct FirstValues {
  bool haveName = false, haveBoundary = false, haveFilename = false;
  CMfcString name, boundary, filename;
};

// A long field body with bad line ends is irregular; suspicious when what
// follows them reads like header fields or encoded data.
void CheckLongField(HeaderCheck& check, const CMfcString& body) {
  if (body.length() <= kLongFieldBody) return;
  const int badEols = BadLineEnds(body);
  if (badEols <= 0) return;
  MIMEOPS_TRACE(TRACE_WARNING, 7, "Found %d bad EOLs from %s\n", badEols, Str(MakeExcerpt(body)).c_str());
  check.result |= kHeaderIrregular;
  if (Weirdness(body) >= kWeirdnessLimit) {
    check.result = kHeaderSuspicious;
    check.Reason("long header field with suspicious content");
  }
}

// A Content-Type field against the first: a type that differs is irregular,
// suspicious when either is a multipart or a message; its name and boundary
// parameters against the first ones.
void CheckContentType(HeaderCheck& check, const ContentFieldFacts& c, const ContentFieldFacts& firstType,
                      FirstValues& firsts) {
  const bool multipart = c.typeCode == kTypeMultipart;
  if (!c.sameAsFirst) {
    check.result |= kHeaderIrregular;
    const int32_t a = firstType.typeCode, b = c.typeCode;
    if (a == kTypeMultipart || a == kTypeMessage || b == kTypeMultipart || b == kTypeMessage) {
      check.result = kHeaderSuspicious;
      check.Reason("multiple conflicting Content-Type values: '" + Str(firstType.word) + "/" +
                   Str(firstType.subword) + "' and '" + Str(c.word) + "/" + Str(c.subword) + "'");
    }
  }
  // The last value of each is the one a missing first value is shown with.
  const CMfcString* name = nullptr;
  const CMfcString* boundary = nullptr;
  for (const ContentParameter& p : c.parameters) {
    if (p.kind == ContentParameter::kName) {
      name = &p.value;
      CompareValue(check, c.first, firsts.haveName, firsts.name, p.value, false, "Content-Type 'name='", "ctfilename");
    } else if (multipart) {
      boundary = &p.value;
      if (p.value.empty()) {
        check.result = kHeaderSuspicious;
        check.Reason("Content-Type: empty 'boundary' found");
      }
      CompareValue(check, c.first, firsts.haveBoundary, firsts.boundary, p.value, false, "Content-Type 'boundary='",
                   nullptr);
    }
  }
  if (!c.first) {
    CompareMissing(check, firsts.haveName, firsts.name, name, "Content-Type 'name='");
    if (multipart) CompareMissing(check, firsts.haveBoundary, firsts.boundary, boundary, "Content-Type 'boundary='");
  }
}

// A Content-Disposition field against the first: its type, and its first
// file name (only the first counts).
void CheckDisposition(HeaderCheck& check, const ContentFieldFacts& c, FirstValues& firsts) {
  if (!c.sameAsFirst) check.result |= kHeaderIrregular;
  const CMfcString* fileName = c.Has(ContentParameter::kName) ? &c.FirstValue(ContentParameter::kName) : nullptr;
  if (fileName)
    CompareValue(check, c.first, firsts.haveFilename, firsts.filename, *fileName, true,
                 "Content-Disposition 'filename='", "cdfilename");
  if (!c.first) CompareMissing(check, firsts.haveFilename, firsts.filename, fileName, "Content-Disposition 'filename='");
}

// A later Content-Transfer-Encoding field that differs from the first:
// suspicious when either is base64 or quoted-printable, else irregular.
void CheckEncodingField(HeaderCheck& check, const ContentFieldFacts& c, const ContentFieldFacts& firstCte) {
  if (c.first || EqualsNoCase(c.word, firstCte.word)) return;
  auto strong = [](const CMfcString& s) {
    const int32_t code = MechanismCode(s);
    return code == kCteBase64 || code == kCteQuotedPrintable;
  };
  if (strong(c.word) || strong(firstCte.word)) {
    check.result = kHeaderSuspicious;
    check.Reason("multiple conflicting Content-Type-Encoding values: '" + Str(firstCte.word) + "' and '" +
                 Str(c.word) + "'");
  } else {
    check.result |= kHeaderIrregular;
  }
}

// Every field in order, until the reasons are full: long bodies, and the
// content fields against the first of their kind.
void CheckFields(HeaderCheck& check, CMfcHeaders& headers, const HeaderFacts& facts,
                 const ContentFieldFacts* firstType, const ContentFieldFacts* firstCte) {
  FirstValues firsts;
  auto content = facts.fields.begin();
  for (CMfcField* f = headers.FirstField(); f && !check.Full(); f = f->Next()) {
    CheckLongField(check, f->FieldBodyStr());
    if (content == facts.fields.end() || content->field != f) continue;
    const ContentFieldFacts& c = *content++;
    if (c.kind == ContentFieldKind::kType)
      CheckContentType(check, c, *firstType, firsts);
    else if (c.kind == ContentFieldKind::kDisposition)
      CheckDisposition(check, c, firsts);
    else
      CheckEncodingField(check, c, *firstCte);
  }
}

// Why the first Content-Type and Content-Transfer-Encoding do not go
// together (a multipart or a mail in an encoding other than an identity);
// empty when they do.
std::string TypeEncodingMismatch(const ContentFieldFacts& firstType, const ContentFieldFacts& firstCte) {
  const int32_t type = firstType.typeCode, sub = MediaSubtypeCode(firstType.subword);
  const int32_t cte = MechanismCode(firstCte.word);
  const bool plain = cte == kCte7bit || cte == kCteNone;
  bool inconsistent = false;
  if (type == kTypeMultipart || (type == kTypeMessage && sub == kSubRfc822))
    inconsistent = !(plain || cte == kCte8bit || cte == kCteBinary);
  else if (type == kTypeMessage && (sub == kSubPartial || sub == kSubExternalBody))
    inconsistent = !plain;
  if (!inconsistent) return "";
  return "Content-Type '" + Str(firstType.word) + "/" + Str(firstType.subword) +
         "' with Content-Transfer-Encoding '" + Str(firstCte.word) + "'";
}

}  // namespace

bool is_tnef(const CMfcString& text) {
  if (text.length() <= 5) return false;
  if (plat::LoadU32le(reinterpret_cast<const uint8_t*>(text.data())) != kTnefSignature) return false;
  MIMEOPS_TRACE(TRACE_INFO, 9, "is_tnef(): TNEF signature found\n");
  return true;
}

bool is_rfc822(const CMfcString& text) {
  Rfc822FieldReader reader(text);
  if (!reader.Read()) return false;
  const bool rfc822 = 2 * reader.invalid < reader.fields && reader.listed > 1 && reader.mandatory >= 1;
  MIMEOPS_TRACE(TRACE_INFO, 9,
                "is_rfc822(): End search at pos %u, found %d fields (%d invalid)(%i listed)(%i "
                "mondatory), content %s RFC822\n",
                reader.pos, reader.fields, reader.invalid, reader.listed, reader.mandatory, rfc822 ? "is" : "is NOT");
  return rfc822;
}

bool LooksLikeHtml(const CMfcString& text, uint32_t* start) {
  if (text.empty()) return false;
  static const char* const kTags[] = {"<!--", "<!doctype html", "<html", "</html",
                                      "<head", "</head",  "<body", "</body"};
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  uint32_t found[8] = {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  const char* p = text.data();
  const uint32_t n = text.length();
  for (uint32_t i = 0; i < n; ++i) {
    const void* lt = std::memchr(p + i, '<', n - i);
    if (!lt) break;
    i = static_cast<uint32_t>(static_cast<const char*>(lt) - p);
    for (int k = 0; k < 8; ++k) {
      if (!MatchAt(text, i, kTags[k], true)) continue;
      if (found[k] == kNone) found[k] = i;
      break;
    }
  }
  enum { kComment, kDoctype, kHtml, kHtmlEnd, kHead, kHeadEnd, kBodyOpen, kBodyEnd };
  if (found[kHtml] == kNone || found[kHtmlEnd] == kNone || found[kBodyOpen] == kNone ||
      found[kBodyEnd] == kNone)
    return false;
  if (!(found[kHtml] < found[kBodyOpen] && found[kBodyOpen] < found[kBodyEnd] &&
        found[kBodyEnd] < found[kHtmlEnd]))
    return false;
  if (found[kHead] != kNone &&
      (found[kHeadEnd] == kNone || found[kHeadEnd] < found[kHead] || found[kHead] < found[kHtml] ||
       found[kHeadEnd] > found[kBodyOpen]))
    return false;
  if (found[kDoctype] != kNone && found[kDoctype] > found[kHtml]) return false;
  if (start) {
    uint32_t s = found[kDoctype] != kNone ? found[kDoctype] : found[kHtml];
    if (found[kComment] != kNone && found[kComment] < s) s = found[kComment];
    *start = s;
  }
  return true;
}

int32_t is_header_suspicious(CMfcHeaders* headers, CMfcString& reasons, int32_t maximum) {
  reasons.clear();
  if (!headers) return kHeaderClean;
  const uint32_t size = headers->Length();
  if (maximum > 0 && size > static_cast<uint32_t>(maximum)) {
    MIMEOPS_TRACE(TRACE_WARNING, 1, "Header size: %u exceeds maximum: %d\n", size, maximum);
    reasons = ("Header size: " + std::to_string(size) + " exceeds maximum: " +
               std::to_string(maximum)).c_str();
    return kHeaderSuspicious;
  }
  if (const char* problem = CteSyntaxProblem(*headers)) {
    reasons = problem;
    return kHeaderSuspicious;
  }

  HeaderCheck check(reasons);
  const HeaderFacts facts = ReadHeaderFacts(*headers);
  const ContentFieldFacts* firstType = facts.First(ContentFieldKind::kType);
  const ContentFieldFacts* firstCte = facts.First(ContentFieldKind::kEncoding);
  CheckFields(check, *headers, facts, firstType, firstCte);
  if (check.result == kHeaderClean && firstType && firstCte) {
    const std::string mismatch = TypeEncodingMismatch(*firstType, *firstCte);
    if (!mismatch.empty()) {
      reasons = mismatch.c_str();
      MIMEOPS_TRACE(TRACE_WARNING, 1, "is_header_suspicious(): YES, %s!\n", Str(reasons).c_str());
      return kHeaderIrregular;
    }
  }
  MIMEOPS_TRACE(TRACE_INFO, 9, "is_header_suspicious(): %s\n",
                check.result == kHeaderClean ? "NOPE! (I hope)" : Str(reasons).c_str());
  return check.result;
}

int32_t IsComponentHeaderSuspicious(CMfcMessageComponent* component, CMfcString& reasons,
                                    int32_t maximum) {
  reasons.clear();
  if (!component) return kHeaderClean;
  switch (component->ClassId()) {
    case kIdMessage:
    case kIdEntity:
    case kIdBodyPart:
      return is_header_suspicious(static_cast<CMfcEntity*>(component)->Headers(), reasons, maximum);
    case kIdHeaders:
      return is_header_suspicious(static_cast<CMfcHeaders*>(component), reasons, maximum);
    default:
      return kHeaderClean;
  }
}

int32_t IsMessageHeaderSuspicious(CMfcMessage* message, CMfcString& reasons, int32_t maximum) {
  reasons.clear();
  if (!message || message->ClassId() == kIdTnefMessage) return kHeaderClean;
  return is_header_suspicious(message->Headers(), reasons, maximum);
}

int32_t IsBasicMessageHeaderSuspicious(CMfcBasicMessage& message, CMfcString& reasons,
                                       int32_t maximum) {
  reasons.clear();
  return message.Message() ? is_header_suspicious(message.Headers(), reasons, maximum)
                           : kHeaderClean;
}

bool ContentSubtype(CMfcMessage* message) {
  if (!message) return false;
  const bool tnef = message->ClassId() == kIdTnefMessage;
  CMfcHeaders* h = message->Headers();
  if (!tnef && h->HasContentType()) {
    CMfcMediaType* ct = h->ContentType();
    if (ct->Type() == kTypeMessage && ct->Subtype() == kSubPartial) {
      MIMEOPS_TRACE(TRACE_WARNING, 7,
                    "Content-Type: 'message/partial', disclaimer won't be added!\n");
      return false;
    }
  }
  if (CMfcField* f = h->FindField("content-class")) {
    CMfcString v = f->FieldBodyStr();
    v.Trim();
    if (!v.empty() && !EqualsNoCase(v, "message") &&
        !EqualsNoCase(v, "urn:content-classes:message")) {
      const uint32_t colon = v.rfind(':');
      CMfcString last = colon != CMfcString::npos && colon + 1 < v.length() ? v.substr(colon + 1) : v;
      last.Trim();
      if (!EqualsNoCase(last, "message")) {
        MIMEOPS_TRACE(TRACE_WARNING, 7, "Content-Class: '%s', disclaimer won't be added!\n",
                      Str(v).c_str());
        return false;
      }
    }
  }
  if (!h->HasContentType()) return true;
  CMfcString sub = h->ContentType()->SubtypeStr();
  sub.Trim();
  for (const char* word : {"signed", "crypted", "encrypted", "calendar", "report"}) {
    if (EqualsNoCase(sub, word)) {
      MIMEOPS_TRACE(TRACE_WARNING, 7, "ContentSubtype: '%s', disclaimer won't be added!\n",
                    Str(sub).c_str());
      return false;
    }
  }
  std::string lower = Str(sub);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t pkcs = lower.find("pkcs");
  if (pkcs != std::string::npos &&
      (lower.find("mime", pkcs) != std::string::npos ||
       lower.find("signature", pkcs) != std::string::npos)) {
    MIMEOPS_TRACE(TRACE_WARNING, 7, "Message is PKCS, disclaimer won't be added!\n");
    return false;
  }
  return true;
}

bool IsMessagePartial(const CMfcString& contentType) {
  CMfcMediaType m(contentType, nullptr);
  return m.Type() == kTypeMessage && m.Subtype() == kSubPartial;
}

CMfcString MaskNonPrintable(const CMfcString& text) {
  std::string s = Str(text);
  for (char& c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isprint(u) && !std::isspace(u)) c = '.';
  }
  return CMfcString(s.data(), static_cast<uint32_t>(s.size()));
}

CMfcString MakeExcerpt(const CMfcString& text) {
  std::string s;
  for (uint32_t i = 0; i < text.length(); ++i) {
    const unsigned char u = static_cast<unsigned char>(text.data()[i]);
    s.push_back(std::isprint(u) ? static_cast<char>(u) : '.');
  }
  if (s.size() > 50) s = s.substr(0, 24) + "~~~" + s.substr(s.size() - 24);
  s = "\"" + s + "\"[" + std::to_string(text.length()) + "]";
  return CMfcString(s.data(), static_cast<uint32_t>(s.size()));
}

}  // namespace velmoran::mime
