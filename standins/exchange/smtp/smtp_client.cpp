#include "standins/exchange/smtp/smtp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "platform/paths.h"
#include "platform/tcp_peer.h"
#include "standins/exchange/smtp/socket_io.h"

namespace velmoran::exchange::smtp {

using Clock = SocketClock;

std::string SmtpReply::text() const {
  std::string t = std::to_string(code);
  for (const std::string& l : lines) t += " " + l;
  return t;
}

SmtpClient::~SmtpClient() { Close(); }

void SmtpClient::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_peerAccount = kNoPeerAccount;
  m_buffer.clear();
}

SmtpReply SmtpClient::Connect(const std::string& address, uint16_t port) {
  Close();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return {};
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_fd < 0) return {};
  int one = 1;
  setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      Close();
      return {};
    }
    pollfd p{m_fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, static_cast<int>(m_timeoutMs)) != 1 || getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
      Close();
      return {};
    }
  }
  return ReadReply();
}

bool SmtpClient::OpenUnix(const std::string& path) {
  Close();
  sockaddr_un a{};
  int dirFd = -1;
  if (!plat::MakeUnixAddress(path, a, dirFd)) return false;
  m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // A local server accepts at once or refuses; a full backlog reads as a
  // refusal (EAGAIN) rather than a wait.
  const bool connected = m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (dirFd >= 0) close(dirFd);
  ucred peer{};
  socklen_t length = sizeof peer;
  if (!connected || getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    Close();
    return false;
  }
  m_peerAccount = peer.uid;
  return true;
}

SmtpReply SmtpClient::Greeting() { return ReadReply(); }

uid_t SmtpClient::TcpServerAccount(bool& local) const {
  // Unknown addresses count as this machine's, so an unreadable peer is
  // refused rather than left unchecked.
  local = true;
  sockaddr_in own{}, server{};
  socklen_t ownLength = sizeof own, serverLength = sizeof server;
  if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
      getpeername(m_fd, reinterpret_cast<sockaddr*>(&server), &serverLength) != 0 || server.sin_family != AF_INET)
    return kNoPeerAccount;
  local = (ntohl(server.sin_addr.s_addr) >> 24) == 127 || own.sin_addr.s_addr == server.sin_addr.s_addr;
  uid_t uid = kNoPeerAccount;
  return plat::TcpPeerAccount(m_fd, uid) ? uid : kNoPeerAccount;
}

SmtpReply SmtpClient::Ehlo(const std::string& name) {
  SmtpReply r = Command("EHLO " + name);
  m_extensions.clear();
  if (r.code == 250)
    for (size_t i = 1; i < r.lines.size(); ++i) m_extensions.push_back(r.lines[i]);
  return r;
}

bool SmtpClient::HasExtension(std::string_view keyword) const {
  for (const std::string& e : m_extensions) {
    std::string_view word(e);
    word = word.substr(0, word.find(' '));
    if (word.size() != keyword.size()) continue;
    bool same = true;
    for (size_t i = 0; i < word.size() && same; ++i)
      same = std::toupper(static_cast<unsigned char>(word[i])) == std::toupper(static_cast<unsigned char>(keyword[i]));
    if (same) return true;
  }
  return false;
}

SmtpReply SmtpClient::Command(std::string_view line) {
  std::string bytes(line);
  bytes += "\r\n";
  if (!SendAll(bytes)) return {};
  return ReadReply();
}

std::vector<SmtpReply> SmtpClient::Commands(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  std::vector<SmtpReply> replies;
  if (!SendAll(bytes)) return replies;
  for (size_t i = 0; i < lines.size() && m_fd >= 0; ++i) replies.push_back(ReadReply());
  return replies;
}

SmtpReply SmtpClient::SendContent(std::string_view content) {
  return SendContent(content.size(), [content](size_t offset, char* out, size_t length) {
    content.copy(out, length, offset);
    return true;
  });
}

SmtpReply SmtpClient::SendContent(size_t size, const ContentReader& read) {
  DotStuffer stuffer;
  std::string piece(std::min(size, kContentPieceBytes), '\0'), out;
  for (size_t offset = 0; offset < size; offset += piece.size()) {
    piece.resize(std::min(size - offset, kContentPieceBytes));
    if (!read(offset, piece.data(), piece.size())) {
      Close();
      return {};
    }
    out.clear();
    stuffer.Add(piece, out);
    if (!SendAll(out)) return {};
  }
  out.clear();
  stuffer.End(out);
  if (!SendAll(out)) return {};
  return ReadReply();
}

bool SmtpClient::SendAll(std::string_view bytes) {
  if (m_fd < 0) return false;
  if (SendBefore(m_fd, bytes, Clock::now() + std::chrono::milliseconds(m_timeoutMs)) == SendResult::Sent) return true;
  Close();
  return false;
}

bool SmtpClient::ReadLine(std::string& line) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
  while (true) {
    size_t lf = m_buffer.find('\n');
    if (lf != std::string::npos) {
      line = m_buffer.substr(0, lf);
      m_buffer.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line.size() <= kMaxReplyLineBytes;
    }
    if (m_buffer.size() > kMaxReplyLineBytes) return false;
    pollfd p{m_fd, POLLIN, 0};
    int left = MillisecondsUntil(deadline);
    if (left == 0 || poll(&p, 1, left) != 1) return false;
    char buf[4096];
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    m_buffer.append(buf, static_cast<size_t>(n));
  }
}

SmtpReply SmtpClient::ReadReply() {
  SmtpReply r;
  if (m_fd < 0) return r;
  std::string line;
  while (r.lines.size() < kMaxReplyLines && ReadLine(line)) {
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
      break;
    int code = std::stoi(line.substr(0, 3));
    if (r.code != 0 && code != r.code) break;
    r.code = code;
    r.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    if (line.size() == 3 || line[3] == ' ') return r;
  }
  Close();
  return {};
}

bool ExpectReply(const SmtpReply& reply, int code, const std::string& what, std::string& why) {
  if (reply.code == code) return true;
  why = what + ": " + (reply.code == 0 ? std::string("no answer") : reply.text());
  return false;
}

bool SendTransaction(SmtpClient& client, const std::vector<std::string>& lead, const std::string& from,
                     const std::string& mailParameters, const std::vector<std::string>& recipients, size_t contentSize,
                     const ContentReader& read, std::string& why, TransactionStep* failed) {
  struct Step {
    std::string line;
    int code;
    std::string what;
  };
  std::vector<Step> steps;
  for (const std::string& line : lead) steps.push_back({line, 250, line.substr(0, line.find(' '))});
  std::string mail = "MAIL FROM:<" + from + ">";
  if (!mailParameters.empty()) mail += " " + mailParameters;
  steps.push_back({mail, 250, "MAIL"});
  for (const std::string& to : recipients) steps.push_back({"RCPT TO:<" + to + ">", 250, "RCPT " + to});
  steps.push_back({"DATA", 354, "DATA"});
  auto refused = [&](size_t at, const SmtpReply& reply) {
    ExpectReply(reply, steps[at].code, steps[at].what, why);
    if (failed != nullptr) *failed = at == 0 ? TransactionStep::First : TransactionStep::Later;
    client.Close();
    return false;
  };
  if (client.HasExtension("PIPELINING")) {
    std::vector<std::string> lines;
    for (const Step& s : steps) lines.push_back(s.line);
    const std::vector<SmtpReply> replies = client.Commands(lines);
    for (size_t i = 0; i < steps.size(); ++i) {
      const SmtpReply reply = i < replies.size() ? replies[i] : SmtpReply{};
      if (reply.code != steps[i].code) return refused(i, reply);
    }
  } else {
    for (size_t i = 0; i < steps.size(); ++i) {
      const SmtpReply reply = client.Command(steps[i].line);
      if (reply.code != steps[i].code) return refused(i, reply);
    }
  }
  const SmtpReply end = client.SendContent(contentSize, read);
  if (end.code == 250) return true;
  ExpectReply(end, 250, "end of DATA", why);
  if (failed != nullptr) *failed = TransactionStep::Later;
  client.Close();
  return false;
}

bool SendTransaction(SmtpClient& client, const std::vector<std::string>& lead, const std::string& from,
                     const std::string& mailParameters, const std::vector<std::string>& recipients,
                     std::string_view content, std::string& why, TransactionStep* failed) {
  return SendTransaction(
      client, lead, from, mailParameters, recipients, content.size(),
      [content](size_t offset, char* out, size_t length) {
        content.copy(out, length, offset);
        return true;
      },
      why, failed);
}

void DotStuffer::Add(std::string_view piece, std::string& out) {
  out.reserve(out.size() + piece.size() + piece.size() / 64 + 8);
  for (char c : piece) {
    if (m_lineStart && c == '.') out += '.';
    if (c == '\n') {
      if (!m_lastCr) out += '\r';
      out += '\n';
      m_lineStart = true;
      m_lastCr = false;
      continue;
    }
    out += c;
    m_lineStart = false;
    m_lastCr = c == '\r';
  }
}

void DotStuffer::End(std::string& out) {
  if (!m_lineStart) out += "\r\n";
  out += ".\r\n";
  m_lineStart = true;
  m_lastCr = false;
}

std::string DotStuff(std::string_view content) {
  DotStuffer stuffer;
  std::string out;
  stuffer.Add(content, out);
  stuffer.End(out);
  return out;
}

}  // namespace velmoran::exchange::smtp
