#include "standins/scanfw/spamd/spamd_engine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "standins/text/config_lines.h"
#include "standins/text/wildcard.h"

namespace scanfw::spamd {
namespace {

using Clock = std::chrono::steady_clock;

using velmoran::standins::TrimBlanks;

bool Number(std::string_view v, uint64_t max, uint64_t& out) {
  v = TrimBlanks(v);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return !v.empty() && ec == std::errc() && end == v.data() + v.size() && out <= max;
}

// Splits "key=value; key="va;lue"" into pairs; a value in double quotes may
// hold ";" and a doubled quote.
std::vector<std::pair<std::string, std::string>> Pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t eq = text.find('=', i);
    size_t semi = text.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      if (semi == std::string_view::npos) break;
      i = semi + 1;
      continue;
    }
    std::string key(TrimBlanks(text.substr(i, eq - i)));
    i = eq + 1;
    while (i < text.size() && text[i] == ' ') ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            value += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += text[i++];
      }
      size_t next = text.find(';', i);
      i = next == std::string_view::npos ? text.size() : next + 1;
    } else {
      size_t next = text.find(';', i);
      value = TrimBlanks(text.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
      i = next == std::string_view::npos ? text.size() : next + 1;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

int Connect(const SpamdConfig& c, Clock::time_point deadline, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(c.port);
  if (int rc = getaddrinfo(c.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = "spamd's address " + c.host + " is unknown: " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      error = std::string("cannot connect to spamd at ") + c.host + ":" + port + ": " + std::strerror(errno);
      close(fd);
      fd = -1;
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int left = static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    int soError = 0;
    socklen_t len = sizeof(soError);
    if (poll(&p, 1, left) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
      error = std::string("cannot connect to spamd at ") + c.host + ":" + port + ": " +
              (soError ? std::strerror(soError) : "time-out");
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

int MsLeft(Clock::time_point deadline) {
  return static_cast<int>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

bool SendAll(int fd, const char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, MsLeft(deadline)) != 1) return false;
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads until spamd closes, the limit or the deadline.
bool ReadAnswer(int fd, Clock::time_point deadline, std::string& out, std::string& error) {
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, MsLeft(deadline));
    if (r == 0) {
      error = "spamd did not answer in time";
      return false;
    }
    if (r < 0 && errno == EINTR) continue;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      error = std::string("reading spamd's answer failed: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > kMaxAnswerBytes) {
      error = "spamd's answer is too long";
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Settings ParseSettings(std::string_view text) {
  Settings s;
  for (const auto& [key, value] : Pairs(text)) {
    uint64_t n = 0;
    if (strcasecmp(key.c_str(), "instances") == 0 && Number(value, kMaxInstances, n) && n > 0) {
      s.instances = static_cast<uint32_t>(n);
    } else if (strcasecmp(key.c_str(), "maxsize") == 0 && Number(value, UINT64_MAX, n)) {
      s.maxSize = n;
    } else if (strcasecmp(key.c_str(), "reports") == 0 && Number(value, 0xFF, n)) {
      s.reports = static_cast<uint32_t>(n);
    } else if (strcasecmp(key.c_str(), "bwfile") == 0) {
      s.listFile = value;
    } else if (strcasecmp(key.c_str(), "NoReloadAfterScans") == 0 && Number(value, 0xFFFFFFFFu, n)) {
      s.reloadAfterScans = static_cast<uint32_t>(n);
    }
  }
  return s;
}

CallSettings ParseCallSettings(std::string_view text) {
  CallSettings c;
  auto value = [&](std::string_view key) {
    size_t at = text.find(key);
    if (at == std::string_view::npos) return std::string();
    size_t i = at + key.size();
    if (i >= text.size() || text[i] != '"') return std::string();
    std::string v;
    for (++i; i < text.size(); ++i) {
      if (text[i] == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          v += '"';
          ++i;
          continue;
        }
        break;
      }
      v += text[i];
    }
    return v;
  };
  c.sender = value("/sender=");
  c.recipients = value("/recipients=");
  return c;
}

bool ParseSpamdConfig(std::string_view text, SpamdConfig& out, std::string& error) {
  SpamdConfig c;
  bool ok = velmoran::standins::ForEachConfigLine(text, [&](const velmoran::standins::ConfigLine& l) {
    uint64_t n = 0;
    const std::string at = "line " + std::to_string(l.number) + ": ";
    if (l.word == "address") {
      size_t colon = l.rest.rfind(':');
      if (colon == std::string_view::npos || colon == 0 || !Number(l.rest.substr(colon + 1), 65535, n) || n == 0) {
        error = at + "address takes HOST:PORT";
        return false;
      }
      c.host = l.rest.substr(0, colon);
      c.port = static_cast<uint16_t>(n);
    } else if (l.word == "timeout") {
      if (!Number(l.rest, 3600, n) || n == 0) {
        error = at + "timeout takes 1 to 3600 seconds";
        return false;
      }
      c.timeoutSeconds = static_cast<int>(n);
    } else {
      error = at + "unknown setting";
      return false;
    }
    return true;
  });
  if (ok) out = c;
  return ok;
}

bool AllowDenyList::Parse(std::string_view text, std::string& error) {
  m_entries.clear();
  std::vector<std::pair<bool, std::string>> entries;
  bool ok = velmoran::standins::ForEachConfigLine(text, [&](const velmoran::standins::ConfigLine& l) {
    if ((l.word != "allow" && l.word != "deny") || l.rest.empty() || l.rest.find_first_of(" \t") != std::string_view::npos) {
      error = "line " + std::to_string(l.number) + ": expected \"allow PATTERN\" or \"deny PATTERN\"";
      return false;
    }
    entries.emplace_back(l.word == "allow", std::string(l.rest));
    return true;
  });
  if (ok) m_entries = std::move(entries);
  return ok;
}

AllowDenyList::Verdict AllowDenyList::Check(std::string_view sender) const {
  if (sender.empty()) return Verdict::None;
  for (const auto& [allow, pattern] : m_entries) {
    if (velmoran::standins::WildcardMatch(pattern, sender)) return allow ? Verdict::Allow : Verdict::Deny;
  }
  return Verdict::None;
}

bool ParseSpamdAnswer(std::string_view text, SpamdAnswer& out, std::string& error) {
  size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) {
    error = "spamd's answer has no status line";
    return false;
  }
  std::string_view status = text.substr(0, eol);
  if (status.substr(0, 6) != "SPAMD/") {
    error = "spamd's answer does not start with SPAMD/";
    return false;
  }
  size_t sp = status.find(' ');
  if (sp == std::string_view::npos || status.substr(sp + 1, 2) != "0 ") {
    error = "spamd refused the message: " + std::string(status.substr(0, 120));
    return false;
  }
  size_t headEnd = text.find("\r\n\r\n", eol);
  if (headEnd == std::string_view::npos) {
    error = "spamd's answer has no end of headers";
    return false;
  }
  SpamdAnswer a;
  bool sawSpam = false;
  std::string_view headers = text.substr(eol + 2, headEnd - eol - 2);
  size_t pos = 0;
  while (pos <= headers.size()) {
    size_t nl = headers.find("\r\n", pos);
    if (nl == std::string_view::npos) nl = headers.size();
    std::string_view line = headers.substr(pos, nl - pos);
    pos = nl + 2;
    if (line.size() > 5 && strncasecmp(line.data(), "Spam:", 5) == 0) {
      // "Spam: True ; 1000.0 / 5.0"
      size_t semi = line.find(';');
      size_t slash = line.find('/', semi == std::string_view::npos ? 0 : semi);
      if (semi == std::string_view::npos || slash == std::string_view::npos) break;
      std::string score(TrimBlanks(line.substr(semi + 1, slash - semi - 1)));
      std::string threshold(TrimBlanks(line.substr(slash + 1)));
      char* e1 = nullptr;
      char* e2 = nullptr;
      a.score = std::strtod(score.c_str(), &e1);
      a.threshold = std::strtod(threshold.c_str(), &e2);
      sawSpam = !score.empty() && !threshold.empty() && *e1 == 0 && *e2 == 0 && std::isfinite(a.score) &&
                std::isfinite(a.threshold);
      break;
    }
  }
  if (!sawSpam) {
    error = "spamd's answer has no readable Spam header";
    return false;
  }
  std::string_view body = TrimBlanks(text.substr(headEnd + 4));
  size_t p = 0;
  while (p < body.size()) {
    size_t comma = body.find(',', p);
    if (comma == std::string_view::npos) comma = body.size();
    std::string_view name = TrimBlanks(body.substr(p, comma - p));
    p = comma + 1;
    bool printable = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return c > 0x20 && c < 0x7F;
    });
    if (printable) a.tests.emplace_back(name);
  }
  out = std::move(a);
  return true;
}

int SpamLevel(double score, double threshold) {
  if (!(threshold > 0)) threshold = 5;
  double level = std::floor(score * 5 / threshold);
  if (!(level > 0)) return 0;
  return level >= 9 ? 9 : static_cast<int>(level);
}

std::string TestsText(const std::vector<std::string>& tests) {
  std::string out;
  for (const std::string& t : tests) {
    size_t need = out.empty() ? t.size() : out.size() + 1 + t.size();
    if (need > kMaxTestsText) break;
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

bool AskSpamd(const SpamdConfig& config, uint64_t size, const std::function<int64_t(char*, size_t)>& read,
              const std::function<bool()>& goOn, std::string& answer, std::string& error) {
  const auto deadline = Clock::now() + std::chrono::seconds(config.timeoutSeconds);
  int fd = Connect(config, deadline, error);
  if (fd < 0) return false;
  std::string head = "SYMBOLS SPAMC/1.5\r\nContent-length: " + std::to_string(size) + "\r\n\r\n";
  bool ok = SendAll(fd, head.data(), head.size(), deadline);
  std::vector<char> buf(64 * 1024);
  uint64_t sent = 0;
  while (ok && sent < size) {
    if (!goOn()) {
      error.clear();  // stopped on request: no error of its own
      close(fd);
      return false;
    }
    int64_t n = read(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), size - sent)));
    if (n <= 0) {
      error = "the message could not be read";
      close(fd);
      return false;
    }
    ok = SendAll(fd, buf.data(), static_cast<size_t>(n), deadline);
    sent += static_cast<uint64_t>(n);
  }
  if (!ok) {
    error = "sending the message to spamd failed";
    close(fd);
    return false;
  }
  shutdown(fd, SHUT_WR);
  answer.clear();
  ok = ReadAnswer(fd, deadline, answer, error);
  close(fd);
  return ok;
}

bool PingSpamd(const SpamdConfig& config, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string error;
  int fd = Connect(config, deadline, error);
  if (fd < 0) return false;
  static const char kPing[] = "PING SPAMC/1.5\r\n\r\n";
  std::string answer;
  bool ok = SendAll(fd, kPing, sizeof(kPing) - 1, deadline) && ReadAnswer(fd, deadline, answer, error);
  close(fd);
  return ok && answer.find(" PONG") != std::string::npos;
}

}  // namespace scanfw::spamd
