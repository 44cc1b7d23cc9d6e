#include "lib/directory/environment.h"

#include <mutex>

#include "foundation/crash/crash_handler.h"
#include "foundation/text/strings.h"
#include "foundation/text/system.h"
#include "foundation/trace/trace.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "standins/exchange/directory/adsi.h"
#include "standins/exchange/directory/ldap_text.h"
#include "standins/exchange/store/ado.h"

namespace velmoran::directory {

namespace {

using plat::reg::Hive;
using plat::reg::Key;

// Room the system calls are given, terminating NUL included.
constexpr size_t kHostNameRoom = 46;
constexpr size_t kHostDomainRoom = 513;
constexpr size_t kStoreKeyMaxChars = 258;
constexpr size_t kAccountNameRoom = 256;
constexpr size_t kAccountDomainRoom = 15;
// Domain short names shorter than this are taken.
constexpr size_t kDomainShortNameLimit = 46;
constexpr size_t kGuidLimit = 40;
constexpr size_t kScopedNameChars = 19;
constexpr size_t kScopedPrefixChars = 10;

// A text filled once under its lock; empty until a fill finds a value, an
// empty fill standing for `emptyRecheckMs` (0: every call tries again).
class CachedText {
 public:
  explicit CachedText(uint32_t emptyRecheckMs = 0) : m_emptyRecheckMs(emptyRecheckMs) {}
  template <class Fill>
  std::string Get(Fill&& fill) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_value.empty() && (!m_tried || plat::RemainingMs(m_recheckAt) == 0)) {
      m_value = fill();
      m_tried = true;
      m_recheckAt = plat::DeadlineAfter(m_emptyRecheckMs);
    }
    return m_value;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_value.clear();
    m_tried = false;
  }

 private:
  const uint32_t m_emptyRecheckMs;
  std::mutex m_mu;
  std::string m_value;
  bool m_tried = false;
  uint64_t m_recheckAt = 0;
};

CachedText g_hostName;
CachedText g_hostDomain(kEmptyValueRecheckMs);
CachedText g_storeKey;
CachedText g_domainShortName;

std::mutex g_preloadMu;
std::unique_ptr<exchange::ado::Connection> g_preloaded;

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && plat::IEquals(std::string_view(text).substr(0, prefix.size()), prefix);
}

std::string FirstChars(const std::string& text, size_t count) {
  std::u32string chars = NvDecodeUtf8(text);
  if (chars.size() > count) chars.resize(count);
  return NvEncodeUtf8(chars);
}

}  // namespace

bool PreloadE2KLibraries() {
  NVTRACE("", TRACE_INFO, 0, "PreloadE2KLibraries()\n");
  std::lock_guard<std::mutex> lock(g_preloadMu);
  if (!g_preloaded) {
    g_preloaded = std::make_unique<exchange::ado::Connection>();
    NVTRACE("", TRACE_INFO, 0, "MSADO15.DLL was loaded successfully\n");
  }
  return true;
}

void FreePreloadedE2KLibraries() {
  NVTRACE("", TRACE_INFO, 0, "FreePreloadedE2KLibraries()\n");
  std::lock_guard<std::mutex> lock(g_preloadMu);
  NvGuardedCall([] {
    try {
      g_preloaded.reset();
    } catch (const SE_Exception&) {
      throw;
    } catch (...) {
      NVTRACE("", TRACE_ERROR, 0, "***EXCEPTION!!!\n");
    }
  });
  g_preloaded = nullptr;
}

std::string GetHostName() {
  NVTRACE("", TRACE_INFO, 0, "GetHostName()\n");
  return g_hostName.Get([] {
    std::string name;
    return plat::host::GetComputerName(name, kHostNameRoom) == ERROR_SUCCESS ? name : std::string();
  });
}

std::string GetHostDomain() {
  NVTRACE("", TRACE_INFO, 0, "GetHostDomain()\n");
  return g_hostDomain.Get([] {
    std::string domain;
    return plat::host::GetComputerNameDnsDomain(domain, kHostDomainRoom) == ERROR_SUCCESS ? domain
                                                                                          : std::string();
  });
}

const std::string& GetHostDomainDN(std::string& out) {
  NVTRACE("", TRACE_INFO, 0, "GetHostDomainDN()\n");
  out.clear();
  std::string domain = GetHostDomain();
  size_t pos = 0;
  while (pos < domain.size()) {
    size_t dot = domain.find('.', pos);
    if (dot == std::string::npos) dot = domain.size();
    if (!out.empty()) out += ',';
    out += "DC=";
    out += exchange::adsi::EscapeDnValue(std::string_view(domain).substr(pos, dot - pos));
    pos = dot + 1;
  }
  return out;
}

std::string FindStoreKey() {
  return g_storeKey.Get([] {
    Key is;
    if (Key::Open(Hive::LocalMachine, kExchangeStoreServiceKey, is) != ERROR_SUCCESS) return std::string();
    std::string server;
    for (DWORD i = 0; is.EnumKey(i, server) == ERROR_SUCCESS; ++i) {
      if (server.empty() || NvCharCount(server) > kStoreKeyMaxChars) continue;
      Key sub;
      if (is.OpenSubKey(server, sub) != ERROR_SUCCESS) continue;
      std::string store;
      for (DWORD j = 0; sub.EnumKey(j, store) == ERROR_SUCCESS; ++j) {
        size_t chars = NvCharCount(store);
        if ((chars == 44 || chars == 43) && (StartsWithNoCase(store, "Private-") || StartsWithNoCase(store, "Public-")))
          return server;
      }
    }
    return std::string();
  });
}

bool IsItHomeMDB(bool privateStore, const char* guid, const char* owningServerDn) {
  NVTRACE("", TRACE_INFO, 0, "IsItHomeMDB()\n");
  if (guid == nullptr || *guid == '\0') return false;
  Key schema;
  if (Key::Open(Hive::LocalMachine, std::string(kExchangeStoreServiceKey) + "\\Schema", schema) == ERROR_SUCCESS) {
    std::vector<uint8_t> data;
    if (schema.QueryValue(guid, nullptr, &data) == ERROR_SUCCESS && data.size() <= 4) {
      NVTRACE("", TRACE_INFO, 5, "GUID was found in 'Schema'...\n");
      return true;
    }
  }
  if (owningServerDn == nullptr || *owningServerDn == '\0') return false;
  std::string server = owningServerDn;
  if (!GetServerNameFromDN(server)) return false;
  std::string id = guid;
  if (NvCharCount(id) >= kGuidLimit) return false;
  if (!id.empty() && id.front() == '{') id.erase(0, 1);
  if (!id.empty() && id.back() == '}') id.pop_back();
  // Names from the directory become one key name each: a backslash would
  // reach another key.
  if (server.find('\\') != std::string::npos || id.find('\\') != std::string::npos) return false;
  std::string path = std::string(kExchangeStoreServiceKey) + "\\" + server +
                     (privateStore ? "\\Private-" : "\\Public-") + id;
  Key store;
  if (Key::Open(Hive::LocalMachine, path, store) != ERROR_SUCCESS) return false;
  NVTRACE("", TRACE_INFO, 5, "Found key '%s'\n", path.c_str());
  return true;
}

bool GetServerNameFromDN(std::string& text) {
  if (text.empty()) return false;
  std::string upper = NvToUpper(text);
  text.clear();
  size_t cn = upper.find("CN=");
  if (cn == std::string::npos) return false;
  size_t comma = upper.find(',', cn + 3);
  if (comma == std::string::npos) return false;
  std::string name = upper.substr(cn + 3, comma - cn - 3);
  trim_blanks(name);
  text = std::move(name);
  return !text.empty();
}

bool GetServerNameFromLegacyDN(std::string& text) {
  if (text.empty()) return false;
  std::string upper = NvToUpper(text);
  text.clear();
  size_t cn = upper.rfind("CN=");
  if (cn == std::string::npos) return false;
  std::string name = upper.substr(cn + 3);
  trim_blanks(name);
  text = std::move(name);
  return !text.empty();
}

DWORD GetTokenUser(std::unique_ptr<plat::host::AccountSid>& sid) {
  sid = std::make_unique<plat::host::AccountSid>(plat::host::GetProcessAccount());
  return 0;
}

DWORD GetCurrentUserName(std::string& out) {
  NVTRACE("", TRACE_INFO, 0, "GetCurrentUserName()\n");
  std::unique_ptr<plat::host::AccountSid> sid;
  DWORD rc = GetTokenUser(sid);
  if (rc != 0) return rc;
  std::string name;
  std::string domain;
  LONG err = plat::host::LookupAccountSid(*sid, name, kAccountNameRoom, domain, kAccountDomainRoom);
  if (err != ERROR_SUCCESS) {
    NVTRACE("", TRACE_ERROR, 0, "LookupAccountSidW() Failed : 0x%08X\n", static_cast<unsigned>(err));
    return static_cast<DWORD>(err);
  }
  out = domain + "\\" + name;
  return 0;
}

std::string GetDomainShortName(bool /*initializeCom*/) {
  return g_domainShortName.Get([] {
    std::string name;
    if (FAILED(exchange::adsi::ADSystemInfoDomainShortName(GetHostDomain(), name)) ||
        NvCharCount(name) >= kDomainShortNameLimit)
      return std::string();
    return NvToUpper(name);
  });
}

std::string MakeServiceScopedName() { return MakeServiceScopedNameFor(kServiceName); }

std::string MakeServiceScopedNameFor(std::string_view serviceName) {
  std::string prefix = FirstChars(std::string(serviceName), kScopedPrefixChars);
  size_t room = kScopedNameChars - NvCharCount(prefix) - 1;
  return prefix + "_" + FirstChars(GetDomainShortName(false), room);
}

namespace test {

void ResetEnvironmentCaches() {
  g_hostName.Reset();
  g_hostDomain.Reset();
  g_storeKey.Reset();
  g_domainShortName.Reset();
}

}  // namespace test

}  // namespace velmoran::directory
