#include "store-scanner/vsapi/statistics.h"

#include <vector>

#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"
#include "platform/timers/clock.h"

namespace velmoran::storescan {

namespace {

constexpr const char* kStatisticsModule = "evsi";
namespace ss = oid::store_statistics;
const char* const kSetBase[2] = {oid::kRealtimeStoreStatistics, oid::kBackgroundStoreStatistics};
const char* const kResetMark[2] = {oid::kStoreResetRealtime, oid::kStoreResetBackground};
const char* const kSetName[2] = {"realtime", "background"};

std::string Oid(int set, const char* suffix) { return std::string(kSetBase[set]) + suffix; }

uint32_t Now() { return static_cast<uint32_t>(plat::WallSeconds()); }

// One pending write of a flush.
struct Write {
  std::string oid;
  bool text = false;
  int32_t number = 0;
  std::string value;
};

}  // namespace

CStatistics::CStatistics(NvmaConnection* session)
    : m_session(session),
      m_flusher({.intervalMs = kHandlerPeriodMs,
                 .flush = [this] { handlerPass(); },
                 .last = [this] { FlushStatistics(); },
                 .traceModule = kStatisticsModule}) {}

// Also a handler that a bounded stop left in its flush is waited for.
CStatistics::~CStatistics() { m_flusher.stop(); }

void CStatistics::setSession(NvmaConnection* session) {
  std::lock_guard<std::mutex> g(m_sessionLock);
  m_session = session;
}
void CStatistics::setErrorCallback(ErrorCallback callback) { m_errorCallback = std::move(callback); }
void CStatistics::setFlushFailedHook(FlushFailedHook hook) { m_flushFailed = std::move(hook); }

bool CStatistics::hasSession() {
  std::lock_guard<std::mutex> g(m_sessionLock);
  return m_session != nullptr && m_session->session() != nullptr;
}

int32_t CStatistics::readInt(const char* oid, int32_t& value) {
  std::lock_guard<std::mutex> g(m_sessionLock);
  if (!m_session || !m_session->session()) return ZBP_E_NOT_INITIALIZED;
  return ZbpGetPolicyInt(m_session->session(), oid, &value, value);
}

int32_t CStatistics::readText(const char* oid, std::string& value, size_t maxChars) {
  std::lock_guard<std::mutex> g(m_sessionLock);
  if (!m_session || !m_session->session()) return ZBP_E_NOT_INITIALIZED;
  std::vector<char> buffer(maxChars * 4 + 1, '\0');
  int32_t rc = ZbpGetPolicyStringW(m_session->session(), oid, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                   value.c_str());
  if (rc == ZBP_OK) value = buffer.data();
  return rc;
}

int32_t CStatistics::writeInt(const char* oid, int32_t value) {
  std::lock_guard<std::mutex> g(m_sessionLock);
  if (!m_session || !m_session->session()) return ZBP_E_NOT_INITIALIZED;
  return ZbpSetPolicyInt(m_session->session(), oid, value);
}

int32_t CStatistics::writeText(const char* oid, const std::string& value) {
  std::lock_guard<std::mutex> g(m_sessionLock);
  if (!m_session || !m_session->session()) return ZBP_E_NOT_INITIALIZED;
  return ZbpSetPolicyStringW(m_session->session(), oid, value.c_str());
}

bool CStatistics::write(const char* oid, int32_t value) {
  if (!hasSession()) return false;
  int32_t rc = writeInt(oid, value);
  if (rc != ZBP_OK && m_errorCallback) m_errorCallback(oid, rc);
  return rc == ZBP_OK;
}

bool CStatistics::write(const char* oid, const std::string& value) {
  if (!hasSession()) return false;
  int32_t rc = writeText(oid, value);
  if (rc != ZBP_OK && m_errorCallback) m_errorCallback(oid, rc);
  return rc == ZBP_OK;
}

StatisticsSet CStatistics::current(Mode mode) {
  std::lock_guard<std::mutex> g(m_lock);
  return m_current[mode];
}

void CStatistics::readPrevious() {
  NVTRACE(kStatisticsModule, TRACE_INFO, 3, "CStatistics::readPrevious()\n");
  StatisticsSet read[2];
  {
    std::lock_guard<std::mutex> g(m_lock);
    read[0] = m_current[0];
    read[1] = m_current[1];
  }
  for (int set = 0; set < 2; ++set) {
    StatisticsSet& s = read[set];
    auto readNumber = [&](const char* suffix, uint32_t& field) {
      std::string oid = Oid(set, suffix);
      int32_t value = static_cast<int32_t>(field);
      int32_t rc = readInt(oid.c_str(), value);
      if (rc == ZBP_OK)
        field = static_cast<uint32_t>(value);
      else if (m_errorCallback)
        m_errorCallback(oid.c_str(), rc);
    };
    readNumber(ss::kResetTime, s.resetTime);
    readNumber(ss::kNumScannedItems, s.NumScannedItems);
    readNumber(ss::kNumInfectedItems, s.NumInfectedItems);
    readNumber(ss::kNumSuspiciousItems, s.NumSuspiciousItems);
    readNumber(ss::kNumGraywareItems, s.NumGraywareItems);
    std::string oid = Oid(set, ss::kLastInfection);
    int32_t rc = readText(oid.c_str(), s.lastInfection, kStampMaxChars);
    if (rc != ZBP_OK && m_errorCallback) m_errorCallback(oid.c_str(), rc);
    readNumber(ss::kLastInfectionTime, s.lastInfectionTime);
  }
  std::lock_guard<std::mutex> g(m_lock);
  for (int set = 0; set < 2; ++set) m_current[set] = m_flushed[set] = read[set];
}

bool CStatistics::FlushStatistics() {
  std::lock_guard<std::mutex> flushGuard(m_flushLock);
  std::vector<Write> writes;
  std::string stamp;
  bool extended = false;
  {
    // What changed since the last flush, gathered under the lock; the
    // writes happen after it is released.
    std::lock_guard<std::mutex> g(m_lock);
    for (int set = 0; set < 2; ++set) {
      const StatisticsSet& now = m_current[set];
      const StatisticsSet& last = m_flushed[set];
      const bool all = now.resetTime != last.resetTime;
      auto number = [&](const char* suffix, uint32_t value, uint32_t before) {
        if (all || value != before) writes.push_back({Oid(set, suffix), false, static_cast<int32_t>(value), {}});
      };
      if (all) {
        writes.push_back({Oid(set, ss::kResetTime), false, static_cast<int32_t>(now.resetTime), {}});
        writes.push_back({oid::kLastStatisticsReset, false, static_cast<int32_t>(now.resetTime), {}});
      }
      number(ss::kNumScannedItems, now.NumScannedItems, last.NumScannedItems);
      number(ss::kNumInfectedItems, now.NumInfectedItems, last.NumInfectedItems);
      number(ss::kNumSuspiciousItems, now.NumSuspiciousItems, last.NumSuspiciousItems);
      number(ss::kNumGraywareItems, now.NumGraywareItems, last.NumGraywareItems);
      if (all || now.lastInfectionTime != last.lastInfectionTime) {
        writes.push_back({Oid(set, ss::kLastInfection), true, 0, now.lastInfection});
        writes.push_back({Oid(set, ss::kLastInfectionTime), false, static_cast<int32_t>(now.lastInfectionTime), {}});
      }
      m_flushed[set] = now;
    }
    stamp.swap(m_resetStamp);
    extended = m_extendedReset;
  }
  for (const Write& w : writes) {
    if (w.text)
      write(w.oid.c_str(), w.value);
    else
      write(w.oid.c_str(), w.number);
  }
  if (!stamp.empty()) write(extended ? oid::kStoreResetStartExAck : oid::kStoreResetStartAck, stamp);
  return write(oid::kStoreStatisticsLastUpdated, static_cast<int32_t>(Now()));
}

void CStatistics::Reset() {
  if (!hasSession()) return;
  std::string request;
  bool extended = false;
  const char* const stamps[2] = {oid::kStoreResetStart, oid::kStoreResetStartEx};
  for (int i = 0; i < 2 && request.empty(); ++i) {
    std::string value = "0";
    if (readText(stamps[i], value, kStampMaxChars) == ZBP_OK && !value.empty() && value != "0") {
      request = value;
      extended = i == 1;
    }
  }
  if (request.empty()) {
    NVTRACE(kStatisticsModule, TRACE_WARNING, 2, "Couldn't read valid Reset.Start or Reset.StartEx\n");
    return;
  }
  bool marked[2] = {false, false};
  for (int set = 0; set < 2; ++set) {
    int32_t mark = 0;
    int32_t rc = readInt(kResetMark[set], mark);
    if (rc != ZBP_OK) NVTRACE(kStatisticsModule, TRACE_ERROR, 1, "Failed to get %s policy: %d\n", kResetMark[set], rc);
    marked[set] = rc == ZBP_OK && mark == 1;
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_resetStamp = request;
    m_extendedReset = extended;
    for (int set = 0; set < 2; ++set) {
      if (!marked[set]) continue;
      NVTRACE(kStatisticsModule, TRACE_INFO, 3, "Statistics for %s scanning has been marked for reset\n",
              kSetName[set]);
      StatisticsSet fresh;
      fresh.resetTime = Now();
      // A reset within the second of the previous one still has to be
      // written whole.
      if (fresh.resetTime == m_flushed[set].resetTime) fresh.resetTime += 1;
      m_current[set] = fresh;
    }
  }
  m_flusher.flushNow();
}

bool CStatistics::runHandler() {
  if (m_flusher.running()) return false;
  return m_flusher.start();
}

bool CStatistics::stopHandler(uint32_t waitMs) {
  const bool ended = m_flusher.stop(waitMs);
  if (!ended)
    NVTRACE(kStatisticsModule, TRACE_ERROR, 1, "The stats handler did not end in %u ms: left running\n",
            static_cast<unsigned>(waitMs));
  return ended;
}

void CStatistics::handlerPass() {
  if (!FlushStatistics() && !m_flusher.stopping() && m_flushFailed) m_flushFailed();
}

}  // namespace velmoran::storescan
