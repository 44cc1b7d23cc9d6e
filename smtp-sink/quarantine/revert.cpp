#include "smtp-sink/quarantine/revert.h"

#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings/settings.h"
#include "foundation/trace/trace.h"
#include "mime/mfc_string.h"
#include "platform/text.h"
#include "quarantine-client/mark/release_mark.h"
#include "quarantine-client/paths.h"
#include "lib/pickup/pickup.h"
#include "quarantine-client/release/release_compose.h"
#include "quarantine-client/release/stored_file.h"
#include "smtp-sink/message/guard.h"
#include "smtp-sink/message/mail_msg_ops.h"
#include "smtp-sink/quarantine/message_metadata.h"
#include "smtp-sink/quarantine/whole_message.h"

namespace velmoran::smtpsink {

namespace {

using plat::com::ComPtr;

constexpr HRESULT kDefaultStatus = VltProcessStatus::InternalError;
constexpr HRESULT kNoRecipient = VltProcessStatus::CannotBeDelivered;
constexpr HRESULT kNoStoredFile = VltProcessStatus::SourceFileNotFound;
// Characters, with the zero, the Message-ID and the sender are read with.
constexpr DWORD kMessageIdRoom = 512;
constexpr DWORD kRecipientFlagsProperty = IMMPID_RP_RECIPIENT_FLAGS;

unsigned RevertHex(HRESULT hr) { return static_cast<unsigned>(hr); }

// The reports held for items whose copies are being submitted.
struct HeldReport {
  bool processCompleted = true;
  int32_t processStatus = 0;
  std::string reasonDetails;
  bool hasDetails = false;
};
std::mutex g_heldLock;
std::map<uint64_t, std::optional<HeldReport>> g_held;  // by quarantine id

// Holds the item's reports for its lifetime; Take gives the last one.
class ReportHold {
 public:
  explicit ReportHold(uint64_t id) : m_id(id) {
    std::lock_guard<std::mutex> g(g_heldLock);
    g_held[m_id].reset();
  }
  ~ReportHold() {
    std::lock_guard<std::mutex> g(g_heldLock);
    g_held.erase(m_id);
  }
  ReportHold(const ReportHold&) = delete;
  ReportHold& operator=(const ReportHold&) = delete;
  std::optional<HeldReport> Take() {
    std::lock_guard<std::mutex> g(g_heldLock);
    std::optional<HeldReport> report;
    report.swap(g_held[m_id]);
    return report;
  }

 private:
  uint64_t m_id;
};

// The 8-bit text of a stored property (its bytes up to the first zero).
std::string StoredText(const uint8_t* value, uint32_t size) {
  const auto* text = reinterpret_cast<const char*>(value);
  return std::string(text, strnlen(text, size));
}

// The first nested bag of `type` in the request bag.
bool NestedBag(CPropertyBag& bag, uint32_t type, CPropertyBag& nested) {
  uint32_t id = 0, size = 0;
  for (const uint8_t* v = bag.GetFirst(id, size); v != nullptr; v = bag.GetNext(id, size))
    if (id == type) return nested.AssignBag(v, size);
  return false;
}

bool HasPrefixNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && plat::IEquals(std::string_view(text).substr(0, prefix.size()), prefix);
}

// What one request needs besides the request itself.
struct Request {
  const VltRequestHeader& header;
  CPropertyBag& bag;
  IMailMsgProperties* templateMessage;
  ISMTPServer* server;
  CQuarantineManager* manager;
  bool isMail = false;
  std::string storagePath;
  std::string forward;  // the forward list's text, empty when none
};

// The new message: forked, its content written.
struct NewMessage {
  ComPtr<IMailMsgProperties> message;
  ComPtr<IMailMsgRecipientsAdd> recipients;
  DWORD added = 0;  // recipients added to the list

  bool Create(IMailMsgProperties* templateMessage, std::string_view text) {
    if (!ForkMessage(templateMessage, message, recipients)) return false;
    const auto size = static_cast<DWORD>(text.size());
    HRESULT hr = message->SetContentSize(size);
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "SetContentSize() Failed : 0x%08X\n", RevertHex(hr));
      return false;
    }
    DWORD written = 0;
    hr = message->WriteContent(0, size, &written, reinterpret_cast<const BYTE*>(text.data()));
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "WriteContent() Failed : 0x%08X\n", RevertHex(hr));
      return false;
    }
    return true;
  }

  void Add(DWORD count, const char* const* names, const DWORD* ids) {
    DWORD index = 0;
    HRESULT hr = recipients->AddPrimary(count, names, ids, &index);
    if (SUCCEEDED(hr)) {
      ++added;
    } else {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "AddPrimary('%s') Failed : 0x%08X\n", DebugEscaped(names[0]).c_str(),
              RevertHex(hr));
    }
  }
};

// The stored message properties back on the new message. Only the ids the
// metadata bag holds are taken: another id could set one of the product
// properties, such as the one that lets a reprocessed mail pass unscanned.
void PutBackMessageProperties(Request& r, NewMessage& m) {
  CPropertyBag properties;
  if (!NestedBag(r.bag, kMessagePropertiesBagType, properties)) return;
  uint32_t id = 0, size = 0;
  for (const uint8_t* v = properties.GetFirst(id, size); v != nullptr; v = properties.GetNext(id, size)) {
    if (!IsStoredMessageProperty(id)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "Stored property 0x%08X is not a message property, left out\n", id);
      continue;
    }
    HRESULT hr = m.message->PutProperty(id, size, v);
    if (FAILED(hr)) NVTRACE(kTraceModule, TRACE_ERROR, 1, "PutProperty(0x%08X) Failed : 0x%08X\n", id, RevertHex(hr));
  }
}

// One primary recipient per stored recipient bag that was not delivered.
void AddStoredRecipients(Request& r, NewMessage& m) {
  uint32_t type = 0, bagSize = 0;
  for (const uint8_t* v = r.bag.GetFirst(type, bagSize); v != nullptr; v = r.bag.GetNext(type, bagSize)) {
    if (type != kRecipientPropertiesBagType) continue;
    CPropertyBag recipient;
    if (!recipient.AssignBag(v, bagSize)) continue;
    std::vector<std::string> names;
    std::vector<DWORD> ids;
    DWORD flags = 0;
    uint32_t id = 0, size = 0;
    for (const uint8_t* p = recipient.GetFirst(id, size); p != nullptr; p = recipient.GetNext(id, size)) {
      if ((id == IMMPID_RP_ADDRESS_SMTP || id == IMMPID_RP_ADDRESS_X500) && names.size() < kMaxRecipientAddresses) {
        std::string text = StoredText(p, size);
        if (text.empty()) continue;
        names.push_back(std::move(text));
        ids.push_back(id);
      } else if (id == kRecipientFlagsProperty && size == 4) {
        flags = static_cast<DWORD>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24));
      }
    }
    if (names.empty()) continue;
    if ((flags & RP_DELIVERED) == RP_DELIVERED) {
      NVTRACE(kTraceModule, TRACE_INFO, 1, "Skip recipient ('%s') due to 'RP_DELIVERED'\n",
              DebugEscaped(names[0]).c_str());
      continue;
    }
    std::vector<const char*> pointers;
    for (const auto& n : names) pointers.push_back(n.c_str());
    m.Add(static_cast<DWORD>(names.size()), pointers.data(), ids.data());
  }
}

// Each address of an explicit list as one primary recipient.
void AddListedRecipients(const std::vector<std::string>& list, NewMessage& m) {
  for (const auto& address : list) {
    DWORD id = IMMPID_RP_ADDRESS_SMTP;
    std::string name = address;
    if (HasPrefixNoCase(address, "ex:")) {
      id = IMMPID_RP_LEGACY_EX_DN;
      name.erase(0, 3);
    } else if (HasPrefixNoCase(address, "x500:")) {
      id = IMMPID_RP_ADDRESS_X500;
      name.erase(0, 5);
    }
    const char* names[] = {name.c_str()};
    m.Add(1, names, &id);
  }
}

HRESULT RevertMail(Request& r, std::string_view content, const std::vector<std::string>& forward, NewMessage& m,
                   std::string& messageId) {
  std::string sender;
  CPropertyBag properties;
  if (NestedBag(r.bag, kMessagePropertiesBagType, properties)) {
    uint32_t id = 0, size = 0;
    for (const uint8_t* v = properties.GetFirst(id, size); v != nullptr; v = properties.GetNext(id, size))
      if (id == IMMPID_MP_SENDER_ADDRESS_SMTP) sender = StoredText(v, size);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
  size_t headerEnd = release::FindSMTPHeaderEnd(bytes, content.size());
  if (headerEnd == 0) headerEnd = content.size();
  std::string text;
  if (!release::RestampHeaders(content.substr(0, headerEnd), r.header.quarantineId, sender, release::CalendarNow(),
                               text, messageId)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "MakeMessageId() Failed\n");
    return kDefaultStatus;
  }
  text.append(content.substr(headerEnd));
  if (!m.Create(r.templateMessage, text)) return kDefaultStatus;
  PutBackMessageProperties(r, m);
  if (forward.empty()) AddStoredRecipients(r, m);
  return S_OK;
}

HRESULT RevertAttachment(Request& r, ::CSettings& settings, std::string_view content,
                         std::vector<std::string>& recipients, NewMessage& m, std::string& messageId) {
  release::AttachmentMessage a;
  a.sender = settings.getNotificationSenderAddress();
  release::LastStringProperty(r.bag, idx_ATTACH_OBJECT_ID, false, a.name);
  if (r.forward.empty()) {
    std::string stored;
    if (!release::LastStringProperty(r.bag, idx_ATTACH_RECIPIENTS, true, stored) ||
        !CreateRecipientsList(stored.c_str(), recipients, true)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "CreateRecipientsList(idx_ATTACH_RECIPIENTS) Failed\n");
      return kNoRecipient;
    }
  }
  a.toText = release::BuildToText(recipients, kToFoldWidth);
  a.quarantineId = r.header.quarantineId;
  release::ExpandReleasedAttachmentTemplate(settings.getReturnedQuarantineMessageTemplate(), r.bag,
                                            r.header.quarantineId, a.subject, a.body);
  a.content = content;
  a.now = release::CalendarNow();
  mime::CMfcString text;
  if (!release::ComposeAttachmentMessage(a, text, &messageId)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "The released attachment's message could not be composed\n");
    return kDefaultStatus;
  }
  if (!m.Create(r.templateMessage, std::string_view(text.data(), text.length()))) return kDefaultStatus;
  m.message->PutStringA(IMMPID_MP_RFC822_MSG_SUBJECT, a.subject.c_str());
  m.message->PutStringA(IMMPID_MP_RFC822_FROM_ADDRESS, a.sender.c_str());
  m.message->PutStringA(IMMPID_MP_RFC822_TO_ADDRESS, a.toText.c_str());
  return S_OK;
}

// The stored file: the storage path below the quarantine store or the
// working directory, else the same name in the working directory.
HRESULT OpenStoredFile(Request& r, ::CSettings& settings, release::StoredFile& file) {
  std::string work;
  r.manager->getWorkingDirectory(work);
  NVTRACE(kTraceModule, TRACE_INFO, 1, "Try to create MemoryMappedFile on '%s'\n", r.storagePath.c_str());
  if (SUCCEEDED(file.Open(r.storagePath, {settings.getQuarantineDirectory(), work}))) return S_OK;
  const size_t cut = r.storagePath.find_last_of("/\\");
  if (!work.empty() && cut != std::string::npos && cut + 1 < r.storagePath.size() &&
      SUCCEEDED(file.Open(JoinPath(work, r.storagePath.substr(cut + 1)), {work})))
    return S_OK;
  NVTRACE(kTraceModule, TRACE_ERROR, 1, "Object file '%s' does not exist\n", r.storagePath.c_str());
  return kNoStoredFile;
}

// The revert up to its report: the status to report, or S_FALSE for a whole
// mail committed and submitted, reported when it comes back.
HRESULT Revert(Request& r) {
  if (r.templateMessage == nullptr) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "pTemplate is NULL\n");
    return kDefaultStatus;
  }
  if (r.server == nullptr) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "pServer is NULL\n");
    return kDefaultStatus;
  }
  ::CSettings* settings = r.manager->settings();
  if (settings == nullptr) return kDefaultStatus;
  r.isMail = r.header.objType == SPOOL_OBJ_MAIL;
  if (!r.isMail && r.header.objType != SPOOL_OBJ_ATTACH) return kDefaultStatus;
  uint32_t id = 0, size = 0;
  const uint8_t* v = r.bag.GetFirst(id, size);
  if (v == nullptr || id != idx_OBJECT_STORAGE_PATH) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "idx_OBJECT_STORAGE_PATH is not defined\n");
    return kNoStoredFile;
  }
  r.storagePath = CPropertyBag::StringW(v, size);
  v = r.bag.GetNext(id, size);
  if (v != nullptr && id == idx_ALTERN_RECIPIENTS) r.forward = CPropertyBag::StringW(v, size);
  std::vector<std::string> recipients;
  if (!r.forward.empty() && !CreateRecipientsList(r.forward.c_str(), recipients, !r.isMail)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "CreateRecipientsList(forward_recipients) Failed\n");
    return kNoRecipient;
  }
  release::StoredFile file;
  if (HRESULT hr = OpenStoredFile(r, *settings, file); FAILED(hr)) return hr;
  NVTRACE(kTraceModule, TRACE_INFO, 1, "dwFileSize:%u\n", static_cast<unsigned>(file.Content().size()));

  NewMessage m;
  std::string messageId;
  HRESULT hr = r.isMail ? RevertMail(r, file.Content(), recipients, m, messageId)
                        : RevertAttachment(r, *settings, file.Content(), recipients, m, messageId);
  if (FAILED(hr)) return hr;
  if (!r.isMail || !recipients.empty()) AddListedRecipients(recipients, m);
  if (m.added == 0) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "No recipient left to release to\n");
    return kNoRecipient;
  }
  hr = m.message->PutStringA(IMMPID_MP_RFC822_MSG_ID, messageId.c_str());
  NVTRACE(kTraceModule, TRACE_INFO, 1, "PutStringA(IMMPID_MP_RFC822_MSG_ID,'%s') : 0x%08X\n",
          DebugEscaped(messageId).c_str(), RevertHex(hr));
  const std::u16string qid = plat::Utf8ToUtf16(std::to_string(r.header.quarantineId));
  PutProductDWORD(m.message.get(), kPropRecreated, 1);
  PutProductStringW(m.message.get(), NVAV4MSE_MPROP_QID, qid.c_str());
  PutProductDWORD(m.message.get(), kPropRecreatedKind, r.isMail ? kRecreatedMail : kRecreatedAttachment);
  if (r.header.reqType == VLT_REQ_RELEASE) PutProductDWORD(m.message.get(), kPropReleased, 1);
  HRESULT submitted = S_OK;
  if (!CompleteNewMessage(m.message.get(), m.recipients.get(), r.server, &submitted)) {
    if (submitted == S_OK) return kDefaultStatus;  // not even committed
    NVTRACE(kTraceModule, TRACE_WARNING, 1, "The host did not take the new message : 0x%08X\n", RevertHex(submitted));
    return kRevertTryLater;
  }
  return r.isMail ? S_FALSE : S_OK;
}

}  // namespace

HRESULT RevertQuarantinedObject(const VltRequestHeader& header, CPropertyBag& bag, IMailMsgProperties* templateMessage,
                                ISMTPServer* server, CQuarantineManager* manager) {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "RevertQuarantinedObject()\n");
  NVTRACE(kTraceModule, TRACE_INFO, 1, "Object qid=%llu\n", static_cast<unsigned long long>(header.quarantineId));
  if (manager == nullptr) return E_POINTER;
  Request request{header, bag, templateMessage, server, manager, false, {}, {}};
  HRESULT status = kDefaultStatus;
  std::optional<HeldReport> report;
  {
    ReportHold hold(header.quarantineId);
    Guarded([&] { status = Revert(request); });
    if (status == kRevertTryLater) return status;  // what was held goes with the hold
    report = hold.Take();
  }
  if (!report) {
    if (status == S_FALSE) return S_OK;  // a mail whose copy reported nothing on its way
    report = HeldReport{true, status, {}, false};
  }
  const char* details = report->hasDetails ? report->reasonDetails.c_str() : nullptr;
  HRESULT hr = manager->notifyVLT(header.quarantineId, report->processCompleted, report->processStatus, details);
  if (hr != S_OK)
    hr = manager->spoolNotify(header.quarantineId, report->processCompleted, report->processStatus, details);
  NVTRACE(kTraceModule, TRACE_INFO, 1, "NotifyVLT() returned : 0x%08X\n", RevertHex(hr));
  return status == S_FALSE ? S_OK : status;
}

bool HoldReport(uint64_t quarantineId, bool processCompleted, int32_t processStatus, const char* reasonDetails) {
  std::lock_guard<std::mutex> g(g_heldLock);
  auto it = g_held.find(quarantineId);
  if (it == g_held.end()) return false;
  it->second = HeldReport{processCompleted, processStatus, reasonDetails != nullptr ? reasonDetails : "",
                          reasonDetails != nullptr};
  NVTRACE(kTraceModule, TRACE_INFO, 1, "Report on qid=%llu held until its copy is taken\n",
          static_cast<unsigned long long>(quarantineId));
  return true;
}

bool IsReleasedFromQuarantine(IMailMsgProperties* message, DWORD& kind, bool checkMessageId, uint64_t& quarantineId) {
  kind = 0;
  quarantineId = 0;
  if (message == nullptr) return false;
  DWORD recreated = 0, recreatedKind = 0;
  if (GetProductDWORD(message, kPropRecreated, &recreated) && recreated != 0 &&
      GetProductDWORD(message, kPropRecreatedKind, &recreatedKind) &&
      (recreatedKind == kRecreatedMail || recreatedKind == kRecreatedAttachment)) {
    char16_t id[kQuarantineIdChars] = {};
    if (!GetQuarantineIdProperty(message, kQuarantineIdChars, id, true)) return false;
    const std::string digits = plat::Utf16ToUtf8(id);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), quarantineId);
    if (error != std::errc() || end != digits.data() + digits.size()) return false;
    kind = recreatedKind;
    return true;
  }
  if (!checkMessageId) return false;
  char messageId[kMessageIdRoom] = {};
  char sender[kMessageIdRoom] = {};
  bool read = false;
  Guarded([&] {
    read = SUCCEEDED(message->GetStringA(IMMPID_MP_RFC822_MSG_ID, sizeof messageId, messageId)) &&
           SUCCEEDED(message->GetStringA(IMMPID_MP_SENDER_ADDRESS_SMTP, sizeof sender, sender));
  });
  if (!read || sender[0] == 0) return false;
  std::string_view id(messageId);
  id.remove_prefix(std::min(id.size(), id.find_first_not_of(" \t")));
  NVTRACE(kTraceModule, TRACE_INFO, 1, "MESS_ID : '%s'\n", DebugEscaped(std::string(id)).c_str());
  uint64_t marked = 0;
  if (!mark::VerifyReleasedMessageId(id, sender, GetClusterInstanceId(), &marked)) return false;
  PutProductDWORD(message, kPropReleased, 1);
  kind = kRecreatedMail;
  quarantineId = marked;
  return true;
}

}  // namespace velmoran::smtpsink
