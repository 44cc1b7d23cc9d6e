#include "standins/exchange/smtp/smtp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/tcp_peer.h"
#include "standins/exchange/smtp/socket_io.h"

namespace velmoran::exchange::smtp {
namespace {

using Clock = SocketClock;

constexpr const char kServerName[] = "inetinfo";
// How long the last reply of a connection (and the 421 to a client over its
// share) may wait to be taken.
constexpr int kLastReplyWriteMs = 1000;
// Parameters of MAIL passed on to the next hop; the others (SIZE) end here.
constexpr const char* kForwardedMailParameters[] = {"BODY", "SMTPUTF8"};

std::string PeerAddress(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

// One connection: its reader, its transaction and its replies.
class Session {
 public:
  Session(int fd, int wakeFd, const HostSettings& s, const mailmsg::ContentStore& store, MailHandler& handler,
          std::string peer, bool fromMta)
      : m_fd(fd),
        m_wakeFd(wakeFd),
        m_settings(s),
        m_handler(handler),
        m_reader(s.maxLineBytes, s.maxMessageBytes, store) {
    m_envelope.clientAddress = std::move(peer);
    m_envelope.fromMta = fromMta;
  }

  void Run() {
    if (!Send(220, std::string(kServerName) + " ESMTP") || !Flush()) return;
    auto deadline = Clock::now() + std::chrono::milliseconds(m_settings.commandTimeoutMs);
    std::string line;
    while (!m_closing) {
      SmtpReader::Result r = m_reader.Next(line);
      if (r == SmtpReader::Result::NeedMore) {
        if (!Flush() || !Fill(deadline)) break;
        continue;
      }
      if (r == SmtpReader::Result::DataDone) {
        EndData();
      } else if (r == SmtpReader::Result::LineTooLong) {
        Error(500, "5.5.2 Error: line too long");
      } else {
        Handle(line);
      }
      deadline = Clock::now() +
                 std::chrono::milliseconds(m_reader.inData() ? m_settings.dataTimeoutMs : m_settings.commandTimeoutMs);
    }
    // The last reply (221, or the 421 of a time-out) to a client that may no
    // longer read: a short wait.
    Flush(std::chrono::milliseconds(kLastReplyWriteMs));
  }

 private:
  // Reads more bytes; false when the client left, the time ran out or the
  // server stops.
  bool Fill(Clock::time_point deadline) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        Send(421, "4.4.2 Error: timeout exceeded");
        return false;
      }
      pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
      int n = poll(p, 2, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & POLLIN)) return false;
      if (n == 0) continue;
      char buf[16384];
      ssize_t got = recv(m_fd, buf, sizeof buf, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return false;
      m_reader.Feed(buf, static_cast<size_t>(got));
      return true;
    }
  }

  bool Send(int code, const std::string& text) { return SendRaw(std::to_string(code) + " " + text + "\r\n"); }

  // Replies wait in m_out until the client's bytes are used up (Flush), so
  // the replies to a pipelined group leave in one write.
  bool SendRaw(const std::string& bytes) {
    m_out += bytes;
    return !m_closing;
  }

  // Writes the waiting replies; a client that does not take them within
  // the command time-out, or a stop, ends the connection.
  bool Flush() { return Flush(std::chrono::milliseconds(m_settings.commandTimeoutMs)); }
  bool Flush(std::chrono::milliseconds limit) {
    if (!m_out.empty() && !m_writeFailed &&
        SendBefore(m_fd, m_out, Clock::now() + limit, m_wakeFd) != SendResult::Sent) {
      m_writeFailed = true;
      m_closing = true;
    }
    m_out.clear();
    return !m_closing;
  }

  void Error(int code, const std::string& text) {
    if (++m_errors >= m_settings.maxErrors) {
      Send(421, "4.7.0 Error: too many errors");
      m_closing = true;
      return;
    }
    Send(code, text);
  }

  void ResetTransaction() {
    m_envelope.xforward = {};
    m_envelope.mailFrom.clear();
    m_envelope.mailParameters.clear();
    m_envelope.recipients.clear();
    m_inMail = false;
  }

  void Handle(const std::string& line) {
    Command c = ParseCommand(line);
    switch (c.verb) {
      case Verb::Ehlo:
      case Verb::Helo: return Hello(c);
      case Verb::Xforward: return Xforward(c);
      case Verb::Mail: return Mail(c);
      case Verb::Rcpt: return Rcpt(c);
      case Verb::Data: return Data(c);
      case Verb::Rset:
        ResetTransaction();
        Send(250, "2.0.0 Ok");
        return;
      case Verb::Noop: Send(250, "2.0.0 Ok"); return;
      case Verb::Quit:
        Send(221, "2.0.0 Bye");
        m_closing = true;
        return;
      case Verb::Unknown: Error(502, "5.5.2 Error: command not recognized"); return;
    }
  }

  void Hello(const Command& c) {
    if (c.argument.empty()) return Error(501, "5.5.4 Syntax: EHLO hostname");
    ResetTransaction();
    m_envelope.heloName.assign(c.argument.substr(0, kMaxXforwardValue));
    if (c.verb == Verb::Helo) {
      Send(250, kServerName);
      return;
    }
    std::string x = "250-" + std::string(kServerName) + "\r\n250-PIPELINING\r\n250-SIZE " +
                    std::to_string(m_settings.maxMessageBytes) + "\r\n250-8BITMIME\r\n250";
    if (m_envelope.fromMta) {
      x += "-SMTPUTF8\r\n250 XFORWARD";
      for (const char* name : kXforwardNames) x += std::string(" ") + name;
    } else {
      x += " SMTPUTF8";
    }
    SendRaw(x + "\r\n");
  }

  void Xforward(const Command& c) {
    // What the client says of another client is believed of the MTA only.
    if (!m_envelope.fromMta) return Error(550, "5.7.0 Error: insufficient authorization");
    if (m_inMail) return Error(503, "5.5.1 Error: MAIL transaction in progress");
    if (!ParseXforward(c.argument, m_envelope.xforward)) return Error(501, "5.5.4 Syntax: XFORWARD attribute=value");
    Send(250, "2.0.0 Ok");
  }

  void Mail(const Command& c) {
    if (m_envelope.heloName.empty()) return Error(503, "5.5.1 Error: send HELO/EHLO first");
    if (m_inMail) return Error(503, "5.5.1 Error: nested MAIL command");
    std::string address, parameters;
    if (!ParsePath(c.argument, "FROM", address, parameters)) return Error(501, "5.5.4 Syntax: MAIL FROM:<address>");
    if (auto size = FindParameter(parameters, "SIZE")) {
      std::string digits(size->substr(0, 12));
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return Error(501, "5.5.4 Bad message size syntax");
      if (std::stoull(digits) > m_settings.maxMessageBytes) return Error(552, "5.3.4 Message size exceeds fixed limit");
    }
    m_envelope.mailFrom = address;
    m_envelope.mailParameters.clear();
    for (const char* key : kForwardedMailParameters) {
      if (auto v = FindParameter(parameters, key)) {
        if (!m_envelope.mailParameters.empty()) m_envelope.mailParameters += ' ';
        m_envelope.mailParameters += key;
        if (!v->empty()) m_envelope.mailParameters += "=" + std::string(v->substr(0, 32));
      }
    }
    m_inMail = true;
    Send(250, "2.1.0 Ok");
  }

  void Rcpt(const Command& c) {
    if (!m_inMail) return Error(503, "5.5.1 Error: need MAIL command");
    std::string address, parameters;
    if (!ParsePath(c.argument, "TO", address, parameters) || address.empty())
      return Error(501, "5.5.4 Syntax: RCPT TO:<address>");
    if (m_envelope.recipients.size() >= m_settings.maxRecipients) {
      Send(452, "4.5.3 Error: too many recipients");
      return;
    }
    m_envelope.recipients.push_back(address);
    Send(250, "2.1.5 Ok");
  }

  void Data(const Command& c) {
    if (!m_inMail) return Error(503, "5.5.1 Error: need MAIL command");
    if (m_envelope.recipients.empty()) return Error(554, "5.5.1 Error: no valid recipients");
    if (!c.argument.empty()) return Error(501, "5.5.4 Syntax: DATA");
    m_reader.BeginData();
    Send(354, "End data with <CR><LF>.<CR><LF>");
  }

  void EndData() {
    std::shared_ptr<mailmsg::ContentBytes> content = m_reader.TakeContent();
    if (m_reader.tooBig()) {
      Send(552, "5.3.4 Error: message file too big");
    } else if (!content) {
      Send(451, "4.3.0 Error: no room to hold the message");
    } else {
      // What was answered before the mail goes out before its delivery.
      Flush();
      Reply r = m_handler.Deliver(m_envelope, std::move(content));
      Send(r.code, r.text);
    }
    ResetTransaction();
  }

  int m_fd;
  int m_wakeFd;
  const HostSettings& m_settings;
  MailHandler& m_handler;
  SmtpReader m_reader;
  Envelope m_envelope;
  bool m_inMail = false;
  bool m_closing = false;
  bool m_writeFailed = false;  // the client does not take what is written
  uint32_t m_errors = 0;
  std::string m_out;  // replies not sent yet
};

}  // namespace

SmtpServer::SmtpServer(const HostSettings& settings, MailHandler& handler, mailmsg::ContentStore store)
    : m_settings(settings), m_store(std::move(store)), m_trusted(settings), m_handler(handler) {}

SmtpServer::~SmtpServer() { Stop(); }

bool SmtpServer::Start(std::string& why) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(m_settings.listenPort));
  if (inet_pton(AF_INET, m_settings.listenAddress.c_str(), &a.sin_addr) != 1) {
    why = "bad listen address " + m_settings.listenAddress;
    return false;
  }
  m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  if (m_listenFd < 0 || setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listenFd, 128) != 0 ||
      pipe2(m_wake, O_CLOEXEC) != 0) {
    why = "cannot listen on " + m_settings.listenAddress + ":" + std::to_string(m_settings.listenPort) + ": " +
          std::strerror(errno);
    Stop();
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  m_port = ntohs(a.sin_port);
  for (uint32_t i = 0; i < m_settings.workers; ++i) m_workers.emplace_back([this] { Work(); });
  return true;
}

void SmtpServer::Stop() {
  if (!m_workers.empty()) m_handler.Stopping();
  if (m_wake[1] >= 0) {
    char one = 1;
    ssize_t w = write(m_wake[1], &one, 1);
    (void)w;
  }
  for (std::thread& t : m_workers) t.join();
  m_workers.clear();
  for (int* fd : {&m_listenFd, &m_wake[0], &m_wake[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void SmtpServer::Work() {
  while (true) {
    pollfd p[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents & POLLIN) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(m_listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;  // another worker took it
    Serve(fd, PeerAddress(peer));
    close(fd);
  }
}

bool SmtpServer::Admit(const std::string& client) {
  std::lock_guard<std::mutex> g(m_clientsLock);
  uint32_t& held = m_clients[client];
  if (held >= m_settings.maxClientConnections) return false;
  ++held;
  return true;
}

void SmtpServer::Leave(const std::string& client) {
  std::lock_guard<std::mutex> g(m_clientsLock);
  auto it = m_clients.find(client);
  if (it != m_clients.end() && --it->second == 0) m_clients.erase(it);
}

void SmtpServer::Serve(int fd, const std::string& peer) {
  // Replies are written whole (Flush): nothing is gained by holding them back.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uid_t account = 0;
  const bool local = plat::TcpPeerAccount(fd, account);
  const bool fromMta = local && m_trusted.contains(account);
  const std::string client = local ? "account " + std::to_string(account) : "address " + peer;
  if (!fromMta && !Admit(client)) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kLastReplyWriteMs);
    SendBefore(fd, "421 4.7.0 " + std::string(kServerName) + " Error: too many connections from you\r\n", deadline,
               m_wake[0]);
    return;
  }
  Session session(fd, m_wake[0], m_settings, m_store, m_handler, peer, fromMta);
  session.Run();
  if (!fromMta) Leave(client);
}

}  // namespace velmoran::exchange::smtp
