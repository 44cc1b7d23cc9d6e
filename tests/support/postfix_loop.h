#pragma once
// Postfix as an after-queue content-filter loop around the SMTP service
// host, for tests and benchmarks: one PostfixServer (peer_servers.h) with
//   - content_filter = scanfilter:[127.0.0.1]:<filter port> in main.cf, so
//     mail from every entry (the IN port, sendmail, pickup) goes to the host;
//   - the IN port: an smtpd that admits XCLIENT from 127.0.0.0/8, so a test
//     sets the client address the mail seems to come from;
//   - the scanfilter transport: Postfix's smtp client with XFORWARD on, at
//     most `filterConnections` connections (4 unless a benchmark asks);
//   - the back service: the filter-free smtpd the host re-injects into, on
//     a Unix socket in Postfix's private folder (BackSocket()), which
//     clears content_filter and admits XFORWARD; the same smtpd also listens
//     on the BACK port over TCP, for the peers of benchmarks;
//   - retries within seconds (queue_run_delay 1 s, back-off 1 to 2 s), so
//     deferred mail comes back soon after the host does;
//   - a mail that is never finished goes back to its sender with its
//     header block only (bounce_size_limit 1, as the run command sets it): no
//     content the filter stopped or cleaned leaves the queue past it;
//   - `mainCf`: more main.cf lines of a test (a short queue lifetime);
//   - delivery into a Maildir per listed local part of the domain.
// ConfigureHost() writes the filter port, the back socket (and the back port,
// which the socket overrides) into the host's settings
// of the current machine root (VELMORAN_ROOT), so an inetinfo started
// there serves this loop. Stop() (or the destructor) stops Postfix and
// removes its folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/peer_servers.h"

namespace velmoran::test {

struct LoopMail {
  std::string from;
  std::vector<std::string> to;
  std::string content;        // CRLF or LF line ends
  std::string clientAddress;  // non-empty: sent through XCLIENT ADDR=
  std::string clientHelo;     // the client's EHLO name (client.test when empty)
};

class PostfixLoop {
 public:
  static bool Installed() { return PostfixServer::Installed(); }

  PostfixLoop() = default;
  PostfixLoop(const PostfixLoop&) = delete;
  PostfixLoop& operator=(const PostfixLoop&) = delete;

  bool Start(std::string& why, const std::vector<std::string>& localParts, const std::string& domain = "example.test",
             int filterConnections = 4, const std::string& mainCf = {});
  void Stop() { m_postfix.Stop(); }
  bool ConfigureHost() const;

  // The instance's folder (PostfixServer::dir()).
  const std::filesystem::path& dir() const { return m_postfix.dir(); }
  uint16_t inPort() const { return m_in; }
  uint16_t filterPort() const { return m_filter; }
  uint16_t backPort() const { return m_back; }
  std::string BackSocket() const;
  static constexpr const char* kBackService = "scanback";

  // Hands one mail to the IN port; false with Postfix's answer in `why`
  // when it was not queued.
  bool Send(const LoopMail& mail, std::string& why) const;
  // The message files delivered to `localPart`, waiting up to `timeoutMs`
  // until there are at least `count`.
  std::vector<std::filesystem::path> WaitForMail(const std::string& localPart, size_t count, int timeoutMs) const {
    return m_postfix.WaitForMail(localPart, count, timeoutMs);
  }
  // A delivered message file without the fields Postfix's delivery added
  // (Return-Path, X-Original-To, Delivered-To, Received), with CRLF line
  // ends: what was sent, when nothing changed it.
  static std::string Delivered(const std::filesystem::path& file);
  std::vector<std::string> SendmailCommand() const { return m_postfix.SendmailCommand(); }
  // `postqueue -p` of this instance, and the number of messages it lists.
  std::string Queue() const;
  size_t QueuedCount() const;
  // Asks Postfix to try every deferred message now (postqueue -f).
  void Flush() const;
  // The whole maillog, and how many deliveries in it bounced.
  std::string Log() const;
  size_t Bounces() const;

 private:
  std::string Postqueue(const char* option) const;

  PostfixServer m_postfix;
  uint16_t m_in = 0, m_filter = 0, m_back = 0;
};

}  // namespace velmoran::test
