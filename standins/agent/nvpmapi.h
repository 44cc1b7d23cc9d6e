#pragma once
// The policy library: policy variables and OID objects (one kind of handle,
// `ZbPolicyVar`), their typed values and tables, the packed forms the policy
// handler speaks (Zov*), and a connection of its own to the policy handler
// (ZovInitialize .. ZovUninitialize).
//
// Results are policy statuses (0 success, negative errors). Texts are UTF-8;
// the "W" and "A" forms are the same here. Buffer sizes count bytes, and a
// cut text ends on a character boundary.
#include <cstdint>

struct ZbPolicyVarObj;
using ZbPolicyVar = ZbPolicyVarObj*;

// Value type codes (ZbpGetType, ZbpGetColumnType).
constexpr uint32_t ZBP_TYPE_NONE = 0;
constexpr uint32_t ZBP_TYPE_INT = 8;
constexpr uint32_t ZBP_TYPE_STRING = 9;
constexpr uint32_t ZBP_TYPE_BINARY = 10;
constexpr uint32_t ZBP_TYPE_TABLE = 11;

// ZbpCompareOID results.
constexpr int32_t ZBP_OID_DIFFERENT = 0;
constexpr int32_t ZBP_OID_ABOVE = 1;    // the OID lies above the pattern
constexpr int32_t ZBP_OID_MATCH = 2;    // equal, or "*" stands for its last part
constexpr int32_t ZBP_OID_BELOW = 3;    // deeper below the pattern's "*"

int32_t ZbpInitLibrary();

int32_t ZbpCreatePolicyVar(ZbPolicyVar* var);
int32_t ZbpCreatePolicyOID(const char* oid, ZbPolicyVar* var);
// An empty table variable (no columns, no rows).
int32_t ZbpCreatePolicyTable(ZbPolicyVar* var);
int32_t ZbpClose(ZbPolicyVar var);
int32_t ZbpCopy(ZbPolicyVar dst, ZbPolicyVar src);

int32_t ZbpSetOID(ZbPolicyVar var, const char* oid);
int32_t ZbpGetOID(ZbPolicyVar var, char* buffer, uint32_t size);
int32_t ZbpCopyOID(ZbPolicyVar dst, ZbPolicyVar src);
int32_t ZbpAppendOID(ZbPolicyVar var, uint32_t part);
int32_t ZbpGetDepthOID(ZbPolicyVar var, uint32_t* depth);
int32_t ZbpCompareOID(ZbPolicyVar pattern, ZbPolicyVar oid);
// 1 when `oid` equals `prefix` or lies below it, 0 otherwise.
int32_t ZbpIsPrefixOID(ZbPolicyVar prefix, ZbPolicyVar oid);

int32_t ZbpGetType(ZbPolicyVar var, uint32_t* type);
int32_t ZbpGetInt(ZbPolicyVar var, int32_t* value);
int32_t ZbpSetInt(ZbPolicyVar var, int32_t value);
// Value record: u16 type code, then the value (type 8: a 32-bit integer).
int32_t ZbpSetValue(ZbPolicyVar var, const void* record, uint32_t size);
int32_t ZbpGetValueSize(ZbPolicyVar var, uint32_t* size);
int32_t ZbpGetValue(ZbPolicyVar var, void* record, uint32_t size);
int32_t ZbpGetStringA(ZbPolicyVar var, char* buffer, uint32_t size);
int32_t ZbpGetStringW(ZbPolicyVar var, char* buffer, uint32_t size);
int32_t ZbpSetStringA(ZbPolicyVar var, const char* text);
int32_t ZbpSetStringW(ZbPolicyVar var, const char* text);
// `size` in: the buffer's size; out: the value's size (also on -2).
int32_t ZbpGetBinary(ZbPolicyVar var, void* buffer, uint32_t* size);
int32_t ZbpSetBinary(ZbPolicyVar var, const void* data, uint32_t size);
// 1 when both hold equal values, 0 otherwise.
int32_t ZbpIsEqualValue(ZbPolicyVar a, ZbPolicyVar b);

// The change number a table variable was read at (ZbpGetPolicy and
// ZovGetPolicy); ZBP_E_NO_DATA for a table made or replaced by the caller,
// or after its OID changed. Storing such a table fails with
// ZBP_E_TABLE_CHANGED once the table was stored by anyone since the read.
int32_t ZbpGetReadChangeNumber(ZbPolicyVar var, uint64_t* number);

int32_t ZbpGetTableDimensions(ZbPolicyVar var, uint32_t* rows, uint32_t* columns);
int32_t ZbpGetColumnType(ZbPolicyVar var, uint32_t column, uint32_t* type);
// position -1 (or the column count) appends.
int32_t ZbpInsertColumn(ZbPolicyVar var, int32_t position, uint32_t type);
// position -1 (or the row count) appends an empty row.
int32_t ZbpInsertRow(ZbPolicyVar var, int32_t position);
int32_t ZbpRemoveRow(ZbPolicyVar var, uint32_t row);
int32_t ZbpGetCellInt(ZbPolicyVar var, uint32_t row, uint32_t column, int32_t* value);
int32_t ZbpGetCellStringA(ZbPolicyVar var, uint32_t row, uint32_t column, char* buffer, uint32_t size);
int32_t ZbpGetCellStringW(ZbPolicyVar var, uint32_t row, uint32_t column, char* buffer, uint32_t size);
// Setting a cell of an untyped column types the column; setting a column
// past the last adds untyped columns up to it.
int32_t ZbpSetCellInt(ZbPolicyVar var, uint32_t row, uint32_t column, int32_t value);
int32_t ZbpSetCellStringA(ZbPolicyVar var, uint32_t row, uint32_t column, const char* text);
int32_t ZbpSetCellStringW(ZbPolicyVar var, uint32_t row, uint32_t column, const char* text);

// Package of a variable (OID and value), as ZovCreatePolicySetPackage.
int32_t ZbpCreatePackage(ZbPolicyVar var, void** package, uint32_t* size);
int32_t ZbpFreePackage(void* package);
int32_t ZbpCreatePolicyVarFromPackage(const void* package, uint32_t size, ZbPolicyVar* var);

// Packed forms of the policy handler's messages.
uint32_t ZovGetPackedOIDSize(ZbPolicyVar var);
int32_t ZovGetPackedOID(ZbPolicyVar var, void* buffer, uint32_t size);
// Sets the OID from the packed OID at the start of `data`; `used` receives
// its length.
int32_t ZovSetOidFromPackedData(ZbPolicyVar var, const void* data, uint32_t size, uint32_t* used);
// Sets the OID from a buffer holding exactly one packed OID.
int32_t ZovSetOidFromBuffer(ZbPolicyVar var, const void* data, uint32_t size);
int32_t ZovUnpackPolicyGetPackage(ZbPolicyVar var, const void* package, uint32_t size);
// The set request of a variable: its package, and for a table read through
// a get the change number it was read at (see ZbpGetReadChangeNumber).
int32_t ZovCreatePolicySetPackage(ZbPolicyVar var, void** package, uint32_t* size);
int32_t ZovCreatePolicyGroupSetPackage(const ZbPolicyVar* vars, uint32_t count, void** package, uint32_t* size);
void ZovFreeMemory(void* memory);

// A connection of the policy library's own to the policy handler: a module
// registration under a generated OID.
struct ZovConnectionObj;
using ZovConnection = ZovConnectionObj*;
int32_t ZovInitialize(ZovConnection* connection, void** reserved);
int32_t ZovUninitialize(ZovConnection connection);
int32_t ZovGetPolicy(ZovConnection connection, ZbPolicyVar var);
int32_t ZovSetPolicy(ZovConnection connection, ZbPolicyVar var, uint32_t flags);
