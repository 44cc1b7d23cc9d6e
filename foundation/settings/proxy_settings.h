#pragma once
// The proxy group of policy: how the scan server's database updates and
// anti-spam engine and the quarantine manager's sample submission reach the
// outside world. One values struct and one table of rows; every program
// that needs the group reads it through ReadProxySettings.
//
// The password as stored in policy: trimmed; "0x" followed by at least 16
// hexadecimal digits (an even count, at most 1024) is cipher text of the
// stored-password scheme (foundation/passwords) and is decoded to its plain
// text (empty when it cannot be deciphered); anything else is the password
// itself. The struct holds the plain text; traces and dumps show only
// "(set)" or "(not set)".
#include <span>
#include <string>

#include "foundation/settings/setting_table.h"

namespace velmoran::settings {

constexpr uint32_t kDefaultProxyServerPort = 80;
constexpr const char* kDefaultProxyAuthentication = "NoAuth";

struct ProxySettings {
  bool useProxyServer = false;
  std::string proxyServerAddress;
  uint32_t proxyServerPort = kDefaultProxyServerPort;
  std::string proxyAuthentication = kDefaultProxyAuthentication;
  std::string proxyUserName;
  std::string proxyUserDomain;
  std::string proxyUserPassword;  // plain text, decoded
};

// The group's rows, in reading order.
std::span<const Row<ProxySettings>> ProxyRows();

// Reads the group into `values` and decodes the password; returns how many
// rows failed (each handed to `onError`, its member at its default).
size_t ReadProxySettings(IPolicySource& source, ProxySettings& values, const ReadErrorSink<ProxySettings>& onError);

// The plain text of a password as policy stores it (see above).
std::string decode_proxy_password(const std::string& stored);

}  // namespace velmoran::settings
