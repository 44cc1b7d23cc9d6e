#pragma once
// The whole mail path for integration tests: Postfix with its content-filter
// loop (postfix_loop.h) around the SMTP service host inetinfo, which loads
// libnvsmtphk.so registered with regsvr32 as an administrator would; a real
// scan server nvavsd with its libclamav engine (scan_server_process.h) on
// the same machine, which the sink's scan client reaches in local mode, and
// with spam checking asked for, its classification service asapd and a
// spamd behind its heuristic spam engine (peer_servers.h); and the
// quarantine manager vlt on its embedded database (quarantine_service.h);
// one agent, run as the service "NVMA", serves the sink, nvavsd and vlt.
// Everything runs on a fresh test root that the chain owns; the protection
// service is represented by its record (which puts the quarantine client's
// work folder at <root>/svc/temp) and its stop event, held unsignalled.
//
// Start() brings the parts up in that order (agent and vlt, spamd and asapd,
// nvavsd, Postfix, inetinfo) and sends nothing; the sink starts on the first mail. Policy is
// set through the agent (Set, Import) before or between mails; the sink
// reads a change when the agent tells it. Its library builds inetinfo,
// regsvr32, libnvsmtphk.so, nvavsd, asapd and the spam engine first and
// knows their paths. The destructor ends inetinfo, Postfix, nvavsd, asapd,
// spamd and vlt and removes the root.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/kobj/kobj.h"
#include "platform/process/process.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/postfix_loop.h"
#include "tests/support/quarantine_service.h"
#include "tests/support/scan_server_process.h"
#include "tests/support/temp_root.h"

namespace velmoran::test {

class MailChain {
 public:
  // The local parts of example.test that Postfix delivers to.
  static constexpr const char* kDomain = "example.test";
  static bool Installed() { return PostfixLoop::Installed(); }
  // Whether the scan server classifies mail for spam and outbreaks.
  enum class SpamChecking { Off, On };
  // spamd and SpamAssassin's sample mails are there (SpamChecking::On needs
  // spamd).
  static bool SpamCheckingInstalled();
  static constexpr const char* kSpamSamples = "/usr/share/doc/spamassassin/examples";

  MailChain();
  ~MailChain();
  MailChain(const MailChain&) = delete;
  MailChain& operator=(const MailChain&) = delete;

  // False with the step that failed in `why`. example.test is an internal
  // domain and 10.20.0.0/16 the intranet, so mail from 192.0.2.x to a local
  // part is inbound. With spam checking on, the sink's spam settings keep
  // their defaults.
  // `postfixMainCf`: more main.cf lines of Postfix (postfix_loop.h).
  bool Start(std::string& why, const std::vector<std::string>& localParts, SpamChecking spam = SpamChecking::Off,
             const std::string& postfixMainCf = {});

  // The host alone: started (true once its service runs), killed with a
  // signal and waited for.
  bool StartHost();
  void StopHost(int sig);
  bool HostAlive() { return m_host.IsValid() && m_host.IsAlive(); }
  pid_t HostPid() const { return m_host.Pid(); }

  const std::filesystem::path& root() const { return m_root.path(); }
  PostfixLoop& loop() { return m_loop; }
  ScanServerProcess& scanServer() { return *m_scanServer; }
  QuarantineService& quarantine() { return m_quarantine; }
  // The folder the sink was registered from (its trace is written there).
  std::filesystem::path SinkDir() const { return m_root / "sink"; }
  // The sink's trace written in inetinfo (regsvr32 writes one of its own).
  std::string Trace() const;

  // Sends a mail to the IN port (false with Postfix's answer in `why`).
  bool Send(const LoopMail& mail, std::string& why) const { return m_loop.Send(mail, why); }
  // The delivered mail (as PostfixLoop::Delivered gives it) to `localPart`
  // whose text holds `marker`, waiting up to `timeoutMs`; empty when none
  // arrived.
  std::string WaitForDelivered(const std::string& localPart, const std::string& marker, int timeoutMs) const;

  // Quarantine rows whose subject is `subject` (vltctl's columns as the
  // database holds them): id, type, reason and the stored file.
  struct QuarantineRow {
    int64_t id = 0;
    int64_t type = 0;
    int64_t reason = 0;
    std::string storagePath;
  };
  std::vector<QuarantineRow> QuarantineRows(const std::string& subject);

 private:
  bool StartSpamChecking(std::string& why);

  TempRoot m_root;
  AgentService m_agent;
  QuarantineService m_quarantine;
  SpamdServer m_spamd;
  AsapdProcess m_asapd;
  std::unique_ptr<ScanServerProcess> m_scanServer;
  PostfixLoop m_loop;
  plat::Handle m_serviceStop = nullptr;
  plat::proc::Process m_host;
};

}  // namespace velmoran::test
