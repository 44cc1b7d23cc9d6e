// The PostgreSQL back end through libpq: values sent apart from the text
// (text as "unknown" so the server infers the column's type, as SQL Server
// converted them), results read in text form, every wait for the server in
// short polls against the platform clock's deadline; a statement past its
// time-out is cancelled, and a connection whose server does not answer the
// cancel is given up.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sqldb/backends.h"
#include "platform/sqldb/datetime.h"
#include "platform/sqldb/translate.h"
#include "platform/text.h"
#include "platform/timers/clock.h"

namespace plat::sqldb {

namespace {

constexpr const char* kSource = "PostgreSQL";
constexpr uint32_t kPollSliceMs = 50;
// How long a cancelled statement may take to come back before the
// connection is given up.
constexpr uint32_t kCancelGraceMs = 5000;
constexpr const char* kLostText = "The connection to the database server was lost.";

// Type OIDs of the server's catalog.
constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
              kFloat4Oid = 700, kFloat8Oid = 701, kTimestampOid = 1114, kTimestamptzOid = 1184, kNumericOid = 1700;

std::string Chomp(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Value Convert(Oid type, const char* text, int length) {
  const std::string_view s(text, static_cast<size_t>(length));
  switch (type) {
    case kBoolOid: return Value::Bool(s == "t");
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: return Value::Int(std::strtoll(text, nullptr, 10));
    case kFloat4Oid:
    case kFloat8Oid: return Value::Double(std::strtod(text, nullptr));
    case kNumericOid: {
      char* end = nullptr;
      errno = 0;
      const long long v = std::strtoll(text, &end, 10);
      if (errno == 0 && end == text + length) return Value::Int(v);
      return Value::Double(std::strtod(text, nullptr));
    }
    case kByteaOid: {
      size_t n = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &n);
      std::vector<uint8_t> bytes(raw, raw + (raw ? n : 0));
      PQfreemem(raw);
      return Value::Bytes(std::move(bytes));
    }
    case kTimestampOid:
    case kTimestamptzOid: {
      std::string_view t = s;
      if (type == kTimestamptzOid && t.size() > 3 && (t[t.size() - 3] == '+' || t[t.size() - 3] == '-'))
        t.remove_suffix(3);  // the session runs in UTC
      auto canonical = CanonicalDateTime(t);
      return Value::Text(canonical ? *canonical : std::string(s));
    }
    default: return Value::Text(std::string(s));
  }
}

class PgConnection final : public Connection {
 public:
  PgConnection() = default;
  ~PgConnection() override {
    if (m_conn != nullptr) PQfinish(m_conn);
  }

  bool Start(const DataSource& source, uint32_t timeoutMs, std::vector<Error>& errors) {
    std::vector<const char*> keys, values;
    auto add = [&](const char* k, const std::string& v) {
      keys.push_back(k);
      values.push_back(v.c_str());
    };
    const std::string database = source.catalog.empty() ? "postgres" : source.catalog;
    const std::string timeout = std::to_string(timeoutMs == 0 ? 0 : std::max<uint32_t>(2, (timeoutMs + 999) / 1000));
    const std::string app = "velmoran", encoding = "UTF8", options = "-c TimeZone=UTC";
    add("dbname", source.uri);  // expanded: host, port and options of the URI
    if (!source.user.empty()) add("user", source.user);
    if (!source.password.empty()) add("password", source.password);
    add("dbname", database);
    add("connect_timeout", timeout);
    add("application_name", app);
    add("client_encoding", encoding);
    add("options", options);
    keys.push_back(nullptr);
    values.push_back(nullptr);
    m_conn = PQconnectdbParams(keys.data(), values.data(), 1);
    if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
      errors.push_back(Error{Chomp(m_conn ? PQerrorMessage(m_conn) : "out of memory"), kErrorFailed, kSource,
                             "08001", 0});
      return false;
    }
    PQsetNoticeReceiver(m_conn, &PgConnection::Notice, this);
    const uint64_t deadline = timeoutMs == 0 ? kNoDeadline : DeadlineAfter(timeoutMs);
    Result r;
    if (!Roundtrip(PgSessionSetup(), {}, r, deadline, errors)) return false;
    std::vector<Error> probe;
    const bool icu =
        Roundtrip("SELECT 1 FROM pg_collation WHERE collname = 'und-x-icu'", {}, r, deadline, probe) && !r.rows.empty();
    SetDialect(Backend::PostgreSQL, icu);
    return true;
  }

  bool IsAlive() override {
    if (m_broken || m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) return false;
    // A server that ended the session has sent its last words and closed
    // the socket: read them now rather than fail the next statement.
    pollfd p{PQsocket(m_conn), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      if (PQconsumeInput(m_conn) == 0 || PQstatus(m_conn) != CONNECTION_OK) m_broken = true;
      while (PGnotify* n = PQnotifies(m_conn)) PQfreemem(n);
    }
    return !m_broken;
  }
  Backend GetBackend() const override { return Backend::PostgreSQL; }
  int64_t SessionId() const override { return m_conn ? PQbackendPID(m_conn) : 0; }

 protected:
  const char* SourceName() const override { return kSource; }

  bool Run(const Translation& t, const std::vector<Value>& params, Result& out, uint64_t deadline) override {
    if (t.batch && !params.empty()) {
      AddError("A batch of statements cannot take parameters on this server.", kErrorInCommand, "42000");
      return false;
    }
    m_collect = true;
    const bool ok = Roundtrip(t.sql, params, out, deadline, m_errors);
    m_collect = false;
    return ok;
  }

  bool LoadTable(const std::string& table, TableInfo& info, uint64_t deadline) override {
    Result r;
    std::vector<Error> errors;
    if (!Roundtrip("SELECT column_name, data_type, character_maximum_length FROM information_schema.columns "
                   "WHERE table_schema = current_schema() AND lower(table_name) = $1",
                   {Value::Text(table)}, r, deadline, errors))
      return false;
    for (const auto& row : r.rows) {
      if (row.size() != 3 || row[0].kind() != Value::Kind::Text || row[1].kind() != Value::Kind::Text) continue;
      const size_t length = row[2].kind() == Value::Kind::Int ? static_cast<size_t>(row[2].AsInt()) : 0;
      info[AsciiLower(row[0].AsText())] = ColumnFromType(row[1].AsText(), length);
    }
    return !info.empty();
  }

 private:
  static void Notice(void* self, const PGresult* res) {
    auto* c = static_cast<PgConnection*>(self);
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (!c->m_collect || severity == nullptr || std::strcmp(severity, "WARNING") != 0) return;
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    c->m_errors.push_back(Error{Chomp(PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)), 0, kSource,
                                state ? state : "01000", 0});
  }

  void Lost(std::vector<Error>& errors) {
    m_broken = true;
    errors.push_back(Error{kLostText, kErrorFailed, kSource, "08006", 0});
  }

  // Sends one statement (or a batch without values) and reads every result.
  bool Roundtrip(const std::string& sql, const std::vector<Value>& params, Result& out, uint64_t deadline,
                 std::vector<Error>& errors) {
    if (m_broken || PQstatus(m_conn) != CONNECTION_OK) {
      Lost(errors);
      return false;
    }
    int sent;
    if (params.empty()) {
      sent = PQsendQuery(m_conn, sql.c_str());
    } else {
      std::vector<Oid> types(params.size(), 0);
      std::vector<std::string> texts(params.size());
      std::vector<const char*> values(params.size(), nullptr);
      std::vector<int> lengths(params.size(), 0), formats(params.size(), 0);
      for (size_t i = 0; i < params.size(); ++i) {
        const Value& v = params[i];
        switch (v.kind()) {
          case Value::Kind::Null: continue;
          case Value::Kind::Int:
            // 32-bit when it fits, as the callers' integers are; functions
            // and columns of int take it without a cast.
            types[i] = v.AsInt() >= INT32_MIN && v.AsInt() <= INT32_MAX ? kInt4Oid : kInt8Oid;
            texts[i] = std::to_string(v.AsInt());
            break;
          case Value::Kind::Double: {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.17g", v.AsDouble());
            types[i] = kFloat8Oid;
            texts[i] = buf;
            break;
          }
          case Value::Kind::Bool: types[i] = kBoolOid; texts[i] = v.AsBool() ? "t" : "f"; break;
          case Value::Kind::Text: values[i] = v.AsText().c_str(); continue;
          case Value::Kind::Bytes:
            types[i] = kByteaOid;
            values[i] = reinterpret_cast<const char*>(v.AsBytes().data());
            if (values[i] == nullptr) values[i] = "";
            lengths[i] = static_cast<int>(v.AsBytes().size());
            formats[i] = 1;
            continue;
        }
        values[i] = texts[i].c_str();
      }
      sent = PQsendQueryParams(m_conn, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                               lengths.data(), formats.data(), 0);
    }
    if (sent == 0) {
      if (PQstatus(m_conn) != CONNECTION_OK) {
        Lost(errors);
      } else {
        errors.push_back(Error{Chomp(PQerrorMessage(m_conn)), kErrorInCommand, kSource, "HY000", 0});
      }
      return false;
    }
    bool failed = false, cancelled = false;
    uint64_t giveUp = kNoDeadline;
    for (;;) {
      while (PQisBusy(m_conn)) {
        const uint64_t now = TickCount64();
        if (!cancelled && now >= deadline) {
          cancelled = true;
          giveUp = DeadlineAfter(kCancelGraceMs);
          if (PGcancel* c = PQgetCancel(m_conn)) {
            char buf[256];
            PQcancel(c, buf, sizeof buf);
            PQfreeCancel(c);
          }
        }
        if (cancelled && now >= giveUp) {
          errors.push_back(Error{kTimeoutText, kErrorTimeout, kSource, "HYT00", 0});
          m_broken = true;
          return false;
        }
        pollfd p{PQsocket(m_conn), POLLIN, 0};
        const uint32_t left = RemainingMs(cancelled ? giveUp : deadline);
        ::poll(&p, 1, static_cast<int>(std::min(left == 0 ? 1u : left, kPollSliceMs)));
        if (PQconsumeInput(m_conn) == 0) {
          Lost(errors);
          return false;
        }
      }
      PGresult* res = PQgetResult(m_conn);
      if (res == nullptr) break;
      switch (PQresultStatus(res)) {
        case PGRES_TUPLES_OK: {
          out.Clear();
          const int cols = PQnfields(res), rows = PQntuples(res);
          for (int c = 0; c < cols; ++c) out.columns.emplace_back(PQfname(res, c));
          out.rows.reserve(static_cast<size_t>(rows));
          for (int r = 0; r < rows; ++r) {
            std::vector<Value> row;
            row.reserve(static_cast<size_t>(cols));
            for (int c = 0; c < cols; ++c) {
              if (PQgetisnull(res, r, c)) {
                row.emplace_back();
              } else {
                row.push_back(Convert(PQftype(res, c), PQgetvalue(res, r, c), PQgetlength(res, r, c)));
              }
            }
            out.rows.push_back(std::move(row));
          }
          break;
        }
        case PGRES_COMMAND_OK:
          out.rowsAffected = std::strtoull(PQcmdTuples(res), nullptr, 10);
          break;
        case PGRES_EMPTY_QUERY: break;
        default: {
          failed = true;
          const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
          if (cancelled && state != nullptr && std::strcmp(state, "57014") == 0) {
            errors.push_back(Error{kTimeoutText, kErrorTimeout, kSource, "HYT00", 0});
          } else {
            const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
            errors.push_back(Error{Chomp(primary ? primary : PQresultErrorMessage(res)), kErrorInCommand, kSource,
                                   state ? state : "HY000", 0});
          }
          break;
        }
      }
      PQclear(res);
    }
    if (PQstatus(m_conn) != CONNECTION_OK) {
      Lost(errors);
      return false;
    }
    return !failed;
  }

  PGconn* m_conn = nullptr;
  bool m_broken = false;
  bool m_collect = false;
};

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const DataSource& source, uint32_t timeoutMs, std::vector<Error>& errors) {
  auto c = std::make_unique<PgConnection>();
  if (!c->Start(source, timeoutMs, errors)) return nullptr;
  return c;
}

}  // namespace plat::sqldb
