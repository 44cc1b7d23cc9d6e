#pragma once
// Peer servers started by tests, each in a temporary folder of its own on a
// free loopback port, stopped (and the folder removed) by the destructor:
//   SpamdServer   SpamAssassin's spamd with local rules only (no network
//                 tests, no Bayes, no user preferences)
//   RspamdServer  rspamd with its normal worker only
//   AsapdProcess  the project's classification service (asapd), started from
//                 the binary a test names, in the foreground on the current
//                 machine root
//   PostfixServer Postfix with no network listener that delivers mail for
//                 the listed local parts of one domain into a Maildir each
//                 (virtual delivery) and refuses every other recipient; mail
//                 enters through its sendmail program (a caller's additions
//                 to main.cf and master.cf may add listeners, see
//                 postfix_loop.h)
// Start() returns false with a reason; Installed() says whether the peer's
// package is there (a test skips without it and says so).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/temp_folder.h"

namespace velmoran::test {

class SpamdServer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/spamd";
  static bool Installed();

  SpamdServer() = default;
  ~SpamdServer();
  SpamdServer(const SpamdServer&) = delete;
  SpamdServer& operator=(const SpamdServer&) = delete;

  // `extraRules` is added to the site configuration (local.cf).
  bool Start(std::string& why, int children = 2, const std::string& extraRules = {});
  void Stop();
  uint16_t port() const { return m_port; }
  pid_t pid() const { return m_process.Pid(); }
  const std::filesystem::path& dir() const { return m_dir.path(); }

 private:
  plat::proc::Process m_process;
  TempFolder m_dir;
  uint16_t m_port = 0;
};

class RspamdServer {
 public:
  static constexpr const char* kProgram = "/usr/bin/rspamd";
  static bool Installed();

  RspamdServer() = default;
  ~RspamdServer();
  RspamdServer(const RspamdServer&) = delete;
  RspamdServer& operator=(const RspamdServer&) = delete;

  // `actions` is the body of an "actions { }" block of thresholds (empty
  // keeps rspamd's own).
  bool Start(std::string& why, const std::string& actions = {});
  void Stop();
  uint16_t port() const { return m_port; }

 private:
  plat::proc::Process m_process;
  TempFolder m_dir;
  uint16_t m_port = 0;
};

class AsapdProcess {
 public:
  AsapdProcess() = default;
  ~AsapdProcess();
  AsapdProcess(const AsapdProcess&) = delete;
  AsapdProcess& operator=(const AsapdProcess&) = delete;

  // Starts the program on a free port; `rulesFile` empty uses its defaults.
  bool Start(const std::string& binary, std::string& why, const std::string& rulesFile = {});
  void Stop();
  // Switches the service down (every request answered 503) and up again;
  // each returns once the service answers accordingly.
  bool Down();
  bool Up();
  uint16_t port() const { return m_port; }

 private:
  bool WaitForStatus(int httpStatus);
  plat::proc::Process m_process;
  uint16_t m_port = 0;
};

class PostfixServer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/postfix";
  static constexpr const char* kSendmail = "/usr/sbin/sendmail";
  static bool Installed();

  PostfixServer() = default;
  ~PostfixServer();
  PostfixServer(const PostfixServer&) = delete;
  PostfixServer& operator=(const PostfixServer&) = delete;

  // Lines added to the generated main.cf and master.cf.
  struct Additions {
    std::string mainCf;
    std::string masterCf;
  };

  // Mail for `localPart`@`domain` of each listed local part goes into a
  // Maildir of its own; other recipients are refused.
  bool Start(std::string& why, const std::vector<std::string>& localParts, const std::string& domain = "example.test",
             const Additions& additions = {});
  void Stop();
  // The instance's folder: conf/, queue/, vmail/, maillog.
  const std::filesystem::path& dir() const { return m_dir.path(); }
  // The sendmail command of this instance (program and its "-C" folder).
  std::vector<std::string> SendmailCommand() const;
  // The message files delivered to `localPart` so far, waiting up to
  // `timeoutMs` until there are at least `count`.
  std::vector<std::filesystem::path> WaitForMail(const std::string& localPart, size_t count, int timeoutMs) const;
  // Postfix's log of this instance.
  std::string Log() const;

 private:
  TempFolder m_dir;
  bool m_started = false;
};

// Status of GET http://127.0.0.1:port/path, 0 when no answer came; the body
// in `body` when given.
int HttpGet(uint16_t port, const std::string& path, std::string* body = nullptr);

}  // namespace velmoran::test
