#pragma once
// Small owners over the policy library's handles, as the console plug-in
// reads policy: each object holds one handle, answers -1 from every operation
// while it holds none, and closes the handle when destroyed; a create answers
// -1 when the object already holds one. Otherwise an operation passes its
// arguments to the library function of the same name and returns its result.
// `PolicyAccess` reads and writes policy through the management agent's
// policy handler for one agent module.
//
// Not thread-safe: an object is used by one thread at a time (the plug-in's
// worker reads through the one PolicyAccess while the console's thread does
// not).
#include <cstdint>

#include "standins/agent/nvma.h"
#include "standins/agent/nvpmapi.h"

namespace velmoran::console {

class PolicyHandle {
 public:
  PolicyHandle() = default;
  ~PolicyHandle() { Close(); }
  PolicyHandle(const PolicyHandle&) = delete;
  PolicyHandle& operator=(const PolicyHandle&) = delete;

  ZbPolicyVar handle() const { return m_handle; }
  ZbPolicyVar* handleAddress() { return &m_handle; }
  bool valid() const { return m_handle != nullptr; }
  void Close();

 protected:
  ZbPolicyVar m_handle = nullptr;
};

class PolicyOid : public PolicyHandle {
 public:
  int32_t createPolicyOID(const char* oid);
  int32_t compareOID(const PolicyOid& other) const;
  int32_t getOID(char* buffer, uint32_t size) const;
  int32_t setOID(const char* oid);
  int32_t copyOID(const PolicyOid& other);
  int32_t copyOID(ZbPolicyVar raw);
  int32_t appendOID(uint32_t part);
  int32_t getDepthOID(uint32_t* depth) const;
};

class PolicyTable : public PolicyHandle {
 public:
  int32_t createPolicyTable();
  int32_t getTableDimensions(uint32_t* rows, uint32_t* columns) const;
  int32_t getColumnType(uint32_t column, uint32_t* type) const;
  int32_t insertColumn(int32_t position, uint32_t type);
  int32_t insertRow(int32_t position);
  int32_t removeRow(uint32_t row);
  int32_t getCellInt(uint32_t row, uint32_t column, int32_t* value) const;
  int32_t getCellStringA(uint32_t row, uint32_t column, char* buffer, uint32_t size) const;
  int32_t setCellInt(uint32_t row, uint32_t column, int32_t value);
  int32_t setCellStringA(uint32_t row, uint32_t column, const char* text);
  // Takes over a handle the caller owned (a table read from policy).
  void adopt(ZbPolicyVar raw);
};

class PolicyVariable : public PolicyHandle {
 public:
  // A new, empty variable.
  int32_t create();
  // A copy of another variable's OID and value.
  int32_t createCopy(const PolicyVariable& other);
  int32_t createPackage(void** package, uint32_t* size) const;
  static int32_t freePackage(void* package);
  int32_t createPolicyVarFromPackage(const void* package, uint32_t size);
  bool isEqualValue(const PolicyVariable& other) const;
  int32_t getType(uint32_t* type) const;
  int32_t getValue(void* record, uint32_t size) const;
  int32_t getValueSize(uint32_t* size) const;
  int32_t getInt(int32_t* value) const;
  int32_t getStringA(char* buffer, uint32_t size) const;
  int32_t getBinary(void* buffer, uint32_t* size) const;
  int32_t setValue(const void* record, uint32_t size);
  int32_t setInt(int32_t value);
  int32_t setStringA(const char* text);
  int32_t setBinary(const void* data, uint32_t size);
};

// Whether two objects name the same OID (ZbpCompareOID).
int32_t CompareOids(const PolicyHandle& a, const PolicyHandle& b);

class PolicyAccess {
 public:
  explicit PolicyAccess(HNVMAMODULE module) : m_module(module) {}
  HNVMAMODULE module() const { return m_module; }

  int32_t getTable(const char* oid, PolicyTable& out) const;
  int32_t getVariable(const char* oid, PolicyVariable& out) const;
  int32_t getVariable(const PolicyOid& oid, PolicyVariable& out) const;
  int32_t setVariable(const PolicyVariable& var) const;
  // The default lands in `value` whenever the read fails.
  int32_t getInt(const char* oid, int32_t* value, int32_t defaultValue) const;
  int32_t setInt(const char* oid, int32_t value) const;
  int32_t getStringA(const char* oid, char* buffer, uint32_t size, const char* defaultText) const;
  int32_t setStringA(const char* oid, const char* text) const;
  int32_t getBinary(const char* oid, void* buffer, uint32_t* size) const;
  int32_t setBinary(const char* oid, const void* data, uint32_t size) const;

 private:
  HNVMAMODULE m_module;
};

}  // namespace velmoran::console
