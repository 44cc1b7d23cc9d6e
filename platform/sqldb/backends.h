#pragma once
// The two back ends behind plat::sqldb::Open (internal to the library).
#include <memory>
#include <vector>

#include "platform/sqldb/sqldb.h"

namespace plat::sqldb {

std::unique_ptr<Connection> OpenSqlite(const DataSource& source, uint32_t timeoutMs, std::vector<Error>& errors);
std::unique_ptr<Connection> OpenPostgres(const DataSource& source, uint32_t timeoutMs, std::vector<Error>& errors);

// Width and kind of a column from its declared type name ("varchar(256)",
// "DATETIME", "timestamp(3)", "character varying" with a separate length).
ColumnInfo ColumnFromType(std::string_view type, size_t length);

}  // namespace plat::sqldb
