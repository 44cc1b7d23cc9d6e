#pragma once
// What the mail-path benchmark adds behind the product's sink when spam
// checking is on, all on loopback and stopped by the destructor:
//   - spamd (peer_servers.h: local rules only, no Bayes, no network tests)
//     with `children` children;
//   - a scan server nvavsd on a machine root of its own below the current
//     one (scan_server_process.h) with the heuristic spam engine installed
//     as nvas-install installs it, asking this spamd, as many engine
//     instances as spamd has children, and the classification engine off,
//     so every mail is checked by spamd as amavisd-new checks it with
//     SpamAssassin;
//   - the sink's agent (nvma) on the current machine root (VELMORAN_ROOT)
//     with the sink's policy: example.test internal, the scan server's
//     address in network mode, a private work folder; spam filtering keeps
//     its defaults (level 5, tag "*** SPAM ***", deliver).
// The processes whose CPU time is the product's besides inetinfo are the
// scan server and spamd (their pids, for the report).
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/peer_servers.h"
#include "tests/support/scan_server_process.h"

namespace velmoran::bench {

struct SpamPathPrograms {
  std::string nvma, nvmactl, nvavsd, nvasInstall, nvasModule;
};

class SpamPath {
 public:
  explicit SpamPath(SpamPathPrograms programs) : m_programs(std::move(programs)) {}
  ~SpamPath();
  SpamPath(const SpamPath&) = delete;
  SpamPath& operator=(const SpamPath&) = delete;

  // False with the step that failed in `why`.
  bool Start(int children, std::string& why);
  // spamd's site configuration folder (local.cf and the plug-in list), for
  // a peer that is to use the same rules.
  std::string SpamdSiteConfig() const { return (m_spamd.dir() / "site").string(); }
  std::vector<pid_t> Helpers() const { return {m_server->serverPid(), m_spamd.pid()}; }

 private:
  int Ctl(const std::vector<std::string>& args) const;

  SpamPathPrograms m_programs;
  test::SpamdServer m_spamd;
  std::unique_ptr<test::ScanServerProcess> m_server;
  plat::proc::Process m_agent;
};

}  // namespace velmoran::bench
