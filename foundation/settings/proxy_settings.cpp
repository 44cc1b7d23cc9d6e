#include "foundation/settings/proxy_settings.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/passwords/stored_password.h"
#include "foundation/policy/scan_server_oids.h"
#include "foundation/text/strings.h"

namespace velmoran::settings {

namespace {

using P = ProxySettings;

const Row<P> kProxyRows[] = {
    {oid::kUseProxyServer, "UseProxyServer", &P::useProxyServer},
    {oid::kProxyServerAddress, "ProxyServerAddress", &P::proxyServerAddress},
    {oid::kProxyServerPort, "ProxyServerPort", &P::proxyServerPort},
    {oid::kProxyAuthentication, "ProxyAuthentication", &P::proxyAuthentication},
    {oid::kProxyUserName, "ProxyUserName", &P::proxyUserName},
    {oid::kProxyUserDomain, "ProxyUserDomain", &P::proxyUserDomain},
    {oid::kProxyUserPassword, "proxy password", &P::proxyUserPassword, Unit::Plain, true},
};

// Longest hexadecimal cipher text taken (twice the largest stored block).
constexpr size_t kMaxCipherHexDigits = 1024;
constexpr size_t kMinCipherHexDigits = 16;

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::span<const Row<ProxySettings>> ProxyRows() { return kProxyRows; }

size_t ReadProxySettings(IPolicySource& source, ProxySettings& values, const ReadErrorSink<ProxySettings>& onError) {
  const size_t failed = ReadRows(ProxyRows(), source, values, onError);
  values.proxyUserPassword = decode_proxy_password(values.proxyUserPassword);
  return failed;
}

std::string decode_proxy_password(const std::string& stored) {
  std::string pw(Trimmed(stored, TrimSet::Ascii));
  if (pw.size() < 2 || pw[0] != '0' || (pw[1] != 'x' && pw[1] != 'X')) return pw;
  std::string hex = pw.substr(2);
  if (hex.size() % 2 != 0 || hex.size() < kMinCipherHexDigits) return pw;
  std::fill(pw.begin(), pw.end(), '\0');
  pw.clear();
  if (hex.size() > kMaxCipherHexDigits) return pw;
  std::vector<uint8_t> block;
  bool ok = true;
  for (size_t i = 0; ok && i < hex.size(); i += 2) {
    const int hi = Nibble(hex[i]);
    const int lo = Nibble(hex[i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) block.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (ok) {
    std::string plain;
    if (DecryptPasswordA(block.data(), static_cast<uint32_t>(block.size()), plain)) pw = plain;
    std::fill(plain.begin(), plain.end(), '\0');
  }
  std::fill(block.begin(), block.end(), 0);
  std::fill(hex.begin(), hex.end(), '\0');
  return pw;
}

}  // namespace velmoran::settings
