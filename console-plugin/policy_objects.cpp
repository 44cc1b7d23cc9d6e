#include "console-plugin/policy_objects.h"

#include "foundation/policy/policy_client.h"

namespace velmoran::console {

#define NV_HELD(call) return m_handle == nullptr ? -1 : (call)

void PolicyHandle::Close() {
  if (m_handle != nullptr) ZbpClose(m_handle);
  m_handle = nullptr;
}

int32_t PolicyOid::createPolicyOID(const char* oid) {
  if (m_handle != nullptr) return -1;
  return ZbpCreatePolicyOID(oid, &m_handle);
}
int32_t PolicyOid::compareOID(const PolicyOid& other) const { NV_HELD(ZbpCompareOID(m_handle, other.handle())); }
int32_t PolicyOid::getOID(char* buffer, uint32_t size) const { NV_HELD(ZbpGetOID(m_handle, buffer, size)); }
int32_t PolicyOid::setOID(const char* oid) { NV_HELD(ZbpSetOID(m_handle, oid)); }
int32_t PolicyOid::copyOID(const PolicyOid& other) { NV_HELD(ZbpCopyOID(m_handle, other.handle())); }
int32_t PolicyOid::copyOID(ZbPolicyVar raw) { NV_HELD(ZbpCopyOID(m_handle, raw)); }
int32_t PolicyOid::appendOID(uint32_t part) { NV_HELD(ZbpAppendOID(m_handle, part)); }
int32_t PolicyOid::getDepthOID(uint32_t* depth) const { NV_HELD(ZbpGetDepthOID(m_handle, depth)); }

int32_t PolicyTable::createPolicyTable() {
  if (m_handle != nullptr) return -1;
  return ZbpCreatePolicyTable(&m_handle);
}
int32_t PolicyTable::getTableDimensions(uint32_t* rows, uint32_t* columns) const {
  NV_HELD(ZbpGetTableDimensions(m_handle, rows, columns));
}
int32_t PolicyTable::getColumnType(uint32_t column, uint32_t* type) const {
  NV_HELD(ZbpGetColumnType(m_handle, column, type));
}
int32_t PolicyTable::insertColumn(int32_t position, uint32_t type) { NV_HELD(ZbpInsertColumn(m_handle, position, type)); }
int32_t PolicyTable::insertRow(int32_t position) { NV_HELD(ZbpInsertRow(m_handle, position)); }
int32_t PolicyTable::removeRow(uint32_t row) { NV_HELD(ZbpRemoveRow(m_handle, row)); }
int32_t PolicyTable::getCellInt(uint32_t row, uint32_t column, int32_t* value) const {
  NV_HELD(ZbpGetCellInt(m_handle, row, column, value));
}
int32_t PolicyTable::getCellStringA(uint32_t row, uint32_t column, char* buffer, uint32_t size) const {
  NV_HELD(ZbpGetCellStringA(m_handle, row, column, buffer, size));
}
int32_t PolicyTable::setCellInt(uint32_t row, uint32_t column, int32_t value) {
  NV_HELD(ZbpSetCellInt(m_handle, row, column, value));
}
int32_t PolicyTable::setCellStringA(uint32_t row, uint32_t column, const char* text) {
  NV_HELD(ZbpSetCellStringA(m_handle, row, column, text));
}
void PolicyTable::adopt(ZbPolicyVar raw) {
  Close();
  m_handle = raw;
}

int32_t PolicyVariable::create() {
  if (m_handle != nullptr) return -1;
  return ZbpCreatePolicyVar(&m_handle);
}
int32_t PolicyVariable::createCopy(const PolicyVariable& other) {
  int32_t rc = create();
  return rc != 0 ? rc : ZbpCopy(m_handle, other.handle());
}
int32_t PolicyVariable::createPackage(void** package, uint32_t* size) const {
  NV_HELD(ZbpCreatePackage(m_handle, package, size));
}
int32_t PolicyVariable::freePackage(void* package) { return ZbpFreePackage(package); }
int32_t PolicyVariable::createPolicyVarFromPackage(const void* package, uint32_t size) {
  if (m_handle != nullptr) return -1;
  return ZbpCreatePolicyVarFromPackage(package, size, &m_handle);
}
bool PolicyVariable::isEqualValue(const PolicyVariable& other) const {
  return m_handle != nullptr && ZbpIsEqualValue(m_handle, other.handle()) == 1;
}
int32_t PolicyVariable::getType(uint32_t* type) const { NV_HELD(ZbpGetType(m_handle, type)); }
int32_t PolicyVariable::getValue(void* record, uint32_t size) const { NV_HELD(ZbpGetValue(m_handle, record, size)); }
int32_t PolicyVariable::getValueSize(uint32_t* size) const { NV_HELD(ZbpGetValueSize(m_handle, size)); }
int32_t PolicyVariable::getInt(int32_t* value) const { NV_HELD(ZbpGetInt(m_handle, value)); }
int32_t PolicyVariable::getStringA(char* buffer, uint32_t size) const { NV_HELD(ZbpGetStringA(m_handle, buffer, size)); }
int32_t PolicyVariable::getBinary(void* buffer, uint32_t* size) const { NV_HELD(ZbpGetBinary(m_handle, buffer, size)); }
int32_t PolicyVariable::setValue(const void* record, uint32_t size) { NV_HELD(ZbpSetValue(m_handle, record, size)); }
int32_t PolicyVariable::setInt(int32_t value) { NV_HELD(ZbpSetInt(m_handle, value)); }
int32_t PolicyVariable::setStringA(const char* text) { NV_HELD(ZbpSetStringA(m_handle, text)); }
int32_t PolicyVariable::setBinary(const void* data, uint32_t size) { NV_HELD(ZbpSetBinary(m_handle, data, size)); }

#undef NV_HELD

int32_t CompareOids(const PolicyHandle& a, const PolicyHandle& b) {
  if (!a.valid() || !b.valid()) return -1;
  return ZbpCompareOID(a.handle(), b.handle());
}

int32_t PolicyAccess::getTable(const char* oid, PolicyTable& out) const {
  ZbPolicyVar raw = nullptr;
  int32_t rc = ZbpGetPolicy(m_module, oid, &raw);
  if (rc == 0) out.adopt(raw);
  return rc;
}

int32_t PolicyAccess::getVariable(const char* oid, PolicyVariable& out) const {
  if (out.valid()) return -1;
  ZbPolicyVar raw = nullptr;
  int32_t rc = ZbpGetPolicy(m_module, oid, &raw);
  if (rc != 0) return rc;
  rc = out.create();
  if (rc == 0) rc = ZbpCopy(out.handle(), raw);
  ZbpClose(raw);
  return rc;
}

int32_t PolicyAccess::getVariable(const PolicyOid& oid, PolicyVariable& out) const {
  char text[256] = {};
  int32_t rc = oid.getOID(text, sizeof(text));
  return rc != 0 ? rc : getVariable(text, out);
}

int32_t PolicyAccess::setVariable(const PolicyVariable& var) const {
  if (!var.valid()) return -1;
  return PolicyClientSetPolicy(m_module, var.handle());
}

int32_t PolicyAccess::getInt(const char* oid, int32_t* value, int32_t defaultValue) const {
  if (value != nullptr) *value = defaultValue;
  return ZbpGetPolicyInt(m_module, oid, value, defaultValue);
}
int32_t PolicyAccess::setInt(const char* oid, int32_t value) const { return ZbpSetPolicyInt(m_module, oid, value); }
int32_t PolicyAccess::getStringA(const char* oid, char* buffer, uint32_t size, const char* defaultText) const {
  return ZbpGetPolicyStringA(m_module, oid, buffer, size, defaultText);
}
int32_t PolicyAccess::setStringA(const char* oid, const char* text) const {
  return ZbpSetPolicyStringA(m_module, oid, text);
}
int32_t PolicyAccess::getBinary(const char* oid, void* buffer, uint32_t* size) const {
  return ZbpGetPolicyBinary(m_module, oid, buffer, size);
}
int32_t PolicyAccess::setBinary(const char* oid, const void* data, uint32_t size) const {
  return ZbpSetPolicyBinary(m_module, oid, data, size);
}

}  // namespace velmoran::console
