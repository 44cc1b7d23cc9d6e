#pragma once
// Shares of a capacity the scan server's clients compete for (the
// transaction pool's threads, the engines' scratch shares), counted per
// peer: the account of a client on this machine, the address of one
// elsewhere (PoolPeerOf*). Peer 0 is the mail path's scanners (root and the
// server's own account, MailPathAccount in lib/scan/protocol/admission.h):
// they are held back by the whole alone.
//
// Rules, for `total` shares:
//  - a peer other than 0 holds at most `perPeer` at once, and all of them
//    together at most `total - reserved`, so that `reserved` shares are
//    always there for the mail path;
//  - peer 0 takes any share left;
//  - of those waiting, the mail path goes first, then the peer that holds
//    the fewest, then the one served longest ago, then the one that came
//    first: one account cannot keep the others waiting, whatever it sends.
// The numbers are clamped so that a peer always gets at least one share:
// reserved below total, perPeer between 1 and total - reserved.
//
// Not thread-safe: its user holds its own lock around every call.
#include <cstdint>
#include <string>
#include <vector>

namespace nvavsd {

// The keys peers are counted under: a local account, a remote IPv4 address
// (host order), or a peer whose address cannot be read (all such peers as
// one). 0 is the mail path (never held back but by the whole).
constexpr uint64_t kPoolPeerUnknown = uint64_t{3} << 32;
constexpr uint64_t PoolPeerOfAccount(uint32_t account) { return (uint64_t{1} << 32) | account; }
constexpr uint64_t PoolPeerOfAddress(uint32_t address) { return (uint64_t{2} << 32) | address; }
// "mail path", "account 65534", "address 192.0.2.1" or "unknown peer", for
// traces.
std::string PoolPeerText(uint64_t peer);

class PeerShares {
 public:
  PeerShares(uint32_t total, uint32_t perPeer, uint32_t reserved);

  uint32_t total() const { return m_total; }
  uint32_t perPeer() const { return m_perPeer; }
  uint32_t held() const { return m_held; }
  uint32_t heldBy(uint64_t peer) const;

  // Whether `peer` may take one more share now.
  bool mayTake(uint64_t peer) const;
  // Counts a share taken (the caller asked mayTake) and given back.
  void take(uint64_t peer);
  void give(uint64_t peer);

  // Which of the waiting peers is served next (their requests in the order
  // they came): its index, or -1 when none may take a share now.
  int next(const std::vector<uint64_t>& waiting) const;

 private:
  struct Peer {
    uint64_t key = 0;
    uint32_t held = 0;
    uint64_t servedAt = 0;  // the take count when it last took one
  };
  const Peer* find(uint64_t peer) const;

  uint32_t m_total;
  uint32_t m_perPeer;
  uint32_t m_othersMax;  // total - reserved
  uint32_t m_held = 0;
  uint32_t m_othersHeld = 0;  // by peers other than 0
  uint64_t m_takes = 0;
  // Peers holding shares: at most one entry per share, searched in place.
  std::vector<Peer> m_peers;
};

}  // namespace nvavsd
