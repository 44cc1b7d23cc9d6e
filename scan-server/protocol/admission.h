#pragma once
// Admission of an accepted control connection: the allowed-hosts list and the
// anti-flood limits.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scan-server/protocol/antiflood.h"

namespace nvavsd {

// One entry of a host list: a low and a high value for each octet.
struct AddressRange {
  std::array<uint8_t, 4> low{};
  std::array<uint8_t, 4> high{};
  bool contains(const std::array<uint8_t, 4>& address) const;
};

// Parses one entry: four dot-separated fields, each a decimal number up to
// 255, a range "a-b" of two such numbers or "*" (0 to 255), optionally
// followed by "/" and a prefix length from 1 to 32 or a dotted mask
// (completed with zero octets) that widens the entry. False when invalid.
bool ParseAddressRange(std::string_view entry, AddressRange& out);
// A plain dotted IPv4 address of four decimal fields.
bool ParseIPv4(std::string_view text, std::array<uint8_t, 4>& out);

// The setting "Accept Connections from": entries separated by commas,
// semicolons or white space. A peer is allowed when its address lies in an
// entry; text that is not an entry never matches anything. A list with no
// entries at all allows every host.
class FAllowedHosts {
 public:
  explicit FAllowedHosts(std::string_view list);
  bool allowsEveryone() const { return m_open; }
  bool allows(std::string_view peerAddress) const;
  const std::vector<AddressRange>& ranges() const { return m_ranges; }
  const std::vector<std::string>& invalidEntries() const { return m_invalid; }

 private:
  bool m_open = true;
  std::vector<AddressRange> m_ranges;
  std::vector<std::string> m_invalid;
};

enum class Admission {
  Admitted,
  PeerUnknown,  // the peer's address cannot be read
  NotAllowed,   // not in the allowed-hosts list
  Flooding,     // beyond the anti-flood limits
};

// Admits an accepted connection: reads the peer's address, checks it against
// the allowed-hosts list and counts it with the anti-flood accounting. On
// Admitted, peer holds the dotted address that the connection must give back
// to `flood` when it closes. The caller closes a refused socket and raises
// the alert for a host outside the list.
Admission AdmitConnection(int sock, std::string_view acceptConnectionsFrom, FAntiFlood& flood, std::string& peer);

}  // namespace nvavsd
