#pragma once
// The host's SMTP server: the port Postfix hands each mail to (its
// after-queue content filter). `workers` threads each accept and serve one
// connection at a time; further clients wait in the listen backlog.
//
// Clients: the account at the other end of a loopback connection (the
// kernel's socket table), or the address of a remote one. Root and the
// MTA's account (PostfixAccount, TrustedAccounts) are the MTA: EHLO names
// XFORWARD to them only, and only their XFORWARD is taken (others get 550
// 5.7.0). Any other client is served on at most MaxClientConnections
// workers at once; a connection past that is answered 421 4.7.0 and closed,
// so one local account cannot hold the workers the MTA needs.
//
// Per connection: greeting, then EHLO/HELO, XFORWARD, MAIL, RCPT, DATA,
// RSET, NOOP, QUIT in any pipelined grouping (replies go out in command
// order, those to one group in one write once its bytes are read, on a
// socket without the Nagle delay). EHLO names PIPELINING, SIZE, 8BITMIME,
// SMTPUTF8 (and XFORWARD, above). The XFORWARD attributes and the envelope
// belong to one transaction: they are cleared by its end, RSET and
// EHLO/HELO. A command line must arrive within CommandTimeoutMs of the
// previous reply, a whole DATA phase within DataTimeoutMs, and every write
// to the client must be taken within CommandTimeoutMs (a client that does
// not read is dropped); a client past either, or past MaxErrors bad
// commands, gets a 421 (when it still reads) and is dropped. The end of DATA
// is answered with what the MailHandler answers for the mail (it runs on
// the connection's thread); a message that could not be held (its file
// could not be written) is answered 451 4.3.0.
//
// Stop() tells the handler (Stopping), wakes every waiting worker and
// connection, also one blocked writing to a client, waits for them (a mail
// being delivered is finished first) and closes the port.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standins/exchange/mailmsg/content_bytes.h"
#include "standins/exchange/smtp/host_settings.h"
#include "standins/exchange/smtp/smtp_reader.h"

namespace velmoran::exchange::smtp {

// One accepted mail as the client gave it.
struct Envelope {
  std::string clientAddress;  // the connection's peer address
  bool fromMta = false;       // the peer is root or the MTA's account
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
  // The answer to the end of DATA for `content` (CRLF line ends, unstuffed;
  // never null).
  virtual Reply Deliver(const Envelope& envelope, std::shared_ptr<mailmsg::ContentBytes> content) = 0;
  // The server stops: a Deliver that waits for something other than the
  // sinks and the MTA gives up (and answers "try later").
  virtual void Stopping() {}
};

class SmtpServer {
 public:
  // Messages longer than the store's threshold are read into its files.
  SmtpServer(const HostSettings& settings, MailHandler& handler, mailmsg::ContentStore store = {});
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  bool Start(std::string& why);
  void Stop();
  uint16_t port() const { return m_port; }

 private:
  void Work();
  void Serve(int fd, const std::string& peer);
  // Counts a connection of `client`; false when it has its share already.
  bool Admit(const std::string& client);
  void Leave(const std::string& client);

  const HostSettings m_settings;
  const mailmsg::ContentStore m_store;
  const TrustedAccounts m_trusted;
  MailHandler& m_handler;
  std::mutex m_clientsLock;
  std::map<std::string, uint32_t> m_clients;  // connections served per client
  int m_listenFd = -1;
  int m_wake[2] = {-1, -1};  // written once by Stop: every poll wakes
  uint16_t m_port = 0;
  std::vector<std::thread> m_workers;
};

}  // namespace velmoran::exchange::smtp
