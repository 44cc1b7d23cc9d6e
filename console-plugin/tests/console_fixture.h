#pragma once
// A machine root with the plug-in's folder ("bin/") holding stand-ins of the
// programs the plug-in starts: a scan server whose "--csdk-authenticate"
// writes a text to standard error and exits with a chosen code (each run
// recorded in "runs"), the launcher "fpxslui" (recorded in "launched"), and an
// uninstaller of the test's own name.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "console-plugin/checks.h"
#include "console-plugin/plugin.h"
#include "platform/process/process.h"
#include "standins/dialogs/dialogs.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::console::testing {

class ConsoleFixture {
 public:
  ConsoleFixture() {
    std::filesystem::create_directories(m_root / "bin");
    test::SetOwnDirectory(Bin());
    m_uninstaller = "nvuninst_" + std::to_string(getpid());
    test::SetUninstallerName(m_uninstaller);
    dlg::ResetForTests();
  }
  ~ConsoleFixture() {
    test::Reset();
    test::SetOwnDirectory("");
    if (m_uninstallerProcess.IsValid()) {
      m_uninstallerProcess.Kill();
      m_uninstallerProcess.Wait(INFINITE);
    }
  }

  std::string Bin() const { return (m_root / "bin").string() + "/"; }
  std::filesystem::path Root() const { return m_root.path(); }

  void Script(const std::string& name, const std::string& body) const {
    std::string path = Bin() + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  // The scan server stand-in: `stderrText` to standard error, then `code`.
  void ScanServer(int code, const std::string& stderrText = "") const {
    Script("nvavsd", "echo run >> '" + Runs().string() + "'\necho 'stdout text'\nprintf '%s' '" + stderrText +
                         "' >&2\nexit " + std::to_string(code));
  }
  // A scan server whose test never ends.
  void HangingScanServer() const { Script("nvavsd", "echo run >> '" + Runs().string() + "'\nexec sleep 600"); }
  std::filesystem::path Runs() const { return m_root / "runs"; }
  size_t RunCount() const {
    std::ifstream in(Runs());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // Starts the test's uninstaller (a copy of sleep under its name).
  void StartUninstaller() {
    std::string path = Bin() + m_uninstaller;
    std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
    plat::proc::SpawnOptions o;
    o.argv = {path, "600"};
    ASSERT_EQ(plat::proc::Process::Spawn(o, m_uninstallerProcess), 0);
    ASSERT_TRUE(velmoran::test::Eventually([&] { return UninstallerRunning(); }));
  }

 private:
  velmoran::test::TempRoot m_root;
  std::string m_uninstaller;
  plat::proc::Process m_uninstallerProcess;
};

}  // namespace velmoran::console::testing
