#pragma once
// The policy library's data model and its byte forms, shared by the client
// library and the agent: OIDs (text and packed), typed values (integer, text,
// binary, table) and the get, set and group-set packages.
//
// Packed OID: u16 flags (bit 0: a trailing ".*" subtree wildcard), u16 n,
// then n u32 components, little-endian: 4 + 4*n bytes.
// Value: u16 type, then per type: int32 | u32 length + UTF-8 bytes |
// u32 length + bytes | table (u32 columns, u16 type per column (0 while
// untyped, 8 or 9), u32 rows, then each cell as u16 type (0, or its
// column's type) and its int32 or text).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standins/agent/bytes.h"

namespace nvpolicy {

constexpr size_t kMaxOidParts = 128;
constexpr size_t kMaxOidText = 1024;
constexpr size_t kMaxTextBytes = 1u << 20;
constexpr uint32_t kMaxTableColumns = 256;
constexpr uint32_t kMaxTableCells = 1u << 20;
constexpr uint32_t kMaxTableRows = 1u << 16;
constexpr uint32_t kMaxGroupEntries = 4096;

enum class ValueType : uint16_t { None = 0, Int = 8, String = 9, Binary = 10, Table = 11 };

struct Oid {
  std::vector<uint32_t> parts;
  bool wildcard = false;  // ".*" at the end: the subtree below parts
  bool operator==(const Oid&) const = default;
};

bool ParseOid(std::string_view text, Oid& out);
std::string FormatOid(const Oid& oid);
void PackOid(nvma_wire::Writer& w, const Oid& oid);
std::vector<uint8_t> PackOid(const Oid& oid);
bool UnpackOid(nvma_wire::Reader& r, Oid& out);
// Lexicographic by components; a shorter prefix sorts first.
bool OidLess(const Oid& a, const Oid& b);
// Whether a subscription pattern covers an OID: an exact match for a pattern
// without wildcard, any OID strictly below the parts for "x.y.*".
bool PatternCovers(const Oid& pattern, const Oid& oid);

struct Cell {
  ValueType type = ValueType::None;
  int32_t i = 0;
  std::string s;
  bool operator==(const Cell&) const = default;
};

struct Table {
  std::vector<ValueType> columns;        // None (untyped yet), Int or String
  std::vector<std::vector<Cell>> rows;   // rows[r][c]
  bool operator==(const Table&) const = default;
};

struct Value {
  ValueType type = ValueType::None;
  int32_t i = 0;
  std::string s;                // String: UTF-8 text; Binary: raw bytes
  Table table;
  bool operator==(const Value&) const = default;
};

void EncodeValue(nvma_wire::Writer& w, const Value& v);
bool DecodeValue(nvma_wire::Reader& r, Value& out);
std::vector<uint8_t> EncodeValue(const Value& v);

struct SetEntry {
  Oid oid;
  Value value;
  // Only for a table: the change number it was read at; the store fails when
  // the table has another one now. None: stored whatever it holds.
  std::optional<uint64_t> readAt;
};
std::vector<uint8_t> EncodeSetPackage(const SetEntry& e);
bool DecodeSetPackage(const uint8_t* p, size_t n, SetEntry& out);
// A set request: a set package, then for a table read earlier the u64 change
// number it was read at (refused for another value type).
std::vector<uint8_t> EncodeSetRequest(const SetEntry& e);
bool DecodeSetRequest(const uint8_t* p, size_t n, SetEntry& out);
// A get reply's package: the value, then for a table its u64 change number.
void EncodeGetReply(nvma_wire::Writer& w, const Value& v, uint64_t changeNumber);
bool DecodeGetReply(const uint8_t* p, size_t n, Value& out, std::optional<uint64_t>& changeNumber);
std::vector<uint8_t> EncodeGroupSetPackage(const std::vector<SetEntry>& entries);
bool DecodeGroupSetPackage(const uint8_t* p, size_t n, std::vector<SetEntry>& out);

// A value as one line of text (integers decimal, text quoted, binary as
// hex:..., tables as "table"), for listings.
std::string DescribeValue(const Value& v);

}  // namespace nvpolicy
