// Mail objects through our MIME library.
//
// A mail object is a message (a header block and a body) or a text that holds
// uuencoded, xxencoded or BinHex blocks without headers. Its members, in the
// order they stand: the message header, then for every part (multiparts are
// flattened) its header and its decoded body, the decoded blocks of every
// text part (and of a multipart's preamble and epilogue; a multipart without
// a delimiter gives its text too), the resource fork of a BinHex file beside
// its data fork, the other decodings of a part's body (what lenient readers
// decode it as, mime/decodings.h) beside its content, and an embedded message
// (message/rfc822; the entity an opaque-signed S/MIME part carries, after
// the part) as one member that opens as a mail object of its own. An mbox
// of more than one mail is an object whose members are its mails, each
// opening as a mail object. A mail and everything opened from it as
// a mail make their parts from one part budget; what a parse limit leaves
// out of the parts is never passed over: past the nesting limit it is a
// member that opens as a mail, past the part budget it ends the listing with
// the request's member limit.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <new>
#include <utility>
#include <vector>

#include "mime/binhex.h"
#include "mime/body.h"
#include "mime/codec.h"
#include "mime/decodings.h"
#include "mime/enclosed.h"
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
// "From " line), one of its fields is a mail field, lines that are no
// fields (a malformed mail) are fewer than the fields, and no line holds a
// NUL (the body may: a part can carry a file as it is).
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
    if (line.find('\0') != std::string_view::npos) return false;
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
  std::string resource;  // a BinHex file's resource fork, a member of its own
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
      // The line break before the next delimiter is the delimiter's, unless
      // the content is text: a binary attachment keeps its exact size.
      d.failed = mime::DecodeQuotedPrintableBody(text, out, mime::HoldsText(*entity)) == -2;
      break;
    case mime::kCteUuencode:
    case mime::kCteXxencode:
      d.failed = mime::UudecodeString(text, out, cte == mime::kCteXxencode ? 1 : 0, 0) < 0;
      break;
    case mime::kCteBinhex: {
      CMfcString name, resource;
      uint32_t type = 0, creator = 0;
      uint16_t flags = 0;
      // Both forks; a stream too short for its data fork gives what it holds.
      if (mime::SplitBinHex(text, name, type, creator, flags, out, resource) < 0)
        d.failed = mime::DecodeBinHex(text, out, false) < 0;
      d.resource = S(resource);
      break;
    }
    default:
      out = text;
      break;
  }
  // What could not be decoded is scanned as it stands.
  d.bytes = out.empty() && d.failed ? S(text) : S(out);
  return d;
}

Decoded DecodeBlock(CMfcUUBodyPart* seg, std::string* name) {
  Decoded d;
  CMfcString out, blockName, resource;
  d.failed = mime::DecodeSegment(*seg, out, &blockName, &resource) < 0;
  if (!blockName.empty()) *name = CleanName(S(blockName));
  d.bytes = out.empty() && d.failed ? S(seg->RawText()) : S(out);
  d.resource = S(resource);
  return d;
}

// Defects of a message's own entities, multiparts included: an embedded
// message is left to the mail object it opens as, so its parts are made
// (and counted against the part budget) once.
mime::MfcDefects OwnDefects(CMfcEntity* top) {
  mime::MfcDefects found = 0;
  std::vector<CMfcEntity*> todo{top};
  while (!todo.empty()) {
    CMfcEntity* e = todo.back();
    todo.pop_back();
    found |= e->Defects();
    CMfcBody* body = e->Body();
    if (body->ComputeKind() != mime::kBodyMultipart) continue;
    for (mime::CMfcBodyPart* p = body->FirstBodyPart(); p; p = p->Next()) todo.push_back(p);
  }
  return found;
}

bool IsBlank(const CMfcString& text) {
  return std::all_of(text.data(), text.data() + text.length(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// ---- the object -----------------------------------------------------------------

struct MailMember {
  enum Kind {
    kHeader,   // a header block
    kBody,     // a part's decoded body
    kText,     // loose text of a multipart (its preamble when it has no parts)
    kSegment,  // an encoded block of a text
    kMessage,  // an embedded message
    kRest,     // what the nesting limit left out of a multipart, as a message
    kMail,     // a mail a part's file holds (a signed entity, a mail of an mbox)
    kLimit,    // the part budget ended the parts here
  } kind = kHeader;
  CMfcEntity* entity = nullptr;
  CMfcBody* text = nullptr;
  CMfcUUBodyPart* segment = nullptr;
  uint32_t flags = 0;
  std::string name;
  bool blocksListed = false;  // a text whose encoded blocks follow as members
  CMfcString rest;            // kRest, kMail: the text
};

MailMember Member(MailMember::Kind kind, CMfcEntity* entity, uint32_t flags = 0, std::string name = {}) {
  MailMember m;
  m.kind = kind;
  m.entity = entity;
  m.flags = flags;
  m.name = std::move(name);
  return m;
}

class MailObject : public Object {
 public:
  MailObject(std::shared_ptr<IByteSource> bytes, const std::string& name, uint32_t depth, ScanBudget& budget)
      : Object(std::move(bytes), name, kPacketMail, depth, budget) {}

  bool Load(std::optional<MailAttributes> inherited, CMfcEntity* partBudget, bool message, uint32_t* error) {
    if (!ReadText(error)) return false;
    const std::string_view text(m_text.data(), m_text.length());
    MailAttributes self;
    if (inherited) {
      self.attachmentName = inherited->attachmentName;
      self.flags = inherited->flags & (kMailAttachment | kMailDecodeFailed);
    }
    // An mbox of several mails: its mails are its members (those past the
    // member limit end the listing with it).
    if (!message) {
      m_mboxCapped = !mime::MboxMails(m_text, m_mails, m_budget.Limits().members + 1) && !m_mails.empty();
      if (m_mails.size() < 2) m_mails.clear();
    }
    if (!m_mails.empty()) {
      m_bare = std::make_unique<CMfcEntity>();
      if (partBudget) m_bare->ShareBudgetOf(*partBudget);
    } else if (message || HasHeaderBlock(text.substr(0, kSniffBytes))) {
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
      if (partBudget) top->ShareBudgetOf(*partBudget);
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
      // library's parse limits (the walk answers for what they leave out),
      // and embedded messages (they count when those are opened).
      const mime::MfcDefects structural = OwnDefects(top) & ~kHeaderDefects & ~kNotMalformed;
      if (!m_check.problems.empty() || structural != 0) self.flags |= kMailMalformed;
    } else {
      // A bare text: a body under an entity of its own without headers, so
      // that its blocks draw on the part budget of the mail it came from.
      m_bare = std::make_unique<CMfcEntity>();
      if (partBudget) m_bare->ShareBudgetOf(*partBudget);
      CMfcBody* body = mime::NewBody(m_text, nullptr);
      if (!body) {
        *error = kFmNoMemory;
        return false;
      }
      m_bare->SetBody(body);
    }
    self.messageId = m_messageId;
    self.subject = m_subject;
    m_mail = std::move(self);
    return true;
  }

  bool FirstMember(MemberRecord* record) override {
    EndMembers();
    m_members.clear();
    if (!m_mails.empty()) {
      CollectMails();
    } else if (m_message) {
      Collect(m_message.Get(), true);
    } else if (m_bare) {
      CollectBlocks(m_bare->Body());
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
    m_pending.clear();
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
    out->message = m_isMessage;
    out->mailBudget = m_message ? static_cast<CMfcEntity*>(m_message.Get()) : m_bare.get();
    return true;
  }

 private:
  // A member made from the one before it: a BinHex file's resource fork,
  // listed right after its data fork, and the other decodings of a part's
  // body after its content.
  struct Pending {
    std::string bytes;
    std::string name;
    int64_t packed = 0;
    uint32_t flags = kMailAttachment;
  };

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
    // The MIME library's defects of this header block, in problem order. A
    // block that no empty line ends holds, for a reader that reads on to
    // one, a line that is no field.
    mime::MfcDefects found = entity->Headers()->Defects();
    if (entity->HeaderEndReadsTwoWays()) found |= mime::kDefectMalformedField;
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

  void Collect(CMfcEntity* entity, bool isMessage) {
    if (Full()) return;
    if (!entity->Headers()->RawText().empty())
      m_members.push_back(Member(MailMember::kHeader, entity, isMessage ? kMailMessageHeader : kMailPartHeader));
    CMfcBody* body = entity->Body();
    if (!body) return;
    // What the headers make of the body: a limit may have kept it unparsed.
    const int32_t kind = body->ComputeKind();
    if (kind == mime::kBodyMultipart) return CollectMultipart(entity, body);
    std::string name = CleanName(DecodeWords(S(entity->AttachmentName())));
    const uint32_t attachment = name.empty() ? 0 : kMailAttachment;
    if (kind == mime::kBodyMessage) {
      m_members.push_back(Member(MailMember::kMessage, entity, attachment, std::move(name)));
      return;
    }
    // A leaf: its decoded content, then the encoded blocks of its text and
    // the entity it carries when it is opaque-signed.
    CMfcBody* blocks = entity->TextSegments();
    m_members.push_back(Member(MailMember::kBody, entity, attachment, std::move(name)));
    m_members.back().blocksListed = blocks != nullptr;
    if (blocks) CollectBlocks(blocks);
    CMfcString signedEntity;
    if (!Full() && mime::SignedEntity(*entity, signedEntity)) {
      m_members.push_back(Member(MailMember::kMail, entity));
      m_members.back().rest = signedEntity;
    }
  }

  // The mails of an mbox, each a member; past the member limit the listing
  // ends with it.
  void CollectMails() {
    for (size_t i = 0; i < m_mails.size() && !Full(); ++i) {
      m_members.push_back(Member(MailMember::kMail, nullptr));
      m_members.back().rest = m_mails[i];
    }
    if (m_mboxCapped || Full()) m_members.push_back(Member(MailMember::kLimit, nullptr));
  }

  // The parts of a multipart, with the blocks of its preamble and epilogue
  // (and the preamble's text when no delimiter made parts); then what a
  // limit left out.
  void CollectMultipart(CMfcEntity* entity, CMfcBody* body) {
    if (!body->IsOpaque()) {
      mime::CMfcBodyPart* first = body->FirstBodyPart();
      if (CMfcBody* preamble = body->Preamble()) CollectLoose(preamble, first == nullptr);
      for (mime::CMfcBodyPart* p = first; p && !Full(); p = p->Next()) Collect(p, false);
      // Past the part budget the epilogue is the rest: UnwalkedRest has it.
      if (CMfcBody* epilogue = body->Unwalked() ? nullptr : body->Epilogue()) CollectLoose(epilogue, false);
    }
    const mime::MfcUnwalked rest = mime::UnwalkedRest(*entity);
    if (rest.defects == 0 || Full()) return;
    if (rest.defects & mime::kDefectPartLimit) {
      m_members.push_back(Member(MailMember::kLimit, entity));
      return;
    }
    m_members.push_back(Member(MailMember::kRest, entity));
    m_members.back().rest = rest.text;
  }

  void CollectLoose(CMfcBody* text, bool whole) {
    if (Full()) return;
    if (whole && !IsBlank(text->AsString())) {
      m_members.push_back(Member(MailMember::kText, nullptr));
      m_members.back().text = text;
      m_members.back().blocksListed = true;
    }
    CollectBlocks(text);
  }

  // The encoded blocks of a text cut into segments; past the part budget
  // the rest of the text stayed plain.
  void CollectBlocks(CMfcBody* segments) {
    for (CMfcUUBodyPart* seg = segments->FirstUUPart(); seg && !Full(); seg = seg->Next()) {
      if (seg->Kind() == mime::kSegPlain) continue;
      m_members.push_back(Member(MailMember::kSegment, nullptr, kMailAttachment, CleanName(S(seg->FileNameStr()))));
      m_members.back().segment = seg;
    }
    if (segments->Unwalked() && !Full()) m_members.push_back(Member(MailMember::kLimit, nullptr));
  }

  bool End() {
    EndMembers();
    Fail(kFmNoMoreFiles);
    return false;
  }

  bool Advance(MemberRecord* record) {
    m_current = false;
    m_data.reset();
    if (m_budget.Stopped() != BudgetStop::kNone || !m_budget.KeepGoing()) return End();
    const bool pending = !m_pending.empty();
    if (!pending && m_next >= m_members.size()) return End();
    if (!pending && m_members[m_next].kind == MailMember::kLimit) {
      // The parts stop here: the request answers with its member limit.
      m_budget.Stop(BudgetStop::kMembers);
      return End();
    }
    if (!m_budget.CountMember()) return End();
    Decoded d;
    std::string name;
    uint32_t flags = kMailAttachment;
    int64_t packed = 0;
    m_blocksListed = false;
    m_isMessage = false;
    if (pending) {
      Pending p = std::move(m_pending.front());
      m_pending.pop_front();
      d.bytes = std::move(p.bytes);
      name = std::move(p.name);
      packed = p.packed;
      flags = p.flags;
    } else {
      MailMember& m = m_members[m_next++];
      name = m.name;
      flags = m.flags;
      m_blocksListed = m.blocksListed;
      switch (m.kind) {
        case MailMember::kHeader:
          d.bytes = S(m.entity->Headers()->RawText());
          packed = static_cast<int64_t>(d.bytes.size());
          break;
        case MailMember::kBody:
          d = DecodeBody(m.entity);
          packed = m.entity->Body()->RawText().length();
          for (CMfcString& decoding : mime::OtherDecodings(*m.entity))
            m_pending.push_back(Pending{S(decoding), name, packed, flags});
          break;
        case MailMember::kMessage:
          d = DecodeBody(m.entity);
          packed = m.entity->Body()->RawText().length();
          m_isMessage = true;
          break;
        case MailMember::kText:
          d.bytes = S(m.text->AsString());
          packed = static_cast<int64_t>(d.bytes.size());
          break;
        case MailMember::kSegment:
          d = DecodeBlock(m.segment, &name);
          packed = m.segment->RawText().length();
          break;
        case MailMember::kRest:
        case MailMember::kMail:
          d.bytes = S(m.rest);
          packed = static_cast<int64_t>(d.bytes.size());
          m_isMessage = true;
          break;
        case MailMember::kLimit: break;
      }
      if (!d.resource.empty()) m_pending.push_front(Pending{std::move(d.resource), name, packed});
    }
    m_record = MemberRecord();
    m_record.name = name;
    m_record.packedSize = packed;
    m_memberMail = MailAttributes();
    m_memberMail.flags = flags | (d.failed ? kMailDecodeFailed : 0);
    m_memberMail.messageId = m_messageId;
    m_memberMail.subject = m_subject;
    if (flags & kMailAttachment) m_memberMail.attachmentName = name;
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
  std::unique_ptr<CMfcEntity> m_bare;  // a bare text: its body is the text
  std::string m_messageId;
  std::string m_subject;
  HeaderCheck m_check;
  std::vector<MailMember> m_members;
  size_t m_next = 0;
  std::deque<Pending> m_pending;
  // An mbox of several mails: its mails, and whether the member limit cut
  // them short.
  std::vector<CMfcString> m_mails;
  bool m_mboxCapped = false;
  bool m_listing = false;
  bool m_current = false;
  MemberRecord m_record;
  MailAttributes m_memberMail;
  bool m_blocksListed = false;
  bool m_isMessage = false;
  std::shared_ptr<ProducedBytes> m_data;
};

}  // namespace

bool LooksLikeMail(IByteSource& bytes, bool headerless) {
  const std::string sample = Sample(bytes);
  if (sample.empty()) return false;
  // A text of blocks without headers holds no NUL.
  return HasHeaderBlock(sample) || (headerless && sample.find('\0') == std::string::npos && HasEncodedBlock(sample));
}

std::unique_ptr<Object> MakeMailObject(std::shared_ptr<IByteSource> bytes, const std::string& name, ScanBudget& budget,
                                       const OpenContext& context, uint32_t* error) {
  auto object = std::make_unique<MailObject>(std::move(bytes), name, context.depth, budget);
  if (!object->Load(context.mail, context.mailBudget, context.message, error)) return nullptr;
  return object;
}

}  // namespace velmoran::containers::detail
