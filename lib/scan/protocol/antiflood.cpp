#include "lib/scan/protocol/antiflood.h"

#include "foundation/trace/trace.h"

namespace nvavsd {
namespace {

constexpr const char* kAntifloodModule = "antiflood";
constexpr int32_t kNoLimit = 1000000;

int32_t Effective(int32_t value, int32_t negativeDefault) {
  if (value < 0) return negativeDefault;
  if (value == 0) return kNoLimit;
  return value;
}

}  // namespace

FAntiFlood* g_theAntiFlooder = nullptr;

FAntiFlood::FAntiFlood(int32_t globalThreshold, int32_t localThreshold)
    : m_global(Effective(globalThreshold, 500)), m_local(Effective(localThreshold, 250)) {
  NVTRACE(kAntifloodModule, TRACE_INFO, 1, "global threshold: %d\n", m_global);
  NVTRACE(kAntifloodModule, TRACE_INFO, 1, "local threshold: %d\n", m_local);
}

FAntiFlood::~FAntiFlood() = default;

bool FAntiFlood::addIfApproved(const std::string& host) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_overall >= m_global) {
    NVTRACE(kAntifloodModule, TRACE_WARNING, 1,
            "The connection is refused since the total number of connections (%d) will exceed the global "
            "threshold (%d)\n",
            m_overall, m_global);
    return false;
  }
  auto it = m_hosts.find(host);
  if (it == m_hosts.end()) {
    NVTRACE(kAntifloodModule, TRACE_INFO, 1, "It's the first connection to this ip_addr\n");
    m_hosts.emplace(host, 1);
  } else {
    NVTRACE(kAntifloodModule, TRACE_INFO, 1, "Total connections with this ip_addr: %d (threshold: %d)\n", it->second,
            m_local);
    if (it->second >= m_local) {
      NVTRACE(kAntifloodModule, TRACE_WARNING, 1, "Approving failed\n");
      return false;
    }
    ++it->second;
  }
  ++m_overall;
  return true;
}

void FAntiFlood::removeApproved(const std::string& host) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_hosts.find(host);
  if (it == m_hosts.end()) return;
  if (it->second > 0) --it->second;
  NVTRACE(kAntifloodModule, TRACE_INFO, 1, "Total connections with this ip_addr: %d\n", it->second);
  // Erased at 0, so hosts that come and go do not grow the table without bound.
  if (it->second <= 0) m_hosts.erase(it);
  if (m_overall > 0) --m_overall;
  NVTRACE(kAntifloodModule, TRACE_INFO, 1, "Overall connections: %d\n", m_overall);
}

void FAntiFlood::changeOptions(int32_t globalThreshold, int32_t localThreshold) {
  std::lock_guard<std::mutex> guard(m_lock);
  int32_t global = Effective(globalThreshold, 500);
  int32_t local = Effective(localThreshold, 250);
  if (global == m_global && local == m_local) return;
  // The counts stay as they are, so the overall count remains the sum of
  // the per-host counts across the change.
  m_global = global;
  m_local = local;
  NVTRACE(kAntifloodModule, TRACE_INFO, 1, "global threshold: %d\n", m_global);
  NVTRACE(kAntifloodModule, TRACE_INFO, 1, "local threshold: %d\n", m_local);
}

int32_t FAntiFlood::globalThreshold() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_global;
}

int32_t FAntiFlood::localThreshold() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_local;
}

int32_t FAntiFlood::overallConnections() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_overall;
}

int32_t FAntiFlood::hostConnections(const std::string& host) const {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_hosts.find(host);
  return it == m_hosts.end() ? 0 : it->second;
}

size_t FAntiFlood::hostCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_hosts.size();
}

}  // namespace nvavsd
