#include "standins/agent/nvpmapi.h"

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <unistd.h>

#include "standins/agent/nvma.h"
#include "standins/agent/policy_var.h"

using nvpolicy::Cell;
using nvpolicy::Oid;
using nvpolicy::Value;
using nvpolicy::ValueType;

namespace {

// Copies `text` into `buffer` of `size` bytes, terminated; a text that does
// not fit is cut on a UTF-8 character boundary and gives -2.
int32_t CopyText(const std::string& text, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return ZBP_E_BUFFER;
  if (text.size() < size) {
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = 0;
    return ZBP_OK;
  }
  size_t n = size - 1;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return ZBP_E_BUFFER;
}

void* CopyOut(const std::vector<uint8_t>& bytes, uint32_t* size) {
  void* p = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (!p) return nullptr;
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  *size = static_cast<uint32_t>(bytes.size());
  return p;
}

int32_t TableOf(ZbPolicyVar var, nvpolicy::Table** t) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (var->value.type != ValueType::Table) return ZBP_E_TABLE_SCALAR;
  *t = &var->value.table;
  return ZBP_OK;
}

int32_t CellOf(ZbPolicyVar var, uint32_t row, uint32_t column, Cell** cell) {
  nvpolicy::Table* t = nullptr;
  if (int32_t rc = TableOf(var, &t)) return rc;
  if (row >= t->rows.size() || column >= t->columns.size()) return ZBP_E_INDEX;
  if (t->rows[row].size() < t->columns.size()) t->rows[row].resize(t->columns.size());
  *cell = &t->rows[row][column];
  return ZBP_OK;
}

int32_t SetCell(ZbPolicyVar var, uint32_t row, uint32_t column, const Cell& value) {
  nvpolicy::Table* t = nullptr;
  if (int32_t rc = TableOf(var, &t)) return rc;
  if (row >= t->rows.size() || column >= nvpolicy::kMaxTableColumns) return ZBP_E_INDEX;
  if (column >= t->columns.size()) {
    t->columns.resize(column + 1, ValueType::None);
    for (auto& r : t->rows) r.resize(t->columns.size());
  }
  if (t->columns[column] == ValueType::None)
    t->columns[column] = value.type;
  else if (t->columns[column] != value.type)
    return ZBP_E_TYPE;
  t->rows[row].resize(t->columns.size());
  t->rows[row][column] = value;
  return ZBP_OK;
}

}  // namespace

int32_t ZbpInitLibrary() { return ZBP_OK; }

int32_t ZbpCreatePolicyVar(ZbPolicyVar* var) {
  if (!var) return ZBP_E_RANGE;
  *var = new (std::nothrow) ZbPolicyVarObj();
  return *var ? ZBP_OK : ZBP_E_MEMORY;
}

int32_t ZbpCreatePolicyOID(const char* oid, ZbPolicyVar* var) {
  if (!var) return ZBP_E_RANGE;
  *var = nullptr;
  ZbPolicyVar v = nullptr;
  if (int32_t rc = ZbpCreatePolicyVar(&v)) return rc;
  if (int32_t rc = ZbpSetOID(v, oid)) {
    ZbpClose(v);
    return rc;
  }
  *var = v;
  return ZBP_OK;
}

int32_t ZbpCreatePolicyTable(ZbPolicyVar* var) {
  if (int32_t rc = ZbpCreatePolicyVar(var)) return rc;
  (*var)->value.type = ValueType::Table;
  return ZBP_OK;
}

int32_t ZbpClose(ZbPolicyVar var) {
  if (!var) return ZBP_E_INVALID_VAR;
  delete var;
  return ZBP_OK;
}

int32_t ZbpCopy(ZbPolicyVar dst, ZbPolicyVar src) {
  if (!dst || !src) return ZBP_E_INVALID_VAR;
  if (dst != src) *dst = *src;
  return ZBP_OK;
}

int32_t ZbpSetOID(ZbPolicyVar var, const char* oid) {
  if (!var) return ZBP_E_INVALID_VAR;
  Oid parsed;
  if (!oid || !nvpolicy::ParseOid(oid, parsed)) return ZBP_E_BAD_OID;
  var->oid = std::move(parsed);
  var->hasOid = true;
  var->readAt.reset();
  return ZBP_OK;
}

int32_t ZbpGetOID(ZbPolicyVar var, char* buffer, uint32_t size) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (!var->hasOid) return ZBP_E_NO_DATA;
  return CopyText(nvpolicy::FormatOid(var->oid), buffer, size);
}

int32_t ZbpCopyOID(ZbPolicyVar dst, ZbPolicyVar src) {
  if (!dst || !src) return ZBP_E_INVALID_VAR;
  if (!src->hasOid) return ZBP_E_NO_DATA;
  dst->oid = src->oid;
  dst->hasOid = true;
  dst->readAt.reset();
  return ZBP_OK;
}

int32_t ZbpAppendOID(ZbPolicyVar var, uint32_t part) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (var->oid.wildcard || var->oid.parts.size() >= nvpolicy::kMaxOidParts) return ZBP_E_BAD_OID;
  var->oid.parts.push_back(part);
  var->hasOid = true;
  var->readAt.reset();
  return ZBP_OK;
}

int32_t ZbpGetDepthOID(ZbPolicyVar var, uint32_t* depth) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (!depth) return ZBP_E_RANGE;
  *depth = static_cast<uint32_t>(var->oid.parts.size());
  return ZBP_OK;
}

int32_t ZbpCompareOID(ZbPolicyVar pattern, ZbPolicyVar oid) {
  if (!pattern || !oid || !pattern->hasOid || !oid->hasOid) return ZBP_E_INVALID_VAR;
  const auto& p = pattern->oid.parts;
  const auto& o = oid->oid.parts;
  size_t common = std::min(p.size(), o.size());
  for (size_t i = 0; i < common; ++i)
    if (p[i] != o[i]) return ZBP_OID_DIFFERENT;
  if (!pattern->oid.wildcard) {
    if (p.size() == o.size()) return ZBP_OID_MATCH;
    return o.size() < p.size() ? ZBP_OID_ABOVE : ZBP_OID_DIFFERENT;
  }
  if (o.size() == p.size() + 1) return ZBP_OID_MATCH;
  if (o.size() > p.size() + 1) return ZBP_OID_BELOW;
  return ZBP_OID_ABOVE;
}

int32_t ZbpIsPrefixOID(ZbPolicyVar prefix, ZbPolicyVar oid) {
  if (!prefix || !oid || !prefix->hasOid || !oid->hasOid) return 0;
  const auto& p = prefix->oid.parts;
  const auto& o = oid->oid.parts;
  return o.size() >= p.size() && std::equal(p.begin(), p.end(), o.begin()) ? 1 : 0;
}

int32_t ZbpGetType(ZbPolicyVar var, uint32_t* type) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (!type) return ZBP_E_RANGE;
  *type = static_cast<uint32_t>(var->value.type);
  return ZBP_OK;
}

int32_t ZbpGetInt(ZbPolicyVar var, int32_t* value) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (var->value.type == ValueType::None) return ZBP_E_NO_DATA;
  if (var->value.type == ValueType::Table) return ZBP_E_TABLE_SCALAR;
  if (var->value.type != ValueType::Int) return ZBP_E_TYPE;
  if (!value) return ZBP_E_RANGE;
  *value = var->value.i;
  return ZBP_OK;
}

int32_t ZbpSetInt(ZbPolicyVar var, int32_t value) {
  if (!var) return ZBP_E_INVALID_VAR;
  var->value = Value{};
  var->readAt.reset();
  var->value.type = ValueType::Int;
  var->value.i = value;
  return ZBP_OK;
}

int32_t ZbpSetValue(ZbPolicyVar var, const void* record, uint32_t size) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (!record) return ZBP_E_RANGE;
  nvma_wire::Reader r(static_cast<const uint8_t*>(record), size);
  Value v;
  if (!nvpolicy::DecodeValue(r, v) || !r.atEnd()) return ZBP_E_TYPE;
  var->value = std::move(v);
  var->readAt.reset();
  return ZBP_OK;
}

int32_t ZbpGetValueSize(ZbPolicyVar var, uint32_t* size) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (!size) return ZBP_E_RANGE;
  *size = static_cast<uint32_t>(nvpolicy::EncodeValue(var->value).size());
  return ZBP_OK;
}

int32_t ZbpGetValue(ZbPolicyVar var, void* record, uint32_t size) {
  if (!var) return ZBP_E_INVALID_VAR;
  auto bytes = nvpolicy::EncodeValue(var->value);
  if (!record || size < bytes.size()) return ZBP_E_BUFFER;
  std::memcpy(record, bytes.data(), bytes.size());
  return ZBP_OK;
}

int32_t ZbpGetStringA(ZbPolicyVar var, char* buffer, uint32_t size) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (var->value.type == ValueType::None) return ZBP_E_NO_DATA;
  if (var->value.type == ValueType::Table) return ZBP_E_TABLE_SCALAR;
  if (var->value.type != ValueType::String) return ZBP_E_TYPE;
  return CopyText(var->value.s, buffer, size);
}

int32_t ZbpGetStringW(ZbPolicyVar var, char* buffer, uint32_t size) { return ZbpGetStringA(var, buffer, size); }

int32_t ZbpSetStringA(ZbPolicyVar var, const char* text) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (!text) return ZBP_E_RANGE;
  size_t n = std::strlen(text);
  if (n > nvpolicy::kMaxTextBytes) return ZBP_E_RANGE;
  var->value = Value{};
  var->readAt.reset();
  var->value.type = ValueType::String;
  var->value.s.assign(text, n);
  return ZBP_OK;
}

int32_t ZbpSetStringW(ZbPolicyVar var, const char* text) { return ZbpSetStringA(var, text); }

int32_t ZbpGetBinary(ZbPolicyVar var, void* buffer, uint32_t* size) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (!size) return ZBP_E_RANGE;
  if (var->value.type == ValueType::None) return ZBP_E_NO_DATA;
  if (var->value.type != ValueType::Binary) return ZBP_E_TYPE;
  uint32_t capacity = *size;
  *size = static_cast<uint32_t>(var->value.s.size());
  if (!buffer || capacity < var->value.s.size()) return ZBP_E_BUFFER;
  std::memcpy(buffer, var->value.s.data(), var->value.s.size());
  return ZBP_OK;
}

int32_t ZbpSetBinary(ZbPolicyVar var, const void* data, uint32_t size) {
  if (!var) return ZBP_E_INVALID_VAR;
  if ((!data && size) || size > nvpolicy::kMaxTextBytes) return ZBP_E_RANGE;
  var->value = Value{};
  var->readAt.reset();
  var->value.type = ValueType::Binary;
  if (size) var->value.s.assign(static_cast<const char*>(data), size);
  return ZBP_OK;
}

int32_t ZbpIsEqualValue(ZbPolicyVar a, ZbPolicyVar b) {
  if (!a || !b) return 0;
  return a->value == b->value ? 1 : 0;
}

int32_t ZbpGetReadChangeNumber(ZbPolicyVar var, uint64_t* number) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (!number) return ZBP_E_RANGE;
  if (!var->readAt || var->value.type != ValueType::Table) return ZBP_E_NO_DATA;
  *number = *var->readAt;
  return ZBP_OK;
}

int32_t ZbpGetTableDimensions(ZbPolicyVar var, uint32_t* rows, uint32_t* columns) {
  nvpolicy::Table* t = nullptr;
  if (int32_t rc = TableOf(var, &t)) return rc;
  if (!rows || !columns) return ZBP_E_RANGE;
  *rows = static_cast<uint32_t>(t->rows.size());
  *columns = static_cast<uint32_t>(t->columns.size());
  return ZBP_OK;
}

int32_t ZbpGetColumnType(ZbPolicyVar var, uint32_t column, uint32_t* type) {
  nvpolicy::Table* t = nullptr;
  if (int32_t rc = TableOf(var, &t)) return rc;
  if (!type) return ZBP_E_RANGE;
  if (column >= t->columns.size()) return ZBP_E_INDEX;
  *type = static_cast<uint32_t>(t->columns[column]);
  return ZBP_OK;
}

int32_t ZbpInsertColumn(ZbPolicyVar var, int32_t position, uint32_t type) {
  nvpolicy::Table* t = nullptr;
  if (int32_t rc = TableOf(var, &t)) return rc;
  auto vt = static_cast<ValueType>(type);
  if (vt != ValueType::None && vt != ValueType::Int && vt != ValueType::String) return ZBP_E_TYPE;
  if (t->columns.size() >= nvpolicy::kMaxTableColumns) return ZBP_E_INDEX;
  size_t pos = position < 0 ? t->columns.size() : static_cast<size_t>(position);
  if (pos > t->columns.size()) return ZBP_E_INDEX;
  t->columns.insert(t->columns.begin() + static_cast<std::ptrdiff_t>(pos), vt);
  for (auto& r : t->rows) {
    r.resize(t->columns.size() - 1);
    r.insert(r.begin() + static_cast<std::ptrdiff_t>(pos), Cell{});
  }
  return ZBP_OK;
}

int32_t ZbpInsertRow(ZbPolicyVar var, int32_t position) {
  nvpolicy::Table* t = nullptr;
  if (int32_t rc = TableOf(var, &t)) return rc;
  if (t->rows.size() >= nvpolicy::kMaxTableRows) return ZBP_E_INDEX;
  size_t pos = position < 0 ? t->rows.size() : static_cast<size_t>(position);
  if (pos > t->rows.size()) return ZBP_E_INDEX;
  t->rows.insert(t->rows.begin() + static_cast<std::ptrdiff_t>(pos), std::vector<Cell>(t->columns.size()));
  return ZBP_OK;
}

int32_t ZbpRemoveRow(ZbPolicyVar var, uint32_t row) {
  nvpolicy::Table* t = nullptr;
  if (int32_t rc = TableOf(var, &t)) return rc;
  if (row >= t->rows.size()) return ZBP_E_INDEX;
  t->rows.erase(t->rows.begin() + row);
  return ZBP_OK;
}

int32_t ZbpGetCellInt(ZbPolicyVar var, uint32_t row, uint32_t column, int32_t* value) {
  Cell* c = nullptr;
  if (int32_t rc = CellOf(var, row, column, &c)) return rc;
  if (c->type == ValueType::None) return ZBP_E_NO_DATA;
  if (c->type != ValueType::Int) return ZBP_E_TYPE;
  if (!value) return ZBP_E_RANGE;
  *value = c->i;
  return ZBP_OK;
}

int32_t ZbpGetCellStringA(ZbPolicyVar var, uint32_t row, uint32_t column, char* buffer, uint32_t size) {
  Cell* c = nullptr;
  if (int32_t rc = CellOf(var, row, column, &c)) return rc;
  if (c->type == ValueType::None) return ZBP_E_NO_DATA;
  if (c->type != ValueType::String) return ZBP_E_TYPE;
  return CopyText(c->s, buffer, size);
}

int32_t ZbpGetCellStringW(ZbPolicyVar var, uint32_t row, uint32_t column, char* buffer, uint32_t size) {
  return ZbpGetCellStringA(var, row, column, buffer, size);
}

int32_t ZbpSetCellInt(ZbPolicyVar var, uint32_t row, uint32_t column, int32_t value) {
  Cell c;
  c.type = ValueType::Int;
  c.i = value;
  return SetCell(var, row, column, c);
}

int32_t ZbpSetCellStringA(ZbPolicyVar var, uint32_t row, uint32_t column, const char* text) {
  if (!text) return ZBP_E_RANGE;
  Cell c;
  c.type = ValueType::String;
  c.s = text;
  if (c.s.size() > nvpolicy::kMaxTextBytes) return ZBP_E_RANGE;
  return SetCell(var, row, column, c);
}

int32_t ZbpSetCellStringW(ZbPolicyVar var, uint32_t row, uint32_t column, const char* text) {
  return ZbpSetCellStringA(var, row, column, text);
}

namespace {
// The set package of a variable; with `readAt`, a table read earlier also
// carries the change number it was read at (a set request).
int32_t CreateSetPackage(ZbPolicyVar var, void** package, uint32_t* size, bool readAt) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (!package || !size) return ZBP_E_RANGE;
  if (!var->hasOid || var->oid.wildcard) return ZBP_E_BAD_OID;
  nvpolicy::SetEntry e{var->oid, var->value, readAt ? var->readAt : std::nullopt};
  void* p = CopyOut(nvpolicy::EncodeSetRequest(e), size);
  if (!p) return ZBP_E_MEMORY;
  *package = p;
  return ZBP_OK;
}
}  // namespace

int32_t ZbpCreatePackage(ZbPolicyVar var, void** package, uint32_t* size) {
  return CreateSetPackage(var, package, size, false);
}

int32_t ZbpFreePackage(void* package) {
  std::free(package);
  return ZBP_OK;
}

int32_t ZbpCreatePolicyVarFromPackage(const void* package, uint32_t size, ZbPolicyVar* var) {
  if (!package || !var) return ZBP_E_RANGE;
  nvpolicy::SetEntry e;
  if (!nvpolicy::DecodeSetPackage(static_cast<const uint8_t*>(package), size, e)) return ZBP_E_TYPE;
  ZbPolicyVar v = nullptr;
  if (int32_t rc = ZbpCreatePolicyVar(&v)) return rc;
  v->oid = std::move(e.oid);
  v->hasOid = true;
  v->value = std::move(e.value);
  *var = v;
  return ZBP_OK;
}

uint32_t ZovGetPackedOIDSize(ZbPolicyVar var) {
  if (!var || !var->hasOid) return 0;
  return static_cast<uint32_t>(4 + 4 * var->oid.parts.size());
}

int32_t ZovGetPackedOID(ZbPolicyVar var, void* buffer, uint32_t size) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (!var->hasOid) return ZBP_E_NO_DATA;
  auto bytes = nvpolicy::PackOid(var->oid);
  if (!buffer || size < bytes.size()) return ZBP_E_BUFFER;
  std::memcpy(buffer, bytes.data(), bytes.size());
  return ZBP_OK;
}

int32_t ZovSetOidFromPackedData(ZbPolicyVar var, const void* data, uint32_t size, uint32_t* used) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (!data) return ZBP_E_RANGE;
  nvma_wire::Reader r(static_cast<const uint8_t*>(data), size);
  Oid oid;
  if (!nvpolicy::UnpackOid(r, oid)) return ZBP_E_NO_DATA;
  var->oid = std::move(oid);
  var->hasOid = true;
  if (used) *used = static_cast<uint32_t>(r.pos());
  return ZBP_OK;
}

int32_t ZovSetOidFromBuffer(ZbPolicyVar var, const void* data, uint32_t size) {
  uint32_t used = 0;
  if (int32_t rc = ZovSetOidFromPackedData(var, data, size, &used)) return rc;
  return used == size ? ZBP_OK : ZBP_E_NO_DATA;
}

int32_t ZovUnpackPolicyGetPackage(ZbPolicyVar var, const void* package, uint32_t size) {
  if (!var) return ZBP_E_INVALID_VAR;
  if (!package && size) return ZBP_E_RANGE;
  Value v;
  std::optional<uint64_t> changeNumber;
  if (!nvpolicy::DecodeGetReply(static_cast<const uint8_t*>(package), size, v, changeNumber)) return ZBP_E_CORRUPT;
  var->value = std::move(v);
  var->readAt = changeNumber;
  return ZBP_OK;
}

int32_t ZovCreatePolicySetPackage(ZbPolicyVar var, void** package, uint32_t* size) {
  return CreateSetPackage(var, package, size, true);
}

int32_t ZovCreatePolicyGroupSetPackage(const ZbPolicyVar* vars, uint32_t count, void** package, uint32_t* size) {
  if (!vars || !package || !size || count == 0 || count > nvpolicy::kMaxGroupEntries) return ZBP_E_RANGE;
  std::vector<nvpolicy::SetEntry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    if (!vars[i]) return ZBP_E_INVALID_VAR;
    if (!vars[i]->hasOid || vars[i]->oid.wildcard) return ZBP_E_BAD_OID;
    entries.push_back({vars[i]->oid, vars[i]->value, std::nullopt});
  }
  void* p = CopyOut(nvpolicy::EncodeGroupSetPackage(entries), size);
  if (!p) return ZBP_E_MEMORY;
  *package = p;
  return ZBP_OK;
}

void ZovFreeMemory(void* memory) { std::free(memory); }

// --- the library's own connection ---

struct ZovConnectionObj {
  HNVMAMODULE module = nullptr;
  ZbPolicyVar handler = nullptr;
};

int32_t ZovInitialize(ZovConnection* connection, void** reserved) {
  if (reserved) *reserved = nullptr;
  if (!connection) return ZBP_E_RANGE;
  *connection = nullptr;
  NVMAInitialize(NVMA_API_VERSION, 0);
  static std::atomic<uint32_t> counter{0};
  std::string oidText = std::string(NVMA_POLICY_HANDLER_OID) + ".1." + std::to_string(getpid()) + "." +
                        std::to_string(counter.fetch_add(1) + 1);
  auto* c = new (std::nothrow) ZovConnectionObj();
  if (!c) return ZBP_E_MEMORY;
  ZbPolicyVar oid = nullptr;
  if (ZbpCreatePolicyOID(oidText.c_str(), &oid) != ZBP_OK ||
      ZbpCreatePolicyOID(NVMA_POLICY_HANDLER_OID, &c->handler) != ZBP_OK) {
    ZbpClose(oid);
    delete c;
    return ZBP_E_SET_RESOURCE;
  }
  NVMASTATUS st = NVMARegisterModule(&c->module, oid);
  ZbpClose(oid);
  if (NvmaFailed(st)) {
    ZbpClose(c->handler);
    delete c;
    return ZBP_E_NO_DRIVER;
  }
  *connection = c;
  return ZBP_OK;
}

int32_t ZovUninitialize(ZovConnection connection) {
  if (!connection) return ZBP_E_RANGE;
  NVMAUnregisterModule(connection->module);
  ZbpClose(connection->handler);
  delete connection;
  return ZBP_OK;
}

namespace {
// One request to the policy handler; the reply's policy status, with the rest
// of the reply in `rest`.
int32_t ZovRequest(ZovConnection c, uint32_t id, const void* data, uint32_t size, std::vector<uint8_t>& rest) {
  HNVMAMSG msg = nullptr;
  if (NvmaFailed(NVMACreateMessage(id, &msg))) return ZBP_E_MEMORY;
  NVMASetMessageData(msg, data, size);
  NVMASTATUS st = NVMASendMessage(c->module, c->handler, msg, NVMA_POLICY_TIMEOUT_MS);
  int32_t rc = ZBP_E_COMM;
  if (st == NVMA_OK) {
    const void* reply = nullptr;
    uint32_t n = 0;
    NVMAGetResponseDataBuffer(msg, &reply, &n);
    if (n >= 4) {
      rc = static_cast<int32_t>(plat::LoadU32le(static_cast<const uint8_t*>(reply)));
      rest.assign(static_cast<const uint8_t*>(reply) + 4, static_cast<const uint8_t*>(reply) + n);
    }
  }
  NVMADeleteMessage(msg);
  return rc;
}
}  // namespace

int32_t ZovGetPolicy(ZovConnection connection, ZbPolicyVar var) {
  if (!connection) return ZBP_E_RANGE;
  if (!var) return ZBP_E_INVALID_VAR;
  if (!var->hasOid) return ZBP_E_BAD_OID;
  auto packed = nvpolicy::PackOid(var->oid);
  std::vector<uint8_t> rest;
  int32_t rc = ZovRequest(connection, CHM_GET_POLICY, packed.data(), static_cast<uint32_t>(packed.size()), rest);
  if (rc != ZBP_OK) return rc;
  return ZovUnpackPolicyGetPackage(var, rest.data(), static_cast<uint32_t>(rest.size()));
}

int32_t ZovSetPolicy(ZovConnection connection, ZbPolicyVar var, uint32_t /*flags*/) {
  if (!connection) return ZBP_E_RANGE;
  void* pkg = nullptr;
  uint32_t size = 0;
  if (int32_t rc = ZovCreatePolicySetPackage(var, &pkg, &size)) return rc;
  std::vector<uint8_t> rest;
  int32_t rc = ZovRequest(connection, CHM_SET_POLICY, pkg, size, rest);
  ZovFreeMemory(pkg);
  return rc;
}
