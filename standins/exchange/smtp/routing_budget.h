#pragma once
// The bound on the mail content with the routing sinks at once (the host's
// RoutingMemoryBytes): the sinks parse and decode a mail in memory, so the
// host lets only so much of it in at a time. A mail takes its size from the
// budget before the sinks see it and gives it back once they are done.
// Mails are let in in the order they asked; one that does not fit waits
// until enough was given back, at most `waitMs`; one is always let in when
// nothing else is in, so a mail larger than the whole budget still passes,
// alone. A message made for a mail that is in joins that mail's share
// (Join): counted at once, never waiting. Close() ends every wait and
// refuses what asks after it (the host stops).
//
// Thread-safe: one lock; waits go through platform/timers' clock.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace velmoran::exchange::smtp {

class RoutingBudget {
 public:
  explicit RoutingBudget(uint64_t bytes) : m_limit(bytes) {}

  // True once `bytes` were taken; false when `waitMs` passed first or the
  // budget was closed.
  bool Take(uint64_t bytes, uint32_t waitMs);
  // Counts `bytes` of a message made for a mail already let in, which waits
  // for it: at once, whatever the bound and whoever waits (given back with
  // Give).
  void Join(uint64_t bytes);
  void Give(uint64_t bytes);
  void Close();

 private:
  // The next ticket's turn, skipping those that gave up.
  void Advance();

  const uint64_t m_limit;
  std::mutex m_lock;
  std::condition_variable m_cv;
  uint64_t m_used = 0;
  uint64_t m_nextTicket = 0;
  uint64_t m_turn = 0;
  std::set<uint64_t> m_gaveUp;  // tickets behind m_turn's that stopped waiting
  bool m_closed = false;
};

}  // namespace velmoran::exchange::smtp
