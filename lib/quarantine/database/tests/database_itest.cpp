// The quarantine database on both back ends: its parameters and pools, the
// watcher that creates or upgrades it, and every statement.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "lib/quarantine/database/vlt_database.h"
#include "platform/sqldb/datetime.h"
#include "tests/support/quarantine_database.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"
#include "tests/support/wait.h"

namespace vlt {
namespace {

using plat::sqldb::Backend;
using plat::sqldb::Value;
using velmoran::test::TestDatabase;
using Ids = std::vector<std::string>;

constexpr uint32_t kTimeoutMs = 30000;

using velmoran::test::Eventually;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end(),
            [](const std::string& a, const std::string& b) { return std::stoll(a) < std::stoll(b); });
  return v;
}

// A row written by the test itself, with the columns the selections read.
struct Row {
  int32_t reason = 200;
  int32_t action = 0;
  int32_t state = 0;
  int32_t attempts = 0;
  std::string details{};
  std::string server = "NODE1";
  std::string submitTime = "2024-01-01 00:00:00";
  int32_t ssState = 0;
  int32_t ssAttempts = 0;
  int64_t size = 100;
};

class DatabaseTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    const std::string unavailable = TestDatabase::Unavailable(GetParam());
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    m_database = std::make_unique<TestDatabase>(GetParam(), m_root.path());
    ASSERT_TRUE(m_database->ok()) << m_database->error();
    ASSERT_TRUE(velmoran::test::WriteQuarantineDatabaseParameters(*m_database, m_root.path()));
    m_sql = m_database->Connect();
    ASSERT_TRUE(m_sql);
    Sql(MessagesTableStatement());
    Sql(kCommitTokenIndexStatement);
    m_vlt = std::make_unique<CVltDatabase>();
  }
  void TearDown() override {
    m_vlt.reset();
    PoolRegistry::DestroyAll();
    plat::reg::ResetForTests();
  }

  // A statement on the test's own connection.
  plat::sqldb::Result Sql(const std::string& sql, const std::vector<Value>& params = {}) {
    plat::sqldb::Result r;
    EXPECT_TRUE(m_sql->Execute(sql, params, r, kTimeoutMs))
        << sql << ": " << (m_sql->Errors().empty() ? "" : m_sql->Errors()[0].description);
    return r;
  }
  Value One(const std::string& sql, const std::vector<Value>& params = {}) {
    auto r = Sql(sql, params);
    return r.rows.empty() || r.rows[0].empty() ? Value() : r.rows[0][0];
  }
  std::string Add(const Row& row) {
    Sql("INSERT INTO Messages (TypeId, Sender, Recipients, SubmitTime, Reason, ReasonDetails, MessageSize, "
        "ServerAddress, ProcessAction, ProcessState, ReprocessAttemptNumber, SsState, SsAttemptNumber) VALUES "
        "(1, 's', 'r', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {Value::Text(row.submitTime), Value::Int(row.reason), Value::Text(row.details), Value::Int(row.size),
         Value::Text(row.server), Value::Int(row.action), Value::Int(row.state), Value::Int(row.attempts),
         Value::Int(row.ssState), Value::Int(row.ssAttempts)});
    return std::to_string(One("select @@IDENTITY").AsInt());
  }
  int64_t ServerNowMs() {
    auto ms = plat::sqldb::ParseDateTime(One("SELECT getutcdate()").AsText());
    return ms ? *ms : 0;
  }
  // Runs `select` with the server's current time; it returns the checks of
  // what it selected, which run only when the given unit (in ms) did not
  // turn over meanwhile (otherwise it tries again). False when it never held
  // still.
  using Checks = std::function<void()>;
  bool AtOneTime(int64_t unitMs, const std::function<Checks(int64_t now)>& select) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      Sql("DELETE FROM Messages");
      const int64_t before = ServerNowMs();
      const Checks checks = select(before);
      if (ServerNowMs() / unitMs != before / unitMs) continue;
      checks();
      return true;
    }
    return false;
  }
  std::string Column(const std::string& id, const std::string& column) {
    const Value v = One("SELECT " + column + " FROM Messages WHERE QuarantineId=?", {Value::Text(id)});
    return v.kind() == Value::Kind::Int ? std::to_string(v.AsInt()) : v.AsText();
  }

  velmoran::test::TempRoot m_root;
  std::unique_ptr<TestDatabase> m_database;
  std::unique_ptr<plat::sqldb::Connection> m_sql;
  std::unique_ptr<CVltDatabase> m_vlt;
};

TEST_P(DatabaseTest, InsertsFillEveryColumnAndReadBack) {
  int64_t mail = 0, attachment = 0;
  const std::vector<uint8_t> meta = {0, 1, 0xFF, 'P'};
  ASSERT_TRUE(m_vlt->AddMailToDb("<m@x>", "NODE1", "mx.example.com", "192.0.2.7", "s@example.com",
                                 "r1@example.com; r2@example.com", "Subj\xC3\xA9", "Eicar-Test", meta, Infected, 4096,
                                 mail));
  ASSERT_TRUE(m_vlt->AddAttachmentToDb("r\xC3\xA9sum\xC3\xA9.doc", Spam, "spam", 77, attachment, "a@example.com",
                                       "b@example.com", "Hello", "Mailbox", "Inbox", "NODE1", {}));
  EXPECT_EQ(attachment, mail + 1);
  const int64_t now = ServerNowMs();

  auto r =
      Sql("SELECT TypeId, ObjectId, ServerAddress, SenderHostName, SenderHostIp, Sender, Recipients, "
          "ForwardRecipients, Subject, SubmitTime, Reason, ReasonDetails, MessageSize, StoragePath, "
          "AgentMetaData, ProcessAction, ProcessState, ReprocessAttemptNumber, MailBoxName, ParentFolder, "
          "SsSampleId, SsState, SsAttemptNumber FROM Messages ORDER BY QuarantineId");
  ASSERT_EQ(r.rows.size(), 2u);
  const auto& m = r.rows[0];
  const std::vector<Value> mailExpected = {Value::Int(1),
                                           Value::Text("<m@x>"),
                                           Value::Text("NODE1"),
                                           Value::Text("mx.example.com"),
                                           Value::Text("192.0.2.7"),
                                           Value::Text("s@example.com"),
                                           Value::Text("r1@example.com; r2@example.com"),
                                           Value::Text(""),
                                           Value::Text("Subj\xC3\xA9")};
  for (size_t i = 0; i < mailExpected.size(); ++i) EXPECT_EQ(m[i], mailExpected[i]) << i;
  const auto submitted = plat::sqldb::ParseDateTime(m[9].AsText());
  ASSERT_TRUE(submitted);
  EXPECT_LE(std::abs(*submitted - now), 5000) << m[9].AsText();  // UTC, to the second
  EXPECT_EQ(m[10], Value::Int(200));
  EXPECT_EQ(m[11], Value::Text("Eicar-Test"));
  EXPECT_EQ(m[12], Value::Int(4096));
  EXPECT_EQ(m[13], Value::Text(""));
  EXPECT_EQ(m[14], Value::Bytes(meta));
  for (size_t i : {15, 16, 17}) EXPECT_EQ(m[i], Value::Int(0)) << i;
  EXPECT_TRUE(m[18].IsNull() && m[19].IsNull() && m[20].IsNull());
  EXPECT_EQ(m[21], Value::Int(0));
  EXPECT_EQ(m[22], Value::Int(0));
  const auto& a = r.rows[1];
  EXPECT_EQ(a[0], Value::Int(0));
  EXPECT_EQ(a[1], Value::Text("r\xC3\xA9sum\xC3\xA9.doc"));
  EXPECT_TRUE(a[3].IsNull() && a[4].IsNull());
  EXPECT_EQ(a[10], Value::Int(500));
  EXPECT_EQ(a[12], Value::Int(77));
  EXPECT_EQ(a[14], Value::Bytes({}));
  EXPECT_EQ(a[18], Value::Text("Mailbox"));
  EXPECT_EQ(a[19], Value::Text("Inbox"));

  // Reading one item.
  ContentParameters p;
  ASSERT_TRUE(m_vlt->GetContentParametersFromDb(std::to_string(mail), p));
  EXPECT_EQ(p.objectId, "<m@x>");
  EXPECT_EQ(p.typeId, "1");
  EXPECT_EQ(p.recipients, "r1@example.com; r2@example.com");
  EXPECT_EQ(p.agentMetaData, meta);
  EXPECT_EQ(p.reason, "200");
  EXPECT_EQ(p.messageSize, "4096");
  ContentParameters untouched;
  untouched.objectId = "kept";
  EXPECT_TRUE(m_vlt->GetContentParametersFromDb("999", untouched));
  EXPECT_EQ(untouched.objectId, "kept");
  int32_t size = -1, number = -1, reason = -1;
  EXPECT_TRUE(m_vlt->GetMailPathByQId(std::to_string(attachment), size));
  EXPECT_EQ(size, 77);
  EXPECT_TRUE(m_vlt->GetMailParams(size, number, reason, std::to_string(mail)));
  EXPECT_EQ(size, 4096);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(reason, 200);
  std::string path;
  Sql("UPDATE Messages SET StoragePath=NULL WHERE QuarantineId=?", {Value::Int(attachment)});
  EXPECT_TRUE(m_vlt->GetItemStoragePath(std::to_string(attachment), path));
  EXPECT_EQ(path, " ");
  ASSERT_TRUE(m_vlt->UpdateMailStoragePath(mail, "/q/Q20240101_000001/Q20240101000000_1.[eml]"));
  EXPECT_TRUE(m_vlt->GetItemStoragePath(std::to_string(mail), path));
  EXPECT_EQ(path, "/q/Q20240101_000001/Q20240101000000_1.[eml]");
  EXPECT_FALSE(m_vlt->GetItemStoragePath("999", path));

  ASSERT_TRUE(m_vlt->DeleteMailFromDb(std::to_string(mail)));
  EXPECT_EQ(One("SELECT count(*) FROM Messages"), Value::Int(1));
}

TEST_P(DatabaseTest, APendingItemIsCommittedOrRolledBackWhole) {
  int64_t id = 0;
  {
    CVltDatabase::PendingItem pending;
    ASSERT_TRUE(m_vlt->AddAttachmentToDb("x.exe", Infected, "", 1, id, "", "", "", "", "", "NODE1", {}, &pending));
    ASSERT_TRUE(m_vlt->UpdateMailStoragePath(id, "/q/file", &pending));
    EXPECT_EQ(One("SELECT count(*) FROM Messages"), Value::Int(0));  // not visible yet
  }                                                                  // dropped without a commit
  EXPECT_EQ(One("SELECT count(*) FROM Messages"), Value::Int(0));
  CVltDatabase::PendingItem pending;
  ASSERT_TRUE(m_vlt->AddMailToDb("m", "NODE1", "", "", "", "", "", "", {}, Infected, 1, id, &pending));
  ASSERT_TRUE(m_vlt->UpdateMailStoragePath(id, "/q/mail", &pending));
  ASSERT_TRUE(pending.Commit());
  EXPECT_EQ(Column(std::to_string(id), "StoragePath"), "/q/mail");
}

TEST_P(DatabaseTest, UpdatesOfOneItem) {
  const std::string id = Add({.reason = 600, .details = "first"});
  const int64_t n = std::stoll(id);
  ASSERT_TRUE(m_vlt->UpdateProcessResult(n, 300, 1, 2, ""));
  EXPECT_EQ(Column(id, "ReasonDetails"), "first");  // empty details keep the old ones
  EXPECT_EQ(Column(id, "Reason") + Column(id, "ProcessState") + Column(id, "ReprocessAttemptNumber"), "30021");
  ASSERT_TRUE(m_vlt->UpdateProcessResult(n, 600, 1, 2, "second"));
  EXPECT_EQ(Column(id, "ReasonDetails"), "second");
  EXPECT_EQ(Column(id, "ReprocessAttemptNumber"), "2");
  ASSERT_TRUE(m_vlt->UpdateReason(n, 410, "banned"));
  EXPECT_EQ(Column(id, "Reason") + Column(id, "ReasonDetails"), "410banned");
  ASSERT_TRUE(m_vlt->SetProcessState(n, 3));
  EXPECT_EQ(Column(id, "ProcessState"), "3");
  ASSERT_TRUE(m_vlt->UpdateProcessAction(id, 4));
  EXPECT_EQ(Column(id, "ProcessAction") + Column(id, "ProcessState"), "40");
  ASSERT_TRUE(m_vlt->UpdateSsState(n, 1));
  EXPECT_EQ(Column(id, "SsState"), "1");

  // Submission attempts with a maximum of 3: past it the item is given up.
  struct Case {
    int32_t attempts, state, wantAttempts, wantState;
  };
  for (const Case& c : {Case{3, 0, 4, 2}, Case{2, 0, 3, 0}, Case{0, 1, 1, 1}}) {
    const std::string item = Add({.ssState = c.state, .ssAttempts = c.attempts});
    ASSERT_TRUE(m_vlt->IncrementSubmitAttempt(std::stoll(item), 3));
    EXPECT_EQ(Column(item, "SsAttemptNumber"), std::to_string(c.wantAttempts)) << c.attempts;
    EXPECT_EQ(Column(item, "SsState"), std::to_string(c.wantState)) << c.attempts;
  }
}

TEST_P(DatabaseTest, SelectionByActionTakesItsRowsAndMarksThem) {
  std::map<std::pair<int, int>, std::string> ids;
  for (int action = 0; action <= 5; ++action)
    for (int state = 0; state <= 3; ++state) ids[{action, state}] = Add({.action = action, .state = state});
  const std::string other = Add({.action = 5, .server = "Node2"});
  auto want = [&](std::initializer_list<std::pair<int, int>> cells) {
    Ids v;
    for (auto c : cells) v.push_back(ids[c]);
    return Sorted(v);
  };
  struct Case {
    int32_t action;
    Ids expected;
  };
  const Case cases[] = {
      {kActionDelete, want({{1, 0}, {1, 3}, {2, 3}, {4, 3}})},  // not the completed release with 3
      {kActionRelease, want({{3, 0}, {4, 0}})},
      {kActionReprocess, want({{2, 0}})},
  };
  for (const Case& c : cases) {
    Ids got;
    ASSERT_TRUE(m_vlt->SelectIdsByAction(got, c.action));
    EXPECT_EQ(Sorted(got), c.expected) << c.action;
    for (const std::string& id : got) EXPECT_EQ(Column(id, "ProcessState"), "1") << id;
  }
  Ids got = {"kept"};  // appended to, not cleared
  ASSERT_TRUE(m_vlt->SelectIdsByAction(got, kActionSubmitSample, "node2"));
  EXPECT_EQ(got, (Ids{"kept", other}));
  got.clear();
  ASSERT_TRUE(m_vlt->SelectIdsByAction(got, kActionSubmitSample, "NODE1"));
  EXPECT_EQ(got, (Ids{ids[{5, 0}]}));
  got.clear();
  ASSERT_TRUE(m_vlt->SelectIdsByAction(got, kActionDelete));
  EXPECT_TRUE(got.empty());  // everything selected before is in progress now
}

TEST_P(DatabaseTest, ACommitTokenNamesOneRow) {
  int64_t first = 0, again = 0, found = 0;
  ASSERT_TRUE(m_vlt->AddAttachmentToDb("a", Infected, "", 1, first, "", "", "", "", "", "N", {}, nullptr, "tok-1"));
  EXPECT_FALSE(m_vlt->AddAttachmentToDb("b", Infected, "", 1, again, "", "", "", "", "", "N", {}, nullptr, "tok-1"));
  EXPECT_FALSE(m_vlt->AddMailToDb("c", "N", "", "", "", "", "", "", {}, Spam, 1, again, nullptr, "tok-1"));
  ASSERT_TRUE(m_vlt->GetIdByCommitToken("tok-1", found));
  EXPECT_EQ(found, first);
  bool failed = true;
  EXPECT_FALSE(m_vlt->GetIdByCommitToken("tok-2", found, &failed));
  EXPECT_FALSE(failed);
  // Items without a token do not collide.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m_vlt->AddAttachmentToDb("n", Infected, "", 1, again, "", "", "", "", "", "N", {}));
  EXPECT_EQ(One("SELECT count(*) FROM Messages"), Value::Int(4));
  EXPECT_EQ(One("SELECT count(*) FROM Messages WHERE CommitToken IS NULL"), Value::Int(3));
}

TEST_P(DatabaseTest, SelectionsAtOnceTakeEachRowOnce) {
  // Four workers that select the same rows at the same time: every row goes
  // to exactly one of them.
  Ids all;
  for (int i = 0; i < 120; ++i) all.push_back(Add({.action = 1, .state = i % 2 == 0 ? 0 : 3}));
  std::vector<Ids> taken(4);
  std::vector<std::thread> workers;
  for (auto& t : taken)
    workers.emplace_back([&] {
      for (int pass = 0; pass < 3; ++pass) m_vlt->SelectIdsByAction(t, kActionDelete);
    });
  for (auto& w : workers) w.join();
  Ids got;
  for (const Ids& t : taken) got.insert(got.end(), t.begin(), t.end());
  EXPECT_EQ(Sorted(got), Sorted(all));
}

TEST_P(DatabaseTest, AgesCountBoundariesCrossedMinutesInclusiveSecondsStrict) {
  // Rows just after the end of an earlier minute or second: DATEDIFF counts
  // the boundary even though less than a unit has passed.
  auto at = [](int64_t ms) { return plat::sqldb::FormatDateTime(ms); };
  ASSERT_TRUE(AtOneTime(60000, [&](int64_t now) {
    const int64_t minute = now / 60000 * 60000;
    const std::string justOver = Add({.reason = 600, .submitTime = at(minute - 1)});   // 1
    Add({.reason = 600, .submitTime = at(minute)});                                    // 0
    const std::string older = Add({.reason = 600, .submitTime = at(minute - 60001)});  // 2
    Add({.reason = 600, .state = 1, .submitTime = at(minute - 60001)});                // in progress
    Add({.reason = 600, .attempts = 3, .submitTime = at(minute - 60001)});             // attempts used up
    Add({.reason = 200, .submitTime = at(minute - 60001)});                            // another reason
    const std::string other = Add({.reason = 600, .server = "node2", .submitTime = at(minute - 60001)});
    Ids one, two;
    const bool ok = m_vlt->SelectAutoProcessIds(one, 3, 600, 1) &&
                    m_vlt->SelectAutoProcessIds(two, 3, 600, 2, "NODE1");
    return Checks([=] {
      ASSERT_TRUE(ok);
      EXPECT_EQ(Sorted(one), Sorted({justOver, older, other}));
      EXPECT_EQ(two, Ids{older});
    });
  }));
  ASSERT_TRUE(AtOneTime(1000, [&](int64_t now) {
    const int64_t second = now / 1000 * 1000;
    Add({.reason = 200, .submitTime = at(second - 4001)});                          // 5: not older than 5
    const std::string six = Add({.reason = 200, .submitTime = at(second - 5001)});  // 6
    const std::string onOther = Add({.reason = 200,
                                     .action = 1,
                                     .state = 1,
                                     .server = "n2",
                                     .submitTime = at(second - 86400000)});  // whatever action and state
    Add({.reason = 300, .submitTime = at(second - 86400000)});
    Ids all, onN2;
    const bool ok = m_vlt->SelectAutoDeleteIds(all, 200, 5) && m_vlt->SelectAutoDeleteIds(onN2, 200, 5, "N2");
    return Checks([=] {
      ASSERT_TRUE(ok);
      EXPECT_EQ(Sorted(all), Sorted({six, onOther}));
      EXPECT_EQ(onN2, Ids{onOther});
    });
  }));
}

TEST_P(DatabaseTest, AutoReleaseTakesUsedUpItemsNotMarkedForDeletionOrReleaseNorInProgressOrDone) {
  const std::string used = Add({.reason = 600, .attempts = 3});
  const std::string submitted = Add({.reason = 600, .action = 5, .state = 3, .attempts = 3});
  Add({.reason = 600, .attempts = 2});
  Add({.reason = 600, .action = 1, .attempts = 3});
  Add({.reason = 600, .state = 1, .attempts = 3});
  // Released already, whatever came of it, and reprocessed waiting for the
  // deleting pass.
  for (int action : {3, 4})
    for (int state : {0, 2, 3}) Add({.reason = 600, .action = action, .state = state, .attempts = 3});
  Add({.reason = 600, .action = 2, .state = 3, .attempts = 3});
  const std::string onOther = Add({.reason = 600, .action = 2, .state = 2, .attempts = 3, .server = "other"});
  Ids got;
  ASSERT_TRUE(m_vlt->SelectAutoReleaseIds(got, 3, 600));
  EXPECT_EQ(Sorted(got), Sorted({used, submitted, onOther}));
  got.clear();
  ASSERT_TRUE(m_vlt->SelectAutoReleaseIds(got, 3, 600, "OTHER"));
  EXPECT_EQ(got, Ids{onOther});
}

TEST_P(DatabaseTest, SampleRulesSelectByReasonAndBoundPattern) {
  const std::string forbidden = Add({.reason = 410, .details = "Forbidden word"});
  const std::string lower = Add({.reason = 410, .details = "forbidden too"});
  Add({.reason = 410, .details = "Not Forbidden"});
  Add({.reason = 410, .details = "Forbidden", .ssState = 1});
  const std::string failedFirst = Add({.reason = 410, .state = 2, .details = "Forbidden"});
  const std::string empty = Add({.reason = 300, .details = ""});
  Add({.reason = 300, .details = "X"});
  const std::string quoted = Add({.reason = 500, .details = "it's spam"});
  Ids got;
  ASSERT_TRUE(m_vlt->GetMessagesForAutomaticSampleSubmitFromDb(
      got, {"410, Forbidden%", "300,X", "500, it's%", "no comma here"}, 3, 600));
  EXPECT_EQ(Sorted(got), Sorted({forbidden, lower, empty, quoted}));

  // Failed items of a rule's reason with attempts left; the pattern plays
  // no part.
  const std::string failed = Add({.reason = 410, .state = 2, .details = "anything", .ssAttempts = 2});
  Add({.reason = 410, .state = 2, .ssAttempts = 3});
  Add({.reason = 410, .state = 2, .ssState = 2});
  got.clear();
  ASSERT_TRUE(m_vlt->GetMessagesForFailureItemsReprocessSampleSubmitFromDb(got, {"410, Forbidden%"}, 3));
  EXPECT_EQ(Sorted(got), Sorted({failedFirst, failed}));
}

TEST_P(DatabaseTest, TotalsPerReasonIn64Bits) {
  QuarantineTotals totals;
  totals[1] = {7, 7};  // the caller's values stay where there are no rows
  ASSERT_TRUE(m_vlt->GetTotalNumberOfItemsAtQuarantineDatabase(totals));
  EXPECT_EQ(totals[1], (ItemTotals{7, 7}));
  for (int i = 0; i < 3; ++i) Add({.reason = 200, .size = 2000000000});
  Add({.reason = 0, .size = 5});
  Add({.reason = 999, .size = 5});  // not a slot of the record
  Add({.reason = 410, .size = 1});
  ASSERT_TRUE(m_vlt->GetTotalNumberOfItemsAtQuarantineDatabase(totals));
  EXPECT_EQ(totals[0], (ItemTotals{5, 1}));
  EXPECT_EQ(totals[1], (ItemTotals{7, 7}));
  EXPECT_EQ(totals[2], (ItemTotals{6000000000ull, 3}));
  EXPECT_EQ(totals[6], (ItemTotals{1, 1}));
}

TEST_P(DatabaseTest, AttachmentsTableStatementsWhereItExists) {
  Ids ids;
  int32_t size = 0, number = 9, reason = 0;
  std::string path;
  EXPECT_FALSE(m_vlt->GetAttachmentIdsOfMail(ids, "1"));  // no such table
  const std::string mail = Add({});
  Sql("CREATE TABLE Attachments (AttachmentId bigint IDENTITY (1, 1) NOT NULL, QuarantineId bigint NOT NULL, "
      "OriginalName nvarchar(1000) COLLATE Latin1_General_CI_AS NULL, Reason int NOT NULL, ReasonDetails TEXT "
      "COLLATE Latin1_General_CI_AS NULL, AttachmentSize bigint NOT NULL, StoragePath nvarchar(260) COLLATE "
      "Latin1_General_CI_AS NULL, CONSTRAINT PK_Vlt_Attachments PRIMARY KEY CLUSTERED (AttachmentId), CONSTRAINT "
      "FK_Vlt_Attachments_Vlt_Messages FOREIGN KEY (QuarantineId) REFERENCES Messages (QuarantineId))");
  for (int i = 1; i <= 2; ++i)
    Sql("INSERT INTO Attachments (QuarantineId, OriginalName, Reason, AttachmentSize, StoragePath) VALUES (?, "
        "'a.exe', 200, ?, ?)",
        {Value::Text(mail), Value::Int(10 * i), Value::Text("/q/a" + std::to_string(i))});
  ASSERT_TRUE(m_vlt->GetAttachmentIdsOfMail(ids, mail));
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(m_vlt->GetAttachmentParams(size, number, reason, ids[1]));
  EXPECT_EQ(size, 20);
  EXPECT_EQ(number, 9);  // left as it was
  EXPECT_EQ(reason, 200);
  ASSERT_TRUE(m_vlt->GetAttachmentPath(ids[0], path));
  EXPECT_EQ(path, "/q/a1");
  ASSERT_TRUE(m_vlt->DeleteAttachmentFromDb(ids[0]));
  EXPECT_EQ(One("SELECT count(*) FROM Attachments"), Value::Int(1));
}

TEST_P(DatabaseTest, IdentityOfConcurrentInsertsIsTheirOwn) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::vector<std::pair<int64_t, std::string>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        int64_t id = 0;
        bool ok;
        if (i % 2 == 0) {
          ok = m_vlt->AddAttachmentToDb(name, Infected, "", 1, id, "", "", "", "", "", "NODE1", {});
        } else {
          CVltDatabase::PendingItem pending;
          ok = m_vlt->AddMailToDb(name, "NODE1", "", "", "", "", "", "", {}, Infected, 1, id, &pending) &&
               pending.Commit();
        }
        if (ok) made[t].emplace_back(id, name);
      }
    });
  }
  for (auto& th : threads) th.join();
  size_t total = 0;
  for (const auto& list : made) {
    total += list.size();
    for (const auto& [id, name] : list) EXPECT_EQ(Column(std::to_string(id), "ObjectId"), name);
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(One("SELECT count(*) FROM Messages"), Value::Int(kThreads * kEach));
}

TEST_P(DatabaseTest, ChangedParametersCreateAMissingDatabaseOrUpgradeTheTable) {
  // An older table: without the sample-submission columns, a row whose
  // forward recipients are NULL.
  Sql("DROP TABLE Messages");
  std::string old = "CREATE TABLE Messages (";
  for (size_t i = 0; i + 3 < kMessagesColumns.size(); ++i)
    old += std::string(kMessagesColumns[i].name) + " " + kMessagesColumns[i].definition + ",";
  Sql(old + "CONSTRAINT PK_Vlt_Messages PRIMARY KEY CLUSTERED (QuarantineId))");
  Sql("INSERT INTO Messages (TypeId, Sender, Recipients, ForwardRecipients, SubmitTime, Reason, MessageSize) VALUES "
      "(1, 's', 'r', NULL, '2024-01-01', 200, 1)");
  auto upgraded = [&] {
    plat::sqldb::Result r;
    const bool ran = m_sql->Execute("SELECT SsState, ForwardRecipients FROM Messages", {}, r, kTimeoutMs);
    if (!ran && std::getenv("VLT_DEBUG")) std::fprintf(stderr, "%s\n", m_sql->Errors()[0].description.c_str());
    return ran && r.rows.size() == 1 && r.rows[0][0] == Value::Int(0) && r.rows[0][1] == Value::Text("");
  };
  // A subkey made before the watcher starts.
  plat::reg::Key params, sub;
  ASSERT_EQ(plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kVltParametersKey, params), ERROR_SUCCESS);
  m_vlt.reset();
  ASSERT_EQ(params.CreateSubKey("Other", sub), ERROR_SUCCESS);
  m_vlt = std::make_unique<CVltDatabase>();
  ASSERT_EQ(sub.SetString("Anything", "x"), ERROR_SUCCESS);  // below the key: not watched
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(upgraded());
  ASSERT_EQ(params.SetString("SqlProvider", "SQLOLEDB"), ERROR_SUCCESS);
  EXPECT_TRUE(Eventually(upgraded));
  // Running the upgrade again changes nothing and succeeds; the commit
  // tokens are unique from now on.
  EXPECT_TRUE(m_vlt->UpgradeDatabase());
  int64_t id = 0;
  EXPECT_TRUE(m_vlt->AddAttachmentToDb("a", Infected, "", 1, id, "", "", "", "", "", "N", {}, nullptr, "t"));
  EXPECT_FALSE(m_vlt->AddAttachmentToDb("b", Infected, "", 1, id, "", "", "", "", "", "N", {}, nullptr, "t"));

  // Renamed to a database that does not exist: made, with the whole table.
  const std::string renamed = m_database->name() + "_renamed";
  ASSERT_EQ(params.SetString("DatabaseName", renamed), ERROR_SUCCESS);
  EXPECT_TRUE(Eventually([&] {
    try {
      CDBQuery q;
      q.SetQuery("SELECT count(*) FROM Messages WHERE SsAttemptNumber = 0 AND ForwardRecipients = ''");
      q.Execute();
      int n = -1;
      q >> n;
      return n == 0;
    } catch (const CDBException&) {
      return false;
    }
  }));
  EXPECT_EQ(m_vlt->DatabaseName(), renamed);
}

// A change of the data source while statements run: the embedded database
// first, then a PostgreSQL server, without a restart.
TEST(DataSourceSwitch, StatementsFollowTheParameters) {
  const std::string unavailable = TestDatabase::Unavailable(Backend::PostgreSQL);
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  plat::reg::ResetForTests();
  velmoran::test::TempRoot root;
  TestDatabase lite(Backend::SQLite, root.path()), pg(Backend::PostgreSQL, root.path());
  ASSERT_TRUE(lite.ok() && pg.ok());
  for (const TestDatabase* db : {&lite, &pg}) {
    plat::sqldb::Result r;
    ASSERT_TRUE(db->Connect()->Execute(MessagesTableStatement(), {}, r, kTimeoutMs));
  }
  ASSERT_TRUE(velmoran::test::WriteQuarantineDatabaseParameters(lite, root.path()));
  {
    CVltDatabase db;
    int64_t id = 0;
    ASSERT_TRUE(db.AddAttachmentToDb("first", Infected, "", 1, id, "", "", "", "", "", "N", {}));
    ASSERT_TRUE(velmoran::test::WriteQuarantineDatabaseParameters(pg, root.path()));
    EXPECT_TRUE(Eventually([&] {
      plat::sqldb::Result r;
      return db.AddAttachmentToDb("second", Infected, "", 1, id, "", "", "", "", "", "N", {}) &&
             pg.Connect()->Execute("SELECT ObjectId FROM Messages", {}, r, kTimeoutMs) && !r.rows.empty();
    }));
    plat::sqldb::Result r;
    ASSERT_TRUE(lite.Connect()->Execute("SELECT ObjectId FROM Messages", {}, r, kTimeoutMs));
    ASSERT_FALSE(r.rows.empty());
    EXPECT_EQ(r.rows[0][0], Value::Text("first"));
  }
  PoolRegistry::DestroyAll();
  plat::reg::ResetForTests();
}

// The parameters as read from the registry, without a server: pools are
// registered, not opened.
class ParametersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kVltParametersKey, m_key), ERROR_SUCCESS);
    uint8_t block[kPasswordWorkBytes + 8];
    uint32_t length = 0;
    ASSERT_TRUE(EncryptPasswordA("p'w;d", block, &length));
    m_password.assign(block, block + length);
  }
  void TearDown() override {
    PoolRegistry::DestroyAll();
    plat::reg::ResetForTests();
  }
  void WriteAll() {
    ASSERT_EQ(m_key.SetString("ServerAddress", "/srv/db"), ERROR_SUCCESS);
    ASSERT_EQ(m_key.SetString("DatabaseName", "QDB"), ERROR_SUCCESS);
    ASSERT_EQ(m_key.SetString("UserVltName", "vlt"), ERROR_SUCCESS);
    ASSERT_EQ(m_key.SetBinary("UserVltPassword", m_password), ERROR_SUCCESS);
    ASSERT_EQ(m_key.SetString("SqlProvider", "SQLNCLI"), ERROR_SUCCESS);
  }
  // Whether construction succeeded.
  bool Construct() {
    try {
      CVltDatabase db;
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }
  static std::string PoolString(const char* name) {
    FLockGuard guard(&PoolRegistry::Lock());
    auto pool = PoolRegistry::Find(name);
    return pool ? pool->ConnectionString() : std::string();
  }
  void SetRaw(const char* name, DWORD type, std::vector<uint8_t> bytes) {
    ASSERT_EQ(m_key.SetValue(name, type, bytes.data(), bytes.size()), ERROR_SUCCESS);
  }

  velmoran::test::TempRoot m_root;
  plat::reg::Key m_key;
  std::vector<uint8_t> m_password;
};

TEST_F(ParametersTest, PoolsCarryTheValuesAndThePasswordIsNeverTraced) {
  WriteAll();
  velmoran::test::TraceCapture trace(m_root.path());
  ASSERT_TRUE(Construct());
  EXPECT_EQ(PoolRegistry::DefaultProvider(), "SQLNative");
  EXPECT_EQ(PoolString("SQL"),
            "Provider=sqloledb;Data Source=/srv/db;User Id=vlt;Password='p''w;d';Initial Catalog=QDB");
  EXPECT_EQ(PoolString("SQLNative_System"), "Provider=sqlncli;Data Source=/srv/db;User Id=vlt;Password='p''w;d';");
  plat::sqldb::DataSource ds;
  ASSERT_TRUE(plat::sqldb::ParseConnectionString(PoolString("SQLNative"), ds));
  EXPECT_EQ(ds.password, "p'w;d");
  EXPECT_EQ(ds.catalog, "qdb");
  EXPECT_EQ(trace.Count("p'w;d"), 0u);
  EXPECT_EQ(trace.Count("Password decoded successfully: ******'"), 1u);

  // The provider's text chooses the default pool.
  for (auto [provider, pool] : {std::pair{"sqloledb", "SQL"}, {"SQLNative", "SQL"}, {"MySqlNcli.1", "SQLNative"}}) {
    ASSERT_EQ(m_key.SetString("SqlProvider", provider), ERROR_SUCCESS);
    ASSERT_TRUE(Construct());
    EXPECT_EQ(PoolRegistry::DefaultProvider(), pool) << provider;
  }
}

TEST_F(ParametersTest, MissingOrMalformedValues) {
  // Without a database name the default one is used.
  WriteAll();
  ASSERT_EQ(m_key.DeleteValue("DatabaseName"), ERROR_SUCCESS);
  EXPECT_TRUE(Construct());
  EXPECT_EQ(PoolString("SQL"),
            "Provider=sqloledb;Data Source=/srv/db;User Id=vlt;Password='p''w;d';Initial "
            "Catalog=NVQBV_Quarantine");
  // Without a provider the read fails, after registering the pools with
  // "SQL" as the default.
  WriteAll();
  ASSERT_EQ(m_key.DeleteValue("SqlProvider"), ERROR_SUCCESS);
  PoolRegistry::DestroyAll();
  EXPECT_FALSE(Construct());
  EXPECT_EQ(PoolRegistry::DefaultProvider(), "SQL");
  EXPECT_NE(PoolString("SQL_System"), "");

  const std::vector<uint8_t> ab = {'a', 0, 'b', 0};
  struct Case {
    const char* what;
    const char* name;
    DWORD type;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"odd byte length", "ServerAddress", plat::reg::REG_SZ, {'a', 0, 'b', 0, 0}},
      {"no terminating null", "ServerAddress", plat::reg::REG_SZ, ab},
      {"not a string", "UserVltName", plat::reg::REG_DWORD, {1, 0, 0, 0}},
      {"password not binary", "UserVltPassword", plat::reg::REG_SZ, {'a', 0, 0, 0}},
      {"password not enciphered", "UserVltPassword", plat::reg::REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"password block too long", "UserVltPassword", plat::reg::REG_BINARY, std::vector<uint8_t>(264, 0)},
  };
  for (const Case& c : cases) {
    WriteAll();
    SetRaw(c.name, c.type, c.bytes);
    EXPECT_FALSE(Construct()) << c.what;
  }
  WriteAll();
  SetRaw("ServerAddress", plat::reg::REG_EXPAND_SZ, {'a', 0, 'b', 0, 0, 0});
  EXPECT_TRUE(Construct());
}

INSTANTIATE_TEST_SUITE_P(, DatabaseTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                           return velmoran::test::BackendName(p.param);
                         });

}  // namespace
}  // namespace vlt
