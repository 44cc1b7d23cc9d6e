#pragma once
// What the pipeline benchmark adds to the mail-path pieces of
// bench/smtp_path and tests/support:
//
// RspamdMilterPeer  rspamd 3.4 as a milter: its proxy worker in milter mode
//                   scanning in its own process (self_scan), `proxies`
//                   workers, on 127.0.0.1:`port`; the antivirus module
//                   alone, clamav on clamd at 127.0.0.1:`clamdPort` with the
//                   whole mail passed to clamd (which unpacks mail and
//                   archives itself) and infected mail rejected at the end
//                   of DATA ("554 5.7.1"); no other module (no C filters,
//                   no force-loaded ones, no Lua rules; every DNS and
//                   network module unconfigured and so disabled), a
//                   four-line public-suffix list (the stock one costs 20 s
//                   at every start), its log at notice level in its folder.
//                   Started as root in the foreground, its workers run as
//                   _rspamd, which owns its db, run and tmp folders; its
//                   folder is made below `base` by Start() and removed by
//                   Stop().
//
// Hook()            rewrites a running Postfix loop's main.cf and master.cf
//                   with postconf and reloads it: mail to `domain` is
//                   relayed to the receiving server, at most `filterConnections`
//                   connections go to the content filter, Postfix's flow
//                   control is off (in_flow_delay = 0s: smtpd does not pause
//                   a client when the queue fills faster than it empties;
//                   no cap on one client's connections),
//                   and the filter
//                   hook is the loop's content filter or, with a milter
//                   address, that milter on the IN port and no content
//                   filter.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/smtp_path/content_filters.h"
#include "tests/support/postfix_loop.h"

namespace velmoran::pipeline {

class RspamdMilterPeer final : public bench::ContentFilter {
 public:
  static constexpr const char* kProgram = "/usr/bin/rspamd";
  static constexpr const char* kAccount = "_rspamd";
  static bool Installed();

  RspamdMilterPeer(uint16_t port, uint16_t clamdPort, int proxies, std::filesystem::path base);
  ~RspamdMilterPeer() override { Stop(); }

  const char* name() const override { return "rspamd"; }
  bool Start(std::string& why) override;
  void Stop() override;
  std::string Settings() const override;

 private:
  const plat::proc::Process& process() const override { return m_process; }

  uint16_t m_port, m_clamdPort;
  int m_proxies;
  std::filesystem::path m_base, m_dir;
  plat::proc::Process m_process;
};

// False with postconf's or postfix's complaint in `why`.
bool Hook(const test::PostfixLoop& loop, const std::string& domain, uint16_t receiverPort, int filterConnections,
          uint16_t milterPort, std::string& why);

// The settings (postconf -n) in which two loops differ beyond their own
// folders, one "name: a | b" line each; empty when they differ in none but
// `ignore` (names).
std::vector<std::string> SettingsDiffer(const test::PostfixLoop& a, const test::PostfixLoop& b,
                                        const std::vector<std::string>& ignore);

// The pid of the loop's Postfix master (0 when it is not running).
pid_t PostfixMaster(const test::PostfixLoop& loop);

}  // namespace velmoran::pipeline
