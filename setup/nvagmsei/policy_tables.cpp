#include "setup/nvagmsei/policy_tables.h"

#include <string>

#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"
#include "setup/accounts/agent_link.h"
#include "setup/common/protocol.h"
#include "standins/agent/nvma_types.h"

namespace velmoran::setup {

namespace {

#define TABLE_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define TABLE_ERROR(...) NVTRACE(kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

constexpr int32_t kModeStandalone = 1;
// A text cell is read into a buffer doubled from the first size up to the
// largest text a policy value holds.
constexpr size_t kFirstCellBuffer = 1024;
constexpr size_t kMaxCellBuffer = (size_t{1} << 20) + kFirstCellBuffer;

// A policy variable closed when it goes.
class Var {
 public:
  Var() = default;
  ~Var() {
    if (m_var != nullptr) ZbpClose(m_var);
  }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  ZbPolicyVar* out() { return &m_var; }
  ZbPolicyVar get() const { return m_var; }

 private:
  ZbPolicyVar m_var = nullptr;
};

// A variable for `oid` read from the policy; the failing call's code.
int32_t Fetch(ZovConnection connection, const char* oid, Var& var) {
  if (int32_t rc = ZbpCreatePolicyVar(var.out())) return rc;
  if (int32_t rc = ZbpSetOID(var.get(), oid)) return rc;
  return ZovGetPolicy(connection, var.get());
}

bool RemoveAllRows(ZbPolicyVar table) {
  uint32_t rows = 0, columns = 0;
  if (ZbpGetTableDimensions(table, &rows, &columns) != 0) return false;
  for (uint32_t i = 0; i < rows; ++i)
    if (ZbpRemoveRow(table, 0) != 0) return false;
  return true;
}

// Copies one cell; an empty cell stays empty in the new row.
bool CopyCell(ZbPolicyVar from, ZbPolicyVar to, uint32_t row, uint32_t newRow, uint32_t column) {
  uint32_t type = ZBP_TYPE_NONE;
  if (ZbpGetColumnType(from, column, &type) != 0) return false;
  if (type == ZBP_TYPE_NONE) return true;
  if (type == ZBP_TYPE_INT) {
    int32_t value = 0;
    int32_t rc = ZbpGetCellInt(from, row, column, &value);
    if (rc == ZBP_E_NO_DATA) return true;
    return rc == 0 && ZbpSetCellInt(to, newRow, column, value) == 0;
  }
  if (type != ZBP_TYPE_STRING) return false;
  std::string text(kFirstCellBuffer, '\0');
  int32_t rc = 0;
  while ((rc = ZbpGetCellStringA(from, row, column, text.data(), static_cast<uint32_t>(text.size()))) ==
             ZBP_E_BUFFER &&
         text.size() < kMaxCellBuffer)
    text.resize(text.size() * 2);
  if (rc == ZBP_E_NO_DATA) return true;
  return rc == 0 && ZbpSetCellStringA(to, newRow, column, text.c_str()) == 0;
}

}  // namespace

bool RemovePolicyTableRow(ZovConnection connection, const char* oid) {
  Var var;
  if (ZbpCreatePolicyVar(var.out()) != 0 || ZbpSetOID(var.get(), oid) != 0) return false;
  if (int32_t rc = ZovGetPolicy(connection, var.get())) {
    TABLE_ERROR("ZovGetPolicy(%s) failed, err code = 0x%x\n", oid, static_cast<unsigned>(rc));
    return false;
  }
  uint32_t rows = 0, columns = 0;
  ZbpGetTableDimensions(var.get(), &rows, &columns);
  if (!RemoveAllRows(var.get())) return false;
  if (int32_t rc = ZovSetPolicy(connection, var.get(), 0)) {
    TABLE_ERROR("ZovSetPolicy() failed, err code = 0x%x\n", static_cast<unsigned>(rc));
    return false;
  }
  TABLE_TRACE("ZovSetPolicy(%s,%d,%d) finished\n", oid, static_cast<int>(rows), static_cast<int>(columns));
  return true;
}

bool PackScheduledTasks(ZovConnection connection, std::vector<uint8_t>& package) {
  package.clear();
  Var var;
  if (int32_t rc = Fetch(connection, oid::kScheduledTasksTable, var)) {
    TABLE_ERROR("Failed to read scheduled tasks. Error: %d\n", static_cast<int>(rc));
    return false;
  }
  void* data = nullptr;
  uint32_t size = 0;
  if (ZbpCreatePackage(var.get(), &data, &size) != 0) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  package.assign(bytes, bytes + size);
  ZbpFreePackage(data);
  return true;
}

MigrationResult MigrateScheduledTasks(ZovConnection connection, const std::vector<uint8_t>& package) {
  TABLE_TRACE("Migrating scheduled tasks...\n");
  int32_t mode = 2;
  if (!GetOidInt(connection, NVMA_COMM_MODE_OID, &mode)) {
    TABLE_ERROR("Failed to read management mode\n");
    return MigrationResult::NotStandalone;
  }
  if (mode != kModeStandalone) {
    TABLE_TRACE("Management mode is not Standalone. Don't migrate scheduled tasks.\n");
    return MigrationResult::NotStandalone;
  }
  if (package.empty()) {
    TABLE_TRACE("Scheduled tasks package is empty\n");
    return MigrationResult::EmptyPackage;
  }
  Var old;
  if (int32_t rc = ZbpCreatePolicyVarFromPackage(package.data(), static_cast<uint32_t>(package.size()), old.out())) {
    TABLE_ERROR("Couldn't unpack the old scheduled tasks. Error: %d\n", static_cast<int>(rc));
    return MigrationResult::Failed;
  }
  Var table;
  if (int32_t rc = Fetch(connection, oid::kScheduledTasksTable, table)) {
    TABLE_ERROR("Couldn't read the scheduled tasks table. Error: %d\n", static_cast<int>(rc));
    return MigrationResult::Failed;
  }
  uint32_t rows = 0, columns = 0;
  if (!RemoveAllRows(table.get()) || ZbpGetTableDimensions(old.get(), &rows, &columns) != 0) {
    TABLE_ERROR("Couldn't prepare the scheduled tasks table\n");
    return MigrationResult::Failed;
  }
  for (uint32_t row = 0; row < rows; ++row) {
    if (int32_t rc = ZbpInsertRow(table.get(), -1)) {
      TABLE_ERROR("Couldn't insert new row (%d). Error: %d\n", static_cast<int>(row), static_cast<int>(rc));
      return MigrationResult::Failed;
    }
    for (uint32_t column = 0; column < columns; ++column) {
      if (!CopyCell(old.get(), table.get(), row, row, column)) {
        // A row copied in part would store a task the old policy never had.
        TABLE_ERROR("Couldn't copy cell (%d,%d)\n", static_cast<int>(row), static_cast<int>(column));
        return MigrationResult::Failed;
      }
    }
  }
  TABLE_TRACE("%d tasks copied\n", static_cast<int>(rows));
  if (int32_t rc = ZovSetPolicy(connection, table.get(), 0)) {
    TABLE_ERROR("ZovSetPolicy('scheduled tasks') Error: %d\n", static_cast<int>(rc));
    return MigrationResult::Failed;
  }
  return MigrationResult::Migrated;
}

}  // namespace velmoran::setup
