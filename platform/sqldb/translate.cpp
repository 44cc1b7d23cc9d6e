#include "platform/sqldb/translate.h"

#include <optional>

#include "platform/sqldb/backends.h"
#include "platform/sqldb/datetime.h"
#include "platform/text.h"

namespace plat::sqldb {

namespace {

constexpr size_t kMaxDepth = 200;
// The collations the case-insensitive columns and LIKE use on PostgreSQL.
constexpr const char* kPgColumnCollation = "vm_ci";
constexpr const char* kPgLikeCollation = "\"und-x-icu\"";
constexpr const char* kPgCreateCollation =
    "CREATE COLLATION IF NOT EXISTS vm_ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false)";
// DATEDIFF on PostgreSQL: a function of the session (PgSessionSetup), so
// that each argument is written once.
constexpr const char* kPgDateDiff = "pg_temp.vm_datediff";

struct Tok {
  enum Kind { Word, Ident, String, Number, Marker, Punct, Raw } kind;
  std::string text;  // Word/Number/Punct/Raw: as written; Ident/String: the inner text
  bool space = false;  // whitespace before it
  size_t marker = 0;   // Marker: ordinal from 1
};
using Toks = std::vector<Tok>;

bool IsIdentStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '@' || c == '#' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '$'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsPlainName(std::string_view s) {
  if (s.empty() || !((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z') || s[0] == '_')) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || IsDigit(c))) return false;
  return true;
}

bool Tokenize(std::string_view s, Toks& out, std::string& error) {
  bool space = false;
  size_t markers = 0;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      space = true;
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
      space = true;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
      space = true;
      continue;
    }
    Tok t{Tok::Punct, std::string(), space, 0};
    space = false;
    const bool national = (c == 'N' || c == 'n') && i + 1 < s.size() && s[i + 1] == '\'';
    if (c == '\'' || national || c == '[' || c == '"') {
      const size_t start = national ? i + 2 : i + 1;
      const char close = c == '[' ? ']' : (c == '"' ? '"' : '\'');
      std::string inner;
      size_t j = start;
      if (!ReadQuoted(s, j, close, inner)) {
        error = "Unclosed quotation mark after the character string '" + inner + "'.";
        return false;
      }
      i = j;
      if (close == '\'') {
        t.kind = Tok::String;
        t.text = std::move(inner);
      } else if (IsPlainName(inner)) {
        t.kind = Tok::Word;
        t.text = std::move(inner);
      } else {
        t.kind = Tok::Ident;
        t.text = std::move(inner);
      }
    } else if (IsIdentStart(c)) {
      size_t j = i;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      t.kind = Tok::Word;
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else if (IsDigit(c) || (c == '.' && i + 1 < s.size() && IsDigit(s[i + 1]))) {
      size_t j = i;
      while (j < s.size() && (IsDigit(s[j]) || s[j] == '.')) ++j;
      if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < s.size() && IsDigit(s[k])) {
          j = k;
          while (j < s.size() && IsDigit(s[j])) ++j;
        }
      }
      t.kind = Tok::Number;
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else if (c == '?') {
      t.kind = Tok::Marker;
      t.marker = ++markers;
      ++i;
    } else {
      static const char* const kTwo[] = {"<=", ">=", "<>", "!=", "!<", "!>", "||", "::"};
      t.text = std::string(1, c);
      for (const char* two : kTwo)
        if (i + 1 < s.size() && c == two[0] && s[i + 1] == two[1]) t.text = two;
      i += t.text.size();
    }
    out.push_back(std::move(t));
  }
  return true;
}

bool IsWord(const Tok& t, const char* upper) { return t.kind == Tok::Word && AsciiUpper(t.text) == upper; }
bool IsPunct(const Tok& t, const char* p) { return t.kind == Tok::Punct && t.text == p; }

std::string Render(const Toks& toks) {
  std::string out;
  for (const Tok& t : toks) {
    if (t.space && !out.empty()) out += ' ';
    switch (t.kind) {
      case Tok::String: AppendQuoted(out, t.text, '\''); break;
      case Tok::Ident: AppendQuoted(out, t.text, '"'); break;
      default:
        out += t.text;
        break;
    }
  }
  return out;
}

Tok RawTok(std::string text, bool space) { return Tok{Tok::Raw, std::move(text), space, 0}; }

// Index of the ')' that closes the '(' at `open`, or `end` when none does.
size_t Matching(const Toks& t, size_t open, size_t end) {
  size_t depth = 0;
  for (size_t i = open; i < end; ++i) {
    if (IsPunct(t[i], "(")) ++depth;
    if (IsPunct(t[i], ")") && --depth == 0) return i;
  }
  return end;
}

// Splits [b, e) at commas outside parentheses.
std::vector<std::pair<size_t, size_t>> SplitCommas(const Toks& t, size_t b, size_t e) {
  std::vector<std::pair<size_t, size_t>> parts;
  size_t depth = 0, start = b;
  for (size_t i = b; i < e; ++i) {
    if (IsPunct(t[i], "(")) ++depth;
    if (IsPunct(t[i], ")") && depth > 0) --depth;
    if (depth == 0 && IsPunct(t[i], ",")) {
      parts.emplace_back(start, i);
      start = i + 1;
    }
  }
  parts.emplace_back(start, e);
  return parts;
}

// Lower-case name of the table a statement names at `i` (schema dropped).
std::string TableName(const Toks& t, size_t& i, size_t e) {
  std::string name;
  while (i < e && (t[i].kind == Tok::Word || t[i].kind == Tok::Ident)) {
    name = AsciiLower(t[i].text);
    if (i + 1 < e && IsPunct(t[i + 1], ".")) {
      i += 2;
      continue;
    }
    ++i;
    break;
  }
  return name;
}

class Rewriter {
 public:
  Rewriter(const Toks& toks, const Dialect& d) : m_t(toks), m_d(d) {}

  bool Process(size_t b, size_t e, Toks& out, size_t depth) {
    if (depth > kMaxDepth) return Fail("The statement is nested too deeply.");
    std::optional<Toks> limit;
    auto flushLimit = [&] {
      if (!limit) return;
      out.push_back(RawTok("LIMIT", true));
      bool first = true;
      for (Tok tok : *limit) {
        tok.space = first || tok.space;
        first = false;
        out.push_back(std::move(tok));
      }
      limit.reset();
    };
    for (size_t i = b; i < e; ++i) {
      const Tok& t = m_t[i];
      const bool call = i + 1 < e && IsPunct(m_t[i + 1], "(");
      if (IsPunct(t, "(")) {
        const size_t close = Matching(m_t, i, e);
        out.push_back(t);
        if (!Process(i + 1, close, out, depth + 1)) return false;
        if (close < e) out.push_back(m_t[close]);
        i = close;
      } else if (IsPunct(t, ";")) {
        flushLimit();
        out.push_back(t);
      } else if (IsWord(t, "SELECT")) {
        out.push_back(t);
        size_t j = i + 1;
        if (j < e && (IsWord(m_t[j], "DISTINCT") || IsWord(m_t[j], "ALL"))) out.push_back(m_t[j++]);
        if (j < e && IsWord(m_t[j], "TOP")) {
          Toks n;
          if (j + 1 < e && IsPunct(m_t[j + 1], "(")) {
            const size_t close = Matching(m_t, j + 1, e);
            if (!Process(j + 2, close, n, depth + 1)) return false;
            j = close;
          } else if (j + 1 < e && (m_t[j + 1].kind == Tok::Number || m_t[j + 1].kind == Tok::Marker)) {
            if (!Process(j + 1, j + 2, n, depth + 1)) return false;
            j = j + 1;
          } else {
            return Fail("Incorrect syntax near 'TOP'.");
          }
          if (!n.empty()) n.front().space = true;
          limit = std::move(n);
          i = j;
        } else {
          i = j - 1;
        }
      } else if (call && IsWord(t, "ISNULL")) {
        out.push_back(RawTok("COALESCE", t.space));
      } else if (call && IsWord(t, "GETUTCDATE")) {
        const size_t close = Matching(m_t, i + 1, e);
        if (close != i + 2) return Fail("The getutcdate function requires 0 argument(s).");
        out.push_back(RawTok(m_d.backend == Backend::SQLite ? "vm_utcnow()"
                                                            : "CAST(now() AT TIME ZONE 'UTC' AS timestamp(3))",
                             t.space));
        i = close;
      } else if (call && IsWord(t, "DATEDIFF")) {
        const size_t close = Matching(m_t, i + 1, e);
        if (!DateDiff(t, i + 2, close, out, depth)) return false;
        i = close;
      } else if (IsWord(t, "@@IDENTITY")) {
        out.push_back(
            RawTok(m_d.backend == Backend::SQLite ? "NULLIF(last_insert_rowid(), 0)" : "lastval()", t.space));
      } else if (m_d.backend == Backend::PostgreSQL && IsWord(t, "LIKE")) {
        // The pattern runs to the next operator that ends an expression.
        size_t j = i + 1, depthHere = 0;
        static const char* const kEnds[] = {"AND",  "OR",    "ESCAPE", "THEN",  "WHEN",      "ELSE",  "END",
                                            "ORDER", "GROUP", "HAVING", "UNION", "EXCEPT", "INTERSECT", "LIMIT"};
        for (; j < e; ++j) {
          if (IsPunct(m_t[j], "(")) ++depthHere;
          if (IsPunct(m_t[j], ")")) {
            if (depthHere == 0) break;
            --depthHere;
          }
          if (depthHere > 0) continue;
          if (IsPunct(m_t[j], ",") || IsPunct(m_t[j], ";")) break;
          bool stop = false;
          for (const char* w : kEnds) stop = stop || IsWord(m_t[j], w);
          if (stop) break;
        }
        if (j == i + 1) return Fail("Incorrect syntax near 'LIKE'.");
        out.push_back(RawTok("ILIKE", t.space));
        out.push_back(RawTok("(", true));
        if (!Process(i + 1, j, out, depth + 1)) return false;
        out.push_back(RawTok(")", false));
        if (m_d.icu) {
          out.push_back(RawTok("COLLATE", true));
          out.push_back(RawTok(kPgLikeCollation, true));
        }
        if (!(j < e && IsWord(m_t[j], "ESCAPE"))) out.push_back(RawTok("ESCAPE ''", true));
        i = j - 1;
      } else if (t.kind == Tok::Marker) {
        out.push_back(RawTok((m_d.backend == Backend::SQLite ? "?" : "$") + std::to_string(t.marker), t.space));
      } else {
        out.push_back(t);
      }
    }
    flushLimit();
    return true;
  }

  // DATEDIFF(unit, a, b) with the arguments in [b, e).
  bool DateDiff(const Tok& fn, size_t b, size_t e, Toks& out, size_t depth) {
    auto args = SplitCommas(m_t, b, e);
    if (args.size() != 3 || args[0].second != args[0].first + 1)
      return Fail("The datediff function requires 3 argument(s).");
    const Tok& u = m_t[args[0].first];
    std::optional<DateUnit> unit;
    if (u.kind == Tok::Word || u.kind == Tok::String) unit = DateUnitFromName(u.text);
    if (!unit) return Fail("'" + u.text + "' is not a recognized datediff option.");
    Toks from, to;
    if (!Process(args[1].first, args[1].second, from, depth + 1) ||
        !Process(args[2].first, args[2].second, to, depth + 1))
      return false;
    if (!from.empty()) from.front().space = false;
    if (!to.empty()) to.front().space = false;
    // Each argument is written once: nested calls grow the text linearly.
    const std::string unitName = std::string("'") + DateUnitName(*unit) + "'";
    const std::string a = Render(from), z = Render(to);
    std::string expr;
    if (m_d.backend == Backend::SQLite) {
      expr = "vm_datediff(" + unitName + ", " + a + ", " + z + ")";
    } else {
      expr =
          std::string(kPgDateDiff) + "(" + unitName + ", CAST(" + a + " AS timestamp), CAST(" + z + " AS timestamp))";
    }
    out.push_back(RawTok(expr, fn.space));
    return true;
  }

  // CREATE TABLE name ( elements ) in [b, e).
  bool CreateTable(size_t b, size_t e, Toks& out, bool& needsCollation) {
    size_t open = b + 2;
    while (open < e && !IsPunct(m_t[open], "(")) ++open;
    const size_t close = Matching(m_t, open, e);
    if (open >= e || close >= e) return Fail("Incorrect syntax near 'TABLE'.");
    for (size_t i = b; i < e; ++i)
      if (m_t[i].kind == Tok::Marker) return Fail("A table definition takes no parameters.");
    for (size_t i = b; i <= open; ++i) out.push_back(m_t[i]);
    const bool sqlite = m_d.backend == Backend::SQLite;
    auto elements = SplitCommas(m_t, open + 1, close);
    std::string identity;  // the identity column, lower case
    bool first = true;
    std::vector<Toks> emitted;
    std::optional<size_t> pkElement;
    std::string pkColumns;
    for (auto [eb, ee] : elements) {
      if (eb == ee) return Fail("Incorrect syntax near ','.");
      Toks el;
      const Tok& head = m_t[eb];
      const bool constraint = IsWord(head, "CONSTRAINT") || IsWord(head, "PRIMARY") || IsWord(head, "UNIQUE") ||
                              IsWord(head, "FOREIGN") || IsWord(head, "CHECK");
      if (constraint) {
        for (size_t i = eb; i < ee; ++i) {
          if (IsWord(m_t[i], "CLUSTERED") || IsWord(m_t[i], "NONCLUSTERED")) continue;
          if (IsWord(m_t[i], "PRIMARY")) {
            size_t po = i + 1;
            while (po < ee && !IsPunct(m_t[po], "(")) ++po;
            const size_t pc = Matching(m_t, po, ee);
            pkColumns.clear();
            for (size_t k = po + 1; k < pc; ++k)
              pkColumns += AsciiLower(m_t[k].text) + (IsPunct(m_t[k], ",") ? "" : " ");
            pkElement = emitted.size();
          }
          if (IsPunct(m_t[i], "(")) {
            const size_t c2 = Matching(m_t, i, ee);
            el.push_back(m_t[i]);
            if (!Process(i + 1, c2, el, 1)) return false;
            if (c2 < ee) el.push_back(m_t[c2]);
            i = c2;
            continue;
          }
          el.push_back(m_t[i]);
        }
        emitted.push_back(std::move(el));
        continue;
      }
      if (!Column(eb, ee, el, identity, needsCollation)) return false;
      emitted.push_back(std::move(el));
    }
    if (sqlite && !identity.empty() && pkElement) {
      if (pkColumns != identity + " ") return Fail("The identity column must be the table's primary key.");
      emitted.erase(emitted.begin() + static_cast<std::ptrdiff_t>(*pkElement));
    }
    for (Toks& el : emitted) {
      if (!first) out.push_back(RawTok(",", false));
      first = false;
      for (Tok& t : el) out.push_back(std::move(t));
    }
    out.push_back(m_t[close]);
    return Process(close + 1, e, out, 1);
  }

  // One column definition in [b, e): name, type (with arguments), then its
  // options, mapped for the back end. `identity` receives the identity
  // column's lower-case name.
  bool Column(size_t b, size_t e, Toks& el, std::string& identity, bool& needsCollation) {
    const bool sqlite = m_d.backend == Backend::SQLite;
    const Tok& head = m_t[b];
    el.push_back(head);
    size_t i = b + 1;
    if (i >= e || m_t[i].kind != Tok::Word) return Fail("Column '" + head.text + "' has no data type.");
    std::string type = AsciiLower(m_t[i].text);
    std::string args;
    ++i;
    if (i < e && IsPunct(m_t[i], "(")) {
      const size_t c2 = Matching(m_t, i, e);
      for (size_t k = i + 1; k < c2; ++k) args += m_t[k].text;
      i = c2 + 1;
    }
    bool isIdentity = false;
    std::string seed = "1", step = "1";
    std::optional<std::string> collate;
    Toks rest;
    for (; i < e; ++i) {
      const Tok& t = m_t[i];
      if (IsWord(t, "IDENTITY")) {
        isIdentity = true;
        if (i + 1 < e && IsPunct(m_t[i + 1], "(")) {
          const size_t c2 = Matching(m_t, i + 1, e);
          auto parts = SplitCommas(m_t, i + 2, c2);
          if (parts.size() == 2 && parts[0].second == parts[0].first + 1 && parts[1].second == parts[1].first + 1) {
            seed = m_t[parts[0].first].text;
            step = m_t[parts[1].first].text;
          }
          i = c2;
        }
      } else if (IsWord(t, "COLLATE") && i + 1 < e) {
        collate = AsciiUpper(m_t[++i].text);
      } else if (IsWord(t, "CLUSTERED") || IsWord(t, "NONCLUSTERED")) {
      } else if (sqlite && isIdentity && IsWord(t, "PRIMARY") && i + 1 < e && IsWord(m_t[i + 1], "KEY")) {
        ++i;
      } else if (IsPunct(t, "(")) {
        const size_t c2 = Matching(m_t, i, e);
        rest.push_back(t);
        if (!Process(i + 1, c2, rest, 1)) return false;
        if (c2 < e) rest.push_back(m_t[c2]);
        i = c2;
      } else {
        rest.push_back(t);
      }
    }
    std::string mapped = MapType(type, args);
    if (isIdentity) {
      if (!identity.empty()) return Fail("Multiple identity columns specified for table.");
      identity = AsciiLower(head.text);
      if (sqlite) {
        mapped = "INTEGER PRIMARY KEY AUTOINCREMENT";
      } else {
        mapped += " GENERATED ALWAYS AS IDENTITY (START WITH " + seed + " INCREMENT BY " + step + ")";
      }
    }
    el.push_back(RawTok(mapped, true));
    if (collate && collate->find("_CI") != std::string::npos) {
      if (sqlite) {
        el.push_back(RawTok("COLLATE VM_CI", true));
      } else if (m_d.icu) {
        el.push_back(RawTok(std::string("COLLATE ") + kPgColumnCollation, true));
        needsCollation = true;
      }
    }
    for (Tok& t : rest) el.push_back(std::move(t));
    return true;
  }

  // ALTER TABLE name ADD column, column ... in [b, e): each column mapped as
  // in a table definition; the embedded database adds one column per
  // statement. Other forms of ALTER TABLE pass through as written.
  bool AlterTable(size_t b, size_t e, Toks& out, bool& needsCollation, bool& batch) {
    size_t i = b + 2;
    const size_t nameBegin = i;
    TableName(m_t, i, e);
    static const char* const kNotColumns[] = {"CONSTRAINT", "PRIMARY", "UNIQUE", "FOREIGN", "CHECK", "COLUMN"};
    bool columns = i + 1 < e && IsWord(m_t[i], "ADD");
    for (const char* w : kNotColumns) columns = columns && !IsWord(m_t[i + 1], w);
    if (!columns) return Process(b, e, out, 0);
    for (size_t k = b; k < e; ++k)
      if (m_t[k].kind == Tok::Marker) return Fail("A table definition takes no parameters.");
    const bool sqlite = m_d.backend == Backend::SQLite;
    std::string identity;
    bool first = true;
    for (auto [cb, ce] : SplitCommas(m_t, i + 1, e)) {
      if (cb == ce) return Fail("Incorrect syntax near ','.");
      if (first || sqlite) {
        if (!first) {
          out.push_back(RawTok(";", false));
          batch = true;
        }
        out.push_back(RawTok("ALTER TABLE", first ? m_t[b].space : true));
        for (size_t k = nameBegin; k < i; ++k) out.push_back(m_t[k]);
      } else {
        out.push_back(RawTok(",", false));
      }
      out.push_back(RawTok("ADD COLUMN", true));
      Toks el;
      if (!Column(cb, ce, el, identity, needsCollation)) return false;
      el.front().space = true;
      for (Tok& t : el) out.push_back(std::move(t));
      first = false;
    }
    return true;
  }

  // BEGIN TRAN[SACTION], COMMIT and ROLLBACK [TRAN[SACTION]] in [b, e):
  // the embedded database takes its write lock when the transaction begins
  // (a transaction that read first could not write once another connection
  // had). False when the statement is no such statement.
  bool Transaction(size_t b, size_t e, Toks& out) const {
    const size_t n = e - b;
    auto tran = [&](size_t k) {
      return IsWord(m_t[k], "TRAN") || IsWord(m_t[k], "TRANSACTION") || IsWord(m_t[k], "WORK");
    };
    if (n == 2 && IsWord(m_t[b], "BEGIN") && (IsWord(m_t[b + 1], "TRAN") || IsWord(m_t[b + 1], "TRANSACTION"))) {
      out.push_back(
          RawTok(m_d.backend == Backend::SQLite ? "BEGIN IMMEDIATE TRANSACTION" : "BEGIN TRANSACTION", m_t[b].space));
      return true;
    }
    if ((n == 1 || (n == 2 && tran(b + 1))) && (IsWord(m_t[b], "COMMIT") || IsWord(m_t[b], "ROLLBACK"))) {
      out.push_back(RawTok(AsciiUpper(m_t[b].text), m_t[b].space));
      return true;
    }
    return false;
  }

  std::string MapType(const std::string& type, const std::string& args) const {
    const bool sqlite = m_d.backend == Backend::SQLite;
    const std::string width = args.empty() ? std::string() : "(" + args + ")";
    const bool max = AsciiLower(args) == "max";
    if (type == "nvarchar" || type == "varchar")
      return max || args.empty() ? (sqlite ? "TEXT" : "text") : (sqlite ? "VARCHAR" : "varchar") + width;
    if (type == "nchar" || type == "char") return (sqlite ? "CHAR" : "character") + width;
    if (type == "text" || type == "ntext") return sqlite ? "TEXT" : "text";
    if (type == "image" || type == "varbinary" || type == "binary") return sqlite ? "BLOB" : "bytea";
    if (type == "datetime" || type == "smalldatetime" || type == "datetime2") return sqlite ? "DATETIME" : "timestamp(3)";
    if (type == "tinyint" || type == "bit") return sqlite ? AsciiUpper(type) : "smallint";
    if (type == "int") return sqlite ? "INTEGER" : "integer";
    if (type == "float") return sqlite ? "FLOAT" : "double precision";
    return (sqlite ? AsciiUpper(type) : type) + width;
  }

  bool Fail(std::string message) {
    if (m_error.empty()) m_error = std::move(message);
    return false;
  }
  const std::string& error() const { return m_error; }

 private:
  const Toks& m_t;
  const Dialect& m_d;
  std::string m_error;
};

void FindTargets(const Toks& t, size_t b, size_t e, std::vector<MarkerTarget>& targets) {
  auto lone = [&](size_t pb, size_t pe) { return pe == pb + 1 && t[pb].kind == Tok::Marker; };
  if (b < e && IsWord(t[b], "INSERT")) {
    size_t i = b + 1;
    if (i < e && IsWord(t[i], "INTO")) ++i;
    const std::string table = TableName(t, i, e);
    if (i >= e || !IsPunct(t[i], "(")) return;
    const size_t cc = Matching(t, i, e);
    auto cols = SplitCommas(t, i + 1, cc);
    i = cc + 1;
    if (i + 1 >= e || !IsWord(t[i], "VALUES") || !IsPunct(t[i + 1], "(")) return;
    auto vals = SplitCommas(t, i + 2, Matching(t, i + 1, e));
    for (size_t k = 0; k < cols.size() && k < vals.size(); ++k)
      if (lone(vals[k].first, vals[k].second) && cols[k].second == cols[k].first + 1)
        targets[t[vals[k].first].marker - 1] = {table, AsciiLower(t[cols[k].first].text)};
  } else if (b < e && IsWord(t[b], "UPDATE")) {
    size_t i = b + 1;
    const std::string table = TableName(t, i, e);
    if (i >= e || !IsWord(t[i], "SET")) return;
    size_t end = i + 1, depth = 0;
    for (; end < e; ++end) {
      if (IsPunct(t[end], "(")) ++depth;
      if (IsPunct(t[end], ")") && depth > 0) --depth;
      if (depth == 0 && (IsWord(t[end], "WHERE") || IsWord(t[end], "FROM") || IsWord(t[end], "OUTPUT"))) break;
    }
    for (auto [ab, ae] : SplitCommas(t, i + 1, end))
      if (ae == ab + 3 && IsPunct(t[ab + 1], "=") && lone(ab + 2, ae))
        targets[t[ab + 2].marker - 1] = {table, AsciiLower(t[ab].text)};
  }
}

}  // namespace

const std::string& PgSessionSetup() {
  // The boundaries crossed, as DateDiff in datetime.h counts them: weeks
  // start on Sunday (1970-01-01 was a Thursday, so day + 4 counts weeks from
  // Sunday), days at midnight. The planner inlines it for plain arguments
  // (the plan is the one of the written-out expression, parallel scans
  // included).
  static const std::string text =
      std::string("CREATE OR REPLACE FUNCTION ") + kPgDateDiff + R"((unit text, a timestamp, b timestamp)
RETURNS integer LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
SELECT CAST(CASE unit
  WHEN 'year' THEN extract(year from b) - extract(year from a)
  WHEN 'quarter' THEN (extract(year from b) * 4 + floor((extract(month from b) - 1) / 3))
    - (extract(year from a) * 4 + floor((extract(month from a) - 1) / 3))
  WHEN 'month' THEN (extract(year from b) * 12 + extract(month from b)) - (extract(year from a) * 12 + extract(month from a))
  WHEN 'week' THEN floor((floor(extract(epoch from b) / 86400) + 4) / 7) - floor((floor(extract(epoch from a) / 86400) + 4) / 7)
  WHEN 'day' THEN floor(extract(epoch from b) / 86400) - floor(extract(epoch from a) / 86400)
  WHEN 'hour' THEN floor(extract(epoch from b) / 3600) - floor(extract(epoch from a) / 3600)
  WHEN 'minute' THEN floor(extract(epoch from b) / 60) - floor(extract(epoch from a) / 60)
  WHEN 'second' THEN floor(extract(epoch from b)) - floor(extract(epoch from a))
  WHEN 'millisecond' THEN floor(extract(epoch from b) * 1000) - floor(extract(epoch from a) * 1000)
END AS integer)
$$)";
  return text;
}

Translation Translate(std::string_view source, const Dialect& dialect) {
  Translation tr;
  Toks toks;
  if (!Tokenize(source, toks, tr.error)) return tr;
  for (const Tok& t : toks)
    if (t.kind == Tok::Marker) ++tr.markers;
  tr.targets.resize(tr.markers);

  // Statements of the batch, at top-level semicolons.
  std::vector<std::pair<size_t, size_t>> statements;
  size_t depth = 0, start = 0;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (IsPunct(toks[i], "(")) ++depth;
    if (IsPunct(toks[i], ")") && depth > 0) --depth;
    if (depth == 0 && IsPunct(toks[i], ";")) {
      statements.emplace_back(start, i);
      start = i + 1;
    }
  }
  statements.emplace_back(start, toks.size());
  size_t nonEmpty = 0;
  for (auto [b, e] : statements) nonEmpty += b < e ? 1 : 0;
  tr.batch = nonEmpty > 1;

  Rewriter rw(toks, dialect);
  Toks out;
  bool needsCollation = false;
  for (size_t s = 0; s < statements.size(); ++s) {
    const auto [b, e] = statements[s];
    if (b < e && (IsWord(toks[b], "CREATE") || IsWord(toks[b], "ALTER") || IsWord(toks[b], "DROP")))
      tr.schemaChange = true;
    FindTargets(toks, b, e, tr.targets);
    bool ok = true;
    if (b + 2 < e && IsWord(toks[b], "CREATE") && IsWord(toks[b + 1], "DATABASE")) {
      const Tok& name = toks[b + 2];
      if (name.kind != Tok::Word && name.kind != Tok::Ident) {
        tr.error = "Incorrect syntax near 'DATABASE'.";
        return tr;
      }
      tr.createDatabase = name.text;
      if (dialect.backend == Backend::PostgreSQL) {
        Tok quoted{Tok::Ident, AsciiLower(name.text), true, 0};
        out.push_back(toks[b]);
        out.push_back(toks[b + 1]);
        out.push_back(std::move(quoted));
      }
    } else if (b + 2 < e && IsWord(toks[b], "DROP") && IsWord(toks[b + 1], "DATABASE")) {
      const Tok& name = toks[b + 2];
      if (name.kind != Tok::Word && name.kind != Tok::Ident) {
        tr.error = "Incorrect syntax near 'DATABASE'.";
        return tr;
      }
      tr.dropDatabase = name.text;
      if (dialect.backend == Backend::PostgreSQL) {
        out.push_back(toks[b]);
        out.push_back(toks[b + 1]);
        out.push_back(Tok{Tok::Ident, AsciiLower(name.text), true, 0});
        for (size_t i = b + 3; i < e; ++i) out.push_back(toks[i]);
      }
    } else if (b + 1 < e && IsWord(toks[b], "CREATE") && IsWord(toks[b + 1], "TABLE")) {
      ok = rw.CreateTable(b, e, out, needsCollation);
    } else if (b + 1 < e && IsWord(toks[b], "ALTER") && IsWord(toks[b + 1], "TABLE")) {
      ok = rw.AlterTable(b, e, out, needsCollation, tr.batch);
    } else if (b < e && rw.Transaction(b, e, out)) {
    } else {
      ok = rw.Process(b, e, out, 0);
    }
    if (!ok) {
      tr.error = rw.error();
      return tr;
    }
    if (s + 1 < statements.size()) out.push_back(toks[e]);
  }
  if (!tr.createDatabase.empty() && tr.batch) {
    tr.error = "CREATE DATABASE statement not allowed within multi-statement transaction.";
    return tr;
  }
  if (!tr.dropDatabase.empty() && tr.batch) {
    tr.error = "DROP DATABASE statement cannot be used inside a user transaction.";
    return tr;
  }
  tr.sql = Render(out);
  if (needsCollation) {
    tr.sql = std::string(kPgCreateCollation) + "; " + tr.sql;
    tr.batch = true;
  }
  return tr;
}

}  // namespace plat::sqldb
