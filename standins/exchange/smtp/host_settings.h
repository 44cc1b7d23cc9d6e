#pragma once
// The SMTP service host's settings: every address, limit and time-out of
// inetinfo, with its default. They are read from the registry stand-in,
// HKLM\SOFTWARE\Velmoran\Standins\SMTPSVC (kHostSettingsKey); a value that
// is missing, of the wrong type or outside its range keeps the default.
//
//   value              type   default      meaning
//   ListenAddress      SZ     127.0.0.1    address the filter port listens on
//   ListenPort         DWORD  10025        the port Postfix hands mail to
//   BackAddress        SZ     127.0.0.1    where mail is re-injected
//   BackPort           DWORD  10026        Postfix's filter-free port (on
//                                          this machine its server must run
//                                          as root or PostfixAccount)
//   BackSocket         SZ     (none)       when set: the Unix socket of that
//                                          port instead (an absolute path),
//                                          whose server must run as root or
//                                          PostfixAccount
//   PostfixAccount     SZ     postfix      the account the MTA's filter
//                                          client runs as: its connections
//                                          (and root's) may send XFORWARD and
//                                          take any number of workers
//   Workers            DWORD  16           connections served at once
//   MaxClientConnections DWORD 4           connections served at once for one
//                                          other client (a local account, or
//                                          a remote address); more are
//                                          answered 421
//   SpoolThresholdBytes DWORD 1048576      a mail longer than this is held in
//                                          an unnamed file of the spool
//                                          folder, not in memory
//   RoutingMemoryBytes DWORD  134217728    mail content with the routing
//                                          sinks at once (they hold several
//                                          times that); a mail that would
//                                          pass it waits (at most
//                                          CommandTimeoutMs, then 451) unless
//                                          nothing else is with them
//   MaxMessageBytes    DWORD  52428800     largest message taken (DATA)
//   MaxRecipients      DWORD  1000         recipients of one transaction
//   MaxLineBytes       DWORD  2048         longest command line
//   MaxErrors          DWORD  20           bad commands before the host hangs up
//   CommandTimeoutMs   DWORD  300000       time for one command line
//   DataTimeoutMs      DWORD  600000       time for a whole DATA phase
//   ReinjectTimeoutMs  DWORD  120000       time for each reply of the back port
//   MaxGenerations     DWORD  4            forks of forks a mail may make
//   MaxMessagesPerMail DWORD  100          forks and submissions of one mail
//   Instance           DWORD  1            virtual server number ("SMTPSVC1")
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace velmoran::exchange::smtp {

constexpr const char kHostSettingsKey[] = "SOFTWARE\\Velmoran\\Standins\\SMTPSVC";

struct HostSettings {
  std::string listenAddress = "127.0.0.1";
  uint32_t listenPort = 10025;
  std::string backAddress = "127.0.0.1";
  uint32_t backPort = 10026;
  std::string backSocket;
  std::string postfixAccount = "postfix";
  uint32_t workers = 16;
  uint32_t maxClientConnections = 4;
  uint32_t spoolThresholdBytes = 1024u * 1024u;
  uint32_t routingMemoryBytes = 128u * 1024u * 1024u;
  uint32_t maxMessageBytes = 50u * 1024u * 1024u;
  uint32_t maxRecipients = 1000;
  uint32_t maxLineBytes = 2048;
  uint32_t maxErrors = 20;
  uint32_t commandTimeoutMs = 300000;
  uint32_t dataTimeoutMs = 600000;
  uint32_t reinjectTimeoutMs = 120000;
  uint32_t maxGenerations = 4;
  uint32_t maxMessagesPerMail = 100;
  uint32_t instance = 1;
};

// The settings of this machine root (defaults where the registry says
// nothing usable).
HostSettings ReadHostSettings();

// The folder below the machine root that holds large mails (kSpoolFolder,
// mode 0700, owned by the host's account), made when missing; false with the
// reason in `why` when it cannot be made or another account could reach
// into it.
constexpr const char kSpoolFolder[] = "exchange/smtp-spool";
bool SpoolFolder(std::string& path, std::string& why);

// Whether connections of `uid` come from the MTA: root, or the account
// `settings.postfixAccount` names (looked up when the server or the
// re-injection starts).
struct TrustedAccounts {
  explicit TrustedAccounts(const HostSettings& settings);
  bool contains(uid_t uid) const { return uid == 0 || (m_known && uid == m_postfix); }

 private:
  bool m_known = false;
  uid_t m_postfix = 0;
};

}  // namespace velmoran::exchange::smtp
