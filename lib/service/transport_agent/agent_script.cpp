#include "lib/service/transport_agent/agent_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "foundation/settings/product_key.h"
#include "foundation/trace/trace.h"
#include "platform/named/named.h"
#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/timers/clock.h"

namespace velmoran::transport_agent {

std::string ShellIdsKey(int version) {
  return "SOFTWARE\\Microsoft\\PowerShell\\" + std::to_string(version) + "\\ShellIds\\Microsoft.PowerShell";
}

std::string ShellEngineKey(int version) {
  return "SOFTWARE\\Microsoft\\PowerShell\\" + std::to_string(version) + "\\PowerShellEngine";
}

namespace {

namespace reg = plat::reg;

// A REG_SZ value (an expandable string is refused too); nothing when the
// key or the value is missing or of another type.
std::optional<std::string> ReadStringValue(const std::string& subkey, const char* name) {
  reg::Key key;
  if (reg::Key::Open(reg::Hive::LocalMachine, subkey, key) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(name, &type, &data) != ERROR_SUCCESS || type != reg::REG_SZ) return std::nullopt;
  return plat::Utf16LeBytesToUtf8(data.data(), data.size());
}

std::optional<std::string> InstallationDirectory() {
  auto dir = ReadStringValue(settings::kProductKey, kInstallationDirectoryValue);
  if (dir && plat::Utf8ToUtf16(*dir).size() > kMaxDirectoryChars) {
    NVTRACE("", TRACE_ERROR, 1, "InstallationDirectory is too long\n");
    return std::nullopt;
  }
  return dir;
}

// Whether a file's owner may be trusted with code run as this service: root
// or the service's own account, and nobody else may write it.
bool OwnedSafely(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The script and its folder may be started: see the header.
bool ScriptIsTrusted(const std::string& dir) {
  struct stat folder, script;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    NVTRACE("", TRACE_ERROR, 1, "Cannot open the agent directory '%s' : %d\n", dir.c_str(), errno);
    return false;
  }
  const bool folderOk = fstat(fd, &folder) == 0 && OwnedSafely(folder);
  const bool scriptOk = fstatat(fd, kScriptName, &script, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(script.st_mode) &&
                        OwnedSafely(script);
  close(fd);
  if (!folderOk || !scriptOk) {
    NVTRACE("", TRACE_ERROR, 1, "The script %s in '%s' is not owned by root or the service, or others may write %s\n",
            kScriptName, dir.c_str(), folderOk ? "it" : "its folder");
    return false;
  }
  return true;
}

const char* Verb(BOOL install, BOOL set) {
  if (install) return set ? "install" : "uninstall";
  return set ? "enable" : "disable";
}

// The arguments after the program, from the command line as it is traced.
std::vector<std::string> Arguments(const std::string& commandLine) {
  std::vector<std::string> args = plat::proc::SplitCommandLine(kScriptName + commandLine);
  args.erase(args.begin());
  return args;
}

// Waits for the started script as long as the header says, then traces its
// exit code.
void AwaitScript(plat::proc::Process& process) {
  plat::SleepMs(kFirstPollMs);
  DWORD code = process.ExitCode();
  for (int i = 0; i < kPollCount && code == plat::proc::STILL_ACTIVE; ++i) {
    plat::SleepMs(kPollMs);
    code = process.ExitCode();
  }
  NVTRACE("", TRACE_INFO, 1, "GetExitCodeProcess() result : %d %s\n", static_cast<int>(code),
          code == plat::proc::STILL_ACTIVE ? "(STILL_ACTIVE)" : "");
}

BOOL Run(const std::string& dir, BOOL install, BOOL set, BOOL silent) {
  std::string program, policy;
  int version = kHighestShellVersion;
  for (; version >= 1; --version) {
    auto savedPolicy = ReadStringValue(ShellIdsKey(version), "ExecutionPolicy");
    auto path = ReadStringValue(ShellIdsKey(version), "Path");
    if (savedPolicy && path) {
      program = *path;
      policy = *savedPolicy;
      break;
    }
  }
  if (version < 1) {
    NVTRACE("", TRACE_ERROR, 1, "Cannot find PowerShell...\n");
    return 0;
  }
  const auto engine = ReadStringValue(ShellEngineKey(version), "PowerShellVersion");
  NVTRACE("", TRACE_INFO, 1, "PowerShell %d (%s), execution policy %s: %s\n", version,
          engine ? engine->c_str() : "", policy.c_str(), program.c_str());

  plat::LockFile lock;
  if (!lock.Hold(kRunLockName, kRunLockWaitMs)) {
    NVTRACE("", TRACE_ERROR, 1, "Another run of %s does not end\n", kScriptName);
    return 0;
  }
  if (!ScriptIsTrusted(dir)) return 0;

  // The policy is lifted for this run only, on its command line.
  std::string commandLine = " -nologo -ExecutionPolicy Unrestricted";
  if (!silent) commandLine += " -noexit";
  commandLine += std::string(" -command \".\\") + kScriptName + " " + Verb(install, set) + "\"";

  plat::proc::SpawnOptions options;
  options.argv.push_back(program);
  for (auto& arg : Arguments(commandLine)) options.argv.push_back(std::move(arg));
  options.workingDir = dir;
  options.detached = true;
  plat::proc::Process process;
  const LONG rc = plat::proc::Process::Spawn(options, process);
  if (rc != ERROR_SUCCESS) {
    NVTRACE("", TRACE_ERROR, 1, "CreateProcessW('%s','%s') Failed : %d\n", program.c_str(), commandLine.c_str(),
            static_cast<int>(rc));
    return 0;
  }
  AwaitScript(process);
  process.Detach();
  return 1;
}

}  // namespace

}  // namespace velmoran::transport_agent

BOOL Execute_NVTRAGNT_Scrypt(const char* agentDirectory, BOOL install, BOOL set, BOOL silent) {
  using namespace velmoran::transport_agent;
  std::optional<std::string> dir;
  if (agentDirectory)
    dir = agentDirectory;
  else
    dir = InstallationDirectory();
  NVTRACE("", TRACE_INFO, 1, "Execute_NVTRAGNT_Scrypt(install=%d, set=%d, silent=%d) directory '%s'\n", install,
          set, silent, dir ? dir->c_str() : "(null)");
  if (!dir || dir->empty()) return 0;
  return Run(*dir, install, set, silent);
}

BOOL Execute_NVTRAGNT_ScryptA(const char* agentDirectory, BOOL install, BOOL set, BOOL silent) {
  using namespace velmoran::transport_agent;
  if (!agentDirectory) return Execute_NVTRAGNT_Scrypt(nullptr, install, set, silent);
  const size_t length = strlen(agentDirectory);
  if (length < 1 || length > kMaxDirectoryBytes) {
    NVTRACE("", TRACE_ERROR, 1, "directory depth error (dwLeng=%d\n", static_cast<int>(length));
    return 0;
  }
  wchar_t wide[kMaxDirectoryChars + 1] = {};
  std::mbstate_t state{};
  const char* in = agentDirectory;
  const size_t converted = mbsrtowcs(wide, &in, kMaxDirectoryChars, &state);
  if (converted == static_cast<size_t>(-1) || in != nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "directory is not text of the current locale\n");
    return 0;
  }
  // wchar_t holds code points here.
  std::string utf8;
  for (size_t i = 0; i < converted; ++i) plat::AppendUtf8(utf8, static_cast<char32_t>(wide[i]));
  return Execute_NVTRAGNT_Scrypt(utf8.c_str(), install, set, silent);
}

BOOL RunTransportAgentInstall() { return Execute_NVTRAGNT_Scrypt(nullptr, 1, 1, 1); }
