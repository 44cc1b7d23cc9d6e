#include "standins/console/vltctl.h"

#include <cstdio>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "foundation/trace/trace.h"
#include "lib/quarantine/database/vlt_database.h"
#include "lib/quarantine/db/db_exception.h"
#include "lib/quarantine/db/db_query.h"
#include "platform/sqldb/sqldb.h"

namespace velmoran::console {

namespace {

using plat::sqldb::Result;
using plat::sqldb::Value;

constexpr uint32_t kStatementTimeoutMs = 30000;
constexpr const char* kListStatement =
    "SELECT QuarantineId, TypeId, Reason, ProcessAction, ProcessState, SsState, SubmitTime, Sender, Subject "
    "FROM Messages ORDER BY QuarantineId";
// The item's columns, named as the table names them on either back end.
constexpr const char* kShowColumns[] = {
    "QuarantineId", "TypeId",       "ObjectId",      "ServerAddress", "SenderHostName", "SenderHostIp",
    "Sender",       "Recipients",   "ForwardRecipients", "Subject",   "SubmitTime",     "Reason",
    "ReasonDetails", "MessageSize", "StoragePath",   "AgentMetaData", "ProcessAction",  "ProcessState",
    "ReprocessAttemptNumber", "MailBoxName", "ParentFolder", "SsSampleId", "SsState", "SsAttemptNumber"};
constexpr const char* kStateStatement = "SELECT ProcessState FROM Messages WHERE QuarantineId=?";
// As the console asks for an action.
constexpr const char* kRequestStatement = "UPDATE Messages SET ProcessAction=?, ProcessState=0 WHERE QuarantineId=?";
constexpr const char* kStatsStatement =
    "SELECT Reason, count(*), sum(MessageSize) FROM Messages GROUP BY Reason ORDER BY Reason";

std::string Text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "";
    case Value::Kind::Int:
    case Value::Kind::Bool:
      return std::to_string(v.AsInt());
    case Value::Kind::Double:
      return std::to_string(v.AsDouble());
    case Value::Kind::Text:
      return DebugEscaped(v.AsText());  // text from mail: no line ends or escapes reach the console
    case Value::Kind::Bytes: {
      std::string hex;
      char b[3];
      for (uint8_t c : v.AsBytes()) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
      }
      return hex;
    }
  }
  return "";
}

// One statement on a pooled connection of the quarantine database.
bool Run(const std::string& statement, const std::vector<Value>& params, Result& result, std::ostream& err) {
  try {
    vlt::CDBQuery q;
    auto connection = q.GetConnection();
    if (connection && connection->Execute(statement, params, result, kStatementTimeoutMs)) return true;
    err << "vltctl: " << (connection && !connection->Errors().empty() ? connection->Errors()[0].description
                                                                       : std::string("no connection"))
        << "\n";
  } catch (const vlt::CDBException&) {
    err << "vltctl: the quarantine database cannot be reached\n";
  }
  return false;
}

bool ParseId(const std::string& text, int64_t& id) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  id = std::stoll(text);
  return true;
}

int Request(int64_t id, int32_t action, std::ostream& out, std::ostream& err) {
  Result r;
  if (!Run(kStateStatement, {Value::Int(id)}, r, err)) return 3;
  if (r.rows.empty()) {
    err << "vltctl: no item " << id << "\n";
    return 1;
  }
  if (r.rows[0][0].AsInt() == vlt::kStateInProgress) {
    err << "vltctl: item " << id << " is being processed; ask again later\n";
    return 1;
  }
  if (!Run(kRequestStatement, {Value::Int(action), Value::Int(id)}, r, err)) return 3;
  out << "item " << id << ": action " << action << " requested\n";
  return 0;
}

int VltctlUsage(std::ostream& err) {
  err << "usage: vltctl list | show <id> | release <id> [--remove] | reprocess <id> | delete <id> | submit <id> "
         "| stats\n";
  return 2;
}

}  // namespace

int VltctlMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return VltctlUsage(err);
  const std::string& command = args[0];
  std::unique_ptr<vlt::CVltDatabase> database;
  try {
    database = std::make_unique<vlt::CVltDatabase>();  // registers the pools from the parameters
  } catch (const std::exception&) {
    err << "vltctl: the quarantine database's parameters cannot be read\n";
    return 3;
  }
  Result r;
  if (command == "list" && args.size() == 1) {
    if (!Run(kListStatement, {}, r, err)) return 3;
    out << "id\ttype\treason\taction\tstate\tsample\ttime\tsender\tsubject\n";
    for (const auto& row : r.rows) {
      for (size_t i = 0; i < row.size(); ++i) out << (i ? "\t" : "") << Text(row[i]);
      out << "\n";
    }
    return 0;
  }
  if (command == "stats" && args.size() == 1) {
    if (!Run(kStatsStatement, {}, r, err)) return 3;
    int64_t items = 0, bytes = 0;
    out << "reason\titems\tbytes\n";
    for (const auto& row : r.rows) {
      out << Text(row[0]) << "\t" << Text(row[1]) << "\t" << Text(row[2]) << "\n";
      items += row[1].AsInt();
      bytes += row[2].kind() == Value::Kind::Double ? static_cast<int64_t>(row[2].AsDouble()) : row[2].AsInt();
    }
    out << "total\t" << items << "\t" << bytes << "\n";
    return 0;
  }
  int64_t id = 0;
  if (args.size() < 2 || !ParseId(args[1], id)) return VltctlUsage(err);
  if (command == "show" && args.size() == 2) {
    std::string statement = "SELECT ";
    for (const char* c : kShowColumns) statement += std::string(c) + ",";
    statement.back() = ' ';
    if (!Run(statement + "FROM Messages WHERE QuarantineId=?", {Value::Int(id)}, r, err)) return 3;
    if (r.rows.empty()) {
      err << "vltctl: no item " << id << "\n";
      return 1;
    }
    for (size_t i = 0; i < r.rows[0].size() && i < std::size(kShowColumns); ++i)
      out << kShowColumns[i] << "\t" << Text(r.rows[0][i]) << "\n";
    return 0;
  }
  if (command == "release" && args.size() <= 3) {
    if (args.size() == 3 && args[2] != "--remove") return VltctlUsage(err);
    return Request(id, args.size() == 3 ? vlt::kActionReleaseAndRemove : vlt::kActionRelease, out, err);
  }
  if (args.size() != 2) return VltctlUsage(err);
  if (command == "reprocess") return Request(id, vlt::kActionReprocess, out, err);
  if (command == "delete") return Request(id, vlt::kActionDelete, out, err);
  if (command == "submit") return Request(id, vlt::kActionSubmitSample, out, err);
  return VltctlUsage(err);
}

}  // namespace velmoran::console
