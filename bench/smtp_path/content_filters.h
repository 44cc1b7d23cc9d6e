#pragma once
// The two content filters the mail-path benchmark puts behind the same
// Postfix loop, one at a time on the same filter port (Start() returns once
// the filter's own process listens there; Stop() returns once the port is
// free again, so the other can take it):
//
// InetinfoFilter  the SMTP service host inetinfo of the current machine root
//                 (VELMORAN_ROOT) with one routing sink registered through
//                 regsvr32; its settings are the host's defaults apart from
//                 the ports PostfixLoop::ConfigureHost() wrote. Processes
//                 the sink relies on (a scan server, spamd) can be counted
//                 with it.
//
// AmavisdPeer     amavisd-new (Debian's 2.13) passing every mail on, set up
//                 as its documentation says for speed:
//                 - every check off but the spam check, or the virus check
//                   through clamd, when asked: no virus scanners otherwise;
//                   virus, banned-name and header checks bypassed
//                   for every recipient; MIME decoding bypassed (so neither
//                   file(1) nor decoders run per mail); no DKIM, SQL, LDAP,
//                   Redis, ZeroMQ or IP reputation, hence no DNS either;
//                 - with a SpamAssassin site configuration folder: the spam
//                   check through SpamAssassin with that folder, local tests
//                   only, on mails below 200 KB, every mail given the spam
//                   header fields, spam (5 points and above) tagged
//                   "*** SPAM *** " and delivered;
//                 - `children` pre-forked servers (as many as Postfix opens
//                   connections to the filter), each renewed after 1000
//                   mails;
//                 - its temporary folder on tmpfs (/dev/shm when the machine
//                   has it) unless SetBase names another place, its log at
//                   level 0 into a file, no syslog;
//                 - mail forwarded to Postfix's filter-free port over SMTP,
//                   the connection kept between mails.
//                 Its folder (configuration, home, temporary files) is made
//                 by Start() and removed by Stop(). Started as root in the
//                 foreground, it drops to the account "amavis", which owns
//                 its home and temporary folders; the configuration file
//                 stays root's (amavisd refuses it otherwise).
//
// Each object owns the process it started and stops it in its destructor.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace velmoran::bench {

class ContentFilter {
 public:
  virtual ~ContentFilter() = default;
  virtual const char* name() const = 0;
  // False with the reason in `why` when it does not come up within a minute.
  virtual bool Start(std::string& why) = 0;
  virtual void Stop() = 0;
  // The settings the figures were taken with, for the report.
  virtual std::string Settings() const = 0;
  // What a tree of processes has used: CPU seconds of the process, its live
  // descendants and the descendants they reaped, and the sum of the peak
  // resident sizes of the live ones.
  struct Use {
    double cpuSeconds = 0;
    double peakRssMiB = 0;
  };
  static Use ProcessTreeUse(pid_t root);
  // The same over the filter's process since it started and each counted
  // helper.
  Use Used() const;
  double CpuSeconds() const { return Used().cpuSeconds; }
  void CountAlso(pid_t helper) { m_helpers.push_back(helper); }

 protected:
  virtual const plat::proc::Process& process() const = 0;

 private:
  std::vector<pid_t> m_helpers;
};

// Starts a filter's program (its output into `output`) and waits up to a
// minute until that process itself listens on 127.0.0.1:`port`.
bool StartListening(const std::vector<std::string>& argv, const std::filesystem::path& output, uint16_t port,
                    plat::proc::Process& process);
// Ends the process (SIGTERM, SIGKILL after 30 s) and waits until nothing
// answers on `port` (children may hold the listening socket a moment
// longer than their parent).
void StopListening(plat::proc::Process& process, uint16_t port);

// A fresh folder named `prefix` and six random characters below `base`
// that `account` may enter (the folder stays root's, so a daemon's
// configuration in it stays root's), with the sub-folders `owned` made and
// handed to the account; false with the reason in `why`.
bool MakeDaemonFolder(const std::filesystem::path& base, const std::string& prefix, const char* account,
                      std::initializer_list<const char*> owned, std::filesystem::path& dir, std::string& why);

class InetinfoFilter final : public ContentFilter {
 public:
  // `sinkDescription`: what the registered sink is, for the report.
  InetinfoFilter(std::string inetinfo, std::string regsvr32, std::string sink, std::string sinkDescription,
                 uint16_t port)
      : m_inetinfo(std::move(inetinfo)),
        m_regsvr32(std::move(regsvr32)),
        m_sink(std::move(sink)),
        m_sinkDescription(std::move(sinkDescription)),
        m_port(port) {}
  ~InetinfoFilter() override { Stop(); }

  // Once, before the first Start(): the virtual server (inetinfo --install)
  // and the sink's registration (regsvr32).
  bool Install(std::string& why);
  const char* name() const override { return "inetinfo"; }
  bool Start(std::string& why) override;
  void Stop() override;
  std::string Settings() const override;

 private:
  const plat::proc::Process& process() const override { return m_process; }

  std::string m_inetinfo, m_regsvr32, m_sink, m_sinkDescription;
  uint16_t m_port;
  plat::proc::Process m_process;
};

class AmavisdPeer final : public ContentFilter {
 public:
  static constexpr const char* kProgram = "/usr/sbin/amavisd";
  static constexpr const char* kAccount = "amavis";
  // The program and its account are there.
  static bool Installed();
  // What `amavisd -V` prints ("amavis-2.13.0 (...)").
  static std::string Version();

  // Listens on 127.0.0.1:`port` and forwards to 127.0.0.1:`backPort`;
  // `spamSiteConfig` empty: no spam check. `clamdPort` not 0: the virus
  // check on, each mail passed whole to clamd on that loopback port (which
  // unpacks mail and archives itself), infected mail discarded with a copy
  // kept in QuarantineDir().
  AmavisdPeer(uint16_t port, uint16_t backPort, int children, std::string spamSiteConfig = {}, uint16_t clamdPort = 0);
  ~AmavisdPeer() override { Stop(); }

  const char* name() const override { return "amavisd"; }
  bool Start(std::string& why) override;
  void Stop() override;
  std::string Settings() const override;
  // Where infected mails are kept while it runs (with the virus check on):
  // "virus-<mail_id>", no sub-folders.
  std::filesystem::path QuarantineDir() const { return m_dir / "quarantine"; }
  // The virus check on through clamd on that port (before Start).
  void QuarantineViruses(uint16_t clamdPort) { m_clamdPort = clamdPort; }
  // Where its folder (home, temporary files, quarantine) is made from the
  // next Start on.
  void SetBase(std::filesystem::path base) { m_base = std::move(base); }
  // With the virus check on, releases are taken over AM.PDP on a UNIX
  // socket in its home, without a secret, and go to Postfix's filter-free
  // port like any mail: the program and arguments of Debian's
  // amavisd-release with its socket path set to that one, to which one
  // quarantined file's name is appended (or "-" for names on standard input).
  std::vector<std::string> ReleaseCommand() const { return {(m_dir / "amavisd-release").string()}; }

 private:
  const plat::proc::Process& process() const override { return m_process; }

  uint16_t m_port, m_backPort;
  int m_children;
  uint16_t m_clamdPort;
  std::string m_spamSiteConfig;
  std::filesystem::path m_base;  // where its folders are made
  std::filesystem::path m_dir;   // its folder while it runs
  plat::proc::Process m_process;
};

}  // namespace velmoran::bench
