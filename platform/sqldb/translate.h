#pragma once
// Translation of the quarantine database's dialect (SQL Server's, as the
// quarantine manager writes it) into the dialect of a back end. This is the
// one place that knows the differences:
//
//   source                      embedded (SQLite)             PostgreSQL
//   ?                           ?N (N = ordinal)              $N
//   [name], "name"              name (quoted when not plain)  the same
//   N'text'                     'text'                        'text'
//   @@IDENTITY                  NULLIF(last_insert_rowid(),0) lastval()
//   ISNULL(a, b)                COALESCE(a, b)                COALESCE(a, b)
//   GETUTCDATE()                vm_utcnow()                   now() in UTC as timestamp(3)
//   DATEDIFF(unit, a, b)        vm_datediff('unit', a, b)     pg_temp.vm_datediff('unit',
//                                                             CAST(a AS timestamp), CAST(b AS timestamp))
//   SELECT TOP n ...            SELECT ... LIMIT n            the same
//   a LIKE p                    a LIKE p (the layer's         a ILIKE (p) COLLATE "und-x-icu"
//                               case-insensitive like())      ESCAPE '' (no escape character)
//   CREATE TABLE column types   SQLite declarations           PostgreSQL types
//   COLLATE ..._CI_..           COLLATE VM_CI                 COLLATE vm_ci (ICU, nondeterministic)
//   x IDENTITY (s, i)           INTEGER PRIMARY KEY           bigint GENERATED ALWAYS AS
//                               AUTOINCREMENT                 IDENTITY (START WITH s INCREMENT BY i)
//   CREATE DATABASE n           (made by the connection)      CREATE DATABASE n
//   DROP DATABASE n [...]       (removed by the connection,   DROP DATABASE n [...]
//                               when no other process has it)
//   ALTER TABLE t ADD c1, c2    one ALTER TABLE t ADD COLUMN  ALTER TABLE t ADD COLUMN c1,
//   (column definitions)        per column, mapped as above   ADD COLUMN c2, mapped as above
//   BEGIN TRAN[SACTION]         BEGIN IMMEDIATE TRANSACTION   BEGIN TRANSACTION
//   COMMIT/ROLLBACK [TRAN...]   COMMIT/ROLLBACK               COMMIT/ROLLBACK
//
// The functions vm_utcnow, vm_datediff, like() and the collation VM_CI are
// registered on every embedded connection; every PostgreSQL connection
// defines pg_temp.vm_datediff when it starts (PgSessionSetup). DATEDIFF
// counts unit boundaries crossed, as SQL Server does; each argument is
// written once, so the text grows linearly with nested calls. Column names and keywords keep their case;
// PostgreSQL folds unquoted names to lower case, so results there carry
// lower-case column names. Not translated (passed on as written): IF/BEGIN
// blocks, ALTER TABLE ... ADD CONSTRAINT ... DEFAULT ... FOR, string "+"
// concatenation, LIKE's [set] wildcards.
//
// A pure function of the text and the back end's capabilities.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqldb/sqldb.h"

namespace plat::sqldb {

struct Dialect {
  Backend backend = Backend::SQLite;
  // PostgreSQL with ICU collations (the case-insensitive column collation
  // and the case folding of LIKE); otherwise the server's default.
  bool icu = true;
};

// Where a marker's value goes: the column it is the whole value of (in an
// INSERT's VALUES list or an UPDATE's SET list), empty otherwise.
struct MarkerTarget {
  std::string table;   // lower case, without schema
  std::string column;  // lower case
};

struct Translation {
  std::string sql;                   // the back end's text (empty for CREATE/DROP DATABASE on SQLite)
  size_t markers = 0;                // "?" markers of the source
  std::vector<MarkerTarget> targets; // one per marker
  bool schemaChange = false;         // CREATE, ALTER or DROP
  bool batch = false;                // more than one statement
  std::string createDatabase;        // CREATE DATABASE: the name as written
  std::string dropDatabase;          // DROP DATABASE: the name as written
  std::string error;                 // a construct that cannot be translated
};

Translation Translate(std::string_view source, const Dialect& dialect);

// The statement a PostgreSQL connection runs once when it starts, before any
// translated statement: it defines the functions the translations call.
// They live in the session's temporary schema, so every session has its own
// and connections that start together never contend for one definition.
const std::string& PgSessionSetup();

}  // namespace plat::sqldb
