#pragma once
// The host's SMTP server: the port Postfix hands each mail to (its
// after-queue content filter). `workers` threads each accept and serve one
// connection at a time; further clients wait in the listen backlog.
//
// Per connection: greeting, then EHLO/HELO, XFORWARD, MAIL, RCPT, DATA,
// RSET, NOOP, QUIT in any pipelined grouping (replies go out in command
// order, those to one group in one write once its bytes are read, on a
// socket without the Nagle delay). EHLO names PIPELINING, SIZE, 8BITMIME, SMTPUTF8 and XFORWARD. The
// XFORWARD attributes and the envelope belong to one transaction: they are
// cleared by its end, RSET and EHLO/HELO. A command line must arrive within
// CommandTimeoutMs of the previous reply and a whole DATA phase within
// DataTimeoutMs; a client past either, or past MaxErrors bad commands, gets
// a 421 and is dropped. The end of DATA is answered with what the
// MailHandler answers for the mail (it runs on the connection's thread).
//
// Stop() wakes every waiting worker and connection, waits for them (a mail
// being delivered is finished first) and closes the port.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "standins/exchange/smtp/host_settings.h"
#include "standins/exchange/smtp/smtp_reader.h"

namespace velmoran::exchange::smtp {

// One accepted mail as the client gave it.
struct Envelope {
  std::string clientAddress;  // the connection's peer address
  std::string heloName;
  XforwardAttributes xforward;
  std::string mailFrom;        // without brackets; empty for the null sender
  std::string mailParameters;  // BODY= and SMTPUTF8, to pass on
  std::vector<std::string> recipients;
};

struct Reply {
  int code = 0;
  std::string text;  // with its enhanced status code
};

class MailHandler {
 public:
  virtual ~MailHandler() = default;
  // The answer to the end of DATA for `content` (CRLF line ends, unstuffed).
  virtual Reply Deliver(const Envelope& envelope, std::string content) = 0;
};

class SmtpServer {
 public:
  SmtpServer(const HostSettings& settings, MailHandler& handler);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  bool Start(std::string& why);
  void Stop();
  uint16_t port() const { return m_port; }

 private:
  void Work();
  void Serve(int fd, const std::string& peer);

  const HostSettings m_settings;
  MailHandler& m_handler;
  int m_listenFd = -1;
  int m_wake[2] = {-1, -1};  // written once by Stop: every poll wakes
  uint16_t m_port = 0;
  std::vector<std::thread> m_workers;
};

}  // namespace velmoran::exchange::smtp
