#include "lib/quarantine/database/vlt_database.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "foundation/passwords/stored_password.h"
#include "foundation/trace/trace.h"
#include "lib/quarantine/common/service_keys.h"
#include "lib/quarantine/events/process_events.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/timers/clock.h"

namespace vlt {

const std::array<ColumnDefinition, 25> kMessagesColumns = {{
    {"QuarantineId", "bigint IDENTITY (1, 1) NOT NULL"},
    {"TypeId", "int NOT NULL"},
    {"ObjectId", "nvarchar(512) COLLATE Latin1_General_CI_AS NULL"},
    {"ServerAddress", "nvarchar(256) COLLATE Latin1_General_CI_AS NULL"},
    {"SenderHostName", "varchar(256) COLLATE Latin1_General_CI_AS NULL"},
    {"SenderHostIp", "varchar(46) COLLATE Latin1_General_CI_AS NULL"},
    {"Sender", "varchar(1000) COLLATE Latin1_General_CI_AS NOT NULL"},
    {"Recipients", "text COLLATE Latin1_General_CI_AS NOT NULL"},
    {"ForwardRecipients",
     "text COLLATE Latin1_General_CI_AS NULL CONSTRAINT DF_Messages_ForwardRecipients DEFAULT('')"},
    {"Subject", "nvarchar(1024) COLLATE Latin1_General_CI_AS NULL"},
    {"SubmitTime", "datetime NOT NULL"},
    {"Reason", "int NOT NULL"},
    {"ReasonDetails", "TEXT COLLATE Latin1_General_CI_AS NULL"},
    {"MessageSize", "bigint NOT NULL"},
    {"StoragePath", "nvarchar(260) COLLATE Latin1_General_CI_AS NULL"},
    {"AgentMetaData", "image NULL"},
    {"ProcessAction", "tinyint NULL"},
    {"ProcessState", "tinyint NULL"},
    {"ReprocessAttemptNumber", "tinyint NOT NULL CONSTRAINT DF_Messages_AttemptNumber DEFAULT(0)"},
    {"MailBoxName", "nvarchar(256) COLLATE Latin1_General_CI_AS NULL"},
    {"ParentFolder", "nvarchar(512) COLLATE Latin1_General_CI_AS NULL"},
    {"SsSampleId", "nvarchar(512) COLLATE Latin1_General_CI_AS NULL"},
    {"SsState", "tinyint NOT NULL CONSTRAINT DF_Messages_SsState DEFAULT(0)"},
    {"SsAttemptNumber", "tinyint NOT NULL CONSTRAINT DF_Messages_SsSubmitAttemptNumber DEFAULT(0)"},
    {"CommitToken", "varchar(64) NULL"},
}};

namespace {

// The statements, in the quarantine database's dialect.
constexpr const char* kInsertMail =
    "insert into Messages( ObjectId, TypeId, ServerAddress, SenderHostName, SenderHostIp, Sender, Recipients, "
    "Subject, SubmitTime, Reason, ReasonDetails, MessageSize, StoragePath, AgentMetaData, ProcessAction, "
    "ProcessState, CommitToken ) values(?,?,?,?,?, ?,?,?,?,?, ?,?,?,?, ?,?,?)";
constexpr const char* kInsertAttachment =
    "insert into Messages\t\t(TypeId, ObjectId, ServerAddress, Reason ,ReasonDetails, MessageSize, StoragePath , "
    "Sender, Recipients, Subject, MailBoxName, ParentFolder, SubmitTime, AgentMetaData, ProcessAction, "
    "ProcessState, CommitToken) values(?,?,?,?,?,? ,?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kSelectByCommitToken = "SELECT QuarantineId FROM Messages WHERE CommitToken=?";
constexpr const char* kSelectStoragePaths = "SELECT QuarantineId, ISNULL(StoragePath,'') FROM Messages";
constexpr const char* kSelectIdentity = "select @@IDENTITY";
constexpr const char* kSelectContent =
    "SELECT ObjectId,TypeId,ServerAddress,SenderHostName, SenderHostIp, Sender, Recipients, ForwardRecipients, "
    "Subject, ReasonDetails, StoragePath, AgentMetaData, Reason, MessageSize FROM Messages WHERE QuarantineId=?";
constexpr const char* kSelectSize = "SELECT MessageSize from Messages WHERE QuarantineId=?";
constexpr const char* kSelectSizeReason = "SELECT MessageSize, Reason from Messages WHERE QuarantineId=?";
constexpr const char* kSelectPath = "SELECT ISNULL(StoragePath,' ') [StoragePath] from Messages WHERE QuarantineId=?";
constexpr const char* kUpdatePath = "UPDATE Messages SET StoragePath=? where QuarantineId=?";
constexpr const char* kUpdateResult =
    "UPDATE Messages SET ProcessState=?, Reason=?, ReprocessAttemptNumber=ReprocessAttemptNumber+? WHERE "
    "QuarantineId=?";
constexpr const char* kUpdateResultDetails =
    "UPDATE Messages SET ProcessState=?, Reason=?, ReprocessAttemptNumber=ReprocessAttemptNumber+?, "
    "ReasonDetails=? WHERE QuarantineId=?";
constexpr const char* kUpdateReason = "UPDATE Messages SET Reason=?, ReasonDetails=? WHERE QuarantineId=?";
constexpr const char* kUpdateState = "UPDATE Messages SET ProcessState=? WHERE QuarantineId=?";
constexpr const char* kUpdateSsState = "UPDATE Messages SET SsState=? WHERE QuarantineId=?";
// One statement: the count rises by one and, once past the maximum, the
// item is given up.
constexpr const char* kIncrementSubmitAttempt =
    "UPDATE Messages SET SsAttemptNumber=SsAttemptNumber+1, SsState=CASE WHEN SsAttemptNumber+1>? THEN 2 ELSE "
    "SsState END WHERE QuarantineId=?";
constexpr const char* kUpdateAction = "UPDATE Messages SET ProcessAction=?, ProcessState=0 WHERE QuarantineId=?";
constexpr const char* kSelectForDelete =
    "SELECT QuarantineId from Messages WHERE (ProcessAction=1 AND ProcessState=0) OR (ProcessAction=1 AND "
    "ProcessState=3) OR (ProcessAction=2 AND ProcessState=3) OR (ProcessAction=4 AND ProcessState=3)";
constexpr const char* kSelectForRelease =
    "SELECT QuarantineId from Messages WHERE (ProcessAction=? OR ProcessAction=?) AND ProcessState=0";
constexpr const char* kSelectForAction = "SELECT QuarantineId from Messages WHERE ProcessAction=? AND ProcessState=0";
// Marks one selected row in progress while it still meets its selection.
constexpr const char* kMarkForDelete =
    "UPDATE Messages SET ProcessState=? WHERE QuarantineId=? AND ((ProcessAction=1 AND ProcessState=0) OR "
    "(ProcessAction=1 AND ProcessState=3) OR (ProcessAction=2 AND ProcessState=3) OR (ProcessAction=4 AND "
    "ProcessState=3))";
constexpr const char* kMarkForRelease =
    "UPDATE Messages SET ProcessState=? WHERE QuarantineId=? AND (ProcessAction=? OR ProcessAction=?) AND "
    "ProcessState=0";
constexpr const char* kMarkForAction =
    "UPDATE Messages SET ProcessState=? WHERE QuarantineId=? AND ProcessAction=? AND ProcessState=0";
constexpr const char* kSelectForDeleteOnServer =
    "SELECT QuarantineId from Messages WHERE ((ProcessAction=1 AND ProcessState=0) OR (ProcessAction=1 AND "
    "ProcessState=3) OR (ProcessAction=2 AND ProcessState=3) OR (ProcessAction=4 AND ProcessState=3)) AND "
    "(LOWER(ServerAddress)=LOWER(?))";
constexpr const char* kSelectForReleaseOnServer =
    "SELECT QuarantineId from Messages WHERE ((ProcessAction=? OR ProcessAction=?) AND ProcessState=0) AND "
    "(LOWER(ServerAddress)=LOWER(?))";
constexpr const char* kSelectForActionOnServer =
    "SELECT QuarantineId from Messages WHERE (ProcessAction=? AND ProcessState=0) AND "
    "(LOWER(ServerAddress)=LOWER(?))";
constexpr const char* kSelectAutoProcess =
    "SELECT QuarantineId FROM Messages WHERE (ReprocessAttemptNumber<? AND Reason=? AND ? <= DATEDIFF(minute, "
    "SubmitTime, getutcdate()) AND ProcessState !=1)";
constexpr const char* kSelectAutoProcessOnServer =
    "SELECT QuarantineId FROM Messages WHERE (ReprocessAttemptNumber<? AND Reason=? AND ? <= DATEDIFF(minute, "
    "SubmitTime, getutcdate()) AND ProcessState !=1 AND (LOWER(ServerAddress)=LOWER(?)))";
// Rows of a deletion or a release (whatever its outcome), rows in progress
// and reprocessed rows waiting for the deleting pass are left out: marking
// them again would repeat a failed release every pass or deliver a
// released or reprocessed item twice.
constexpr const char* kSelectAutoRelease =
    "SELECT QuarantineId FROM Messages WHERE (ReprocessAttemptNumber=? AND ProcessAction !=1 AND ProcessAction !=3 "
    "AND ProcessAction !=4 AND NOT (ProcessAction=2 AND ProcessState=3) AND Reason=? AND ProcessState !=1)";
constexpr const char* kSelectAutoReleaseOnServer =
    "SELECT QuarantineId FROM Messages WHERE (ReprocessAttemptNumber=? AND ProcessAction !=1 AND ProcessAction !=3 "
    "AND ProcessAction !=4 AND NOT (ProcessAction=2 AND ProcessState=3) AND Reason=? AND ProcessState !=1 AND "
    "(LOWER(ServerAddress)=LOWER(?)))";
constexpr const char* kSelectAutoDelete =
    "SELECT QuarantineId FROM Messages WHERE (?< DATEDIFF(second, SubmitTime, getutcdate()) AND Reason=?)";
constexpr const char* kSelectAutoDeleteOnServer =
    "SELECT QuarantineId FROM Messages WHERE (?< DATEDIFF(second, SubmitTime, getutcdate()) AND Reason=? AND "
    "(LOWER(ServerAddress)=LOWER(?)))";
constexpr const char* kSelectSampleRule =
    "SELECT QuarantineId FROM Messages WHERE ( Reason=? AND SsState =0 AND ProcessState =0 AND ReasonDetails LIKE "
    "?)";
constexpr const char* kSelectSampleRetry =
    "SELECT QuarantineId FROM Messages WHERE (SsAttemptNumber<? AND Reason=? AND SsState =0 AND ProcessState =2 )";
constexpr const char* kSelectAttachmentIds = "SELECT AttachmentId from Attachments WHERE QuarantineId=?";
constexpr const char* kSelectAttachmentParams = "SELECT AttachmentSize, Reason from Attachments WHERE AttachmentId=?";
constexpr const char* kSelectAttachmentPath = "SELECT StoragePath from Attachments WHERE AttachmentId=?";
constexpr const char* kDeleteAttachment = "DELETE FROM Attachments WHERE  AttachmentId=?";
constexpr const char* kDeleteMail = "DELETE FROM Messages WHERE  QuarantineId=?";
constexpr const char* kSelectTotals =
    "select m.reason reason, \t\t\t\tISNULL(sum(m.messagesize),0) sumsize, \t\t\t\tcount(m.messagesize) sumcount "
    "\t\t\t\tfrom messages m \t\t\t\tgroup by m.reason \t\t\t\torder by m.reason";
constexpr const char* kProbe = "Select top 1 * from messages";
constexpr const char* kColumnsOfMessages = "SELECT * FROM Messages WHERE 1=0";
constexpr const char* kFillForwardRecipients =
    "UPDATE Messages SET ForwardRecipients = '' WHERE ForwardRecipients IS NULL";

using plat::sqldb::Value;

std::string IdText(int64_t id) { return std::to_string(id); }

int64_t ToInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return v.AsInt();
    case Value::Kind::Double: return static_cast<int64_t>(v.AsDouble());
    case Value::Kind::Bool: return v.AsBool() ? 1 : 0;
    case Value::Kind::Text: return std::strtoll(v.AsText().c_str(), nullptr, 10);
    default: return 0;
  }
}

void TraceFailure(const CDBException& e) {
  NVTRACE("", TRACE_ERROR, 3, "Database error %d: %s\n", static_cast<int>(e.GetNumber()), e.GetDescription().c_str());
}

// Appends the first column of every row as text.
void AppendIds(CDBQuery& q, std::vector<std::string>& ids) {
  while (!q.IsEOF()) {
    std::string id;
    q >> id;
    ids.push_back(std::move(id));
    q.MoveNext();
  }
}

// Runs `body`; a database failure is traced (and `failed` runs) and makes
// it false.
template <class Body, class Failed>
bool Guarded(Body body, Failed failed) {
  try {
    body();
    return true;
  } catch (const CDBException& e) {
    TraceFailure(e);
    failed();
    return false;
  }
}
template <class Body>
bool Guarded(Body body) {
  return Guarded(body, [] {});
}

// One statement without rows on a query of its own.
template <class Bind>
void RunStatement(const char* sql, Bind bind) {
  CDBQuery q;
  q.SetQuery(sql);
  bind(q);
  q.ExecuteNoRecords();
}

// One statement with rows; the query stands on its first row (a read
// without one fails).
template <class Bind>
CDBQuery& RunQuery(const char* sql, Bind bind, CDBQuery&& q = CDBQuery()) {
  q.SetQuery(sql);
  bind(q);
  q.Execute();
  return q;
}

// A selection: the first column of every row appended to `ids`.
template <class Bind>
bool Select(std::vector<std::string>& ids, const char* sql, Bind bind) {
  return Guarded([&] {
    CDBQuery q;
    q.SetQuery(sql);
    bind(q);
    q.Execute();
    AppendIds(q, ids);
  });
}

// An update of one item; `failed` traces a failure.
template <class Bind, class Failed>
bool Execute(const char* sql, Bind bind, Failed failed) {
  return Guarded([&] { RunStatement(sql, bind); }, failed);
}

// A string value of the Parameters key: REG_SZ or REG_EXPAND_SZ, an even
// number of bytes that ends in a NUL unit, at most kMaxParameterChars units
// with it. Anything else counts as missing.
bool ReadParameterString(const plat::reg::Key& key, const char* name, std::string& out) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(name, &type, &data) != ERROR_SUCCESS) return false;
  if (type != plat::reg::REG_SZ && type != plat::reg::REG_EXPAND_SZ) return false;
  if (data.size() < 2 || data.size() % 2 != 0 || data.size() / 2 > kMaxParameterChars) return false;
  if (data[data.size() - 1] != 0 || data[data.size() - 2] != 0) return false;
  return plat::reg::DecodeString(type, data.data(), data.size(), out) == ERROR_SUCCESS;
}

// A connection string value: as it is, or quoted (the quote doubled inside)
// when it could end the entry or start a quoted value.
std::string ConnectionValue(const std::string& v) {
  const bool plain =
      v.find_first_of(";'\"") == std::string::npos && (v.empty() || (v.front() != ' ' && v.back() != ' '));
  if (plain) return v;
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string QuotedPassword(const std::string& password) {
  std::string out = "'";
  for (char c : password) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Cuts a connection string to its bound (in characters).
std::string Bounded(std::string s) {
  const std::u16string units = plat::Utf8ToUtf16(s);
  if (units.size() <= kMaxConnectionStringChars) return s;
  return plat::Utf16ToUtf8(units.substr(0, kMaxConnectionStringChars));
}

std::string ServerPart(const char* provider, const std::string& server, const std::string& user,
                       const std::string& password) {
  return std::string("Provider=") + provider + ";Data Source=" + ConnectionValue(server) +
         ";User Id=" + ConnectionValue(user) + ";Password=" + QuotedPassword(password) + ";";
}

// A selection for every server, or its form restricted to one.
const char* ByServer(const std::string& serverName, const char* all, const char* one) {
  return serverName.empty() ? all : one;
}

}  // namespace

std::string MessagesTableStatement() {
  std::string s = "CREATE TABLE Messages (";
  for (const ColumnDefinition& c : kMessagesColumns) s += std::string(c.name) + " " + c.definition + ",";
  return s + "CONSTRAINT PK_Vlt_Messages PRIMARY KEY CLUSTERED (QuarantineId))";
}

bool ParseSampleRule(std::string_view rule, SampleRule& out) {
  const size_t comma = rule.find(',');
  if (comma == std::string_view::npos) return false;
  size_t i = 0;
  while (i < comma && (rule[i] == ' ' || rule[i] == '\t')) ++i;
  bool negative = false;
  if (i < comma && (rule[i] == '+' || rule[i] == '-')) negative = rule[i++] == '-';
  int64_t n = 0;
  for (; i < comma && rule[i] >= '0' && rule[i] <= '9'; ++i) {
    n = n * 10 + (rule[i] - '0');
    if (n > static_cast<int64_t>(INT32_MAX) + 1) n = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) n = -n;
  out.reason = static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
  out.pattern = comma + 2 <= rule.size() ? std::string(rule.substr(comma + 2)) : std::string();
  return true;
}

bool CVltDatabase::PendingItem::Commit() {
  try {
    m_query.CommitTransaction();
    return true;
  } catch (const CDBException& e) {
    TraceFailure(e);
    return false;
  }
}

CVltDatabase::CVltDatabase() {
  NVTRACE("", TRACE_INFO, 3, "CVltDatabase::CVltDatabase().\n");
  if (!GetSqlServerParamsFromRegistry()) {
    NVTRACE("", TRACE_ERROR, 1, "CVltDatabase: Error occured in time of getting sql parameters from registry.\n");
    throw std::runtime_error("no SQL server parameters");
  }
  if (!m_watcher.Start("CVltDatabase::RegNotifyThread", &CVltDatabase::RegNotifyThread, this)) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't start registry notification thread.\n");
    throw std::runtime_error("no registry notification thread");
  }
}

CVltDatabase::~CVltDatabase() {
  m_watcher.SignalStop();
  m_watcher.Stop(kRegNotifyStopMs);
}

std::string CVltDatabase::DatabaseName() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_databaseName;
}

std::string CVltDatabase::ServerAddress() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_serverAddress;
}

bool CVltDatabase::GetSqlServerParamsFromRegistry() {
  bool ok = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    plat::reg::Key key;
    const LONG rc = plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kVltParametersKey, key);
    if (rc != ERROR_SUCCESS) {
      NVTRACE("", TRACE_ERROR, 1,
              "GetSqlServerParamsFromRegistry: Error occured in time of open registry branch '%s'. Error = %d.\n",
              kVltParametersKey, static_cast<int>(rc));
    } else {
      ok = true;
      std::string text;
      if (!ReadParameterString(key, kServerAddressValue, text)) {
        NVTRACE("", TRACE_ERROR, 1,
                "GetSqlServerParamsFromRegistry: Error occured in time of getting server address from registry.\n");
        ok = false;
      } else {
        m_serverAddress = text;
      }
      if (ok) {
        if (ReadParameterString(key, kDatabaseNameValue, text)) {
          m_databaseName = text;
        } else {
          NVTRACE("", TRACE_ERROR, 1,
                  "GetSqlServerParamsFromRegistry: Couldn't get database name from registry. Set it to default.\n");
          m_databaseName = kDefaultDatabaseName;
        }
      }
      if (ok) {
        if (!ReadParameterString(key, kUserNameValue, text)) {
          NVTRACE("", TRACE_ERROR, 1,
                  "GetSqlServerParamsFromRegistry: Error occured in time of getting user name from registry.\n");
          ok = false;
        } else {
          m_userName = text;
        }
      }
      if (ok) {
        DWORD type = 0;
        std::vector<uint8_t> block;
        if (key.QueryValue(kUserPasswordValue, &type, &block) != ERROR_SUCCESS || type != plat::reg::REG_BINARY ||
            block.size() > kMaxStoredPasswordBytes) {
          NVTRACE("", TRACE_ERROR, 1, "Error: Couldn't read user password from registry.\n");
          ok = false;
        } else {
          std::string password;
          if (!DecryptPasswordA(block.data(), static_cast<uint32_t>(block.size()), password)) {
            NVTRACE("", TRACE_ERROR, 1, "Error: Couldn't decode user password.\n");
            ok = false;
          } else {
            m_password = std::move(password);
            NVTRACE("", TRACE_INFO, 3, "Password decoded successfully: ******'\n");
          }
        }
      }
      if (ok) {
        if (ReadParameterString(key, kSqlProviderValue, text)) {
          m_provider = text;
        } else {
          NVTRACE("", TRACE_ERROR, 1,
                  "GetSqlServerParamsFromRegistry: Error occured in time of getting sql provider from registry.\n");
          m_provider = kDefaultSqlProvider;
          ok = false;
        }
      }
    }
  }
  RegisterPools();
  return ok;
}

void CVltDatabase::RegisterPools() {
  std::string server, database, user, password, provider;
  {
    std::lock_guard<std::mutex> g(m_lock);
    server = m_serverAddress;
    database = m_databaseName;
    user = m_userName;
    password = m_password;
    provider = m_provider.empty() ? kDefaultSqlProvider : m_provider;
  }
  const std::string catalog = "Initial Catalog=" + ConnectionValue(database);
  PoolRegistry::RegisterProvider(kPoolSql, Bounded(ServerPart("sqloledb", server, user, password) + catalog),
                                 kPoolConnections, "?", false);
  PoolRegistry::RegisterProvider(kPoolSqlSystem, Bounded(ServerPart("sqloledb", server, user, password)),
                                 kSystemPoolConnections, "?", false);
  PoolRegistry::RegisterProvider(kPoolSqlNative, Bounded(ServerPart("sqlncli", server, user, password) + catalog),
                                 kPoolConnections, "?", false);
  PoolRegistry::RegisterProvider(kPoolSqlNativeSystem, Bounded(ServerPart("sqlncli", server, user, password)),
                                 kSystemPoolConnections, "?", false);
  PoolRegistry::SetDefaultProvider(plat::AsciiLower(provider).find("sqlncli") != std::string::npos ? kPoolSqlNative
                                                                                                   : kPoolSql);
}

std::string CVltDatabase::GetCurrentUtcTimeString() {
  const std::time_t t = std::chrono::system_clock::to_time_t(plat::WallNow());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

DWORD CVltDatabase::RegNotifyThread(SafeThreadStartInfo* info) {
  auto* self = static_cast<CVltDatabase*>(info->lpParam);
  plat::reg::Key key;
  const LONG rc = plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kVltParametersKey, key);
  if (rc != ERROR_SUCCESS) {
    NVTRACE("", TRACE_ERROR, 1, "Can't open registry key. : error %d\n", static_cast<int>(rc));
    return 1;
  }
  // Changes of the key's own values (not of its subkeys') count.
  uint64_t seen = key.ChangeSequence(false);
  for (;;) {
    HANDLE events[2];
    DWORD n = 0;
    if (g_hGobalExitEvent != nullptr) events[n++] = g_hGobalExitEvent;
    events[n++] = info->hStopEvent;
    const DWORD r = plat::WaitForMultiple(n, events, false, kParametersPollMs);
    if (r != WAIT_TIMEOUT) break;
    const uint64_t now = key.ChangeSequence(false);
    if (now == seen) continue;
    seen = now;
    self->OnParametersChanged();
  }
  NVTRACE("", TRACE_INFO, 3, "Exit from registry notification thread.\n");
  return 0;
}

void CVltDatabase::OnParametersChanged() {
  NVTRACE("", TRACE_INFO, 3, "Got registry change notification event.\n");
  if (!GetSqlServerParamsFromRegistry()) {
    NVTRACE("", TRACE_ERROR, 1,
            "Couldn't get new SQL server parameters from registry. Continue to work with old one.\n");
    return;
  }
  PrepareDatabase();
}

bool CVltDatabase::PrepareDatabase() {
  bool exists = true;
  try {
    CDBQuery q;
    q.SetQuery(kProbe);
    q.Execute();
  } catch (const CDBException&) {
    exists = false;
  }
  if (!exists) {
    if (CreateDatabase()) return true;
    NVTRACE("", TRACE_ERROR, 1, "Couldn't create new database '%s' on SQL server '%s'.\n", DatabaseName().c_str(),
            ServerAddress().c_str());
    return false;
  }
  if (UpgradeDatabase()) return true;
  NVTRACE("", TRACE_ERROR, 1,
          "'ForwardRecipients' column already has default value at database '%s' on SQL server '%s'.\n",
          DatabaseName().c_str(), ServerAddress().c_str());
  return false;
}

bool CVltDatabase::CreateDatabase() {
  // The name is an identifier: quoted, never pasted as it stands.
  std::string name = "[";
  for (char c : DatabaseName()) {
    if (c == ']') name += ']';
    name += c;
  }
  name += "]";
  try {
    CDBQuery q(kPoolSqlSystem);
    q.SetQuery("CREATE DATABASE " + name + " COLLATE " + kDatabaseCollation);
    q.ExecuteNoRecords();
  } catch (const CDBException& e) {
    TraceFailure(e);
    return false;
  }
  try {
    CDBQuery q;
    q.SetQuery(MessagesTableStatement());
    q.ExecuteNoRecords();
    q.SetQuery(kCommitTokenIndexStatement);
    q.ExecuteNoRecords();
  } catch (const CDBException& e) {
    TraceFailure(e);
    return false;
  }
  return true;
}

bool CVltDatabase::UpgradeDatabase() {
  try {
    CDBQuery q;
    plat::sqldb::Result existing;
    auto connection = q.GetConnection();
    if (!connection->Execute(kColumnsOfMessages, {}, existing, ReadCommandTimeoutMs())) {
      throw CollectConnectionErrors(connection.get());
    }
    connection.reset();
    std::string missing;
    for (const ColumnDefinition& c : kMessagesColumns) {
      bool found = false;
      for (const std::string& have : existing.columns) found = found || plat::IEquals(have, c.name);
      if (!found) missing += std::string(missing.empty() ? "" : ",") + c.name + " " + c.definition;
    }
    if (!missing.empty()) {
      q.SetQuery("ALTER TABLE Messages ADD " + missing);
      q.ExecuteNoRecords();
    }
    // The token index of a table that had no token column, or lost it.
    try {
      CDBQuery index;
      index.SetQuery(kCommitTokenIndexStatement);
      index.ExecuteNoRecords();
    } catch (const CDBException&) {
      NVTRACE("", TRACE_INFO, 3, "The commit token index is in place.\n");
    }
    q.SetQuery(kFillForwardRecipients);
    q.ExecuteNoRecords();
  } catch (const CDBException& e) {
    TraceFailure(e);
    return false;
  }
  return true;
}

bool CVltDatabase::AddMailToDb(const std::string& objectId, const std::string& serverAddress,
                               const std::string& senderHostName, const std::string& senderHostIp,
                               const std::string& sender, const std::string& recipients, const std::string& subject,
                               const std::string& reasonDetails, const std::vector<uint8_t>& metaData, int32_t reason,
                               uint32_t messageSize, int64_t& quarantineId, PendingItem* pending,
                               const std::string& commitToken) {
  return Insert(pending, quarantineId, kInsertMail, [&](CDBQuery& q) {
    q.AddParameter("ObjectId", objectId, true, true);
    q.AddParameter("TypeId", 1);
    q.AddParameter("ServerAddress", serverAddress, true, true);
    q.AddParameter("SenderHostName", senderHostName, false, true);
    q.AddParameter("SenderHostIp", senderHostIp, false, true);
    q.AddParameter("Sender", sender, false, true);
    q.AddParameter("Recipients", recipients, false, true);
    q.AddParameter("Subject", subject, true, true);
    q.AddParameter("SubmitTime", GetCurrentUtcTimeString(), false, false);
    q.AddParameter("Reason", reason);
    q.AddParameter("ReasonDetails", reasonDetails, true, true);
    q.AddParameter("MessageSize", static_cast<int32_t>(messageSize));
    q.AddParameter("StoragePath", "", true, true);
    q.AddParameter("AgentMetaData", metaData.data(), metaData.size());
    q.AddParameter("ProcessAction", 0);
    q.AddParameter("ProcessState", 0);
    q.AddParameter("CommitToken", commitToken.empty() ? nullptr : commitToken.c_str());
  });
}

bool CVltDatabase::AddAttachmentToDb(const std::string& objectId, int32_t reason, const std::string& reasonDetails,
                                     int32_t size, int64_t& quarantineId, const std::string& sender,
                                     const std::string& recipients, const std::string& subject,
                                     const std::string& mailBoxName, const std::string& parentFolder,
                                     const std::string& serverAddress, const std::vector<uint8_t>& metaData,
                                     PendingItem* pending, const std::string& commitToken) {
  return Insert(pending, quarantineId, kInsertAttachment, [&](CDBQuery& q) {
    q.AddParameter("TypeId", 0);
    q.AddParameter("ObjectId", objectId, true, true);
    q.AddParameter("ServerAddress", serverAddress, true, true);
    q.AddParameter("Reason", reason);
    q.AddParameter("ReasonDetails", reasonDetails, true, true);
    q.AddParameter("MessageSize", size);
    q.AddParameter("StoragePath", "", true, true);
    q.AddParameter("Sender", sender, false, true);
    q.AddParameter("Recipients", recipients, false, true);
    q.AddParameter("Subject", subject, true, true);
    q.AddParameter("MailBoxName", mailBoxName, true, true);
    q.AddParameter("ParentFolder", parentFolder, true, true);
    q.AddParameter("SubmitTime", GetCurrentUtcTimeString(), false, false);
    q.AddParameter("AgentMetaData", metaData.data(), metaData.size());
    q.AddParameter("ProcessAction", 0);
    q.AddParameter("ProcessState", 0);
    q.AddParameter("CommitToken", commitToken.empty() ? nullptr : commitToken.c_str());
  });
}

bool CVltDatabase::GetIdByCommitToken(const std::string& commitToken, int64_t& quarantineId, bool* failed) {
  quarantineId = 0;
  std::vector<std::string> ids;
  const bool ok = Select(ids, kSelectByCommitToken, [&](CDBQuery& q) { q.AddParameter("CommitToken", commitToken); });
  if (failed != nullptr) *failed = !ok;
  if (!ok || ids.empty()) return false;
  quarantineId = std::strtoll(ids.front().c_str(), nullptr, 10);
  return true;
}

bool CVltDatabase::GetStoragePaths(std::vector<std::pair<int64_t, std::string>>& rows) {
  return Guarded([&] {
    CDBQuery q;
    q.SetQuery(kSelectStoragePaths);
    q.Execute();
    while (!q.IsEOF()) {
      Value id;
      std::string path;
      q >> id >> path;
      rows.emplace_back(ToInt64(id), std::move(path));
      q.MoveNext();
    }
  });
}

template <class Bind>
bool CVltDatabase::Insert(PendingItem* pending, int64_t& quarantineId, const char* statement, Bind bind) {
  // The identity is read on the connection of the insert, which is held
  // (inside the pending item's transaction when there is one).
  CDBQuery own;
  CDBQuery& q = pending != nullptr ? pending->m_query : own;
  return Guarded([&] {
    if (pending != nullptr) {
      q.BeginTransaction();
    } else {
      q.LockDBRes(true);
    }
    q.SetQuery(statement);
    bind(q);
    q.ExecuteNoRecords();
    q.SetQuery(kSelectIdentity);
    q.Execute();
    Value id;
    q >> id;
    quarantineId = ToInt64(id);
    if (pending == nullptr) q.UnlockDBRes(true);
  });
}

bool CVltDatabase::GetContentParametersFromDb(const std::string& quarantineId, ContentParameters& out) {
  return Guarded([&] {
    CDBQuery q;
    q.SetQuery(kSelectContent);
    q.AddParameter("QuarantineId", quarantineId);
    q.Execute();
    while (!q.IsEOF()) {
      Value meta;
      q >> out.objectId >> out.typeId >> out.serverAddress >> out.senderHostName >> out.senderHostIp >> out.sender >>
          out.recipients >> out.forwardRecipients >> out.subject >> out.reasonDetails >> out.storagePath >> meta >>
          out.reason >> out.messageSize;
      out.agentMetaData = meta.AsBytes();  // NULL: no bytes
      q.MoveNext();
    }
  });
}

bool CVltDatabase::GetMailPathByQId(const std::string& quarantineId, int32_t& size) {
  size = 0;
  return Guarded(
      [&] {
        int n = 0;
        RunQuery(kSelectSize, [&](CDBQuery& q) { q.AddParameter("QuarantineId", quarantineId); }) >> n;
        size = n;
      },
      [] { NVTRACE("", TRACE_ERROR, 1, "GetMailPathByQId: Error occured in time of executing command.\n"); });
}

bool CVltDatabase::GetMailParams(int32_t& size, int32_t& number, int32_t& reason, const std::string& quarantineId) {
  size = 0;
  number = 0;
  return Guarded([&] {
    int s = 0, r = 0;
    RunQuery(kSelectSizeReason, [&](CDBQuery& q) { q.AddParameter("QuarantineId", quarantineId); }) >> s >> r;
    size = s;
    reason = r;
    NVTRACE("", TRACE_ERROR, 3, "MailParams: iType = %d, iNumber=%d, lSize=%d.\n", static_cast<int>(reason),
            static_cast<int>(number), static_cast<int>(size));
  });
}

bool CVltDatabase::GetItemStoragePath(const std::string& quarantineId, std::string& path) {
  return Guarded(
      [&] { RunQuery(kSelectPath, [&](CDBQuery& q) { q.AddParameter("QuarantineId", quarantineId); }) >> path; },
      [] { NVTRACE("", TRACE_ERROR, 1, "Error occured in time of getting attachnmentId.\n"); });
}

bool CVltDatabase::UpdateMailStoragePath(int64_t quarantineId, const std::string& path, PendingItem* pending) {
  CDBQuery own;
  CDBQuery& q = pending != nullptr ? pending->m_query : own;
  return Guarded(
      [&] {
        q.SetQuery(kUpdatePath);
        q.AddParameter("StoragePath", path, true, true);
        q.AddParameter("QuarantineId", IdText(quarantineId));
        q.ExecuteNoRecords();
      },
      [&] {
        NVTRACE("", TRACE_ERROR, 1, "Couldn't update StoragePath for Qid: %lld to CompletedSuccess.\n",
                static_cast<long long>(quarantineId));
      });
}

bool CVltDatabase::UpdateProcessResult(int64_t quarantineId, int32_t reason, uint16_t increment, int16_t processState,
                                       const std::string& reasonDetails) {
  return Execute(
      reasonDetails.empty() ? kUpdateResult : kUpdateResultDetails,
      [&](CDBQuery& q) {
        q.AddParameter("ProcessState", static_cast<int32_t>(processState));
        q.AddParameter("Reason", reason);
        q.AddParameter("Incr", static_cast<int32_t>(increment));
        if (!reasonDetails.empty()) q.AddParameter("ReasonDetails", reasonDetails, false, true);
        q.AddParameter("QuarantineId", IdText(quarantineId));
      },
      [&] {
        NVTRACE("", TRACE_ERROR, 1, "Couldn't update ProcessState for Qid: %lld.\n",
                static_cast<long long>(quarantineId));
      });
}

bool CVltDatabase::UpdateReason(int64_t quarantineId, int32_t reason, const std::string& reasonDetails) {
  return Execute(
      kUpdateReason,
      [&](CDBQuery& q) {
        q.AddParameter("Reason", reason);
        q.AddParameter("ReasonDetails", reasonDetails, false, true);
        q.AddParameter("QuarantineId", IdText(quarantineId));
      },
      [&] {
        NVTRACE("", TRACE_ERROR, 1, "Couldn't update mail process reason for Qid: %lld.\n",
                static_cast<long long>(quarantineId));
      });
}

bool CVltDatabase::SetProcessState(int64_t quarantineId, int16_t state) {
  return Execute(
      kUpdateState,
      [&](CDBQuery& q) {
        q.AddParameter("ProcessState", static_cast<int32_t>(state));
        q.AddParameter("QuarantineId", IdText(quarantineId));
      },
      [&] {
        NVTRACE("", TRACE_ERROR, 1, "Couldn't update ProcessState for Qid:  %lld.\n",
                static_cast<long long>(quarantineId));
      });
}

bool CVltDatabase::UpdateSsState(int64_t quarantineId, int16_t state) {
  return Execute(
      kUpdateSsState,
      [&](CDBQuery& q) {
        q.AddParameter("SsState", static_cast<int32_t>(state));
        q.AddParameter("QuarantineId", IdText(quarantineId));
      },
      [&] {
        NVTRACE("", TRACE_ERROR, 1, "Couldn't update SsState for Qid:  %lld.\n", static_cast<long long>(quarantineId));
      });
}

bool CVltDatabase::IncrementSubmitAttempt(int64_t quarantineId, uint16_t maxAttempts) {
  return Execute(
      kIncrementSubmitAttempt,
      [&](CDBQuery& q) {
        q.AddParameter("SsAttemptNumber", static_cast<int32_t>(maxAttempts));
        q.AddParameter("QuarantineId", IdText(quarantineId));
      },
      [&] {
        NVTRACE("", TRACE_ERROR, 1, "Couldn't update ProcessState for Qid:  %lld.\n",
                static_cast<long long>(quarantineId));
      });
}

bool CVltDatabase::UpdateProcessAction(const std::string& quarantineId, int16_t action) {
  return Guarded(
      [&] {
        RunStatement(kUpdateAction, [&](CDBQuery& q) {
          q.AddParameter("ProcessAction", static_cast<int32_t>(action));
          q.AddParameter("QuarantineId", quarantineId);
        });
      },
      [&] { NVTRACE("", TRACE_ERROR, 1, "Couldn't update ProcessAction for Qid: %s.\n", quarantineId.c_str()); });
}

bool CVltDatabase::SelectIdsByAction(std::vector<std::string>& ids, int32_t action, const std::string& serverName) {
  std::vector<std::string> selected;
  const char* sql = action == kActionDelete    ? ByServer(serverName, kSelectForDelete, kSelectForDeleteOnServer)
                    : action == kActionRelease ? ByServer(serverName, kSelectForRelease, kSelectForReleaseOnServer)
                                               : ByServer(serverName, kSelectForAction, kSelectForActionOnServer);
  const bool ok = Select(selected, sql, [&](CDBQuery& q) {
    if (action == kActionRelease) {
      q.AddParameter("ProcessAction1", static_cast<int32_t>(kActionRelease));
      q.AddParameter("ProcessAction2", static_cast<int32_t>(kActionReleaseAndRemove));
    } else if (action != kActionDelete) {
      q.AddParameter("ProcessAction", action);
    }
    if (!serverName.empty()) q.AddParameter("szPathMask", serverName, true, false);
  });
  if (!ok) return false;
  // Each selected item is taken by marking it in progress, under the
  // selection's own condition: of two callers that selected it, only the
  // one whose mark changed the row hands it on.
  bool marked = true;
  for (const std::string& id : selected) {
    bool taken = false;
    marked = Guarded([&] {
               CDBQuery q;
               q.SetQuery(action == kActionDelete    ? kMarkForDelete
                          : action == kActionRelease ? kMarkForRelease
                                                     : kMarkForAction);
               q.AddParameter("ProcessState", static_cast<int32_t>(kStateInProgress));
               q.AddParameter("QuarantineId", id);
               if (action == kActionRelease) {
                 q.AddParameter("ProcessAction1", static_cast<int32_t>(kActionRelease));
                 q.AddParameter("ProcessAction2", static_cast<int32_t>(kActionReleaseAndRemove));
               } else if (action != kActionDelete) {
                 q.AddParameter("ProcessAction", action);
               }
               q.ExecuteNoRecords();
               taken = q.RecordsAffected() == 1;
             }) &&
             marked;
    if (taken) ids.push_back(id);
  }
  return marked;
}

bool CVltDatabase::SelectAutoProcessIds(std::vector<std::string>& ids, int32_t maxAttempts, int32_t reason,
                                        int32_t ageMinutes, const std::string& serverName) {
  return Select(ids, ByServer(serverName, kSelectAutoProcess, kSelectAutoProcessOnServer), [&](CDBQuery& q) {
    q.AddParameter("ReprocessAttemptNumber", maxAttempts);
    q.AddParameter("Reason", reason);
    q.AddParameter("Age", ageMinutes);
    if (!serverName.empty()) q.AddParameter("pszServerAddress", serverName, true, false);
  });
}

bool CVltDatabase::SelectAutoReleaseIds(std::vector<std::string>& ids, int32_t attempts, int32_t reason,
                                        const std::string& serverName) {
  return Select(ids, ByServer(serverName, kSelectAutoRelease, kSelectAutoReleaseOnServer), [&](CDBQuery& q) {
    q.AddParameter("ReprocessAttemptNumber", attempts);
    q.AddParameter("Reason", reason);
    if (!serverName.empty()) q.AddParameter("pszServerAddress", serverName, true, false);
  });
}

bool CVltDatabase::SelectAutoDeleteIds(std::vector<std::string>& ids, int32_t reason, int32_t retentionSeconds,
                                       const std::string& serverName) {
  return Select(ids, ByServer(serverName, kSelectAutoDelete, kSelectAutoDeleteOnServer), [&](CDBQuery& q) {
    q.AddParameter("Period", retentionSeconds);
    q.AddParameter("Reason", reason);
    if (!serverName.empty()) q.AddParameter("pszServerAddress", serverName, true, false);
  });
}

bool CVltDatabase::GetMessagesForAutomaticSampleSubmitFromDb(std::vector<std::string>& ids,
                                                             const std::vector<std::string>& rules, int32_t, int32_t) {
  NVTRACE("", TRACE_INFO, 3, "CVltDatabase::GetMessagesForAutomaticSampleSubmitFromDb.\n");
  for (const std::string& text : rules) {
    SampleRule rule;
    if (!ParseSampleRule(text, rule)) continue;
    // The pattern is a value: bound, never part of the statement's text.
    if (!Select(ids, kSelectSampleRule, [&](CDBQuery& q) {
          q.AddParameter("Reason", rule.reason);
          q.AddParameter("ReasonDetails", rule.pattern, true, true);
        }))
      return false;
  }
  return true;
}

bool CVltDatabase::GetMessagesForFailureItemsReprocessSampleSubmitFromDb(std::vector<std::string>& ids,
                                                                         const std::vector<std::string>& rules,
                                                                         int32_t maxAttempts, int32_t) {
  NVTRACE("", TRACE_INFO, 3, "CVltDatabase::GetMessagesForFailureItemsReprocessSampleSubmitFromDb.\n");
  for (const std::string& text : rules) {
    SampleRule rule;
    if (!ParseSampleRule(text, rule)) continue;
    if (!Select(ids, kSelectSampleRetry, [&](CDBQuery& q) {
          q.AddParameter("SsAttemptNumber", maxAttempts);
          q.AddParameter("Reason", rule.reason);
        }))
      return false;
  }
  return true;
}

bool CVltDatabase::GetAttachmentIdsOfMail(std::vector<std::string>& ids, const std::string& quarantineId) {
  return Select(ids, kSelectAttachmentIds, [&](CDBQuery& q) { q.AddParameter("QuarantineId", quarantineId); });
}

bool CVltDatabase::GetAttachmentParams(int32_t& size, int32_t& number, int32_t& reason,
                                       const std::string& attachmentId) {
  return Guarded([&] {
    int s = 0, r = 0;
    RunQuery(kSelectAttachmentParams, [&](CDBQuery& q) { q.AddParameter("AttachmentId", attachmentId); }) >> s >> r;
    size = s;
    reason = r;
    NVTRACE("", TRACE_ERROR, 3, "AttachParams: iType = %d, iNumber=%d, lSize=%d.\n", static_cast<int>(reason),
            static_cast<int>(number), static_cast<int>(size));
  });
}

bool CVltDatabase::GetAttachmentPath(const std::string& attachmentId, std::string& path) {
  return Guarded(
      [&] {
        RunQuery(kSelectAttachmentPath, [&](CDBQuery& q) { q.AddParameter("AttachmentId", attachmentId); }) >> path;
      },
      [] { NVTRACE("", TRACE_ERROR, 1, "Error occured in time of getting StoragePath.\n"); });
}

bool CVltDatabase::DeleteAttachmentFromDb(const std::string& attachmentId) {
  return Guarded([&] {
    RunStatement(kDeleteAttachment, [&](CDBQuery& q) { q.AddParameter("AttachmentId", attachmentId, false, true); });
  });
}

bool CVltDatabase::DeleteMailFromDb(const std::string& quarantineId) {
  return Guarded(
      [&] { RunStatement(kDeleteMail, [&](CDBQuery& q) { q.AddParameter("QuarantineId", quarantineId); }); });
}

bool CVltDatabase::GetTotalNumberOfItemsAtQuarantineDatabase(QuarantineTotals& totals) {
  NVTRACE("", TRACE_INFO, 3, "CVltDatabase::GetTotalNumberOfItemsAtQuarantineDatabase.\n");
  try {
    CDBQuery q;
    q.SetQuery(kSelectTotals);
    q.Execute();
    while (!q.IsEOF()) {
      Value reason, size, count;
      q >> reason >> size >> count;
      for (size_t i = 0; i < kTotalsReasons.size(); ++i) {
        if (ToInt64(reason) != kTotalsReasons[i]) continue;
        totals[i].size = static_cast<uint64_t>(std::max<int64_t>(0, ToInt64(size)));
        totals[i].count = static_cast<uint32_t>(std::max<int64_t>(0, ToInt64(count)));
      }
      q.MoveNext();
    }
    return true;
  } catch (const CDBException& e) {
    NVTRACE("", TRACE_ERROR, 1, "Error occured in time of executing command: '%d', '%s', \n",
            static_cast<int>(e.GetNumber()), e.GetDescription().c_str());
    return false;
  }
}

}  // namespace vlt
