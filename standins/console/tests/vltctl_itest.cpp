// vltctl on an embedded quarantine database of the test's own: what it
// prints of values that come from mail.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "lib/quarantine/database/vlt_database.h"
#include "lib/quarantine/db/connection_pool.h"
#include "platform/registry/registry.h"
#include "standins/console/vltctl.h"
#include "tests/support/quarantine_database.h"
#include "tests/support/temp_root.h"

namespace {

using plat::sqldb::Value;
using velmoran::test::TestDatabase;

// A sender that holds CR, LF and ESC forges no line and sends no escape to
// the terminal: its item is one line whose only control bytes are the tab
// separators, and `show` prints its columns escaped too.
TEST(Vltctl, TextFromMailIsPrintedEscaped) {
  velmoran::test::TempRoot root;
  plat::reg::ResetForTests();
  TestDatabase database(plat::sqldb::Backend::SQLite, root.path());
  ASSERT_TRUE(database.ok()) << database.error();
  ASSERT_TRUE(velmoran::test::WriteQuarantineDatabaseParameters(database, root.path()));
  auto sql = database.Connect();
  ASSERT_TRUE(sql);
  plat::sqldb::Result r;
  ASSERT_TRUE(sql->Execute(vlt::MessagesTableStatement(), {}, r, TestDatabase::kTimeoutMs));
  const std::string sender = "eve@example.test\r\n4712\t0\t200\t0\t0\t0\t2024-01-01\tboss@example.test\t\x1b[2Jpay now";
  ASSERT_TRUE(
      sql->Execute("INSERT INTO Messages (TypeId, Sender, Recipients, SubmitTime, Reason, MessageSize, Subject) "
                   "VALUES (2, ?, 'r@example.test', '2024-01-01 00:00:00', 200, 10, ?)",
                   {Value::Text(sender), Value::Text("a\\b\x07")}, r, TestDatabase::kTimeoutMs))
      << sql->Errors().at(0).description;

  std::ostringstream out, err;
  ASSERT_EQ(velmoran::console::VltctlMain({"list"}, out, err), 0) << err.str();
  const std::string list = out.str();
  const size_t firstLine = list.find('\n');
  const std::string item = list.substr(firstLine + 1);
  ASSERT_EQ(item.find('\n'), item.size() - 1) << list;
  for (char c : item.substr(0, item.size() - 1)) {
    EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\t') << static_cast<int>(c);
  }
  EXPECT_NE(item.find("\teve@example.test\\r\\n4712\\t0\\t200\\t0\\t0\\t0\\t2024-01-01\\tboss@example.test\\t"
                      "\\x1B[2Jpay now\ta\\\\b\\x07\n"),
            std::string::npos)
      << item;

  std::ostringstream shown;
  ASSERT_EQ(velmoran::console::VltctlMain({"show", "1"}, shown, err), 0) << err.str();
  EXPECT_NE(shown.str().find("\nSender\teve@example.test\\r\\n4712\\t"), std::string::npos) << shown.str();
  EXPECT_NE(shown.str().find("\nSubject\ta\\\\b\\x07\n"), std::string::npos) << shown.str();
  vlt::PoolRegistry::DestroyAll();
  plat::reg::ResetForTests();
}

}  // namespace
