// A script interpreter's stand-in for the transport agent's script runner.
// It appends what it was started with to the file named by
// VELMORAN_SHELL_RECORD: one "argv=" line per argument, "cwd=", one "env="
// line per environment variable, and "policy<v>=" with the machine-wide
// "ExecutionPolicy" of interpreter versions 1 to 9 as the registry holds it
// while it runs ("<none>" when unset). Then it runs the script that its
// -command argument names (".\<script> <verb>", relative to its working
// directory) with /bin/sh, passing the verb, and exits with its code.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

extern char** environ;

int main(int argc, char** argv) {
  const char* recordPath = std::getenv("VELMORAN_SHELL_RECORD");
  std::string command;
  {
    std::ofstream record(recordPath ? recordPath : "/dev/null", std::ios::app);
    for (int i = 0; i < argc; ++i) {
      record << "argv=" << argv[i] << "\n";
      if (std::string(argv[i]) == "-command" && i + 1 < argc) command = argv[i + 1];
    }
    char cwd[4096] = {};
    record << "cwd=" << (getcwd(cwd, sizeof(cwd)) ? cwd : "") << "\n";
    for (char** env = environ; *env; ++env) record << "env=" << *env << "\n";
    for (int v = 1; v <= 9; ++v) {
      plat::reg::Key key;
      std::string policy = "<none>";
      const std::string path =
          "SOFTWARE\\Microsoft\\PowerShell\\" + std::to_string(v) + "\\ShellIds\\Microsoft.PowerShell";
      if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, path, key) == 0) key.GetString("ExecutionPolicy", policy);
      record << "policy" << v << "=" << policy << "\n";
    }
  }
  // ".\nvtragnt.ps1 install" -> script "nvtragnt.ps1", verb "install".
  if (command.rfind(".\\", 0) != 0) return 2;
  const size_t blank = command.find(' ');
  const std::string script = command.substr(2, blank == std::string::npos ? std::string::npos : blank - 2);
  const std::string verb = blank == std::string::npos ? "" : command.substr(blank + 1);
  const std::string local = "./" + script;
  execl("/bin/sh", "sh", local.c_str(), verb.c_str(), static_cast<char*>(nullptr));
  return 127;
}
