#include "scan-server/protocol/admission.h"

#include <charconv>

#include "foundation/trace/trace.h"
#include "scan-server/protocol/sockets.h"

namespace nvavsd {
namespace {

constexpr const char* kModule = "nvavsd";

// A decimal number of 1 to 3 digits, at most 255.
bool ParseOctet(std::string_view s, uint8_t& out) {
  if (s.empty() || s.size() > 3) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 255) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

// Splits on '.', keeping empty fields so that "1..2.3" is rejected.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ParseMask(std::string_view s, std::array<uint8_t, 4>& mask) {
  mask = {0, 0, 0, 0};
  if (s.find('.') == std::string_view::npos) {
    uint8_t bits = 0;
    if (!ParseOctet(s, bits) || bits < 1 || bits > 32) return false;
    uint32_t m = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(m >> (24 - 8 * i));
    return true;
  }
  std::vector<std::string_view> parts = SplitDots(s);
  if (parts.size() > 4) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!ParseOctet(parts[i], mask[i])) return false;
  }
  return true;
}

bool IsSeparator(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool AddressRange::contains(const std::array<uint8_t, 4>& a) const {
  for (int i = 0; i < 4; ++i) {
    if (a[i] < low[i] || a[i] > high[i]) return false;
  }
  return true;
}

bool ParseIPv4(std::string_view text, std::array<uint8_t, 4>& out) {
  std::vector<std::string_view> parts = SplitDots(text);
  if (parts.size() != 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (!ParseOctet(parts[i], out[i])) return false;
  }
  return true;
}

bool ParseAddressRange(std::string_view entry, AddressRange& out) {
  std::string_view address = entry;
  std::string_view maskText;
  bool hasMask = false;
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    address = entry.substr(0, slash);
    maskText = entry.substr(slash + 1);
    hasMask = true;
  }
  std::vector<std::string_view> parts = SplitDots(address);
  if (parts.size() != 4) return false;
  AddressRange r;
  for (int i = 0; i < 4; ++i) {
    std::string_view f = parts[i];
    if (f == "*") {
      r.low[i] = 0;
      r.high[i] = 255;
    } else if (size_t dash = f.find('-'); dash != std::string_view::npos) {
      if (!ParseOctet(f.substr(0, dash), r.low[i]) || !ParseOctet(f.substr(dash + 1), r.high[i]) ||
          r.low[i] > r.high[i]) {
        return false;
      }
    } else {
      if (!ParseOctet(f, r.low[i])) return false;
      r.high[i] = r.low[i];
    }
  }
  if (hasMask) {
    std::array<uint8_t, 4> mask;
    if (!ParseMask(maskText, mask)) return false;
    for (int i = 0; i < 4; ++i) {
      r.low[i] = static_cast<uint8_t>(r.low[i] & mask[i]);
      r.high[i] = static_cast<uint8_t>(r.high[i] | static_cast<uint8_t>(~mask[i]));
    }
  }
  out = r;
  return true;
}

FAllowedHosts::FAllowedHosts(std::string_view list) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && IsSeparator(list[i])) ++i;
    size_t start = i;
    while (i < list.size() && !IsSeparator(list[i])) ++i;
    if (i == start) continue;
    std::string_view entry = list.substr(start, i - start);
    m_open = false;
    AddressRange r;
    if (ParseAddressRange(entry, r)) {
      m_ranges.push_back(r);
    } else {
      m_invalid.emplace_back(entry);
    }
  }
}

bool FAllowedHosts::allows(std::string_view peerAddress) const {
  if (m_open) return true;
  std::array<uint8_t, 4> a;
  if (!ParseIPv4(peerAddress, a)) return false;
  // Compared as numbers, never as text: a substring test would let 10.0.0.12 in by an entry 10.0.0.1.
  for (const AddressRange& r : m_ranges) {
    if (r.contains(a)) return true;
  }
  return false;
}

Admission AdmitConnection(int sock, std::string_view acceptConnectionsFrom, FAntiFlood& flood, std::string& peer) {
  if (!socket_peer_address(sock, peer)) {
    NVTRACE(kModule, TRACE_WARNING, 1, "Cannot read the address of the incoming connection. Error: %d\n",
            socket_errno());
    return Admission::PeerUnknown;
  }
  NVTRACE(kModule, TRACE_INFO, 1, "Accepted the incoming connection from %s\n", peer.c_str());
  FAllowedHosts allowed(acceptConnectionsFrom);
  for (const std::string& bad : allowed.invalidEntries()) {
    NVTRACE(kModule, TRACE_WARNING, 1, "Ignoring invalid entry '%s' in the list of allowed hosts\n", bad.c_str());
  }
  if (!allowed.allows(peer)) {
    NVTRACE(kModule, TRACE_WARNING, 1, "'%s' is not found in the list of allowed hosts\n", peer.c_str());
    return Admission::NotAllowed;
  }
  if (!flood.addIfApproved(peer)) {
    NVTRACE(kModule, TRACE_WARNING, 1, "Client from '%s' is rejected to prevent flooding\n", peer.c_str());
    return Admission::Flooding;
  }
  return Admission::Admitted;
}

}  // namespace nvavsd
