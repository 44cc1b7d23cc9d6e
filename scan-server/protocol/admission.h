#pragma once
// Admission of an accepted control connection: the allowed-hosts list and the
// anti-flood limits.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/net/address_set.h"
#include "scan-server/protocol/antiflood.h"

namespace nvavsd {

// The setting "Accept Connections from": address-set entries (n, n-m, *,
// /len or a dotted mask per entry) separated by commas, semicolons or white
// space. A peer is allowed when its address lies in an entry; text that is
// not an entry never matches anything. A list with no entries at all allows
// every host.
class FAllowedHosts {
 public:
  explicit FAllowedHosts(std::string_view list);
  bool allowsEveryone() const { return m_open; }
  bool allows(std::string_view peerAddress) const;
  std::vector<CAddressSet::Element> ranges() const { return m_set.elements(); }
  std::vector<std::string> invalidEntries() const { return m_set.invalidEntries(); }

 private:
  CAddressSet m_set{{CAddressSet::Separators::CommaSemicolonOrWhiteSpace, false, "allowed hosts"}};
  bool m_open = true;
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
