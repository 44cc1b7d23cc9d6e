#include "standins/exchange/smtp/routing_budget.h"

#include "platform/timers/clock.h"

namespace velmoran::exchange::smtp {

bool RoutingBudget::Take(uint64_t bytes, uint32_t waitMs) {
  std::unique_lock<std::mutex> l(m_lock);
  const uint64_t ticket = m_nextTicket++;
  const bool granted = plat::WaitFor(
      l, m_cv, waitMs, [&] { return m_closed || (m_turn == ticket && (m_used == 0 || m_used + bytes <= m_limit)); });
  if (granted && !m_closed) {
    m_used += bytes;
    Advance();
    return true;
  }
  if (m_turn == ticket)
    Advance();
  else
    m_gaveUp.insert(ticket);
  return false;
}

void RoutingBudget::Join(uint64_t bytes) {
  std::lock_guard<std::mutex> g(m_lock);
  m_used += bytes;
}

void RoutingBudget::Give(uint64_t bytes) {
  std::lock_guard<std::mutex> g(m_lock);
  m_used = bytes > m_used ? 0 : m_used - bytes;
  m_cv.notify_all();
}

void RoutingBudget::Close() {
  std::lock_guard<std::mutex> g(m_lock);
  m_closed = true;
  m_cv.notify_all();
}

void RoutingBudget::Advance() {
  ++m_turn;
  while (m_gaveUp.erase(m_turn) != 0) ++m_turn;
  m_cv.notify_all();
}

}  // namespace velmoran::exchange::smtp
