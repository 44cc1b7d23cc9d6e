#include "ondemand/item_scan/message_edit.h"

#include <cctype>

#include "ondemand/item_scan/scan_common.h"
#include "platform/text.h"

namespace velmoran::ods {

namespace {

using plat::com::ComPtr;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string FileNameParameter(const std::string& name, bool& extended) {
  extended = false;
  for (unsigned char c : name)
    if (c >= 0x80) extended = true;
  std::string out;
  if (extended) {
    static const char kHex[] = "0123456789ABCDEF";
    out = "utf-8''";
    for (unsigned char c : name) {
      if (c < 0x20 || c == 0x7F) continue;
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
    return out;
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string FileNameAssignment(const char* parameter, const std::string& name) {
  bool extended = false;
  const std::string value = FileNameParameter(name, extended);
  return extended ? std::string(parameter) + "*=" + value : std::string(parameter) + "=\"" + value + "\"";
}

void CheckForAttachAsText(cdo::IBodyPart* part) {
  if (!part) return;
  std::string name, type;
  if (FAILED(part->get_FileName(name)) || name.empty()) return;
  if (FAILED(part->get_ContentMediaType(type)) || type.empty()) return;
  if (Lower(type).rfind("text/", 0) != 0) return;
  part->put_ContentMediaType("application/octet-stream; " + FileNameAssignment("name", name));
}

bool IsSignedOrCryptedContent(std::string& contentType) {
  contentType = Lower(contentType);
  bool result = false;
  if (contentType == "multipart/signed" || contentType == "multipart/encrypted") {
    result = true;
  } else if (size_t pkcs = contentType.find("pkcs"); pkcs != std::string::npos) {
    result = contentType.find("mime", pkcs) != std::string::npos ||
             contentType.find("signature", pkcs) != std::string::npos;
  }
  NVTRACE(kTraceModule, TRACE_INFO, 7, "Content Type = %s\n", contentType.c_str());
  NVTRACE(kTraceModule, TRACE_INFO, 7, "bResult : %s\n", result ? "True" : "False");
  return result;
}

void SwitchOnMimeFormatted(cdo::IMessage* message) {
  GuardCall([&]() -> HRESULT {
    bool mime = true;
    THROW_IF_FAILED(message->get_MimeFormatted(mime));
    if (mime) return S_OK;
    ComPtr<cdo::IBodyPart> main;
    THROW_IF_FAILED(message->get_BodyPart(main.put()));
    std::string name, text;
    THROW_IF_FAILED(main->get_FileName(name));
    if (name.empty()) return S_OK;
    THROW_IF_FAILED(message->get_TextBody(text));
    THROW_IF_FAILED(message->put_MimeFormatted(true));
    THROW_IF_FAILED(message->put_TextBody(text));
    NVTRACE(kTraceModule, TRACE_INFO, 5, "MimeFormatted switched ON : FileName:'%s'\n", name.c_str());
    return S_OK;
  });
}

bool IsThereHtmlBody(cdo::IMessage* message) {
  bool found = false;
  GuardCall([&]() -> HRESULT {
    bool mime = false;
    THROW_IF_FAILED(message->get_MimeFormatted(mime));
    if (!mime) return S_OK;
    ComPtr<cdo::IBodyPart> main;
    ComPtr<cdo::IBodyParts> parts;
    THROW_IF_FAILED(message->get_BodyPart(main.put()));
    THROW_IF_FAILED(main->get_BodyParts(parts.put()));
    LONG count = 0;
    THROW_IF_FAILED(parts->get_Count(count));
    std::string type;
    if (count == 0) {
      THROW_IF_FAILED(main->get_ContentMediaType(type));
      found = plat::IEquals(type, "text/html");
      return S_OK;
    }
    for (LONG i = 1; i <= count && !found; ++i) {
      ComPtr<cdo::IBodyPart> part;
      THROW_IF_FAILED(parts->get_Item(i, part.put()));
      THROW_IF_FAILED(part->get_ContentMediaType(type));
      if (plat::IEquals(type, "text/html")) {
        found = true;
      } else if (plat::IEquals(type, "multipart/alternative")) {
        ComPtr<cdo::IBodyParts> inner;
        LONG innerCount = 0;
        THROW_IF_FAILED(part->get_BodyParts(inner.put()));
        THROW_IF_FAILED(inner->get_Count(innerCount));
        for (LONG j = 1; j <= innerCount && !found; ++j) {
          ComPtr<cdo::IBodyPart> sub;
          THROW_IF_FAILED(inner->get_Item(j, sub.put()));
          THROW_IF_FAILED(sub->get_ContentMediaType(type));
          found = plat::IEquals(type, "text/html");
        }
      }
    }
    return S_OK;
  });
  NVTRACE(kTraceModule, TRACE_INFO, 7, "IsThereHtmlBody() -> %s\n", found ? "TRUE" : "FALSE");
  return found;
}

bool IsItFakeHtmlBody(const std::string& html) {
  bool result = false;
  const size_t body = html.find("<BODY>");
  if (body != std::string::npos && body + kFakeHtmlMarkerOffset <= html.size()) {
    const std::string_view rest = std::string_view(html).substr(body + kFakeHtmlMarkerOffset);
    const size_t n = sizeof kFakeHtmlMarker - 1;
    result = rest.size() >= n && plat::IEquals(rest.substr(0, n), kFakeHtmlMarker);
  }
  NVTRACE(kTraceModule, TRACE_INFO, 7, "IsItFakeHtmlBody() -> %s\n", result ? "TRUE" : "FALSE");
  return result;
}

void RemoveFakeHtmlBody(cdo::IMessage* message) {
  NVTRACE(kTraceModule, TRACE_INFO, 5, "RemoveFakeHtmlBody()\n");
  GuardCall([&]() -> HRESULT {
    if (!IsThereHtmlBody(message)) return S_OK;
    std::string html, text;
    THROW_IF_FAILED(message->get_HTMLBody(html));
    if (!IsItFakeHtmlBody(html)) return S_OK;
    if (FAILED(message->get_TextBody(text))) text.clear();
    ComPtr<cdo::IBodyPart> main;
    ComPtr<cdo::IBodyParts> parts;
    THROW_IF_FAILED(message->get_BodyPart(main.put()));
    THROW_IF_FAILED(main->get_BodyParts(parts.put()));
    LONG count = 0;
    THROW_IF_FAILED(parts->get_Count(count));
    for (LONG i = 1; i <= count; ++i) {
      ComPtr<cdo::IBodyPart> part;
      std::string type;
      THROW_IF_FAILED(parts->get_Item(i, part.put()));
      THROW_IF_FAILED(part->get_ContentMediaType(type));
      if (plat::IEquals(type, "multipart/alternative") || plat::IEquals(type, "text/html")) {
        part.reset();
        THROW_IF_FAILED(parts->Delete(i));
        break;
      }
    }
    THROW_IF_FAILED(message->put_TextBody(text));
    return S_OK;
  });
}

HRESULT DeleteAttachment(cdo::IMessage*, cdo::IBodyParts* parts, LONG index, bool leaveLastAttachment) {
  return GuardCall([&]() -> HRESULT {
    LONG count = 0;
    THROW_IF_FAILED(parts->get_Count(count));
    NVTRACE(kTraceModule, TRACE_INFO, 5, "bLeaveLastAttach=%d, AttachCounter=%u\n", leaveLastAttachment ? 1 : 0,
            static_cast<unsigned>(count));
    if (!leaveLastAttachment || count >= 2) {
      const HRESULT hr = parts->Delete(index);
      if (SUCCEEDED(hr)) return S_OK;
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "lpAttachments->raw_Delete() Failed : 0x%08X\n",
              static_cast<unsigned>(hr));
    }
    // Emptied instead; when that fails too the attachment is still there.
    ComPtr<cdo::IBodyPart> part;
    THROW_IF_FAILED(parts->get_Item(index, part.put()));
    THROW_IF_FAILED(TruncateAttachmentContent(part.get()));
    return ConvertToPlainTextPart(part.get());
  });
}

HRESULT TruncateAttachmentContent(cdo::IBodyPart* part) {
  return GuardCall([&]() -> HRESULT {
    ComPtr<exchange::ado::Stream> stream;
    if (FAILED(part->GetEncodedContentStream(stream.put()))) THROW_IF_FAILED(part->GetDecodedContentStream(stream.put()));
    THROW_IF_FAILED(stream->put_Position(0));
    THROW_IF_FAILED(stream->SetEOS());
    return stream->Flush();
  });
}

HRESULT ConvertToPlainTextPart(cdo::IBodyPart* part) {
  return GuardCall([&]() -> HRESULT {
    ComPtr<cdo::Fields> fields;
    THROW_IF_FAILED(part->get_Fields(fields.put()));
    for (const char* name : {"urn:schemas:httpmail:attachmentfilename", "urn:schemas:mailheader:content-disposition",
                             "urn:schemas:httpmail:content-disposition-type", "urn:schemas:httpmail:content-media-type",
                             "urn:schemas:mailheader:content-description"})
      fields->Delete(name);
    ComPtr<cdo::Field> type;
    if (SUCCEEDED(fields->get_Item("urn:schemas:mailheader:content-type", type.put())))
      type->put_Value(exchange::Variant::FromString("text/plain"));
    return fields->Update();
  });
}

}  // namespace velmoran::ods
