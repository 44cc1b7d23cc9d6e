#include "store-scanner/vsapi/item_decisions.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/text/loaded_texts.h"
#include "foundation/trace/trace.h"
#include "platform/text.h"
#include "store-scanner/vsapi/texts.h"

namespace velmoran::storescan {

namespace {

constexpr const char* kModule = "evsi";
constexpr uint8_t kOleSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

bool IStartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && plat::IEquals(text.substr(0, prefix.size()), prefix);
}

std::string_view LeftTrimmed(const char* text) {
  if (text == nullptr) return {};
  std::string_view v(text);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n'))
    v.remove_prefix(1);
  return v;
}

template <class Entry>
const Entry* Find(const std::vector<Entry>& table, std::string_view name) {
  for (const Entry& e : table)
    if (plat::IEquals(e.name(), name)) return &e;
  return nullptr;
}

// The first listed ancestor of the path (walking up one element at a time),
// or null.
const CFolderEntry* ListedAncestor(const std::vector<CFolderEntry>& table, const std::string& path) {
  if (path.size() < 2) return nullptr;
  size_t end = path.size();
  while (end > 0) {
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return nullptr;
    std::string prefix = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (const CFolderEntry* e = Find(table, prefix)) return e;
    if (slash == 0) return nullptr;
    end = slash;
  }
  return nullptr;
}

std::string ComputerName() {
  char name[kSmtpMaskMaxChars + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

}  // namespace

std::string SmtpMailboxMaskFor(const std::string& computerName) {
  std::string mask = kSmtpMailboxPrefix;
  if (!computerName.empty()) mask += computerName + "-{";
  if (mask.size() > kSmtpMaskMaxChars) mask.resize(kSmtpMaskMaxChars);
  return mask;
}

const std::string& SmtpMailboxMask() {
  // Built once; concurrent first callers wait for the one that builds it.
  static const std::string mask = SmtpMailboxMaskFor(ComputerName());
  return mask;
}

bool MatchesSmtpMask(const std::string& mailbox, const std::string& mask) { return IStartsWith(mailbox, mask); }

bool IsIt_SMTP_Mailbox(IVirusScanItem* item, IVirusScanHost* host) {
  if (item == nullptr) return false;
  SPropValue* values = nullptr;
  const uint32_t tag = VIRSCAN_PROPTAG_MAILBOX_NAME;
  HRESULT hr = item->GetProps(1, &tag, &values);
  if (FAILED(hr)) {
    NVTRACE(kModule, TRACE_ERROR, 1, "pContextIF->GetProps(VIRSCAN_PROPTAG_MAILBOX_NAME) Failed : 0x%08X\n",
            static_cast<unsigned>(hr));
    return false;
  }
  bool result = false;
  if (values == nullptr || values[0].ulPropTag != tag || values[0].lpsz == nullptr) {
    NVTRACE(kModule, TRACE_INFO, 5, "There is no VIRSCAN_PROPTAG_MAILBOX_NAME prop.\n");
  } else {
    const std::string& mask = SmtpMailboxMask();
    result = MatchesSmtpMask(values[0].lpsz, mask);
    NVTRACE(kModule, TRACE_INFO, 5, "mask='%s' mbx_name='%s'\n", mask.c_str(), values[0].lpsz);
    NVTRACE(kModule, TRACE_INFO, 5, "bResult=%u\n", result);
  }
  if (values != nullptr && host != nullptr) host->FreePropValues(1, values);
  return result;
}

bool IsWholeItem(IVirusScanItem* item, IVirusScanHost* host) {
  if (item == nullptr) return false;
  SPropValue* values = nullptr;
  const uint32_t tag = vsapi::PROPTAG_WHOLE_ITEM;
  if (FAILED(item->GetProps(1, &tag, &values)) || values == nullptr) return false;
  const bool whole = values[0].ulPropTag == tag && values[0].l != 0;
  if (host != nullptr) host->FreePropValues(1, values);
  return whole;
}

bool Are_There_Several_Recipients(const SPropValue* values) {
  NVTRACE(kModule, TRACE_INFO, 6, "Are_There_Several_Recipients()\n");
  std::string_view to = LeftTrimmed(PropText(values, kPropDisplayTo));
  std::string_view cc = LeftTrimmed(PropText(values, kPropDisplayCc));
  bool result = false;
  if (!to.empty() && !cc.empty()) {
    result = true;
  } else if (!to.empty() || !cc.empty()) {
    std::string_view one = to.empty() ? cc : to;
    for (size_t semi = one.find(';'); semi != std::string_view::npos && !result; semi = one.find(';', semi + 1)) {
      std::string_view rest = one.substr(semi + 1);
      result = rest.find_first_not_of(" \t\r\n") != std::string_view::npos;
    }
  }
  NVTRACE(kModule, TRACE_INFO, 6, "bResult=%d\n", result);
  return result;
}

bool MailboxShouldBeScanned(const FilterSettings& s, const std::string& mailbox, const SPropValue* values) {
  NVTRACE(kModule, TRACE_INFO, 5, "Scanning mailboxes: (0-disabled,1-all,2-inc,3-exc) %d\n", s.virusScanMailboxes);
  if (s.virusScanMailboxes == kFilterDisabled) return false;
  if (s.virusScanMailboxes == kFilterAll || mailbox.empty()) return true;
  if (Are_There_Several_Recipients(values)) return true;
  if (s.virusScanMailboxes == kFilterIncluded) return Find(s.includedMailboxes, mailbox) != nullptr;
  if (s.virusScanMailboxes == kFilterExcluded) return Find(s.excludedMailboxes, mailbox) == nullptr;
  return true;
}

bool PublicFolderShouldBeScanned(const FilterSettings& s, const std::string& path, const SPropValue* values) {
  NVTRACE(kModule, TRACE_INFO, 5, "Scanning public folders: (0-disabled,1-all,2-inc,3-exc) %d\n",
          s.virusScanPublicFolders);
  if (s.virusScanPublicFolders == kFilterDisabled) return false;
  if (s.virusScanPublicFolders == kFilterAll || path.empty()) return true;
  if (Are_There_Several_Recipients(values)) return true;
  if (s.virusScanPublicFolders == kFilterIncluded) {
    if (Find(s.includedFolders, path)) return true;
    const CFolderEntry* up = ListedAncestor(s.includedFolders, path);
    return up != nullptr && up->m_include_subfolders;
  }
  if (s.virusScanPublicFolders == kFilterExcluded) {
    if (Find(s.excludedFolders, path)) return false;
    const CFolderEntry* up = ListedAncestor(s.excludedFolders, path);
    return up == nullptr || !up->m_include_subfolders;
  }
  return true;
}

bool IsMessageBody(const char* contentType, int* kind) {
  static const char* const kTypes[] = {"text/plain", "text/html", "text/rtf"};
  static const char* const kTraces[] = {"plain", "html", "rtf"};
  if (contentType == nullptr) return false;
  for (int i = 0; i < 3; ++i) {
    if (plat::IEquals(contentType, kTypes[i])) {
      NVTRACE(kModule, TRACE_INFO, 5, "This is a '%s' message body\n", kTraces[i]);
      if (kind) *kind = i;
      return true;
    }
  }
  return false;
}

bool IsUntitledName(const std::string& name) {
  if (name.empty()) return false;
  const std::string& localised = NvLocalisedText(kTextUntitled);
  return (!localised.empty() && plat::IEquals(name, localised)) || plat::IEquals(name, kUntitledAttachment);
}

bool IsOLEObject(IVirusScanItem* item, uint32_t* offset) {
  if (offset) *offset = 0;
  if (item == nullptr) return false;
  uint8_t buffer[kOleSearchBytes] = {};
  uint32_t read = 0;
  HRESULT hr = item->ReadStream(0, buffer, sizeof buffer, &read);
  if (FAILED(hr)) {
    NVTRACE(kModule, TRACE_ERROR, 1, "supportIF->ReadStream() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    return false;
  }
  read = std::min<uint32_t>(read, sizeof buffer);
  NVTRACE(kModule, TRACE_INFO, 6, "%u bytes were readed from stream\n", read);
  if (read < sizeof kOleSignature) return false;
  const uint8_t* end = buffer + read;
  const uint8_t* found =
      std::search(static_cast<const uint8_t*>(buffer), end, std::begin(kOleSignature), std::end(kOleSignature));
  if (found == end) return false;
  if (offset) *offset = static_cast<uint32_t>(found - buffer);
  NVTRACE(kModule, TRACE_INFO, 5, "An OLE object was found at offset %ld\n", static_cast<long>(found - buffer));
  return true;
}

bool IsNonIpmSubtreeItem(const std::string& path) {
  constexpr std::string_view kNonIpm = "NON_IPM_SUBTREE";
  std::string_view p = path;
  auto skipSlashes = [&] {
    while (!p.empty() && (p.front() == '/' || p.front() == '\\')) p.remove_prefix(1);
  };
  skipSlashes();
  if (IStartsWith(p, kNonIpm)) return true;
  size_t next = p.find_first_of("/\\");
  if (next == std::string_view::npos) return false;
  p.remove_prefix(next);
  skipSlashes();
  return IStartsWith(p, kNonIpm);
}

bool AttachmentIsScanned(const FilterSettings& settings, const std::string& name, IVirusScanItem* item,
                         IVirusScanHost* host) {
  CFTRWrap4EVSI stream(item, host);
  return scanclient::AttachmentRuleApplies(scanclient::AttachmentRule::kScan, name, settings.includedAttachments,
                                           settings.excludedAttachments, settings.useFileTypeRecognition != 0,
                                           [&stream] { return scanclient::RecogniseStream(&stream); });
}

CFTRWrap4EVSI::CFTRWrap4EVSI(IVirusScanItem* item, IVirusScanHost* host) : m_item(item), m_host(host) {
  if (m_item == nullptr || m_host == nullptr) return;
  SPropValue* values = nullptr;
  const uint32_t tag = VIRSCAN_PROPTAG_CONTENT_LENGTH;
  if (SUCCEEDED(m_item->GetProps(1, &tag, &values)) && values != nullptr) {
    if (values[0].ulPropTag == tag) m_size = static_cast<uint32_t>(values[0].l);
    m_host->FreePropValues(1, values);
  }
}

int32_t CFTRWrap4EVSI::GetPosition(uint32_t* position) {
  if (position == nullptr) return 14;
  *position = m_position;
  return 0;
}

int32_t CFTRWrap4EVSI::Seek(int32_t offset, uint16_t origin) {
  const uint32_t magnitude = offset < 0 ? 0u - static_cast<uint32_t>(offset) : static_cast<uint32_t>(offset);
  auto moved = [&](uint32_t from) {
    if (offset >= 0) return from + magnitude;
    return magnitude > from ? 0u : from - magnitude;
  };
  switch (origin) {
    case 0: m_position = static_cast<uint32_t>(offset); return 0;
    case 1: m_position = moved(m_position); return 0;
    case 2: m_position = moved(m_size); return 0;
    default: return 15;
  }
}

int32_t CFTRWrap4EVSI::GetSize(uint32_t* size) {
  if (size == nullptr) return 13;
  *size = m_size;
  return 0;
}

int32_t CFTRWrap4EVSI::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (read) *read = 0;
  if (m_item == nullptr || read == nullptr) return 7;
  uint32_t got = 0;
  if (FAILED(m_item->ReadStream(m_position, buffer, count, &got))) return 7;
  got = std::min(got, count);
  m_position += got;
  *read = got;
  return 0;
}

}  // namespace velmoran::storescan
