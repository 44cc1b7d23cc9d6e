#include "standins/antispam/connection_string.h"

#include <strings.h>

#include <charconv>

#include "standins/antispam/protocol.h"

namespace velmoran::antispam {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool Is(std::string_view name, const char* want) {
  size_t n = std::char_traits<char>::length(want);
  return name.size() == n && strncasecmp(name.data(), want, n) == 0;
}

bool ParseNumber(std::string_view v, uint64_t max, uint64_t& out) {
  if (v.empty()) return false;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size() && out <= max;
}

// A host name or dotted address: letters, digits, "-" and "." (and one "%d"
// where allowed), so that the text cannot carry a user, a port or a path into
// the URL.
bool ValidHost(std::string_view host, bool allowCacheNumber) {
  if (host.empty() || host.size() > 253) return false;
  bool sawPattern = false;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%' && allowCacheNumber && !sawPattern && i + 1 < host.size() && host[i + 1] == 'd') {
      sawPattern = true;
      ++i;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// An absolute path with its query: printable characters without blanks.
bool ValidUri(std::string_view uri) {
  if (uri.empty() || uri.front() != '/' || uri.size() > 2048) return false;
  for (char c : uri) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  return true;
}

// A user name, domain or password goes into a request header: no control
// characters.
bool ValidCredential(std::string_view v) {
  if (v.size() > 256) return false;
  for (char c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

const char* ProxyAuthName(ProxyAuth auth) {
  switch (auth) {
    case ProxyAuth::NoAuth:
      return "NoAuth";
    case ProxyAuth::Basic:
      return "Basic";
    case ProxyAuth::Digest:
      return "Digest";
    case ProxyAuth::Ntlm:
      return "NTLM";
    case ProxyAuth::Negotiate:
      return "Negotiate";
  }
  return "NoAuth";
}

std::vector<std::string> ConnectionSettings::serverHosts() const {
  size_t at = serverAddress.find("%d");
  if (at == std::string::npos) return {serverAddress};
  std::vector<std::string> hosts;
  for (int n = 1; n <= kCacheHostCount; ++n) {
    std::string h = serverAddress;
    h.replace(at, 2, std::to_string(n));
    hosts.push_back(h);
  }
  return hosts;
}

std::string ConnectionSettings::proxyUser() const {
  return proxyUserDomain.empty() ? proxyUserName : proxyUserDomain + "\\" + proxyUserName;
}

std::string ConnectionSettings::Describe() const {
  std::string s = "ServerAddress=" + serverAddress + "; Port=" + std::to_string(port) + "; URI=" + uri +
                  "; VODCacheMaxEntries=" + std::to_string(vodCacheMaxEntries) +
                  "; ClassCacheMaxEntries=" + std::to_string(classCacheMaxEntries) + "; TempDir=" + tempDir +
                  "; MaxZipRecursiveDepth=" + std::to_string(maxZipRecursiveDepth) +
                  "; AntiSpamEnabled=" + (antiSpamEnabled ? "1" : "0");
  if (proxyAccess) {
    s += "; ProxyAccess=1; ProxyServerAddress=" + proxyServerAddress + "; ProxyPort=" + std::to_string(proxyPort) +
         "; ProxyAuth=" + ProxyAuthName(proxyAuth) + "; ProxyUserName=" + proxyUserName +
         "; ProxyUserDomain=" + proxyUserDomain + "; ProxyPassword=" + (proxyPassword.empty() ? "(not set)" : "(set)");
  }
  return s;
}

bool ParseConnectionString(std::string_view text, ConnectionSettings& out, std::string& error) {
  ConnectionSettings s;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view field = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (field.empty()) continue;
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      error = "a field of the connection string has no \"=\"";
      return false;
    }
    std::string_view name = Trim(field.substr(0, eq));
    std::string_view value = Trim(field.substr(eq + 1));
    uint64_t n = 0;
    auto bad = [&](const char* what) {
      error = std::string("invalid ") + what + " in the connection string";
      return false;
    };
    if (Is(name, "ServerAddress")) {
      if (value != kLocalServiceAddress && !ValidHost(value, true)) return bad("ServerAddress");
      s.serverAddress = value;
    } else if (Is(name, "Port")) {
      if (!ParseNumber(value, 65535, n) || n == 0) return bad("Port");
      s.port = static_cast<uint16_t>(n);
    } else if (Is(name, "URI")) {
      if (!ValidUri(value)) return bad("URI");
      s.uri = value;
    } else if (Is(name, "VODCacheMaxEntries")) {
      if (!ParseNumber(value, kMaxCacheEntries, n)) return bad("VODCacheMaxEntries");
      s.vodCacheMaxEntries = static_cast<uint32_t>(n);
    } else if (Is(name, "ClassCacheMaxEntries")) {
      if (!ParseNumber(value, kMaxCacheEntries, n)) return bad("ClassCacheMaxEntries");
      s.classCacheMaxEntries = static_cast<uint32_t>(n);
    } else if (Is(name, "TempDir")) {
      s.tempDir = value;
    } else if (Is(name, "MaxZipRecursiveDepth")) {
      if (!ParseNumber(value, 0xFFFFFFFFu, n)) return bad("MaxZipRecursiveDepth");
      s.maxZipRecursiveDepth = static_cast<uint32_t>(n);
    } else if (Is(name, "AntiSpamEnabled")) {
      if (!ParseNumber(value, 1, n)) return bad("AntiSpamEnabled");
      s.antiSpamEnabled = n == 1;
    } else if (Is(name, "ProxyAccess")) {
      if (!ParseNumber(value, 1, n)) return bad("ProxyAccess");
      s.proxyAccess = n == 1;
    } else if (Is(name, "ProxyServerAddress")) {
      if (!ValidHost(value, false)) return bad("ProxyServerAddress");
      s.proxyServerAddress = value;
    } else if (Is(name, "ProxyPort")) {
      if (!ParseNumber(value, 65535, n) || n == 0) return bad("ProxyPort");
      s.proxyPort = static_cast<uint16_t>(n);
    } else if (Is(name, "ProxyAuth")) {
      if (Is(value, "NoAuth")) {
        s.proxyAuth = ProxyAuth::NoAuth;
      } else if (Is(value, "Basic")) {
        s.proxyAuth = ProxyAuth::Basic;
      } else if (Is(value, "Digest")) {
        s.proxyAuth = ProxyAuth::Digest;
      } else if (Is(value, "NTLM")) {
        s.proxyAuth = ProxyAuth::Ntlm;
      } else if (Is(value, "Negotiate")) {
        s.proxyAuth = ProxyAuth::Negotiate;
      } else {
        return bad("ProxyAuth");
      }
    } else if (Is(name, "ProxyUserName")) {
      if (!ValidCredential(value)) return bad("ProxyUserName");
      s.proxyUserName = value;
    } else if (Is(name, "ProxyUserDomain")) {
      if (!ValidCredential(value)) return bad("ProxyUserDomain");
      s.proxyUserDomain = value;
    } else if (Is(name, "ProxyPassword")) {
      if (!ValidCredential(value)) return bad("ProxyPassword");
      s.proxyPassword = value;
    }
    // Other names belong to other versions of the SDK: ignored.
  }
  if (s.proxyAccess && s.proxyServerAddress.empty()) {
    error = "ProxyAccess=1 without a ProxyServerAddress";
    return false;
  }
  if (s.proxyAccess && s.proxyAuth != ProxyAuth::NoAuth && s.proxyUserName.empty()) {
    error = "proxy authentication without a ProxyUserName";
    return false;
  }
  out = std::move(s);
  return true;
}

}  // namespace velmoran::antispam
