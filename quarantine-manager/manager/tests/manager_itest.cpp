// The quarantine object on a real store folder and a real quarantine
// database (both back ends where the database matters): quarantining and
// taking back, the store's sub-directories, statistics, thresholds and
// alerts (read back from a real agent), and the reports of the protection
// service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "lib/quarantine/common/service_keys.h"
#include "lib/quarantine/common/vlt_oids.h"
#include "lib/quarantine/events/event_map.h"
#include "lib/quarantine/interface/quarantine_manager_com.h"
#include "platform/com/access.h"
#include "platform/timers/clock.h"
#include "quarantine-manager/tools/vlt_tools.h"
#include "tests/support/agent/alert_agent.h"
#include "tests/support/other_account.h"
#include "tests/support/quarantine_environment.h"

namespace vlt::manager_test {
namespace {

using namespace velmoran::test;

constexpr const char* kModuleOid = vlt::oid::kVltModule;

VLT_QUARANTINE_ATTACHMENT_INFO Attachment(const std::string& name, const std::string& work, int32_t size = 5) {
  VLT_QUARANTINE_ATTACHMENT_INFO a;
  a.objectId = name;
  a.reason = Infected;
  a.reasonDetails = "Eicar-Test-Signature";
  a.attachmentSize = size;
  a.storagePath = work;
  a.sender = "sender@example.com";
  a.recipients = "rcpt@example.com";
  a.subject = "Subject";
  a.mailBoxName = "Mailbox";
  a.parentFolder = "Inbox";
  a.metaData = {1, 2, 3};
  return a;
}

class ManagerBase : public EnvironmentTest {
 protected:
  void Start(Backend backend, const std::string& folder = "quarantine") { StartOn(backend, folder); }
  void Make() {
    m_object.reset();
    m_object = std::make_unique<CFQuarantineManager>();
  }
  // Quarantines an attachment; the result, the id and the stored path.
  HRESULT Put(const std::string& name, const std::string& content, int64_t& id, std::string* stored = nullptr) {
    const auto a = Attachment(name, m_env.Work("w" + std::to_string(m_works++), content));
    const HRESULT hr = m_object->QuarantineAttachment(&a, &id);
    if (stored != nullptr && SUCCEEDED(hr)) {
      auto r = m_env.Sql("SELECT StoragePath FROM Messages WHERE QuarantineId=?", {Value::Int(id)});
      *stored = r.rows.empty() ? std::string() : r.rows[0][0].AsText();
    }
    return hr;
  }
  std::vector<std::string> SubDirectories() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_env.m_quarantine)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<CFQuarantineManager> m_object;
  int m_works = 0;
};

class ManagerTest : public ManagerBase, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override { Start(GetParam()); }
};

// The store's behaviour does not depend on the back end.
class StoreTest : public ManagerBase {};

TEST_P(ManagerTest, TakenBackWholeWhenTheFileOrThePathCannotBeStored) {
  Make();
  // The work file is missing: 0x80040204, no row, a line in the action log.
  int64_t id = 0;
  auto missing = Attachment("x.exe", (m_env.m_work / "gone").string());
  EXPECT_EQ(m_object->QuarantineAttachment(&missing, &id), VltQuarantineError::StorageStoreFailed);
  EXPECT_EQ(m_env.Count(), 0);
  EXPECT_NE(m_env.ActionLog().find(";  [failure];  Quarantine attachment;  Name = " + missing.storagePath +
                                   ";  Failed to store information in quarantine storage.\r\n"),
            std::string::npos)
      << m_env.ActionLog();

  // The path cannot be written: 0x80040203, and neither row nor file stays.
  if (GetParam() == Backend::SQLite) {
    m_env.Sql(
        "CREATE TRIGGER NoPath BEFORE UPDATE OF StoragePath ON Messages BEGIN SELECT RAISE(ABORT, 'no path'); "
        "END");
  } else {
    m_env.Sql(
        "CREATE FUNCTION no_path() RETURNS trigger AS 'BEGIN RAISE EXCEPTION ''no path''; END;' LANGUAGE "
        "plpgsql");
    m_env.Sql("CREATE TRIGGER NoPath BEFORE UPDATE OF StoragePath ON Messages FOR EACH ROW EXECUTE FUNCTION no_path()");
  }
  EXPECT_EQ(Put("y.exe", "content", id), VltQuarantineError::DatabaseStoreFailed);
  EXPECT_EQ(m_env.Count(), 0);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(m_env.m_quarantine)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 0u);
  EXPECT_EQ(m_object->FileCount(), 0u);
  m_env.Sql("DROP TRIGGER NoPath" + std::string(GetParam() == Backend::SQLite ? "" : " ON Messages"));

  // A retried commit makes the one row.
  std::string stored;
  ASSERT_EQ(Put("y.exe", "content", id, &stored), S_OK);
  EXPECT_EQ(m_env.Count(), 1);
  EXPECT_EQ(ReadFileBytes(stored), "content");
  // A null record: 0x80040200, nothing stored, nothing logged.
  const std::string log = m_env.ActionLog();
  EXPECT_EQ(m_object->QuarantineAttachment(nullptr, &id), VltQuarantineError::WrongParameters);
  EXPECT_EQ(m_object->QuarantineMail(nullptr, &id), VltQuarantineError::WrongParameters);
  EXPECT_EQ(m_env.Count(), 1);
  EXPECT_EQ(m_env.ActionLog(), log);
}

// The copy of a work file holds up no other writer of the database: it is
// made before the item's transaction begins.
TEST_P(ManagerTest, OtherWritersGoOnWhileAnItemIsCopied) {
  Make();
  auto writer = m_env.m_database->Connect();
  ASSERT_TRUE(writer);
  bool written = false;
  vlt::test::SetCommitStepHook([&](vlt::test::CommitStep step) {
    if (step != vlt::test::CommitStep::Copied) return;
    plat::sqldb::Result r;
    written = writer->Execute(
        "INSERT INTO Messages (TypeId, Sender, Recipients, SubmitTime, Reason, MessageSize) VALUES (0, 's', 'r', "
        "'2024-01-01', 200, 1)",
        {}, r, 1000);
  });
  int64_t id = 0;
  std::string stored;
  EXPECT_EQ(Put("big.bin", std::string(4 << 20, 'x'), id, &stored), S_OK);
  vlt::test::SetCommitStepHook(nullptr);
  EXPECT_TRUE(written);
  EXPECT_EQ(m_env.Count(), 2);
  EXPECT_EQ(fs::file_size(stored), 4u << 20);
}

TEST_P(ManagerTest, ReportsOfTheProtectionServiceSetStateReasonAndAttempts) {
  Make();
  int64_t id = 0;
  ASSERT_EQ(Put("a.doc", "x", id), S_OK);
  auto row = [&] {
    auto r = m_env.Sql(
        "SELECT ProcessState, Reason, ReprocessAttemptNumber, ReasonDetails FROM Messages WHERE "
        "QuarantineId=?",
        {Value::Int(id)});
    return std::to_string(r.rows[0][0].AsInt()) + " " + std::to_string(r.rows[0][1].AsInt()) + " " +
           std::to_string(r.rows[0][2].AsInt()) + " " + r.rows[0][3].AsText();
  };
  struct Case {
    int32_t status;
    const char* details;
    const char* row;
    const char* logged;
  };
  const Case cases[] = {
      {0, "", "3 200 0 Eicar-Test-Signature", "[success];  Reprocessing mail;  Id = "},
      {VltProcessStatus::CannotBeDelivered, "", "2 200 0 Eicar-Test-Signature", "Item cannot be delivered."},
      {VltProcessStatus::IsUnsafe, "", "2 600 1 Eicar-Test-Signature", "Item is unsafe."},
      {VltProcessStatus::IsSpam, "spam found", "2 500 1 spam found", "Item is spam."},
      {static_cast<int32_t>(0x8000FFFFu), "", "2 500 1 spam found", "Failed to process due to error '-2147418113'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(m_object->ProcessQuarantinedItemCompleted(id, c.status, c.details), S_OK);
    EXPECT_EQ(row(), c.row);
    EXPECT_NE(m_env.ActionLog().find(c.logged), std::string::npos);
  }
  EXPECT_EQ(m_object->UpdateQuarantinedItemReason(id, 0, "kept"), S_OK);
  EXPECT_EQ(m_object->UpdateQuarantinedItemReason(id, VltProcessStatus::CannotBeDelivered, "kept"), S_OK);
  EXPECT_EQ(row(), "2 500 1 spam found");
  EXPECT_EQ(m_object->UpdateQuarantinedItemReason(id, VltProcessStatus::HasBannedContent, "banned"), S_OK);
  EXPECT_EQ(row(), "2 410 1 banned");
  m_env.Sql("DROP TABLE Messages");
  EXPECT_EQ(m_object->UpdateQuarantinedItemReason(id, VltProcessStatus::IsInfected, "x"), E_FAIL);
  EXPECT_EQ(m_object->ProcessQuarantinedItemCompleted(id, 0, ""), E_FAIL);
}

// An admitted caller of another account reports on an item the quarantine
// does not hold: refused as a wrong parameter, with no action-log line.
TEST_P(ManagerTest, ReportOnAnItemThatIsNotHeldIsRefusedAndNotLogged) {
  if (!CanSwitchAccounts()) GTEST_SKIP() << "needs root to act as another account";
  Make();
  int64_t id = 0;
  ASSERT_EQ(Put("a.doc", "x", id), S_OK);
  const std::string log = m_env.ActionLog();
  plat::reg::Key app;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::ClassesRoot, "AppID\\" + plat::com::GuidToString(APPID_vlt), app),
            ERROR_SUCCESS);
  ASSERT_EQ(app.SetMultiString(plat::com::kAllowedAccountsValue, {std::to_string(kOtherAccount)}), ERROR_SUCCESS);
  ASSERT_EQ(chmod(m_env.m_root.path().c_str(), 0711), 0);
  std::shared_ptr<IFQuarantineManager> served(m_object.get(), [](IFQuarantineManager*) {});  // m_object owns it
  std::unique_ptr<plat::com::ClassServer> server;
  ASSERT_EQ(RegisterFQuarantineManagerClassObject([served] { return served; }, server), S_OK);
  const int64_t unknown = id + 1000;
  EXPECT_EQ(RunAsAccount(kOtherAccount,
                         [unknown] {
                           std::shared_ptr<IFQuarantineManager> vlt;
                           if (FAILED(CreateFQuarantineManager(vlt))) return 1;
                           const HRESULT hr = vlt->ProcessQuarantinedItemCompleted(unknown, 0, "");
                           return hr == VltQuarantineError::WrongParameters ? 0 : 2;
                         }),
            0);
  server.reset();
  EXPECT_EQ(m_env.ActionLog(), log);
  EXPECT_EQ(m_object->ProcessQuarantinedItemCompleted(id, 0, ""), S_OK);  // an item it holds
  EXPECT_NE(m_env.ActionLog(), log);
}

TEST_P(ManagerTest, StatisticsFollowTheDatabaseAndAnUnreachableOneRaisesOneAlertPerChange) {
  velmoran::test::AlertAgent agent;
  ASSERT_TRUE(agent.Start(kVltServiceName, kModuleOid));
  // Rows made before the object: counted per reason at its construction.
  m_env.Sql(
      "INSERT INTO Messages (TypeId, Sender, Recipients, SubmitTime, Reason, MessageSize) VALUES (1, 's', 'r', "
      "'2024-01-01', 500, 3000000000)");
  m_env.Sql(
      "INSERT INTO Messages (TypeId, Sender, Recipients, SubmitTime, Reason, MessageSize) VALUES (1, 's', 'r', "
      "'2024-01-01', 999, 7)");  // an unknown reason is left out
  Make();
  EXPECT_EQ(m_env.m_statistics.getTotalNumItems(), 1u);
  EXPECT_EQ(m_env.m_statistics.getTotalSize(), 3000000000u);
  EXPECT_EQ(m_env.m_statistics.getCategory(Spam).uCategoryNumItems, 1u);
  int64_t id = 0;
  ASSERT_EQ(Put("a.doc", "12345", id), S_OK);
  EXPECT_EQ(m_env.m_statistics.getTotalNumItems(), 2u);
  EXPECT_EQ(m_env.m_statistics.getCategory(Infected).uCategoryTotalSize, 5.0);

  // The database goes away: the counters stay, each call fails, one alert.
  m_env.Sql("DROP TABLE Messages");
  CFQuarantineManager::InitializeStatistics(*std::make_unique<CVltDatabase>());
  EXPECT_EQ(m_env.m_statistics.getTotalNumItems(), 2u);
  EXPECT_EQ(Put("b.doc", "x", id), VltQuarantineError::DatabaseStoreFailed);
  EXPECT_EQ(Put("c.doc", "x", id), VltQuarantineError::DatabaseStoreFailed);
  EXPECT_EQ(agent.Count(601), 1u);
  EXPECT_EQ(agent.Alerts().back(), "601 3 SQL Server is unavailable or does not exist.");
  // Back, then away again: a second alert.
  m_env.Sql(MessagesTableStatement());
  ASSERT_EQ(Put("d.doc", "x", id), S_OK);
  m_env.Sql("DROP TABLE Messages");
  EXPECT_EQ(Put("e.doc", "x", id), VltQuarantineError::DatabaseStoreFailed);
  EXPECT_EQ(agent.Count(601), 2u);
  EXPECT_NE(m_env.ActionLog().find("Name = " + (m_env.m_work / "w4").string() +
                                   ";  Failed to store information in quarantine database."),
            std::string::npos);
}

TEST_P(ManagerTest, ConcurrentCallsGetTheirOwnRowsAndFiles) {
  m_env.m_values.m_quarantineSubdirFilesMaximumNumber = 7;  // rolls over often
  m_env.Apply();
  Make();
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::vector<std::pair<int64_t, std::string>>> done(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string content = "item " + std::to_string(t) + "/" + std::to_string(i);
        const auto a = Attachment("f" + std::to_string(i) + ".bin",
                                  m_env.Work("t" + std::to_string(t) + "_" + std::to_string(i), content));
        int64_t id = 0;
        if (m_object->QuarantineAttachment(&a, &id) == S_OK) done[t].emplace_back(id, content);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> ids;
  for (const auto& list : done) {
    EXPECT_EQ(list.size(), static_cast<size_t>(kEach));
    for (const auto& [id, content] : list) {
      ids.insert(id);
      auto r = m_env.Sql("SELECT StoragePath FROM Messages WHERE QuarantineId=?", {Value::Int(id)});
      ASSERT_EQ(r.rows.size(), 1u);
      EXPECT_EQ(ReadFileBytes(r.rows[0][0].AsText()), content);
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  // 96 files, at most 7 per sub-directory.
  size_t files = 0;
  for (const std::string& d : SubDirectories()) {
    size_t here = 0;
    for (const auto& e : fs::directory_iterator(m_env.m_quarantine / d)) here += e.is_regular_file() ? 1 : 0;
    EXPECT_LE(here, 7u) << d;
    files += here;
  }
  EXPECT_EQ(files, static_cast<size_t>(kThreads * kEach));
}

// Calls that wait while another commits are committed together, in one
// transaction; a group that fails is taken back and each of its calls gets
// what it gets alone: an item whose path is refused (the group fails after
// its renames), two calls of one commit token (it fails at an insert).
TEST_P(ManagerTest, WaitingCallsCommitAsOneGroupAndAFailingItemFailsAlone) {
  if (GetParam() == Backend::SQLite) {
    m_env.Sql(
        "CREATE TRIGGER Refuse BEFORE UPDATE OF StoragePath ON Messages WHEN NEW.ObjectId = 'refused.bin' BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END");
  } else {
    m_env.Sql(
        "CREATE FUNCTION refuse() RETURNS trigger AS 'BEGIN IF NEW.ObjectId = ''refused.bin'' THEN RAISE EXCEPTION "
        "''refused''; END IF; RETURN NEW; END;' LANGUAGE plpgsql");
    m_env.Sql("CREATE TRIGGER Refuse BEFORE UPDATE OF StoragePath ON Messages FOR EACH ROW EXECUTE FUNCTION refuse()");
  }
  Make();
  constexpr int kCalls = 10;
  struct Call {
    std::string name, token;
    HRESULT hr = E_FAIL;
    int64_t id = 0;
  };
  // The first call to commit holds its transaction until all the others
  // wait; the steps show the groups (a group inserts all its rows first).
  // The longest run of inserts.
  // Once the group has failed, its calls commit alone side by side. The
  // refused call, when its statement has failed (and so its transaction has
  // ended) and before it takes back what it made, waits until every other
  // call has answered: another call may meanwhile have been given its id,
  // and with it its stored name, which the refused call must not touch.
  thread_local bool refusedThread = false;
  auto burst = [&](std::vector<Call>& calls) {
    std::mutex lock;
    std::vector<vlt::test::CommitStep> steps;
    bool held = false;
    std::atomic<size_t> answered{0};
    vlt::test::SetCommitStepHook([&](vlt::test::CommitStep step) {
      bool hold = false, alone = false;
      {
        std::lock_guard<std::mutex> g(lock);
        steps.push_back(step);
        hold = step == vlt::test::CommitStep::Inserted && !held;
        held = held || hold;
        // After the group's inserts: the refused call commits alone beside
        // the others (first to commit, it would hold them all back).
        alone =
            step == vlt::test::CommitStep::Refused && refusedThread &&
            static_cast<size_t>(std::count(steps.begin(), steps.end(), vlt::test::CommitStep::Inserted)) > calls.size();
      }
      if (hold) {
        EXPECT_TRUE(Eventually([&] { return m_object->WaitingCommits() == calls.size() - 1; }));
      }
      if (alone) {
        EXPECT_TRUE(Eventually([&] { return answered.load() == calls.size() - 1; }));
      }
    });
    std::vector<std::thread> threads;
    for (size_t i = 0; i < calls.size(); ++i)
      threads.emplace_back([&, i] {
        auto a =
            Attachment(calls[i].name, m_env.Work("g" + std::to_string(m_works + static_cast<int>(i)), calls[i].name));
        a.commitToken = calls[i].token;
        refusedThread = calls[i].name == "refused.bin";
        calls[i].hr = m_object->QuarantineAttachment(&a, &calls[i].id);
        ++answered;
      });
    for (auto& t : threads) t.join();
    vlt::test::SetCommitStepHook(nullptr);
    m_works += static_cast<int>(calls.size());
    size_t run = 0, longest = 0;
    for (vlt::test::CommitStep s : steps) {
      run = s == vlt::test::CommitStep::Inserted ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    return longest;
  };

  std::set<int64_t> ids;
  size_t stored = 0;
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "a refused path" : "one token twice");
    std::vector<Call> calls(kCalls);
    for (int i = 0; i < kCalls; ++i) calls[i].name = (refused ? "r" : "t") + std::to_string(i) + ".bin";
    if (refused) {
      calls[4].name = "refused.bin";
    } else {
      // One item sent twice (its reply was lost).
      calls[7].name = calls[6].name;
      calls[6].token = calls[7].token = NewCommitToken();
    }
    const size_t longest = burst(calls);
    // The nine waiting calls tried as one group: all nine rows inserted
    // before the refused path showed (a call that then commits alone and
    // fails before naming its copy may add its insert to the run).
    if (refused) {
      EXPECT_GE(longest, static_cast<size_t>(kCalls - 1));
    }
    for (const Call& c : calls) {
      if (c.name == "refused.bin") {
        EXPECT_EQ(c.hr, VltQuarantineError::DatabaseStoreFailed);
        continue;
      }
      ASSERT_EQ(c.hr, S_OK) << c.name;
      stored += ids.insert(c.id).second ? 1 : 0;
      auto r = m_env.Sql("SELECT StoragePath FROM Messages WHERE QuarantineId=?", {Value::Int(c.id)});
      ASSERT_EQ(r.rows.size(), 1u) << c.name;
      EXPECT_EQ(ReadFileBytes(r.rows[0][0].AsText()), c.name);
    }
    if (!refused) {
      EXPECT_EQ(calls[6].id, calls[7].id);
    }
  }
  EXPECT_EQ(stored, static_cast<size_t>(2 * kCalls - 2));
  // Rows and files agree: no copy left behind, no file of the refused item.
  EXPECT_EQ(m_env.Count(), static_cast<int64_t>(stored));
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(m_env.m_quarantine)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, stored);
  EXPECT_EQ(m_object->FileCount(), static_cast<uint32_t>(stored));
  EXPECT_EQ(m_env.m_statistics.getTotalNumItems(), static_cast<uint32_t>(stored));
}

TEST_P(ManagerTest, ARepeatedCommitTokenAnswersTheStoredItem) {
  Make();
  auto a = Attachment("x.exe", m_env.Work("first", "content"));
  a.commitToken = NewCommitToken();
  int64_t id = 0, again = 0;
  ASSERT_EQ(m_object->QuarantineAttachment(&a, &id), S_OK);
  // The same item again (its reply was lost; the work file may be gone).
  a.storagePath = (m_env.m_work / "gone").string();
  ASSERT_EQ(m_object->QuarantineAttachment(&a, &again), S_OK);
  EXPECT_EQ(again, id);
  // Two calls of one item at the same moment: one row.
  auto m = VLT_QUARANTINE_MAIL_INFO{};
  m.sender = "s";
  m.recipients = "r";
  m.reason = Spam;
  m.commitToken = "mail-token";
  int64_t ids[2] = {0, 0};
  std::thread t[2];
  for (int i = 0; i < 2; ++i)
    t[i] = std::thread([&, i] {
      VLT_QUARANTINE_MAIL_INFO mine = m;
      mine.storagePath = m_env.Work("mail" + std::to_string(i), "From: a\r\n\r\nbody\r\n");
      EXPECT_EQ(m_object->QuarantineMail(&mine, &ids[i]), S_OK);
    });
  for (auto& th : t) th.join();
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(m_env.Count(), 2);
  EXPECT_EQ(VltTools::CountFiles(m_env.m_quarantine.string(), "*", true), 2u);
  EXPECT_EQ(m_env.m_statistics.getTotalNumItems(), 2u);
  // A token that is not one: refused, nothing stored.
  for (const char* bad : {"a b", "x'--", "\xC3\xA9"}) {
    a.commitToken = bad;
    a.storagePath = m_env.Work("bad", "x");
    EXPECT_EQ(m_object->QuarantineAttachment(&a, &again), VltQuarantineError::WrongParameters) << bad;
  }
  a.commitToken = std::string(kMaxCommitTokenChars + 1, 'a');
  EXPECT_EQ(m_object->QuarantineAttachment(&a, &again), VltQuarantineError::WrongParameters);
  EXPECT_EQ(m_env.Count(), 2);
}

// A database switched to a new (or restored) copy does not know the
// store's files: they stay. Only the hidden copies a killed process left go.
TEST_F(StoreTest, ConstructionDeletesOnlyUnfinishedCopies) {
  Start(Backend::SQLite);
  Make();
  std::vector<std::string> kept(3);
  int64_t id = 0;
  for (std::string& path : kept) ASSERT_EQ(Put("a.txt", "x", id, &path), S_OK);
  m_object.reset();
  const fs::path folder = fs::path(kept[0]).parent_path();
  const CalendarTime utc{2024, 1, 2, 3, 4, 5};
  // Copies never named (of this version and of the one before), a file whose
  // row never came, and what is not the store's own.
  const fs::path copying = folder / ".0123456789abcdef.part";
  const fs::path older = folder / ("." + StoredName(utc, id + 1, "exe") + ".part");
  const fs::path orphan = folder / StoredName(utc, id + 1, "exe");
  const fs::path foreign = folder / "notes.txt";
  const fs::path otherFolder = m_env.m_quarantine / "Q20240101_000009";
  fs::create_directories(otherFolder);
  const fs::path elsewhere = otherFolder / StoredName(utc, id + 2, "");
  const fs::path otherCopy = otherFolder / ".fedcba9876543210.part";
  for (const fs::path& p : {copying, older, orphan, foreign, elsewhere, otherCopy}) WriteFileBytes(p, "x");

  TestDatabase empty(Backend::SQLite, m_env.m_root.path());
  ASSERT_TRUE(empty.ok()) << empty.error();
  plat::sqldb::Result r;
  ASSERT_TRUE(empty.Connect()->Execute(MessagesTableStatement(), {}, r, 30000));
  ASSERT_TRUE(WriteQuarantineDatabaseParameters(empty, m_env.m_root.path()));
  Make();
  for (const std::string& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  for (const fs::path& p : {orphan, foreign, elsewhere}) EXPECT_TRUE(fs::exists(p)) << p;
  for (const fs::path& p : {copying, older, otherCopy}) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST_F(StoreTest, SubDirectoriesRollOverAndARestartTakesTheGreatest) {
  Start(Backend::SQLite, "q_dir_1");  // an underscore in the store's own path
  const std::string today = Today();
  // None of today's yet: the first goes to _000001, made on demand.
  Make();
  EXPECT_EQ(CFQuarantineManager::GetCurrentQuarantineSubDirectoryPath(),
            (m_env.m_quarantine / (today + "_000001")).string());
  m_object.reset();

  // _000003 holds 999 of 1000: the next store goes there, the one after
  // starts _000004. An empty older folder goes at construction.
  fs::remove_all(m_env.m_quarantine / (today + "_000001"));
  fs::create_directories(m_env.m_quarantine / "Q20000101_000001");
  fs::create_directories(m_env.m_quarantine / "Q20000101_000002");
  WriteFileBytes(m_env.m_quarantine / "Q20000101_000002" / "kept", "x");
  const fs::path third = m_env.m_quarantine / (today + "_000003");
  fs::create_directories(third);
  for (int i = 0; i < 999; ++i) WriteFileBytes(third / ("f" + std::to_string(i)), "");
  Make();
  EXPECT_FALSE(fs::exists(m_env.m_quarantine / "Q20000101_000001"));
  EXPECT_TRUE(fs::exists(m_env.m_quarantine / "Q20000101_000002"));
  int64_t id = 0;
  std::string stored;
  ASSERT_EQ(Put("a.txt", "x", id, &stored), S_OK);
  EXPECT_EQ(fs::path(stored).parent_path(), third);
  ASSERT_EQ(Put("b.txt", "x", id, &stored), S_OK);
  EXPECT_EQ(fs::path(stored).parent_path().filename(), today + "_000004");
  m_object.reset();

  // After a restart with _000002 and _000010 the store goes on in _000010.
  fs::create_directories(m_env.m_quarantine / (today + "_000002"));
  fs::create_directories(m_env.m_quarantine / (today + "_000010"));
  WriteFileBytes(m_env.m_quarantine / (today + "_000010") / "f", "x");
  Make();
  ASSERT_EQ(Put("c.txt", "x", id, &stored), S_OK);
  EXPECT_EQ(fs::path(stored).parent_path().filename(), today + "_000010");
  // A smaller maximum: the next store starts the next folder.
  m_env.m_values.m_quarantineSubdirFilesMaximumNumber = 2;
  m_env.Apply();
  ASSERT_EQ(Put("d.txt", "x", id, &stored), S_OK);
  EXPECT_EQ(fs::path(stored).parent_path().filename(), today + "_000011");
}

TEST_F(StoreTest, TheCounterGoesOnAcrossDays) {
  Start(Backend::SQLite);
  m_env.m_values.m_quarantineSubdirFilesMaximumNumber = 1;
  m_env.Apply();
  plat::TestClock clock;
  auto noon = [](int day) {
    std::tm tm{};
    tm.tm_year = 110;
    tm.tm_mon = 3;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  };
  clock.SetWall(noon(3));
  fs::create_directories(m_env.m_quarantine / "Q20100403_000005");
  Make();
  int64_t id = 0;
  std::string stored;
  ASSERT_EQ(Put("a", "x", id, &stored), S_OK);
  EXPECT_EQ(fs::path(stored).parent_path().filename(), "Q20100403_000005");
  clock.SetWall(noon(4));
  ASSERT_EQ(Put("b", "x", id, &stored), S_OK);
  EXPECT_EQ(fs::path(stored).parent_path().filename(), "Q20100404_000006");
}

TEST_F(StoreTest, FileNamesCarryUtcAndTheirExtensionFoldersTheLocalDate) {
  Start(Backend::SQLite);
  // Local time a whole day ahead of UTC: the dates always differ.
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "XYZ-24", 1);
  tzset();
  Make();
  const auto before = plat::WallNow();
  int64_t id = 0;
  std::string stored;
  ASSERT_EQ(Put("archive.tar.gz", "x", id, &stored), S_OK);
  VLT_QUARANTINE_MAIL_INFO mail;
  mail.storagePath = m_env.Work("mail", "From: a\r\n\r\nbody");
  int64_t mailId = 0;
  ASSERT_EQ(m_object->QuarantineMail(&mail, &mailId), S_OK);
  int64_t plainId = 0;
  std::string plain;
  ASSERT_EQ(Put("report", "x", plainId, &plain), S_OK);
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  const CalendarTime utc = UtcCalendar(before);
  char utcDay[48], localDay[48];
  std::snprintf(utcDay, sizeof utcDay, "Q%04d%02d%02d", utc.year, utc.month, utc.day);
  const std::time_t t = std::chrono::system_clock::to_time_t(before) + 86400;
  std::tm next{};
  gmtime_r(&t, &next);
  std::snprintf(localDay, sizeof localDay, "Q%04d%02d%02d", next.tm_year + 1900, next.tm_mon + 1, next.tm_mday);
  const std::string name = fs::path(stored).filename().string();
  EXPECT_EQ(name.substr(0, 9), utcDay);
  EXPECT_EQ(name.substr(15), "_" + std::to_string(id) + ".[gz]");
  EXPECT_EQ(fs::path(stored).parent_path().filename(), std::string(localDay) + "_000001");
  EXPECT_EQ(fs::path(plain).filename().string().substr(15), "_" + std::to_string(plainId) + ".[]");
  auto r = m_env.Sql("SELECT StoragePath FROM Messages WHERE QuarantineId=?", {Value::Int(mailId)});
  EXPECT_EQ(fs::path(r.rows[0][0].AsText()).filename().string().substr(15), "_" + std::to_string(mailId) + ".[eml]");
}

TEST_F(StoreTest, TheThresholdTimerTicksEveryMinute) {
  Start(Backend::SQLite);
  velmoran::test::AlertAgent agent;
  ASSERT_TRUE(agent.Start(kVltServiceName, kModuleOid));
  plat::TestClock clock;
  Make();
  m_env.m_statistics.changeTotalNumItems(100001, 1);
  clock.Advance(kThresholdPeriodMs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(agent.Count(377), 0u);
  clock.Advance(1);
  EXPECT_TRUE(Eventually([&] { return agent.Count(377) == 1; }));
}

TEST_F(StoreTest, ThresholdAlertsCountDownAndFollowChangedSettings) {
  Start(Backend::SQLite);
  velmoran::test::AlertAgent agent;
  ASSERT_TRUE(agent.Start(kVltServiceName, kModuleOid));
  Make();
  m_env.m_statistics.changeTotalSize(201ull << 20, 1);
  m_env.m_statistics.changeTotalNumItems(100001, 1);
  // Both alerts at the first tick, then again only at the 60th tick after.
  m_object->NotifyIfQuarantineThreshholdSizeReached();
  const auto alerts = agent.Alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].substr(0, 10), "376 3 201|");
  EXPECT_EQ(alerts[1], "377 3 100001");
  for (int tick = 2; tick <= 60; ++tick) m_object->NotifyIfQuarantineThreshholdSizeReached();
  EXPECT_EQ(agent.Count(376), 1u);
  m_object->NotifyIfQuarantineThreshholdSizeReached();
  EXPECT_EQ(agent.Count(376), 2u);
  EXPECT_EQ(agent.Count(377), 2u);

  // A changed threshold (and severity) resets its countdown; 0 switches the
  // check off. A changed quarantine directory: the next store goes there.
  m_env.m_values.m_quarantineSizeThreshold = 150;
  m_env.m_values.m_quarantinedItemsThreshold = 0;
  m_env.m_values.m_notifyWhenQuarantineThresholdIsReached = 2;
  const fs::path moved = m_env.m_root / "moved";
  fs::create_directories(moved);
  m_env.m_values.m_quarantineDir = moved.string();
  m_env.Apply();
  g_QuarantineDirChanged.SignalAll();
  ASSERT_TRUE(Eventually(
      [&] { return CFQuarantineManager::GetCurrentQuarantineSubDirectoryPath().rfind(moved.string(), 0) == 0; }));
  int64_t id = 0;
  std::string stored;
  ASSERT_EQ(Put("a", "x", id, &stored), S_OK);
  EXPECT_EQ(fs::path(stored).parent_path().parent_path(), moved);
  ASSERT_TRUE(Eventually([&] {
    m_object->NotifyIfQuarantineThreshholdSizeReached();
    return agent.Count(376) == 3;
  }));
  EXPECT_EQ(agent.Alerts().back().substr(0, 10), "376 2 201|");
  for (int tick = 0; tick < 100; ++tick) m_object->NotifyIfQuarantineThreshholdSizeReached();
  EXPECT_EQ(agent.Count(377), 2u);

  // A directory that cannot be reached: alert 3, the store stays where it was.
  m_env.m_values.m_quarantineDir = (m_env.m_root / "missing").string();
  m_env.Apply();
  g_QuarantineDirChanged.SignalAll();
  ASSERT_TRUE(Eventually([&] { return agent.Count(3) == 1; }));
  EXPECT_EQ(agent.Alerts().back(), "3 3 " + (m_env.m_root / "missing").string() + "/");
  ASSERT_EQ(Put("b", "x", id, &stored), S_OK);
  EXPECT_EQ(fs::path(stored).parent_path().parent_path(), moved);
  m_object.reset();
  // Made while it cannot be reached: there is no object.
  EXPECT_EQ(MakeFQuarantineManager(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(, ManagerTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                           return velmoran::test::BackendName(p.param);
                         });

}  // namespace
}  // namespace vlt::manager_test
