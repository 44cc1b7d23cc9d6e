// The database layer's error records and lists.
#include "lib/quarantine/db/db_exception.h"

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace vlt {
namespace {

TEST(DBException, BuiltFromValuesTracesEachFieldSetACopyNothing) {
  velmoran::test::TempRoot root;
  velmoran::test::TraceCapture trace(root.path());
  CDBException e("Invalid column name 'x'", -2147217900, "PostgreSQL", "42703", 207);
  CDBException copy = e;
  CDBException bare = CDBException::Record("just text");
  EXPECT_EQ(trace.Count("Error #-2147217900\n"), 1u);
  EXPECT_EQ(trace.Count("SQL Error Invalid column name 'x'.\n"), 1u);
  EXPECT_EQ(trace.Count(" (Source: PostgreSQL)\n"), 1u);
  EXPECT_EQ(trace.Count(" (SQL State: 42703)\n"), 1u);
  EXPECT_EQ(trace.Count(" (NativeError: 207)\n"), 1u);
  EXPECT_EQ(trace.Count("SQL Error just text.\n"), 1u);
  EXPECT_EQ(trace.Count("Error #0"), 0u);  // unset fields write nothing
  EXPECT_EQ(copy.GetSQLState(), "42703");
  EXPECT_EQ(bare.GetNumber(), 0);
}

TEST(DBExceptionList, ReadsInOrderWithItsPosition) {
  CDBExceptionList empty("main", 1, "", "", 0);
  CDBException r = CDBException::Record("untouched");
  EXPECT_FALSE(empty.GetFirst(r));
  EXPECT_EQ(r.GetDescription(), "untouched");

  CDBExceptionList list(CDBException::Record("first"));
  EXPECT_EQ(list.GetDescription(), "first");
  list.Add(CDBException::Record("second"));
  EXPECT_TRUE(list.GetFirst(r));
  EXPECT_EQ(r.GetDescription(), "first");
  EXPECT_FALSE(list.GetNext(r));
  EXPECT_EQ(r.GetDescription(), "second");
  EXPECT_FALSE(list.GetNext(r));
  EXPECT_EQ(r.GetDescription(), "second");
  EXPECT_TRUE(list.GetFirst(r));  // starts over
  EXPECT_EQ(r.GetDescription(), "first");

  try {
    throw CDBExceptionList(list);
  } catch (const CDBException& caught) {
    EXPECT_EQ(caught.GetDescription(), "first");  // callers see the main error
  }
}

TEST(DBExceptionList, CollectedErrorsRunFromTheLast) {
  const std::vector<plat::sqldb::Error> three = {
      {"one", 1, "S", "01000", 11}, {"two", 2, "S", "02000", 22}, {"three", 3, "S", "03000", 33}};
  CDBExceptionList list = CollectConnectionErrors(&three);
  EXPECT_EQ(list.GetDescription(), "three");
  EXPECT_EQ(list.GetNativeError(), 33);
  std::vector<std::string> order;
  CDBException r = CDBException::Record("");
  for (bool more = list.GetFirst(r);; more = list.GetNext(r)) {
    order.push_back(r.GetDescription());
    if (!more) break;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"three", "two", "one"}));

  const std::vector<plat::sqldb::Error> none;
  EXPECT_EQ(CollectConnectionErrors(&none).GetDescription(), "Number of pConnection->Errors is 0");
  EXPECT_EQ(CollectConnectionErrors(static_cast<const plat::sqldb::Connection*>(nullptr)).GetDescription(),
            "Connection is null");
}

}  // namespace
}  // namespace vlt
