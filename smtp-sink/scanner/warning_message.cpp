#include "smtp-sink/scanner/warning_message.h"

#include <chrono>
#include <new>
#include <string_view>

#include "foundation/crash/crash_handler.h"
#include "foundation/trace/trace.h"
#include "mime/codec.h"
#include "mime/ops/header_words.h"
#include "mime/ops/message_ops.h"
#include "mime/rtf_compressed.h"
#include "mime/tnef_message.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "smtp-sink/message/message_ids.h"
#include "smtp-sink/scanner/attachment_selection.h"
#include "smtp-sink/scanner/header_safe.h"
#include "smtp-sink/scanner/rtf_body.h"
#include "smtp-sink/settings/trace_module.h"

namespace velmoran::smtpsink {

const char* const kWarningCopiedFields[18] = {
    "to",          "cc",          "bcc",        "reply-to",        "sender",        "resent-from",
    "resent-to",   "resent-cc",   "resent-bcc", "resent-reply-to", "resent-sender", "path",
    "return-path", "followup-to", "newsgroups", "approved",        "date",          "message-id"};

namespace {

constexpr const char* kWarningMessageModule = kTraceModule;

// The system's OEM code page: 8-bit texts here are UTF-8.
constexpr uint32_t kOemCodePage = 65001;

constexpr char kTnefCorrelatorField[] = "x-ms-tnef-correlator";
constexpr char kWinmailDat[] = "winmail.dat";
// Longest decoded part name compared with winmail.dat.
constexpr uint32_t kPartNameMaxBytes = 512;

constexpr char kMimeTextContentType[] = "text/plain;\r\n\tcharset=\"utf-8\"";
constexpr char kTnefContentType[] = "application/ms-tnef; name=\"winmail.dat\"";
constexpr char kTnefDisposition[] = "attachment; filename=\"winmail.dat\"";

// MAPI property tags the warning writes beyond those of mime/.
constexpr uint32_t kPrSenderEmailAddressW = 0x0C1F001F;
constexpr uint32_t kWarningMessagePrSubjectW = 0x0037001F;
constexpr uint32_t kPrObjectType = 0x0FFE0003;
constexpr uint32_t kPrInternetCpid = 0x3FDE0003;
constexpr uint32_t kPrAlternateRecipientAllowed = 0x0002000B;
constexpr uint32_t kPrMappingSignature = 0x0FF80102;
constexpr uint32_t kPrStoreRecordKey = 0x0FFA0102;
constexpr uint32_t kPrCreationTime = 0x30070040;
constexpr uint32_t kPrMessageFlags = 0x0E070003;
constexpr uint32_t kPrMsgStatus = 0x0E170003;
// The attachment table of the warned message, copied as it is.
constexpr uint32_t kPrMessageAttachments = 0x0E12000D;
constexpr uint32_t kPrSenderNameA = 0x0C1A001E;
constexpr uint32_t kPrAttachFlags = 0x37140003;
constexpr uint32_t kPrAttachNum = 0x0E210003;

constexpr uint32_t kTnefVersion = 0x00010000;
constexpr char kMessageClass[] = "IPM.Note";
constexpr uint32_t kObjectTypeMessage = 5;
constexpr uint32_t kObjectTypeAttachment = 7;
constexpr uint32_t kStoreSupportMask = 0x0005BFFD;
constexpr uint32_t kWarningMessageFlags = 0x2010;
constexpr uint32_t kMsgStatusWarned = 1;
// PR_MESSAGE_FLAGS of the embedded message: its old read and unmodified
// bits, marked unmodified-by-sender (2).
constexpr uint32_t kEmbeddedFlagsKept = 0x30;
constexpr uint32_t kEmbeddedFlagsSet = 2;

// {03B5A1D7-10F6-11D2-9A1C-004095505023}: the first three fields
// little-endian, the last eight bytes as written.
constexpr uint8_t kWarningGuid[16] = {0xD7, 0xA1, 0xB5, 0x03, 0xF6, 0x10, 0xD2, 0x11,
                                      0x9A, 0x1C, 0x00, 0x40, 0x95, 0x50, 0x50, 0x23};

// attAttachRenddata: rendering type 1 (16 bits), position 0 (32), width and
// height 32 (16 each), flags 0 (32).
constexpr uint8_t kAttachRenddata[14] = {1, 0, 0, 0, 0, 0, 32, 0, 32, 0, 0, 0, 0, 0};

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeEpochOffset = 11644473600;

std::string_view WarningMessageView(const mime::CMfcString& s) { return {s.data(), s.length()}; }

void SetFromAndSubject(mime::CMfcBasicMessage& warning, const WarningSpec& spec) {
  const mime::CMfcString from = HeaderSafe(spec.from, true);
  const mime::CMfcString subject = HeaderSafe(spec.subject, false);
  if (!from.empty()) warning.SetFrom(from);
  if (!subject.empty()) warning.SetSubject(subject);
}

// Runs the build of one warning under the structured-exception translator;
// an exception is traced with the builder's name and gives false.
template <class F>
bool BuildGuarded(const char* builder, F&& build) noexcept {
  const SeTranslatorFunction previous = SeTranslatorInstall();
  bool completed = false;
  try {
    build();
    completed = true;
  } catch (const SE_Exception& e) {
    NVTRACE(kWarningMessageModule, TRACE_ERROR, 1, "Caught an exception at '%s()'.'%s'\n", builder,
            e.getDescription().c_str());
  } catch (...) {
    NVTRACE(kWarningMessageModule, TRACE_ERROR, 1, "Caught an exception at '%s()'.\n", builder);
  }
  SeTranslatorRestore(previous);
  return completed;
}

uint64_t CurrentFileTime() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
  return static_cast<uint64_t>(ticks + kFileTimeEpochOffset * 10'000'000);
}

void SetU32(mime::CMfcTnefMessage& message, uint32_t tag, uint32_t value) {
  uint8_t bytes[4];
  plat::StoreU32le(bytes, value);
  message.SetProperty(tag, bytes, sizeof bytes);
}

void SetU32(mime::CMfcTnefAttachment& attachment, uint32_t tag, uint32_t value) {
  uint8_t bytes[4];
  plat::StoreU32le(bytes, value);
  attachment.SetPropertyBytes(tag, bytes, sizeof bytes);
}

mime::CMfcTnefAttribute MessageAttribute(uint32_t id, const void* bytes, size_t length) {
  mime::CMfcTnefAttribute record;
  record.Set(mime::kLevelMessage, id, bytes, static_cast<int32_t>(length));
  return record;
}

// UTF-16LE bytes of a text with the terminating zero character.
std::vector<uint8_t> WideWithZero(const std::string& text) { return plat::Utf8ToUtf16LeBytes(text, true); }

// An 8-bit text with exactly one terminating zero byte.
std::string NarrowWithZero(const mime::CMfcString* text) {
  std::string out = text ? std::string(WarningMessageView(*text)) : std::string();
  while (!out.empty() && out.back() == '\0') out.pop_back();
  out.push_back('\0');
  return out;
}

// The changes made to the warned TNEF message before it is embedded.
void MarkEmbeddedMessage(mime::CMfcTnefMessage& warned) {
  SetU32(warned, kPrMsgStatus, kMsgStatusWarned);
  mime::CMfcString old;
  warned.GetProperty(kPrMessageFlags, old);
  uint32_t flags = kEmbeddedFlagsSet;
  if (old.length() == 4) flags |= plat::LoadU32le(reinterpret_cast<const uint8_t*>(old.data())) & kEmbeddedFlagsKept;
  SetU32(warned, kPrMessageFlags, flags);
  const std::string subject = NarrowWithZero(mime::GetSubjectText(&warned));
  warned.SetProperty(mime::kPrSubject, subject.data(), static_cast<uint32_t>(subject.size()));
  const std::string sender = NarrowWithZero(mime::GetFromText(&warned));
  warned.SetProperty(kPrSenderNameA, sender.data(), static_cast<uint32_t>(sender.size()));
}

// Attachment 1 of the warning: the warned TNEF message, embedded.
mime::CMfcTnefAttachment EmbeddedAttachment(mime::CMfcTnefMessage& warned, uint64_t now) {
  const std::string title = NarrowWithZero(mime::GetSubjectText(&warned));
  const mime::CMfcString& data = warned.AsString();
  mime::CMfcTnefAttachment attachment;
  mime::CMfcTnefAttribute renddata;
  renddata.Set(mime::kLevelAttachment, mime::kAttAttachRenddata, kAttachRenddata, sizeof kAttachRenddata);
  attachment.AddAttribute(renddata);
  mime::CMfcTnefAttribute titleRecord;
  titleRecord.Set(mime::kLevelAttachment, mime::kAttAttachTitle, title.data(), static_cast<int32_t>(title.size()));
  attachment.AddAttribute(titleRecord);
  attachment.SetPropertyBytes(mime::kPrDisplayName, title.data(), static_cast<uint32_t>(title.size()));
  SetU32(attachment, kPrObjectType, kObjectTypeAttachment);
  SetU32(attachment, kPrAttachFlags, 0);
  SetU32(attachment, mime::kPrAttachSize, data.length());
  SetU32(attachment, kPrAttachNum, 1);
  SetU32(attachment, mime::kPrAttachMethod, mime::kAttachEmbeddedMessage);
  attachment.SetPropertyBytes(mime::kPrAttachDataObj, data.data(), data.length());
  attachment.SetPropertyBytes(kPrStoreRecordKey, kWarningGuid, sizeof kWarningGuid);
  attachment.SetPropertyBytes(kPrMappingSignature, kWarningGuid, sizeof kWarningGuid);
  uint8_t time[8];
  plat::StoreU64le(time, now);
  attachment.SetPropertyBytes(kPrCreationTime, time, sizeof time);
  return attachment;
}

// The TNEF stream of the warning around the warned TNEF message.
mime::CMfcString BuildWarningTnef(mime::CMfcTnefMessage& warned, const WarningSpec& spec, const char* correlator) {
  mime::CMfcTnefMessage tnef;
  const uint64_t now = CurrentFileTime();
  (void)warned.MessageAttributes();  // reads the stream, its key with it
  const uint16_t key = warned.Key();
  NVTRACE(kWarningMessageModule, TRACE_INFO, 1, "attKey : %u(0x%04X)\n", static_cast<unsigned>(key),
          static_cast<unsigned>(key));
  tnef.SetKey(key);
  uint8_t version[4];
  plat::StoreU32le(version, kTnefVersion);
  tnef.AddAttribute(MessageAttribute(mime::kAttTnefVersion, version, sizeof version));
  uint8_t oem[8];
  plat::StoreU32le(oem, kOemCodePage);
  plat::StoreU32le(oem + 4, 0);
  tnef.AddAttribute(MessageAttribute(mime::kAttOemCodepage, oem, sizeof oem));
  tnef.AddAttribute(MessageAttribute(mime::kAttMessageClass, kMessageClass, sizeof kMessageClass));

  tnef.SetProperty(mime::kPrTnefCorrelationKey, correlator, kWarningCorrelatorBytes);
  const std::vector<uint8_t> from = WideWithZero(spec.from);
  tnef.SetProperty(kPrSenderEmailAddressW, from.data(), static_cast<uint32_t>(from.size()));
  const std::vector<uint8_t> subject = WideWithZero(spec.subject);
  tnef.SetProperty(kWarningMessagePrSubjectW, subject.data(), static_cast<uint32_t>(subject.size()));
  SetU32(tnef, mime::kPrRtfInSync, 0);
  SetU32(tnef, kPrObjectType, kObjectTypeMessage);
  SetU32(tnef, kPrInternetCpid, kOemCodePage);
  SetU32(tnef, mime::kPrMessageCodepage, kOemCodePage);
  SetU32(tnef, mime::kPrStoreSupportMask, kStoreSupportMask);
  SetU32(tnef, kPrAlternateRecipientAllowed, 1);
  tnef.SetProperty(kPrMappingSignature, kWarningGuid, sizeof kWarningGuid);
  tnef.SetProperty(kPrStoreRecordKey, kWarningGuid, sizeof kWarningGuid);
  uint8_t time[8];
  plat::StoreU64le(time, now);
  tnef.SetProperty(kPrCreationTime, time, sizeof time);
  SetU32(tnef, kPrMessageFlags, kWarningMessageFlags);
  SetU32(tnef, kPrMsgStatus, kMsgStatusWarned);
  const std::u16string body = u" \n" + plat::Utf8ToUtf16(spec.body);
  mime::CMfcString rtf;
  BuildRtfFromText(body.c_str(), rtf);
  const mime::CMfcString packed = mime::PackRtf(rtf, true);
  tnef.SetProperty(mime::kPrRtfCompressed, packed.data(), packed.length());
  mime::CMfcString attachments;
  warned.GetProperty(kPrMessageAttachments, attachments);
  if (!attachments.empty()) tnef.SetProperty(kPrMessageAttachments, attachments.data(), attachments.length());

  MarkEmbeddedMessage(warned);
  tnef.AddAttachment(EmbeddedAttachment(warned, now));
  return tnef.AsString();
}

}  // namespace

void CopyWarningHeaders(mime::CMfcHeaders* warned, mime::CMfcHeaders* warning) {
  if (warned == nullptr || warning == nullptr) return;
  for (const char* name : kWarningCopiedFields) {
    mime::CMfcField* field = warned->FindField(name);
    if (field == nullptr) continue;
    const mime::CMfcString text = field->FieldBodyStr();
    mime::CMfcField* target = warning->FindField(name);
    if (target == nullptr) {
      target = new mime::CMfcField();
      target->SetFieldNameStr(name);
      warning->AddField(target);
    }
    target->SetBodyText(text);
    warning->SetModified();
  }
}

mime::CMfcMessage* CreateMimeWarn(WarningSpec spec) {
  NVTRACE(kWarningMessageModule, TRACE_INFO, 1, "CreateMimeWarn()\n");
  mime::MfcMessageHolder warning(mime::CMfcMessage::Create(mime::CMfcString(), nullptr));
  if (!warning) return nullptr;
  const bool built = BuildGuarded("CreateMimeWarn", [&] {
    mime::CMfcMultipartMessage multipart(warning.Get());
    multipart.SetAutomaticFields();
    if (spec.warned != nullptr) CopyWarningHeaders(spec.warned->Headers(), warning->Headers());
    SetFromAndSubject(multipart, spec);
    if (!spec.body.empty() && plat::IsValidUtf8(spec.body)) {
      mime::CMfcMultipartBodyPart text;
      text.SetContentType(kMimeTextContentType);
      text.SetCteStr("base64");
      mime::CMfcString encoded;
      mime::EncodeBase64(spec.body.data(), spec.body.size(), encoded);
      text.SetBody(encoded);
      multipart.AddBodyPart(text);
    }
    if (spec.warned != nullptr) {
      mime::CMfcMultipartBodyPart attached;
      attached.SetContentType("message/rfc822");
      attached.SetCteStr("8bit");
      attached.SetDispositionStr("attachment");
      attached.SetBody(spec.warned->AsString());
      multipart.AddBodyPart(attached);
    }
  });
  if (!built) return nullptr;
  NVTRACE(kWarningMessageModule, TRACE_INFO, 1, "new message created\n");
  return warning.Release();
}

mime::CMfcMessage* CreateTnefWarn(WarningSpec spec) {
  mime::MfcMessageHolder warned(ExtractWarnedTnef(spec.warned, spec.tnefPart));
  if (!warned) {
    NVTRACE(kWarningMessageModule, TRACE_ERROR, 1, "TNEF body part (winmail.dat) didn't found or corrupted\n");
    return nullptr;
  }
  NVTRACE(kWarningMessageModule, TRACE_INFO, 1, "CreateTnefWarn()\n");
  mime::MfcMessageHolder warning(mime::CMfcMessage::Create(mime::CMfcString(), nullptr));
  if (!warning) return nullptr;
  const bool built = BuildGuarded("CreateTnefWarn", [&] {
    mime::CMfcBasicMessage basic(warning.Get());
    basic.SetAutomaticFields();
    CopyWarningHeaders(spec.warned->Headers(), warning->Headers());
    char correlator[kWarningCorrelatorBytes] = {};
    MakeMessageIdLocalPartForWarning(correlator, sizeof correlator);
    SetFromAndSubject(basic, spec);
    mime::CMfcHeaders* headers = warning->Headers();
    mime::SetFieldBodyText(headers, "Content-Type", kTnefContentType);
    mime::SetFieldBodyText(headers, "Content-Disposition", kTnefDisposition);
    mime::SetFieldBodyText(headers, kTnefCorrelatorField, correlator);
    basic.SetCteStr("base64");
    const mime::CMfcString stream =
        BuildWarningTnef(*static_cast<mime::CMfcTnefMessage*>(warned.Get()), spec, correlator);
    mime::CMfcString encoded;
    mime::EncodeBase64(stream, encoded);
    basic.SetBody(encoded);
  });
  if (!built) return nullptr;
  NVTRACE(kWarningMessageModule, TRACE_INFO, 1, "new message created\n");
  return warning.Release();
}

mime::CMfcMessage* ExtractWarnedTnef(mime::CMfcMessage* message, int index) {
  if (message == nullptr) return nullptr;
  if (index < 0) index = FindWinmailDatPart(message);
  if (index < 0) return nullptr;
  mime::CMfcString text;
  if (!mime::ExtractAttachmentToString(message, index, text)) {
    NVTRACE(kWarningMessageModule, TRACE_ERROR, 1, "Failed to extract tnef body part: %d\n", index);
    return nullptr;
  }
  if (!HasTnefSignature(&text)) {
    NVTRACE(kWarningMessageModule, TRACE_ERROR, 1, "Part %d has invalid tnef signature\n", index);
    return nullptr;
  }
  mime::CMfcMessage* tnef = mime::NewMessage(text);
  if (tnef != nullptr && mime::GetMessageKind(tnef) != mime::kKindTnef) {
    mime::DeleteMessage(tnef);
    return nullptr;
  }
  return tnef;
}

int FindWinmailDatPart(mime::CMfcMessage* message) {
  if (message == nullptr) return -1;
  mime::CMfcHeaders* headers = message->Headers();
  mime::CMfcField* correlator = headers != nullptr ? headers->FindField(kTnefCorrelatorField) : nullptr;
  if (correlator == nullptr ||
      WarningMessageView(correlator->FieldBodyStr()).find_first_not_of(" \r\n") == std::string_view::npos)
    return -1;
  const int32_t kind = mime::GetMessageKind(message);
  int32_t parts = mime::GetNumParts(message);
  if (parts == 0 && kind != mime::kKindTnef && headers->HasContentType()) parts = 1;
  for (int32_t j = 0; j < parts; ++j) {
    mime::CMfcString name;
    if (!mime::GetAttachmentName(message, j, name)) continue;
    mime::CMfcString decoded;
    mime::DecodeEncodedFileName(name, decoded, kPartNameMaxBytes);
    if (plat::IEquals(WarningMessageView(decoded), kWinmailDat)) return j;
  }
  return -1;
}

}  // namespace velmoran::smtpsink
