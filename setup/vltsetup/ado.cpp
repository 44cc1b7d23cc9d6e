#include "setup/vltsetup/ado.h"

#include <atomic>
#include <cstdio>

#include "foundation/trace/trace.h"
#include "platform/text.h"
#include "setup/common/protocol.h"
#include "setup/vltsetup/sql_text.h"

namespace velmoran::vltsetup {

namespace {

#define ADO_ERROR(...) NVTRACE(setup::kTraceModule, TRACE_ERROR, 0, __VA_ARGS__)

std::atomic<uint64_t> g_attempts{0};

std::string MessageText(int32_t hr) {
  if (hr == plat::sqldb::kErrorInCommand) return "IDispatch error #3092";
  if (hr == plat::sqldb::kErrorTimeout) return "Timeout expired";
  if (hr == plat::sqldb::kErrorFailed) return "Unspecified error";
  char text[48];
  snprintf(text, sizeof text, "Unknown error 0x%08X", static_cast<unsigned>(hr));
  return text;
}

plat::sqldb::Error FirstError(const std::vector<plat::sqldb::Error>& errors) {
  return errors.empty() ? plat::sqldb::Error{"Unspecified error", plat::sqldb::kErrorFailed, "", "", 0} : errors.front();
}

}  // namespace

CADOtoDB::CADOtoDB() = default;

CADOtoDB::~CADOtoDB() { AdoCloseConnection(); }

uint64_t CADOtoDB::ConnectionAttempts() { return g_attempts.load(); }

bool CADOtoDB::AdoOpenConnection(const std::string& server, const std::string& login, const std::string& password,
                                 const std::string& provider, std::string& errorText) {
  errorText.clear();
  ++g_attempts;
  plat::sqldb::DataSource source;
  std::string why;
  std::string quoted;
  plat::sqldb::Error error{"", plat::sqldb::kErrorFailed, "Microsoft OLE DB Provider for SQL Server", "", 0};
  // The address alone is parsed as a connection string (quoted, so no text
  // of it becomes another key); the login and password never stand in it.
  QuoteText(server, quoted);
  if (!plat::sqldb::ParseConnectionString("Provider=" + provider + ";Data Source=" + quoted, source, &why)) {
    error.description = "The server address is not valid: " + why;
  } else {
    source.user = login;
    source.password = password;
    source.catalog.clear();
    std::vector<plat::sqldb::Error> errors;
    auto session = plat::sqldb::Open(source, kConnectTimeoutMs, errors);
    if (session != nullptr && source.backend == plat::sqldb::Backend::PostgreSQL) {
      plat::sqldb::Result r;
      if (!session->Execute("SET standard_conforming_strings = on", {}, r, kCommandTimeoutMs)) {
        errors = session->Errors();
        session.reset();
      }
    }
    if (session != nullptr) {
      m_source = source;
      m_session = std::move(session);
      return true;
    }
    error = FirstError(errors);
  }
  ADO_ERROR("%s\n", "Couldn't get access to SQL server with sql auth credentials\n.");
  ADO_ERROR("Error = %x\n", static_cast<unsigned>(error.number));
  ADO_ERROR("ErrorMessage = %s\n", MessageText(error.number).c_str());
  ADO_ERROR("Description = %s\n", error.description.c_str());
  ADO_ERROR("Source = %s\n", error.source.c_str());
  errorText = error.description;
  return false;
}

void CADOtoDB::AdoCloseConnection() { m_session.reset(); }

bool CADOtoDB::SwitchTo(const std::string& catalog, plat::sqldb::Error& error) {
  if (m_session == nullptr) {
    error = {"Operation is not allowed when the object is closed.", plat::sqldb::kErrorFailed, "ADODB.Connection", "", 0};
    return false;
  }
  const std::string lower = plat::AsciiLower(catalog);
  if (lower == m_source.catalog) return true;
  if (!catalog.empty() && !IsValidSqlName(catalog)) {
    error = {"Database '" + catalog + "' does not exist. Make sure that the name is entered correctly.",
             plat::sqldb::kErrorFailed, "Microsoft OLE DB Provider for SQL Server", "", 911};
    return false;
  }
  plat::sqldb::DataSource target = m_source;
  target.catalog = lower;
  std::vector<plat::sqldb::Error> errors;
  ++g_attempts;
  auto session = plat::sqldb::Open(target, kConnectTimeoutMs, errors);
  if (session != nullptr && target.backend == plat::sqldb::Backend::PostgreSQL) {
    plat::sqldb::Result r;
    if (!session->Execute("SET standard_conforming_strings = on", {}, r, kCommandTimeoutMs)) {
      errors = session->Errors();
      session.reset();
    }
  }
  if (session == nullptr) {
    error = FirstError(errors);
    return false;
  }
  m_session = std::move(session);
  m_source = target;
  return true;
}

bool CADOtoDB::AdoSetDefaultDatabase(const std::string& database) {
  if (m_session == nullptr) return false;
  plat::sqldb::Error error;
  if (!SwitchTo(database, error)) {
    ADO_ERROR("AdoSetDefaultDatabase: Couldn't set '%s' daytabase as default. Error = %x.\n", database.c_str(),
              static_cast<unsigned>(error.number));
    return false;
  }
  return true;
}

bool CADOtoDB::AdoDatabaseExists(const std::string& database) { return AdoSetDefaultDatabase(database); }

bool CADOtoDB::Run(const std::string& statement, plat::sqldb::Result& out, plat::sqldb::Error& error) {
  if (m_session == nullptr) {
    error = {"Operation is not allowed when the object is closed.", plat::sqldb::kErrorFailed, "ADODB.Connection", "", 0};
    return false;
  }
  if (m_session->Execute(statement, {}, out, kCommandTimeoutMs)) return true;
  error = FirstError(m_session->Errors());
  return false;
}

bool CADOtoDB::AdoCreateEmptyDatabase(const std::string& database, std::string& errorText) {
  plat::sqldb::Result r;
  plat::sqldb::Error error;
  if (!IsValidSqlName(database)) {
    error = {"The database name '" + database + "' is not a valid name.", plat::sqldb::kErrorInCommand, "", "", 0};
  } else if (Run(CreateDatabaseStatement(database), r, error)) {
    return true;
  }
  ADO_ERROR("AdoCreateEmptyDatabase: Error occured in time of creation new database. Error = %x, %s, %s\n",
            static_cast<unsigned>(error.number), MessageText(error.number).c_str(), error.description.c_str());
  errorText = error.description;
  return false;
}

void CADOtoDB::AdoDeleteDatabase(const std::string& database, std::string* errorText) {
  plat::sqldb::Result r;
  plat::sqldb::Error error;
  // The set-up's own session leaves the database first.
  bool ok = SwitchTo("", error);
  if (ok && !IsValidSqlName(database)) {
    error = {"The database name '" + database + "' is not a valid name.", plat::sqldb::kErrorInCommand, "", "", 0};
    ok = false;
  }
  if (ok && Run(DropDatabaseStatement(m_source.backend, database), r, error)) return;
  ADO_ERROR("AdoDeleteDatabase: Error occured in time of dropping database. Error = %x, %s, %s\n",
            static_cast<unsigned>(error.number), MessageText(error.number).c_str(), error.description.c_str());
  if (errorText != nullptr) *errorText = error.description;
}

bool CADOtoDB::AdoAddTable(const std::string& database, const std::string& statement) {
  plat::sqldb::Error error;
  if (!SwitchTo(database, error)) {
    ADO_ERROR("AdoAddTable: Couldn't add table to SQL database '%s'. Error = couldn't set database as default.\n",
              database.c_str());
    return false;
  }
  plat::sqldb::Result r;
  if (Run(statement, r, error)) return true;
  ADO_ERROR("AdoAddTable: Couldn't add table to SQL database. Error = %x, %s, %s\n", static_cast<unsigned>(error.number),
            MessageText(error.number).c_str(), error.description.c_str());
  return false;
}

bool CADOtoDB::AdoExecuteCommand(const std::string& database, const std::string& statement, std::string& errorText) {
  plat::sqldb::Error error;
  if (!SwitchTo(database, error)) {
    ADO_ERROR("AdoExecuteCommand: Error = couldn't set database '%s' as default.\n", database.c_str());
    errorText = "Cannot set database '" + database + "' as default. Error: " + std::to_string(error.number);
    return false;
  }
  plat::sqldb::Result r;
  return Query(statement, r, errorText);
}

bool CADOtoDB::Query(const std::string& statement, plat::sqldb::Result& out, std::string& errorText) {
  plat::sqldb::Error error;
  if (Run(statement, out, error)) return true;
  ADO_ERROR("AdoExecuteCommand: Couldn't execute command. Error = %x, %s, %s\n", static_cast<unsigned>(error.number),
            MessageText(error.number).c_str(), error.description.c_str());
  errorText = error.description;
  return false;
}

}  // namespace velmoran::vltsetup
