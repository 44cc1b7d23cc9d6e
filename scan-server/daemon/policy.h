#pragma once
// Policy access of the scan server: FPolicy binds the policy client to the
// server's registration with the management agent; FPolicyVar, FPolicyTable
// and FPolicyEmptyVar wrap one policy-variable handle. Also the directory
// enumeration helpers of the cleaners.
//
// Results are those of the policy client: 0, a negative policy error, -11
// while the client is not initialised, or an agent status. Each request waits
// at most 15000 ms for the agent.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/policy/policy_client.h"

namespace nvavsd {

class FPolicyVar;

class FPolicy {
 public:
  explicit FPolicy(HNVMAMODULE module) : m_module(module) {}
  virtual ~FPolicy() = default;

  int getPolicy(const char* oid, FPolicyVar& var);
  int setPolicy(FPolicyVar& var);
  int getInt(const char* oid, int32_t* value, int32_t defaultValue);
  int setInt(const char* oid, int32_t value);
  int getString(const char* oid, char* buffer, uint32_t size, const char* defaultText);
  int setString(const char* oid, const char* text);

  HNVMAMODULE module() const { return m_module; }

 private:
  HNVMAMODULE m_module;
};

class FPolicyVar {
 public:
  FPolicyVar() = default;
  virtual ~FPolicyVar();
  FPolicyVar(const FPolicyVar&) = delete;
  FPolicyVar& operator=(const FPolicyVar&) = delete;

  int close();
  int setOID(const char* oid);
  bool empty() const { return m_var == nullptr; }
  ZbPolicyVar handle() const { return m_var; }
  // Takes ownership of a handle (a held one is closed first).
  void attach(ZbPolicyVar var);

 protected:
  ZbPolicyVar m_var = nullptr;
};

class FPolicyTable : public FPolicyVar {
 public:
  int getTableDimensions(uint32_t* rows, uint32_t* columns);
  int insertRow(int32_t position);
  int removeRow(uint32_t row);
  int getCellInt(uint32_t row, uint32_t column, int32_t* value);
  int getCellString(uint32_t row, uint32_t column, char* buffer, uint32_t size);
  int setCellInt(uint32_t row, uint32_t column, int32_t value);
  int setCellString(uint32_t row, uint32_t column, const char* text);
};

// A new variable without a value, for one store.
class FPolicyEmptyVar : public FPolicyVar {
 public:
  FPolicyEmptyVar();
};

// One directory enumeration. Patterns use "/" or "\" as separators.
struct FindFileRecord {
  std::string name;       // the current entry's name
  void* handle = nullptr; // the open directory
  std::string fullPath;   // set by findEntryPath
  std::string directory;  // the pattern's directory part
  std::string mask;       // the pattern's last part
};

// -1 when the pattern or record is missing or nothing is found; else 0 with
// the first entry. Directories, "." and ".." come back like files. A pattern
// without a separator searches the current folder (directory ".").
int find_first_file(const char* pattern, unsigned attributeMask, FindFileRecord* record);
int find_next_file(FindFileRecord* record);
int find_close(FindFileRecord* record);
// "<directory>/<name>" of the current entry.
const char* findEntryPath(FindFileRecord* record);
// The current entry's last-access time (seconds since 1970), 0 when the
// status cannot be read.
uint32_t findEntryAccessTime(FindFileRecord* record);

}  // namespace nvavsd
