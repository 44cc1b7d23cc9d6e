#include "tests/support/http_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace velmoran::test {
namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

void SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

HttpReceiver::HttpReceiver() {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(m_listen, 16) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(m_wake, O_CLOEXEC) != 0) {
    std::abort();
  }
  m_port = ntohs(a.sin_port);
  m_thread = std::thread([this] { Serve(); });
}

HttpReceiver::~HttpReceiver() {
  if (::write(m_wake[1], "x", 1) < 0) {
    // the thread also ends when the listener closes
  }
  m_thread.join();
  ::close(m_listen);
  ::close(m_wake[0]);
  ::close(m_wake[1]);
}

std::string HttpReceiver::Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/submit"; }

void HttpReceiver::SetStatus(int status) {
  std::lock_guard<std::mutex> g(m_lock);
  m_status = status;
}

std::vector<HttpReceiver::Request> HttpReceiver::Requests() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_requests;
}

void HttpReceiver::Serve() {
  for (;;) {
    pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
  }
}

void HttpReceiver::Handle(int fd) {
  std::string in;
  // Reads more bytes; false when the peer closed or the receiver stops.
  auto more = [&] {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    in.append(buffer, static_cast<size_t>(n));
    return in.size() <= kMaxRequestBytes + 65536;
  };
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return;
    Request r;
    const std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = sp1 == std::string::npos ? std::string() : first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (lineEnd != std::string::npos) {
      const size_t next = head.find("\r\n", lineEnd + 2);
      const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) r.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
      lineEnd = next;
    }
    if (Lower(r.headers["expect"]) == "100-continue") SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (Lower(r.headers["transfer-encoding"]) == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = in.find("\r\n")) == std::string::npos)
          if (!more()) return;
        const size_t size = std::strtoul(in.substr(0, eol).c_str(), nullptr, 16);
        while (in.size() < eol + 2 + size + 2)
          if (!more()) return;
        r.body.append(in, eol + 2, size);
        in.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
        if (r.body.size() > kMaxRequestBytes) {
          SendAll(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          return;
        }
      }
    } else {
      const size_t length = std::strtoul(r.headers["content-length"].c_str(), nullptr, 10);
      if (length > kMaxRequestBytes) {
        SendAll(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      while (in.size() < length)
        if (!more()) return;
      r.body = in.substr(0, length);
      in.erase(0, length);
    }
    int status;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_requests.push_back(r);
      status = m_status;
    }
    if (status == 0) {
      while (more()) {
      }
      return;
    }
    SendAll(fd, "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Length: 2\r\n\r\nok");
  }
}

std::map<std::string, std::string> HttpReceiver::FormParts(const Request& request) {
  std::map<std::string, std::string> parts;
  auto it = request.headers.find("content-type");
  if (it == request.headers.end()) return parts;
  const size_t b = it->second.find("boundary=");
  if (b == std::string::npos) return parts;
  std::string boundary = it->second.substr(b + 9);
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delimiter = "--" + boundary;
  const std::string& body = request.body;
  size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CR LF
    const size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    const std::string head = body.substr(pos, headEnd - pos);
    const size_t next = body.find("\r\n" + delimiter, headEnd + 4);
    if (next == std::string::npos) break;
    const size_t n = head.find("name=\"");
    if (n != std::string::npos) {
      const std::string name = head.substr(n + 6, head.find('"', n + 6) - n - 6);
      parts[name] = body.substr(headEnd + 4, next - headEnd - 4);
    }
    pos = next + 2;
  }
  return parts;
}

}  // namespace velmoran::test
