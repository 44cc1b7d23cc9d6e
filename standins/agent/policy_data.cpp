#include "standins/agent/policy_data.h"

#include <algorithm>
#include <charconv>

namespace nvpolicy {

using nvma_wire::Reader;
using nvma_wire::Writer;

bool ParseOid(std::string_view text, Oid& out) {
  Oid oid;
  if (text.empty() || text.size() > kMaxOidText) return false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t dot = text.find('.', pos);
    std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part == "*") {
      if (dot != std::string_view::npos || oid.parts.empty()) return false;
      oid.wildcard = true;
      break;
    }
    if (part.empty() || part.size() > 10) return false;
    uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    oid.parts.push_back(static_cast<uint32_t>(v));
    if (oid.parts.size() > kMaxOidParts) return false;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
    if (pos == text.size()) return false;  // trailing dot
  }
  out = std::move(oid);
  return true;
}

std::string FormatOid(const Oid& oid) {
  std::string s;
  for (size_t i = 0; i < oid.parts.size(); ++i) {
    if (i) s += '.';
    s += std::to_string(oid.parts[i]);
  }
  if (oid.wildcard) s += oid.parts.empty() ? "*" : ".*";
  return s;
}

void PackOid(Writer& w, const Oid& oid) {
  w.u16le(oid.wildcard ? 1 : 0);
  w.u16le(static_cast<uint16_t>(oid.parts.size()));
  for (uint32_t p : oid.parts) w.u32le(p);
}

std::vector<uint8_t> PackOid(const Oid& oid) {
  Writer w;
  PackOid(w, oid);
  return std::move(w.bytes());
}

bool UnpackOid(Reader& r, Oid& out) {
  uint16_t flags = r.u16le();
  uint16_t n = r.u16le();
  if (!r.ok() || (flags & ~1u) != 0 || n > kMaxOidParts || n == 0) return r.fail();
  Oid oid;
  oid.wildcard = (flags & 1) != 0;
  oid.parts.resize(n);
  for (uint16_t i = 0; i < n; ++i) oid.parts[i] = r.u32le();
  if (!r.ok()) return false;
  out = std::move(oid);
  return true;
}

bool OidLess(const Oid& a, const Oid& b) {
  return std::lexicographical_compare(a.parts.begin(), a.parts.end(), b.parts.begin(), b.parts.end());
}

bool PatternCovers(const Oid& pattern, const Oid& oid) {
  if (oid.wildcard) return false;
  if (!pattern.wildcard) return pattern.parts == oid.parts;
  return oid.parts.size() > pattern.parts.size() &&
         std::equal(pattern.parts.begin(), pattern.parts.end(), oid.parts.begin());
}

namespace {

void EncodeCell(Writer& w, const Cell& c) {
  w.u16le(static_cast<uint16_t>(c.type));
  if (c.type == ValueType::Int)
    w.i32le(c.i);
  else if (c.type == ValueType::String)
    w.str(c.s);
}

bool DecodeCell(Reader& r, ValueType column, Cell& c) {
  c.type = static_cast<ValueType>(r.u16le());
  if (!r.ok()) return false;
  if (c.type == ValueType::None) return true;
  if (c.type != column) return r.fail();
  if (c.type == ValueType::Int) {
    c.i = r.i32le();
    return r.ok();
  }
  return r.str(c.s, kMaxTextBytes);
}

}  // namespace

void EncodeValue(Writer& w, const Value& v) {
  w.u16le(static_cast<uint16_t>(v.type));
  switch (v.type) {
    case ValueType::None:
      break;
    case ValueType::Int:
      w.i32le(v.i);
      break;
    case ValueType::String:
    case ValueType::Binary:
      w.str(v.s);
      break;
    case ValueType::Table:
      w.u32le(static_cast<uint32_t>(v.table.columns.size()));
      for (ValueType t : v.table.columns) w.u16le(static_cast<uint16_t>(t));
      w.u32le(static_cast<uint32_t>(v.table.rows.size()));
      for (const auto& row : v.table.rows)
        for (size_t c = 0; c < v.table.columns.size(); ++c)
          EncodeCell(w, c < row.size() ? row[c] : Cell{});
      break;
  }
}

std::vector<uint8_t> EncodeValue(const Value& v) {
  Writer w;
  EncodeValue(w, v);
  return std::move(w.bytes());
}

bool DecodeValue(Reader& r, Value& out) {
  Value v;
  uint16_t t = r.u16le();
  if (!r.ok()) return false;
  v.type = static_cast<ValueType>(t);
  switch (v.type) {
    case ValueType::None:
      break;
    case ValueType::Int:
      v.i = r.i32le();
      break;
    case ValueType::String:
    case ValueType::Binary:
      if (!r.str(v.s, kMaxTextBytes)) return false;
      break;
    case ValueType::Table: {
      uint32_t cols = r.u32le();
      if (!r.ok() || cols > kMaxTableColumns) return r.fail();
      for (uint32_t c = 0; c < cols; ++c) {
        auto ct = static_cast<ValueType>(r.u16le());
        if (ct != ValueType::None && ct != ValueType::Int && ct != ValueType::String) return r.fail();
        v.table.columns.push_back(ct);
      }
      uint32_t rows = r.u32le();
      if (!r.ok()) return false;
      if (rows > kMaxTableRows || (cols != 0 && rows > kMaxTableCells / cols)) return r.fail();
      // Each cell takes at least 2 bytes: refuse counts the data cannot hold.
      if (static_cast<uint64_t>(rows) * cols * 2 > r.left()) return r.fail();
      v.table.rows.resize(rows);
      for (uint32_t i = 0; i < rows; ++i) {
        v.table.rows[i].resize(cols);
        for (uint32_t c = 0; c < cols; ++c)
          if (!DecodeCell(r, v.table.columns[c], v.table.rows[i][c])) return false;
      }
      break;
    }
    default:
      return r.fail();
  }
  if (!r.ok()) return false;
  out = std::move(v);
  return true;
}

std::vector<uint8_t> EncodeSetPackage(const SetEntry& e) {
  Writer w;
  PackOid(w, e.oid);
  EncodeValue(w, e.value);
  return std::move(w.bytes());
}

bool DecodeSetPackage(const uint8_t* p, size_t n, SetEntry& out) {
  Reader r(p, n);
  SetEntry e;
  if (!UnpackOid(r, e.oid) || e.oid.wildcard || !DecodeValue(r, e.value) || !r.atEnd()) return false;
  out = std::move(e);
  return true;
}

std::vector<uint8_t> EncodeSetRequest(const SetEntry& e) {
  Writer w;
  PackOid(w, e.oid);
  EncodeValue(w, e.value);
  if (e.readAt && e.value.type == ValueType::Table) w.u64le(*e.readAt);
  return std::move(w.bytes());
}

bool DecodeSetRequest(const uint8_t* p, size_t n, SetEntry& out) {
  Reader r(p, n);
  SetEntry e;
  if (!UnpackOid(r, e.oid) || e.oid.wildcard || !DecodeValue(r, e.value)) return false;
  if (!r.atEnd()) {
    if (e.value.type != ValueType::Table) return false;
    e.readAt = r.u64le();
    if (!r.atEnd()) return false;
  }
  out = std::move(e);
  return true;
}

void EncodeGetReply(Writer& w, const Value& v, uint64_t changeNumber) {
  EncodeValue(w, v);
  if (v.type == ValueType::Table) w.u64le(changeNumber);
}

bool DecodeGetReply(const uint8_t* p, size_t n, Value& out, std::optional<uint64_t>& changeNumber) {
  Reader r(p, n);
  Value v;
  if (!DecodeValue(r, v)) return false;
  std::optional<uint64_t> number;
  if (v.type == ValueType::Table && !r.atEnd()) number = r.u64le();
  if (!r.atEnd()) return false;
  out = std::move(v);
  changeNumber = number;
  return true;
}

std::vector<uint8_t> EncodeGroupSetPackage(const std::vector<SetEntry>& entries) {
  Writer w;
  w.u32le(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    PackOid(w, e.oid);
    EncodeValue(w, e.value);
  }
  return std::move(w.bytes());
}

bool DecodeGroupSetPackage(const uint8_t* p, size_t n, std::vector<SetEntry>& out) {
  Reader r(p, n);
  uint32_t count = r.u32le();
  if (!r.ok() || count > kMaxGroupEntries || count > r.left() / 6) return false;
  std::vector<SetEntry> entries(count);
  for (auto& e : entries)
    if (!UnpackOid(r, e.oid) || e.oid.wildcard || !DecodeValue(r, e.value)) return false;
  if (!r.atEnd()) return false;
  out = std::move(entries);
  return true;
}

std::string DescribeValue(const Value& v) {
  static const char* hex = "0123456789abcdef";
  switch (v.type) {
    case ValueType::None:
      return "(undefined)";
    case ValueType::Int:
      return std::to_string(v.i);
    case ValueType::String: {
      std::string s = "\"";
      for (char c : v.s) {
        if (c == '"' || c == '\\') s += '\\';
        if (c == '\n') { s += "\\n"; continue; }
        if (c == '\r') { s += "\\r"; continue; }
        s += c;
      }
      return s + "\"";
    }
    case ValueType::Binary: {
      std::string s = "hex:";
      for (unsigned char c : v.s) {
        s += hex[c >> 4];
        s += hex[c & 15];
      }
      return s;
    }
    case ValueType::Table:
      return "table " + std::to_string(v.table.rows.size()) + "x" + std::to_string(v.table.columns.size());
  }
  return "?";
}

}  // namespace nvpolicy
