// Mail objects through our MIME library.
//
// A mail object is a message (a header block and a body) or a text that holds
// uuencoded, xxencoded or BinHex blocks without headers. Its members, in the
// order they stand: the message header, then for every part (multiparts are
// flattened) its header and its decoded body, the decoded blocks of a plain
// text body, and an embedded message (message/rfc822) as one member that
// opens as a mail object of its own.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include "mime/binhex.h"
#include "mime/body.h"
#include "mime/codec.h"
#include "mime/message.h"
#include "standins/scanfw/containers/internal.h"

namespace velmoran::containers::detail {
namespace {

using mime::CMfcBody;
using mime::CMfcEntity;
using mime::CMfcString;
using mime::CMfcUUBodyPart;

// How much of an object the mail test reads.
constexpr size_t kSniffBytes = 8192;
constexpr size_t kProduceChunk = 64 * 1024;

std::string S(const CMfcString& s) { return std::string(s.data(), s.length()); }
CMfcString M(const std::string& s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

std::string Trim(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// ---- sniffing ---------------------------------------------------------------

bool IsFieldLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > 76) return false;
  for (size_t i = 0; i < colon; ++i)
    if (static_cast<unsigned char>(line[i]) < 33 || static_cast<unsigned char>(line[i]) > 126) return false;
  return true;
}

bool IsMailField(std::string_view line) {
  static const char* const kFields[] = {
      "from",     "to",         "cc",           "subject",      "date",      "message-id",
      "received", "return-path", "mime-version", "content-type", "reply-to",  "sender",
      "delivered-to", "x-mailer", "references", "in-reply-to", "content-transfer-encoding",
      "content-disposition"};
  const size_t colon = line.find(':');
  for (const char* f : kFields)
    if (std::strlen(f) == colon && strncasecmp(line.data(), f, colon) == 0) return true;
  return false;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// A header block at the start: its first line is a field (after an mbox
// "From " line), one of its fields is a mail field, and lines that are no
// fields (a malformed mail) are fewer than the fields.
bool HasHeaderBlock(std::string_view text) {
  std::vector<std::string_view> lines = Lines(text);
  size_t i = 0;
  if (!lines.empty() && lines[0].substr(0, 5) == "From ") ++i;
  if (i >= lines.size() || !IsFieldLine(lines[i])) return false;
  bool mailField = false;
  size_t fields = 0, others = 0;
  // The last line of the sample may be cut short.
  const size_t last = text.size() >= kSniffBytes && !lines.empty() ? lines.size() - 1 : lines.size();
  for (; i < last; ++i) {
    std::string_view line = lines[i];
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') continue;
    if (IsFieldLine(line)) {
      ++fields;
      mailField |= IsMailField(line);
    } else {
      ++others;
    }
  }
  return mailField && others < fields;
}

// A headerless text whose early lines start a BinHex block or a uuencoded
// block (a "begin" line with a mode, followed by an encoded line).
bool HasEncodedBlock(std::string_view text) {
  const char* p = text.data();
  const uint32_t n = static_cast<uint32_t>(text.size());
  uint32_t pos = 0;
  while (pos < n) {
    uint32_t q = pos;
    int32_t mode = -1, kind = 0;
    CMfcString name;
    if (mime::IsBeginLine(p, n, q, mode, name, kind)) {
      if (kind == mime::kSegBinHex) return true;
      uint32_t r = q;
      int32_t k = kind;
      if (mode >= 0 && q < n && mime::IsEncodedLine(p, n, r, k)) return true;
    }
    if (!mime::NextLine(p, n, pos)) break;
  }
  return false;
}

std::string Sample(IByteSource& bytes) {
  std::string s(kSniffBytes, '\0');
  size_t got = 0;
  if (!bytes.ReadAt(0, s.data(), s.size(), &got)) got = 0;
  s.resize(got);
  return s;
}

// ---- names ------------------------------------------------------------------

// An attachment name with its RFC 2047 encoded words decoded.
std::string DecodeWords(const std::string& raw) {
  if (raw.find("=?") == std::string::npos) return raw;
  std::string out;
  size_t pos = 0;
  bool lastWasWord = false;
  while (pos < raw.size()) {
    const size_t start = raw.find("=?", pos);
    if (start == std::string::npos) {
      out += raw.substr(pos);
      break;
    }
    // "=?charset?X?text?=": the end follows the third "?".
    size_t q = raw.find('?', start + 2);
    if (q != std::string::npos) q = raw.find('?', q + 1);
    const size_t end = q == std::string::npos ? std::string::npos : raw.find("?=", q + 1);
    if (end == std::string::npos) {
      out += raw.substr(pos);
      break;
    }
    std::string between = raw.substr(pos, start - pos);
    if (!(lastWasWord && Trim(between).empty())) out += between;
    CMfcString decoded;
    if (mime::DecodeMimeWord(M(raw.substr(start, end + 2 - start)), decoded, true) >= 0) {
      out += S(decoded);
    } else {
      out += raw.substr(start, end + 2 - start);
    }
    lastWasWord = true;
    pos = end + 2;
  }
  return out;
}

std::string FieldText(CMfcEntity* entity, const char* name) {
  mime::CMfcField* f = entity->Headers()->FindField(name);
  return f ? CleanName(Trim(S(f->FieldBodyStr()))) : std::string();
}

// ---- decoding ----------------------------------------------------------------

struct Decoded {
  std::string bytes;
  bool failed = false;
};

Decoded DecodeBody(CMfcEntity* entity) {
  Decoded d;
  const CMfcString text = entity->Body()->RawText();
  mime::CMfcHeaders* h = entity->Headers();
  int32_t cte = h->HasContentTransferEncoding() ? h->ContentTransferEncoding()->AsEnum() : mime::kCteNone;
  if (h->HasContentType() && h->ContentType()->Type() == mime::kTypeApplication &&
      h->ContentType()->Subtype() == mime::kSubMacBinhex40 && cte != mime::kCteBase64 &&
      cte != mime::kCteQuotedPrintable)
    cte = mime::kCteBinhex;
  CMfcString out;
  switch (cte) {
    case mime::kCteBase64:
      d.failed = mime::DecodeBase64(text, out) > 0;
      break;
    case mime::kCteQuotedPrintable:
      d.failed = mime::DecodeQuotedPrintable(text, out) == -2;
      break;
    case mime::kCteUuencode:
    case mime::kCteXxencode:
      d.failed = mime::UudecodeString(text, out, cte == mime::kCteXxencode ? 1 : 0, 0) < 0;
      break;
    case mime::kCteBinhex:
      d.failed = mime::DecodeBinHex(text, out, false) < 0;
      break;
    default:
      out = text;
      break;
  }
  // What could not be decoded is scanned as it stands.
  d.bytes = out.empty() && d.failed ? S(text) : S(out);
  return d;
}

Decoded DecodeSegment(CMfcUUBodyPart* seg, std::string* name) {
  Decoded d;
  const CMfcString text = seg->RawText();
  CMfcString out;
  if (seg->Kind() == mime::kSegBinHex) {
    CMfcString binName, resource;
    uint32_t type = 0, creator = 0;
    uint16_t flags = 0;
    d.failed = mime::SplitBinHex(text, binName, type, creator, flags, out, resource) < 0;
    if (!binName.empty()) *name = CleanName(S(binName));
  } else {
    d.failed = mime::UudecodeString(text, out, seg->Kind() == mime::kSegXxencode ? 1 : 0, 0) < 0;
  }
  d.bytes = out.empty() && d.failed ? S(text) : S(out);
  return d;
}

// ---- the object -----------------------------------------------------------------

struct MailMember {
  enum Kind { kHeader, kBody, kSegment, kMessage } kind;
  CMfcEntity* entity = nullptr;
  CMfcUUBodyPart* segment = nullptr;
  uint32_t flags = 0;
  std::string name;
  bool blocksListed = false;  // a plain text body whose blocks follow as members
};

class MailObject : public Object {
 public:
  MailObject(std::shared_ptr<IByteSource> bytes, const std::string& name, uint32_t depth, ScanBudget& budget)
      : Object(std::move(bytes), name, kPacketMail, depth, budget) {}

  bool Load(std::optional<MailAttributes> inherited, uint32_t* error) {
    if (!ReadText(error)) return false;
    const std::string_view text(m_text.data(), m_text.length());
    MailAttributes self;
    if (inherited) {
      self.attachmentName = inherited->attachmentName;
      self.flags = inherited->flags & (kMailAttachment | kMailDecodeFailed);
    }
    if (HasHeaderBlock(text.substr(0, kSniffBytes))) {
      // An mbox "From " line separates messages; it is no header field.
      uint32_t skip = 0;
      if (text.substr(0, 5) == "From ") {
        const size_t eol = text.find('\n');
        skip = eol == std::string_view::npos ? static_cast<uint32_t>(text.size()) : static_cast<uint32_t>(eol + 1);
      }
      m_message.Reset(mime::CMfcMessage::Create(skip ? m_text.substr(skip) : m_text, nullptr));
      if (!m_message) {
        *error = kFmNoMemory;
        return false;
      }
      CMfcEntity* top = m_message.Get();
      m_messageId = FieldText(top, "message-id");
      m_subject = CleanName(DecodeWords(FieldText(top, "subject")));
      mime::CMfcHeaders* h = top->Headers();
      if (h->HasContentType() && h->ContentType()->Type() == mime::kTypeMessage &&
          h->ContentType()->Subtype() == mime::kSubPartial)
        self.flags |= kMailPartial;
      CheckHeaders(top);
      // Malformed: a header problem of one of this message's header blocks,
      // or a structural defect the MIME library finds in it. Not: a base64
      // body that does not decode (the part's own decode failure), the MIME
      // library's parse limits (the request's budget bounds nesting and
      // members with texts of its own), and header blocks of embedded
      // messages (they count when those are opened).
      const mime::MfcDefects structural = mime::MessageDefects(*top) & ~kHeaderDefects & ~kNotMalformed;
      if (!m_check.problems.empty() || structural != 0) self.flags |= kMailMalformed;
    } else {
      m_bare.reset(mime::NewBody(m_text, nullptr));
      if (!m_bare) {
        *error = kFmNoMemory;
        return false;
      }
    }
    self.messageId = m_messageId;
    self.subject = m_subject;
    m_mail = std::move(self);
    return true;
  }

  bool FirstMember(MemberRecord* record) override {
    EndMembers();
    m_members.clear();
    if (m_message) {
      Collect(m_message.Get(), true, 0);
    } else if (m_bare) {
      CollectBody(nullptr, m_bare.get(), std::string());
    }
    m_listing = true;
    m_next = 0;
    return Advance(record);
  }

  bool NextMember(MemberRecord* record) override {
    if (!m_listing) {
      Fail(kFmInvalidHandle);
      return false;
    }
    return Advance(record);
  }

  void EndMembers() override {
    m_listing = false;
    m_current = false;
    m_data.reset();
  }

  bool QueryHeaderCheck(HeaderCheck* out) override {
    if (!m_message) {
      Fail(kFmInappropriate);
      return false;
    }
    *out = m_check;
    return true;
  }

 protected:
  bool CurrentMember(MemberBytes* out) override {
    if (!m_current) {
      Fail(kFmNotFound);
      return false;
    }
    out->record = m_record;
    out->mail = m_memberMail;
    out->bytes = m_data;
    out->blocksListed = m_blocksListed;
    return true;
  }

 private:
  // The whole mail into m_text, read once into the buffer the message parts
  // then refer to.
  bool ReadText(uint32_t* error) {
    const int64_t size = m_bytes->Size();
    if (size < 0) {
      *error = kFmIo;
      return false;
    }
    if (static_cast<uint64_t>(size) > kHardMaxTotalBytes) {
      m_budget.Stop(BudgetStop::kTotalBytes);  // too big to take apart in memory
      return false;
    }
    const uint32_t n = static_cast<uint32_t>(size);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[n + 1]);
    if (!buffer) {
      *error = kFmNoMemory;
      return false;
    }
    size_t have = 0;
    while (have < n) {
      size_t got = 0;
      if (!m_bytes->ReadAt(have, buffer.get() + have, n - have, &got)) {
        *error = kFmIo;
        return false;
      }
      if (got == 0) break;
      have += got;
    }
    m_text = CMfcString(buffer.release(), n + 1, 0, static_cast<uint32_t>(have));
    return true;
  }

  // The header problems of every header block of this message (embedded
  // messages are checked when they are opened).
  void CheckHeaders(CMfcEntity* entity) {
    if (m_check.problems.size() >= kMaxFindings) return;
    // The MIME library's defects of this header block, in problem order.
    const mime::MfcDefects found = entity->Headers()->Defects();
    for (uint32_t n = 1; n <= std::size(mime::kHeaderCheckDefects); ++n) {
      if (!(found & mime::kHeaderCheckDefects[n - 1])) continue;
      if (m_check.problems.size() >= kMaxFindings) break;
      m_check.problems.push_back(n);
      m_check.text = mime::DefectName(mime::kHeaderCheckDefects[n - 1]);
    }
    CMfcBody* body = entity->Body();
    if (!body || body->Kind() != mime::kBodyMultipart) return;
    for (mime::CMfcBodyPart* p = body->FirstBodyPart(); p; p = p->Next()) CheckHeaders(p);
  }

  bool Full() const { return m_members.size() > m_budget.Limits().members; }

  void Collect(CMfcEntity* entity, bool isMessage, int level) {
    if (Full()) return;
    if (!entity->Headers()->RawText().empty())
      m_members.push_back(
          {MailMember::kHeader, entity, nullptr, isMessage ? kMailMessageHeader : kMailPartHeader, {}, false});
    CMfcBody* body = entity->Body();
    if (!body) return;
    const std::string name = CleanName(DecodeWords(S(entity->AttachmentName())));
    switch (body->Kind()) {
      case mime::kBodyMultipart:
        for (mime::CMfcBodyPart* p = body->FirstBodyPart(); p && !Full(); p = p->Next()) Collect(p, false, level + 1);
        break;
      case mime::kBodyMessage:
        m_members.push_back({MailMember::kMessage, entity, nullptr, name.empty() ? 0 : kMailAttachment, name, false});
        break;
      case mime::kBodySegments:
        CollectBody(entity, body, name);
        break;
      default:
        m_members.push_back({MailMember::kBody, entity, nullptr, name.empty() ? 0 : kMailAttachment, name, false});
        break;
    }
  }

  // A plain text body: the text itself, then every encoded block in it.
  void CollectBody(CMfcEntity* entity, CMfcBody* body, const std::string& name) {
    if (entity)
      m_members.push_back({MailMember::kBody, entity, nullptr, name.empty() ? 0 : kMailAttachment, name, true});
    for (CMfcUUBodyPart* seg = body->FirstUUPart(); seg && !Full(); seg = seg->Next()) {
      if (seg->Kind() == mime::kSegPlain) continue;
      m_members.push_back(
          {MailMember::kSegment, nullptr, seg, kMailAttachment, CleanName(S(seg->FileNameStr())), false});
    }
  }

  bool Advance(MemberRecord* record) {
    m_current = false;
    m_data.reset();
    if (m_budget.Stopped() != BudgetStop::kNone || !m_budget.KeepGoing() || m_next >= m_members.size()) {
      EndMembers();
      Fail(kFmNoMoreFiles);
      return false;
    }
    if (!m_budget.CountMember()) {
      EndMembers();
      Fail(kFmNoMoreFiles);
      return false;
    }
    MailMember& m = m_members[m_next++];
    m_blocksListed = m.blocksListed;
    Decoded d;
    std::string name = m.name;
    uint32_t packed = 0;
    switch (m.kind) {
      case MailMember::kHeader:
        d.bytes = S(m.entity->Headers()->RawText());
        packed = static_cast<uint32_t>(d.bytes.size());
        break;
      case MailMember::kBody:
      case MailMember::kMessage:
        d = DecodeBody(m.entity);
        packed = m.entity->Body()->RawText().length();
        break;
      case MailMember::kSegment:
        d = DecodeSegment(m.segment, &name);
        packed = m.segment->RawText().length();
        break;
    }
    m_record = MemberRecord();
    m_record.name = name;
    m_record.packedSize = packed;
    m_memberMail = MailAttributes();
    m_memberMail.flags = m.flags | (d.failed ? kMailDecodeFailed : 0);
    m_memberMail.messageId = m_messageId;
    m_memberMail.subject = m_subject;
    if (m.flags & kMailAttachment) m_memberMail.attachmentName = name;
    Produce(d.bytes);
    m_current = true;
    *record = m_record;
    return true;
  }

  void Produce(const std::string& bytes) {
    auto data = std::make_shared<ProducedBytes>(m_budget.Limits().workDirectory);
    for (size_t at = 0; at < bytes.size(); at += kProduceChunk) {
      const size_t n = std::min(kProduceChunk, bytes.size() - at);
      if (!detail::Produce(m_budget, *data, bytes.data() + at, n, &m_record)) break;
    }
    m_data = std::move(data);
  }

  static constexpr size_t kMaxFindings = 64;
  static constexpr mime::MfcDefects kNotMalformed = mime::kDefectBase64Skipped | mime::kDefectNestingLimit |
                                                    mime::kDefectFieldLimit | mime::kDefectParameterLimit |
                                                    mime::kDefectPartLimit;
  static constexpr mime::MfcDefects kHeaderDefects =
      mime::kDefectConflictingTypes | mime::kDefectConflictingDispositions | mime::kDefectConflictingNames |
      mime::kDefectConflictingEncodings | mime::kDefectConflictingBoundaries | mime::kDefectMalformedField |
      mime::kDefectLongField;

  CMfcString m_text;
  mime::MfcMessageHolder m_message;
  std::unique_ptr<CMfcBody> m_bare;
  std::string m_messageId;
  std::string m_subject;
  HeaderCheck m_check;
  std::vector<MailMember> m_members;
  size_t m_next = 0;
  bool m_listing = false;
  bool m_current = false;
  MemberRecord m_record;
  MailAttributes m_memberMail;
  bool m_blocksListed = false;
  std::shared_ptr<ProducedBytes> m_data;
};

}  // namespace

bool LooksLikeMail(IByteSource& bytes, bool headerless) {
  const std::string sample = Sample(bytes);
  if (sample.empty() || sample.find('\0') != std::string::npos) return false;
  return HasHeaderBlock(sample) || (headerless && HasEncodedBlock(sample));
}

std::unique_ptr<Object> MakeMailObject(std::shared_ptr<IByteSource> bytes, const std::string& name,
                                       uint32_t depth, ScanBudget& budget, std::optional<MailAttributes> mail,
                                       uint32_t* error) {
  auto object = std::make_unique<MailObject>(std::move(bytes), name, depth, budget);
  if (!object->Load(std::move(mail), error)) return nullptr;
  return object;
}

}  // namespace velmoran::containers::detail
