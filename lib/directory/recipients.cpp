#include "lib/directory/recipients.h"

#include <atomic>
#include <memory>

#include "foundation/text/pattern.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "platform/text.h"
#include "lib/directory/environment.h"
#include "lib/directory/recip_storage.h"

namespace velmoran::directory {

namespace {

std::atomic<RecipStorageFactory> g_recipStorageFactory{nullptr};

bool TooLong(const std::string& entry) { return NvCharCount(entry) >= kMaxRecipientEntry; }

bool SameName(const std::string& a, const std::string& b) { return NvToUpper(a) == NvToUpper(b); }

bool IsLocalDomain(const std::string& userDomain, const std::string& host, const std::string& domain) {
  // An empty domain names nothing, also when this computer has no DNS domain.
  if (userDomain.empty()) return false;
  if (SameName(userDomain, host) || (!domain.empty() && (SameName(userDomain, domain) ||
                                                         SameName(userDomain, host + "." + domain))))
    return true;
  size_t dot = domain.find('.');
  return dot != std::string::npos && SameName(domain.substr(0, dot), host) &&
         SameName(userDomain, domain.substr(dot + 1));
}

}  // namespace

void SetRecipStorageFactory(RecipStorageFactory factory) { g_recipStorageFactory = factory; }

HRESULT CreateRecipStorage(std::unique_ptr<INVRecipStorage>& out) {
  out.reset();
  RecipStorageFactory factory = g_recipStorageFactory.load();
  if (factory == nullptr) return REGDB_E_CLASSNOTREG;
  HRESULT hr = factory(out);
  if (SUCCEEDED(hr) && !out) hr = E_NOINTERFACE;
  if (FAILED(hr)) out.reset();
  return hr;
}

const std::string& ExtractSmtpAddresses(const char* list, std::string& out) {
  out.clear();
  if (list == nullptr) return out;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string entry(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (TooLong(entry) || Trim(entry).empty()) continue;
    size_t colon = entry.find(':');
    if (colon != std::string::npos) {
      std::string type = entry.substr(0, colon);
      Trim(type);
      if (!type.empty() && !plat::IEquals(type, "smtp")) continue;
      entry.erase(0, colon + 1);
      if (Trim(entry).empty()) continue;
    }
    std::string address = entry;
    size_t lt = entry.find('<');
    if (lt != std::string::npos) {
      size_t gt = entry.find('>', lt + 1);
      if (gt == std::string::npos) continue;
      address = entry.substr(lt + 1, gt - lt - 1);
      if (Trim(address).empty()) continue;
    }
    out += address;
    out += ';';
  }
  return out;
}

const std::string& ExtractEmailAddress(const char* recipient, std::string& out) {
  out.clear();
  if (recipient == nullptr) return out;
  std::string s = recipient;
  if (TooLong(s)) return out;
  size_t colon = s.find(':');
  if (colon != std::string::npos) s.erase(0, colon + 1);
  size_t lt = s.rfind('<');
  if (lt != std::string::npos) {
    s.erase(0, lt + 1);
    size_t gt = s.find('>');
    if (gt == std::string::npos) return out;
    s.resize(gt);
  }
  Trim(s);
  if (!s.empty() && s.find('@') != std::string::npos) out = std::move(s);
  return out;
}

const char* NextAddressToken(const char** cursor, std::string& out) {
  out.clear();
  if (cursor == nullptr || *cursor == nullptr) return nullptr;
  const char* p = *cursor;
  while (*p != '\0') {
    std::string_view rest = NvSkipLeadingSpace(p);
    p = rest.data();
    if (*p == '\0') break;
    const char* start = p;
    bool quoted = false;
    for (; *p != '\0'; ++p) {
      if (*p == '"') quoted = !quoted;
      else if ((*p == ',' || *p == ';') && !quoted) break;
    }
    std::string candidate(start, static_cast<size_t>(p - start));
    if (*p != '\0') ++p;
    if (!TrimRight(candidate).empty()) {
      out = std::move(candidate);
      break;
    }
  }
  *cursor = p;
  return out.empty() ? nullptr : out.c_str();
}

bool NextDomainToken(const char** cursor, std::string& out) {
  out.clear();
  if (cursor == nullptr || *cursor == nullptr) return false;
  for (const char* p = *cursor;; ++p) {
    if (*p == '\0') {
      *cursor = p;
      return !out.empty();
    }
    if (*p == ' ' || *p == ',') {
      if (out.empty()) continue;
      *cursor = p + 1;
      return true;
    }
    out += *p;
  }
}

bool IsItLocalUser(const char* list, const char* internalDomains, bool useRecipStorage) {
  NVTRACE("", TRACE_INFO, 5, "IsItLocalUser('%s')\n", list != nullptr ? list : "");
  if (list == nullptr) return false;
  std::string host = GetHostName();
  std::string domain = GetHostDomain();
  std::unique_ptr<INVRecipStorage> storage;
  if (useRecipStorage) {
    HRESULT hr = CreateRecipStorage(storage);
    NVTRACE("", TRACE_INFO, 6, "CoCreateInstance(INVRecipStorage) : hr=0x%08X\n", static_cast<unsigned>(hr));
  }
  bool result = false;
  const char* cursor = list;
  std::string token;
  while (NextAddressToken(&cursor, token) != nullptr) {
    std::string address;
    if (ExtractEmailAddress(token.c_str(), address).empty()) {
      result = false;
      break;
    }
    NVTRACE("", TRACE_INFO, 6, "UserEmailAddr: '%s'\n", address.c_str());
    std::string userDomain = address.substr(address.find('@') + 1);
    if (storage) {
      std::string url;
      _eRecipType type = smtp_addrtype_unspecified;
      HRESULT hr = storage->FindRecipient(address, url, type);
      NVTRACE("", TRACE_INFO, 6, "pRecipStorage->FindRecipient() : hr=0x%08X type=%d\n", static_cast<unsigned>(hr),
              static_cast<int>(type));
      if (hr == S_OK && type == smtp_addrtype_user) {
        NVTRACE("", TRACE_INFO, 6, "bResult(FRecipStorage) : 1\n");
        result = true;
        continue;
      }
    }
    std::string fqdn = host + "." + domain;
    NVTRACE("", TRACE_INFO, 6, "UserDomain   : '%s'\n", userDomain.c_str());
    NVTRACE("", TRACE_INFO, 6, "lpDomain     : '%s'\n", domain.c_str());
    NVTRACE("", TRACE_INFO, 6, "lpHostName   : '%s'\n", host.c_str());
    NVTRACE("", TRACE_INFO, 6, "lpHostDomain : '%s'\n", fqdn.c_str());
    if (IsLocalDomain(userDomain, host, domain)) {
      NVTRACE("", TRACE_INFO, 6, "bResult(Domain) : 1\n");
      result = true;
      continue;
    }
    NVTRACE("", TRACE_INFO, 6, "Try to Check Internal Domain List : '%s'\n",
            internalDomains != nullptr ? internalDomains : "");
    bool matched = false;
    const char* patterns = internalDomains;
    std::string pattern;
    while (!matched && NextDomainToken(&patterns, pattern)) {
      matched = NvMatchPattern(userDomain.c_str(), pattern.c_str());
      NVTRACE("", TRACE_INFO, 6, "%s -> %d\n", pattern.c_str(), matched ? 1 : 0);
    }
    NVTRACE("", TRACE_INFO, 6, "bResult(IntDomains) : %d\n", matched ? 1 : 0);
    result = matched;
    if (!matched) break;
  }
  NVTRACE("", TRACE_INFO, 6, "bResult(end) : %d\n", result ? 1 : 0);
  return result;
}

bool IsItInboundMessage(const char* list) {
  NVTRACE("", TRACE_INFO, 0, "IsItInboundMessage()\n");
  if (list == nullptr) return false;
  std::string smtp;
  if (ExtractSmtpAddresses(list, smtp).empty()) return false;
  std::string_view rest(smtp);
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string entry(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (TooLong(entry)) return false;
    if (Trim(entry).empty()) continue;
    bool local = IsItLocalUser(entry.c_str(), nullptr, true);
    NVTRACE("", TRACE_INFO, 6, "User '%s' -> %d\n", entry.c_str(), local ? 1 : 0);
    if (!local) return false;
  }
  return true;
}

}  // namespace velmoran::directory
