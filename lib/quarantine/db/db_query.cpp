#include "lib/quarantine/db/db_query.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/trace/trace.h"
#include "platform/text.h"
#include "platform/timers/clock.h"

namespace vlt {

namespace {

using plat::sqldb::Value;

std::atomic<bool> g_traceQueries{false};

constexpr size_t kFieldErrorChars = 500;
constexpr const char* kAllExtracted = "All columns in current row have been extracted.\n";
constexpr const char* kNoProvider = "Data Provider doesn't specified";
// Texts of the conversion failures, as the platform reports them.
constexpr const char* kTypeMismatch = "Type mismatch.";
constexpr const char* kOverflow = "Overflow.";

[[noreturn]] void Throw(const std::string& text) { throw CDBExceptionList(CDBException::Record(text)); }

std::string TextOf(const Value& v, bool& ok) {
  ok = true;
  switch (v.kind()) {
    case Value::Kind::Null: return std::string();
    case Value::Kind::Int: return std::to_string(v.AsInt());
    case Value::Kind::Double: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.15g", v.AsDouble());
      return buf;
    }
    case Value::Kind::Bool: return v.AsBool() ? "1" : "0";
    case Value::Kind::Text: return v.AsText();
    case Value::Kind::Bytes: break;
  }
  ok = false;
  return std::string();
}

// A value as a 32-bit integer; the error text on failure.
const char* ToInt32(const Value& v, int32_t& out) {
  double d = 0;
  switch (v.kind()) {
    case Value::Kind::Null: out = 0; return nullptr;
    case Value::Kind::Bool: out = v.AsBool() ? 1 : 0; return nullptr;
    case Value::Kind::Int:
      if (v.AsInt() < INT32_MIN || v.AsInt() > INT32_MAX) return kOverflow;
      out = static_cast<int32_t>(v.AsInt());
      return nullptr;
    case Value::Kind::Double: d = v.AsDouble(); break;
    case Value::Kind::Text: {
      const std::string& s = v.AsText();
      const char* p = s.c_str();
      while (*p == ' ') ++p;
      char* end = nullptr;
      errno = 0;
      d = std::strtod(p, &end);
      while (end != nullptr && *end == ' ') ++end;
      if (end == p || end == nullptr || *end != '\0' || *p == '\0') return kTypeMismatch;
      if (errno == ERANGE) return kOverflow;
      break;
    }
    case Value::Kind::Bytes: return kTypeMismatch;
  }
  d = std::nearbyint(d);  // to the nearest, halves to even
  if (!(d >= INT32_MIN && d <= INT32_MAX)) return kOverflow;
  out = static_cast<int32_t>(d);
  return nullptr;
}

}  // namespace

CDBQuery::CDBQuery(const char* provider) {
  FLockGuard guard(&PoolRegistry::Lock());
  std::string name = provider != nullptr && *provider != '\0' ? provider : PoolRegistry::DefaultProvider();
  if (!name.empty() && PoolRegistry::Find(name)) m_provider = std::move(name);
}

CDBQuery::~CDBQuery() { UnlockDBRes(true); }

void CDBQuery::SetTraceQueries(bool on) { g_traceQueries.store(on); }

void CDBQuery::LockDBRes(bool hold) {
  NVTRACE("", TRACE_INFO, 0, "CDBQuery::LockDBRes().\n");
  if (m_slot != nullptr) return;
  if (m_provider.empty()) Throw(kNoProvider);
  {
    FLockGuard guard(&PoolRegistry::Lock());
    m_pool = PoolRegistry::Find(m_provider);
    if (!m_pool) Throw(kNoProvider);
    try {
      m_slot = m_pool->LendConnection(&m_connection);
    } catch (const CDBExceptionList&) {
      m_pool.reset();
      throw;
    }
  }
  m_hold = hold;
  m_slot->lock.Lock();
}

void CDBQuery::UnlockDBRes(bool force) {
  if (m_slot != nullptr && (force || !m_hold)) {
    if (m_inTransaction) {
      m_inTransaction = false;
      RunControl("ROLLBACK TRANSACTION");
    }
    m_parameters.clear();
    m_executed = false;
    m_result.Clear();
    m_columnCount = 0;
    ConnectionSlot* slot = m_slot;
    {
      FLockGuard guard(&PoolRegistry::Lock());
      m_pool->ReturnConnection(slot, m_connection.get());
    }
    m_slot = nullptr;
    m_connection.reset();
    slot->lock.Unlock();
    // The pool may go with its last query; only now that the slot's lock
    // is left.
    m_pool.reset();
    m_statement.clear();
    m_hold = false;
  }
  m_atEnd = true;
}

CDBQuery& CDBQuery::SetQuery(const std::string& text) {
  if (m_executed) {
    m_parameters.clear();
    m_executed = false;
  }
  m_statement = text;
  return *this;
}

void CDBQuery::Append(const char* name, ParamType type, Value value) {
  LockDBRes(false);
  if (m_executed) {
    m_parameters.clear();
    m_executed = false;
  }
  m_parameters.push_back(Parameter{name != nullptr ? name : "", type, std::move(value)});
}

void CDBQuery::AddParameter(const char* name, const char* text, bool unicode, bool isLong) {
  const ParamType type = unicode ? (isLong ? adLongVarWChar : adVarWChar) : (isLong ? adLongVarChar : adVarChar);
  Append(name, type, text != nullptr ? Value::Text(text) : Value());
}

void CDBQuery::AddParameter(const char* name, const std::string& text, bool unicode, bool isLong) {
  const ParamType type = unicode ? (isLong ? adLongVarWChar : adVarWChar) : (isLong ? adLongVarChar : adVarChar);
  Append(name, type, Value::Text(text));
}

void CDBQuery::AddParameter(const char* name, const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  Append(name, adLongVarBinary, Value::Bytes(p != nullptr ? std::vector<uint8_t>(p, p + count) : std::vector<uint8_t>()));
}

void CDBQuery::AddParameter(const char* name, double value) { Append(name, adDouble, Value::Double(value)); }

void CDBQuery::AddParameter(const char* name, int32_t value) { Append(name, adInteger, Value::Int(value)); }

void CDBQuery::Change(size_t position, ParamType type, Value value, const char* tag) {
  if (position >= m_parameters.size())
    ThrowFieldError(tag, "Item cannot be found in the collection corresponding to the requested name or ordinal.");
  m_parameters[position].type = type;
  m_parameters[position].value = std::move(value);
}

void CDBQuery::ChangeParameter(size_t position, int32_t value) {
  Change(position, adInteger, Value::Int(value), "ChangeParameter, long");
}

void CDBQuery::ChangeParameter(size_t position, double value) {
  Change(position, adDouble, Value::Double(value), "ChangeParameter, double");
}

void CDBQuery::ChangeParameter(size_t position, const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  Change(position, adLongVarBinary, Value::Bytes(p != nullptr ? std::vector<uint8_t>(p, p + count) : std::vector<uint8_t>()),
         "ChangeParameter, void*");
}

void CDBQuery::ChangeParameter(size_t position, const char* text, bool unicode, bool isLong) {
  if (text == nullptr) ThrowFieldError("ChangeParameter, _bstr_t", "Invalid pointer");
  const ParamType type = unicode ? (isLong ? adLongVarWChar : adVarWChar) : (isLong ? adLongVarChar : adVarChar);
  Change(position, type, Value::Text(text), "ChangeParameter, _bstr_t");
}

void CDBQuery::Run(bool rows) {
  LockDBRes(false);
  if (g_traceQueries.load()) {
    const auto now = plat::WallNow();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    NVTRACE("", TRACE_INFO, 7, "<%02u:%02u:%02u.%03u> %s\n", static_cast<unsigned>(tm.tm_hour),
            static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec), static_cast<unsigned>(ms),
            m_statement.c_str());
  }
  m_cursor = 0;
  std::vector<Value> values;
  values.reserve(m_parameters.size());
  for (const Parameter& p : m_parameters) values.push_back(p.value);
  m_executed = true;
  m_recordsAffected = 0;
  if (!m_connection->Execute(m_statement, values, m_result, m_pool->CommandTimeoutMs())) {
    CDBExceptionList list = CollectConnectionErrors(m_connection.get());
    list.Add(CDBException::Record("Query: " + m_statement));
    UnlockDBRes(true);
    throw list;
  }
  m_recordsAffected = m_result.rowsAffected;
  if (!rows) {
    UnlockDBRes(false);
    return;
  }
  m_columnCount = static_cast<int32_t>(m_result.columns.size());
  m_row = 0;
  if (!m_result.rows.empty()) {
    m_atEnd = false;
  } else {
    UnlockDBRes(false);
  }
}

bool CDBQuery::RunControl(const char* statement) {
  plat::sqldb::Result none;
  return m_connection->Execute(statement, {}, none, m_pool->CommandTimeoutMs());
}

void CDBQuery::BeginTransaction() {
  if (m_inTransaction) return;
  LockDBRes(true);
  m_hold = true;
  if (!RunControl("BEGIN TRANSACTION")) {
    CDBExceptionList list = CollectConnectionErrors(m_connection.get());
    list.Add(CDBException::Record("Query: BEGIN TRANSACTION"));
    UnlockDBRes(true);
    throw list;
  }
  m_inTransaction = true;
}

void CDBQuery::CommitTransaction() {
  if (!m_inTransaction) return;
  if (!RunControl("COMMIT TRANSACTION")) {
    CDBExceptionList list = CollectConnectionErrors(m_connection.get());
    list.Add(CDBException::Record("Query: COMMIT TRANSACTION"));
    UnlockDBRes(true);  // rolls back what the failed commit left open
    throw list;
  }
  m_inTransaction = false;
  UnlockDBRes(true);
}

void CDBQuery::RollbackTransaction() noexcept { UnlockDBRes(true); }

void CDBQuery::Execute() { Run(true); }

void CDBQuery::ExecuteNoRecords() { Run(false); }

bool CDBQuery::MoveNext() {
  m_cursor = 0;
  if (!m_atEnd && ++m_row >= m_result.rows.size()) UnlockDBRes(false);
  return m_atEnd;
}

std::string CDBQuery::GetFieldName(int32_t index) const {
  if (index < 0 || index >= m_columnCount || static_cast<size_t>(index) >= m_result.columns.size())
    return kAllExtracted;
  return m_result.columns[static_cast<size_t>(index)];
}

void CDBQuery::ThrowFieldError(const char* tag, const char* comError) {
  char text[kFieldErrorChars + 1];
  std::snprintf(text, sizeof text, "%s %s %i", tag, GetFieldName(m_cursor).c_str(), m_cursor);
  CDBExceptionList list(CDBException::Record(text));
  if (comError != nullptr) list.Add(CDBException::Record(comError));
  UnlockDBRes(true);
  throw list;
}

const Value& CDBQuery::Field(const char* tag) {
  // No current row, or a read past the last column.
  if (m_atEnd || m_row >= m_result.rows.size())
    ThrowFieldError(tag, "Either BOF or EOF is True, or the current record has been deleted.");
  if (m_cursor < 0 || m_cursor >= m_columnCount)
    ThrowFieldError(tag, "Item cannot be found in the collection corresponding to the requested name or ordinal.");
  return m_result.rows[m_row][static_cast<size_t>(m_cursor)];
}

CDBQuery& CDBQuery::operator>>(Value& out) {
  out = Field("_variant_t");
  Advance();
  return *this;
}

CDBQuery& CDBQuery::operator>>(std::string& out) {
  bool ok = false;
  std::string text = TextOf(Field("_bstr_t"), ok);
  if (!ok) ThrowFieldError("_bstr_t", kTypeMismatch);
  out = std::move(text);
  Advance();
  return *this;
}

CDBQuery& CDBQuery::operator>>(const WideBuffer& out) {
  bool ok = false;
  const std::u16string text = plat::Utf8ToUtf16(TextOf(Field("wchar_t*"), ok));
  if (!ok) ThrowFieldError("wchar_t*", kTypeMismatch);
  if (text.size() + 1 > out.capacity) ThrowFieldError("wchar_t*, buffer overflow", nullptr);
  std::memcpy(out.data, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  Advance();
  return *this;
}

int32_t CDBQuery::ReadInt32(const char* tag) {
  int32_t v = 0;
  if (const char* error = ToInt32(Field(tag), v)) ThrowFieldError(tag, error);
  Advance();
  return v;
}

CDBQuery& CDBQuery::operator>>(long& out) {
  out = ReadInt32("long");
  return *this;
}

CDBQuery& CDBQuery::operator>>(int& out) {
  out = ReadInt32("int");
  return *this;
}

CDBQuery& CDBQuery::operator>>(unsigned int& out) {
  out = static_cast<unsigned int>(ReadInt32("unsigned int"));
  return *this;
}

CDBQuery& CDBQuery::operator>>(bool& out) {
  const Value& v = Field("bool");
  switch (v.kind()) {
    case Value::Kind::Null: out = false; break;
    case Value::Kind::Bool: out = v.AsBool(); break;
    case Value::Kind::Int: out = v.AsInt() != 0; break;
    case Value::Kind::Double: out = v.AsDouble() != 0; break;
    case Value::Kind::Text: {
      int32_t n = 0;
      if (plat::IEquals(v.AsText(), "true")) {
        out = true;
      } else if (plat::IEquals(v.AsText(), "false")) {
        out = false;
      } else if (ToInt32(v, n) == nullptr) {
        out = n != 0;
      } else {
        ThrowFieldError("bool", kTypeMismatch);
      }
      break;
    }
    case Value::Kind::Bytes: ThrowFieldError("bool", kTypeMismatch);
  }
  Advance();
  return *this;
}

CDBQuery& CDBQuery::operator>>(double& out) {
  const Value& v = Field("double");
  switch (v.kind()) {
    case Value::Kind::Null: out = 0.0; break;
    case Value::Kind::Bool: out = v.AsBool() ? 1.0 : 0.0; break;
    case Value::Kind::Int: out = static_cast<double>(v.AsInt()); break;
    case Value::Kind::Double: out = v.AsDouble(); break;
    case Value::Kind::Text: {
      char* end = nullptr;
      const double d = std::strtod(v.AsText().c_str(), &end);
      if (v.AsText().empty() || end == nullptr || *end != '\0') ThrowFieldError("double", kTypeMismatch);
      out = d;
      break;
    }
    case Value::Kind::Bytes: ThrowFieldError("double", kTypeMismatch);
  }
  Advance();
  return *this;
}

CDBQuery& CDBQuery::operator>>(const ByteBuffer& out) {
  const Value& v = Field("void*");
  size_t n = 0;
  if (v.kind() == Value::Kind::Bytes) {
    n = v.AsBytes().size();
    if (n > out.capacity) ThrowFieldError("void*, buffer overflow", nullptr);
    if (n > 0) std::memcpy(out.data, v.AsBytes().data(), n);
  } else if (!v.IsNull()) {
    ThrowFieldError("void*", kTypeMismatch);
  }
  if (out.size != nullptr) *out.size = n;  // a NULL reads as no bytes
  Advance();
  return *this;
}

std::shared_ptr<plat::sqldb::Connection> CDBQuery::GetConnection() {
  LockDBRes(true);
  return m_connection;
}

}  // namespace vlt
