#include "lib/scan/protocol/admission.h"

#include <unistd.h>

#include "foundation/trace/trace.h"
#include "lib/scan/protocol/sockets.h"

namespace nvavsd {
namespace {

constexpr const char* kModule = "nvavsd";

}  // namespace

FAllowedHosts::FAllowedHosts(std::string_view list) {
  if (m_set.load(list) != 0) return;
  m_set.load(kLoopbackHosts);
  m_loopbackOnly = true;
}

std::string CountedAccount(uid_t account) { return "account " + std::to_string(account); }

bool MailPathAccount(uid_t account) { return account == 0 || account == ::geteuid(); }

// Compared as addresses, never as text: a substring test would let 10.0.0.12
// in by an entry 10.0.0.1.
bool FAllowedHosts::allows(std::string_view peerAddress) const { return m_set.contains(peerAddress); }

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
  // A client on this machine is counted under its account: local clients
  // all come from 127.0.0.x, so counted by address one account could take
  // every connection that the others (the mail path's) need.
  uid_t account = 0;
  const std::string counted = socket_peer_account(sock, account) ? CountedAccount(account) : peer;
  if (!flood.addIfApproved(counted)) {
    NVTRACE(kModule, TRACE_WARNING, 1, "Client from '%s' is rejected to prevent flooding\n", peer.c_str());
    return Admission::Flooding;
  }
  peer = counted;
  return Admission::Admitted;
}

}  // namespace nvavsd
