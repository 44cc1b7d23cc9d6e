#pragma once
// The agent's listener on <root>/run/nvma.sock: one reader thread per client
// connection; only peers of the agent's own user or root are served, at most
// maxClients at a time, and their frames that are not yet whole hold at most
// maxPendingFrameBytes together. No request waits on a client, so a stop
// never waits on one either.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "standins/agent/daemon/agent_store.h"
#include "standins/agent/daemon/broker.h"

namespace nvma_daemon {

// Most client connections served at once; more are closed when they come.
constexpr size_t kMaxClients = 256;
// Most memory all clients' frames that are not yet whole may hold together;
// a connection whose frame would pass it is closed.
constexpr size_t kMaxPendingFrameBytes = size_t{32} << 20;

struct ServerOptions {
  uint32_t queueLimit = 1024;
  size_t maxClients = kMaxClients;
  size_t maxPendingFrameBytes = kMaxPendingFrameBytes;
};

class AgentServer {
 public:
  explicit AgentServer(ServerOptions options) : m_options(options) {}
  ~AgentServer();
  // Takes the instance lock, opens the store and listens. False with a
  // reason when any of it fails (another agent runs on this root, ...).
  bool Start(std::string& error);
  // Serves until Stop() (callable from a signal-handling thread).
  void Run();
  void Stop();

 private:
  void Serve(std::shared_ptr<Connection> c);

  ServerOptions m_options;
  AgentStore m_store;
  std::unique_ptr<Broker> m_broker;
  int m_lockFd = -1;
  int m_listenFd = -1;
  int m_wake[2] = {-1, -1};
  std::string m_socketPath;
  std::mutex m_lock;
  std::list<std::pair<std::shared_ptr<Connection>, std::thread>> m_clients;  // under m_lock
  std::atomic<size_t> m_pendingFrameBytes{0};
};

}  // namespace nvma_daemon
