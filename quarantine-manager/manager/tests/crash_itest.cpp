// Crash safety: the quarantine manager runs in a child process (this test
// program, serving the quarantine object over platform/com) and is killed
// with SIGKILL while 8 clients commit attachments, or at each step of one
// commit. After each restart, every commit a client saw succeed has its row
// and its file, and no row points at a missing file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "lib/quarantine/interface/quarantine_manager_com.h"
#include "platform/process/process.h"
#include "tests/support/quarantine_environment.h"

namespace vlt::manager_test {
namespace {

using namespace velmoran::test;

constexpr const char* kHostQuarantine = "VLT_TEST_HOST_QUARANTINE";
constexpr const char* kHostLog = "VLT_TEST_HOST_LOG";
// The step of a commit at which the child kills itself, when set.
constexpr const char* kHostKillAt = "VLT_TEST_HOST_KILL_AT";
constexpr std::pair<const char*, vlt::test::CommitStep> kSteps[] = {{"copied", vlt::test::CommitStep::Copied},
                                                                    {"inserted", vlt::test::CommitStep::Inserted},
                                                                    {"named", vlt::test::CommitStep::Named}};
constexpr int kClients = 8;
constexpr int kKills = 3;

// The child: serves the quarantine object until it is killed. Runs only
// when the parent started this program for it.
TEST(CrashHost, Serve) {
  const char* quarantine = std::getenv(kHostQuarantine);
  const char* log = std::getenv(kHostLog);
  if (quarantine == nullptr || log == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  ASSERT_TRUE(CreateProcessEvents());
  CSettings settings(nullptr);
  CSettingsValues values;
  values.m_quarantineDir = quarantine;
  values.m_quarantineLogDirectory = log;
  values.m_quarantineSubdirFilesMaximumNumber = 50;
  values.m_numRotatedQuarantineLogs = 8;
  values.m_quarantinelogRotateInterval = kDefaultLogRotateInterval;
  test::SetValues(settings, values);
  g_settings = &settings;
  CStatistics statistics(nullptr);
  g_statistics = &statistics;
  CLogger logger;
  logger.RotateLogFiles();
  g_logger = &logger;
  if (const char* killAt = std::getenv(kHostKillAt)) {
    for (const auto& [name, step] : kSteps) {
      if (std::strcmp(name, killAt) != 0) continue;
      vlt::test::SetCommitStepHook([at = step](vlt::test::CommitStep reached) {
        if (reached == at) ::raise(SIGKILL);
      });
    }
  }
  std::unique_ptr<plat::com::ClassServer> server;
  ASSERT_EQ(RegisterFQuarantineManagerClassObject([] { return MakeFQuarantineManager(); }, server), S_OK);
  for (;;) ::pause();  // until SIGKILL
}

struct Committed {
  int64_t id;
  std::string content;
};

class CrashTest : public BackendTest {
 protected:
  void StartHost(const char* killAt = nullptr) {
    plat::proc::SpawnOptions o;
    o.argv = {velmoran::test::SelfExecutable(), "--gtest_filter=CrashHost.Serve"};
    o.setEnv[kHostQuarantine] = m_env.m_quarantine.string();
    o.setEnv[kHostLog] = m_env.m_log.string();
    if (killAt != nullptr) o.setEnv[kHostKillAt] = killAt;
    o.stdoutPath = (m_env.m_root / "host.out").string();
    ASSERT_EQ(plat::proc::Process::Spawn(o, m_host), ERROR_SUCCESS);
    ASSERT_TRUE(Eventually([&] {
      std::shared_ptr<IFQuarantineManager> probe;
      return CreateFQuarantineManager(probe) == S_OK;
    })) << ReadFileBytes(m_env.m_root / "host.out");
  }

  // A client: commits its own work files until told to stop; keeps what
  // the manager reported as stored.
  void Client(int n) {
    for (int i = 0; !m_stop.load(); ++i) {
      const std::string content = "client " + std::to_string(n) + " item " + std::to_string(i);
      VLT_QUARANTINE_ATTACHMENT_INFO a;
      a.objectId = "item" + std::to_string(i) + ".bin";
      a.reason = Infected;
      a.attachmentSize = static_cast<int32_t>(content.size());
      a.storagePath = m_env.Work("c" + std::to_string(n) + "_" + std::to_string(i), content);
      a.sender = "s@example.com";
      a.recipients = "r@example.com";
      std::shared_ptr<IFQuarantineManager> vlt;
      int64_t id = 0;
      if (CreateFQuarantineManager(vlt) == S_OK && vlt->QuarantineAttachment(&a, &id) == S_OK) {
        std::lock_guard<std::mutex> g(m_lock);
        m_committed.push_back({id, content});
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::unlink(a.storagePath.c_str());
    }
  }

  // The regular files of the store: hidden copies, or stored files.
  size_t StoreFiles(bool copies) {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(m_env.m_quarantine))
      n += e.is_regular_file() && IsStoreCopyName(e.path().filename().string()) == copies ? 1 : 0;
    return n;
  }
  // Every row names a file that is there.
  void ExpectNoRowWithoutItsFile() {
    for (const auto& row : m_env.Sql("SELECT QuarantineId, StoragePath FROM Messages").rows)
      EXPECT_TRUE(fs::is_regular_file(row[1].AsText())) << row[0].AsInt() << " " << row[1].AsText();
  }

  size_t CommittedCount() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_committed.size();
  }

  plat::proc::Process m_host;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::vector<Committed> m_committed;
};

TEST_P(CrashTest, KilledWhileClientsCommitNothingReportedIsLost) {
  StartHost();
  std::vector<std::thread> clients;
  for (int n = 0; n < kClients; ++n) clients.emplace_back([this, n] { Client(n); });
  for (int kill = 0; kill < kKills; ++kill) {
    const size_t before = CommittedCount();
    // Killed in the middle of the commits: a while after they got going.
    ASSERT_TRUE(Eventually([&] { return CommittedCount() >= before + 40; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * kill));
    ASSERT_TRUE(m_host.Kill(SIGKILL));
    m_host.Wait(INFINITE);
    StartHost();
  }
  const size_t before = CommittedCount();
  ASSERT_TRUE(Eventually([&] { return CommittedCount() >= before + 40; }));
  m_stop = true;
  for (auto& c : clients) c.join();
  m_host.Kill(SIGKILL);
  m_host.Wait(INFINITE);

  // Every reported commit: its row, and its file with the content sent.
  std::map<int64_t, std::string> rows;
  for (const auto& row : m_env.Sql("SELECT QuarantineId, StoragePath FROM Messages").rows)
    rows[row[0].AsInt()] = row[1].AsText();
  for (const Committed& c : m_committed) {
    auto it = rows.find(c.id);
    ASSERT_NE(it, rows.end()) << c.id;
    EXPECT_EQ(ReadFileBytes(it->second), c.content) << c.id;
  }
  // No row without its file.
  for (const auto& [id, path] : rows) {
    EXPECT_FALSE(path.empty()) << id;
    EXPECT_TRUE(fs::is_regular_file(path)) << id << " " << path;
  }
  EXPECT_GE(rows.size(), m_committed.size());
  std::printf("%zu commits reported, %zu rows after %d kills\n", m_committed.size(), rows.size(), kKills);
}

TEST_P(CrashTest, KilledAtEachStepOfACommit) {
  // What each kill leaves: a hidden copy (no row yet, or one in a
  // transaction that dies with the process), or after the rename a stored
  // file whose row never came.
  const struct {
    const char* step;
    size_t copies, unnamedFiles;
  } cases[] = {{"copied", 1, 0}, {"inserted", 1, 0}, {"named", 0, 1}};
  size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    StartHost(c.step);
    VLT_QUARANTINE_ATTACHMENT_INFO a;
    a.objectId = std::string(c.step) + ".bin";
    a.reason = Infected;
    a.storagePath = m_env.Work(c.step, c.step);
    a.attachmentSize = static_cast<int32_t>(std::strlen(c.step));
    a.sender = "s@example.com";
    a.recipients = "r@example.com";
    std::shared_ptr<IFQuarantineManager> vlt;
    ASSERT_EQ(CreateFQuarantineManager(vlt), S_OK);
    int64_t id = 0;
    EXPECT_TRUE(FAILED(vlt->QuarantineAttachment(&a, &id)));
    vlt.reset();
    m_host.Wait(INFINITE);
    EXPECT_EQ(m_env.Count(), static_cast<int64_t>(stored));
    EXPECT_EQ(StoreFiles(true), c.copies);
    EXPECT_EQ(StoreFiles(false), stored + c.unnamedFiles);
    ExpectNoRowWithoutItsFile();

    // Started again: the copy goes, a stored file stays; the commit made
    // again is stored.
    StartHost();
    EXPECT_EQ(StoreFiles(true), 0u);
    ASSERT_EQ(CreateFQuarantineManager(vlt), S_OK);
    ASSERT_EQ(vlt->QuarantineAttachment(&a, &id), S_OK);
    ++stored;
    auto r = m_env.Sql("SELECT StoragePath FROM Messages WHERE QuarantineId=?", {Value::Int(id)});
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(ReadFileBytes(r.rows[0][0].AsText()), c.step);
    vlt.reset();
    m_host.Kill(SIGKILL);
    m_host.Wait(INFINITE);
  }
  ExpectNoRowWithoutItsFile();
}

INSTANTIATE_TEST_SUITE_P(, CrashTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                           return velmoran::test::BackendName(p.param);
                         });

}  // namespace
}  // namespace vlt::manager_test
