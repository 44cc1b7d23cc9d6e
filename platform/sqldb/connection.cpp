#include <cstdlib>
#include <filesystem>
#include <unordered_map>

#include "platform/host/host.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/sqldb/backends.h"
#include "platform/sqldb/datetime.h"
#include "platform/sqldb/translate.h"
#include "platform/text.h"
#include "platform/timers/clock.h"

namespace plat::sqldb {

namespace {

// Translations kept per connection; the quarantine manager uses a few dozen
// fixed statements, so the cache is emptied when it grows past this.
constexpr size_t kMaxCachedTranslations = 256;
constexpr size_t kMaxCatalogChars = 128;
// A computer name's capacity with its terminator.
constexpr size_t kMaxComputerNameChars = 256;

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

bool IsCatalogName(std::string_view s) {
  if (s.empty() || s.size() > kMaxCatalogChars) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
          c == '-'))
      return false;
  return true;
}

// Cuts a UTF-8 text after `width` characters (a byte that starts no valid
// sequence counts as one).
void CutToWidth(std::string& s, size_t width) {
  size_t chars = 0, i = 0;
  while (i < s.size()) {
    if (chars == width) {
      s.resize(i);
      return;
    }
    const size_t n = Utf8SequenceAt(s, i, nullptr);
    i += n == 0 ? 1 : n;
    ++chars;
  }
}

}  // namespace

std::string LocalInstanceServer(std::string_view address) {
  const size_t slash = address.find('\\');
  const std::string server = Trim(address.substr(0, slash));
  const std::string_view instance =
      slash == std::string_view::npos ? std::string_view(kDefaultInstanceName) : address.substr(slash + 1);
  std::string computer;
  const bool local = IEquals(server, "(local)") || server == "." || IEquals(server, "localhost") ||
                     (!server.empty() && host::GetComputerName(computer, kMaxComputerNameChars) == ERROR_SUCCESS &&
                      IEquals(server, computer));
  if (!local || instance.empty() || instance.find('\\') != std::string_view::npos) return std::string();
  reg::Key key;
  std::string uri;
  if (reg::Key::Open(reg::Hive::LocalMachine, kInstanceServersKey, key) != ERROR_SUCCESS ||
      key.GetString(instance, uri) != ERROR_SUCCESS)
    return std::string();
  return StartsWithNoCase(uri, "postgresql://") || StartsWithNoCase(uri, "postgres://") ? uri : std::string();
}

bool ParseConnectionString(std::string_view text, DataSource& out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::unordered_map<std::string, std::string> values;
  size_t i = 0;
  while (i < text.size()) {
    const size_t eq = text.find('=', i);
    const size_t semi = text.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      if (!Trim(text.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i)).empty())
        return fail("A connection string entry has no '='.");
      if (semi == std::string_view::npos) break;
      i = semi + 1;
      continue;
    }
    const std::string key = AsciiLower(Trim(text.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    std::string value;
    if (j < text.size() && (text[j] == '\'' || text[j] == '"')) {
      const char q = text[j++];
      if (!ReadQuoted(text, j, q, value)) return fail("A quoted connection string value is not closed.");
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      if (j < text.size() && text[j] != ';') return fail("Text follows a quoted connection string value.");
    } else {
      const size_t end = text.find(';', j);
      value = Trim(text.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j));
      j = end == std::string_view::npos ? text.size() : end;
    }
    values[key] = std::move(value);
    i = j < text.size() ? j + 1 : j;
  }
  auto get = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      auto it = values.find(k);
      if (it != values.end()) return it->second;
    }
    return std::string();
  };
  DataSource ds;
  const std::string source = get({"data source", "server", "address", "addr"});
  ds.catalog = AsciiLower(get({"initial catalog", "database"}));
  ds.user = get({"user id", "uid", "user"});
  ds.password = get({"password", "pwd"});
  if (!ds.catalog.empty() && !IsCatalogName(ds.catalog)) return fail("The Initial Catalog is not a plain name.");
  std::string instanceServer;
  if (StartsWithNoCase(source, "postgresql://") || StartsWithNoCase(source, "postgres://")) {
    ds.backend = Backend::PostgreSQL;
    ds.uri = source;
  } else if (!(instanceServer = LocalInstanceServer(source)).empty()) {
    ds.backend = Backend::PostgreSQL;
    ds.uri = std::move(instanceServer);
  } else {
    ds.backend = Backend::SQLite;
    if (!source.empty() && source[0] == '/') {
      ds.folder = std::filesystem::path(source).lexically_normal().string();
    } else if (source.size() >= 3 && source[1] == ':' && (source[2] == '\\' || source[2] == '/')) {
      ds.folder = MapPath(source).string();
    } else {
      ds.folder = DefaultFolder();
    }
  }
  out = std::move(ds);
  return true;
}

bool ReadQuoted(std::string_view text, size_t& pos, char quote, std::string& out) {
  while (pos < text.size()) {
    if (text[pos] == quote) {
      if (pos + 1 < text.size() && text[pos + 1] == quote) {
        out += quote;
        pos += 2;
        continue;
      }
      ++pos;
      return true;
    }
    out += text[pos++];
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view text, char quote) {
  out += quote;
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
}

ColumnInfo ColumnFromType(std::string_view type, size_t length) {
  const std::string t = AsciiLower(Trim(type));
  ColumnInfo c;
  if (t.rfind("timestamp", 0) == 0 || t.rfind("datetime", 0) == 0 || t == "smalldatetime") {
    c.kind = ColumnInfo::Kind::DateTime;
  } else if (t.rfind("varchar", 0) == 0 || t.rfind("nvarchar", 0) == 0 || t.rfind("char", 0) == 0 ||
             t.rfind("nchar", 0) == 0 || t.rfind("character", 0) == 0) {
    c.kind = ColumnInfo::Kind::Text;
    c.width = length;
    const size_t open = t.find('(');
    if (c.width == 0 && open != std::string::npos) c.width = std::strtoul(t.c_str() + open + 1, nullptr, 10);
  } else if (t == "text" || t == "ntext") {
    c.kind = ColumnInfo::Kind::Text;
  }
  return c;
}

std::string DefaultFolder() { return (MachineRoot() / "sqldb").string(); }

struct Connection::Cache {
  Dialect dialect;
  std::unordered_map<std::string, Translation> translations;
  std::unordered_map<std::string, TableInfo> tables;  // by table name in lower case

  const Translation& Get(std::string_view statement) {
    std::string key(statement);
    auto it = translations.find(key);
    if (it != translations.end()) return it->second;
    if (translations.size() >= kMaxCachedTranslations) translations.clear();
    return translations.emplace(std::move(key), Translate(statement, dialect)).first->second;
  }
};

Connection::Connection() : m_cache(std::make_unique<Cache>()) {}
Connection::~Connection() = default;

void Connection::SetDialect(Backend backend, bool icu) {
  m_cache->dialect = Dialect{backend, icu};
  m_cache->translations.clear();
}

void Connection::AddError(std::string description, int32_t number, std::string sqlState, int32_t nativeError) {
  m_errors.push_back(Error{std::move(description), number, SourceName(), std::move(sqlState), nativeError});
}

bool Connection::Execute(std::string_view statement, const std::vector<Value>& params, Result& out,
                         uint32_t timeoutMs) {
  m_errors.clear();
  out.Clear();
  const uint64_t deadline = timeoutMs == 0 ? kNoDeadline : DeadlineAfter(timeoutMs);
  const Translation& t = m_cache->Get(statement);
  if (!t.error.empty()) {
    AddError(t.error, kErrorInCommand, "42000");
    return false;
  }
  if (t.markers != params.size()) {
    AddError("The statement has " + std::to_string(t.markers) + " parameter markers but " +
                 std::to_string(params.size()) + " values were bound.",
             kErrorInCommand, "07002");
    return false;
  }
  bool adjust = false;
  for (size_t i = 0; i < t.markers; ++i)
    adjust = adjust || (!t.targets[i].table.empty() && params[i].kind() == Value::Kind::Text);
  bool ok;
  if (adjust) {
    std::vector<Value> bound = params;
    ok = ApplyTargets(t, bound, deadline) && Run(t, bound, out, deadline);
  } else {
    ok = Run(t, params, out, deadline);
  }
  if (t.schemaChange) m_cache->tables.clear();
  return ok;
}

bool Connection::ApplyTargets(const Translation& t, std::vector<Value>& params, uint64_t deadline) {
  for (size_t i = 0; i < t.markers; ++i) {
    const MarkerTarget& target = t.targets[i];
    if (target.table.empty() || params[i].kind() != Value::Kind::Text) continue;
    auto it = m_cache->tables.find(target.table);
    if (it == m_cache->tables.end()) {
      TableInfo info;
      // An unknown table is not remembered: it may be created later.
      if (!LoadTable(target.table, info, deadline)) continue;
      it = m_cache->tables.emplace(target.table, std::move(info)).first;
    }
    auto col = it->second.find(target.column);
    if (col == it->second.end()) continue;
    if (col->second.kind == ColumnInfo::Kind::Text && col->second.width > 0) {
      CutToWidth(params[i].MutableText(), col->second.width);
    } else if (col->second.kind == ColumnInfo::Kind::DateTime) {
      auto canonical = CanonicalDateTime(params[i].AsText());
      if (!canonical) {
        AddError("Conversion failed when converting date and/or time from character string.", kErrorInCommand,
                 "22007");
        return false;
      }
      params[i].MutableText() = std::move(*canonical);
    }
  }
  return true;
}

std::unique_ptr<Connection> Open(const DataSource& source, uint32_t timeoutMs, std::vector<Error>& errors) {
  errors.clear();
  return source.backend == Backend::PostgreSQL ? OpenPostgres(source, timeoutMs, errors)
                                               : OpenSqlite(source, timeoutMs, errors);
}

}  // namespace plat::sqldb
