// The query object on both back ends: the same suite against the embedded
// database and a throwaway PostgreSQL cluster.
#include <gtest/gtest.h>

#include "lib/quarantine/db/db_query.h"
#include "platform/text.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_database.h"
#include "tests/support/trace/trace_capture.h"

namespace vlt {
namespace {

using plat::sqldb::Backend;
using plat::sqldb::Value;
using velmoran::test::TestDatabase;

constexpr const char* kCreateItems =
    "CREATE TABLE Items (Id bigint IDENTITY (1, 1) NOT NULL, Name nvarchar(10) COLLATE Latin1_General_CI_AS NULL, "
    "N int NULL, Amount float NULL, Data image NULL, CONSTRAINT PK_Items PRIMARY KEY CLUSTERED (Id))";

// The field error text of a failed read, or "" when it succeeded.
template <class F>
std::string FieldError(F read) {
  try {
    read();
  } catch (CDBException& e) {
    return e.GetDescription();
  }
  return std::string();
}

// Every record of a thrown list, in order.
std::vector<std::string> Records(CDBExceptionList& list) {
  std::vector<std::string> out;
  CDBException r = CDBException::Record("");
  for (bool more = list.GetFirst(r);; more = list.GetNext(r)) {
    out.push_back(r.GetDescription());
    if (!more) break;
  }
  return out;
}

class QueryTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    const std::string unavailable = TestDatabase::Unavailable(GetParam());
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    m_db = std::make_unique<TestDatabase>(GetParam(), m_root.path());
    ASSERT_TRUE(m_db->ok()) << m_db->error();
    PoolRegistry::RegisterProvider("SQL", m_db->ConnectionString(), 5, "?", false);
    CDBQuery q;
    q.SetQuery(kCreateItems);
    q.ExecuteNoRecords();
    Insert("alpha", 1, 1.5, {1, 2, 3});
    Insert("Beta", 2, 2.25, {});
    Insert(nullptr, 3, 0, {});
    CDBQuery nulls;
    nulls.SetQuery("UPDATE Items SET N=NULL, Amount=NULL, Data=NULL WHERE Name IS NULL");
    nulls.ExecuteNoRecords();
  }
  void TearDown() override { PoolRegistry::DestroyAll(); }

  void Insert(const char* name, int32_t n, double amount, std::vector<uint8_t> data) {
    CDBQuery q;
    q.SetQuery("INSERT INTO Items (Name, N, Amount, Data) VALUES (?, ?, ?, ?)");
    q.AddParameter("Name", name, true, false);
    q.AddParameter("N", n);
    q.AddParameter("Amount", amount);
    q.AddParameter("Data", data.data(), data.size());
    q.ExecuteNoRecords();
  }

  int32_t UsersOfPool() {
    int32_t users = 0;
    for (const auto& s : test::PoolSlots("SQL")) users += s.users;
    return users;
  }

  velmoran::test::TempRoot m_root;
  std::unique_ptr<TestDatabase> m_db;
};

TEST_P(QueryTest, RowsAreReadColumnByColumnAndTheSlotGoesBackAtTheEnd) {
  CDBQuery q;
  q.SetQuery("SELECT Id, Name, N, Amount, Data FROM Items WHERE N >= ? ORDER BY Id");
  q.AddParameter("N", 1);
  q.Execute();
  EXPECT_EQ(q.GetFieldCount(), 5);
  EXPECT_TRUE(plat::IEquals(q.GetFieldName(1), "Name"));
  EXPECT_EQ(q.GetFieldName(5), "All columns in current row have been extracted.\n");
  std::vector<std::string> names;
  std::vector<long> ns;
  while (!q.IsEOF()) {
    EXPECT_EQ(UsersOfPool(), 1);
    std::string id, name;
    long n = 0;
    double amount = 0;
    uint8_t bytes[8];
    size_t size = 99;
    q >> id >> name >> n >> amount >> CDBQuery::ByteBuffer{bytes, sizeof bytes, &size};
    names.push_back(name);
    ns.push_back(n);
    if (name == "alpha") {
      EXPECT_EQ(id, "1");
      EXPECT_DOUBLE_EQ(amount, 1.5);
      EXPECT_EQ(size, 3u);
      EXPECT_EQ(bytes[2], 3);
    } else {
      EXPECT_EQ(size, 0u);
    }
    q.MoveNext();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta"}));
  EXPECT_EQ(ns, (std::vector<long>{1, 2}));
  EXPECT_EQ(UsersOfPool(), 0);
  // Without a current row every read is a field error.
  EXPECT_NE(FieldError([&] {
              long x;
              q >> x;
            }),
            "");
}

TEST_P(QueryTest, AnEmptyResultReleasesAtOnce) {
  CDBQuery q;
  q.SetQuery("SELECT Name FROM Items WHERE N = ?");
  q.AddParameter("N", 42);
  q.Execute();
  EXPECT_TRUE(q.IsEOF());
  EXPECT_EQ(UsersOfPool(), 0);
  EXPECT_TRUE(q.MoveNext());
}

TEST_P(QueryTest, NullsOfEveryTypeReadAsEmpty) {
  CDBQuery q;
  q.SetQuery("SELECT Name, N, Amount, Data, N, Name, Name FROM Items WHERE Name IS NULL");
  q.Execute();
  ASSERT_FALSE(q.IsEOF());
  std::string name = "x";
  long n = 5;
  double amount = 5;
  uint8_t bytes[4];
  size_t size = 7;
  bool flag = true;
  char16_t wide[4] = {u'x', u'x', u'x', u'x'};
  Value v = Value::Int(1);
  q >> name >> n >> amount >> CDBQuery::ByteBuffer{bytes, sizeof bytes, &size} >> flag
    >> CDBQuery::WideBuffer{wide, 4} >> v;
  EXPECT_EQ(name, "");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(amount, 0.0);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(flag);
  EXPECT_EQ(wide[0], u'\0');
  EXPECT_TRUE(v.IsNull());
}

TEST_P(QueryTest, ConversionsOfTypedReads) {
  CDBQuery q;
  q.SetQuery("SELECT (1=1), (1=0), ?, ?, ?, ?, ?, ?");
  q.AddParameter("a", "42");
  q.AddParameter("b", " 7 ");
  q.AddParameter("c", 2.5);
  q.AddParameter("d", 3.5);
  q.AddParameter("e", "true");
  q.AddParameter("f", 12);
  q.Execute();
  long t = 0, f = 9, a = 0, b = 0, c = 0, d = 0;
  bool e = false;
  std::string text;
  q >> t >> f >> a >> b >> c >> d >> e >> text;
  EXPECT_EQ(t, 1);  // a boolean into a number is 1
  EXPECT_EQ(f, 0);
  EXPECT_EQ(a, 42);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(c, 2);  // halves to even
  EXPECT_EQ(d, 4);
  EXPECT_TRUE(e);
  EXPECT_EQ(text, "12");
  EXPECT_TRUE(q.MoveNext());

  struct Bad {
    const char* text;
    const char* record;
  };
  for (const Bad& bad : {Bad{"abc", "Type mismatch."}, Bad{"5000000000", "Overflow."}}) {
    CDBQuery r;
    r.SetQuery("SELECT ?");
    r.AddParameter("v", bad.text);
    r.Execute();
    try {
      long x = 0;
      r >> x;
      ADD_FAILURE() << bad.text;
    } catch (CDBExceptionList& list) {
      const auto records = Records(list);
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0].rfind("long ", 0), 0u) << records[0];
      EXPECT_EQ(records[1], bad.record);
    }
    EXPECT_EQ(UsersOfPool(), 0);  // a field error gives the slot back
  }
}

TEST_P(QueryTest, BuffersTooSmallAndReadsPastTheLastColumn) {
  CDBQuery q;
  q.SetQuery("SELECT ?, ?, ?");
  q.AddParameter("a", "0123456789");
  q.AddParameter("b", "0123456789");
  const uint8_t four[4] = {1, 2, 3, 4};
  q.AddParameter("c", four, sizeof four);
  q.Execute();
  char16_t ten[10], eleven[11];
  uint8_t three[3];
  EXPECT_EQ(FieldError([&] { q >> CDBQuery::WideBuffer{ten, 10}; }).rfind("wchar_t*, buffer overflow", 0), 0u);

  q.SetQuery("SELECT ?, ?, ?");
  q.AddParameter("a", "0123456789");
  q.AddParameter("b", "x");
  q.AddParameter("c", four, sizeof four);
  q.Execute();
  q >> CDBQuery::WideBuffer{eleven, 11};
  EXPECT_EQ(std::u16string(eleven), u"0123456789");
  q.SkipField();
  EXPECT_EQ(FieldError([&] { q >> CDBQuery::ByteBuffer{three, sizeof three}; }).rfind("void*, buffer overflow", 0), 0u);

  // A narrower result after a wider one: the old third column is not read.
  q.SetQuery("SELECT ?, ?");
  q.AddParameter("a", 1);
  q.AddParameter("b", 2);
  q.Execute();
  long a = 0, b = 0, c = 0;
  q >> a >> b;
  EXPECT_EQ(FieldError([&] { q >> c; }), "long All columns in current row have been extracted.\n 2");
}

TEST_P(QueryTest, AFailedStatementEndsItsListWithTheQuery) {
  const std::string bad = "SELECT Nothing FROM Items WHERE N = ?";
  CDBQuery q;
  q.SetQuery(bad);
  q.AddParameter("N", 1);
  try {
    q.Execute();
    FAIL();
  } catch (CDBExceptionList& list) {
    const auto records = Records(list);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.back(), "Query: " + bad);
    EXPECT_NE(list.GetNumber(), 0);  // the main error is the server's
  }
  EXPECT_EQ(UsersOfPool(), 0);
}

TEST_P(QueryTest, HeldConnectionRunsTheInsertAndItsIdentity) {
  CDBQuery q;
  q.LockDBRes(true);
  q.SetQuery("INSERT INTO Items (Name, N) VALUES (?, ?)");
  q.AddParameter("Name", "held", true, false);
  q.AddParameter("N", 10);
  q.ExecuteNoRecords();
  EXPECT_EQ(UsersOfPool(), 1);
  // The next statement starts without the insert's parameters.
  q.SetQuery("select @@IDENTITY");
  q.Execute();
  std::string id;
  q >> id;
  EXPECT_EQ(id, "4");
  EXPECT_TRUE(q.MoveNext());
  EXPECT_EQ(UsersOfPool(), 1);
  // The same statement again with a changed parameter.
  q.SetQuery("SELECT Name FROM Items WHERE N = ?");
  q.AddParameter("N", 10);
  q.Execute();
  std::string name;
  q >> name;
  EXPECT_EQ(name, "held");
  q.ChangeParameter(0, 2);
  q.Execute();
  q >> name;
  EXPECT_EQ(name, "Beta");
  EXPECT_NE(FieldError([&] { q.ChangeParameter(3, 1); }), "");
  q.UnlockDBRes(true);
  EXPECT_EQ(UsersOfPool(), 0);
}

TEST_P(QueryTest, TransactionsNeverGoBackToThePoolOpen) {
  // One connection, so every query below runs on the same one.
  PoolRegistry::RegisterProvider("One", m_db->ConnectionString(), 1, "?", false);
  auto count = [&](const char* name) {
    auto c = m_db->Connect();  // a connection of its own sees only what was committed
    plat::sqldb::Result r;
    EXPECT_TRUE(c && c->Execute("SELECT count(*) FROM Items WHERE Name = ?", {Value::Text(name)}, r, 30000));
    return r.rows.empty() ? Value() : r.rows[0][0];
  };
  {
    CDBQuery q("One");
    q.BeginTransaction();
    q.SetQuery("INSERT INTO Items (Name) VALUES ('failed')");
    q.ExecuteNoRecords();
    q.SetQuery("SELECT * FROM NoSuchTable");
    EXPECT_THROW(q.Execute(), CDBException);  // rolls back and gives the connection back
    EXPECT_FALSE(q.InTransaction());
  }
  {
    CDBQuery q("One");
    q.BeginTransaction();
    q.SetQuery("INSERT INTO Items (Name) VALUES ('dropped')");
    q.ExecuteNoRecords();
  }  // destroyed while open
  {
    CDBQuery next("One");
    next.SetQuery("INSERT INTO Items (Name) VALUES ('after')");
    next.ExecuteNoRecords();  // committed on its own, not inside a leftover transaction
  }
  EXPECT_EQ(count("failed"), Value::Int(0));
  EXPECT_EQ(count("dropped"), Value::Int(0));
  EXPECT_EQ(count("after"), Value::Int(1));
  CDBQuery q("One");
  q.BeginTransaction();
  q.SetQuery("INSERT INTO Items (Name) VALUES ('kept')");
  q.ExecuteNoRecords();
  q.SetQuery("select @@IDENTITY");
  q.Execute();
  std::string id;
  q >> id;
  EXPECT_EQ(count("kept"), Value::Int(0));
  q.CommitTransaction();
  EXPECT_EQ(count("kept"), Value::Int(1));
  EXPECT_TRUE(test::PoolSlots("One").at(0).users == 0);
}

TEST_P(QueryTest, HoldAskedAfterABorrowWithoutHoldIsNotTaken) {
  CDBQuery q;
  q.SetQuery("UPDATE Items SET N = N WHERE N = ?");
  q.AddParameter("N", 1);  // borrows without hold
  q.LockDBRes(true);
  EXPECT_EQ(UsersOfPool(), 1);
  q.Execute();  // no rows: released, since the hold was not taken
  EXPECT_EQ(UsersOfPool(), 0);
}

TEST_P(QueryTest, WithoutAProviderTheFirstUseFails) {
  PoolRegistry::DestroyAll();
  for (const char* name : {static_cast<const char*>(nullptr), "NoSuchPool"}) {
    CDBQuery q(name);
    q.SetQuery("SELECT 1");
    try {
      q.Execute();
      FAIL();
    } catch (const CDBException& e) {
      EXPECT_EQ(e.GetDescription(), "Data Provider doesn't specified");
    }
  }
}

TEST_P(QueryTest, StatementsAreTracedOnlyWhenAskedFor) {
  velmoran::test::TraceCapture trace(m_root.path());
  CDBQuery q;
  q.SetQuery("SELECT 'quiet'");
  q.Execute();
  CDBQuery::SetTraceQueries(true);
  q.SetQuery("SELECT 'loud'");
  q.Execute();
  CDBQuery::SetTraceQueries(false);
  EXPECT_EQ(trace.Count("> SELECT 'loud'\n"), 1u);
  EXPECT_EQ(trace.Count("SELECT 'quiet'"), 0u);
}

INSTANTIATE_TEST_SUITE_P(, QueryTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& p) { return velmoran::test::BackendName(p.param); });

}  // namespace
}  // namespace vlt
