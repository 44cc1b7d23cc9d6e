#pragma once
// Scans sent to a scan server as another local account, all at once: a
// child switched to the account (other_account.h) forks one process per
// scan, each of which opens a control connection from a given loopback
// address, sends the interaction and the validation request the test
// encoded before (network mode), sends the content over the data connection
// and waits for the result. Each reports one line on a pipe as it ends:
// "result <code> <ms> <text>", <ms> counted from the moment it sent its
// validation request, or "failed <step>". The processes make only system
// calls (the test may have threads). The raw helpers they use serve other
// children of tests too.
//
//   ForeignScans scans(port, interaction, validations, contents);
//   scans.Start(kOtherAccount);
//   ForeignScans::Result r;  while (scans.Next(r)) ...;  scans.Wait();
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/other_account.h"

namespace velmoran::test {

// A TCP connection from `from` (a local address) to 127.0.0.1:`port`, or -1.
inline int ConnectFrom(const char* from, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in me{};
  me.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &me.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One whole scan-protocol message into `m`: its length, 0 when none came
// within `limitMs` (each wait) or it does not fit.
inline size_t ReadMessageInto(int fd, uint8_t* m, size_t size, int limitMs) {
  size_t have = 0, want = 8;
  while (have < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limitMs) <= 0) return 0;
    const ssize_t r = ::recv(fd, m + have, want - have, 0);
    if (r <= 0) return 0;
    have += static_cast<size_t>(r);
    if (have == 8) {
      want = static_cast<size_t>(m[0]) << 24 | m[1] << 16 | m[2] << 8 | m[3];
      if (want < 8 || want > size) return 0;
    }
  }
  return want;
}

// Sends all of `data`; false when the connection took less.
inline bool SendAll(int fd, const void* data, size_t size) {
  for (size_t off = 0; off < size;) {
    const ssize_t w = ::send(fd, static_cast<const char*>(data) + off, size - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

class ForeignScans {
 public:
  struct Result {
    bool answered = false;  // a result came; else `text` names the step that failed
    uint16_t code = 0xFFFF;
    uint64_t ms = 0;  // from the validation request to the result
    std::string text;
  };

  // `validations[i]` is sent with `contents[i]` (whole messages with their
  // headers); every connection starts with `interaction`, from `from`.
  ForeignScans(uint16_t port, std::vector<uint8_t> interaction, std::vector<std::vector<uint8_t>> validations,
               std::vector<std::string> contents, std::string from = "127.0.0.1")
      : m_port(port),
        m_interaction(std::move(interaction)),
        m_validations(std::move(validations)),
        m_contents(std::move(contents)),
        m_from(std::move(from)) {}
  ~ForeignScans() {
    if (m_report >= 0) ::close(m_report);
  }
  ForeignScans(const ForeignScans&) = delete;
  ForeignScans& operator=(const ForeignScans&) = delete;

  // Starts every scan as `uid`; false when the child could not be made.
  bool Start(uid_t uid, int resultLimitMs = 600000) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    const bool started = m_child.Start(uid, [&] {
      ::close(pipeFds[0]);
      for (size_t i = 0; i < m_validations.size(); ++i) {
        const pid_t p = ::fork();
        if (p == 0) _exit(ScanOne(i, pipeFds[1], resultLimitMs));
        if (p < 0) return 2;
      }
      ::close(pipeFds[1]);
      int status = 0;
      while (::wait(&status) > 0) {
      }
      return 0;
    });
    ::close(pipeFds[1]);
    m_report = pipeFds[0];
    return started;
  }

  // The next scan's result as it ends; false when every scan reported (or
  // none did within `limitMs`).
  bool Next(Result& r, int limitMs = 900000) {
    std::string line;
    if (!NextLine(line, limitMs)) return false;
    r = Result{};
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "result") {
      unsigned code = 0;
      in >> code >> r.ms;
      r.code = static_cast<uint16_t>(code);
      r.answered = true;
    }
    std::getline(in >> std::ws, r.text);
    return true;
  }
  // Every result, in the order they came.
  std::vector<Result> All(int limitMs = 900000) {
    std::vector<Result> all;
    for (Result r; all.size() < m_validations.size() && Next(r, limitMs);) all.push_back(r);
    return all;
  }
  // The child's result (0 when every process could be started).
  int Wait() { return m_child.Wait(); }

 private:
  static uint64_t NowMs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
  }
  static void Report(int fd, const char* line) {
    if (::write(fd, line, std::strlen(line)) < 0) _exit(9);
  }
  int ScanOne(size_t i, int report, int resultLimitMs) const {
    uint8_t m[4096];
    auto failed = [&](const char* step) {
      char line[64];
      std::snprintf(line, sizeof(line), "failed %s\n", step);
      Report(report, line);
      return 0;
    };
    const int c = ConnectFrom(m_from.c_str(), m_port);
    if (c < 0) return failed("connect");
    if (!SendAll(c, m_interaction.data(), m_interaction.size()) || ReadMessageInto(c, m, sizeof(m), 60000) == 0)
      return failed("interaction");
    const std::vector<uint8_t>& v = m_validations[i];
    const uint64_t sent = NowMs();
    if (!SendAll(c, v.data(), v.size()) || ReadMessageInto(c, m, sizeof(m), 60000) != 28) return failed("validation");
    const int d = ConnectFrom(m_from.c_str(), static_cast<uint16_t>(m[20] | m[21] << 8));
    if (d < 0) return failed("data connection");
    SendAll(d, m_contents[i].data(), m_contents[i].size());
    ::shutdown(d, SHUT_WR);
    for (;;) {
      const size_t n = ReadMessageInto(c, m, sizeof(m), resultLimitMs);
      if (n == 0) return failed("result");
      if (n < 18 || (m[6] << 8 | m[7]) != 5) continue;  // a notification
      char line[320];
      const int length = std::max(0, std::min<int>(m[16] << 8 | m[17], static_cast<int>(n) - 18) - 1);
      std::snprintf(line, sizeof(line), "result %u %llu %.*s\n", static_cast<unsigned>(m[14] << 8 | m[15]),
                    static_cast<unsigned long long>(NowMs() - sent), std::min(length, 250),
                    reinterpret_cast<const char*>(m + 18));
      Report(report, line);
      ::close(d);
      ::close(c);
      return 0;
    }
  }
  bool NextLine(std::string& line, int limitMs) {
    for (;;) {
      const size_t end = m_buffer.find('\n');
      if (end != std::string::npos) {
        line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return true;
      }
      pollfd p{m_report, POLLIN, 0};
      char chunk[512];
      const ssize_t r = ::poll(&p, 1, limitMs) == 1 ? ::read(m_report, chunk, sizeof(chunk)) : 0;
      if (r <= 0) return false;
      m_buffer.append(chunk, static_cast<size_t>(r));
    }
  }

  uint16_t m_port;
  std::vector<uint8_t> m_interaction;
  std::vector<std::vector<uint8_t>> m_validations;
  std::vector<std::string> m_contents;
  std::string m_from;
  OtherAccountChild m_child;
  int m_report = -1;
  std::string m_buffer;
};

}  // namespace velmoran::test
