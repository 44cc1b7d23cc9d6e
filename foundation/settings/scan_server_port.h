#pragma once
// The scan server's address and port by default: where it listens (its own
// settings) and where the programs that scan through it look for it (the
// protection service's server list and scan-client settings, the scan
// client's servers and service text, the set-up's primary server pool).
#include <array>
#include <cstdint>

constexpr char kDefaultScanServerAddress[] = "127.0.0.1";
constexpr int32_t kDefaultScanServerPort = 18971;

namespace scan_server_port_detail {
// Decimal digits of a non-negative number, NUL-terminated.
constexpr std::array<char, 12> DecimalText(int32_t v) {
  std::array<char, 12> digits{}, text{};
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  return text;
}
inline constexpr std::array<char, 12> kServiceText = DecimalText(kDefaultScanServerPort);
}  // namespace scan_server_port_detail

// The same port as the service text a client resolves ("18971").
inline constexpr const char* kDefaultScanServerService = scan_server_port_detail::kServiceText.data();
