#include "quarantine-manager/statistics/statistics.h"

#include <thread>

#include "foundation/policy/policy_client.h"
#include "foundation/trace/trace.h"
#include "lib/quarantine/common/policy_table.h"
#include "lib/quarantine/common/vlt_oids.h"

namespace vlt {

CStatistics* g_statistics = nullptr;

namespace {

constexpr double kMegabyte = 1048576.0;
constexpr const char* kTableName = "statQuarantineStatisticsByCategoryTable";
constexpr uint32_t kColReason = 0, kColItems = 1, kColSize = 2;
constexpr int32_t kDefaultReasonCell = 200;

uint32_t Subtract(uint32_t stored, uint32_t value) {
  const uint32_t left = value > stored ? 0 : stored - value;
  return static_cast<int32_t>(left) < 0 ? 0 : left;
}

void ChangeCount(uint32_t& stored, uint32_t value, int32_t mode) {
  if (mode == CStatistics::kAdd)
    stored += value;
  else if (mode == CStatistics::kSubtract)
    stored = Subtract(stored, value);
  else
    stored = value;
}

void ChangeSize(double& stored, uint64_t bytes, int32_t mode) {
  const double value = static_cast<double>(bytes);
  if (mode == CStatistics::kAdd)
    stored += value;
  else if (mode == CStatistics::kSubtract)
    stored = value > stored ? 0.0 : stored - value;
  else
    stored = value;
}

}  // namespace

int32_t RoundedMegabytes(double bytes) { return static_cast<int32_t>(bytes / kMegabyte + 0.5); }

CStatistics::CStatistics(NvmaConnection* session)
    : m_session(session),
      m_flusher({.intervalMs = kHandlerPeriodMs,
                 .flush = [this] { flush_rt_statistics(); },
                 .traceModule = "",
                 .traceLevel = 3,
                 .enterTrace = "*** Entering CStatistics::handler ***\n",
                 .leaveTrace = "*** Leaving CStatistics::handler ***\n"}) {
  NVTRACE("", TRACE_INFO, 3, "CStatistics::CStatistics()\n");
}

CStatistics::~CStatistics() {
  NVTRACE("", TRACE_INFO, 3, "CStatistics::~CStatistics()\n");
  // The handler may still run: it ends and is joined before anything goes.
  m_flusher.stop();
  m_session = nullptr;
  m_errorCallback = nullptr;
}

void CStatistics::setSession(NvmaConnection* session) {
  FLockGuard guard(&m_lock);
  m_session = session;
}

void CStatistics::setErrorCallback(ErrorCallback callback) {
  FLockGuard guard(&m_lock);
  m_errorCallback = std::move(callback);
}

CStatistics::Category* CStatistics::find(uint32_t reason) {
  for (size_t i = 0; i < kCategoryOrder.size(); ++i)
    if (kCategoryOrder[i] == reason) return &m_categories[i];
  return nullptr;
}

void CStatistics::changeTotalNumItems(uint32_t value, int32_t mode) {
  FLockGuard guard(&m_lock);
  ChangeCount(m_totalNumItems, value, mode);
}

void CStatistics::changeTotalSize(uint64_t bytes, int32_t mode) {
  FLockGuard guard(&m_lock);
  ChangeSize(m_totalSize, bytes, mode);
}

void CStatistics::changeCategoryNumItems(uint32_t reason, uint32_t value, int32_t mode) {
  FLockGuard guard(&m_lock);
  if (Category* c = find(reason)) ChangeCount(c->uCategoryNumItems, value, mode);
}

void CStatistics::changeCategorySize(uint32_t reason, uint64_t bytes, int32_t mode) {
  FLockGuard guard(&m_lock);
  if (Category* c = find(reason)) ChangeSize(c->uCategoryTotalSize, bytes, mode);
}

uint32_t CStatistics::getTotalNumItems() {
  FLockGuard guard(&m_lock);
  return m_totalNumItems;
}

uint64_t CStatistics::getTotalSize() {
  FLockGuard guard(&m_lock);
  return static_cast<uint64_t>(m_totalSize);
}

CStatistics::Category CStatistics::getCategory(uint32_t reason) {
  FLockGuard guard(&m_lock);
  const Category* c = find(reason);
  return c ? *c : Category{};
}

// Previous values that do not exist yet (a first run) read as 0 and are no
// failure.
void CStatistics::report(const char* oid, int32_t error) {
  if (error != ZBP_OK && !PolicyVariableMissing(error) && m_session != nullptr && m_errorCallback)
    m_errorCallback(oid, error);
}

int32_t CStatistics::readInt(const std::string& oid) {
  int32_t value = 0;
  const int32_t rc = ZbpGetPolicyInt(handle(), oid.c_str(), &value, 0);
  if (rc != ZBP_OK) {
    report(oid.c_str(), rc);
    return 0;
  }
  return value;
}

void CStatistics::writeInt(const std::string& oid, int32_t value) {
  report(oid.c_str(), ZbpSetPolicyInt(handle(), oid.c_str(), value));
}

bool CStatistics::readPrevious() {
  FLockGuard guard(&m_lock);
  NVTRACE("", TRACE_INFO, 3, "CStatistics::readPrevious()\n");
  if (m_session == nullptr) return false;
  m_totalSize = static_cast<double>(readInt(oid::kQuarantineSize)) * kMegabyte;
  m_totalNumItems = static_cast<uint32_t>(readInt(oid::kQuarantinedItems));
  PolicyTable table;
  const int32_t rc = table.Open(handle(), oid::kQuarantineStatisticsByCategoryTable, kTableName);
  if (rc != ZBP_OK) {
    report(oid::kQuarantineStatisticsByCategoryTable, rc);
    return true;
  }
  for (uint32_t row = 0; row < table.Rows(); ++row) {
    Category* c = find(static_cast<uint32_t>(table.CellInt(row, kColReason, kDefaultReasonCell)));
    if (c == nullptr) continue;
    c->uCategoryNumItems = static_cast<uint32_t>(table.CellInt(row, kColItems, 0));
    c->uCategoryTotalSize = static_cast<double>(table.CellInt(row, kColSize, 0)) * kMegabyte;
  }
  return true;
}

void CStatistics::flush_rt_statistics() {
  FLockGuard guard(&m_lock);
  NVTRACE("", TRACE_INFO, 3, "flush_rt_statistics\n");
  if (m_session == nullptr) return;
  int32_t items = 0, megabytes = 0;
  PolicyTable table;
  int32_t rc = table.Open(handle(), oid::kQuarantineStatisticsByCategoryTable, kTableName);
  // A first run: the table is made here.
  if (PolicyVariableMissing(rc)) rc = table.Create(oid::kQuarantineStatisticsByCategoryTable);
  if (rc != ZBP_OK) {
    report(oid::kQuarantineStatisticsByCategoryTable, rc);
  } else {
    table.GrowTo(static_cast<uint32_t>(kCategoryOrder.size()));
    for (uint32_t row = 0; row < kCategoryOrder.size(); ++row) {
      const Category& c = m_categories[row];
      const int32_t mb = RoundedMegabytes(c.uCategoryTotalSize);
      table.SetCellInt(row, kColReason, static_cast<int32_t>(kCategoryOrder[row]));
      table.SetCellInt(row, kColItems, static_cast<int32_t>(c.uCategoryNumItems));
      table.SetCellInt(row, kColSize, mb);
      items += static_cast<int32_t>(c.uCategoryNumItems);
      megabytes += mb;
    }
    rc = PolicyClientSetPolicy(handle(), table.Var());
    if (rc != ZBP_OK) {
      NVTRACE("", TRACE_ERROR, 1, "Failed set up the policy table (%s) with error: %d\n", kTableName, rc);
      report(oid::kQuarantineStatisticsByCategoryTable, rc);
    }
  }
  writeInt(oid::kQuarantinedItems, items);
  writeInt(oid::kQuarantineSize, megabytes);
}

int CStatistics::resetVariablesToBeReset() {
  FLockGuard guard(&m_lock);
  NVTRACE("", TRACE_INFO, 3, "CStatistics::resetVariablesToBeReset()\n");
  return m_session != nullptr ? 1 : -1;
}

bool CStatistics::runHandler() {
  NVTRACE("", TRACE_INFO, 3, "CStatistics::runHandler()\n");
  m_flusher.stop();
  if (!m_flusher.start()) return false;
  std::this_thread::yield();
  return true;
}

void CStatistics::stopHandler() {
  NVTRACE("", TRACE_INFO, 3, "CStatistics::stopHandler()\n");
  m_flusher.stop();
}

}  // namespace vlt
