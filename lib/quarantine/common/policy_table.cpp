#include "lib/quarantine/common/policy_table.h"

#include "foundation/trace/trace.h"

namespace vlt {

PolicyTable::~PolicyTable() {
  if (m_var != nullptr) ZbpClose(m_var);
}

int32_t PolicyTable::Open(PolicySession session, const std::string& oid, const char* traceName) {
  int32_t rc = ZbpGetPolicy(session, oid.c_str(), &m_var);
  if (PolicyVariableMissing(rc)) return rc;
  if (rc != ZBP_OK || m_var == nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "Failed reading the policy table (%s) with error: %d\n", traceName, rc);
    return rc != ZBP_OK ? rc : ZBP_E_INVALID_VAR;
  }
  uint32_t columns = 0;
  rc = ZbpGetTableDimensions(m_var, &m_rows, &columns);
  if (rc != ZBP_OK) {
    NVTRACE("", TRACE_ERROR, 1, "Failed reading the dimensions of the policy table (%s) with error: %d\n",
            traceName, rc);
    ZbpClose(m_var);
    m_var = nullptr;
    m_rows = 0;
    return rc;
  }
  NVTRACE("", TRACE_INFO, 3, "(%s) rows number= %d.\n", traceName, static_cast<int>(m_rows));
  return ZBP_OK;
}

int32_t PolicyTable::Create(const std::string& oid) {
  int32_t rc = ZbpCreatePolicyTable(&m_var);
  if (rc == ZBP_OK) rc = ZbpSetOID(m_var, oid.c_str());
  if (rc != ZBP_OK && m_var != nullptr) {
    ZbpClose(m_var);
    m_var = nullptr;
  }
  m_rows = 0;
  return rc;
}

int32_t PolicyTable::CellInt(uint32_t row, uint32_t column, int32_t defaultValue) const {
  int32_t value = defaultValue;
  const int32_t rc = ZbpGetCellInt(m_var, row, column, &value);
  if (rc == ZBP_OK) return value;
  NVTRACE("", TRACE_ERROR, 1, "Failed reading the policy table cell {%d:%d} with error: %d\n", static_cast<int>(row),
          static_cast<int>(column), rc);
  return defaultValue;
}

void PolicyTable::SetCellInt(uint32_t row, uint32_t column, int32_t value) {
  const int32_t rc = ZbpSetCellInt(m_var, row, column, value);
  if (rc != ZBP_OK)
    NVTRACE("", TRACE_ERROR, 1, "Failed setting the policy table cell {%d:%d} with error: %d\n",
            static_cast<int>(row), static_cast<int>(column), rc);
}

void PolicyTable::GrowTo(uint32_t rows) {
  for (; m_rows < rows; ++m_rows) ZbpInsertRow(m_var, -1);
}

}  // namespace vlt
