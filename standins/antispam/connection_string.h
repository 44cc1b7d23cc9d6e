#pragma once
// The SDK's connection string: "Name=Value" fields joined by ";" (see csdk.h
// for the names). Parsing checks every value that goes into a URL or a
// request so that text from policy cannot change where or how the SDK
// connects. Describe() never shows a credential.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::antispam {

enum class ProxyAuth { NoAuth, Basic, Digest, Ntlm, Negotiate };

struct ConnectionSettings {
  std::string serverAddress = "127.0.0.1";
  uint16_t port = 80;
  std::string uri = "/";
  uint32_t vodCacheMaxEntries = 10000;
  uint32_t classCacheMaxEntries = 10000;
  std::string tempDir;
  uint32_t maxZipRecursiveDepth = 0;
  bool antiSpamEnabled = true;

  bool proxyAccess = false;
  std::string proxyServerAddress;
  uint16_t proxyPort = 80;
  ProxyAuth proxyAuth = ProxyAuth::NoAuth;
  std::string proxyUserName;
  std::string proxyUserDomain;
  std::string proxyPassword;

  // The hosts the "%d" of the server address stands for, in order (the
  // address itself when it has none).
  std::vector<std::string> serverHosts() const;
  // "domain\user", or the user alone without a domain.
  std::string proxyUser() const;
  // The settings as a connection string with the password shown as "(set)".
  std::string Describe() const;
};

// Cache hosts a "%d" in the server address stands for.
inline constexpr int kCacheHostCount = 3;
// Upper bound of a cache size.
inline constexpr uint32_t kMaxCacheEntries = 10000000;

// False with a reason (which never holds a field's value) when a field is
// malformed or out of range.
bool ParseConnectionString(std::string_view text, ConnectionSettings& out, std::string& error);

const char* ProxyAuthName(ProxyAuth auth);

}  // namespace velmoran::antispam
