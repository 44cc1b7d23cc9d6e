#pragma once
// Admission of an accepted control connection: the allowed-hosts list and the
// anti-flood limits.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/net/address_set.h"
#include "lib/scan/protocol/antiflood.h"

namespace nvavsd {

// The setting "Accept Connections from": address-set entries (n, n-m, *,
// /len or a dotted mask per entry) separated by commas, semicolons or white
// space. A peer is allowed when its address lies in an entry; text that is
// not an entry never matches anything. A list with no entries at all (the
// unconfigured server) allows this machine's loopback peers alone
// (kLoopbackHosts): an administrator opens the server to other hosts by
// listing them, together with 127.0.0.1 when local scanners still connect.
inline constexpr char kLoopbackHosts[] = "127.0.0.0/8";
class FAllowedHosts {
 public:
  explicit FAllowedHosts(std::string_view list);
  // The list was empty: loopback peers alone.
  bool loopbackOnly() const { return m_loopbackOnly; }
  bool allows(std::string_view peerAddress) const;
  std::vector<CAddressSet::Element> ranges() const { return m_set.elements(); }
  std::vector<std::string> invalidEntries() const { return m_set.invalidEntries(); }

 private:
  CAddressSet m_set{{CAddressSet::Separators::CommaSemicolonOrWhiteSpace, false, "allowed hosts"}};
  bool m_loopbackOnly = false;
};

enum class Admission {
  Admitted,
  PeerUnknown,  // the peer's address cannot be read
  NotAllowed,   // not in the allowed-hosts list
  Flooding,     // beyond the anti-flood limits
};

// Admits an accepted connection: reads the peer's address, checks it against
// the allowed-hosts list and counts it with the anti-flood accounting, whose
// per-host limit applies to each local account (a peer on this machine is
// counted under its account, CountedAccount) and to each remote address. On
// Admitted, peer holds what the connection was counted under and must give
// back to `flood` when it closes; otherwise the peer's dotted address (empty
// when unreadable). The caller closes a refused socket and raises the alert
// for a host outside the list.
Admission AdmitConnection(int sock, std::string_view acceptConnectionsFrom, FAntiFlood& flood, std::string& peer);

// What the connections of a local account are counted under.
std::string CountedAccount(uid_t account);

// The accounts the mail path's scanners run as (the SMTP sink in inetinfo,
// the store scanner in exchis, the on-demand scanner nvstrods): root, and
// the account the scan server itself runs as, the services' account of a
// deployment that runs them under one. Their work is held back by no share
// of one account, and room is kept for it (scan-server/net/peer_shares.h).
bool MailPathAccount(uid_t account);

}  // namespace nvavsd
