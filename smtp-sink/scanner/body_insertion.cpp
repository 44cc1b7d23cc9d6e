#include "smtp-sink/scanner/body_insertion.h"

#include <optional>
#include <string_view>

#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "mime/message.h"
#include "mime/ops/message_ops.h"
#include "platform/text.h"
#include "smtp-sink/message/guard.h"
#include "smtp-sink/settings/trace_module.h"
#include "standins/cfilt/cfiltlib.h"

namespace velmoran::smtpsink {
namespace {

constexpr const char* kModule = kTraceModule;

template <class C>
std::basic_string<C> Literal(std::string_view ascii) {
  return std::basic_string<C>(ascii.begin(), ascii.end());
}

template <class C>
C AsciiLower(C c) {
  return c >= 'A' && c <= 'Z' ? static_cast<C>(c - 'A' + 'a') : c;
}

// Whether `body` holds the lower-case ASCII `tag` at `pos`, without regard to case.
template <class C>
bool TagAt(const std::basic_string<C>& body, size_t pos, std::string_view tag) {
  if (body.size() - pos < tag.size()) return false;
  for (size_t i = 0; i < tag.size(); ++i)
    if (AsciiLower(body[pos + i]) != static_cast<C>(tag[i])) return false;
  return true;
}

template <class C>
size_t FindHtmlBodyEndOf(const std::basic_string<C>& body) {
  const std::basic_string<C> open = Literal<C>("</");
  for (size_t pos = body.find(open); pos != std::basic_string<C>::npos; pos = body.find(open, pos + 1))
    if (TagAt(body, pos, "</body>") || TagAt(body, pos, "</html>")) return pos;
  return std::basic_string<C>::npos;
}

template <class C>
std::basic_string<C> TextToHtmlOf(const std::basic_string<C>& text) {
  if (text.empty()) return {};
  const std::basic_string<C> lineEnd = Literal<C>("<br>\r\n");
  std::basic_string<C> html = lineEnd;
  size_t pos = 0;
  for (size_t feed = text.find(C('\n')); feed != std::basic_string<C>::npos; feed = text.find(C('\n'), pos)) {
    size_t end = feed;
    while (end > pos && (text[end - 1] == C('\r') || text[end - 1] == C('\n'))) --end;
    html.append(text, pos, end - pos).append(lineEnd);
    pos = feed + 1;
  }
  html.append(text, pos);
  return html;
}

template <class C>
std::basic_string<C> WrapTextInHtmlOf(const std::basic_string<C>& text) {
  return Literal<C>("<HTML>") + TextToHtmlOf(text) + Literal<C>("</HTML>");
}

template <class C>
bool InsertIntoHtmlBodyOf(std::basic_string<C>& body, const std::basic_string<C>& text) {
  if (text.empty()) return false;
  const size_t end = FindHtmlBodyEndOf(body);
  if (end != std::basic_string<C>::npos) {
    NVTRACE(kModule, TRACE_INFO, 1, "Found </body> Tag at pos. %u\n", static_cast<unsigned>(end));
    body.insert(end, TextToHtmlOf(text));
  } else {
    NVTRACE(kModule, TRACE_WARNING, 1, "Can't find </body> Tag\n");
    body += WrapTextInHtmlOf(text);
  }
  return !body.empty();
}

// A plain body gets the text on a line of its own: a body part's text ends
// without the line break that belongs to the boundary after it.
template <class String, class Text>
void AppendOnItsOwnLine(String& body, const Text& text) {
  using Char = typename Text::value_type;
  if (body.length() != 0 && body.data()[body.length() - 1] != Char('\n')) {
    const Char lineEnd[] = {Char('\r'), Char('\n')};
    body.append(lineEnd, 2);
  }
  body.append(text.data(), static_cast<uint32_t>(text.size()));
}

mime::CMfcString ToMfc(std::string_view text) {
  return mime::CMfcString(text.data(), static_cast<uint32_t>(text.size()));
}

// The text/plain part a message gets when it has no text body.
mime::CMfcMultipartBodyPart NewTextPart(const std::u16string& text) {
  mime::CMfcMultipartBodyPart part;
  part.SetCteStr("8bit");
  part.SetContentType("text/plain;\r\n\tcharset=\"utf-8\"");
  part.SetBody(ToMfc(plat::Utf16ToUtf8(text)));
  return part;
}

// Puts the text into the decoded body of `entity` and writes it back: null
// when decoding or insertion failed, else whether the write-back worked.
template <class Extract, class Replace>
std::optional<bool> PutTextIntoBody(mime::CMfcEntity* entity, const std::u16string& text, int kind, int32_t codePage,
                                    Extract&& extract, Replace&& replace) {
  mime::CMfcString body;
  if (!extract(body)) return std::nullopt;
  if (!InsertTextIntoBodyString(body, text, kind, static_cast<uint32_t>(codePage))) return std::nullopt;
  if (codePage != 0) SetCharsetParameter(entity, "utf-8");
  Promote7BitTo8Bit(entity);
  return replace(body);
}

// A part of a multipart message; the part's own code page, else the message's.
std::optional<bool> PutTextIntoPart(mime::CMfcEntity* part, const std::u16string& text, int kind,
                                    int32_t messageCodePage) {
  int32_t codePage = mime::GetPartCodePage(part);
  if (codePage == 0) codePage = messageCodePage;
  return PutTextIntoBody(
      part, text, kind, codePage, [&](mime::CMfcString& body) { return mime::ExtractBodyPartToString(part, body); },
      [&](const mime::CMfcString& body) { return mime::ReplaceBodyPartFromString(part, body); });
}

}  // namespace

bool AddTextToSinglePartBody(mime::CMfcMessage* whole, const std::u16string& text) {
  if (whole == nullptr || text.empty()) return false;
  bool changed = false;
  const bool completed = Guarded([&] {
    int32_t kind = 0;
    if (mime::IsPlainTextBody(whole, kind)) {
      const int32_t codePage = mime::GetMessageCodepage(whole);
      NVTRACE(kModule, TRACE_INFO, 1, "SinglePartMIME: BodyType=%d, CodePage=%d\n", kind, codePage);
      if (!whole->Headers()->HasContentTransferEncoding()) return;
      changed =
          PutTextIntoBody(
              whole, text, kind, codePage,
              [&](mime::CMfcString& body) { return mime::ExtractAttachmentToString(whole, 0, body); },
              [&](const mime::CMfcString& body) { return mime::ReplaceBodyPartFromString(whole, 0, "noname", body); })
              .value_or(false);
      return;
    }
    NVTRACE(kModule, TRACE_INFO, 1, "SinglePartMIME: Is not a message body\n");
    const mime::CMfcMultipartBodyPart part = NewTextPart(text);
    if (whole->MoveContentFieldsToNewPart() != 1) return;
    changed = mime::CMfcMultipartMessage(whole).AddBodyPart(part) == 1;
  });
  return completed && changed;
}

bool AddTextToMultiPartBody(mime::CMfcMessage* whole, const std::u16string& text) {
  if (whole == nullptr || text.empty()) return false;
  bool changed = false;
  const bool completed = Guarded([&] {
    mime::CMfcEntity* plain = nullptr;
    mime::CMfcEntity* html = nullptr;
    if (!FindTextBodyParts(whole, plain, html)) {
      NVTRACE(kModule, TRACE_INFO, 1, "MultiPartMIME: Does not have a message body\n");
      changed = mime::CMfcMultipartMessage(whole).AddBodyPart(NewTextPart(text)) == 1;
      return;
    }
    const int32_t messageCodePage = mime::GetMessageCodepage(whole);
    if (plain != nullptr) {
      NVTRACE(kModule, TRACE_INFO, 1, "MultiPartMIME: update 'text/plain' body\n");
      const std::optional<bool> written = PutTextIntoPart(plain, text, 1, messageCodePage);
      if (!written) return;
      changed = *written;
    }
    if (html != nullptr) {
      NVTRACE(kModule, TRACE_INFO, 1, "MultiPartMIME: update 'text/html' body\n");
      if (PutTextIntoPart(html, text, 2, messageCodePage).value_or(false)) changed = true;
    }
  });
  return completed && changed;
}

bool FindTextBodyParts(mime::CMfcEntity* message, mime::CMfcEntity*& plain, mime::CMfcEntity*& html) {
  plain = nullptr;
  html = nullptr;
  if (message == nullptr) return false;
  const bool completed = Guarded([&] {
    mime::CMfcEntity* alternative = nullptr;
    auto walk = [&](mime::CMfcEntity* entity) {
      for (mime::CMfcBodyPart* part = entity->Body()->FirstBodyPart(); part != nullptr; part = part->Next()) {
        mime::CMfcHeaders* headers = part->Headers();
        if (!headers->HasContentType()) continue;
        int32_t kind = 0;
        if (mime::IsPlainTextBody(part, kind)) {
          if (kind == 1 && plain == nullptr) plain = part;
          if (kind == 2 && html == nullptr) html = part;
        } else if (alternative == nullptr && headers->ContentType()->Type() == mime::kTypeMultipart &&
                   headers->ContentType()->Subtype() == mime::kSubAlternative) {
          alternative = part;
        }
      }
    };
    walk(message);
    // One multipart/alternative level, only when the top level has no text body.
    if (plain == nullptr && html == nullptr && alternative != nullptr) walk(alternative);
  });
  return completed && (plain != nullptr || html != nullptr);
}


bool InsertTextIntoBodyString(mime::CMfcString& body, const std::u16string& text, int kind, uint32_t codePage) {
  if (text.empty() || (kind != 1 && kind != 2)) return false;
  if (codePage != 0) {
    std::u16string wide;
    if (!Ascii2Unicode(std::string_view(body.data(), body.length()), codePage, wide)) return false;
    if (kind == 1) {
      AppendOnItsOwnLine(wide, text);
    } else if (!InsertIntoHtmlBody(wide, text)) {
      return false;
    }
    body = ToMfc(plat::Utf16ToUtf8(wide));
    return true;
  }
  const std::string ansi = NvWideToAnsiAlloc(text);
  if (kind == 1) {
    AppendOnItsOwnLine(body, ansi);
    return true;
  }
  std::string narrow(body.data(), body.length());
  if (!InsertIntoHtmlBody(narrow, ansi)) return false;
  body = ToMfc(narrow);
  return true;
}

bool InsertIntoHtmlBody(std::u16string& body, const std::u16string& text) { return InsertIntoHtmlBodyOf(body, text); }
bool InsertIntoHtmlBody(std::string& body, const std::string& text) { return InsertIntoHtmlBodyOf(body, text); }
size_t FindHtmlBodyEnd(const std::u16string& body) { return FindHtmlBodyEndOf(body); }
size_t FindHtmlBodyEnd(const std::string& body) { return FindHtmlBodyEndOf(body); }
std::u16string TextToHtml(const std::u16string& text) { return TextToHtmlOf(text); }
std::string TextToHtml(const std::string& text) { return TextToHtmlOf(text); }
std::u16string WrapTextInHtml(const std::u16string& text) { return WrapTextInHtmlOf(text); }
std::string WrapTextInHtml(const std::string& text) { return WrapTextInHtmlOf(text); }

void SetCharsetParameter(mime::CMfcEntity* entity, const char* charset) {
  if (entity == nullptr) return;
  entity->Headers()->ContentType()->SetParam("charset", charset);
}

void Promote7BitTo8Bit(mime::CMfcEntity* entity) {
  if (entity == nullptr || !entity->Headers()->HasContentTransferEncoding()) return;
  mime::CMfcMechanism* encoding = entity->Headers()->ContentTransferEncoding();
  if (encoding->AsEnum() == mime::kCte7bit) encoding->SetAsEnum(mime::kCte8bit);
}

}  // namespace velmoran::smtpsink
