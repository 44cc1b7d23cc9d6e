#pragma once
// The set-up engine run by a test of the quarantine set-up: setup-engine
// with libvltsetup.so, its output and exit code; given up (and killed)
// after two minutes.
#include <map>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace velmoran::test {

struct EngineRun {
  int rc = -1;
  std::string out;
};

// `command` is "install" or "uninstall"; `env` is added to the engine's.
inline EngineRun RunEngine(const std::string& command, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {}) {
  plat::proc::SpawnOptions o;
  o.argv = {SETUP_ENGINE_BINARY, command, VLTSETUP_MODULE};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.setEnv = env;
  o.captureOutput = true;
  plat::proc::Process p;
  EngineRun r;
  if (plat::proc::Process::Spawn(o, p) != 0) return r;
  p.ReadOutput(r.out, 120000);
  if (p.Wait(120000) != WAIT_OBJECT_0) {
    p.Kill();
    return r;
  }
  r.rc = static_cast<int>(p.ExitCode());
  return r;
}

}  // namespace velmoran::test
