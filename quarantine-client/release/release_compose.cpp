#include "quarantine-client/release/release_compose.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "mime/codec.h"
#include "mime/field_body.h"
#include "mime/header_encode.h"
#include "mime/mechanism.h"
#include "mime/message.h"
#include "platform/host/host.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "quarantine-client/mark/release_mark.h"
#include "foundation/text/loaded_texts.h"
#include "lib/pickup/pickup.h"
#include "quarantine-client/spool_request.h"
#include "lib/templates/warning_message.h"

namespace velmoran::release {

namespace {

using mime::CMfcString;

// FILETIME of the Unix epoch (100-ns units since 1601).
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;
constexpr size_t kSubjectFieldUsed = 9;  // "Subject: "
// Room the DNS domain query is given, terminating NUL included.
constexpr size_t kDnsDomainCapacity = 255;
constexpr size_t kToFieldUsed = 4;  // "To: "
// The released attachment's kind in its explanation: suspicious.
constexpr uint32_t kReleasedObjectType = kFindingSuspicious;
constexpr const char kReportBegin[] = "$REPORT-BEGIN";
constexpr const char kReportEnd[] = "$REPORT-END";

CMfcString M(std::string_view s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }
std::string S(const CMfcString& s) { return std::string(s.data(), s.length()); }

bool HasPrefixNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && plat::IEquals(text.substr(0, prefix.size()), prefix);
}

bool AtextAscii(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Dot-atom over `isChar` for ASCII, any UTF-8 character from U+00A0 on.
template <class IsChar>
bool DotAtom(std::string_view text, IsChar isChar) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  char previous = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = plat::Utf8SequenceAt(text, i, &cp);
    if (n == 0) return false;
    if (cp >= 0x80) {
      if (cp < 0xA0) return false;
    } else if (text[i] == '.') {
      if (previous == '.') return false;
    } else if (!isChar(text[i])) {
      return false;
    }
    previous = text[i];
    i += n;
  }
  return true;
}

bool QuotedLocalPart(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == '\\') {
      if (i + 2 >= text.size()) return false;
      ++i;
      continue;
    }
    if (c == '"') return false;
  }
  return plat::IsValidUtf8(text);
}

bool DomainLiteral(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  for (char c : text.substr(1, text.size() - 2)) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
              c == 'v' || c == 'I' || c == 'P';
    if (!ok) return false;
  }
  return true;
}

void SetField(mime::CMfcHeaders* headers, const char* name, std::string_view text) {
  mime::SetFieldBodyText(headers, name, M(text));
}

// A multipart message with its automatic fields, From, To, Date, Message-Id
// and the vltid header, in that order.
bool StartMessage(mime::CMfcMultipartMessage& message, const std::string& sender, const std::string& to,
                  const std::string& vltId, uint64_t quarantineId, int64_t now, std::string* idText = nullptr) {
  message.SetAutomaticFields();
  message.SetFrom(M(sender));
  message.SetTo(M(to));
  message.SetDate(now);
  if (!MakeMessageId(message.Headers(), quarantineId, sender, idText)) return false;
  SetField(message.Headers(), "Date", DateText(now));
  if (!vltId.empty()) SetField(message.Headers(), kVltIdHeader, vltId);
  return true;
}

// A template text that has no report block of its own is repeated per object.
std::string WrapInReportBlock(const std::string& text) {
  if (text.find(kReportBegin) != std::string::npos) return text;
  return kReportBegin + text + kReportEnd;
}

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

std::string QuotedPrintable(std::string_view text) {
  CMfcString encoded;
  mime::EncodeQuotedPrintable(M(text), encoded);
  return S(encoded);
}

}  // namespace

bool IsPlainAddress(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  std::string_view local = address.substr(0, at);
  std::string_view domain = address.substr(at + 1);
  bool localOk = local.front() == '"' ? QuotedLocalPart(local) : DotAtom(local, AtextAscii);
  auto domainChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  bool domainOk = domain.front() == '[' ? DomainLiteral(domain) : DotAtom(domain, domainChar);
  return localOk && domainOk;
}

bool IsLegacyAddress(std::string_view address) {
  return HasPrefixNoCase(address, "ex:") || HasPrefixNoCase(address, "x500:");
}

std::string BuildToText(const std::vector<std::string>& recipients, size_t foldWidth) {
  std::string to;
  size_t line = kToFieldUsed;
  for (const auto& address : recipients) {
    if (IsLegacyAddress(address) || !IsPlainAddress(address)) continue;
    if (!to.empty()) {
      to += ", ";
      line += 2;
      if (line >= foldWidth) {
        to += "\r\n\t";
        line = kToFieldUsed;
      }
    }
    to += address;
    line += address.size();
  }
  return to;
}

std::string VltIdPrefix(bool isMail, bool reprocess, uint64_t quarantineId) {
  return std::string(isMail ? "1," : "0,") + (reprocess ? "0," : "1,") + std::to_string(quarantineId);
}

std::string GetDnsDomainName() {
  static std::mutex mutex;
  static std::string cached;
  std::lock_guard<std::mutex> lock(mutex);
  if (!cached.empty()) return cached;
  std::string domain;
  if (plat::host::GetComputerNameDnsDomain(domain, kDnsDomainCapacity) != ERROR_SUCCESS) return "X";
  cached = domain;
  return domain;
}

bool MakeMessageId(mime::CMfcHeaders* headers, uint64_t quarantineId, const std::string& sender,
                   std::string* idText) {
  auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(plat::WallNow().time_since_epoch());
  uint64_t fileTime = kUnixEpochFileTime + static_cast<uint64_t>(sinceEpoch.count() / 100);
  char middle[64];
  std::string id = std::string(mark::kReleasedIdPrefix) + std::to_string(quarantineId) + "Z";
  std::snprintf(middle, sizeof(middle), "%llx%x%x", static_cast<unsigned long long>(fileTime),
                static_cast<unsigned>(getpid()), static_cast<unsigned>(plat::TickCount()));
  id += middle;
  id += "@" + GetDnsDomainName();
  std::string check;
  if (!mark::MakeReleaseMark(sender, GetClusterInstanceId(), id, check)) return false;
  id += "." + check + ">";
  SetField(headers, "message-id", id);
  if (idText != nullptr) *idText = std::move(id);
  return true;
}

bool LastStringProperty(CPropertyBag& bag, uint32_t id, bool nonEmpty, std::string& out) {
  bool found = false;
  uint32_t pid = 0, size = 0;
  for (const uint8_t* v = bag.GetFirst(pid, size); v != nullptr; v = bag.GetNext(pid, size)) {
    if (pid != id) continue;
    if (nonEmpty && (size < 2 || (v[0] == 0 && v[1] == 0))) continue;
    out = CPropertyBag::StringW(v, size);
    found = true;
  }
  return found;
}

void ExpandReleasedAttachmentTemplate(const CTemplateEntry& tmpl, CPropertyBag& bag, uint64_t quarantineId,
                                      std::string& subject, std::string& body) {
  VLT_QUARANTINE_ATTACHMENT_INFO record;
  BagToAttachmentInfo(bag, record);
  WarningMessageInfoList list;
  if (!record.objectId.empty() && !record.reasonDetails.empty()) {
    auto info = std::make_unique<WarningMessageInfo>();
    std::string qid = std::to_string(quarantineId);
    info->set(record.objectId.c_str(), record.reasonDetails.c_str(), NvLocalisedText(kTextReleasedAction).c_str(),
              qid.c_str(), static_cast<uint32_t>(record.attachmentSize), "", kReleasedObjectType);
    list.add(std::move(info));
  }
  subject = WrapInReportBlock(tmpl.m_subject);
  body = WrapInReportBlock(tmpl.m_body);
  MakeWarningMessage(subject, list, 0, OrNull(record.sender), OrNull(record.recipients), OrNull(record.subject));
  MakeWarningMessage(body, list, 0, OrNull(record.sender), OrNull(record.recipients), OrNull(record.subject));
}

bool ComposeAttachmentMessage(const AttachmentMessage& m, mime::CMfcString& text, std::string* messageId) {
  mime::CMfcMultipartMessage message;
  if (!StartMessage(message, m.sender, m.toText, m.vltId, m.quarantineId, m.now, messageId)) return false;
  message.SetSubject(M(mime::EncodeUnstructured(mime::CleanHeaderText(m.subject), kSubjectFieldUsed)));

  int32_t part = 0;
  if (plat::IsValidUtf8(m.body)) {
    mime::CMfcMultipartBodyPart explanation;
    explanation.SetCte(mime::kCteQuotedPrintable);
    explanation.SetType(mime::kTypeText);
    explanation.SetSubtype(mime::kSubPlain);
    explanation.SetContentType("text/plain;\r\n\tcharset=\"utf-8\"");
    explanation.SetBody(M(QuotedPrintable(m.body)));
    message.SetBodyPart(part++, explanation);
  }
  mime::CMfcMultipartBodyPart attachment;
  attachment.SetCte(mime::kCteBase64);
  attachment.SetType(mime::kTypeApplication);
  attachment.SetSubtype(mime::kSubOctetStream);
  // Readers drop blanks around a file name; so does the release.
  std::string name = mime::CleanHeaderText(m.name);
  name.erase(0, name.find_first_not_of(' '));
  name.erase(name.find_last_not_of(' ') + 1);
  if (name.empty()) name = kNoAttachmentName;
  attachment.SetContentType(M("application/octet-stream;\r\n\tcharset=\"utf-8\"; " + mime::EncodeParameter("name", name)));
  CMfcString encoded;
  if (mime::EncodeBase64(m.content.data(), m.content.size(), encoded) != 0) return false;
  attachment.SetBody(encoded);
  encoded = CMfcString();
  message.SetBodyPart(part, attachment);
  attachment.Reset();
  text = message.AsString();
  return true;
}

bool ComposeInternalRequest(const std::string& sender, const std::string& vltId, uint64_t quarantineId, int64_t now,
                            mime::CMfcString& text) {
  mime::CMfcMultipartMessage message;
  if (!StartMessage(message, sender, sender, vltId, quarantineId, now)) return false;
  message.SetSubject(kInternalRequestSubject);
  mime::CMfcMultipartBodyPart notice;
  notice.SetCte(mime::kCteQuotedPrintable);
  notice.SetType(mime::kTypeText);
  notice.SetSubtype(mime::kSubPlain);
  notice.SetContentType("text/plain");
  notice.SetBody(M(QuotedPrintable(kInternalRequestBody)));
  message.SetBodyPart(0, notice);
  text = message.AsString();
  return true;
}

size_t FindSMTPHeaderEnd(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 1 < size; ++i) {
    if (data[i] != '\n') continue;
    if (data[i + 1] == '\n' || (data[i + 1] == '\r' && i + 2 < size && data[i + 2] == '\n')) return i + 1;
  }
  return 0;
}

std::vector<uint8_t> ComposeMetadataFile(const std::vector<std::string>& forward, std::string_view metaData) {
  std::string line = kForwardRecipientsLabel;
  bool first = true;
  for (const auto& address : forward) {
    if (IsLegacyAddress(address) || !IsPlainAddress(address)) continue;
    if (!first) line += ",";
    line += address;
    first = false;
  }
  line += "\r\n";
  std::vector<uint8_t> file = plat::Utf8ToUtf16LeBytes(line, false);
  file.insert(file.end(), metaData.begin(), metaData.end());
  return file;
}

std::string ReplaceDate(std::string_view headerBlock, int64_t now) {
  mime::CMfcHeaders headers(M(headerBlock));
  SetField(&headers, "Date", DateText(now));
  return S(headers.AsString());
}

bool RestampHeaders(std::string_view headerBlock, uint64_t quarantineId, const std::string& sender, int64_t now,
                    std::string& headers, std::string& messageId) {
  mime::CMfcHeaders fields(M(headerBlock));
  if (!MakeMessageId(&fields, quarantineId, sender, &messageId)) return false;
  SetField(&fields, "Date", DateText(now));
  headers = S(fields.AsString());
  return true;
}

int64_t CalendarNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(plat::WallNow().time_since_epoch()).count();
}

std::string DateText(int64_t now) {
  mime::CMfcDateTime date;
  date.SetZone(mime::CMfcDateTime::DefaultZone());
  date.SetCalendarTime(now);
  return S(date.AsString());
}

}  // namespace velmoran::release
