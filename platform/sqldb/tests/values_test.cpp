// Pure pieces of the database layer: date texts and DATEDIFF's boundary
// counting, case-insensitive comparison and LIKE, connection strings.
#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "platform/sqldb/casefold.h"
#include "platform/sqldb/datetime.h"
#include "platform/sqldb/sqldb.h"
#include "platform/sqldb/tests/date_diff_cases.h"
#include "tests/support/temp_root.h"

namespace plat::sqldb {
namespace {

TEST(DateTime, AcceptedTextsAndCanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"20240229 23:59:58", "2024-02-29 23:59:58.000"},  // the inserts' own form
      {"2024-02-29 23:59:58", "2024-02-29 23:59:58.000"},
      {"2024-02-29T23:59", "2024-02-29 23:59:00.000"},
      {"2024-02-29 23:59:58.1234Z", "2024-02-29 23:59:58.123"},
      {" 19991231 ", "1999-12-31 00:00:00.000"},
      {"0001-01-01", "0001-01-01 00:00:00.000"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(CanonicalDateTime(in).value_or("<none>"), out) << in;
  for (const char* bad : {"", "2023-02-29", "2024-13-01", "2024-01-01 24:00", "2024-01-01 12:60", "20240101x",
                          "2024-1-01", "2024-01-01 12:00:00.", "0000-01-01"})
    EXPECT_FALSE(ParseDateTime(bad)) << bad;
  EXPECT_EQ(FormatDateTime(*ParseDateTime("1969-12-31 23:59:59.999")), "1969-12-31 23:59:59.999");
}

TEST(DateTime, DateDiffCountsBoundariesCrossed) {
  for (const test::DateDiffCase& c : test::kDateDiffCases) {
    auto unit = DateUnitFromName(c.unit);
    ASSERT_TRUE(unit) << c.unit;
    EXPECT_EQ(DateDiff(*unit, *ParseDateTime(c.from), *ParseDateTime(c.to)), c.diff)
        << c.unit << " " << c.from << " " << c.to;
  }
  EXPECT_FALSE(DateUnitFromName("fortnight"));
}

TEST(CaseFold, ComparisonAndLike) {
  EXPECT_EQ(CompareFolded("Quarantine", "QUARANTINE"), 0);
  EXPECT_EQ(CompareFolded("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"), 0);  // Été, éTÉ
  EXPECT_NE(CompareFolded("e", "\xC3\xA9"), 0);                           // accents count
  EXPECT_LT(CompareFolded("a", "B"), 0);
  EXPECT_LT(CompareFolded("ab", "abc"), 0);

  struct LikeCase {
    const char* value;
    const char* pattern;
    char32_t escape;
    bool match;
  };
  const LikeCase cases[] = {
      {"Email.0Day.Malware", "email.0day.MALWARE", 0, true},
      {"Forbidden content", "Forbidden%", 0, true},
      {"", "", 0, true},
      {"x", "", 0, false},
      {"abc", "a_c", 0, true},
      {"ac", "a_c", 0, false},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9%", 0, true},
      {"a%b", "a!%b", U'!', true},
      {"axb", "a!%b", U'!', false},
      {"a\\b", "a\\b", 0, true},  // no escape character unless one is given
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "%a%a%a%a%a%a%a%a%a%a%c", 0, false},
  };
  for (const LikeCase& c : cases)
    EXPECT_EQ(LikeMatch(c.value, c.pattern, c.escape), c.match) << c.value << " " << c.pattern;
}

TEST(ConnectionString, MapsToDataSources) {
  velmoran::test::TempRoot root;
  DataSource ds;
  ASSERT_TRUE(ParseConnectionString(
      "Provider=sqloledb;Data Source=(local)\\SQLEXPRESS;User Id=vlt;Password='p;a''ss';Initial Catalog=NVQBV_Quarantine",
      ds));
  EXPECT_EQ(ds.backend, Backend::SQLite);
  EXPECT_EQ(ds.folder, DefaultFolder());
  EXPECT_EQ(ds.catalog, "nvqbv_quarantine");
  EXPECT_EQ(ds.user, "vlt");
  EXPECT_EQ(ds.password, "p;a'ss");

  // The two providers' strings name the same data source.
  DataSource native;
  ASSERT_TRUE(ParseConnectionString(
      "Provider=sqlncli;Data Source=(local)\\SQLEXPRESS;User Id=vlt;Password='p;a''ss';Initial Catalog=NVQBV_Quarantine",
      native));
  EXPECT_EQ(native, ds);

  ASSERT_TRUE(ParseConnectionString("data source = /srv/q/../db ; initial catalog=Q", ds));
  EXPECT_EQ(ds.folder, "/srv/db");
  ASSERT_TRUE(ParseConnectionString("Data Source=postgresql://db.example:5433/?sslmode=require;User Id=v;Password=\"x\"", ds));
  EXPECT_EQ(ds.backend, Backend::PostgreSQL);
  EXPECT_EQ(ds.uri, "postgresql://db.example:5433/?sslmode=require");
  EXPECT_EQ(ds.catalog, "");
  EXPECT_EQ(ds.password, "x");

  // A local instance that the instance installer listed is its PostgreSQL
  // server; other instances and other servers stay embedded.
  plat::reg::Key servers, name;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kInstanceServersKey, servers), ERROR_SUCCESS);
  ASSERT_EQ(servers.SetString("VLTQ", "postgresql:///?host=/srv/vltq&port=5433"), ERROR_SUCCESS);
  ASSERT_EQ(servers.SetString(kDefaultInstanceName, "postgresql:///?host=/srv/default"), ERROR_SUCCESS);
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine,
                                   "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", name),
            ERROR_SUCCESS);
  ASSERT_EQ(name.SetString("ComputerName", "QHOST"), ERROR_SUCCESS);
  const std::pair<const char*, const char*> addresses[] = {
      {"(local)\\VLTQ", "postgresql:///?host=/srv/vltq&port=5433"},
      {".\\vltq", "postgresql:///?host=/srv/vltq&port=5433"},
      {"qhost\\VLTQ", "postgresql:///?host=/srv/vltq&port=5433"},
      {"localhost", "postgresql:///?host=/srv/default"},
      {"(local)\\SQLEXPRESS", ""},
      {"other\\VLTQ", ""},
      {"(local)\\VLTQ\\x", ""},
  };
  for (auto [address, uri] : addresses) {
    ASSERT_TRUE(ParseConnectionString(std::string("Data Source=") + address + ";Initial Catalog=Q", ds)) << address;
    EXPECT_EQ(ds.backend, *uri ? Backend::PostgreSQL : Backend::SQLite) << address;
    EXPECT_EQ(ds.uri, uri) << address;
  }
  plat::reg::ResetForTests();

  std::string why;
  for (const char* bad : {"Data Source=x;Initial Catalog=../etc", "Data Source=x;Initial Catalog=a/b",
                          "Password='open", "Password='a' b;", "Data Source"}) {
    EXPECT_FALSE(ParseConnectionString(bad, ds, &why)) << bad;
    EXPECT_NE(why, "");
  }
}

}  // namespace
}  // namespace plat::sqldb
