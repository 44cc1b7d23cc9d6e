#include "scan-server/net/peer_shares.h"

#include <arpa/inet.h>

#include <algorithm>
#include <tuple>

namespace nvavsd {

std::string PoolPeerText(uint64_t peer) {
  if (peer == 0) return "mail path";
  const uint32_t low = static_cast<uint32_t>(peer);
  if (peer == PoolPeerOfAccount(low)) return "account " + std::to_string(low);
  if (peer == PoolPeerOfAddress(low)) {
    in_addr a{htonl(low)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return std::string("address ") + text;
  }
  return "unknown peer";
}

PeerShares::PeerShares(uint32_t total, uint32_t perPeer, uint32_t reserved) : m_total(std::max(total, 1u)) {
  m_othersMax = m_total - std::min(reserved, m_total - 1);
  m_perPeer = std::clamp(perPeer, 1u, m_othersMax);
}

const PeerShares::Peer* PeerShares::find(uint64_t peer) const {
  for (const Peer& p : m_peers)
    if (p.key == peer) return &p;
  return nullptr;
}

uint32_t PeerShares::heldBy(uint64_t peer) const {
  if (peer == 0) return m_held - m_othersHeld;
  const Peer* p = find(peer);
  return p ? p->held : 0;
}

bool PeerShares::mayTake(uint64_t peer) const {
  if (m_held >= m_total) return false;
  return peer == 0 || (m_othersHeld < m_othersMax && heldBy(peer) < m_perPeer);
}

void PeerShares::take(uint64_t peer) {
  ++m_held;
  ++m_takes;
  if (peer == 0) return;
  ++m_othersHeld;
  auto it = std::find_if(m_peers.begin(), m_peers.end(), [&](const Peer& p) { return p.key == peer; });
  if (it == m_peers.end()) it = m_peers.insert(m_peers.end(), Peer{peer, 0, 0});
  ++it->held;
  it->servedAt = m_takes;
}

void PeerShares::give(uint64_t peer) {
  if (m_held > 0) --m_held;
  if (peer == 0) return;
  if (m_othersHeld > 0) --m_othersHeld;
  auto it = std::find_if(m_peers.begin(), m_peers.end(), [&](const Peer& p) { return p.key == peer; });
  if (it == m_peers.end()) return;
  if (--it->held == 0) {
    *it = m_peers.back();
    m_peers.pop_back();
  }
}

int PeerShares::next(const std::vector<uint64_t>& waiting) const {
  int best = -1;
  std::tuple<int, uint32_t, uint64_t> bestKey{};
  for (size_t i = 0; i < waiting.size(); ++i) {
    const uint64_t peer = waiting[i];
    if (!mayTake(peer)) continue;
    const Peer* p = peer == 0 ? nullptr : find(peer);
    // The mail path first, then the fewest held, then served longest ago;
    // the earlier request wins a tie.
    const std::tuple<int, uint32_t, uint64_t> key{peer == 0 ? 0 : 1, p ? p->held : 0, p ? p->servedAt : 0};
    if (best < 0 || key < bestKey) {
      best = static_cast<int>(i);
      bestKey = key;
    }
  }
  return best;
}

}  // namespace nvavsd
