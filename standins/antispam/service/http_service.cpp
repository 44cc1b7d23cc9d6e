#include "standins/antispam/service/http_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "platform/local_socket.h"

namespace velmoran::antispam {
namespace {

constexpr const char* kVersion = "asapd 1.0.0";

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads what is there, waiting until the deadline. 0 at the end or time-out,
// -1 on error.
ssize_t ReadSome(int fd, char* buf, size_t size, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, MsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0 ? 0 : -1;
    ssize_t n = recv(fd, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool WriteAll(int fd, std::string_view data) {
  auto deadline = Clock::now() + std::chrono::milliseconds(kIdleTimeoutMs);
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, MsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Answer(int fd, int status, const char* reason, const std::string& body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body;
  WriteAll(fd, text);
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == ':') return false;
  }
  return true;
}

std::string JsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

}  // namespace

const std::string* RequestHead::Find(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return &v;
  }
  return nullptr;
}

HeadParse ParseRequestHead(std::string_view data, RequestHead& out, size_t& consumed) {
  size_t end = data.find("\r\n\r\n");
  size_t sep = 4;
  if (size_t lf = data.find("\n\n"); lf != std::string_view::npos && lf < end) {
    end = lf;
    sep = 2;
  }
  if (end == std::string_view::npos) return data.size() > kMaxHeadBytes ? HeadParse::Bad : HeadParse::Incomplete;
  if (end + sep > kMaxHeadBytes) return HeadParse::Bad;
  RequestHead h;
  std::string_view head = data.substr(0, end);
  bool first = true;
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      size_t s1 = line.find(' ');
      size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
      if (s2 == std::string_view::npos) return HeadParse::Bad;
      h.method = line.substr(0, s1);
      h.path = line.substr(s1 + 1, s2 - s1 - 1);
      std::string_view version = line.substr(s2 + 1);
      if (!IsToken(h.method) || h.path.empty() || h.path[0] != '/' || version.substr(0, 5) != "HTTP/") {
        return HeadParse::Bad;
      }
      for (char c : h.path) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return HeadParse::Bad;
      }
      continue;
    }
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') return HeadParse::Bad;  // folded headers are not taken
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return HeadParse::Bad;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    for (char c : value) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return HeadParse::Bad;
    }
    h.headers.emplace_back(line.substr(0, colon), value);
  }
  if (first) return HeadParse::Bad;
  if (const std::string* te = h.Find("Transfer-Encoding")) h.chunked = strcasecmp(te->c_str(), "identity") != 0;
  for (const auto& [name, value] : h.headers) {
    if (strcasecmp(name.c_str(), "Content-Length") != 0) continue;
    uint64_t length = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec != std::errc() || p != value.data() + value.size()) return HeadParse::Bad;
    // Two different lengths leave the body's end to whoever reads which.
    if (h.hasLength && length != h.contentLength) return HeadParse::Bad;
    h.contentLength = length;
    h.hasLength = true;
  }
  out = std::move(h);
  consumed = end + sep;
  return HeadParse::Complete;
}

ClassificationService::ClassificationService(Options options) : m_options(std::move(options)) {}

ClassificationService::~ClassificationService() {
  Stop();
  Reap(true);
  if (m_listen >= 0) close(m_listen);
  if (m_listen >= 0 && !m_options.socket.empty()) unlink(m_options.socket.c_str());
  for (int fd : m_wake) {
    if (fd >= 0) close(fd);
  }
}

bool ClassificationService::Start(std::string& error) {
  if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (!m_options.socket.empty()) {
    m_listen = plat::ListenLocal(m_options.socket, error);
    return m_listen >= 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(m_options.port);
  if (inet_pton(AF_INET, m_options.address.c_str(), &a.sin_addr) != 1) {
    error = "the listening address is not a dotted IPv4 address";
    return false;
  }
  m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_listen, 64) != 0) {
    error = "cannot listen on " + m_options.address + ":" + std::to_string(m_options.port) + ": " +
            std::strerror(errno);
    return false;
  }
  socklen_t len = sizeof(a);
  getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
  m_port = ntohs(a.sin_port);
  return true;
}

void ClassificationService::Stop() {
  m_stopping = true;
  if (m_wake[1] >= 0) {
    char c = 1;
    ssize_t ignored = write(m_wake[1], &c, 1);
    (void)ignored;
  }
}

void ClassificationService::Reap(bool all) {
  std::list<Connection> finished;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      auto next = std::next(it);
      if (all || it->done) finished.splice(finished.end(), m_connections, it);
      it = next;
    }
  }
  for (Connection& c : finished) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void ClassificationService::Run() {
  while (!m_stopping) {
    pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    int r = poll(p, 2, 1000);
    Reap(false);
    if (r <= 0 || m_stopping) continue;
    if (p[0].revents & POLLIN) Accept();
  }
  // Connections end by their own time-outs at the latest.
  Reap(true);
}

void ClassificationService::Accept() {
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  int fd = accept4(m_listen, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string client;
  if (from.ss_family == AF_UNIX) {
    uid_t uid = 0;
    if (!plat::PeerTrusted(fd, &uid)) {
      Answer(fd, 403, "Forbidden", "{\"error\":\"this account is not served\"}");
      close(fd);
      return;
    }
    client = "uid " + std::to_string(uid);
  } else {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
    client = text;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t ofClient = 0;
  for (const Connection& c : m_connections) ofClient += !c.done && c.client == client;
  if (m_connections.size() >= kMaxConnections || ofClient >= kMaxConnectionsPerClient) {
    Answer(fd, 503, "Service Unavailable", "{\"status\":\"busy\"}");
    close(fd);
    return;
  }
  Connection& c = m_connections.emplace_back();
  c.client = std::move(client);
  c.thread = std::thread([this, fd, &c] {
    Serve(fd);
    close(fd);
    c.done = true;
  });
}

void ClassificationService::Serve(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::string data;
  RequestHead head;
  size_t consumed = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(m_options.requestDeadlineMs);
  const auto headDeadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(kHeadTimeoutMs));
  char buf[64 * 1024];
  for (;;) {
    HeadParse p = ParseRequestHead(data, head, consumed);
    if (p == HeadParse::Bad) return Answer(fd, 400, "Bad Request", "{\"error\":\"bad request\"}");
    if (p == HeadParse::Complete) break;
    ssize_t n = ReadSome(fd, buf, sizeof(buf), headDeadline);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  const bool isPing = head.path == kPingPath;
  if (head.chunked || (!head.hasLength && head.method == "POST")) {
    return Answer(fd, 411, "Length Required", "{\"error\":\"a Content-Length is required\"}");
  }
  if (head.contentLength > kMaxMessageBytes) {
    return Answer(fd, 413, "Payload Too Large", "{\"error\":\"the message is too large\"}");
  }
  if (head.method == "GET" && isPing) {
    if (!m_up) return Answer(fd, 503, "Service Unavailable", "{\"status\":\"down\"}");
    return Answer(fd, 200, "OK",
                  std::string("{\"status\":\"up\",\"services\":3,\"version\":") + JsonText(kVersion) + "}");
  }
  if (head.method != "POST" || isPing) return Answer(fd, 405, "Method Not Allowed", "{\"error\":\"not allowed\"}");

  Envelope env;
  bool antiSpam = true;
  for (const auto& [name, value] : head.headers) {
    if (strcasecmp(name.c_str(), kHeaderIp) == 0) env.senderIp = value;
    if (strcasecmp(name.c_str(), kHeaderFrom) == 0) env.mailFrom = value;
    if (strcasecmp(name.c_str(), kHeaderRcpt) == 0) env.recipients.push_back(value);
    if (strcasecmp(name.c_str(), kHeaderServices) == 0) antiSpam = value.find("antispam") != std::string::npos;
  }
  MessageScan scan(m_options.rules, std::move(env), antiSpam);
  uint64_t left = head.contentLength;
  std::string_view already(data.data() + consumed, data.size() - consumed);
  if (already.size() > left) already = already.substr(0, left);
  scan.Feed(already);
  left -= already.size();
  while (left > 0) {
    if (Clock::now() >= deadline) {
      return Answer(fd, 408, "Request Timeout", "{\"error\":\"the request took too long\"}");
    }
    ssize_t n = ReadSome(fd, buf, static_cast<size_t>(std::min<uint64_t>(left, sizeof(buf))),
                         std::min(deadline, Clock::now() + std::chrono::milliseconds(kIdleTimeoutMs)));
    // Nothing before the deadline: the client failed, left or idled too long.
    if (n < 0 || (n == 0 && Clock::now() < deadline)) return;
    if (n == 0) continue;  // the deadline passed: answered at the top
    scan.Feed(std::string_view(buf, static_cast<size_t>(n)));
    left -= static_cast<uint64_t>(n);
  }
  if (!m_up) return Answer(fd, 503, "Service Unavailable", "{\"status\":\"down\"}");
  ServiceVerdict v = scan.Finish();
  Answer(fd, 200, "OK",
         "{\"class\":" + std::to_string(v.messageClass) + ",\"vtl\":" + std::to_string(v.virusThreatLevel) +
             ",\"refid\":" + JsonText(v.refId) + "}");
}

}  // namespace velmoran::antispam
