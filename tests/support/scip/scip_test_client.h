#pragma once
// A scan-protocol client for tests: raw sockets and message bytes built
// field by field here, independent of the server's message code, and an
// in-process server with a listener thread that admits and hands over
// connections as the daemon does.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/scan/protocol/antiflood.h"
#include "scan-server/net/client_handler.h"

namespace nvavsd::test {

using Bytes = std::vector<uint8_t>;

// Big-endian fields appended to a message under construction, and read at
// a position (out of range throws).
void Put16(Bytes& b, uint16_t v);
void Put32(Bytes& b, uint32_t v);
void PutText(Bytes& b, const std::string& s);
uint16_t Get16(const Bytes& b, size_t at);
uint32_t Get32(const Bytes& b, size_t at);
// A header whose length Finish fills in.
Bytes Begin(uint16_t version, uint16_t id);
Bytes Finish(Bytes b);

// Whole messages (header with its length) at the given version.
Bytes Interaction(uint16_t version, uint16_t type, const std::string& name, const std::string& options = "",
                  uint16_t localMode = 0);
Bytes Validation(uint16_t version, uint32_t tid, uint16_t returnMode = 2, const std::string& object = "a.eml",
                 const std::string& source = "src", const std::string& destination = "dst",
                 const std::string& options = "");
Bytes Drop(uint32_t tid, uint16_t version = 0x106);
Bytes Local(uint32_t tid, uint16_t kind, const std::string& name, uint16_t version = 0x106);

// One control connection of the test client.
class RawClient {
 public:
  explicit RawClient(uint16_t port);
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return m_ok; }
  int fd() const { return m_fd; }
  void close();
  bool send(const Bytes& b) { return send(b.data(), b.size()); }
  bool send(const uint8_t* p, size_t n);
  // Reads one whole message; empty when the connection ended or nothing came
  // within the limit (a safety net, not a measured time).
  Bytes read(int limitMs = 20000);
  // True when the server closed the connection (end of stream or reset).
  bool closedByServer(int limitMs = 20000);
  // True when nothing arrives within a short look (for "no reply" checks,
  // always followed by a message that must be answered first).
  bool nothingPending();

 private:
  Bytes readExact(size_t n, int limitMs);
  int m_fd = -1;
  bool m_ok = false;
};

// The server side as the daemon runs it: a listener on 127.0.0.1, an accept
// thread that admits each connection and hands it to the net server. It
// installs its anti-flood counts as the process's (g_theAntiFlooder) while it
// runs.
class ServerUnderTest {
 public:
  explicit ServerUnderTest(ITransactionLayer* layer = nullptr, int32_t maxConnections = 0, int32_t perHost = 0);
  ~ServerUnderTest() { stop(); }
  ServerUnderTest(const ServerUnderTest&) = delete;
  ServerUnderTest& operator=(const ServerUnderTest&) = delete;

  void stop();
  void setConfig(const std::function<void(ServerNetConfig&)>& edit);

  FServerNetHost host;
  FAntiFlood flood;
  FNetServer net;
  uint16_t port = 0;
  bool joined = false;
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};

 private:
  void acceptLoop();
  int m_listen = -1;
  std::thread m_thread;
};

}  // namespace nvavsd::test
