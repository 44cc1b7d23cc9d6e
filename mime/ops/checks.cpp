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

}  // namespace

bool is_tnef(const CMfcString& text) {
  if (text.length() <= 5) return false;
  if (plat::LoadU32le(reinterpret_cast<const uint8_t*>(text.data())) != kTnefSignature) return false;
  MIMEOPS_TRACE(TRACE_INFO, 9, "is_tnef(): TNEF signature found\n");
  return true;
}

bool is_rfc822(const CMfcString& text) {
  const auto* t = reinterpret_cast<const signed char*>(text.data());
  const uint32_t n = text.length();
  const uint32_t limit = n < kRfc822ScanLimit ? n : kRfc822ScanLimit;
  enum State { kName, kBody, kLineEnd, kFieldEnd, kStop };
  State state = kName;
  int fields = 0, invalid = 0, listed = 0, mandatory = 0, bad = 0;
  uint32_t lineLength = 0, nameLength = 0, bodyLength = 0, controls = 0;
  bool badName = false, badBody = false, badLine = false, blank = false;
  uint32_t pos = 0;
  auto at = [&](uint32_t i) -> int { return i < n ? t[i] : -1000; };
  auto consume = [&] {
    ++pos;
    if (++lineLength > kRfc822LongLine) badLine = true;
  };
  auto tooBad = [&] { return pos > 10 && 3 * bad > static_cast<int>(pos); };
  while (pos < limit && fields < kRfc822MaxFields && state != kStop) {
    const int c = t[pos];
    switch (state) {
      case kName:
        if (lineLength == 0) {
          nameLength = bodyLength = controls = 0;
          badName = badBody = badLine = blank = false;
        }
        if (!blank && ((c >= 0x21 && c <= 0x39) || (c >= 0x3B && c <= 0x7E))) {
          ++nameLength;
          consume();
        } else if (c == ':') {
          if (nameLength > 0) {
            for (const NameEntry& e : kRfc822Names) {
              if (std::strlen(e.name) < nameLength ||
                  strncasecmp(e.name, text.data() + pos - nameLength, nameLength) != 0)
                continue;
              ++listed;
              if (e.mandatory) ++mandatory;
              break;
            }
          }
          if (lineLength == 0) badName = true;
          consume();
          state = kBody;
        } else if (c == ' ' || c == '\t') {
          if (lineLength == 0) {
            if (c == '\t' && at(pos + 1) == '\r' && at(pos + 2) == '\n') {
              state = kStop;
              break;
            }
            badName = true;
          }
          blank = true;
          consume();
        } else if (c == '\r' || c == '\n') {
          if (c == '\r' && at(pos + 1) == '\r' && at(pos + 2) == '\n') {
            state = kStop;
            break;
          }
          const bool named = lineLength > 0;
          consume();
          if (c == '\r' && at(pos) == '\n') consume();
          if (named) {
            badLine = true;
            state = kFieldEnd;
          } else {
            state = kStop;
          }
        } else {
          ++bad;
          badName = true;
          consume();
          if (tooBad()) return false;
        }
        break;
      case kBody:
        if (c == '\r' || c == '\n') {
          consume();
          if (c == '\r' && at(pos) == '\n') consume();
          state = kLineEnd;
          break;
        }
        ++bodyLength;
        if ((c < 0x20 && c != '\t') || c > '~') {
          ++controls;
          ++bad;
          consume();
          if (tooBad()) return false;
          break;
        }
        consume();
        break;
      case kLineEnd:
        if ((c == '\r' || c == '\t') && at(pos + 1) == '\r' && at(pos + 2) == '\n') {
          state = kStop;
          break;
        }
        if (c == ' ' || c == '\t') {
          lineLength = 0;
          ++bodyLength;
          consume();
          state = kBody;
          break;
        }
        if (bodyLength < 5 * controls) badBody = true;
        state = kFieldEnd;
        break;
      case kFieldEnd:
        ++fields;
        if (badName || badBody || badLine) ++invalid;
        lineLength = 0;
        state = kName;
        break;
      case kStop:
        break;
    }
  }
  if (state == kFieldEnd) ++fields;
  if (badName || badBody || badLine) ++invalid;
  const bool rfc822 = 2 * invalid < fields && listed > 1 && mandatory >= 1;
  MIMEOPS_TRACE(TRACE_INFO, 9,
                "is_rfc822(): End search at pos %u, found %d fields (%d invalid)(%i listed)(%i "
                "mondatory), content %s RFC822\n",
                pos, fields, invalid, listed, mandatory, rfc822 ? "is" : "is NOT");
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
  // Syntax of Content-Transfer-Encoding.
  bool malformed = false, exact = false, disallowed = false;
  constexpr uint32_t kCteLength = 25;  // "content-transfer-encoding"
  for (CMfcField* f = headers->FirstField(); f && !disallowed; f = f->Next()) {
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
  if (disallowed) {
    reasons = "Content-Transfer-Encoding header contains disallowed symbols";
    return kHeaderSuspicious;
  }
  if (malformed && !exact) {
    reasons = "Content-Transfer-Encoding header does not have body or otherwise suspicious";
    return kHeaderSuspicious;
  }

  HeaderCheck check(reasons);
  const HeaderFacts facts = ReadHeaderFacts(*headers);
  const ContentFieldFacts* firstType = facts.First(ContentFieldKind::kType);
  const ContentFieldFacts* firstCte = facts.First(ContentFieldKind::kEncoding);
  bool haveName = false, haveBoundary = false, haveFilename = false;
  CMfcString firstName, firstBoundary, firstFilename;
  auto content = facts.fields.begin();
  for (CMfcField* f = headers->FirstField(); f && !check.Full(); f = f->Next()) {
    const CMfcString& body = f->FieldBodyStr();
    if (body.length() > kLongFieldBody) {
      const int badEols = BadLineEnds(body);
      if (badEols > 0) {
        MIMEOPS_TRACE(TRACE_WARNING, 7, "Found %d bad EOLs from %s\n", badEols,
                      Str(MakeExcerpt(body)).c_str());
        check.result |= kHeaderIrregular;
        if (Weirdness(body) >= kWeirdnessLimit) {
          check.result = kHeaderSuspicious;
          check.Reason("long header field with suspicious content");
        }
      }
    }
    if (content == facts.fields.end() || content->field != f) continue;
    const ContentFieldFacts& c = *content++;
    if (c.kind == ContentFieldKind::kType) {
      const bool multipart = c.typeCode == kTypeMultipart;
      if (!c.sameAsFirst) {
        check.result |= kHeaderIrregular;
        const int32_t a = firstType->typeCode, b = c.typeCode;
        if (a == kTypeMultipart || a == kTypeMessage || b == kTypeMultipart || b == kTypeMessage) {
          check.result = kHeaderSuspicious;
          check.Reason("multiple conflicting Content-Type values: '" + Str(firstType->word) + "/" +
                       Str(firstType->subword) + "' and '" + Str(c.word) + "/" + Str(c.subword) + "'");
        }
      }
      // The last value of each is the one a missing first value is shown with.
      const CMfcString* name = nullptr;
      const CMfcString* boundary = nullptr;
      for (const ContentParameter& p : c.parameters) {
        if (p.kind == ContentParameter::kName) {
          name = &p.value;
          CompareValue(check, c.first, haveName, firstName, p.value, false, "Content-Type 'name='", "ctfilename");
        } else if (multipart) {
          boundary = &p.value;
          if (p.value.empty()) {
            check.result = kHeaderSuspicious;
            check.Reason("Content-Type: empty 'boundary' found");
          }
          CompareValue(check, c.first, haveBoundary, firstBoundary, p.value, false, "Content-Type 'boundary='",
                       nullptr);
        }
      }
      if (!c.first) {
        CompareMissing(check, haveName, firstName, name, "Content-Type 'name='");
        if (multipart) CompareMissing(check, haveBoundary, firstBoundary, boundary, "Content-Type 'boundary='");
      }
    } else if (c.kind == ContentFieldKind::kDisposition) {
      if (!c.sameAsFirst) check.result |= kHeaderIrregular;
      // Only the first file name of a disposition counts.
      const CMfcString* fileName = c.Has(ContentParameter::kName) ? &c.FirstValue(ContentParameter::kName) : nullptr;
      if (fileName)
        CompareValue(check, c.first, haveFilename, firstFilename, *fileName, true, "Content-Disposition 'filename='",
                     "cdfilename");
      if (!c.first) CompareMissing(check, haveFilename, firstFilename, fileName, "Content-Disposition 'filename='");
    } else if (!c.first && !EqualsNoCase(c.word, firstCte->word)) {
      auto strong = [](const CMfcString& s) {
        const int32_t code = MechanismCode(s);
        return code == kCteBase64 || code == kCteQuotedPrintable;
      };
      if (strong(c.word) || strong(firstCte->word)) {
        check.result = kHeaderSuspicious;
        check.Reason("multiple conflicting Content-Type-Encoding values: '" + Str(firstCte->word) + "' and '" +
                     Str(c.word) + "'");
      } else {
        check.result |= kHeaderIrregular;
      }
    }
  }
  if (check.result == kHeaderClean && firstType && firstCte) {
    const int32_t type = firstType->typeCode, sub = MediaSubtypeCode(firstType->subword);
    const int32_t cte = MechanismCode(firstCte->word);
    const bool plain = cte == kCte7bit || cte == kCteNone;
    bool inconsistent = false;
    if (type == kTypeMultipart || (type == kTypeMessage && sub == kSubRfc822))
      inconsistent = !(plain || cte == kCte8bit || cte == kCteBinary);
    else if (type == kTypeMessage && (sub == kSubPartial || sub == kSubExternalBody))
      inconsistent = !plain;
    if (inconsistent) {
      reasons = ("Content-Type '" + Str(firstType->word) + "/" + Str(firstType->subword) +
                 "' with Content-Transfer-Encoding '" + Str(firstCte->word) + "'")
                    .c_str();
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
