// Content filtering and the disclaimer of NVMessageScanner: the mail's text
// matched against the direction's keyword lists, and the outbound
// disclaimer appended to its body.
#include <string>

#include "foundation/alerts/alerts.h"
#include "foundation/text/loaded_texts.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "mime/headers.h"
#include "mime/media_type.h"
#include "mime/ops/checks.h"
#include "mime/ops/header_words.h"
#include "mime/ops/message_ops.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "lib/directory/environment.h"
#include "quarantine-client/reasons.h"
#include "smtp-sink/message/guard.h"
#include "smtp-sink/scanner/alerts.h"
#include "smtp-sink/scanner/body_insertion.h"
#include "smtp-sink/scanner/message_scanner.h"
#include "smtp-sink/scanner/rtf_body.h"
#include "smtp-sink/settings/trace_module.h"
#include "standins/cfilt/cfiltlib.h"

namespace velmoran::smtpsink {
namespace {

constexpr const char* kContentFilterModule = kTraceModule;
// TNEF properties the filter reads.
constexpr uint32_t kPrSubjectW = 0x0037001F;
constexpr uint32_t kPrBodyW = 0x1000001F;
// A compressed RTF body shorter than this holds no text.
constexpr uint32_t kSmallestRtfBody = 12;

const std::string& Text(uint32_t id) { return NvLocalisedText(id); }

std::string_view View(const mime::CMfcString& s) { return {s.data(), s.length()}; }

// The UTF-16 text of a decoded part: HTML as its visible text.
std::u16string PartText(const mime::CMfcString& bytes, bool html, uint32_t codePage) {
  std::u16string text;
  const bool ok = html ? Html2TextA_FromCP(View(bytes), codePage, text) : Ascii2BSTR(View(bytes), codePage, text);
  if (!ok) text.clear();
  return text;
}

bool Match(void* filter, const std::u16string& text, std::u16string& matched) {
  if (filter == nullptr || text.empty()) return false;
  char16_t keyword[CF_MATCHED_KEYWORD_CHARS] = {};
  if (ContentFiltering_MatchWithResult(filter, text.data(), static_cast<uint32_t>(text.size()), keyword,
                                       CF_MATCHED_KEYWORD_CHARS) == 0) {
    return false;
  }
  matched = keyword;
  return true;
}

// "type/subtype" of an entity's Content-Type.
std::string MediaTypeText(mime::CMfcMediaType* type) {
  return std::string(View(type->TypeStr())) + "/" + std::string(View(type->SubtypeStr()));
}

bool IsTextType(mime::CMfcMediaType* type) {
  return type->Type() == mime::kTypeText && (type->Subtype() == mime::kSubPlain || type->Subtype() == mime::kSubHtml);
}

std::string TrimmedUtf8(const std::u16string& text) { return std::string(Trimmed(plat::Utf16ToUtf8(text))); }

// The body text of a TNEF message: its RTF body, or, for a message that
// carries its body only as plain text (or HTML), that text.
std::u16string TnefBodyText(mime::CMfcMessage* message, uint32_t codePage) {
  auto* tnef = static_cast<mime::CMfcTnefMessage*>(message);
  mime::CMfcString rtf;
  tnef->GetProperty(mime::kPrRtfCompressed, rtf);
  std::u16string text;
  if (rtf.length() > kSmallestRtfBody && GetANSIBodyFromRTF(rtf, text)) {
    NVTRACE(kContentFilterModule, TRACE_INFO, 1, "RTF message text length: %d\n", static_cast<int>(text.size()));
    return text;
  }
  NVTRACE(kContentFilterModule, TRACE_ERROR, 1, "RTF format Failed!\n");
  if (rtf.length() == 0) {
    // BodyText gives the HTML body where the store support mask is set.
    mime::CMfcString body, mask;
    tnef->BodyText(body);
    tnef->GetProperty(mime::kPrStoreSupportMask, mask);
    text = PartText(body, mask.length() == 4, codePage);
    if (text.empty()) {
      mime::CMfcString wide;
      tnef->GetProperty(kPrBodyW, wide);
      text = plat::Utf16LeBytesToUtf16(reinterpret_cast<const uint8_t*>(wide.data()), wide.length());
    }
    NVTRACE(kContentFilterModule, TRACE_INFO, 1, "Plain message text length: %d\n", static_cast<int>(text.size()));
  }
  return text;
}

// The text of a body without MIME structure: decoded by its transfer
// encoding when it has one (text/plain by default), else the pieces between
// its uuencoded blocks, joined (a yEnc block is read as text).
std::u16string UnstructuredBodyText(mime::CMfcMessage* message, int kind, uint32_t codePage) {
  NVTRACE(kContentFilterModule, TRACE_INFO, 1, "mType:%s\n", kind == mime::kKindNone ? "eNone" : "eUUencode");
  std::u16string text;
  mime::CMfcHeaders* headers = message->Headers();
  const int32_t cte = headers->HasContentTransferEncoding() ? headers->ContentTransferEncoding()->AsEnum() : 0;
  mime::CMfcBody* segments = message->TextSegments();
  if (cte == mime::kCteBase64 || cte == mime::kCteQuotedPrintable || segments == nullptr) {
    mime::CMfcString bytes;
    if (mime::ExtractBodyPartToString(message, bytes)) text = PartText(bytes, false, codePage);
  } else {
    for (mime::CMfcUUBodyPart* piece = segments->FirstUUPart(); piece != nullptr; piece = piece->Next()) {
      const bool plain = piece->Kind() == mime::kSegPlain || piece->Kind() == mime::kSegYenc;
      NVTRACE(kContentFilterModule, TRACE_INFO, 1, "isAttachment:%d, isCompound:%d\n", !plain, plain);
      if (plain) text += PartText(piece->AsString(), false, codePage);
    }
  }
  NVTRACE(kContentFilterModule, TRACE_INFO, 1, "Part text length: %d\n", static_cast<int>(text.size()));
  return text;
}

// A single-part MIME mail: its text when it is a text without a file name.
bool MatchSingleMimeText(mime::CMfcMessage* message, uint32_t codePage, void* filter, std::u16string& matched) {
  NVTRACE(kContentFilterModule, TRACE_INFO, 1, "mType:eSingleMIME\n");
  mime::CMfcHeaders* headers = message->Headers();
  if (headers == nullptr || !headers->HasContentType() || !IsTextType(headers->ContentType())) return false;
  if (mime::HasNameParameter(message)) {
    NVTRACE(kContentFilterModule, TRACE_INFO, 1, "message has filename, skip...\n");
    return false;
  }
  mime::CMfcMediaType* type = headers->ContentType();
  mime::CMfcString bytes;
  if (!mime::ExtractAttachmentToString(message, 0, bytes)) return false;
  const std::u16string text = PartText(bytes, type->Subtype() == mime::kSubHtml, codePage);
  NVTRACE(kContentFilterModule, TRACE_INFO, 1, "'%s/%s' part text length: %d\n",
          std::string(View(type->TypeStr())).c_str(), std::string(View(type->SubtypeStr())).c_str(),
          static_cast<int>(text.size()));
  return Match(filter, text, matched);
}

// A multipart mail: the text parts of the body, one at a time, wherever
// they nest in it; a part without a Content-Type is text/plain (in a digest
// it is a message, which the part walk filters as one).
bool MatchMultipartText(mime::CMfcMessage* message, uint32_t codePage, void* filter, std::u16string& matched) {
  NVTRACE(kContentFilterModule, TRACE_INFO, 1, "mType:eMultipartMIME\n");
  auto walk = [&](mime::CMfcBody* body, bool digest, auto& self) -> bool {
    for (mime::CMfcBodyPart* part = body != nullptr ? body->FirstBodyPart() : nullptr; part != nullptr;
         part = part->Next()) {
      mime::CMfcHeaders* headers = part->Headers();
      if (headers == nullptr || (digest && !headers->HasContentType())) continue;
      mime::CMfcMediaType* type = headers->HasContentType() ? headers->ContentType() : nullptr;
      const std::string typeText = type != nullptr ? MediaTypeText(type) : "text/plain";
      if (type == nullptr || IsTextType(type)) {
        if (mime::HasNameParameter(part)) {
          NVTRACE(kContentFilterModule, TRACE_INFO, 1, "'%s' part has filename, skip...\n", typeText.c_str());
          continue;
        }
        if (const int32_t own = mime::GetPartCodePage(part); own != 0) codePage = static_cast<uint32_t>(own);
        mime::CMfcString bytes;
        if (!mime::ExtractBodyPartToString(part, bytes)) continue;
        const bool html = type != nullptr && type->Subtype() == mime::kSubHtml;
        const std::u16string text = PartText(bytes, html, codePage);
        NVTRACE(kContentFilterModule, TRACE_INFO, 1, "'%s' part text length: %d\n", typeText.c_str(),
                static_cast<int>(text.size()));
        if (Match(filter, text, matched)) return true;
      } else if (type->Type() == mime::kTypeMultipart) {
        NVTRACE(kContentFilterModule, TRACE_INFO, 1, "'%s' part has %d subparts\n", typeText.c_str(),
                static_cast<int>(mime::GetNumParts(part)));
        if (self(part->Body(), type->Subtype() == mime::kSubDigest, self)) return true;
      }
    }
    return false;
  };
  mime::CMfcHeaders* top = message->Headers();
  const bool digest = top->HasContentType() && top->ContentType()->Subtype() == mime::kSubDigest;
  return walk(message->Body(), digest, walk);
}

}  // namespace

bool NVMessageScanner::MatchBodyText(mime::CMfcMessage* message, int kind, uint32_t codePage, void* filter,
                                     std::u16string& matched) {
  if (kind == mime::kKindTnef) return Match(filter, TnefBodyText(message, codePage), matched);
  if (kind == mime::kKindNone || kind == mime::kKindRfc822)
    return Match(filter, UnstructuredBodyText(message, kind, codePage), matched);
  if (kind == mime::kKindSingleMime) return MatchSingleMimeText(message, codePage, filter, matched);
  return MatchMultipartText(message, codePage, filter, matched);
}

void NVMessageScanner::CheckForDisallowedContent(mime::CMfcMessage* message, int kind, int parts, int depth) {
  NVTRACE(kContentFilterModule, TRACE_INFO, 1, "CheckForDisallowedContent()\n");
  const bool tnef = kind == mime::kKindTnef;
  // Every message's text is read, an attached one's too; the subject only
  // of the mail itself (and of its TNEF body one level down).
  if (message == nullptr || depth < 1) return;
  const bool ownSubject = depth == 1 || (tnef && depth == 2);
  // A mail without MIME structure has no parts but its text.
  const bool plain = kind == mime::kKindNone || kind == mime::kKindRfc822;
  if (!tnef && parts <= 0 && !plain) return;
  if (m_summary->bannedContentFound || m_settings == nullptr) return;
  const auto& settings = m_settings->ContentFilteringSettings;
  if (!m_settings->filterContent) return;

  uint32_t codePage = 0;
  if (tnef) {
    mime::CMfcString value;
    static_cast<mime::CMfcTnefMessage*>(message)->GetProperty(mime::kPrMessageCodepage, value);
    if (value.length() == 4) codePage = plat::LoadU32le(reinterpret_cast<const uint8_t*>(value.data()));
  } else {
    int32_t type = 0;
    mime::GetMessageKind(message, &type);
    NVTRACE(kContentFilterModule, TRACE_INFO, 1, "bodytype:%d\n", type);
    codePage = static_cast<uint32_t>(mime::GetPartCodePage(message));
  }

  std::u16string matched;
  bool found = false;
  bool inBody = false;
  if (void* bodyFilter = settings.DisallowedKeywordsMessageText.handle()) {
    found = MatchBodyText(message, kind, codePage, bodyFilter, matched);
    if (found) {
      NVTRACE(kContentFilterModule, TRACE_INFO, 1, "Found disallowed content in message body\n");
      inBody = true;
    }
  }
  if (!found && ownSubject) {
    std::u16string subject;
    if (tnef) {
      mime::CMfcString value;
      static_cast<mime::CMfcTnefMessage*>(message)->GetProperty(kPrSubjectW, value);
      if (value.length() > 2) {
        subject = plat::Utf16LeBytesToUtf16(reinterpret_cast<const uint8_t*>(value.data()), value.length());
      }
    } else if (mime::CMfcHeaders* headers = message->Headers(); headers != nullptr && headers->HasField("Subject")) {
      NVTRACE(kContentFilterModule, TRACE_INFO, 1, "Try to get subject...\n");
      if (const mime::CMfcString* text = mime::GetSubjectText(message)) {
        mime::DecodeEncodedWordsToWide(*text, subject, codePage);
      }
    }
    while (!subject.empty() && subject.back() == u'\0') subject.pop_back();
    if (Match(settings.DisallowedKeywordsMessageSubject.handle(), subject, matched)) {
      found = true;
      NVTRACE(kContentFilterModule, TRACE_INFO, 1, "Found disallowed content in message subject\n");
    }
  }
  const std::string keyword = TrimmedUtf8(matched);
  NVTRACE(kContentFilterModule, TRACE_INFO, 1, "result : %d, matched keyword : '%s'", found ? 1 : 0, keyword.c_str());
  if (!found) return;

  m_summary->bannedContentFound = true;
  if (m_settings->actionOnDisallowedContent > 0) m_stop = true;
  const bool quarantine = m_settings->actionOnDisallowedContent == 2;
  const std::string& actionWords = Text(m_stop ? 1009 : 1001);
  const std::string shortReason = std::string("Disallowed content in ") + (inBody ? "message body" : "subject");
  const std::string reason = shortReason + ", it matches '" + keyword + "' content filtering keyword";
  NVTRACE(kContentFilterModule, TRACE_INFO, 1, "Found: %s\n", reason.c_str());
  NVTRACE(kContentFilterModule, TRACE_INFO, 1, "bStop:%d, bQuarantine:%d\n", m_stop, quarantine);
  if (quarantine) quarantineMessage(reason::kDisallowedContent, reason, true);
  if (m_stop) {
    AddResult(Text(1014), shortReason, actionWords, m_contentSize, directory::GetHostName(), kFindingBannedContent);
  }
  if (m_settings->contentFilterAdminNotification > 0) {
    const auto severity = static_cast<uint32_t>(m_settings->contentFilterAdminNotification);
    ReportWithId([this, severity, actionWords, reason](const std::string& id) {
      report_event(alerts::kDisallowedContent.withSeverity(severity), m_properties.sender, m_properties.recipientsText,
                   m_properties.subject, actionWords, id, reason);
    });
  }
}

bool NVMessageScanner::AddDisclaimer(mime::CMfcMessage* message, int depth) {
  if (depth <= 0 || message == nullptr) return false;
  int32_t type = 0;
  int32_t subtype = 0;
  const int32_t kind = mime::GetMessageKind(message, &type, &subtype);
  NVTRACE(kContentFilterModule, TRACE_INFO, 1, "AddDisclaimer(mType:%d, mDepth:%d)\n", kind, depth);
  if (kind == mime::kKindTnef) {
    if (depth > 2) return false;
    if (m_properties.tnefCorrelator.empty()) {
      NVTRACE(kContentFilterModule, TRACE_WARNING, 1,
              "'X-MS-TNEF-Correlator' is not defined. In fact this message is not TNEF\n");
      return false;
    }
  } else if (depth != 1) {
    return false;
  }
  if (m_settings == nullptr || !m_settings->addDisclaimer || m_properties.hasDisclaimer ||
      m_settings->disclaimerText.empty()) {
    return false;
  }
  NVTRACE(kContentFilterModule, TRACE_INFO, 1, "MessageType: %u\n", static_cast<unsigned>(kind));
  const std::u16string text = plat::Utf8ToUtf16(m_settings->disclaimerText);
  bool added = false;
  Guarded([&] {
    switch (kind) {
      case mime::kKindTnef: added = AddTextToTnefRtfBody(static_cast<mime::CMfcTnefMessage*>(message), text); break;
      case mime::kKindSingleMime:
        NVTRACE(kContentFilterModule, TRACE_INFO, 1, "SinglePartMIME: Type=%d/Subtype=%d\n", type, subtype);
        added = mime::ContentSubtype(message) && AddTextToSinglePartBody(message, text);
        break;
      case mime::kKindMultipartMime:
        added = mime::ContentSubtype(message) && AddTextToMultiPartBody(message, text);
        break;
      default: {
        mime::CMfcUUMessage plain(message);
        const std::string ansi = NvWideToAnsiAlloc(text);
        added = plain.AppendTextPart(mime::CMfcString(ansi.data(), static_cast<uint32_t>(ansi.size()))) == 1;
        break;
      }
    }
  });
  if (added) m_properties.hasDisclaimer = true;
  return added;
}

}  // namespace velmoran::smtpsink
