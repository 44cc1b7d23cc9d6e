#include "smtp-sink/sink/statistics.h"

#include <string>
#include <vector>

#include "foundation/agent/nvma_connection.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"
#include "platform/timers/clock.h"
#include "smtp-sink/scanner/message_scanner.h"
#include "smtp-sink/settings/trace_module.h"

namespace velmoran::smtpsink {

namespace {

constexpr const char* kStatisticsModule = kTraceModule;
namespace ts = oid::transport_statistics;
using Record = CStatistics::Record;

constexpr int kDirections = 3;
const char* const kDirectionBase[kDirections] = {oid::kInboundStatistics, oid::kOutboundStatistics,
                                                 oid::kInternalStatistics};
const char* const kResetFlag[kDirections] = {oid::kResetInbound, oid::kResetOutbound, oid::kResetInternal};
const char* const kDirectionName[kDirections] = {"inbound", "outbound", "internal"};

// The counters in the order a flush writes them; the spam count goes to
// policy for inbound mail only.
struct Counter {
  const char* suffix;
  uint32_t Record::*field;
  bool inboundOnly;
};
constexpr Counter kCounters[] = {
    {ts::kNumProcessedMessages, &Record::NumProcessedMessages, false},
    {ts::kNumInfectedMessages, &Record::NumInfectedMessages, false},
    {ts::kNumHighVirusRiskMessages, &Record::NumHighVirusRiskMessages, false},
    {ts::kNumMediumVirusRiskMessages, &Record::NumMediumVirusRiskMessages, false},
    {ts::kNumGraywareMessages, &Record::NumGraywareMessages, false},
    {ts::kNumSuspiciousMessages, &Record::NumSuspiciousMessages, false},
    {ts::kNumStrippedAttachments, &Record::NumStrippedAttachments, false},
    {ts::kNumBannedMessages, &Record::NumBannedMessages, false},
    {ts::kNumSpamMessages, &Record::NumSpamMessages, true},
};

// Room for the texts read: a reset stamp of at most 256 characters, an
// infection name.
constexpr uint32_t kTextBytes = 256 * 4 + 1;

uint32_t NowSeconds() { return static_cast<uint32_t>(plat::WallSeconds()); }

// Policy access with one session; a failed call is traced and reported.
// A variable nobody has set yet reads as its default without a report.
class PolicyIo {
 public:
  PolicyIo(HNVMAMODULE session, const CStatistics::ErrorCallback& onError) : m_session(session), m_onError(onError) {}

  void readInt(const std::string& oid, uint32_t& value) {
    int32_t read = static_cast<int32_t>(value);
    int32_t rc = ZbpGetPolicyInt(m_session, oid.c_str(), &read, read);
    if (check(oid, rc)) value = static_cast<uint32_t>(read);
  }
  // False on an error (the value then stays as it was).
  bool readText(const std::string& oid, std::string& value) {
    std::vector<char> buffer(kTextBytes, 0);
    int32_t rc = ZbpGetPolicyStringW(m_session, oid.c_str(), buffer.data(), kTextBytes, value.c_str());
    if (!check(oid, rc)) return false;
    if (rc == ZBP_OK) value = buffer.data();
    return true;
  }
  void writeInt(const std::string& oid, uint32_t value) {
    check(oid, ZbpSetPolicyInt(m_session, oid.c_str(), static_cast<int32_t>(value)));
  }
  void writeText(const std::string& oid, const std::string& value) {
    check(oid, ZbpSetPolicyStringW(m_session, oid.c_str(), value.c_str()));
  }

 private:
  bool check(const std::string& oid, int32_t rc) {
    if (rc == ZBP_OK || PolicyVariableMissing(rc)) return true;
    NVTRACE(kStatisticsModule, TRACE_ERROR, 1, "Failed to access policy: %s. Code: %d", oid.c_str(), rc);
    if (m_onError) m_onError(oid.c_str(), rc);
    return false;
  }

  HNVMAMODULE m_session;
  const CStatistics::ErrorCallback& m_onError;
};

}  // namespace

CStatistics::CStatistics(NvmaConnection* session)
    : m_session(session),
      m_flusher({.intervalMs = kFlushPeriodMs,
                 .flush = [this] { flush_rt_statistics(); },
                 .last = [this] { flush_rt_statistics(); },
                 .traceModule = kStatisticsModule,
                 .traceLevel = 6,
                 .enterTrace = "*** Entering CStatistics::Handler ***",
                 .leaveTrace = "*** Leaving CStatistics::handler ***"}) {}

CStatistics::~CStatistics() { stopHandler(); }

void CStatistics::setSession(NvmaConnection* session) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_session = session;
}

void CStatistics::setErrorCallback(ErrorCallback callback) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_errorCallback = std::move(callback);
}

CStatistics::Record CStatistics::getRecord(int direction) {
  std::lock_guard<std::mutex> lock(m_lock);
  return direction >= 0 && direction < kDirections ? m_records[direction] : Record();
}

void CStatistics::AddMessageStatistics(int direction, const MessageScanSummary& summary) {
  NVTRACE(kStatisticsModule, TRACE_INFO, 6, "CStatistics::AddMessageStatistics");
  std::lock_guard<std::mutex> lock(m_lock);
  if (direction < 0 || direction >= kDirections) return;
  Record& r = m_records[direction];
  ++r.NumProcessedMessages;
  r.NumInfectedMessages += summary.infectionFound;
  r.NumHighVirusRiskMessages += summary.highRiskFound;
  r.NumMediumVirusRiskMessages += summary.mediumRiskFound;
  r.NumGraywareMessages += summary.graywareFound;
  r.NumSuspiciousMessages += summary.suspiciousFound;
  r.NumStrippedAttachments += static_cast<uint32_t>(summary.disallowedCount);
  r.NumBannedMessages += summary.bannedContentFound;
  r.NumSpamMessages += summary.spamApplies != 0;
  if (!summary.firstThreat.empty()) {
    r.LastInfection = summary.firstThreat;
    r.LastInfectionTime = NowSeconds();
  }
}

void CStatistics::Reset() {
  NVTRACE(kStatisticsModule, TRACE_INFO, 6, "CStatistics::Reset");
  NvmaConnection* connection = nullptr;
  ErrorCallback onError;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    connection = m_session;
    onError = m_errorCallback;
  }
  HNVMAMODULE session = connection != nullptr ? connection->session() : nullptr;
  if (session == nullptr) return;
  PolicyIo io(session, onError);

  std::string stamp;
  bool fromStartEx = false;
  for (const char* request : {oid::kResetStart, oid::kResetStartEx}) {
    std::string text = "0";
    if (io.readText(request, text) && !text.empty() && text != "0") {
      stamp = text;
      fromStartEx = request == oid::kResetStartEx;
      break;
    }
  }
  if (stamp.empty()) {
    NVTRACE(kStatisticsModule, TRACE_WARNING, 2, "Couldn't read valid Reset.Start or Reset.StartEx");
    return;
  }
  // The flags are read before the lock is taken, so counting does not wait
  // on the agent.
  bool resetDirection[kDirections] = {};
  for (int d = 0; d < kDirections; ++d) {
    int32_t flag = 0;
    int32_t rc = ZbpGetPolicyInt(session, kResetFlag[d], &flag, 0);
    if (rc != ZBP_OK) {
      NVTRACE(kStatisticsModule, TRACE_WARNING, 2, "Failed to get %s policy: %d", kResetFlag[d], rc);
      continue;
    }
    resetDirection[d] = flag == 1;
  }

  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_resetStamp = stamp;
    m_resetStampEx = fromStartEx;
    NVTRACE(kStatisticsModule, TRACE_INFO, 6, "StartStamp: %s; ExReset: %d", stamp.c_str(), fromStartEx ? 1 : 0);
    const uint32_t now = NowSeconds();
    for (int d = 0; d < kDirections; ++d) {
      if (!resetDirection[d]) continue;
      NVTRACE(kStatisticsModule, TRACE_INFO, 6, "Statistics for '%s' has been marked for reset", kDirectionName[d]);
      m_records[d] = Record();
      m_records[d].LastResetStatistics = now;
    }
  }
  m_flusher.flushNow();
}

void CStatistics::initVariables() {
  NVTRACE(kStatisticsModule, TRACE_INFO, 6, "CStatistics::initVariables");
  Record records[kDirections];
  NvmaConnection* connection = nullptr;
  ErrorCallback onError;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    connection = m_session;
    onError = m_errorCallback;
    for (int d = 0; d < kDirections; ++d) records[d] = m_records[d];
  }
  HNVMAMODULE session = connection != nullptr ? connection->session() : nullptr;
  if (session == nullptr) return;
  PolicyIo io(session, onError);
  for (int d = 0; d < kDirections; ++d) {
    const std::string base = kDirectionBase[d];
    Record& r = records[d];
    io.readInt(base + ts::kLastResetStatistics, r.LastResetStatistics);
    for (const Counter& c : kCounters) {
      if (c.inboundOnly && d != 0) continue;
      io.readInt(base + c.suffix, r.*c.field);
    }
    io.readText(base + ts::kLastInfection, r.LastInfection);
    io.readInt(base + ts::kLastInfectionTime, r.LastInfectionTime);
  }
  std::lock_guard<std::mutex> lock(m_lock);
  for (int d = 0; d < kDirections; ++d) m_records[d] = m_written[d] = records[d];
}

void CStatistics::flush_rt_statistics() {
  NVTRACE(kStatisticsModule, TRACE_INFO, 6, "CStatistics::flush_rt_statistics()");
  Record current[kDirections];
  Record written[kDirections];
  std::string stamp;
  bool stampEx = false;
  HNVMAMODULE session = nullptr;
  ErrorCallback onError;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    session = m_session != nullptr ? m_session->session() : nullptr;
    if (session == nullptr) return;
    for (int d = 0; d < kDirections; ++d) {
      current[d] = m_records[d];
      written[d] = m_written[d];
    }
    stamp.swap(m_resetStamp);
    stampEx = m_resetStampEx;
    onError = m_errorCallback;
  }
  PolicyIo io(session, onError);
  for (int d = 0; d < kDirections; ++d) {
    const std::string base = kDirectionBase[d];
    const Record& r = current[d];
    const Record& w = written[d];
    const bool reset = r.LastResetStatistics != w.LastResetStatistics;
    if (reset) {
      io.writeInt(base + ts::kLastResetStatistics, r.LastResetStatistics);
      io.writeInt(oid::kLastStatisticsReset, r.LastResetStatistics);
    }
    for (const Counter& c : kCounters) {
      if (c.inboundOnly && d != 0) continue;
      if (reset || r.*c.field != w.*c.field) io.writeInt(base + c.suffix, r.*c.field);
    }
    if (reset || r.LastInfectionTime != w.LastInfectionTime) {
      io.writeText(base + ts::kLastInfection, r.LastInfection);
      io.writeInt(base + ts::kLastInfectionTime, r.LastInfectionTime);
    }
  }
  if (!stamp.empty()) io.writeText(stampEx ? oid::kResetStartExAck : oid::kResetStartAck, stamp);
  io.writeInt(oid::kStatisticsLastUpdated, NowSeconds());
  std::lock_guard<std::mutex> lock(m_lock);
  for (int d = 0; d < kDirections; ++d) m_written[d] = current[d];
}

bool CStatistics::runHandler() { return m_flusher.start(); }

void CStatistics::stopHandler() { m_flusher.stop(); }

}  // namespace velmoran::smtpsink
