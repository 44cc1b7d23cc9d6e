#pragma once
// Control connections of the scan server: the client handler that reads and
// answers the SCIP messages of one connection on a thread of its own, and
// FNetServer, the state the listener hands accepted sockets to.
//
// Use from the daemon:
//   FServerNetHost host;  (or an INetServerHost over the settings)
//   FNetServer net(host); (or FNetServer net(host, &transactionLayer))
//   accept loop:  int s = socket_accept(listen);
//                 std::string peer;
//                 if (net.admitConnection(s, peer)) net.begetClient(s, peer);
//   settings or database change: net.notifyContextChange();
//   shutdown:     host stop set; net.closeControlConnections();
//                 net.joinClientThreads(ms) before the shared objects go.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lib/scan/protocol/scip_io.h"
#include "lib/scan/protocol/scip_messages.h"
#include "scan-server/net/client.h"
#include "scan-server/net/server_net.h"

namespace nvavsd {

class FNetServer;

// Reads and answers the messages of one control connection.
class FClientHandler : public FRefCounted {
 public:
  // Takes one reference on the client.
  FClientHandler(FClient* client, FNetServer& server);

  // Starts the connection's thread; false ("Cannot create a thread") when
  // it cannot be started.
  bool run();

  // Reads and dispatches one message: 0 to go on, -1 to end the connection.
  int processRequest();
  // The header checks: length and id (version is checked after the body).
  bool isValidRequest(uint32_t length, uint16_t version, uint16_t id);

  int onInteractionRequest(std::span<const uint8_t> message);
  int onValidationRequest(std::span<const uint8_t> message);
  int onDropRequest(std::span<const uint8_t> message);
  int onLocalMessage(std::span<const uint8_t> message);
  int onUnknownMessage(std::span<const uint8_t> message);

  int sendInteractionResponse(uint16_t status);
  int sendValidationResponse(uint32_t transactionId, int inputListen, int outputListen, uint16_t code);

  // A listening data socket on the local address of the control connection
  // (any free port, backlog 1), or -1 (alert 1205).
  int createDataConnection();

  void dropTransaction(FTransactionBase& transaction);
  // Drops every transaction of the client.
  void terminate();
  // Takes the client out of the clients map.
  void cleanup();

  FClient* client() const { return m_client; }

 protected:
  ~FClientHandler() override;

 private:
  friend class FNetServer;
  void threadBody();
  void connectionLoop();
  struct Endpoints {
    uint32_t inAddress = 0;
    uint16_t inPort = 0;
    uint32_t outAddress = 0;
    uint16_t outPort = 0;
  };
  int sendValidationResponseTo(uint32_t transactionId, const Endpoints& ends, uint16_t code);
  void refuse(FTransactionBase* transaction, uint32_t transactionId);

  FClient* m_client;
  FNetServer& m_server;
  // The first message must be whole within the message deadline of the
  // connection's start; every later one within it of its first byte.
  std::chrono::steady_clock::time_point m_sessionStart = std::chrono::steady_clock::now();
  bool m_firstMessage = true;
  scip::FMessageReader m_reader;  // the control connection's messages
};

// Messages written to a client's control connection, by any thread (the
// transaction pool uses the first two): 0 on success, -1 on failure.
int sendValidationResult(FClient& client, uint32_t transactionId, uint16_t result, const std::string& statusText,
                         int timeoutSeconds);
int sendLocalMessage(FClient& client, uint32_t transactionId, uint16_t kind, uint32_t dataSize,
                     const std::string& name, int timeoutSeconds);
int sendContextChangeNotification(FClient& client, const std::string& configText, int timeoutSeconds);

// The control-connection half of the server: the clients map, the connection
// threads, admission and notification.
class FNetServer {
 public:
  // Without a layer, FPendingTransactionLayer is used. Host and layer must
  // outlive the server.
  explicit FNetServer(INetServerHost& host, ITransactionLayer* layer = nullptr);
  // Closes every control connection and joins every connection thread.
  ~FNetServer();
  FNetServer(const FNetServer&) = delete;
  FNetServer& operator=(const FNetServer&) = delete;

  // Admission of an accepted socket: the allowed-hosts list (alert 1200 for a
  // host outside it) and the anti-flood limits of g_theAntiFlooder (none
  // counted when it does not exist). A refused socket is closed. On true,
  // peer holds what the connection was counted under (its account or
  // address), to give to begetClient.
  bool admitConnection(int sock, std::string& peer);

  // Makes the client and its handler for an admitted socket, inserts it into
  // the clients map and starts its thread. On failure the socket is closed
  // and the peer's anti-flood count given back.
  bool begetClient(int sock, const std::string& peer);

  // Closes every control connection; their threads then end on their own.
  void closeControlConnections();
  // Resets each client's default options and sends it a
  // ContextChangeNotification with the current configuration text.
  void notifyContextChange();
  // Waits at most timeoutMs (platform clock) until every connection thread
  // has ended, and joins them; false when some are still running.
  bool joinClientThreads(uint32_t timeoutMs);

  FClientsMap& clients() { return m_clients; }
  INetServerHost& host() { return m_host; }
  ITransactionLayer& layer() { return *m_layer; }
  // Connection threads started and not yet joined.
  size_t liveThreads();

 private:
  friend class FClientHandler;
  bool startThread(FClientHandler* handler);
  void threadEnded(std::thread::id id);
  void reapEnded();

  INetServerHost& m_host;
  FPendingTransactionLayer m_pending;
  ITransactionLayer* m_layer;
  FClientsMap m_clients;

  std::mutex m_threadsLock;
  std::condition_variable m_threadsCv;
  std::list<std::thread> m_threads;
  std::vector<std::thread::id> m_ended;
  size_t m_running = 0;
};

}  // namespace nvavsd
