#pragma once
// The SDK's HTTP requests, through libcurl: plain http only, no redirects,
// the proxy of the connection settings (never one from the environment),
// bounded time (kConnectTimeoutMs, kRequestTimeoutMs of protocol.h) and a
// bounded answer. The host kLocalServiceAddress is our service on this
// machine, reached on its Unix socket only when the socket's folder and,
// once connected, the server's account are trusted
// (platform/local_socket.h); nothing is sent otherwise. One Transport per
// thread; it keeps its connection between requests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "standins/antispam/connection_string.h"

namespace velmoran::antispam {

inline constexpr long kConnectTimeoutMs = 5000;

struct HttpResult {
  bool transferred = false;  // an HTTP answer arrived (any status)
  long status = 0;
  std::string body;
  std::string error;         // why nothing (usable) arrived; never holds a credential
};

// Reads the next piece of a request body: bytes placed in buffer, 0 at the
// end, -1 on failure.
using BodyReader = std::function<int64_t(char* buffer, size_t size)>;
// Moves the body back to its start; false on failure.
using BodyRewind = std::function<bool()>;

// The socket of our local service and the descriptor curl connects there
// (kept with the connection curl keeps).
struct LocalTarget {
  std::filesystem::path socket;
  int fd = -1;
};

class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  HttpResult Get(const ConnectionSettings& s, const std::string& host, const std::string& path);
  HttpResult Post(const ConnectionSettings& s, const std::string& host, const std::string& path,
                  const std::vector<std::string>& headers, uint64_t size, const BodyReader& read,
                  const BodyRewind& rewind);

 private:
  HttpResult Perform(const ConnectionSettings& s, const std::string& host, const std::string& path);
  void* m_curl;
  LocalTarget m_local;
};

// Once per process before the first Transport.
void InitTransport();

}  // namespace velmoran::antispam
