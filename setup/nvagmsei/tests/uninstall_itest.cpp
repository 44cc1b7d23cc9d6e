// The agent uninstall: the console and event-viewer checks with OK then
// Cancel, no right to install services (message 34), the language
// library loaded from the rollback file's folder and deleted afterwards, a
// failed transport-agent removal that closes the log and restarts the
// management agent, and the exclusion clean-up that matches whole folders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "setup/accounts/service_account.h"
#include "setup/common/protocol.h"
#include "setup/nvagmsei/install_exports.h"
#include "setup/nvagmsei/uninstall.h"
#include "standins/dialogs/dialogs.h"
#include "standins/setup-engine/nvisu/nvisu.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::setup {
namespace {

namespace reg = plat::reg;
namespace svc = plat::svc;
namespace fs = std::filesystem;

constexpr char kRollback[] = "C:\\Uninst\\rollback.log";
constexpr uid_t kNobody = 65534;

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    dlg::ResetForTests();
    fs::create_directories(plat::MapPath("C:\\Uninst"));
    ASSERT_EQ(NVISU_StartUninstallLogging(kRollback, "libnvagmsei.so"), 0);
    NVISU_SetCustomUnInstallString("UninstallLanguage", "deu");
    NVISU_SetCustomUnInstallString("UninstallLangDll", "NVAGMSEI");
    ASSERT_EQ(NVISU_StopUninstallLogging(), 0);
    fs::copy_file(NVAGMSEI_TEXTS, plat::MapPath("C:\\Uninst\\NVAGMSEI.eng"));
  }
  void TearDown() override {
    unsetenv("VELMORAN_BOX_ANSWERS");
    dlg::ResetForTests();
    reg::ResetForTests();
  }
  // A process of another name, as the process search sees it.
  plat::proc::Process StartAs(const std::string& name) {
    fs::path exe = m_root / name;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    plat::proc::SpawnOptions o;
    o.argv = {exe.string(), "60"};
    plat::proc::Process p;
    EXPECT_EQ(plat::proc::Process::Spawn(o, p), 0);
    return p;
  }
  test::TempRoot m_root;
};

TEST_F(UninstallTest, ConsoleAndEventViewerOkThenCancelAndTheLanguageLibraryInPlace) {
  test::WriteFileBytes(plat::MapPath("C:\\Uninst\\PSAPI.DLL"), "");
  const struct {
    const char* process;
    const char* message;
  } cases[] = {{kConsoleProcess, "Close the management console"}, {kEventViewerProcess, "Close the event viewer"}};
  for (const auto& c : cases) {
    plat::proc::Process running = StartAs(c.process);
    setenv("VELMORAN_BOX_ANSWERS", "ok,cancel", 1);
    dlg::ResetForTests();
    EXPECT_EQ(PreUnInstall(nullptr, kRollback), -1) << c.process;
    auto shown = dlg::ShownMessages();
    ASSERT_EQ(shown.size(), 3u) << c.process;
    EXPECT_NE(shown[0].find(c.message), std::string::npos) << shown[0];
    EXPECT_NE(shown[1].find(c.message), std::string::npos) << "OK looks again";
    EXPECT_NE(shown[2].find("cancelled"), std::string::npos) << shown[2];
    running.Kill();
    running.Wait(10000);
  }
  const std::string file = plat::MapPath("C:\\Uninst\\NVAGMSEI.eng").string();
  EXPECT_EQ(LoadedLanguageFile(), file) << "deu is missing: the English library, where it lies";

  EXPECT_EQ(PostUnInstall(nullptr, kRollback), 0);
  EXPECT_FALSE(fs::exists(file)) << "the library is deleted afterwards";
  EXPECT_FALSE(fs::exists(plat::MapPath(kRollback)));
}

TEST_F(UninstallTest, WithoutTheRightToInstallServicesNothingIsRemoved) {
  // The uninstall as an account without that right: a child process that
  // has given up root.
  test::WriteFileBytes(plat::MapPath("C:\\Uninst\\PSAPI.DLL"), "");
  // The uninstaller's folder and its language library are readable by all.
  for (const fs::path& p : {m_root.path(), m_root / "c", m_root / "c/Uninst"})
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(m_root / "c/Uninst/NVAGMSEI.eng", fs::perms::others_read, fs::perm_options::add);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(2);
    dlg::ResetForTests();
    int32_t result = PreUnInstall(nullptr, kRollback);
    std::string shown;
    for (const std::string& m : dlg::ShownMessages()) shown += m + "\n";
    if (write(fds[1], shown.data(), shown.size()) < 0) _exit(3);
    _exit(result == -1 ? 0 : 1);
  }
  close(fds[1]);
  std::string shown;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "PreUnInstall went on: " << status << "\n" << shown;
  EXPECT_NE(shown.find("right to install services"), std::string::npos) << shown;
}

TEST_F(UninstallTest, AFailedTransportAgentRemovalClosesTheLogAndRestartsTheAgent) {
  // The management agent of this root is found as it runs here, stopped
  // and started again; another root's agent is not this uninstall's.
  test::AgentService agent;
  ASSERT_TRUE(agent.Install());
  ASSERT_TRUE(agent.Start());
  svc::ServiceStatusProcess before, after;
  ASSERT_EQ(svc::QueryServiceStatusEx(kAgentServiceName, before), ERROR_SUCCESS);
  SetTransportAgentScript([](const char*, bool, bool, bool) { return 0; });
  EXPECT_EQ(UnInstall(nullptr, kRollback), NVWSSAPI_FAILED);
  EXPECT_STREQ(LastErrorText(), kTransportAgentUnregisterFailed);
  EXPECT_TRUE(agent.WaitState(svc::SERVICE_RUNNING)) << "the agent runs again";
  ASSERT_EQ(svc::QueryServiceStatusEx(kAgentServiceName, after), ERROR_SUCCESS);
  EXPECT_NE(before.processId, after.processId) << "stopped and started again";
  agent.Stop();
}

TEST_F(UninstallTest, ExclusionsMatchWholeFolders) {
  test::AgentService agent;
  ASSERT_TRUE(agent.Install());
  ASSERT_TRUE(agent.Start());
  ZovConnection c = nullptr;
  ASSERT_EQ(ZovInitialize(&c, nullptr), 0);
  auto setTable = [&](const char* oid, const std::vector<std::string>& rows) {
    ZbPolicyVar t = nullptr;
    ASSERT_EQ(ZbpCreatePolicyTable(&t), 0);
    ASSERT_EQ(ZbpSetOID(t, oid), 0);
    for (uint32_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(ZbpInsertRow(t, -1), 0);
      ASSERT_EQ(ZbpSetCellStringA(t, i, 0, rows[i].c_str()), 0);
    }
    ASSERT_EQ(ZovSetPolicy(c, t, 0), 0);
    ZbpClose(t);
  };
  auto rowsOf = [&](const char* oid) {
    std::vector<std::string> rows;
    ZbPolicyVar t = nullptr;
    ZbpCreatePolicyTable(&t);
    ZbpSetOID(t, oid);
    uint32_t n = 0, columns = 0;
    if (ZovGetPolicy(c, t) == 0 && ZbpGetTableDimensions(t, &n, &columns) == 0)
      for (uint32_t i = 0; i < n; ++i) {
        char cell[260] = {};
        ZbpGetCellStringA(t, i, 0, cell, sizeof cell);
        rows.push_back(cell);
      }
    ZbpClose(t);
    return rows;
  };
  setTable(oid::kFileAvExclusionsTable, {"C:\\A\\Work2", "c:\\a\\work\\sub", "C:\\A\\Work"});
  setTable(oid::kFileAvServerExclusionsTable, {"C:\\A\\Work", "C:\\A\\Q\\x", "C:\\A\\Qx"});
  ASSERT_TRUE(test::Set(oid::kSCIPWorkingDirectory, "C:\\A\\Work", true));
  ASSERT_TRUE(test::Set(oid::kQuarantineStoragePath, "C:\\A\\Q", true));
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kNvavKey, k), ERROR_SUCCESS);
  fs::create_directories(plat::MapPath("C:\\NVAV"));
  k.SetString("Path", "C:\\NVAV");

  // The agent runs: the clean-up stops it and edits its policy once it
  // runs again.
  svc::ServiceStatusProcess before, after;
  ASSERT_EQ(svc::QueryServiceStatusEx(kAgentServiceName, before), ERROR_SUCCESS);
  EXPECT_EQ(PostUnInstall(nullptr, kRollback), 0);
  ASSERT_EQ(svc::QueryServiceStatusEx(kAgentServiceName, after), ERROR_SUCCESS);
  EXPECT_NE(before.processId, after.processId);
  ZovUninitialize(c);
  ASSERT_EQ(ZovInitialize(&c, nullptr), 0);
  EXPECT_EQ(rowsOf(oid::kFileAvExclusionsTable), (std::vector<std::string>{"C:\\A\\Work2", "C:\\A\\Work"}))
      << "one row per call; a longer folder name is another folder";
  EXPECT_EQ(rowsOf(oid::kFileAvServerExclusionsTable), (std::vector<std::string>{"C:\\A\\Qx"}));
  ZovUninitialize(c);
  agent.Stop();
}

}  // namespace
}  // namespace velmoran::setup
