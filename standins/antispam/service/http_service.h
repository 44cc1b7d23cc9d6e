#pragma once
// The classification service: a small HTTP/1.1 server that answers the
// SDK's status and classification requests (protocol.h) from a rule table
// (rules.h). It listens on its Unix socket below the machine root by default
// and serves there only callers of root or its own account (others are
// answered 403 and closed); on a TCP address when one is given (a service
// for other machines).
//
// Bounds: at most kMaxConnections connections at a time and
// kMaxConnectionsPerClient of one client (an account on the Unix socket, an
// address on TCP); more are answered 503 and closed. A request head of at
// most kMaxHeadBytes must arrive within kHeadTimeoutMs, a body of at most
// kMaxMessageBytes with at most kIdleTimeoutMs between two pieces, and the
// whole request within Options::requestDeadlineMs (kRequestTimeoutMs by
// default; later it is answered 408 and closed); one request per
// connection. A head that gives two different Content-Length values is
// answered 400.
//
// Switched down (SetUp(false)) it answers every request 503 {"status":"down"}
// until switched up again.
//
// Threads: Run() accepts on the calling thread; each connection has a thread
// of its own, joined before Run() returns. Stop() may be called from any
// thread (and from a signal-handling thread).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "standins/antispam/protocol.h"
#include "standins/antispam/service/rules.h"

namespace velmoran::antispam {

inline constexpr size_t kMaxConnections = 32;
// Connections one client may hold: a scan server classifies on at most its
// concurrent transactions (10 by default), so 16 leaves it room while a
// client that only trickles holds half of the service at most.
inline constexpr size_t kMaxConnectionsPerClient = 16;
inline constexpr size_t kMaxHeadBytes = 16 * 1024;
inline constexpr int kHeadTimeoutMs = 10000;
inline constexpr int kIdleTimeoutMs = 30000;

struct RequestHead {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  bool hasLength = false;
  uint64_t contentLength = 0;
  bool chunked = false;
  // The first value of a header (name compared without regard to case).
  const std::string* Find(std::string_view name) const;
};

enum class HeadParse { Incomplete, Complete, Bad };
// Parses a request head from the start of `data`; `consumed` is the length
// of the head with its blank line when Complete.
HeadParse ParseRequestHead(std::string_view data, RequestHead& out, size_t& consumed);

class ClassificationService {
 public:
  struct Options {
    // The Unix socket to listen on; when empty, TCP on address:port.
    std::filesystem::path socket;
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0 picks a free port
    RuleTable rules = RuleTable::Defaults();
    int requestDeadlineMs = kRequestTimeoutMs;
  };

  explicit ClassificationService(Options options);
  ~ClassificationService();
  ClassificationService(const ClassificationService&) = delete;
  ClassificationService& operator=(const ClassificationService&) = delete;

  bool Start(std::string& error);
  void Run();
  void Stop();
  void SetUp(bool up) { m_up = up; }
  bool IsUp() const { return m_up; }
  uint16_t Port() const { return m_port; }  // 0 on a Unix socket

 private:
  void Accept();
  void Serve(int fd);
  void Reap(bool all);

  Options m_options;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  uint16_t m_port = 0;
  std::atomic<bool> m_up{true};
  std::atomic<bool> m_stopping{false};
  std::mutex m_mutex;  // guards m_connections
  struct Connection {
    std::string client;  // "uid N" or the IPv4 address
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Connection> m_connections;
};

}  // namespace velmoran::antispam
