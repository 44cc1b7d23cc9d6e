// The script runner with the interpreter's stand-in registered: the
// argument vector, working directory and environment the interpreter gets
// (silent and visible), the version found after the higher ones, the
// directory taken from the product's value or refused, the ownership checks
// on the script, and the machine-wide execution policy left alone.
#include "lib/service/transport_agent/agent_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "foundation/settings/product_key.h"
#include "platform/named/named.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "tests/support/shell_standin.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace velmoran::transport_agent {
namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;
using std::string;

void SetString(const string& path, const char* name, const string& value) {
  reg::Key key;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, path, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(name, value), ERROR_SUCCESS);
}

string GetString(const string& path, const char* name) {
  reg::Key key;
  string value = "<none>";
  if (reg::Key::Open(reg::Hive::LocalMachine, path, key) == ERROR_SUCCESS) key.GetString(name, value);
  return value;
}

// Lines of the stand-in's record that begin with `prefix`, without it.
std::vector<string> Lines(const string& record, const string& prefix) {
  std::vector<string> out;
  size_t at = 0;
  while (at < record.size()) {
    size_t end = record.find('\n', at);
    if (end == string::npos) end = record.size();
    if (record.compare(at, prefix.size(), prefix) == 0) out.push_back(record.substr(at + prefix.size(), end - at - prefix.size()));
    at = end + 1;
  }
  return out;
}

class AgentScript : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    fs::create_directories(agentDir);
    chmod(agentDir.c_str(), 0755);
    WriteScript("echo \"$1\" > ran.txt\n", 0644);
    setenv("VELMORAN_SHELL_RECORD", recordPath.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELMORAN_SHELL_RECORD");
    reg::ResetForTests();
  }
  void WriteScript(const string& body, mode_t mode) {
    velmoran::test::WriteFileBytes(agentDir / kScriptName, body);
    chmod((agentDir / kScriptName).c_str(), mode);
  }
  // The stand-in registered as version `version` with a machine-wide policy.
  void Register(int version, const string& policy = "Restricted") {
    SetString(ShellIdsKey(version), "ExecutionPolicy", policy);
    SetString(ShellIdsKey(version), "Path", velmoran::test::ShellStandinBinary());
    SetString(ShellEngineKey(version), "PowerShellVersion", std::to_string(version) + ".0");
  }
  string Record() { return velmoran::test::ReadFileBytes(recordPath); }
  string Ran() { return velmoran::test::ReadFileBytes(agentDir / "ran.txt"); }

  velmoran::test::TempRoot root;
  fs::path agentDir = root / "agent";
  fs::path recordPath = root / "record.txt";
};

TEST_F(AgentScript, ArgumentsDirectoryAndEnvironmentSilentAndVisible) {
  Register(3);
  setenv("VELMORAN_SERVICE_MARK", "kept", 1);
  const struct {
    BOOL install, set, silent;
    std::vector<string> argv;
  } cases[] = {
      {1, 1, 1, {"-nologo", "-ExecutionPolicy", "Unrestricted", "-command", ".\\nvtragnt.ps1 install"}},
      {1, 0, 0, {"-nologo", "-ExecutionPolicy", "Unrestricted", "-noexit", "-command", ".\\nvtragnt.ps1 uninstall"}},
      {0, 1, 1, {"-nologo", "-ExecutionPolicy", "Unrestricted", "-command", ".\\nvtragnt.ps1 enable"}},
      {0, 0, 0, {"-nologo", "-ExecutionPolicy", "Unrestricted", "-noexit", "-command", ".\\nvtragnt.ps1 disable"}},
  };
  for (const auto& c : cases) {
    fs::remove(recordPath);
    EXPECT_EQ(Execute_NVTRAGNT_Scrypt(agentDir.c_str(), c.install, c.set, c.silent), 1);
    const string record = Record();
    std::vector<string> expected = {velmoran::test::ShellStandinBinary()};
    expected.insert(expected.end(), c.argv.begin(), c.argv.end());
    EXPECT_EQ(Lines(record, "argv="), expected);
    EXPECT_EQ(Lines(record, "cwd="), std::vector<string>{agentDir.string()});
    EXPECT_EQ(Lines(record, "env=VELMORAN_SERVICE_MARK="), std::vector<string>{"kept"});
    EXPECT_EQ(Ran(), c.argv.back().substr(15) + "\n") << "the script ran with its verb";
  }
  unsetenv("VELMORAN_SERVICE_MARK");
}

TEST_F(AgentScript, TheHighestVersionWithBothValuesWins) {
  // Versions 9 to 2 each lack one of the two values.
  for (int v = 9; v >= 2; --v) SetString(ShellIdsKey(v), v % 2 ? "Path" : "ExecutionPolicy", "/nonexistent/shell");
  Register(1, "AllSigned");
  EXPECT_EQ(Execute_NVTRAGNT_Scrypt(agentDir.c_str(), 1, 1, 1), 1);
  EXPECT_EQ(Lines(Record(), "argv=").front(), velmoran::test::ShellStandinBinary());
  // The machine-wide value as the interpreter saw it during the run, and after.
  EXPECT_EQ(Lines(Record(), "policy1="), std::vector<string>{"AllSigned"});
  EXPECT_EQ(GetString(ShellIdsKey(1), "ExecutionPolicy"), "AllSigned");

  // A complete higher version is taken before version 1.
  fs::remove(recordPath);
  SetString(ShellIdsKey(1), "Path", "/nonexistent/shell");
  Register(4);
  EXPECT_EQ(Execute_NVTRAGNT_Scrypt(agentDir.c_str(), 1, 1, 1), 1);
  EXPECT_EQ(Lines(Record(), "argv=").front(), velmoran::test::ShellStandinBinary());
}

TEST_F(AgentScript, NoInterpreterRegistered) {
  velmoran::test::TraceCapture trace(root.path());
  SetString(ShellIdsKey(5), "Path", velmoran::test::ShellStandinBinary());  // without "ExecutionPolicy"
  EXPECT_EQ(Execute_NVTRAGNT_Scrypt(agentDir.c_str(), 1, 1, 1), 0);
  EXPECT_EQ(trace.Count("Cannot find PowerShell...\n"), 1u);
  EXPECT_FALSE(fs::exists(recordPath));
}

TEST_F(AgentScript, DirectoryFromTheProductOrNone) {
  Register(2);
  // No "InstallationDirectory": nothing of the interpreters' keys is read or written.
  reg::Key key;
  ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine, ShellIdsKey(2), key), ERROR_SUCCESS);
  const uint64_t before = key.ChangeSequence();
  EXPECT_EQ(RunTransportAgentInstall(), 0);
  EXPECT_EQ(key.ChangeSequence(), before);
  EXPECT_FALSE(fs::exists(recordPath));

  SetString(settings::kProductKey, kInstallationDirectoryValue, agentDir.string());
  EXPECT_EQ(RunTransportAgentInstall(), 1);
  EXPECT_EQ(Lines(Record(), "cwd="), std::vector<string>{agentDir.string()});
  EXPECT_EQ(Ran(), "install\n");
  EXPECT_EQ(key.ChangeSequence(), before) << "the machine-wide policy was not written";
}

TEST_F(AgentScript, EightBitDirectoryOfOneTo259Bytes) {
  velmoran::test::TraceCapture trace(root.path());
  Register(1);
  EXPECT_EQ(Execute_NVTRAGNT_ScryptA("", 1, 1, 1), 0);
  EXPECT_EQ(Execute_NVTRAGNT_ScryptA(string(260, 'd').c_str(), 1, 1, 1), 0);
  EXPECT_EQ(trace.Count("directory depth error (dwLeng=0\n"), 1u);
  EXPECT_EQ(trace.Count("directory depth error (dwLeng=260\n"), 1u);
  EXPECT_EQ(Execute_NVTRAGNT_ScryptA(agentDir.c_str(), 0, 1, 1), 1);
  EXPECT_EQ(Ran(), "enable\n");
}

TEST_F(AgentScript, ScriptOthersMayChangeIsNotRun) {
  Register(1);
  const struct {
    const char* what;
    mode_t folderMode, scriptMode;
    bool link;
  } cases[] = {
      {"group-writable script", 0755, 0664, false},
      {"world-writable script", 0755, 0646, false},
      {"group-writable folder", 0775, 0644, false},
      {"script is a link", 0755, 0644, true},
  };
  for (const auto& c : cases) {
    chmod(agentDir.c_str(), c.folderMode);
    fs::remove(agentDir / kScriptName);
    if (c.link) {
      velmoran::test::WriteFileBytes(root / "elsewhere.ps1", "echo \"$1\" > ran.txt\n");
      fs::create_symlink(root / "elsewhere.ps1", agentDir / kScriptName);
    } else {
      WriteScript("echo \"$1\" > ran.txt\n", c.scriptMode);
    }
    EXPECT_EQ(Execute_NVTRAGNT_Scrypt(agentDir.c_str(), 1, 1, 1), 0) << c.what;
    EXPECT_FALSE(fs::exists(recordPath)) << c.what;
  }
  chmod(agentDir.c_str(), 0755);
  fs::remove(agentDir / kScriptName);
  WriteScript("echo \"$1\" > ran.txt\n", 0644);
  EXPECT_EQ(Execute_NVTRAGNT_Scrypt(agentDir.c_str(), 1, 1, 1), 1);
}

TEST_F(AgentScript, OneRunAtATime) {
  Register(1);
  plat::LockFile other;
  ASSERT_TRUE(other.TryHold(kRunLockName));
  plat::TestClock clock;
  auto run = std::async(std::launch::async, [&] { return Execute_NVTRAGNT_Scrypt(agentDir.c_str(), 1, 1, 1); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(kRunLockWaitMs);
  EXPECT_EQ(run.get(), 0);
  EXPECT_FALSE(fs::exists(recordPath)) << "not started while another run holds the lock";
}

}  // namespace
}  // namespace velmoran::transport_agent
