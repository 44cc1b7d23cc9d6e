#include "mime/ops/message_ops.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "mime/charset.h"
#include "mime/codec.h"
#include "mime/decodings.h"
#include "mime/enclosed.h"
#include "mime/header_facts.h"
#include "mime/ops/checks.h"
#include "mime/ops/header_words.h"
#include "mime/ops/trace_ops.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "standins/cfilt/cfiltlib.h"

namespace velmoran::mime {

namespace {

std::string MessageOpsStr(const CMfcString& s) { return std::string(s.data(), s.length()); }

CMfcTnefMessage* TnefOf(CMfcMessageComponent* m) {
  return m && m->ClassId() == kIdTnefMessage ? static_cast<CMfcTnefMessage*>(m) : nullptr;
}

int ThreadId() { return static_cast<int>(gettid()); }

const char* KindName(int32_t kind) {
  switch (kind) {
    case kKindSingleMime: return "Single MIME";
    case kKindMultipartMime: return "Multipart MIME";
    case kKindRfc822: return "RFC822";
    case kKindTnef: return "TNEF";
    default: return "none";
  }
}

// The kind of a message, traced.
int32_t KindOf(CMfcMessage* m) {
  const int32_t kind = GetMessageKind(m);
  MIMEOPS_TRACE(TRACE_INFO, 9, "Message type: %s...\n", KindName(kind));
  return kind;
}

// Runs body with the exception translator installed; an exception is
// reported (SE_Exception with the operation's name, anything else as the
// described text) and gives `failed`.
template <class R, class F, class D>
R Guarded(const char* operation, R failed, F&& body, D&& describe) {
  const SeTranslatorFunction previous = SeTranslatorInstall();
  R result = failed;
  try {
    result = body();
  } catch (const SE_Exception& e) {
    ReportMimeException(&e, operation, std::string());
  } catch (...) {
    ReportMimeException(nullptr, nullptr, describe());
  }
  SeTranslatorRestore(previous);
  return result;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Decodes the entity's body by its transfer encoding; false when
// uudecoding fails. Skipped base64 characters are recorded on the body.
bool Decode(CMfcEntity* entity, CMfcString& out, bool uuPart) {
  const int32_t cte = TransferEncodingOf(*entity);
  CMfcBody* body = entity->Body();
  const CMfcString& text = body->AsString();
  switch (cte) {
    case kCteBase64:
      MIMEOPS_TRACE(TRACE_INFO, 9, "Decoding: Base64...\n");
      if (DecodeBase64(text, out).code > 0) body->AddDefects(kDefectBase64Skipped);
      return true;
    case kCteQuotedPrintable:
      MIMEOPS_TRACE(TRACE_INFO, 9, "Decoding: QuotedPrintable...\n");
      DecodeQuotedPrintableBody(text, out, HoldsText(*entity));
      return true;
    case kCteUuencode:
      MIMEOPS_TRACE(TRACE_INFO, 9, "Decoding: UUEncode...\n");
      return UudecodeString(text, out, 2, uuPart ? 1 : 0).code >= 0;
    default:
      MIMEOPS_TRACE(TRACE_INFO, 9, "Decoding: Others...\n");
      out = text;
      return true;
  }
}

// Encodes content by a transfer encoding; false when uuencoding fails (the
// part is then left as it was).
bool Encode(CMfcEntity* entity, const CMfcString& content, const char* fileName, CMfcString& out, bool part) {
  const int32_t cte = TransferEncodingOf(*entity);
  switch (cte) {
    case kCteBase64:
      MIMEOPS_TRACE(TRACE_INFO, 9, "Encoding: Base64...\n");
      return EncodeBase64(content, out) == 0;
    case kCteQuotedPrintable:
      MIMEOPS_TRACE(TRACE_INFO, 9, "Encoding: QuotedPrintable...\n");
      return EncodeQuotedPrintableBody(content, out, HoldsText(*entity)) == 0;
    case kCteUuencode:
      MIMEOPS_TRACE(TRACE_INFO, 9, "Encoding: UUEncode...\n");
      if (UuencodeString(content, out, fileName ? fileName : "", 0) < 0) {
        MIMEOPS_TRACE(TRACE_ERROR, 1, "EncodeUuencode failed\n");
        return false;
      }
      return true;
    default:
      if (part) MIMEOPS_TRACE(TRACE_INFO, 9, "Encoding: Unknown, cte=%d...\n", cte);
      else MIMEOPS_TRACE(TRACE_INFO, 9, "Encoding: Unknown...\n");
      out = content;
      return true;
  }
}

// Encodes the content by the transfer encoding of body part index and
// makes it the part's body (appended to the old one unless replace).
bool ReplaceMultipartPart(CMfcMessage* message, int32_t index, const char* fileName,
                          const CMfcString& content, bool replace) {
  CMfcMultipartMessage mp(message);
  const int32_t n = mp.NumberOfParts();
  CMfcBodyPart* p = message->Body()->BodyPartAt(index);
  if (index < 0 || index >= n || !p) {
    MIMEOPS_TRACE(TRACE_WARNING, 9, "Id = %d, num of parts = %d\n", index, n);
    return false;
  }
  CMfcString encoded;
  if (!Encode(p, content, fileName, encoded, true)) return false;
  CMfcString body = replace ? encoded : p->Body()->AsString() + encoded;
  return mp.SetPartBody(index, body) != 0;
}

// Replaces piece index of a plain-text body: uuencoded under the piece's
// file name when it has one, else the content itself (for any nameless
// piece, or only for piece 0). The label goes into the trace line.
bool ReplacePiece(CMfcMessage* message, int32_t index, const CMfcString& content,
                  bool anyNameless, const char* label) {
  CMfcUUMessage uu(message);
  CMfcString name;
  uu.PartName(index, name);
  MIMEOPS_TRACE(TRACE_INFO, 1, "Message type: RFC822...%s'%s'\n", label, MessageOpsStr(name).c_str());
  if (name.empty()) {
    if (!anyNameless && index != 0) return false;
    const bool done = uu.SetPartText(index, content) != 0;
    MIMEOPS_TRACE(TRACE_INFO, 1, "uu_msg.SetPart() done\n");
    return done;
  }
  CMfcUuencode coder;
  coder.SetName(MessageOpsStr(name).c_str());
  MIMEOPS_TRACE(TRACE_INFO, 1, "uu.SetFileName() done\n");
  coder.SetDecoded(content);
  MIMEOPS_TRACE(TRACE_INFO, 1, "uu.SetBinaryChars(%u bytes) done\n", content.length());
  coder.Encode(false);
  MIMEOPS_TRACE(TRACE_INFO, 1, "uu.Encode() done\n");
  return uu.SetPartText(index, coder.Encoded()) != 0;
}

// The entity behind a part of a MIME message: the message itself when it is
// a single part, else body part index (null, traced, when there is none).
CMfcEntity* MimePart(CMfcMessage* message, int32_t kind, int32_t index) {
  if (kind != kKindMultipartMime) return message;
  CMfcEntity* e = message->Body()->BodyPartAt(index);
  if (!e) MIMEOPS_TRACE(TRACE_ERROR, 1, "Wrong part index\n");
  return e;
}

const CMfcString& Empty() {
  static const CMfcString empty;
  return empty;
}

const CMfcString* FieldText(CMfcMessage* message, const char* name) {
  if (!message) return nullptr;
  CMfcField* f = message->Headers()->FindField(name);
  return f ? &f->FieldBodyStr() : &Empty();
}

}  // namespace

// ------------------------------------------------------------ kinds, parts

bool IsMessage(const CMfcString& text) { return is_tnef(text) || is_rfc822(text); }

CMfcMessage* NewNestedMessage(const CMfcString& text, CMfcMessage* outer) {
  CMfcMessage* m = NewMessage(text);
  if (m && outer) m->ShareBudgetOf(*outer);
  return m;
}

CMfcBody* GetTextSegments(CMfcMessage* message, int32_t index) {
  MIMEOPS_ENTRY("GetTextSegments");
  if (!message) return nullptr;
  const int32_t kind = KindOf(message);
  if (kind != kKindSingleMime && kind != kKindMultipartMime) return nullptr;
  CMfcEntity* e = nullptr;
  if (kind == kKindMultipartMime)
    e = message->Body()->BodyPartAt(index);
  else if (index == 0)
    e = message;
  return e ? e->TextSegments() : nullptr;
}

CMfcMessage* NewMessage(const CMfcString& text) {
  MIMEOPS_ENTRY("NewMessage");
  if (is_tnef(text)) {
    MIMEOPS_TRACE(TRACE_INFO, 9, "Creating new TNEF message...\n");
    CMfcMessage* m = CMfcTnefMessage::Create(text, nullptr);
    if (m) MIMEOPS_TRACE(TRACE_INFO, 9, "TNEF message created\n");
    else MIMEOPS_TRACE(TRACE_ERROR, 1, "Creating TNEF message failed!\n");
    return m;
  }
  MIMEOPS_TRACE(TRACE_INFO, 9, "Creating new MIME/RFC822 message...\n");
  CMfcMessage* m = CMfcMessage::Create(text, nullptr);
  if (m) MIMEOPS_TRACE(TRACE_INFO, 9, "MIME/RFC822 message created\n");
  else MIMEOPS_TRACE(TRACE_ERROR, 1, "Creating MIME/RFC822 message failed!\n");
  return m;
}

void DeleteMessage(CMfcMessage* message) {
  MIMEOPS_ENTRY("DeleteMessage");
  delete message;
}

int32_t GetMessageKind(CMfcMessage* message, int32_t* type, int32_t* subtype) {
  if (!message) return kKindNone;
  if (TnefOf(message)) return kKindTnef;
  if (type || subtype) {
    CMfcHeaders* h = message->Headers();
    const bool has = h->HasContentType();
    if (type) *type = has ? h->ContentType()->Type() : kTypeText;
    if (subtype) *subtype = has ? h->ContentType()->Subtype() : kSubPlain;
  }
  switch (message->BodyKind()) {
    case kBodyMessage:
    case kBodyParts: return kKindSingleMime;
    case kBodyMultipart: return kKindMultipartMime;
    case kBodySegments: return kKindRfc822;
    default: return kKindNone;
  }
}

int32_t GetNumParts(CMfcMessage* message) {
  MIMEOPS_ENTRY("GetNumParts");
  if (!message) return 0;
  int32_t piece = -222;
  return Guarded(
      "GetNumParts2", 0,
      [&]() -> int32_t {
        const int32_t kind = KindOf(message);
        switch (kind) {
          case kKindSingleMime:
            MIMEOPS_TRACE(TRACE_INFO, 9, "Single MIME, 1 part\n");
            return 1;
          case kKindMultipartMime: {
            int32_t n = CMfcMultipartMessage(message).NumberOfParts();
            if (n < 0) n = 0;
            MIMEOPS_TRACE(TRACE_INFO, 9, "Multipart MIME, %d parts\n", n);
            return n;
          }
          case kKindTnef: {
            const int32_t n = Guarded(
                "GetNumParts", 0, [&] { return TnefOf(message)->TnefPartCount(); },
                [] {
                  return Format("GetNumParts(): Handling TNEF message threw exception (thread %d)",
                                ThreadId());
                });
            MIMEOPS_TRACE(TRACE_INFO, 9, "TNEF, %d parts\n", n);
            return n;
          }
          default: {
            CMfcUUMessage uu(message);
            const int32_t n = uu.NumberOfParts();
            int32_t named = 0;
            for (piece = 0; piece < n; ++piece)
              if (uu.PartHasName(piece)) ++named;
            const int32_t result = named > 0 ? n : 0;
            MIMEOPS_TRACE(TRACE_INFO, 9, "RFC822, %d parts  (n==%d/p==%d)\n", result, n, named);
            return result;
          }
        }
      },
      [&] {
        return Format("GetNumParts() (thread: %d, point: %d, msg=%.8lX, uue_ind(if avail.): %d)",
                      ThreadId(), 0, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(message)),
                      piece);
      });
}

int32_t GetNumParts(CMfcMessageComponent* component) {
  MIMEOPS_TRACE(TRACE_INFO, 0, "GetNumParts(compound)\n");
  if (!component) return 0;
  return Guarded(
      "GetNumParts2", 0,
      [&]() -> int32_t {
        if (CMfcTnefMessage* tnef = TnefOf(component)) {
          const int32_t n = tnef->TnefPartCount();
          MIMEOPS_TRACE(TRACE_INFO, 7, "CMfcTnefMessage: %d parts\n", n);
          return n;
        }
        const int32_t id = component->ClassId();
        if (id == kIdMessage || id == kIdBodyPart) {
          auto* e = static_cast<CMfcEntity*>(component);
          CMfcBody* body = e->Body();
          int32_t n = body->BodyPartCount();
          CMfcHeaders* h = e->Headers();
          const bool multipart = h->HasContentType() && h->ContentType()->Type() == kTypeMultipart;
          const bool pre = multipart && body->Preamble() && body->Preamble()->Length() > 0;
          const bool epi = multipart && body->Epilogue() && body->Epilogue()->Length() > 0;
          n += (pre ? 1 : 0) + (epi ? 1 : 0);
          MIMEOPS_TRACE(TRACE_INFO, 7,
                        "CMfcMessage/CMfcBodyPart: %d parts (multipart=%s, preamble=%s, "
                        "epilogue=%s)\n",
                        n, multipart ? "YES" : "NO", pre ? "YES" : "NO", epi ? "YES" : "NO");
          return n;
        }
        if (id == kIdBody) {
          const int32_t n = static_cast<CMfcBody*>(component)->BodyPartCount();
          MIMEOPS_TRACE(TRACE_INFO, 7, "CMfcBody: %d parts\n", n);
          return n;
        }
        return 0;
      },
      [] { return std::string("GetNumParts(compound)"); });
}

bool IsPartAttachment(CMfcMessage* message, int32_t index, bool* compound) {
  MIMEOPS_ENTRY("IsPartAttachment");
  if (!message) return false;
  const int32_t kind = KindOf(message);
  bool isCompound = false, attachment = false;
  if (kind == kKindSingleMime || kind == kKindMultipartMime) {
    CMfcEntity* e = MimePart(message, kind, index);
    if (!e) return false;
    CMfcHeaders* h = e->Headers();
    const int32_t t = h->HasContentType() ? h->ContentType()->Type() : kTypeNone;
    const int32_t s = h->HasContentType() ? h->ContentType()->Subtype() : kSubNone;
    const int32_t d = h->HasContentDisposition() ? h->ContentDisposition()->Type() : kDispNone;
    MIMEOPS_TRACE(TRACE_INFO, 9, "Part's content type/subtype: %d/%d\n", t, s);
    MIMEOPS_TRACE(TRACE_INFO, 9, "Part's disposition type: %d\n", d);
    attachment = IsAttachmentByType(t, s, h->HasContentType() && CarriesWholeMail(*h->ContentType()), d, &isCompound);
  } else if (kind == kKindTnef) {
    CMfcTnefMessage* tnef = TnefOf(message);
    const int32_t count = tnef->TnefPartCount();
    const bool textPresent = count == static_cast<int32_t>(tnef->Attachments().size()) + 1;
    const int32_t first = textPresent ? 1 : 0;
    attachment = index >= first && index < count;
    isCompound = !attachment || tnef->IsEmbeddedMessage(index - first + 1);
  } else {
    CMfcString name;
    CMfcUUMessage(message).PartName(index, name);
    MIMEOPS_TRACE(TRACE_INFO, 9, "Message type: RFC822...'%s'\n", MessageOpsStr(name).c_str());
    attachment = !name.empty();
    isCompound = true;
  }
  if (attachment)
    MIMEOPS_TRACE(TRACE_INFO, 9, "Part %d is %s attachment\n", index, isCompound ? "compound" : "simple");
  else
    MIMEOPS_TRACE(TRACE_INFO, 9, "Part %d is not an attachment\n", index);
  if (compound) *compound = isCompound;
  return attachment;
}

bool IsAttachmentByType(int32_t type, int32_t subtype, bool carriesMail, int32_t disposition, bool* compound) {
  const bool tnef = type == kTypeApplication && subtype == kSubMsTnef;
  const bool isCompound = type == kTypeMultipart || carriesMail || tnef;
  if (compound != nullptr) *compound = isCompound;
  if (isCompound) return tnef;
  const bool textBody = type == kTypeText && (subtype == kSubPlain || subtype == kSubHtml);
  return disposition != kDispNone || (type != kTypeNone && !textBody);
}

bool IsTextMediaType(std::string_view mediaType) {
  return mediaType.size() >= 5 && plat::IEquals(mediaType.substr(0, 5), "text/");
}

CMfcString PlainTextEntity(const char* text, uint32_t length) {
  CMfcString entity("Content-Type: text/plain\r\n\r\n");
  entity.append(text, length);
  return entity;
}

bool DecodedMultipart(CMfcEntity& entity, CMfcString& mail) {
  CMfcHeaders* h = entity.Headers();
  CMfcBody* body = entity.Body();
  if (h == nullptr || body == nullptr || !h->HasContentType() || h->ContentType()->Type() != kTypeMultipart ||
      !h->HasContentTransferEncoding())
    return false;
  const int32_t cte = h->ContentTransferEncoding()->AsEnum();
  CMfcField* typeField = h->FindField("content-type");
  if ((cte != kCteBase64 && cte != kCteQuotedPrintable) || typeField == nullptr) return false;
  CMfcString decoded;
  if (cte == kCteBase64) {
    DecodeBase64(body->AsString(), decoded);
  } else {
    DecodeQuotedPrintable(body->AsString(), decoded);
  }
  mail = CMfcString("Content-Type: ");
  mail.append(typeField->FieldBodyStr());
  mail.append("\r\n\r\n");
  mail.append(decoded);
  return true;
}

bool GetPartMimeType(CMfcMessage* message, int32_t index, CMfcString& out) {
  MIMEOPS_ENTRY("GetPartMimeType");
  if (!message) return false;
  const int32_t kind = KindOf(message);
  if (kind != kKindSingleMime && kind != kKindMultipartMime) {
    out.clear();
    MIMEOPS_TRACE(TRACE_INFO, 9, "Part %d is not MIME part, no content type\n", index);
    return false;
  }
  CMfcEntity* e = MimePart(message, kind, index);
  if (!e) return false;
  CMfcHeaders* h = e->Headers();
  CMfcString t, s;
  if (h->HasContentType()) {
    t = h->ContentType()->TypeStr();
    s = h->ContentType()->SubtypeStr();
  }
  out = t;
  out.append("/");
  out.append(s);
  MIMEOPS_TRACE(TRACE_INFO, 9, "Part %d MIME content type/subtype: %s/%s\n", index, MessageOpsStr(t).c_str(),
                MessageOpsStr(s).c_str());
  return true;
}

bool GetAttachmentName(CMfcMessage* message, int32_t index, CMfcString& name) {
  MIMEOPS_ENTRY("GetAttachmentName");
  name.clear();
  if (!message) return false;
  const int32_t kind = KindOf(message);
  bool wide = false;
  switch (kind) {
    case kKindSingleMime:
      name = CMfcBasicMessage(message).AttachmentName();
      break;
    case kKindMultipartMime: {
      CMfcMultipartMessage mp(message);
      const int32_t n = mp.NumberOfParts();
      if (index < 0 || index >= n) {
        MIMEOPS_TRACE(TRACE_ERROR, 1, "GetAttachmentName(): part index out of bounds, %d [0-%d]\n",
                      index, n);
        return false;
      }
      mp.AttachmentName(index, name);
      break;
    }
    case kKindTnef: {
      CMfcTnefMessage* tnef = TnefOf(message);
      const int32_t n = tnef->TnefPartCount();
      if (index < 0 || index >= n) {
        MIMEOPS_TRACE(TRACE_ERROR, 1, "GetAttachmentName(): part index out of bounds, %d [0-%d]\n",
                      index, n);
        return false;
      }
      tnef->PartNameWide(index, name);
      wide = true;
      break;
    }
    default:
      CMfcUUMessage(message).PartName(index, name);
      break;
  }
  if (name.empty()) name = ("nameless_attachment_" + std::to_string(index)).c_str();
  if (wide) {
    std::u16string w;
    for (uint32_t i = 0; i + 1 < name.length(); i += 2) {
      const char16_t c = static_cast<char16_t>(static_cast<uint8_t>(name.data()[i]) |
                                               (static_cast<uint8_t>(name.data()[i + 1]) << 8));
      if (c == 0) break;
      w.push_back(c);
    }
    MIMEOPS_TRACE(TRACE_INFO, 9, "Attachment %d name: '%s'\n", index, plat::Utf16ToUtf8(w).c_str());
  } else {
    MIMEOPS_TRACE(TRACE_INFO, 9, "Attachment %d name: '%s'\n", index, MessageOpsStr(name).c_str());
  }
  return true;
}

bool MakeBodyPartName(int32_t flag, int32_t index, CMfcString& name) {
  MIMEOPS_ENTRY("MakeBodyPartName");
  if (flag == 0) {
    name.clear();
    return false;
  }
  name = ("body_part_" + std::to_string(index)).c_str();
  return true;
}

int32_t GetPartEncodedSize(CMfcMessage* message, int32_t index) {
  MIMEOPS_ENTRY("GetPartEncodedSize");
  if (!message) return 0;
  int32_t size = 0;
  switch (KindOf(message)) {
    case kKindSingleMime:
      size = static_cast<int32_t>(message->Body()->Length());
      break;
    case kKindMultipartMime:
      if (CMfcBodyPart* p = message->Body()->BodyPartAt(index))
        size = static_cast<int32_t>(p->Body()->Length());
      break;
    case kKindTnef: {
      CMfcTnefMessage* tnef = TnefOf(message);
      if (index >= 0 && index < tnef->TnefPartCount()) {
        CMfcString data;
        tnef->PartData(index, data);
        size = static_cast<int32_t>(data.length());
      }
      break;
    }
    default: {
      CMfcString text;
      if (!CMfcUUMessage(message).PartText(index, text)) {
        MIMEOPS_TRACE(TRACE_ERROR, 1, "Couldn't obtain part %d\n", index);
        return 0;
      }
      size = static_cast<int32_t>(text.length());
      break;
    }
  }
  MIMEOPS_TRACE(TRACE_INFO, 9, "Encoded size of part %d is %d bytes\n", index, size);
  return size;
}

const CMfcString* GetToText(CMfcMessage* message) {
  if (CMfcTnefMessage* t = TnefOf(message)) return &t->RecipientAddresses();
  return FieldText(message, "to");
}
const CMfcString* GetFromText(CMfcMessage* message) {
  if (CMfcTnefMessage* t = TnefOf(message)) return &t->SenderAddress();
  return FieldText(message, "from");
}
const CMfcString* GetSubjectText(CMfcMessage* message) {
  if (CMfcTnefMessage* t = TnefOf(message)) return &t->Subject();
  return FieldText(message, "subject");
}
const CMfcString* GetMessageIdText(CMfcMessage* message) {
  if (CMfcTnefMessage* t = TnefOf(message)) return &t->CorrelationKey();
  return FieldText(message, "message-id");
}

CMfcString GetCharsetParameter(CMfcEntity* part) {
  CMfcString charset;
  if (part && part->Headers()->HasContentType())
    charset = part->Headers()->ContentType()->ParamValue("charset");
  MIMEOPS_TRACE(TRACE_INFO, 7, "Charset: '%s'\n", MessageOpsStr(charset).c_str());
  return charset;
}

int32_t GetPartCodePage(CMfcEntity* part) {
  const CMfcString charset = GetCharsetParameter(part);
  const int32_t cp = charset.empty() ? 0 : Charset2Codepage(std::string_view(charset.data(), charset.length()));
  MIMEOPS_TRACE(TRACE_INFO, 7, "CodePage: %d\n", cp);
  return cp;
}

bool HasNameParameter(CMfcEntity* part) {
  MIMEOPS_ENTRY("HasNameParameter");
  if (!part) return false;
  CMfcHeaders* h = part->Headers();
  if (h->HasContentType())
    for (CMfcParameter* p = h->ContentType()->FirstParameter(); p; p = p->Next())
      if (IsNameAttribute(p->Attribute(), "name")) return true;
  if (h->HasContentDisposition())
    for (CMfcParameter* p = h->ContentDisposition()->FirstParameter(); p; p = p->Next())
      if (EqualsNoCase(p->Attribute(), "attachment") || IsNameAttribute(p->Attribute(), "filename")) return true;
  return false;
}

bool IsPlainTextBody(CMfcEntity* part, int32_t& kind) {
  MIMEOPS_ENTRY("IsPlainTextBody");
  kind = 0;
  if (!part || !part->Headers()->HasContentType()) return false;
  CMfcMediaType* ct = part->Headers()->ContentType();
  if (ct->Type() != kTypeText || HasNameParameter(part)) return false;
  if (ct->Subtype() == kSubPlain) kind = 1;
  else if (ct->Subtype() == kSubHtml) kind = 2;
  return kind != 0;
}

// ------------------------------------------------- extraction, replacement

bool ExtractAttachmentToString(CMfcMessage* message, int32_t index, CMfcString& out) {
  MIMEOPS_ENTRY("ExtractAttachmentToString");
  if (!message) return false;
  return Guarded(
      "ExtractAttachmentToString", false,
      [&] {
        switch (KindOf(message)) {
          case kKindSingleMime:
            if (!Decode(message, out, false)) {
              MIMEOPS_TRACE(TRACE_ERROR, 1, "Couldn't decode attachment %d\n", index);
              return false;
            }
            return true;
          case kKindMultipartMime: {
            // A part that does not exist is a failure, not empty data.
            CMfcBodyPart* p = message->Body()->BodyPartAt(index);
            if (!p) {
              MIMEOPS_TRACE(TRACE_ERROR, 1, "Couldn't obtain part %d\n", index);
              return false;
            }
            if (!Decode(p, out, true)) {
              MIMEOPS_TRACE(TRACE_ERROR, 1, "Couldn't decode attachment %d\n", index);
              return false;
            }
            return true;
          }
          case kKindTnef: {
            CMfcTnefMessage* tnef = TnefOf(message);
            if (index < 0 || index >= tnef->TnefPartCount()) return false;
            out.clear();
            tnef->PartData(index, out);
            return true;
          }
          default: {
            // A piece is decoded by its kind: a BinHex block gives its data
            // fork, not an empty uudecode.
            auto* piece = dynamic_cast<CMfcUUBodyPart*>(CMfcUUMessage(message).PartAt(index));
            if (!piece) {
              MIMEOPS_TRACE(TRACE_ERROR, 1, "Couldn't obtain part %d\n", index);
              return false;
            }
            if (piece->Kind() == kSegPlain) {
              out = piece->AsString();
              return true;
            }
            if (DecodeSegment(*piece, out).code < 0) {
              MIMEOPS_TRACE(TRACE_ERROR, 1, "Couldn't decode attachment %d\n", index);
              return false;
            }
            return true;
          }
        }
      },
      [] { return std::string("ExtractAttachmentToString()"); });
}

bool ExtractBodyPartToString(CMfcEntity* part, CMfcString& out) {
  MIMEOPS_ENTRY("ExtractBodyPartToString");
  out.clear();
  if (!part) return false;
  if (!Decode(part, out, true)) {
    MIMEOPS_TRACE(TRACE_ERROR, 1, "Couldn't decode attachment\n");
    return false;
  }
  return true;
}

bool RemoveBodyPart(CMfcMessage* message, int32_t index) {
  MIMEOPS_ENTRY("RemoveBodyPart");
  if (!message) return false;
  MIMEOPS_TRACE(TRACE_INFO, 9, "Removing %d body part...\n", index);
  switch (KindOf(message)) {
    case kKindSingleMime:
      if (index != 0) return false;
      CMfcBasicMessage(message).SetBody(CMfcString());
      return true;
    case kKindMultipartMime:
      return CMfcMultipartMessage(message).RemoveBodyPart(index) != 0;
    case kKindTnef: {
      CMfcTnefMessage* tnef = TnefOf(message);
      if (index < 0 || index >= tnef->TnefPartCount()) return false;
      tnef->RemovePart(index);
      return true;
    }
    default:
      return CMfcUUMessage(message).RemovePart(index) != 0;
  }
}

bool replace_bodypart(CMfcMessage* message, int32_t index, const char* fileName,
                      const CMfcString& content, bool replace) {
  MIMEOPS_ENTRY("replace_bodypart");
  if (!message) return false;
  return Guarded(
      "replace_bodypart", false,
      [&] {
        switch (KindOf(message)) {
          case kKindSingleMime: {
            if (index != 0) return false;
            CMfcString encoded;
            if (!Encode(message, content, fileName, encoded, false)) return false;
            CMfcBasicMessage basic(message);
            CMfcString body = replace ? encoded : basic.BodyText() + encoded;
            basic.SetBody(body);
            return true;
          }
          case kKindMultipartMime:
            return ReplaceMultipartPart(message, index, fileName, content, replace);
          case kKindTnef:
            TnefOf(message)->SetPart(content, index);
            return true;
          default:
            ReplacePiece(message, index, content, true, "filename:");
            return true;
        }
      },
      [&] {
        return Format("replace_bodypart() (point %d, thread %d, message %08lX, part index %d, part "
                      "name '%s')",
                      0, ThreadId(), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(message)),
                      index, fileName ? fileName : "");
      });
}

bool ReplaceBodyPartFromString(CMfcMessage* message, int32_t index, const char* fileName,
                               const CMfcString& content) {
  MIMEOPS_ENTRY("ReplaceBodyPartFromString");
  if (!message || content.empty()) return false;
  return replace_bodypart(message, index, fileName, content, true);
}

bool ReplaceBodyPartFromString(CMfcEntity* part, const CMfcString& content) {
  MIMEOPS_ENTRY("ReplaceBodyPartFromString");
  if (!part) return false;
  CMfcString encoded;
  if (!Encode(part, content, "", encoded, false)) return false;
  CMfcBody* body = part->Body();
  body->FromString(encoded);
  if (CMfcMessageComponent* parent = body->Parent(); parent && parent->State() != kStateModified)
    parent->SetModified();
  return true;
}

bool ReplaceCompoundBodyPartFromString(CMfcMessage*& message, int32_t index, const char* fileName,
                                       const CMfcString& content) {
  MIMEOPS_TRACE(TRACE_INFO, 9, "Replacing %d body part... [RCBPFString]\n", index);
  if (!message) return false;
  switch (KindOf(message)) {
    case kKindSingleMime: {
      if (index != 0) {
        MIMEOPS_TRACE(TRACE_WARNING, 9, "Id = %d, num of parts = 1\n", index);
        return false;
      }
      CMfcString encoded;
      if (!Encode(message, content, fileName, encoded, false)) return false;
      CMfcString text = message->Headers()->AsString();
      text.append("\r\n", 2);
      text.append(encoded);
      // The new message exists before the old one goes, so a failure leaves
      // the caller's message as it was.
      CMfcMessage* replacement = nullptr;
      try {
        replacement = CMfcMessage::Create(text, nullptr);
      } catch (...) {
        replacement = nullptr;
      }
      if (!replacement) {
        MIMEOPS_TRACE(TRACE_ERROR, 1, "Couldn't create a new message\n");
        return false;
      }
      if (const MfcLimits* limits = message->OwnLimits()) replacement->SetLimits(*limits);
      MIMEOPS_TRACE(TRACE_INFO, 9, "Deleting the old message...\n");
      delete message;
      message = replacement;
      return true;
    }
    case kKindMultipartMime:
      return ReplaceMultipartPart(message, index, fileName, content, true);
    case kKindTnef: {
      CMfcMessage* m = message;
      return Guarded(
          "ReplaceCompoundBodyPartFromString", false,
          [&] {
            TnefOf(m)->SetPart(content, index);
            return true;
          },
          [&] {
            return Format("ReplaceCompoundBodyPartFromString(): Replacing TNEF body part threw "
                          "exception (thread %d, index %d)",
                          ThreadId(), index);
          });
    }
    default:
      return ReplacePiece(message, index, content, false, "");
  }
}

int32_t convert_to_multipart_mixed(CMfcMessage* message) {
  MIMEOPS_ENTRY("convert_to_multipart_mixed");
  if (!message) return 0;
  int32_t subtype = 0;
  const int32_t kind = GetMessageKind(message, nullptr, &subtype);
  if (kind == kKindTnef) {
    MIMEOPS_TRACE(TRACE_WARNING, 1, "Can't convert binary TNEF message!\n");
    return 0;
  }
  if (kind == kKindMultipartMime && subtype == kSubMixed) {
    MIMEOPS_TRACE(TRACE_INFO, 9, "Already multipart/mixed\n");
    return 1;
  }
  return message->MoveContentFieldsToNewPart() ? 2 : 0;
}

bool add_bodypart(CMfcMessage* message, const CMfcString& text) {
  MIMEOPS_ENTRY("add_bodypart");
  if (!message) return false;
  std::string subject = "*unknown*", from = "*unknown*", to = "*unknown*";
  int32_t converted = 0;
  const SeTranslatorFunction previous = SeTranslatorInstall();
  try {
    int32_t type = 0, subtype = 0;
    int32_t kind = GetMessageKind(message, &type, &subtype);
    if (const CMfcString* s = GetSubjectText(message)) subject = MessageOpsStr(*s);
    if (const CMfcString* s = GetFromText(message)) from = MessageOpsStr(*s);
    if (const CMfcString* s = GetToText(message)) to = MessageOpsStr(*s);
    bool result = false;
    if (kind == kKindTnef) {
      MIMEOPS_TRACE(TRACE_WARNING, 1, "add_bodypart() does not support TNEF!\n");
    } else {
      CMfcHeaders* h = message->Headers();
      const bool textPlain = type == kTypeText && subtype == kSubPlain;
      const bool named = !message->AttachmentName().empty();
      if (kind == kKindRfc822 && textPlain && named) kind = kKindSingleMime;
      else if (h->HasMIMEVersion() && textPlain && !h->HasContentDisposition() && !named)
        kind = kKindSingleMime;
      else if (!h->HasMIMEVersion() && !h->HasContentDisposition() && h->HasContentTransferEncoding()) {
        const int32_t cte = h->ContentTransferEncoding()->AsEnum();
        if (cte == kCteBase64 || cte == kCteQuotedPrintable) kind = kKindSingleMime;
      }
      if (kind == kKindSingleMime || kind == kKindMultipartMime) {
        converted = convert_to_multipart_mixed(message);
        if (converted != 0) {
          CMfcMultipartBodyPart part;
          part.Reset();
          part.SetBody(text);
          result = CMfcMultipartMessage(message).AddBodyPart(part) != 0;
        }
      } else {
        CMfcUUMessage(message).AddPart(text);
        result = true;
      }
    }
    SeTranslatorRestore(previous);
    return result;
  } catch (const SE_Exception& e) {
    ReportMimeException(&e, "add_bodypart", std::string());
    SeTranslatorRestore(previous);
    throw;
  } catch (...) {
    ReportMimeException(nullptr, nullptr,
                        Format("add_bodypart() (point %d, thread %d, message %08lX, conv_result=%d)",
                               0, ThreadId(),
                               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(message)),
                               converted));
    ReportMimeException(nullptr, nullptr,
                        Format("add_bodypart() (point %d, message details: from: '%s', to: '%s', "
                               "subj: '%s')",
                               0, from.c_str(), to.c_str(), subject.c_str()));
    SeTranslatorRestore(previous);
    throw;
  }
}

bool AddToBody(CMfcMessage* message, const CMfcString& text) {
  MIMEOPS_ENTRY("AddToBody");
  const CMfcString copy(text.data(), text.length());
  return add_bodypart(message, copy);
}

void AddCrlfDotCrlf(CMfcString& text) {
  MIMEOPS_ENTRY("AddCrlfDotCrlf");
  static const char kEnd[] = "\r\n.\r\n";
  const uint32_t n = text.length();
  // A terminator already there stays; the lines before it are stuffed all
  // the same, since a lone "." among them would end the message early.
  const bool ended = n >= 5 && std::memcmp(text.data() + n - 5, kEnd, 5) == 0;
  const uint32_t lines = ended ? n - 3 : n;
  // Lines that start with "." get a second one, so that none of them reads
  // as the end of the message.
  std::string out;
  out.reserve(n + 8);
  const char* p = text.data();
  bool lineStart = true;
  for (uint32_t i = 0; i < lines; ++i) {
    if (lineStart && p[i] == '.') out.push_back('.');
    out.push_back(p[i]);
    lineStart = p[i] == '\n';
  }
  if (ended && out.size() == lines) return;
  if (!ended && !out.empty() && !(out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0)) out += "\r\n";
  out += ".\r\n";
  text.assign(out.data(), static_cast<uint32_t>(out.size()));
  if (!ended) MIMEOPS_TRACE(TRACE_INFO, 9, "<CRLF>.<CRLF> was added\n");
}

void ConvertToCrlf(CMfcString& text) {
  MIMEOPS_ENTRY("ConvertToCrlf");
  CMfcString out;
  if (ToCrLf(text, out) == 0) text = out;
}

// ------------------------------------------- disclaimer, code pages, keys

namespace {
CMfcString LowerKeywords(CMfcBasicMessage& message) {
  CMfcHeaders* h = message.Headers();
  CMfcField* f = h ? h->FindField("keywords") : nullptr;
  if (!f) return CMfcString();
  CMfcString text = f->FieldBodyStr();
  text.ToLower();
  return text;
}
}  // namespace

bool HasDisclaimer(CMfcBasicMessage& message) {
  MIMEOPS_ENTRY("HasDisclaimer");
  return Guarded(
      nullptr, false,
      [&] {
        if (LowerKeywords(message).find("disclaimer") == CMfcString::npos) return false;
        MIMEOPS_TRACE(TRACE_WARNING, 3, "disclaimer exists\n");
        return true;
      },
      [] { return std::string("***EXCEPTION!!!"); });
}

bool MarkDisclaimer(CMfcBasicMessage& message) {
  MIMEOPS_ENTRY("MarkDisclaimer");
  if (!message.Headers()) return false;
  return Guarded(
      nullptr, false,
      [&] {
        CMfcString text = LowerKeywords(message);
        if (text.find("disclaimer") != CMfcString::npos) {
          MIMEOPS_TRACE(TRACE_WARNING, 3, "disclaimer already exists\n");
          return false;
        }
        if (!text.empty()) text.append(",");
        text.append("disclaimer");
        CMfcText* keywords = message.Headers()->Keywords();
        if (!keywords) return false;
        keywords->FromString(text);
        if (CMfcMessageComponent* parent = keywords->Parent(); parent && parent->State() != kStateModified)
          parent->SetModified();
        return true;
      },
      [] { return std::string("***EXCEPTION!!!"); });
}

int32_t GetMessageCodepage(CMfcMessage* message, int32_t kind) {
  MIMEOPS_ENTRY("GetMessageCodepage");
  if (!message) return 0;
  if (kind == -1) kind = GetMessageKind(message);
  int32_t cp = 0;
  if (kind == kKindTnef) {
    CMfcString v;
    TnefOf(message)->GetProperty(kPrMessageCodepage, v);
    if (v.length() == 4) cp = static_cast<int32_t>(plat::LoadU32le(reinterpret_cast<const uint8_t*>(v.data())));
  } else {
    cp = GetPartCodePage(message);
  }
  if (cp == 0 && kind == kKindMultipartMime) {
    auto textPart = [](CMfcEntity* e) {
      CMfcHeaders* h = e->Headers();
      if (!h->HasContentType() || h->ContentType()->Type() != kTypeText) return 0;
      const int32_t s = h->ContentType()->Subtype();
      if ((s != kSubPlain && s != kSubHtml) || HasNameParameter(e)) return 0;
      return GetPartCodePage(e);
    };
    for (CMfcBodyPart* p = message->Body()->FirstBodyPart(); p && cp == 0; p = p->Next()) {
      CMfcHeaders* h = p->Headers();
      if (h->HasContentType() && h->ContentType()->Type() == kTypeMultipart &&
          h->ContentType()->Subtype() == kSubAlternative) {
        for (CMfcBodyPart* q = p->Body()->FirstBodyPart(); q && cp == 0; q = q->Next()) cp = textPart(q);
      } else {
        cp = textPart(p);
      }
    }
  }
  if (cp == 0) {
    const CMfcString* subject = GetSubjectText(message);
    if (subject && subject->length() > 10) {
      const CMfcString charset = GetEncodedWordCharset(*subject);
      if (!charset.empty()) cp = Charset2Codepage(std::string_view(charset.data(), charset.length()));
    }
  }
  return cp;
}

CMfcString GetTnefCorrelator(CMfcMessage* message, int32_t kind) {
  MIMEOPS_ENTRY("GetTnefCorrelator");
  CMfcString key;
  if (!message) return key;
  key.reserve(128);
  Guarded(
      nullptr, 0,
      [&] {
        const int32_t k = kind == -1 ? GetMessageKind(message) : kind;
        if (k == kKindTnef) {
          TnefOf(message)->GetProperty(kPrTnefCorrelationKey, key);
        } else if (CMfcField* f = message->Headers()->FindField("x-ms-tnef-correlator")) {
          key = f->FieldBodyStr();
        }
        if (!key.empty()) {
          key.ToLower();
          key.Trim();
        }
        return 0;
      },
      [] { return std::string("***EXCEPTION!!!"); });
  return key;
}

void MessageHolder::Release() {
  if (!m_message) return;
  delete m_message;
  m_message = nullptr;
  MIMEOPS_TRACE(TRACE_INFO, 6, "CMfcMessage was released successfully\n");
}

void HeadersHolder::Release() {
  if (!m_headers) return;
  delete m_headers;
  m_headers = nullptr;
  MIMEOPS_TRACE(TRACE_INFO, 6, "CMfcHeaders was released successfully\n");
}

namespace {

// The transfer encoding a reader applies: the identities are one.
int32_t DecodingOf(const CMfcString& word) {
  const int32_t code = MechanismCode(word);
  return code == kCte7bit || code == kCte8bit || code == kCteBinary ? kCteNone : code;
}

}  // namespace

bool ReadsTwoWays(CMfcEntity& entity) {
  if (entity.HeaderEndReadsTwoWays()) return true;
  // Cheap first: only a block the header check finds conflicting is read again.
  constexpr MfcDefects kTwoWays = kDefectConflictingTypes | kDefectConflictingEncodings | kDefectConflictingBoundaries;
  if ((entity.Headers()->Defects() & kTwoWays) == 0) return false;
  const HeaderFacts facts = ReadHeaderFacts(*entity.Headers());
  const ContentFieldFacts *firstType = nullptr, *lastType = nullptr, *firstEncoding = nullptr, *lastEncoding = nullptr;
  for (const ContentFieldFacts& f : facts.fields) {
    if (f.kind == ContentFieldKind::kType) {
      if (firstType == nullptr) firstType = &f;
      lastType = &f;
    } else if (f.kind == ContentFieldKind::kEncoding) {
      if (firstEncoding == nullptr) firstEncoding = &f;
      lastEncoding = &f;
    }
  }
  if (firstEncoding != lastEncoding && DecodingOf(firstEncoding->word) != DecodingOf(lastEncoding->word)) return true;
  if (firstType == nullptr) return false;
  if (!EqualsNoCase(firstType->word, lastType->word) || !EqualsNoCase(firstType->subword, lastType->subword))
    return true;
  // The boundary a reader takes: the first of the first field, or the last
  // of the last.
  const CMfcString& firstBoundary = firstType->FirstValue(ContentParameter::kBoundary);
  const CMfcString* lastBoundary = &firstBoundary;
  for (const ContentParameter& p : lastType->parameters)
    if (p.kind == ContentParameter::kBoundary) lastBoundary = &p.value;
  return !(firstBoundary == *lastBoundary);
}

CMfcString OtherReading(CMfcEntity& entity) {
  // A block that ends elsewhere than at an empty line: read to that line.
  if (CMfcString text = entity.EmptyLineReading(); !text.empty()) return text;
  CMfcHeaders* headers = entity.Headers();
  const HeaderFacts facts = ReadHeaderFacts(*headers);
  const ContentFieldFacts* lastType = nullptr;
  const ContentFieldFacts* lastEncoding = nullptr;
  for (const ContentFieldFacts& f : facts.fields) {
    if (f.kind == ContentFieldKind::kType) lastType = &f;
    if (f.kind == ContentFieldKind::kEncoding) lastEncoding = &f;
  }
  CMfcString text;
  for (CMfcField* field = headers->FirstField(); field != nullptr; field = field->Next()) {
    const CMfcString& name = field->FieldNameStr();
    const bool type = EqualsNoCase(name, "content-type");
    if ((type && (lastType == nullptr || field != lastType->field)) ||
        (EqualsNoCase(name, "content-transfer-encoding") && (lastEncoding == nullptr || field != lastEncoding->field)))
      continue;
    const CMfcString* lastBoundary = nullptr;
    size_t boundaries = 0;
    if (type) {
      for (const ContentParameter& p : lastType->parameters) {
        if (p.kind != ContentParameter::kBoundary) continue;
        lastBoundary = &p.value;
        ++boundaries;
      }
    }
    if (boundaries > 1) {
      text.append("Content-Type: ");
      text.append(lastType->word);
      text.append("/");
      text.append(lastType->subword);
      text.append("; boundary=\"");
      for (uint32_t i = 0; i < lastBoundary->length(); ++i) {
        const char c = lastBoundary->data()[i];
        if (c == '"' || c == '\\') text.append("\\");
        if (c != '\r' && c != '\n') text.append(&c, 1);
      }
      text.append("\"\r\n");
      continue;
    }
    const CMfcString& written = field->AsString();
    text.append(written);
    if (written.empty() || written.data()[written.length() - 1] != '\n') text.append("\r\n");
  }
  text.append("\r\n");
  text.append(entity.Body()->AsString());
  return text;
}

namespace {

// Collects the entities below `entity` that read two ways; stops past two.
void FindTwoWays(CMfcEntity& entity, std::vector<CMfcEntity*>& found) {
  if (found.size() > 1) return;
  if (ReadsTwoWays(entity)) found.push_back(&entity);
  CMfcBody* body = entity.Body();
  if (body == nullptr || body->IsOpaque()) return;
  switch (body->Kind()) {
    case kBodyMultipart:
      for (CMfcBodyPart* p = body->FirstBodyPart(); p != nullptr && found.size() <= 1; p = p->Next())
        FindTwoWays(*p, found);
      break;
    case kBodyMessage:
      if (CMfcMessage* m = body->Message()) FindTwoWays(*m, found);
      break;
    default: break;
  }
}

}  // namespace

bool OtherReadings(CMfcEntity& top, std::vector<CMfcString>& readings) {
  readings.clear();
  std::vector<CMfcEntity*> found;
  FindTwoWays(top, found);
  if (found.size() > 1) return false;
  for (CMfcEntity* e : found) {
    readings.push_back(OtherReading(*e));
    // A block that reads two ways inside the other reading combines with it.
    std::unique_ptr<CMfcMessage> other(CMfcMessage::Create(readings.back(), nullptr));
    if (!other) throw std::bad_alloc();
    other->ShareBudgetOf(top);
    std::vector<CMfcEntity*> further;
    FindTwoWays(*other, further);
    if (!further.empty()) return false;
  }
  return true;
}

void FramingTexts(CMfcEntity& top, std::vector<CMfcString>& texts) {
  CMfcBody* body = top.Body();
  if (body == nullptr || body->IsOpaque()) return;
  switch (body->Kind()) {
    case kBodyMultipart:
      for (CMfcBody* framing : {body->Preamble(), body->Epilogue()}) {
        if (framing == nullptr || framing->Length() == 0) continue;
        texts.push_back(PlainTextEntity(framing->AsString()));
      }
      for (CMfcBodyPart* p = body->FirstBodyPart(); p != nullptr; p = p->Next()) FramingTexts(*p, texts);
      break;
    case kBodyMessage:
      if (CMfcMessage* m = body->Message()) FramingTexts(*m, texts);
      break;
    default: break;
  }
}

namespace {

// The files of one listing and the bytes they hold, within a bound.
struct FileList {
  std::vector<MfcEncodedFile>& files;
  uint64_t maxBytes;
  // Only the other decodings of the leaves (ListOtherDecodingFiles).
  bool decodingsOnly = false;
  uint64_t bytes = 0;
  // False (the file left out) once the files would hold more than maxBytes.
  bool Add(MfcEncodedFile&& file) {
    bytes += uint64_t{file.name.length()} + file.content.length();
    if (bytes > maxBytes) return false;
    files.push_back(std::move(file));
    return true;
  }
};

// Appends the files encoded in the text segments of an entity; false past
// the part budget or the byte bound.
bool AppendSegmentFiles(CMfcEntity& entity, FileList& list) {
  CMfcBody* segments = entity.TextSegments();
  if (segments == nullptr) return true;
  for (CMfcUUBodyPart* s = segments->FirstUUPart(); s != nullptr; s = s->Next()) {
    if (s->Kind() == kSegPlain) continue;
    MfcEncodedFile file, resource;
    if (DecodeSegment(*s, file.content, &file.name, &resource.content).code < 0) file.content = s->AsString();
    if (file.name.empty()) file.name = s->FileNameStr();
    resource.name = file.name;
    if (!list.Add(std::move(file))) return false;
    if (!resource.content.empty() && !list.Add(std::move(resource))) return false;
  }
  return (segments->Defects() & (kDefectPartLimit | kDefectNestingLimit)) == 0;
}

// The files encoded in the text of an entity given as a string.
bool AppendTextFiles(const CMfcString& entity, FileList& list) {
  std::unique_ptr<CMfcMessage> message(CMfcMessage::Create(entity, nullptr));
  if (!message) throw std::bad_alloc();
  return AppendSegmentFiles(*message, list);
}

bool AppendEntityFiles(CMfcEntity& entity, FileList& list, int32_t depth);

// The files of a text parsed as a mail on the budget of `owner`'s tree.
bool AppendMailFiles(const CMfcString& text, CMfcEntity& owner, FileList& list, int32_t depth) {
  std::unique_ptr<CMfcMessage> mail(CMfcMessage::Create(text, nullptr));
  if (!mail) throw std::bad_alloc();
  mail->ShareBudgetOf(owner);
  return AppendEntityFiles(*mail, list, depth + 1);
}

// The files of the mails a file holds: the entity of a SignedData, and
// (unless the file is text) the mails of an mbox. True, with no files, for
// a file that holds none.
bool AppendHeldMails(const CMfcString& content, bool text, CMfcEntity& owner, FileList& list, int32_t depth) {
  CMfcString entity;
  if (SignedDataContent(content, entity)) return entity.empty() || AppendMailFiles(entity, owner, list, depth);
  if (text) return true;
  std::vector<CMfcString> mails;
  const bool whole = MboxMails(content, mails, static_cast<size_t>(LimitsOf(&owner).parts));
  for (const CMfcString& mail : mails)
    if (!AppendMailFiles(mail, owner, list, depth)) return false;
  return whole || mails.empty();
}

// The media type of a leaf, lower case; text/plain without a Content-Type.
CMfcString LeafType(CMfcHeaders* h) {
  if (!h->HasContentType()) return CMfcString("text/plain");
  CMfcString type = h->ContentType()->TypeStr();
  type.append("/");
  type.append(h->ContentType()->SubtypeStr());
  type.ToLower();
  return type;
}

// The files of one entity of a container, in text order. `depth` counts the
// entities above it, in its own tree and in the mails parsed again on the
// way (a multipart read decoded, a partial mail): past the nesting limit a
// limit is reached.
bool AppendEntityFiles(CMfcEntity& entity, FileList& list, int32_t depth) {
  if (depth > LimitsOf(&entity).nestingDepth) return false;
  CMfcBody* body = entity.Body();
  if (body == nullptr) return true;
  if (body->IsOpaque() || body->Unwalked() != nullptr) return false;
  CMfcHeaders* h = entity.Headers();
  switch (body->Kind()) {
    case kBodyMultipart: {
      // A multipart sent in a transfer encoding is read decoded too.
      if (CMfcString mail; DecodedMultipart(entity, mail) && !AppendMailFiles(mail, entity, list, depth)) return false;
      for (CMfcBody* framing : {body->Preamble(), body->Epilogue()}) {
        if (framing == nullptr || framing->Length() == 0 || list.decodingsOnly) continue;
        if (!AppendTextFiles(PlainTextEntity(framing->AsString()), list)) return false;
      }
      for (CMfcBodyPart* p = body->FirstBodyPart(); p != nullptr; p = p->Next())
        if (!AppendEntityFiles(*p, list, depth + 1)) return false;
      return true;
    }
    case kBodyMessage:
      // An enclosed mail that did not parse cannot be walked: not complete.
      if (CMfcMessage* m = body->Message()) return AppendEntityFiles(*m, list, depth + 1);
      return false;
    default: {
      // The first piece of a partial mail holds a mail, or its start.
      if (h->HasContentType() && h->ContentType()->Type() == kTypeMessage && CarriesWholeMail(*h->ContentType()))
        return AppendMailFiles(body->AsString(), entity, list, depth);
      MfcEncodedFile leaf;
      leaf.name = entity.AttachmentName();
      leaf.contentType = LeafType(h);
      // What lenient readers decode the body as, under the leaf's name.
      for (CMfcString& decoding : OtherDecodings(entity))
        if (!list.Add(MfcEncodedFile{leaf.name, std::move(decoding), leaf.contentType})) return false;
      if (list.decodingsOnly) return true;
      if (!ExtractBodyPartToString(&entity, leaf.content)) leaf.content = body->AsString();
      const CMfcString content = leaf.content;
      if (!list.Add(std::move(leaf))) return false;
      return AppendSegmentFiles(entity, list) && AppendHeldMails(content, HoldsText(entity), entity, list, depth);
    }
  }
}

}  // namespace

bool ListEncodedFiles(const CMfcString& entity, std::vector<MfcEncodedFile>& files, uint64_t maxBytes) {
  files.clear();
  FileList list{files, maxBytes};
  return AppendTextFiles(entity, list);
}

bool ListOtherDecodingFiles(const CMfcString& mail, std::vector<MfcEncodedFile>& files, uint64_t maxBytes) {
  files.clear();
  FileList list{files, maxBytes, true};
  std::unique_ptr<CMfcMessage> message(CMfcMessage::Create(mail, nullptr));
  if (!message) throw std::bad_alloc();
  return AppendEntityFiles(*message, list, 0);
}

bool ListHeldMailFiles(const CMfcString& content, std::vector<MfcEncodedFile>& files, uint64_t maxBytes) {
  files.clear();
  FileList list{files, maxBytes};
  CMfcEntity budget;
  return AppendHeldMails(content, false, budget, list, 0);
}

bool ListContainerFiles(const CMfcString& container, std::vector<MfcEncodedFile>& files, uint64_t maxBytes) {
  files.clear();
  FileList list{files, maxBytes};
  std::unique_ptr<CMfcMessage> message(CMfcMessage::Create(container, nullptr));
  if (!message) throw std::bad_alloc();
  if (!AppendEntityFiles(*message, list, 0)) return false;
  std::vector<CMfcString> readings;
  if (!OtherReadings(*message, readings)) return false;
  for (const CMfcString& reading : readings) {
    std::unique_ptr<CMfcMessage> other(CMfcMessage::Create(reading, nullptr));
    if (!other) throw std::bad_alloc();
    other->ShareBudgetOf(*message);
    if (!AppendEntityFiles(*other, list, 0)) return false;
  }
  return true;
}

}  // namespace velmoran::mime
