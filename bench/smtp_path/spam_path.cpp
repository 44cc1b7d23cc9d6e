#include "bench/smtp_path/spam_path.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/policy/product_oids.h"
#include "lib/scan/protocol/policy_oids.h"
#include "platform/paths.h"

namespace velmoran::bench {
namespace fs = std::filesystem;

SpamPath::~SpamPath() {
  m_server.reset();
  if (m_agent.IsValid() && m_agent.IsAlive()) {
    m_agent.Kill(SIGTERM);
    m_agent.Wait(30000);
  }
}

int SpamPath::Ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{m_programs.nvmactl};
  argv.insert(argv.end(), args.begin(), args.end());
  plat::proc::SpawnOptions o;
  o.argv = argv;
  o.stdoutPath = o.stderrPath = "/dev/null";
  plat::proc::Process p;
  if (plat::proc::Process::Spawn(o, p) != 0 || p.Wait(30000) != 0) return -1;
  return static_cast<int>(p.ExitCode());
}

bool SpamPath::Start(int children, std::string& why) {
  if (!m_spamd.Start(why, children)) return false;
  m_server = std::make_unique<test::ScanServerProcess>(
      test::ScanServerPrograms{m_programs.nvma, m_programs.nvmactl, m_programs.nvavsd}, plat::RootDir("scan-server"));
  const std::string instances = std::to_string(children);
  if (!m_server->StartAgent() || m_server->Ctl({"policy", "set", nvavsd::oid::kCSDKUseEngine, "0"}) != 0 ||
      m_server->Ctl({"policy", "set", nvavsd::oid::kSpamScannerInstances, instances}) != 0 ||
      m_server->Run({m_programs.nvasInstall, m_programs.nvasModule, (m_server->root() / "spamscanner").string(),
                     "127.0.0.1:" + std::to_string(m_spamd.port())}) != 0) {
    why = "the scan server's spam settings";
    return false;
  }
  if (!m_server->Start()) {
    why = "nvavsd did not come up";
    return false;
  }
  // The sink's agent on this machine root, answering before its policy is
  // written.
  plat::proc::SpawnOptions o;
  o.argv = {m_programs.nvma};
  o.stdoutPath = o.stderrPath = "/dev/null";
  if (plat::proc::Process::Spawn(o, m_agent) != 0) {
    why = "cannot start nvma";
    return false;
  }
  bool answers = false;
  for (int i = 0; i < 500 && !answers && m_agent.IsAlive(); ++i) {
    answers = Ctl({"ping"}) == 0;
    if (!answers) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const fs::path work = plat::RootDir("smtp-work");
  std::error_code ec;
  fs::create_directories(work, ec);
  fs::permissions(work, fs::perms::owner_all, ec);
  if (!answers || Ctl({"policy", "set", oid::kMibVersion, "1"}) != 0 ||
      Ctl({"policy", "set", oid::kInternalDomains, "example.test", "--string"}) != 0 ||
      Ctl({"policy", "set", oid::kTalmireAddress, m_server->address(), "--string"}) != 0 ||
      Ctl({"policy", "set", oid::kSCIPLocalInteractionMode, "0"}) != 0 ||
      Ctl({"policy", "set", oid::kSCIPWorkingDirectory, work.string(), "--string"}) != 0) {
    why = "the sink's policy";
    return false;
  }
  return true;
}

}  // namespace velmoran::bench
