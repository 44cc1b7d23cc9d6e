#include "foundation/statistics/statistics.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"
#include "platform/kobj/kobj.h"
#include "platform/text.h"
#include "platform/timers/clock.h"

CStatistics* g_theStatistics = nullptr;

namespace {

constexpr const char* kModule = "";
namespace ts = velmoran::oid::transport_statistics;
const char* const kDirectionBase[3] = {velmoran::oid::kInboundStatistics, velmoran::oid::kOutboundStatistics,
                                       velmoran::oid::kInternalStatistics};
// Counter suffixes in record order; NumSpamMessages only for inbound.
const char* const kCounterSuffix[9] = {
    ts::kNumProcessedMessages,       ts::kNumInfectedMessages, ts::kNumHighVirusRiskMessages,
    ts::kNumMediumVirusRiskMessages, ts::kNumGraywareMessages, ts::kNumSuspiciousMessages,
    ts::kNumStrippedAttachments,     ts::kNumSpamMessages,     ts::kNumBannedMessages};
constexpr size_t kSpamIndex = 7;
// Policy order of the counters: .10 .20 .30 .40 .45 .50 .60 .70 .65.
constexpr size_t kCounterOrder[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr size_t kStampUnits = 256;
constexpr size_t kInfectionUnits = 128;
const char* const kResetFlag[3] = {velmoran::oid::kResetInbound, velmoran::oid::kResetOutbound,
                                   velmoran::oid::kResetInternal};

}  // namespace

CStatistics::CStatistics(NvmaConnection* session, CStatisticsHooks hooks)
    : m_session(session),
      m_hooks(std::move(hooks)),
      m_flusher({.intervalMs = kHandlerPeriodMs,
                 .flush = [this] { handlerPass(); },
                 .traceModule = kModule,
                 .traceLevel = 3,
                 .enterTrace = "*** Entering CStatistics::handler ***\n",
                 .leaveTrace = "*** Leaving CStatistics::handler ***\n"}) {
  m_lock = new (std::nothrow) NvCriticalSection();
  m_transportServicePresent = m_hooks.transportServicePresent ? m_hooks.transportServicePresent() : false;
  NVTRACE(kModule, TRACE_INFO, 3, "CStatistics::CStatistics()\n");
}

CStatistics::~CStatistics() {
  NVTRACE(kModule, TRACE_INFO, 3, "CStatistics::~CStatistics()\n");
  m_flusher.stop();
  delete m_lock;
  m_lock = nullptr;
  m_session = nullptr;
  m_errorCallback = nullptr;
}

void CStatistics::setSession(NvmaConnection* session) {
  FLockGuard guard(m_lock);
  m_session = session;
}

void CStatistics::setErrorCallback(ErrorCallback callback) {
  FLockGuard guard(m_lock);
  m_errorCallback = std::move(callback);
}

void CStatistics::setProtectedMailboxes(uint32_t count) {
  FLockGuard guard(m_lock);
  m_protectedMailboxes = count;
}

void CStatistics::setProtectedPubFolders(uint32_t count) {
  FLockGuard guard(m_lock);
  m_protectedPubFolders = count;
}

void CStatistics::requestReset() {
  FLockGuard guard(m_lock);
  m_resetRequested = true;
  m_flusher.flushNow();
}

bool CStatistics::isResetRequested() {
  FLockGuard guard(m_lock);
  return m_resetRequested;
}

tagTRANSPORT_STATISTICS CStatistics::getTransportStatistics(Direction direction) {
  FLockGuard guard(m_lock);
  return m_transport[direction];
}

uint32_t CStatistics::getProtectedMailboxes() {
  FLockGuard guard(m_lock);
  return m_protectedMailboxes;
}

uint32_t CStatistics::getProtectedPubFolders() {
  FLockGuard guard(m_lock);
  return m_protectedPubFolders;
}

int64_t CStatistics::getLastUpdated() {
  FLockGuard guard(m_lock);
  return m_lastUpdated;
}

// ---- policy access ----

void CStatistics::reportError(const char* oid, int32_t error) {
  if (error != 0 && handle() && m_errorCallback) m_errorCallback(oid, error);
}

uint32_t CStatistics::getSmtpProcessed() {
  uint32_t sum = 0;
  for (const char* base : kDirectionBase)
    sum += static_cast<uint32_t>(readInt((std::string(base) + ts::kNumProcessedMessages).c_str()));
  return sum;
}

int32_t CStatistics::readInt(const char* oid) {
  int32_t value = 0;
  int32_t rc = ZbpGetPolicyInt(handle(), oid, &value, 0);
  if (rc != ZBP_OK) {
    value = 0;
    reportError(oid, rc);
  }
  return value;
}

int32_t CStatistics::readText(const char* oid, std::string& out, size_t units) {
  std::vector<char> buffer(units * 3, 0);
  int32_t rc = ZbpGetPolicyStringW(handle(), oid, buffer.data(), static_cast<uint32_t>(buffer.size()), "");
  if (rc == ZBP_OK && plat::Utf8ToUtf16(buffer.data()).size() >= units) rc = ZBP_E_BUFFER;
  if (rc != ZBP_OK) {
    out.clear();
    reportError(oid, rc);
    return rc;
  }
  out = buffer.data();
  return rc;
}

bool CStatistics::writeIntChecked(const char* oid, int32_t value) {
  int32_t rc = ZbpSetPolicyInt(handle(), oid, value);
  reportError(oid, rc);
  return rc == ZBP_OK;
}

void CStatistics::writeInt(const char* oid, int32_t value) { writeIntChecked(oid, value); }

void CStatistics::writeText(const char* oid, const std::string& value) {
  int32_t rc = ZbpSetPolicyStringW(handle(), oid, value.c_str());
  reportError(oid, rc);
}

// ---- reading and writing the statistics ----

bool CStatistics::readPrevious() {
  FLockGuard guard(m_lock);
  NVTRACE(kModule, TRACE_INFO, 3, "CStatistics::readPrevious()\n");
  if (!m_session) return false;
  m_protectedMailboxes = static_cast<uint32_t>(readInt(velmoran::oid::kProtectedMailboxes));
  m_protectedPubFolders = static_cast<uint32_t>(readInt(velmoran::oid::kProtectedPublicFolders));
  for (size_t d = 0; d < 3; ++d) {
    tagTRANSPORT_STATISTICS& r = m_transport[d];
    r = tagTRANSPORT_STATISTICS();
    const std::string base = kDirectionBase[d];
    r.LastResetStatistics =
        NvSecondsToFileTime(static_cast<uint32_t>(readInt((base + ts::kLastResetStatistics).c_str())));
    for (size_t i : kCounterOrder) {
      if (i == kSpamIndex && d != Inbound) {
        r.NumSpamMessages = 0;
        continue;
      }
      TransportCounter(r, i) = static_cast<uint32_t>(readInt((base + kCounterSuffix[i]).c_str()));
    }
    r.LastInfectionTime = NvSecondsToFileTime(static_cast<uint32_t>(readInt((base + ts::kLastInfectionTime).c_str())));
    std::string text;
    readText((base + ts::kLastInfection).c_str(), text, kInfectionUnits);
    SetTransportInfectionText(r, text);
  }
  m_lastUpdated = NvSecondsToFileTime(static_cast<uint32_t>(readInt(velmoran::oid::kStatisticsLastUpdated)));
  return true;
}

bool CStatistics::flush_rt_statistics() {
  FLockGuard guard(m_lock);
  NVTRACE(kModule, TRACE_INFO, 3, "CStatistics::flush_rt_statistics()\n");
  if (!m_session) return false;
  writeInt(velmoran::oid::kProtectedMailboxes, static_cast<int32_t>(m_protectedMailboxes));
  writeInt(velmoran::oid::kProtectedPublicFolders, static_cast<int32_t>(m_protectedPubFolders));
  for (size_t d = 0; d < 3; ++d) {
    tagTRANSPORT_STATISTICS& r = m_transport[d];
    const std::string base = kDirectionBase[d];
    writeInt((base + ts::kLastResetStatistics).c_str(),
             static_cast<int32_t>(NvFileTimeToSeconds(r.LastResetStatistics)));
    for (size_t i : kCounterOrder) {
      if (i == kSpamIndex && d != Inbound) continue;
      writeInt((base + kCounterSuffix[i]).c_str(), static_cast<int32_t>(TransportCounter(r, i)));
    }
    writeInt((base + ts::kLastInfectionTime).c_str(), static_cast<int32_t>(NvFileTimeToSeconds(r.LastInfectionTime)));
    writeText((base + ts::kLastInfection).c_str(), TransportInfectionText(r));
  }
  m_lastUpdated = NvFileTimeNow();
  return writeIntChecked(velmoran::oid::kStatisticsLastUpdated,
                         static_cast<int32_t>(NvFileTimeToSeconds(m_lastUpdated)));
}

void CStatistics::updateTransportStatistics(const tagTRANSPORT_STATISTICS* inbound,
                                            const tagTRANSPORT_STATISTICS* outbound,
                                            const tagTRANSPORT_STATISTICS* internal) {
  FLockGuard guard(m_lock);
  if (m_resetRequested) {
    resetVariablesToBeReset();
  } else {
    const tagTRANSPORT_STATISTICS* given[3] = {inbound, outbound, internal};
    for (size_t d = 0; d < 3; ++d) {
      if (!given[d]) continue;
      tagTRANSPORT_STATISTICS add = *given[d];
      for (size_t i = 0; i < 9; ++i) TransportCounter(m_transport[d], i) += TransportCounter(add, i);
      if (add.LastInfectionTime != 0) {
        m_transport[d].LastInfectionTime = add.LastInfectionTime;
        std::copy(std::begin(add.LastInfection), std::end(add.LastInfection), m_transport[d].LastInfection);
        m_transport[d].LastInfection[kInfectionUnits - 1] = 0;
      }
    }
  }
  m_lastUpdated = NvFileTimeNow();
  NVTRACE(kModule, TRACE_INFO, 3, "CStatistics::updateTransportStatistics(LastUpdated:%llu)\n",
          static_cast<unsigned long long>(NvFileTimeToSeconds(m_lastUpdated)));
}

int CStatistics::resetVariablesToBeReset() {
  FLockGuard guard(m_lock);
  NVTRACE(kModule, TRACE_INFO, 3, "CStatistics::resetVariablesToBeReset()\n");
  if (!m_session) return -1;
  m_resetRequested = false;

  std::string stamp;
  const char* ackOid = velmoran::oid::kResetStartAck;
  int32_t rc = readText(velmoran::oid::kResetStart, stamp, kStampUnits);
  NVTRACE(kModule, TRACE_INFO, 3, "StartStamp: %s\n", stamp.c_str());
  if (rc != ZBP_OK || stamp.empty() || stamp == "0") {
    NVTRACE(kModule, TRACE_WARNING, 2, "Couldn't read Reset.Start or it is empty. Error: %d\n", rc);
    NVTRACE(kModule, TRACE_INFO, 3, "Trying to read ResetEx -> Reset Signal from W(L)UI\n");
    rc = readText(velmoran::oid::kResetStartEx, stamp, kStampUnits);
    if (rc != ZBP_OK || stamp.empty()) {
      NVTRACE(kModule, TRACE_WARNING, 2, "Couldn't read Reset.StartEx or it is empty. Error: %d\n", rc);
      stamp.clear();
    }
    ackOid = velmoran::oid::kResetStartExAck;
  }
  if (stamp.empty()) return 1;

  const int64_t now = NvFileTimeNow();
  for (size_t d = 0; d < 3; ++d) {
    if (readInt(kResetFlag[d]) != 1) continue;
    m_transport[d] = tagTRANSPORT_STATISTICS();
    m_transport[d].LastResetStatistics = now;
  }
  writeInt(velmoran::oid::kLastStatisticsReset, static_cast<int32_t>(NvFileTimeToSeconds(now)));
  flush_rt_statistics();
  rc = ZbpSetPolicyStringW(handle(), ackOid, stamp.c_str());
  if (rc != ZBP_OK) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed setting %s with error: %d\n", ackOid, rc);
    if (m_errorCallback) m_errorCallback(ackOid, rc);
    return -1;
  }
  return 1;
}

void CStatistics::setStatus(int32_t value) {
  FLockGuard guard(m_lock);
  if (!m_session) return;
  const char* const oid = velmoran::oid::kServiceStatus;
  int32_t rc = ZbpSetPolicyInt(handle(), oid, value);
  if (rc != ZBP_OK) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed setting %s with error: %d\n", oid, rc);
    if (m_errorCallback) m_errorCallback(oid, rc);
  }
}

// ---- the handler thread ----

bool CStatistics::runHandler() {
  NVTRACE(kModule, TRACE_INFO, 3, "CStatistics::runHandler()\n");
  if (!m_flusher.running()) {
    m_resetIntervals = 0;
    m_lastResetAnswer = false;
  }
  if (!m_flusher.start()) return false;
  std::this_thread::yield();
  return true;
}

void CStatistics::stopHandler() {
  NVTRACE(kModule, TRACE_INFO, 3, "CStatistics::stopHandler()\n");
  m_flusher.stop();
}

void CStatistics::handlerPass() {
  const bool resetAtStart = isResetRequested();
  if (resetAtStart) {
    if (m_transportServicePresent) {
      ++m_resetIntervals;
      if (m_resetIntervals < 3) m_lastResetAnswer = m_hooks.notifyReset ? m_hooks.notifyReset(2, 7) : false;
    }
    if (!m_transportServicePresent || m_resetIntervals >= 3 || m_lastResetAnswer) {
      NVTRACE(kModule, TRACE_INFO, 3, "bTransportServiceExists=%d, dwResetIntervals=%d, bResult=%d\n",
              m_transportServicePresent ? 1 : 0, static_cast<int>(m_resetIntervals), m_lastResetAnswer ? 1 : 0);
      m_resetIntervals = 0;
      m_lastResetAnswer = false;
      if (isResetRequested()) resetVariablesToBeReset();
    }
  }
  if (!resetAtStart && (!m_hooks.flushingEnabled || m_hooks.flushingEnabled())) flush_rt_statistics();
}
