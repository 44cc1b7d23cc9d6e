#pragma once
// Runs an outside program of a test (an oracle such as `tnef` or `ytnef`)
// in a folder and waits for it, its output captured.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace velmoran::test {

// The program's exit code, or -1 when it could not start or did not end
// within 30 s (it is then killed). `output` gets what it wrote.
inline int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                      std::string* output = nullptr) {
  plat::proc::SpawnOptions o;
  o.argv = argv;
  o.workingDir = dir.string();
  o.captureOutput = true;
  plat::proc::Process p;
  if (plat::proc::Process::Spawn(o, p) != 0) return -1;
  std::string out;
  p.ReadOutput(out, 30000);
  if (p.Wait(30000) != 0) {
    p.Kill();
    return -1;
  }
  if (output) *output = out;
  return static_cast<int>(p.ExitCode());
}

}  // namespace velmoran::test
