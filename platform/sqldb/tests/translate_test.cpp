// The dialect translation as text: what each back end is sent for the
// quarantine database's statements, where values go, and what is refused.
// (What the translated statements do on real servers: backends_itest.)
#include "platform/sqldb/translate.h"

#include <gtest/gtest.h>

namespace plat::sqldb {
namespace {

struct Case {
  const char* source;
  const char* sqlite;
  const char* pg;
};

TEST(Translate, StatementsOfBothBackEnds) {
  const Case cases[] = {
      {"Select top 1 * from messages", "Select * from messages LIMIT 1", "Select * from messages LIMIT 1"},
      {"select (select top (?) a from t order by a) x from u", "select (select a from t order by a LIMIT ?1) x from u",
       "select (select a from t order by a LIMIT $1) x from u"},
      {"SELECT ISNULL(StoragePath,' ') [StoragePath] from Messages WHERE QuarantineId=?",
       "SELECT COALESCE(StoragePath,' ') StoragePath from Messages WHERE QuarantineId=?1",
       "SELECT COALESCE(StoragePath,' ') StoragePath from Messages WHERE QuarantineId=$1"},
      {"select @@IDENTITY", "select NULLIF(last_insert_rowid(), 0)", "select lastval()"},
      {"SELECT N'it''s', [odd name], \"Plain\" FROM t -- comment ?\n/* ? */",
       "SELECT 'it''s', \"odd name\", Plain FROM t", "SELECT 'it''s', \"odd name\", Plain FROM t"},
      {"SELECT a FROM t WHERE d LIKE 'x\\_%'", "SELECT a FROM t WHERE d LIKE 'x\\_%'",
       "SELECT a FROM t WHERE d ILIKE ( 'x\\_%') COLLATE \"und-x-icu\" ESCAPE ''"},
      {"SELECT a FROM t WHERE d NOT LIKE ? ESCAPE '!' AND e=1",
       "SELECT a FROM t WHERE d NOT LIKE ?1 ESCAPE '!' AND e=1",
       "SELECT a FROM t WHERE d NOT ILIKE ( $1) COLLATE \"und-x-icu\" ESCAPE '!' AND e=1"},
      {"SELECT DATEDIFF(second, a, getutcdate())", "SELECT vm_datediff('second', a, vm_utcnow())",
       "SELECT pg_temp.vm_datediff('second', CAST(a AS timestamp), CAST(CAST(now() AT TIME ZONE 'UTC' AS "
       "timestamp(3)) AS timestamp))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const Translation lite = Translate(c.source, Dialect{Backend::SQLite, true});
    const Translation pg = Translate(c.source, Dialect{Backend::PostgreSQL, true});
    EXPECT_EQ(lite.error, "");
    EXPECT_EQ(lite.sql, c.sqlite);
    EXPECT_EQ(pg.sql, c.pg);
  }
}

TEST(Translate, NestedDateDiffsGrowLinearly) {
  // Twenty nested calls, closed and (as the fuzzer wrote them) unclosed: a
  // translation that wrote an argument twice per level would be a million
  // times longer than the source.
  std::string closed = "SELECT ", unclosed = "SELECT ";
  for (int k = 0; k < 20; ++k) {
    closed += "DATEDIFF(m,";
    unclosed += "DATEDIFF(m, a, x ";
  }
  closed += "a";
  for (int k = 0; k < 20; ++k) closed += ",b)";
  for (const std::string& source : {closed, unclosed}) {
    for (Backend backend : {Backend::SQLite, Backend::PostgreSQL}) {
      SCOPED_TRACE(source);
      const Translation t = Translate(source, Dialect{backend, true});
      EXPECT_EQ(t.error, "");
      EXPECT_LT(t.sql.size(), 8 * source.size());
    }
  }
}

TEST(Translate, TableDefinition) {
  const char* source =
      "CREATE TABLE Messages (QuarantineId bigint IDENTITY (1, 1) NOT NULL,ObjectId nvarchar(512) COLLATE "
      "Latin1_General_CI_AS NULL,Sender varchar(1000) COLLATE Latin1_General_CS_AS NOT NULL,SubmitTime datetime NOT "
      "NULL,AgentMetaData image NULL,ProcessAction tinyint NULL,Forward text COLLATE Latin1_General_CI_AS NULL "
      "CONSTRAINT DF_F DEFAULT(''),CONSTRAINT PK_Vlt_Messages PRIMARY KEY CLUSTERED (QuarantineId))";
  const Translation lite = Translate(source, Dialect{Backend::SQLite, true});
  EXPECT_EQ(lite.sql,
            "CREATE TABLE Messages (QuarantineId INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,ObjectId VARCHAR(512) "
            "COLLATE VM_CI NULL,Sender VARCHAR(1000) NOT NULL,SubmitTime DATETIME NOT NULL,AgentMetaData BLOB "
            "NULL,ProcessAction TINYINT NULL,Forward TEXT COLLATE VM_CI NULL CONSTRAINT DF_F DEFAULT(''))");
  EXPECT_TRUE(lite.schemaChange);
  const Translation pg = Translate(source, Dialect{Backend::PostgreSQL, true});
  EXPECT_EQ(pg.sql,
            "CREATE COLLATION IF NOT EXISTS vm_ci (provider = icu, locale = 'und-u-ks-level2', deterministic = "
            "false); CREATE TABLE Messages (QuarantineId bigint GENERATED ALWAYS AS IDENTITY (START WITH 1 "
            "INCREMENT BY 1) NOT NULL,ObjectId varchar(512) COLLATE vm_ci NULL,Sender varchar(1000) NOT "
            "NULL,SubmitTime timestamp(3) NOT NULL,AgentMetaData bytea NULL,ProcessAction smallint NULL,Forward text "
            "COLLATE vm_ci NULL CONSTRAINT DF_F DEFAULT(''),CONSTRAINT PK_Vlt_Messages PRIMARY KEY (QuarantineId))");
  EXPECT_TRUE(pg.batch);
  // Without ICU the columns keep the server's default collation.
  EXPECT_EQ(Translate(source, Dialect{Backend::PostgreSQL, false}).sql.find("vm_ci"), std::string::npos);

  const Translation db = Translate("CREATE DATABASE NVQBV_Quarantine COLLATE Latin1_General_CI_AS",
                                   Dialect{Backend::PostgreSQL, true});
  EXPECT_EQ(db.sql, "CREATE DATABASE \"nvqbv_quarantine\"");
  EXPECT_EQ(db.createDatabase, "NVQBV_Quarantine");
  EXPECT_EQ(Translate("CREATE DATABASE Q", Dialect{Backend::SQLite, true}).sql, "");
  const Translation drop = Translate("DROP DATABASE \"Q_1\" WITH (FORCE)", Dialect{Backend::PostgreSQL, true});
  EXPECT_EQ(drop.sql, "DROP DATABASE \"q_1\" WITH (FORCE)");
  EXPECT_EQ(drop.dropDatabase, "Q_1");
  const Translation embedded = Translate("DROP DATABASE Q_1", Dialect{Backend::SQLite, true});
  EXPECT_EQ(embedded.sql, "");
  EXPECT_EQ(embedded.dropDatabase, "Q_1");
}

TEST(Translate, ColumnsAddedAndTransactions) {
  const char* source =
      "ALTER TABLE Messages ADD SsSampleId nvarchar(512) COLLATE Latin1_General_CI_AS NULL,SsState tinyint NOT NULL "
      "CONSTRAINT DF_Messages_SsState DEFAULT(0)";
  const Translation lite = Translate(source, Dialect{Backend::SQLite, true});
  EXPECT_EQ(lite.sql,
            "ALTER TABLE Messages ADD COLUMN SsSampleId VARCHAR(512) COLLATE VM_CI NULL; ALTER TABLE Messages ADD "
            "COLUMN SsState TINYINT NOT NULL CONSTRAINT DF_Messages_SsState DEFAULT(0)");
  EXPECT_TRUE(lite.batch);
  EXPECT_TRUE(lite.schemaChange);
  const Translation pg = Translate(source, Dialect{Backend::PostgreSQL, true});
  EXPECT_EQ(pg.sql,
            "CREATE COLLATION IF NOT EXISTS vm_ci (provider = icu, locale = 'und-u-ks-level2', deterministic = "
            "false); ALTER TABLE Messages ADD COLUMN SsSampleId varchar(512) COLLATE vm_ci NULL, ADD COLUMN SsState "
            "smallint NOT NULL CONSTRAINT DF_Messages_SsState DEFAULT(0)");
  // One column: one statement; other forms of ALTER pass as written.
  EXPECT_EQ(Translate("ALTER TABLE dbo.T ADD n int NULL", Dialect{}).sql,
            "ALTER TABLE dbo.T ADD COLUMN n INTEGER NULL");
  EXPECT_FALSE(Translate("ALTER TABLE dbo.T ADD n int NULL", Dialect{}).batch);
  EXPECT_EQ(Translate("ALTER TABLE T ADD CONSTRAINT X DEFAULT('') FOR F", Dialect{}).sql,
            "ALTER TABLE T ADD CONSTRAINT X DEFAULT('') FOR F");
  EXPECT_NE(Translate("ALTER TABLE T ADD n int DEFAULT ?", Dialect{}).error, "");

  const Case cases[] = {
      {"BEGIN TRANSACTION", "BEGIN IMMEDIATE TRANSACTION", "BEGIN TRANSACTION"},
      {"begin tran", "BEGIN IMMEDIATE TRANSACTION", "BEGIN TRANSACTION"},
      {"COMMIT TRANSACTION", "COMMIT", "COMMIT"},
      {"rollback", "ROLLBACK", "ROLLBACK"},
      {"BEGIN SELECT 1 END", "BEGIN SELECT 1 END", "BEGIN SELECT 1 END"},  // a block, not a transaction
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Translate(c.source, Dialect{Backend::SQLite, true}).sql, c.sqlite);
    EXPECT_EQ(Translate(c.source, Dialect{Backend::PostgreSQL, true}).sql, c.pg);
  }
}

TEST(Translate, MarkersAndTheirColumns) {
  const Translation ins = Translate(
      "insert into dbo.Messages\t\t(TypeId, ObjectId ,Subject) values(?,? ,LOWER(?))", Dialect{Backend::SQLite, true});
  ASSERT_EQ(ins.markers, 3u);
  EXPECT_EQ(ins.targets[0].table, "messages");
  EXPECT_EQ(ins.targets[0].column, "typeid");
  EXPECT_EQ(ins.targets[1].column, "objectid");
  EXPECT_EQ(ins.targets[2].column, "");  // not the whole value of its column

  const Translation upd = Translate(
      "UPDATE Messages SET ProcessState=?, ReprocessAttemptNumber=ReprocessAttemptNumber+?, ReasonDetails=? WHERE "
      "QuarantineId=?",
      Dialect{Backend::PostgreSQL, true});
  ASSERT_EQ(upd.markers, 4u);
  EXPECT_EQ(upd.targets[0].column, "processstate");
  EXPECT_EQ(upd.targets[1].column, "");
  EXPECT_EQ(upd.targets[2].column, "reasondetails");
  EXPECT_EQ(upd.targets[3].column, "");
  // Markers inside literals, identifiers and comments are no markers.
  EXPECT_EQ(Translate("SELECT '?', [?] -- ?", Dialect{}).markers, 0u);
}

TEST(Translate, RefusedStatements) {
  const char* const bad[] = {
      "SELECT 'unclosed",
      "SELECT [unclosed",
      "SELECT DATEDIFF(fortnight, a, b)",
      "SELECT DATEDIFF(minute, a)",
      "SELECT GETUTCDATE(1)",
      "SELECT TOP x FROM t",
      "CREATE TABLE t (a int IDENTITY, b int, PRIMARY KEY (a, b))",
      "CREATE TABLE t (a int DEFAULT ?)",
      "CREATE DATABASE a; SELECT 1",
      "DROP DATABASE a; SELECT 1",
      "DROP DATABASE 'a'",
  };
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    EXPECT_NE(Translate(s, Dialect{Backend::SQLite, true}).error, "");
  }
  std::string deep(1000, '(');
  EXPECT_NE(Translate("SELECT " + deep, Dialect{}).error, "");
}

}  // namespace
}  // namespace plat::sqldb
