#pragma once
// The set-up media's database instance installer (SQLEXPR/setup): makes a
// PostgreSQL 15 server for a named instance and registers it as that
// instance.
//
//   setup INSTANCENAME=<name> ADDLOCAL=SQL_Engine SECURITYMODE=SQL
//         SAUSER=<superuser> SAPWDFILE="<file>"|- INSTALLSQLDIR="<folder>\\"
//         INSTALLSQLDATADIR="<folder>\\" [DISABLENETWORKPROTOCOLS=0] /qn|/qb
//   setup /stop INSTANCENAME=<name>
//
// Install: initdb (as the postgres account) into <data folder>\<instance>
// (mapped below the machine root) with the superuser SAUSER, password
// authentication only and the password read from SAPWDFILE (a file of the
// calling account, not readable by others) or, for "-", from standard input
// to its end (a copy for initdb is made in the instance folder and removed);
// the server listens on a Unix socket in the
// instance folder, and on a loopback TCP port too when
// DISABLENETWORKPROTOCOLS=0 (central management). It is then registered as
// the service "MSSQL$<instance>" ("MSSQLSERVER" for the default instance),
// listed in "InstalledInstances" of HKLM\SOFTWARE\Microsoft\Microsoft SQL
// Server, its data folder in "<instance>\Setup" value SQLDataRoot there, and
// its libpq URI under plat::sqldb::kInstanceServersKey, where the database
// layer resolves "<server>\<instance>". The server is started.
// /stop stops the instance's server.
//
// Exit codes: 0 done, 1 failed (the reason on standard error), 2 usage.
// Single-threaded; each step waits at most kStepLimitMs.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace velmoran::sqlexpr {

constexpr uint32_t kStepLimitMs = 120000;
constexpr const char kPostgresBin[] = "/usr/lib/postgresql/15/bin";
constexpr const char kServerAccount[] = "postgres";
constexpr const char kSqlDataRootValue[] = "SQLDataRoot";

int SqlExprMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velmoran::sqlexpr
