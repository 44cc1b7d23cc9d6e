#pragma once
// The two back ends behind plat::sqldb::Open (internal to the library).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqldb/sqldb.h"

namespace plat::sqldb {

std::unique_ptr<Connection> OpenSqlite(const DataSource& source, uint32_t timeoutMs, std::vector<Error>& errors);
std::unique_ptr<Connection> OpenPostgres(const DataSource& source, uint32_t timeoutMs, std::vector<Error>& errors);

// Reads a quoted text whose closing `quote` is doubled inside it, from
// `pos` (just after the opening quote); `pos` ends after the closing quote.
// False when the text is not closed.
bool ReadQuoted(std::string_view text, size_t& pos, char quote, std::string& out);
// Appends `text` between `quote`s, doubling the quote inside it.
void AppendQuoted(std::string& out, std::string_view text, char quote);

// Width and kind of a column from its declared type name ("varchar(256)",
// "DATETIME", "timestamp(3)", "character varying" with a separate length).
ColumnInfo ColumnFromType(std::string_view type, size_t length);

}  // namespace plat::sqldb
