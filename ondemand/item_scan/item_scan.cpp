#include "ondemand/item_scan/item_scan.h"

#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/text/loaded_texts.h"
#include "mime/body.h"
#include "mime/decodings.h"
#include "mime/enclosed.h"
#include "mime/mechanism.h"
#include "mime/message.h"
#include "mime/ops/message_ops.h"
#include "ondemand/item_scan/message_edit.h"
#include "ondemand/item_scan/scan_common.h"
#include "ondemand/item_scan/verdicts.h"
#include "platform/text.h"
#include "lib/templates/virus_info.h"
#include "scan-client/filetype/attachment_decision.h"
#include "scan-client/manager/scan_manager.h"

namespace velmoran::ods {

namespace {

using exchange::ado::Stream;
using exchange::cdo::IBodyPart;
using exchange::cdo::IBodyParts;
using exchange::cdo::IMessage;
using plat::com::ComPtr;

std::string Text(uint32_t id) { return NvLocalisedText(id); }

TemplateView ViewOf(const CTemplateEntry& entry) { return {entry.m_active, entry.m_subject, entry.m_body}; }

// The deepest level entered: the task's maximum, bounded by the MIME
// library's nesting limit.
bool MayEnter(const SCAN_MESSAGE_CONTEXT* context) {
  const uint32_t limit = context->maxDepth == 0 || context->maxDepth > MaxWalkDepth() ? MaxWalkDepth()
                                                                                       : context->maxDepth;
  return context->depth < limit;
}

SCAN_STREAM_INFO StreamInfo(SCAN_MESSAGE_CONTEXT* context, std::string objectName, uint32_t disinfect,
                            IScanStreamQuarantine* quarantine) {
  SCAN_STREAM_INFO info;
  info.objectName = std::move(objectName);
  info.sender = context->sender;
  info.recipient = context->recipient;
  info.subject = context->subject;
  info.itemUrl = context->itemUrl;
  info.attemptToDisinfect = disinfect;
  info.stopEvent = context->stopEvent;
  info.maxMimeDepth = context->maxDepth;
  info.heuristics = context->heuristics;
  // A report-only action lets the scan go on past a grayware detection.
  info.graywareMode = !context->graywareEnabled ? scanclient::GreywareCheck::kOff
                      : context->graywareAction == kGraywareActionReportOnly
                          ? scanclient::GreywareCheck::kReportAndContinue
                          : scanclient::GreywareCheck::kReport;
  info.archiveOptions = context->archiveOptions;
  info.quarantine = quarantine;
  info.hooks = context->env ? &context->env->hooks : nullptr;
  return info;
}

HRESULT HrScanBodyParts(IMessage* message, IBodyPart* owner, IBodyParts* parts, SCAN_MESSAGE_CONTEXT* context,
                        bool& changed, bool leaveLastAttachment);

std::string Bytes(const Stream& stream) { return std::string(stream.Bytes().begin(), stream.Bytes().end()); }

// A binary memory stream holding the bytes, at position 0.
HRESULT MemoryStream(const std::string& bytes, ComPtr<Stream>& out) {
  HRESULT hr = Stream::Create(&out);
  if (SUCCEEDED(hr)) hr = out->Open(exchange::ado::adModeReadWrite);
  if (SUCCEEDED(hr)) hr = out->put_Type(exchange::ado::adTypeBinary);
  if (SUCCEEDED(hr) && !bytes.empty())
    hr = out->Write(exchange::Variant::FromBytes(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  if (SUCCEEDED(hr)) hr = out->put_Position(0);
  return hr;
}

// The header fields that say what a part's body is, as a header block.
std::string EntityHeader(IBodyPart* part) {
  ComPtr<exchange::cdo::Fields> fields;
  THROW_IF_FAILED(part->get_Fields(fields.put()));
  std::string header = "MIME-Version: 1.0\r\n";
  const std::pair<const char*, const char*> wanted[] = {{"content-type", "Content-Type"},
                                                        {"content-transfer-encoding", "Content-Transfer-Encoding"}};
  for (const auto& [field, name] : wanted) {
    ComPtr<exchange::cdo::Field> item;
    exchange::Variant value;
    std::string text;
    if (SUCCEEDED(fields->get_Item(std::string(exchange::cdo::kMailHeaderNamespace) + field, item.put())) && item &&
        SUCCEEDED(item->get_Value(value)) && value.ToText(text) && !text.empty())
      header += std::string(name) + ": " + text + "\r\n";
  }
  return header + "\r\n";
}

// A part as stored: the header block above and its body as it stands in the
// message, for the scan server to take apart.
std::string EntityText(IBodyPart* part) {
  ComPtr<Stream> body;
  THROW_IF_FAILED(part->GetEncodedContentStream(body.put()));
  return EntityHeader(part) + Bytes(*body.get());
}

// The parts of the owner's multipart body that lie past the `walked` ones
// the message object shows (cut off by the part budget), as a message of
// their own; empty when there are none. The body is split again on a budget
// of its own: the parts the object shows come out the same, and the rest
// follows (again cut off, as its epilogue, when it is still too long).
std::string PartsPastBudget(IBodyPart* owner, LONG walked) {
  const std::string header = EntityHeader(owner);
  ComPtr<Stream> stored;
  THROW_IF_FAILED(owner->GetEncodedContentStream(stored.put()));
  const std::string text = header + Bytes(*stored.get());
  mime::MfcMessageHolder entity(
      mime::CMfcMessage::Create(mime::CMfcString(text.data(), static_cast<uint32_t>(text.size())), nullptr));
  if (!entity) throw std::bad_alloc();
  mime::CMfcBody* body = entity->Body();
  std::vector<mime::CMfcBodyPart*> found;
  for (mime::CMfcBodyPart* p = body->FirstBodyPart(); p; p = p->Next()) found.push_back(p);
  const bool cut = (body->Defects() & mime::kDefectPartLimit) != 0 && body->Epilogue() != nullptr;
  if (found.size() <= static_cast<size_t>(walked) && !cut) return "";
  const std::string boundary(body->Boundary().data(), body->Boundary().length());
  std::string rest = header;
  bool first = true;
  for (size_t i = static_cast<size_t>(walked); i < found.size(); ++i) {
    const mime::CMfcString& part = found[i]->AsString();
    rest += std::string(first ? "" : "\r\n") + "--" + boundary + "\r\n";
    rest.append(part.data(), part.length());
    first = false;
  }
  if (!cut) return rest + "\r\n--" + boundary + "--\r\n";
  // The epilogue begins with the line break of its first delimiter.
  const mime::CMfcString& epilogue = body->Epilogue()->AsString();
  std::string_view tail(epilogue.data(), epilogue.length());
  if (first) tail.remove_prefix(tail.starts_with("\r\n") ? 2 : tail.starts_with("\n") ? 1 : 0);
  rest.append(tail);
  return rest;
}

// Walks a text as a message of its own; `changed` when something in it
// needs a change.
HRESULT HrScanAsMessage(const std::string& text, SCAN_MESSAGE_CONTEXT* context, bool leaveLastAttachment,
                        bool& changed) {
  ComPtr<Stream> stream;
  ComPtr<IMessage> message;
  ComPtr<exchange::cdo::IDataSource> source;
  THROW_IF_FAILED(MemoryStream(text, stream));
  THROW_IF_FAILED(
      exchange::cdo::CreateMessage(exchange::cdo::CLSID_Message, exchange::cdo::IID_IMessage, message.put_void()));
  THROW_IF_FAILED(message->get_DataSource(source.put()));
  THROW_IF_FAILED(source->OpenObject(stream.get(), "_Stream"));
  changed = false;
  return HrScanMessageEx(message.get(), context, changed, leaveLastAttachment);
}

// Walks parts the item's walk does not reach (cut off by the part limit, or
// the other reading of a header block) as a message of their own. They
// cannot be changed in the item: one that needs a change fails the walk.
HRESULT HrScanRest(const std::string& rest, SCAN_MESSAGE_CONTEXT* context, bool leaveLastAttachment) {
  NVTRACE(kTraceModule, TRACE_WARNING, 2, "Parts the walk does not reach are scanned as a message of their own\n");
  bool changed = false;
  const HRESULT hr = HrScanAsMessage(rest, context, leaveLastAttachment, changed);
  if (FAILED(hr)) return hr;
  if (changed) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "A part past the part limit needs a change the item cannot take\n");
    return kItemOverLimit;
  }
  return S_OK;
}

// A part as stored, for ListEncodedFiles.
mime::CMfcString PartEntity(IBodyPart* part) {
  const std::string text = EntityText(part);
  return mime::CMfcString(text.data(), static_cast<uint32_t>(text.size()));
}

// Decoded content as a text entity whose encoded files ListEncodedFiles
// finds.
mime::CMfcString AsTextEntity(const Stream& content) {
  return mime::PlainTextEntity(reinterpret_cast<const char*>(content.Bytes().data()),
                               static_cast<uint32_t>(content.Bytes().size()));
}

// Whether a part of the type is opaque-signed S/MIME (its smime-type is
// read from the part's fields).
bool IsSignedType(const std::string& mediaType) {
  return plat::IEquals(mediaType, "application/pkcs7-mime") || plat::IEquals(mediaType, "application/x-pkcs7-mime");
}

// A part that holds a mail readers open though its type is no mail's: a
// multipart sent in a transfer encoding (base64, quoted-printable), which
// readers decode and take apart, and an opaque-signed S/MIME part, whose
// signature carries the entity readers show: walked as a message of its
// own, one level down. What needs a change there cannot be written back
// into the part's text: `remove` then says the part goes whole.
HRESULT HrScanEnclosedEntity(IBodyPart* part, SCAN_MESSAGE_CONTEXT* context, bool leaveLastAttachment, bool& remove) {
  remove = false;
  mime::MfcMessageHolder entity(mime::CMfcMessage::Create(PartEntity(part), nullptr));
  if (!entity) throw std::bad_alloc();
  mime::CMfcString mail;
  if (mime::DecodedMultipart(*entity.Get(), mail)) {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "A multipart in a transfer encoding is scanned decoded\n");
  } else if (mime::SignedEntity(*entity.Get(), mail)) {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "The entity a signed part carries is scanned\n");
  } else {
    return S_OK;
  }
  if (!MayEnter(context)) {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "MaxNestedLevel is exceeded\n");
    context->depthExceeded = 1;
    return S_OK;
  }
  ++context->depth;
  const HRESULT hr = HrScanAsMessage(std::string(mail.data(), mail.length()), context, leaveLastAttachment, remove);
  --context->depth;
  return hr;
}

// Files of a part, each scanned under its own name; `found` when one is
// infected or suspicious or could not be scanned, so that the part holding
// it is removed (nothing is written back through a file: a cleaned one is
// found too).
HRESULT HrScanFiles(const std::vector<mime::MfcEncodedFile>& files, SCAN_MESSAGE_CONTEXT* context, bool& found) {
  found = false;
  for (const mime::MfcEncodedFile& file : files) {
    const std::string name(file.name.data(), file.name.length());
    NVTRACE(kTraceModule, TRACE_INFO, 5, "'%s' is scanned as a file of its part\n", name.c_str());
    ComPtr<Stream> stream;
    THROW_IF_FAILED(MemoryStream(std::string(file.content.data(), file.content.length()), stream));
    ScanStmQuarantineCallback callback(context);
    SCAN_STREAM_INFO info = StreamInfo(context, name, 0, &callback);
    std::string threat, server, quarantineId;
    int32_t result = 0;
    bool cleaned = false, infected = false, suspicious = false;
    const HRESULT hr =
        HrScanADOStream(stream.get(), &info, threat, result, &cleaned, &infected, &suspicious, server, quarantineId);
    if (FAILED(info.quarantineFailure)) return info.quarantineFailure;
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "HrScanADOStreamEx() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      if (hr != scanclient::NVCIP_S_SCAN_FAILED) return hr;
      found = true;
      continue;
    }
    bool remove = infected || suspicious || cleaned;
    found = found || remove;
    if (threat.empty()) continue;
    std::string action;
    const TemplateView* tmpl = nullptr;
    uint32_t type = 0;
    THROW_IF_FAILED(HrInterpretScanResult(context, info.serverText, result, infected || cleaned, suspicious, false,
                                          remove, action, tmpl, type));
    if (context->results->ServerName().empty() && !server.empty()) context->results->SetServerName(server);
    if (quarantineId.empty()) quarantineId = Text(kTextNone);
    if (type != 0)
      InsertScanResult(type, context->results, name, threat, action, quarantineId,
                       static_cast<uint32_t>(file.content.length()));
  }
  return S_OK;
}

// The uuencoded, xxencoded and BinHex files in a part's text (a body, a
// text or BinHex attachment), each scanned decoded under its own name.
HRESULT HrScanEncodedFiles(const mime::CMfcString& entity, SCAN_MESSAGE_CONTEXT* context, bool& found) {
  found = false;
  std::vector<mime::MfcEncodedFile> files;
  if (!mime::ListEncodedFiles(entity, files)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "A text holds more encoded files than the part limit\n");
    return kItemOverLimit;
  }
  return HrScanFiles(files, context, found);
}

// What readers decode a part's body as where that differs from what the walk
// scanned, each scanned under the part's name: what lenient readers decode
// (mime::OtherDecodings; an attachment is a file), and for a part scanned as
// text (`scannedText`, the text converted from its charset) its bytes as
// decoded, which a reader saves.
HRESULT HrScanOtherDecodings(IBodyPart* part, const std::string& name, SCAN_MESSAGE_CONTEXT* context, bool& found,
                             const std::string* scannedText = nullptr) {
  found = false;
  std::string encoding, type;
  if (FAILED(part->get_ContentTransferEncoding(encoding))) encoding.clear();
  // The part's body under the fields that say how it decodes (its fields
  // object is not asked: that would write a media type put for a while).
  if (FAILED(part->get_ContentMediaType(type)) || type.empty()) type = "text/plain";
  std::erase_if(encoding, [](char c) { return c == '\r' || c == '\n'; });
  std::erase_if(type, [](char c) { return c == '\r' || c == '\n'; });
  ComPtr<Stream> stored;
  THROW_IF_FAILED(part->GetEncodedContentStream(stored.put()));
  const std::string text =
      "Content-Type: " + type + "\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n" + Bytes(*stored.get());
  mime::MfcMessageHolder entity(
      mime::CMfcMessage::Create(mime::CMfcString(text.data(), static_cast<uint32_t>(text.size())), nullptr));
  if (!entity) throw std::bad_alloc();
  mime::BodyFields fields = mime::FieldsOf(*entity.Get());
  fields.file = fields.file || scannedText == nullptr;
  if (fields.carrier == mime::Carrier::kNone) fields.carrier = mime::CarrierOf({}, {}, name);
  std::vector<mime::CMfcString> decodings = mime::OtherDecodings(entity.Get()->Body()->AsString(), fields);
  mime::CMfcString bytes;
  if (scannedText != nullptr && mime::ExtractBodyPartToString(entity.Get(), bytes) &&
      std::string_view(bytes.data(), bytes.length()) != *scannedText)
    decodings.push_back(std::move(bytes));
  std::vector<mime::MfcEncodedFile> files;
  for (mime::CMfcString& decoding : decodings) {
    mime::MfcEncodedFile file;
    file.name = mime::CMfcString(name.data(), static_cast<uint32_t>(name.size()));
    file.content = std::move(decoding);
    files.push_back(std::move(file));
  }
  if (!files.empty()) NVTRACE(kTraceModule, TRACE_INFO, 5, "'%s' is scanned in other decodings too\n", name.c_str());
  return HrScanFiles(files, context, found);
}

// What the message object's parts do not show. A header block of the item
// that reads two ways (a content field given twice): its other reading is
// scanned too; more than one such block, whose readings combine, leaves the
// item unscanned. Files encoded in a preamble or an epilogue: scanned, and
// one that is found leaves the item unscanned, as it cannot be removed.
// `item` is the item's text as read.
HRESULT HrScanOutsideTheParts(const Stream& item, SCAN_MESSAGE_CONTEXT* context) {
  const std::string text = Bytes(item);
  mime::MfcMessageHolder entity(
      mime::CMfcMessage::Create(mime::CMfcString(text.data(), static_cast<uint32_t>(text.size())), nullptr));
  if (!entity) throw std::bad_alloc();
  std::vector<mime::CMfcString> readings;
  if (!mime::OtherReadings(*entity.Get(), readings)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "Several header blocks of the item read two ways\n");
    return kItemOverLimit;
  }
  for (const mime::CMfcString& reading : readings) {
    NVTRACE(kTraceModule, TRACE_WARNING, 2, "A header block reads two ways: the other reading is scanned too\n");
    if (HRESULT hr = HrScanRest(std::string(reading.data(), reading.length()), context, false); FAILED(hr)) return hr;
  }
  // Files in a preamble or an epilogue, which the item's parts do not show:
  // one that is found cannot be removed from the item.
  std::vector<mime::CMfcString> framing;
  mime::FramingTexts(*entity.Get(), framing);
  for (const mime::CMfcString& piece : framing) {
    bool found = false;
    if (HRESULT hr = HrScanEncodedFiles(piece, context, found); FAILED(hr)) return hr;
    if (found) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "A file outside the item's parts needs a change the item cannot take\n");
      return kItemOverLimit;
    }
  }
  return S_OK;
}

bool IsIdentityEncoding(const std::string& encoding) {
  return encoding.empty() || plat::IEquals(encoding, "7bit") || plat::IEquals(encoding, "8bit") ||
         plat::IEquals(encoding, "binary");
}

// Whether the part's body as stored holds more than white space: content
// that decodes to nothing is then scanned as stored. Without a transfer
// encoding the two are the same.
bool StoredHoldsContent(IBodyPart* part) {
  std::string encoding;
  if (SUCCEEDED(part->get_ContentTransferEncoding(encoding)) && IsIdentityEncoding(encoding)) return false;
  ComPtr<Stream> stored;
  if (FAILED(part->GetEncodedContentStream(stored.put()))) return true;
  for (uint8_t c : stored->Bytes())
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
  return false;
}

// The stream through which a part's content is replaced. A part scanned
// as stored has its own: its decoded content stream, after declaring it
// unencoded when its encoding does not decode.
HRESULT ContentToReplace(IBodyPart* part, bool asStored, Stream* scanned, ComPtr<Stream>& out) {
  if (!asStored) {
    scanned->AddRef();
    out = ComPtr<Stream>::Adopt(scanned);
    return S_OK;
  }
  if (SUCCEEDED(part->GetDecodedContentStream(out.put()))) return S_OK;
  ComPtr<exchange::cdo::Fields> fields;
  THROW_IF_FAILED(part->get_Fields(fields.put()));
  if (SUCCEEDED(fields->Delete(std::string(exchange::cdo::kMailHeaderNamespace) + "content-transfer-encoding")))
    THROW_IF_FAILED(fields->Update());
  return part->GetDecodedContentStream(out.put());
}

// S_FALSE: the body's content does not decode, or decodes to nothing from
// something (the caller scans it as stored).
HRESULT HrScanMessageBody(IBodyPart* part, SCAN_MESSAGE_CONTEXT* context, bool& changed) {
  changed = false;
  return GuardCall([&]() -> HRESULT {
    ComPtr<Stream> stream;
    if (HRESULT hr = part->GetDecodedContentStream(stream.put()); FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "body->raw_GetDecodedContentStream() error : 0x%08X\n",
              static_cast<unsigned>(hr));
      return S_FALSE;
    }
    if (HRESULT hr = stream->put_Type(exchange::ado::adTypeText); FAILED(hr))
      NVTRACE(kTraceModule, TRACE_WARNING, 2, "put_Type() error : 0x%08X\n", static_cast<unsigned>(hr));
    LONG size = 0;
    THROW_IF_FAILED(stream->get_Size(size));
    if (size == 0) {
      if (StoredHoldsContent(part)) return S_FALSE;
      NVTRACE(kTraceModule, TRACE_INFO, 5, "StreamSize is 0, body should not be scanned...\n");
      return S_OK;
    }
    ScanStmQuarantineCallback callback(context);
    SCAN_STREAM_INFO info = StreamInfo(context, Text(kTextMessageBody), 1, &callback);
    std::string threat, server, quarantineId;
    int32_t result = 0;
    bool cleaned = false, infected = false, suspicious = false;
    HRESULT hr = HrScanADOStream(stream.get(), &info, threat, result, &cleaned, &infected, &suspicious, server,
                                 quarantineId);
    if (FAILED(info.quarantineFailure)) return info.quarantineFailure;
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "HrScanADOStreamEx() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      if (hr != scanclient::NVCIP_S_SCAN_FAILED) return hr;
      threat.clear();
      cleaned = infected = suspicious = false;
    }
    bool removed = false;
    if (!threat.empty()) {
      bool remove = infected || suspicious;
      std::string action;
      const TemplateView* tmpl = nullptr;
      uint32_t type = 0;
      THROW_IF_FAILED(HrInterpretScanResult(context, info.serverText, result, infected, suspicious, false, remove,
                                            action, tmpl, type));
      if (context->results->ServerName().empty() && !server.empty()) context->results->SetServerName(server);
      if (remove) {
        NVTRACE(kTraceModule, TRACE_INFO, 5, "MessageBody is infected. So it'll be removed...\n");
        THROW_IF_FAILED(stream->put_Position(0));
        THROW_IF_FAILED(stream->WriteText("\r\n  \r\n"));
        THROW_IF_FAILED(stream->SetEOS());
        THROW_IF_FAILED(stream->Flush());
        removed = true;
      }
      if (quarantineId.empty()) quarantineId = Text(kTextNone);
      if (type != 0)
        InsertScanResult(type, context->results, Text(kTextMessageBody), threat, action, quarantineId,
                         static_cast<uint32_t>(size));
    }
    // Files encoded in the text are scanned as files; one that is found
    // takes the body with it.
    bool blockFound = false;
    if (!removed && SUCCEEDED(hr)) {
      if (HRESULT bh = HrScanEncodedFiles(PartEntity(part), context, blockFound); FAILED(bh)) return bh;
    }
    if (!removed && !blockFound && !cleaned && SUCCEEDED(hr)) {
      std::string scanned;
      THROW_IF_FAILED(stream->put_Position(0));
      THROW_IF_FAILED(stream->ReadText(exchange::ado::adReadAll, scanned));
      if (HRESULT rh = HrScanOtherDecodings(part, Text(kTextMessageBody), context, blockFound, &scanned); FAILED(rh))
        return rh;
    }
    if (blockFound) {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "A file in the message body is infected. So the body'll be removed...\n");
      THROW_IF_FAILED(stream->put_Position(0));
      THROW_IF_FAILED(stream->WriteText("\r\n  \r\n"));
      THROW_IF_FAILED(stream->SetEOS());
      THROW_IF_FAILED(stream->Flush());
      removed = true;
    }
    changed = (SUCCEEDED(hr) && cleaned) || removed;
    return S_OK;
  });
}

// What of a part goes to the scan server.
enum class Content {
  kDecoded,  // its decoded content (as stored when it does not decode)
  kStored,   // its body as stored
  kEntity,   // its header and its body as stored (a multipart not entered)
};

// One attachment's scan as it goes: the part, what of it is scanned (its
// stream, read as stored or decoded) and where the outcome goes.
struct AttachmentScan {
  AttachmentScan(IBodyPart* attachment, SCAN_MESSAGE_CONTEXT* scanContext, Content scanned, bool& changedOut,
                 bool& removeOut, std::string& mediaTypeOut)
      : part(attachment),
        context(scanContext),
        content(scanned),
        changed(changedOut),
        remove(removeOut),
        mediaType(mediaTypeOut) {}

  IBodyPart* part;
  SCAN_MESSAGE_CONTEXT* context;
  Content content;
  bool& changed;
  bool& remove;
  std::string& mediaType;
  std::string fileName, partType, shownName;
  ComPtr<Stream> stream;
  bool asStored = false;
  LONG size = 0;
};

// The part's name and type, traced.
void NameAttachment(AttachmentScan& a) {
  a.part->get_FileName(a.fileName);
  a.part->get_ContentMediaType(a.partType);
  a.shownName = a.fileName.empty() ? Text(kTextUnknown) : a.fileName;
  NVTRACE(kTraceModule, TRACE_INFO, 5, "Attachment name : '%s'\n", a.shownName.c_str());
  NVTRACE(kTraceModule, TRACE_INFO, 5, "Content    type : '%s'\n",
          a.partType.empty() ? Text(kTextUnknown).c_str() : a.partType.c_str());
}

// The stream scanned: the whole entity, the decoded content, or the body as
// stored when the content does not decode (or decodes to nothing from a body
// that holds some); its size.
void OpenAttachmentStream(AttachmentScan& a) {
  a.asStored = a.content != Content::kDecoded;
  if (a.content == Content::kEntity) {
    THROW_IF_FAILED(MemoryStream(EntityText(a.part), a.stream));
  } else if (a.content == Content::kDecoded && SUCCEEDED(a.part->GetDecodedContentStream(a.stream.put())) &&
             (a.stream->Bytes().size() > 0 || !StoredHoldsContent(a.part))) {
  } else {
    if (a.content == Content::kDecoded)
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "lpAttachment->GetDecodedContentStream() error\n");
    NVTRACE(kTraceModule, TRACE_WARNING, 2, "'%s' is scanned as stored\n", a.shownName.c_str());
    ComPtr<Stream> stored;
    THROW_IF_FAILED(a.part->GetEncodedContentStream(stored.put()));
    THROW_IF_FAILED(MemoryStream(Bytes(*stored.get()), a.stream));
    a.asStored = true;
  }
  if (HRESULT hr = a.stream->put_Type(exchange::ado::adTypeBinary); FAILED(hr))
    NVTRACE(kTraceModule, TRACE_WARNING, 2, "put_Type() error : 0x%08X\n", static_cast<unsigned>(hr));
  THROW_IF_FAILED(a.stream->get_Size(a.size));
}

// The attachment replaced by a virus-information text made from `tmpl`.
HRESULT ReplaceAttachment(AttachmentScan& a, const std::string& threat, const std::string& server,
                          const std::string& id, const TemplateView& tmpl, uint32_t type) {
  ComPtr<Stream> target;
  THROW_IF_FAILED(ContentToReplace(a.part, a.asStored, a.stream.get(), target));
  return ReplaceAttachByVirusInfo(a.fileName, a.part, target.get(), a.context, static_cast<uint32_t>(a.size), threat,
                                  server, id, tmpl, type, a.mediaType);
}

// A stripped attachment goes, or is replaced by a virus-information text
// when the stripping replacement is active.
HRESULT StripAttachment(AttachmentScan& a, const std::string& text, const std::string& computer,
                        const std::string& id, uint32_t type) {
  a.changed = true;
  if (!a.context->strippingReplacement.active) {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "attachment should be stripped\n");
    a.remove = true;
    return S_OK;
  }
  NVTRACE(kTraceModule, TRACE_INFO, 5, "attachment should be replaced by VirusInfo.txt\n");
  return ReplaceAttachment(a, text, computer, id, a.context->strippingReplacement, type);
}

// A virus-information text of ours is not stripped again; it is still
// scanned, as its checksum line says nothing of what follows it.
bool IsOurVirusInfo(AttachmentScan& a) {
  if (a.asStored || !plat::IEquals(a.fileName, a.context->virusReplacement.fileName) || a.fileName.empty())
    return false;
  templates::VirInfoValues values;
  uint32_t checksum = 0;
  const bool ours = templates::ExamineVirInfoContent(a.fileName, a.stream.get(), values, checksum);
  if (ours) NVTRACE(kTraceModule, TRACE_INFO, 5, "'%s' is not stripped at the Manual Scanning...\n", a.fileName.c_str());
  THROW_IF_FAILED(a.stream->put_Position(0));
  return ours;
}

// The stripping condition before the scan (but for our own texts and
// signed or encrypted content): the answer when the attachment is stripped
// or its quarantine failed, nothing when it goes on to the scan.
std::optional<HRESULT> StripBeforeScan(AttachmentScan& a) {
  std::string contentType = a.mediaType;
  if (IsOurVirusInfo(a) || IsSignedOrCryptedContent(contentType)) return std::nullopt;
  std::string text, computer, quarantineId;
  const bool stripped = ApplyStrippingCondition(a.stream.get(), a.fileName, a.context, false,
                                                static_cast<uint32_t>(a.size), text, computer, quarantineId);
  if (FAILED(a.context->quarantineFailure)) return a.context->quarantineFailure;
  if (!stripped) return std::nullopt;
  return StripAttachment(a, text, computer, quarantineId, kTypeStrippedAttachment);
}

// A scan that failed (`hr`): one the scan-error policy strips is stripped,
// any other failure is returned.
HRESULT OnAttachmentScanFailed(AttachmentScan& a, HRESULT hr, const std::string& threat) {
  NVTRACE(kTraceModule, TRACE_ERROR, 1, "HrScanADOStreamEx() Failed : 0x%08X\n", static_cast<unsigned>(hr));
  if (hr != scanclient::NVCIP_S_SCAN_FAILED) return hr;
  std::string text = threat, computer, id;
  const bool stripped = ApplyStrippingCondition(a.stream.get(), a.fileName, a.context, true,
                                                static_cast<uint32_t>(a.size), text, computer, id);
  if (FAILED(a.context->quarantineFailure)) return a.context->quarantineFailure;
  if (!stripped) return hr;
  return StripAttachment(a, text, computer, id, kTypeScanErrorStripped);
}

// What a clean decoded attachment kept whole holds: the files encoded in a
// text or BinHex file, and the other decodings of the part; one that is
// found takes the attachment with it.
HRESULT ScanWhatAttachmentHolds(AttachmentScan& a, bool cleaned) {
  IBodyPart* const part = a.part;
  SCAN_MESSAGE_CONTEXT* const context = a.context;
  const std::string& fileName = a.fileName;
  const std::string& partType = a.partType;
  const std::string& shownName = a.shownName;
  const Content content = a.content;
  const bool asStored = a.asStored;
  bool& remove = a.remove;
  ComPtr<Stream>& stream = a.stream;
  if (!remove && !cleaned && content == Content::kDecoded &&
      (partType.empty() || mime::IsTextMediaType(partType) || plat::IEquals(partType, "application/mac-binhex40") ||
       mime::StartsAsBinHex(mime::CMfcString(reinterpret_cast<const char*>(stream->Bytes().data()),
                                             static_cast<uint32_t>(stream->Bytes().size()))))) {
    bool found = false;
    if (HRESULT bh = HrScanEncodedFiles(AsTextEntity(*stream.get()), context, found); FAILED(bh)) return bh;
    if (found) {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "A file encoded in '%s' is infected\n", shownName.c_str());
      remove = true;
    }
  }
  if (!remove && !cleaned && content == Content::kDecoded && !asStored) {
    bool found = false;
    if (HRESULT rh = HrScanOtherDecodings(part, fileName, context, found); FAILED(rh)) return rh;
    if (found) {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "Another decoding of '%s' is infected\n", shownName.c_str());
      remove = true;
    }
  }
  return S_OK;
}

// What the scan found: interpreted by the policy, recorded in the results,
// and the attachment replaced by a virus-information text where the
// template for it is active.
HRESULT RecordAttachmentFinding(AttachmentScan& a, const SCAN_STREAM_INFO& info, const std::string& threat,
                                const std::string& server, std::string quarantineId, int32_t result, bool infected,
                                bool suspicious) {
  SCAN_MESSAGE_CONTEXT* const context = a.context;
  std::string action;
  const TemplateView* tmpl = nullptr;
  uint32_t type = 0;
  THROW_IF_FAILED(HrInterpretScanResult(context, info.serverText, result, infected, suspicious, false, a.remove,
                                        action, tmpl, type));
  if (context->results->ServerName().empty() && !server.empty()) context->results->SetServerName(server);
  if (quarantineId.empty()) quarantineId = Text(kTextNone);
  if (type != 0)
    InsertScanResult(type, context->results, a.fileName, threat, action, quarantineId, static_cast<uint32_t>(a.size));
  if (a.remove && tmpl && tmpl->active) {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "attachment should be replaced by VirusInfo.txt\n");
    a.remove = false;
    a.changed = true;
    return ReplaceAttachment(a, threat, server, quarantineId, *tmpl, type);
  }
  return S_OK;
}

// The attachment's stream through the scan server: a cleaned verdict
// changes the part (content read as stored cannot take the cleaned copy and
// goes instead), an infected or suspicious one removes it; a clean one has
// what the attachment holds scanned; the finding is recorded.
HRESULT ScanAttachmentStream(AttachmentScan& a) {
  ScanStmQuarantineCallback callback(a.context);
  SCAN_STREAM_INFO info =
      StreamInfo(a.context, a.fileName, a.asStored ? 0 : a.context->attemptToDisinfect, &callback);
  THROW_IF_FAILED(a.stream->put_Position(0));
  std::string threat, server, quarantineId;
  int32_t result = 0;
  bool cleaned = false, infected = false, suspicious = false;
  HRESULT hr = HrScanADOStream(a.stream.get(), &info, threat, result, &cleaned, &infected, &suspicious, server,
                               quarantineId);
  if (FAILED(info.quarantineFailure)) return info.quarantineFailure;
  if (FAILED(hr)) return OnAttachmentScanFailed(a, hr, threat);
  if (cleaned && a.asStored) {
    // The cleaned copy cannot be written back into content read as stored.
    cleaned = false;
    infected = true;
  }
  if (cleaned) a.changed = true;
  if (infected || suspicious) a.remove = true;
  if (HRESULT held = ScanWhatAttachmentHolds(a, cleaned); FAILED(held)) return held;
  if (threat.empty()) return S_OK;
  return RecordAttachmentFinding(a, info, threat, server, quarantineId, result, infected, suspicious);
}

// Content sent as stored is never cleaned in place: a cleaned verdict
// removes it.
HRESULT HrScanAttachment(IMessage*, IBodyPart* part, SCAN_MESSAGE_CONTEXT* context, bool& changed, bool& remove,
                         std::string& mediaType, Content content) {
  changed = remove = false;
  return GuardCall([&]() -> HRESULT {
    AttachmentScan a{part, context, content, changed, remove, mediaType};
    NameAttachment(a);
    if (content == Content::kDecoded) CheckForAttachAsText(part);
    OpenAttachmentStream(a);
    if (const std::optional<HRESULT> stripped = StripBeforeScan(a)) return *stripped;
    NVTRACE(kTraceModule, TRACE_INFO, 5, "attachment should not be stripped\n");
    if (a.size == 0) {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "StreamSize is 0, attachment should not be scanned...\n");
      return S_OK;
    }
    bool scan = false;
    if (!context->strategy || FAILED(context->strategy->AttachmentShouldBeScanned(a.stream.get(), a.fileName, scan)) ||
        !scan) {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "attachment should not be scanned\n");
      return S_OK;
    }
    NVTRACE(kTraceModule, TRACE_INFO, 5, "attachment should be scanned\n");
    return ScanAttachmentStream(a);
  });
}

// S_FALSE: the part holds no message that opens (the caller scans it as
// stored).
HRESULT HrScanEmbMessage(IBodyPart* part, SCAN_MESSAGE_CONTEXT* context, bool& changed, bool leaveLastAttachment) {
  changed = false;
  return GuardCall([&]() -> HRESULT {
    ComPtr<IMessage> embedded;
    THROW_IF_FAILED(exchange::cdo::CreateMessage(exchange::cdo::CLSID_Message, exchange::cdo::IID_IMessage,
                                                 embedded.put_void()));
    ComPtr<exchange::cdo::IDataSource> source;
    THROW_IF_FAILED(embedded->get_DataSource(source.put()));
    if (HRESULT hr = source->OpenObject(part, "IBodyPart"); FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "pDataSource->raw_OpenObject() error : 0x%08X\n",
              static_cast<unsigned>(hr));
      return S_FALSE;
    }
    HRESULT hr = HrScanMessageEx(embedded.get(), context, changed, leaveLastAttachment);
    if (SUCCEEDED(hr) && changed) THROW_IF_FAILED(source->Save());
    return hr;
  });
}

bool IsMultipartType(const std::string& mediaType) {
  return mediaType.size() >= 10 && plat::IEquals(std::string_view(mediaType).substr(0, 10), "multipart/");
}

// Counts a collection's parts against the budgets; false past the item's.
bool CountParts(SCAN_MESSAGE_CONTEXT* context, LONG count) {
  const uint32_t n = count > 0 ? static_cast<uint32_t>(count) : 0;
  context->docParts += n;
  context->itemParts += n;
  if (context->itemParts <= context->maxItemParts) return true;
  NVTRACE(kTraceModule, TRACE_ERROR, 1, "The item has more than %u parts\n", context->maxItemParts);
  return false;
}

// One part's walk as it goes: its result and the step it came from,
// whether the part is then scanned whole as an attachment (and what of it),
// whether it goes, and whether it changed.
struct PartWalk {
  HRESULT hr = S_OK;
  const char* failed = nullptr;
  bool whole = false;
  Content content = Content::kDecoded;
  // The part goes (what its decoded parts or its scan found needs a change).
  bool removePart = false;
  bool changed = false;
};

// Into the part by what it is: an encoded multipart or a signed part as an
// enclosed entity, a part carrying a whole mail as an embedded message, a
// part without parts as a message body (or kept whole), a part with parts
// as a collection; a depth past the limit keeps it whole.
void EnterPart(IMessage* message, IBodyPart* part, IBodyParts* subParts, LONG subCount, LONG index,
               const std::string& mediaType, const std::string& encoding, SCAN_MESSAGE_CONTEXT* context,
               bool leaveLastAttachment, PartWalk& w) {
  if ((IsMultipartType(mediaType) && !IsIdentityEncoding(encoding)) || IsSignedType(mediaType)) {
    w.hr = HrScanEnclosedEntity(part, context, leaveLastAttachment, w.removePart);
    w.failed = "HrScanEnclosedEntity";
  }
  if (FAILED(w.hr) || w.removePart) {
    // Failed, or removed whole below.
  } else if (mime::CarriesWholeMail(mediaType)) {
    if (MayEnter(context)) {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "TRY TO SCAN PART #%u AS EMBEDDED MESSAGE\n", static_cast<unsigned>(index));
      ++context->depth;
      w.hr = HrScanEmbMessage(part, context, w.changed, leaveLastAttachment);
      --context->depth;
      w.failed = "HrScanEmbMessage";
      // A message that does not open, or that came out of a transfer
      // encoding (which a message may not have), is also scanned as
      // stored: what it decoded to need not be all it holds.
      w.whole = w.hr == S_FALSE || (SUCCEEDED(w.hr) && !IsIdentityEncoding(encoding));
      if (w.whole) w.content = Content::kStored;
    } else {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "MaxNestedLevel is exceeded\n");
      context->depthExceeded = 1;
      w.whole = true;
    }
  } else if (subCount == 0) {
    std::string fileName;
    if (FAILED(part->get_FileName(fileName))) fileName.clear();
    if (fileName.empty() && (plat::IEquals(mediaType, "text/html") || plat::IEquals(mediaType, "text/plain"))) {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "TRY TO SCAN PART #%u AS MESSAGE BODY\n", static_cast<unsigned>(index));
      w.hr = HrScanMessageBody(part, context, w.changed);
      w.failed = "HrScanMessageBody";
      if (!mediaType.empty()) part->put_ContentMediaType(mediaType);
      w.whole = w.hr == S_FALSE;
    } else {
      // A multipart without parts is one the parser kept whole.
      w.whole = true;
      if (IsMultipartType(mediaType)) w.content = Content::kEntity;
    }
  } else if (MayEnter(context)) {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "TRY TO SCAN PART #%u AS PARTS COLLECTION)\n", static_cast<unsigned>(index));
    ++context->depth;
    w.hr = HrScanBodyParts(message, part, subParts, context, w.changed, leaveLastAttachment);
    --context->depth;
    w.failed = "HrScanBodyParts";
  } else {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "MaxNestedLevel is exceeded\n");
    context->depthExceeded = 1;
    w.whole = true;
    w.content = Content::kEntity;
  }
}

// The part scanned whole, as an attachment; the media type it is left with
// is written back.
void ScanPartWhole(IMessage* message, IBodyPart* part, LONG index, const std::string& mediaType,
                   SCAN_MESSAGE_CONTEXT* context, PartWalk& w) {
  std::string fileName;
  if (FAILED(part->get_FileName(fileName))) fileName.clear();
  NVTRACE(kTraceModule, TRACE_INFO, 5, "TRY TO SCAN ATTACHMENT #%u, '%s'\n", static_cast<unsigned>(index),
          fileName.c_str());
  bool attachmentChanged = false;
  std::string written = mediaType;
  w.hr = HrScanAttachment(message, part, context, attachmentChanged, w.removePart, written, w.content);
  w.changed = w.changed || attachmentChanged;
  w.failed = "HrScanAttachment";
  if (!written.empty()) part->put_ContentMediaType(written);
}

// The part that goes: emptied to a blank text when it is the message's only
// part, else deleted from its collection.
void RemovePart(IMessage* message, ComPtr<IBodyPart>& part, IBodyParts* parts, LONG index, bool leaveLastAttachment,
                PartWalk& w) {
  if (!parts) {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "Try to TRUNCATE attachment #%u\n", static_cast<unsigned>(index));
    w.hr = TruncateAttachmentContent(part.get());
    if (SUCCEEDED(w.hr)) w.hr = ConvertToPlainTextPart(part.get());
    w.failed = "TruncateAttachmentContent";
  } else {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "Try to REMOVE attachment #%u\n", static_cast<unsigned>(index));
    part.reset();
    w.hr = DeleteAttachment(message, parts, index, leaveLastAttachment);
    w.failed = "DeleteAttachment";
    if (SUCCEEDED(w.hr)) NVTRACE(kTraceModule, TRACE_INFO, 5, "Attachment was removed successfully.\n");
  }
  w.changed = true;
}

HRESULT HrScanBodyPart(IMessage* message, ComPtr<IBodyPart> part, IBodyParts* parts, LONG index,
                       SCAN_MESSAGE_CONTEXT* context, bool& changed, bool leaveLastAttachment) {
  return GuardCall([&]() -> HRESULT {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "--- We are on %u depth level\n", context->depth);
    std::string mediaType, encoding;
    if (FAILED(part->get_ContentMediaType(mediaType))) mediaType.clear();
    if (FAILED(part->get_ContentTransferEncoding(encoding))) encoding.clear();
    ComPtr<IBodyParts> subParts;
    LONG subCount = 0;
    if (SUCCEEDED(part->get_BodyParts(subParts.put()))) subParts->get_Count(subCount);
    NVTRACE(kTraceModule, TRACE_INFO, 5, "  BodyPart(%u) lSubParts=%u, MediaType : %s, Encoding : %s\n",
            static_cast<unsigned>(index), static_cast<unsigned>(subCount), mediaType.c_str(), encoding.c_str());
    // Counted whether entered or not: the message object has split them.
    if (!CountParts(context, subCount)) return kItemOverLimit;
    PartWalk w;
    EnterPart(message, part.get(), subParts.get(), subCount, index, mediaType, encoding, context, leaveLastAttachment,
              w);
    if (w.whole && SUCCEEDED(w.hr)) ScanPartWhole(message, part.get(), index, mediaType, context, w);
    if (w.removePart && SUCCEEDED(w.hr)) RemovePart(message, part, parts, index, leaveLastAttachment, w);
    if (FAILED(w.hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "%s() Failed : 0x%08X\n", w.failed ? w.failed : "?",
              static_cast<unsigned>(w.hr));
      return w.hr;
    }
    if (w.changed) changed = true;
    return S_OK;
  });
}

// `owner`: the part whose body the collection is (null for a message's
// attachments), looked at for parts past the part budget once the message
// object has split at least half of its budget.
HRESULT HrScanBodyParts(IMessage* message, IBodyPart* owner, IBodyParts* parts, SCAN_MESSAGE_CONTEXT* context,
                        bool& changed, bool leaveLastAttachment) {
  LONG count = 0;
  if (FAILED(parts->get_Count(count))) count = 0;
  const std::string rest =
      owner && 2 * static_cast<uint64_t>(context->docParts) >= static_cast<uint64_t>(mime::DefaultLimits().parts)
          ? PartsPastBudget(owner, count)
          : std::string();
  for (LONG index = count; index >= 1; --index) {
    ComPtr<IBodyPart> part;
    if (HRESULT hr = parts->get_Item(index, part.put()); FAILED(hr) || !part) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "pParts->get_Item() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      continue;
    }
    bool partChanged = false;
    HRESULT hr = HrScanBodyPart(message, std::move(part), parts, index, context, partChanged, leaveLastAttachment);
    if (partChanged) changed = true;
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "HrScanBodyPart(%u) Failed : 0x%08X\n", static_cast<unsigned>(index),
              static_cast<unsigned>(hr));
      return hr;
    }
  }
  return rest.empty() ? S_OK : HrScanRest(rest, context, leaveLastAttachment);
}

// ---- the whole-item scan under the walk ----------------------------------

// A detection's name in `threat` when the engines' own parsing finds one in
// `stream` (a whole message), `grayware` when it is grayware (looked for
// where the grayware policy drops it); a failed scan is returned.
HRESULT HrScanWholeItem(Stream* stream, SCAN_MESSAGE_CONTEXT* context, std::string& threat, bool& grayware) {
  struct NotNow : IScanStreamQuarantine {
    uint32_t NeedQuarantine(int32_t, const std::string&, int&) override { return 1; }
  } notNow;
  threat.clear();
  THROW_IF_FAILED(stream->put_Position(0));
  SCAN_STREAM_INFO info = StreamInfo(context, Text(kTextMessage), 0, &notNow);
  info.wholeItem = true;
  // A report-only policy leaves grayware in the item; the walk reported
  // what it found.
  info.graywareMode = context->graywareEnabled && context->graywareAction == kGraywareActionDrop
                          ? scanclient::GreywareCheck::kReportAndContinue
                          : scanclient::GreywareCheck::kOff;
  std::string server, quarantineId;
  int32_t result = 0;
  bool cleaned = false, infected = false, suspicious = false;
  const HRESULT hr =
      HrScanADOStream(stream, &info, threat, result, &cleaned, &infected, &suspicious, server, quarantineId);
  if (FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "The whole-item scan failed : 0x%08X\n", static_cast<unsigned>(hr));
    return hr;
  }
  if (!infected && !cleaned) threat.clear();
  grayware = result == verdict::kGrayware;
  if (grayware) threat = threat.substr(0, threat.find(' '));
  if (!threat.empty()) NVTRACE(kTraceModule, TRACE_INFO, 5, "The whole item carries '%s'\n", threat.c_str());
  return S_OK;
}

// The item as it would be saved goes once to the engines with their own
// parsing: the message's stream as it now stands when the walk changed it,
// else the stream as read (the same bytes). Whatever they find there the
// walk left in the item, so it is unexplained whatever its name (grayware
// the grayware policy's exclusions let pass): the item as read (`asRead`)
// goes into the quarantine (grayware as the grayware policy says) and the
// message is left with one blank text part, reported as removed. Only once
// the quarantine has its copy is the item emptied, and the emptied item is
// scanned once more: what it still carries (but grayware the exclusions let
// pass) fails it (kItemOverLimit: it cannot be handled in place). A failed
// scan is returned.
HRESULT HrCheckWholeItem(IMessage* message, Stream* asRead, SCAN_MESSAGE_CONTEXT* context, bool& changed) {
  ComPtr<Stream> asSaved;
  if (changed) THROW_IF_FAILED(message->GetStream(asSaved.put()));
  std::string threat;
  bool grayware = false;
  THROW_IF_FAILED(HrScanWholeItem(changed ? asSaved.get() : asRead, context, threat, grayware));
  if (threat.empty()) return S_OK;
  int reason = grayware ? reason::kGrayware : reason::kInfection;
  if (grayware && context->graywareExclusions && context->graywareExclusions->Matches(threat)) {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "Grayware matches GraywareExclusions list\n");
    return S_OK;
  }
  NVTRACE(kTraceModule, TRACE_WARNING, 1, "'%s' is in the item the walk leaves: it is emptied\n", threat.c_str());
  SCAN_STREAM_INFO info = StreamInfo(context, Text(kTextMessage), 0, nullptr);
  std::string quarantineId;
  THROW_IF_FAILED(asRead->put_Position(0));
  if (!grayware || ScanStmQuarantineCallback(context).NeedQuarantine(verdict::kGrayware, threat, reason) == 0)
    THROW_IF_FAILED(QuarantineStream(info, asRead, reason, threat, quarantineId));
  ComPtr<IBodyPart> main;
  ComPtr<IBodyParts> parts;
  LONG count = 0;
  if (SUCCEEDED(message->get_BodyPart(main.put())) && main && SUCCEEDED(main->get_BodyParts(parts.put())) &&
      SUCCEEDED(parts->get_Count(count)) && count > 0) {
    for (LONG i = count; i >= 1; --i) THROW_IF_FAILED(DeleteAttachment(message, parts.get(), i, i == 1));
  } else if (main) {
    THROW_IF_FAILED(TruncateAttachmentContent(main.get()));
    THROW_IF_FAILED(ConvertToPlainTextPart(main.get()));
  }
  changed = true;
  // What would be written back is scanned again: it must come back clean.
  ComPtr<Stream> emptied;
  THROW_IF_FAILED(message->GetStream(emptied.put()));
  std::string left;
  bool leftGrayware = false;
  THROW_IF_FAILED(HrScanWholeItem(emptied.get(), context, left, leftGrayware));
  const bool excluded =
      leftGrayware && context->graywareExclusions && context->graywareExclusions->Matches(left);
  if (!left.empty() && !excluded) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "The emptied item still carries '%s': it is not saved\n", left.c_str());
    return kItemOverLimit;
  }
  LONG size = 0;
  asRead->get_Size(size);
  InsertScanResult((grayware ? kFindingGrayware : kFindingInfection) | kResultRemoved, context->results,
                   Text(kTextMessage), threat, Text(kTextRemovedAction), quarantineId, static_cast<uint32_t>(size));
  return S_OK;
}

}  // namespace

HRESULT HrScanMessageEx(IMessage* message, SCAN_MESSAGE_CONTEXT* context, bool& changed, bool leaveLastAttachment) {
  changed = false;
  // Each message object has a part budget of its own.
  const uint32_t outerParts = context->docParts;
  context->docParts = 0;
  const HRESULT result = GuardCall([&]() -> HRESULT {
    bool mime = false;
    message->get_MimeFormatted(mime);
    ComPtr<IBodyPart> main;
    LONG count = 0;
    ComPtr<IBodyParts> subParts;
    if (FAILED(message->get_BodyPart(main.put())) || !main || FAILED(main->get_BodyParts(subParts.put())) ||
        FAILED(subParts->get_Count(count))) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "err. lpMessage->GetBodyPart()->GetBodyParts()->GetCount()\n");
      count = 0;
    }
    NVTRACE(kTraceModule, TRACE_INFO, 5, "MESSAGE IS %sMIME, %u parts\n", mime ? "" : "NOT ",
            static_cast<unsigned>(count));
    if (!CountParts(context, count)) return kItemOverLimit;
    ComPtr<IBodyParts> parts;
    HRESULT hr = count == 0 ? message->get_Attachments(parts.put()) : S_OK;
    if (count != 0) parts = subParts;
    if (FAILED(hr) || !parts) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "IBodyParts interface can't be acquired : 0x%08X\n",
              static_cast<unsigned>(hr));
      return FAILED(hr) ? hr : E_FAIL;
    }
    LONG n = 0;
    parts->get_Count(n);
    if (n == 0) {
      if (!main) return S_OK;
      return HrScanBodyPart(message, main, nullptr, 0, context, changed, leaveLastAttachment);
    }
    return HrScanBodyParts(message, count != 0 ? main.get() : nullptr, parts.get(), context, changed,
                           leaveLastAttachment);
  });
  context->docParts = outerParts;
  return result;
}

namespace {

// The walk's context for one item: who it is from, the container standing
// for its recipient, and what the task's settings `s` say of viruses,
// grayware, stripping, depth and archives (`archiveOptions` filled for it).
void FillMessageContext(SCAN_MESSAGE_CONTEXT& context, ODSSettings& s, scanclient::ScanRequestOptions& archiveOptions,
                        const std::string& sender, const std::string& subject, const std::string& container,
                        const std::string& itemUrl, HANDLE stopEvent) {
  context.stopEvent = stopEvent;
  context.sender = sender.empty() ? Text(kTextUnknownSender) : sender;
  context.recipient = "<" + container + ">";
  context.subject = subject.empty() ? Text(kTextNone) : subject;
  context.itemUrl = itemUrl;
  context.attemptToDisinfect = s.VirusScanning.AttemptToDisinfect ? 1 : 0;
  context.virusReplacement = ViewOf(s.VirusScanning.Replacement);
  context.quarantineInfected = s.VirusScanning.Quarantine;
  context.infectionQuarantineExclusions = &s.VirusScanning.QuarantineExclusions;
  if (const CSettings::StorageGraywareScanningSettings* gray = s.GraywareSettings.get()) {
    context.graywareEnabled = gray->m_Enabled;
    context.graywareAction = static_cast<uint32_t>(gray->m_Action);
    context.graywareExclusions = &gray->m_GraywareExclusionList;
    context.quarantineGrayware = gray->m_Quarantine;
    context.graywareQuarantineExclusions = &gray->m_DoNotQuarantineList;
    context.graywareReplacement = ViewOf(gray->m_Replacement);
  }
  context.quarantineStripped = s.AttachFiltering.Quarantine;
  context.strippingReplacement = ViewOf(s.AttachFiltering.Replacement);
  context.alertKind = 0;
  context.attachmentsToStrip = &s.AttachFiltering.AttachmentsToStrip;
  context.strippingQuarantineExclusions = &s.AttachFiltering.QuarantineExclusions;
  context.heuristics = s.VirusScanning.HeuristicScanning ? 1 : 0;
  context.maxDepth = s.MaxNestedLevel;
  FillArchiveOptions(s.ArchiveProcessing, archiveOptions);
  context.archiveOptions = &archiveOptions;
  context.dropDisallowedArchives = s.ArchiveProcessing.ActionOnArchivesWithDisallowedFiles == 1;
  context.dropOverNestedArchives = s.ArchiveProcessing.ActionOnExceededNestLevels == 1;
  context.dropPasswordArchives = s.ArchiveProcessing.ActionOnPwdProtectedArchives == 1;
  context.quarantineDroppedArchives = s.ArchiveProcessing.QuarantineDropped;
}

// The item's results: counted in its store's statistics (mailboxes or
// public folders) and added to the report.
void RecordItemResults(const ItemScanEnvironment& env, CScanResultList& results, const std::string& itemUrl,
                       bool inMailbox) {
  NVTRACE(kTraceModule, TRACE_INFO, 5, "Scan result map size: %d, Infected: %d, Stripped=%d, Suspicious=%d\n",
          static_cast<int>(results.Count()), static_cast<int>(results.Infections()),
          static_cast<int>(results.Removed()), static_cast<int>(results.Suspicious()));
  if (env.statistics) {
    CStatistics::Locked record = env.statistics->Lock();
    ODSStoreCounters& group = record->counters(inMailbox);
    ++group.MessagesScanned;
    if (results.Count() > 0) {
      if (env.addReportItem) env.addReportItem(results, itemUrl);
      group.AttachmentsStripped += results.Removed();
      if (results.Infections() != 0) {
        ++group.MessagesInfected;
        group.LastInfectionName = results.LastInfectionMessage();
        group.LastInfectionTime = static_cast<int32_t>(std::time(nullptr));
      } else if (results.Suspicious() != 0) {
        ++group.MessagesSuspicious;
      } else if (results.Grayware() != 0) {
        ++group.MessagesGrayware;
      }
    }
  } else if (results.Count() > 0 && env.addReportItem) {
    env.addReportItem(results, itemUrl);
  }
}

}  // namespace

HRESULT ItemScanner::HrODScanMessage(IMessage* message, bool allowStripping, uint32_t* pChanged,
                                     uint32_t* pQuarantined, HANDLE stopEvent, std::string itemUrl,
                                     uint32_t storageIndex, uint64_t, bool inMailbox) {
  if (pChanged) *pChanged = 0;
  if (pQuarantined) *pQuarantined = 0;
  if (!message) return E_INVALIDARG;
  NVTRACE(kTraceModule, TRACE_INFO, 5, "HrODScanMessage()\n");
  return GuardCall([&]() -> HRESULT {
    const std::string container = m_env.containerName ? m_env.containerName(inMailbox, storageIndex) : "";
    SwitchOnMimeFormatted(message);
    std::string sender, subject;
    if (HRESULT hr = message->get_From(sender); FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "lpMessage->get_From() ERROR : 0x%08X\n", static_cast<unsigned>(hr));
      sender.clear();
    }
    if (FAILED(message->get_Subject(subject))) subject.clear();
    ODSSettingsPtr task = m_env.taskSettings ? m_env.taskSettings() : ODSSettingsPtr();
    if (!task) return E_FAIL;
    auto strategy = std::make_unique<ODSScannerStrategy>(
        *task, m_env.attachmentShouldBeProcessed ? m_env.attachmentShouldBeProcessed : ScanClientsAttachmentDecision);
    task = ODSSettingsPtr();
    auto results = std::make_unique<CScanResultList>();
    ODSSettings& s = strategy->Settings();
    if (!allowStripping) {
      NVTRACE(kTraceModule, TRACE_INFO, 5, "Stripping is disabled (object is not a message)\n");
      s.AttachFiltering.Enabled = false;
    }
    SCAN_MESSAGE_CONTEXT context;
    scanclient::ScanRequestOptions archiveOptions;
    FillMessageContext(context, s, archiveOptions, sender, subject, container, itemUrl, stopEvent);
    context.results = results.get();
    context.strategy = strategy.get();
    context.env = &m_env;

    // The item as read: what the walk does not show is read from it; the
    // whole-item scan under the walk reads it when the walk changes nothing,
    // and quarantines it on a detection.
    ComPtr<Stream> asRead;
    THROW_IF_FAILED(message->GetStream(asRead.put()));
    bool changed = false;
    HRESULT hr = HrScanOutsideTheParts(*asRead.get(), &context);
    if (SUCCEEDED(hr)) hr = HrScanMessageEx(message, &context, changed, false);
    if (SUCCEEDED(hr) && s.VirusScanning.Enabled) hr = HrCheckWholeItem(message, asRead.get(), &context, changed);
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "HrScanMessageEx() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      return hr;
    }
    if (changed && pChanged) *pChanged = 1;
    RecordItemResults(m_env, *results, itemUrl, inMailbox);
    if (changed) RemoveFakeHtmlBody(message);
    return hr;
  });
}

}  // namespace velmoran::ods
