#include "standins/agent/policy_text.h"

namespace nvpolicy {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text at the start of `s`; `s` moves past it.
bool ReadQuoted(std::string_view& s, std::string& out) {
  if (s.empty() || s.front() != '"') return false;
  out.clear();
  size_t i = 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') break;
    if (c == '\\') {
      if (++i >= s.size()) return false;
      switch (s[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        default: return false;
      }
      continue;
    }
    out += c;
    if (out.size() > kMaxTextBytes) return false;
  }
  if (i >= s.size()) return false;
  s.remove_prefix(i + 1);
  return true;
}

bool ReadInt(std::string_view s, int32_t& out) {
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 10) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (neg) v = -v;
  // Values up to 0xFFFFFFFF are taken as their 32-bit pattern.
  if (v < INT32_MIN || v > static_cast<int64_t>(UINT32_MAX)) return false;
  out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

}  // namespace

bool ParseScalarValue(std::string_view text, Value& out) {
  std::string_view s = Trim(text);
  Value v;
  if (!s.empty() && s.front() == '"') {
    v.type = ValueType::String;
    if (!ReadQuoted(s, v.s) || !Trim(s).empty()) return false;
  } else if (s.substr(0, 4) == "hex:") {
    s.remove_prefix(4);
    if (s.size() % 2 != 0 || s.size() / 2 > kMaxTextBytes) return false;
    v.type = ValueType::Binary;
    for (size_t i = 0; i < s.size(); i += 2) {
      int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
      if (hi < 0 || lo < 0) return false;
      v.s += static_cast<char>(hi * 16 + lo);
    }
  } else {
    v.type = ValueType::Int;
    if (!ReadInt(s, v.i)) return false;
  }
  out = std::move(v);
  return true;
}

bool ParseTableRow(std::string_view text, std::vector<Cell>& out) {
  std::vector<Cell> cells;
  std::string_view s = Trim(text);
  if (s.empty()) {
    out.clear();
    return true;
  }
  for (;;) {
    s = Trim(s);
    Cell c;
    if (!s.empty() && s.front() == '"') {
      c.type = ValueType::String;
      if (!ReadQuoted(s, c.s)) return false;
    } else {
      size_t comma = s.find(',');
      c.type = ValueType::Int;
      if (!ReadInt(Trim(s.substr(0, comma)), c.i)) return false;
      s = comma == std::string_view::npos ? std::string_view() : s.substr(comma);
    }
    cells.push_back(std::move(c));
    if (cells.size() > kMaxTableColumns) return false;
    s = Trim(s);
    if (s.empty()) break;
    if (s.front() != ',') return false;
    s.remove_prefix(1);
  }
  out = std::move(cells);
  return true;
}

bool ParsePolicyText(std::string_view text, std::vector<SetEntry>& out, ParseError& err) {
  std::vector<SetEntry> entries;
  size_t lineNo = 0;
  SetEntry* table = nullptr;
  auto fail = [&](int32_t status, const char* msg) {
    err.status = status;
    err.line = lineNo;
    err.message = msg;
    return false;
  };
  if (text.size() > kMaxPolicyText) return fail(-471, "file too large");
  while (!text.empty()) {
    ++lineNo;
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '|') {
      if (!table) return fail(-472, "table row without a table");
      std::vector<Cell> cells;
      if (!ParseTableRow(line.substr(1), cells)) return fail(-472, "bad table row");
      Table& t = table->value.table;
      if (t.rows.size() >= kMaxTableRows) return fail(-472, "too many rows");
      if (cells.size() > t.columns.size()) {
        t.columns.resize(cells.size(), ValueType::None);
        for (auto& r : t.rows) r.resize(t.columns.size());
      }
      for (size_t c = 0; c < cells.size(); ++c) {
        if (t.columns[c] == ValueType::None)
          t.columns[c] = cells[c].type;
        else if (t.columns[c] != cells[c].type)
          return fail(-3, "cell type differs from its column");
      }
      cells.resize(t.columns.size());
      t.rows.push_back(std::move(cells));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(-472, "expected OID = value");
    SetEntry e;
    if (!ParseOid(Trim(line.substr(0, eq)), e.oid) || e.oid.wildcard) return fail(-7, "bad OID");
    std::string_view value = Trim(line.substr(eq + 1));
    if (value == "table") {
      e.value.type = ValueType::Table;
    } else if (!ParseScalarValue(value, e.value)) {
      return fail(-472, "bad value");
    }
    if (entries.size() >= kMaxGroupEntries) return fail(-472, "too many variables");
    entries.push_back(std::move(e));
    table = entries.back().value.type == ValueType::Table ? &entries.back() : nullptr;
  }
  out = std::move(entries);
  return true;
}

std::string QuoteText(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      default: q += c;
    }
  }
  return q + "\"";
}

}  // namespace nvpolicy
