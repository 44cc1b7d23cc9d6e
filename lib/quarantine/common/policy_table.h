#pragma once
// A policy table read or written cell by cell, as the quarantine manager's
// settings and statistics do it: opened and measured once (failures traced
// with the table's name; a table that does not exist yet is no failure), or
// made new, integer cells with a default when a cell cannot be read, and
// every cell failure traced. The variable is closed with the object.
#include <cstdint>
#include <string>

#include "foundation/policy/policy_client.h"

namespace vlt {

class PolicyTable {
 public:
  PolicyTable() = default;
  ~PolicyTable();
  PolicyTable(const PolicyTable&) = delete;
  PolicyTable& operator=(const PolicyTable&) = delete;

  // Reads the table `oid` (named `traceName` in the trace) and its size; 0
  // or the policy error of the step that failed.
  int32_t Open(PolicySession session, const std::string& oid, const char* traceName);
  // Starts a new empty table under `oid` (one that does not exist yet) on an
  // object that is not open; 0 or the policy error.
  int32_t Create(const std::string& oid);
  bool IsOpen() const { return m_var != nullptr; }
  uint32_t Rows() const { return m_rows; }
  ZbPolicyVar Var() const { return m_var; }

  // A cell's integer, or `defaultValue` when it cannot be read.
  int32_t CellInt(uint32_t row, uint32_t column, int32_t defaultValue) const;
  void SetCellInt(uint32_t row, uint32_t column, int32_t value);
  // Appends empty rows until the table has `rows`.
  void GrowTo(uint32_t rows);

 private:
  ZbPolicyVar m_var = nullptr;
  uint32_t m_rows = 0;
};

}  // namespace vlt
