#pragma once
// The agent's message broker: modules registered by OID, one per client
// connection; synchronous sends answered by the recipient's pump, posted
// messages, a bound on what waits at each module; and the built-in modules:
// the policy handler, the alert handler, the version control handler and the
// report-transfer broker.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standins/agent/daemon/agent_store.h"
#include "standins/agent/daemon/nrb.h"
#include "standins/agent/frame.h"
#include "standins/agent/policy_data.h"

namespace nvma_daemon {

struct Connection {
  explicit Connection(int f) : fd(f) {}
  int fd;
  std::mutex writeLock;
  bool Write(const nvma_wire::Frame& f);
  // Below: guarded by the broker's lock.
  std::string oid;                         // registered module, empty before
  std::vector<nvpolicy::Oid> subscriptions;
  bool vchRegistered = false;
  uint32_t waiting = 0;                    // deliveries not yet answered
  bool closed = false;
  std::atomic<bool> finished{false};       // its reader thread ended
};

class Broker {
 public:
  Broker(AgentStore& store, uint32_t queueLimit);

  // One frame from a client. False: the frame breaks the protocol and the
  // connection is to be dropped.
  bool OnFrame(const std::shared_ptr<Connection>& c, nvma_wire::Frame& f);
  void OnClosed(const std::shared_ptr<Connection>& c);
  // Tells every module that the agent ends (posted query-end-session and
  // end-session messages).
  void AnnounceEnd();

  // Built-in handling of one message to a built-in module, exposed for tests.
  bool IsBuiltin(const std::string& oid) const;

 private:
  uint32_t HandleBuiltin(const std::shared_ptr<Connection>& c, const std::string& dest, uint32_t msgId,
                         const std::vector<uint8_t>& data, std::vector<uint8_t>& response);
  uint32_t PolicyMessage(const std::shared_ptr<Connection>& c, uint32_t msgId, const std::vector<uint8_t>& data,
                         std::vector<uint8_t>& response);
  uint32_t AlertMessage(uint32_t msgId, const std::vector<uint8_t>& data, std::vector<uint8_t>& response);
  uint32_t VersionMessage(const std::shared_ptr<Connection>& c, uint32_t msgId);
  int32_t ApplySet(const std::vector<nvpolicy::SetEntry>& entries);
  void NotifyChanged(const std::vector<nvpolicy::Oid>& changed);
  void NoticeModule(uint32_t msgId, const std::string& oid);
  // Queues a posted delivery at a module (lock held); false when its queue is
  // full.
  bool PostLocked(const std::shared_ptr<Connection>& target, const std::string& source, uint32_t msgId,
                  std::vector<uint8_t> data);
  void Forward(const std::shared_ptr<Connection>& c, nvma_wire::Frame& f, bool sync);

  AgentStore& m_store;
  const uint32_t m_queueLimit;
  std::mutex m_lock;
  std::map<std::string, std::shared_ptr<Connection>> m_modules;
  struct Delivery {
    std::weak_ptr<Connection> origin;
    uint32_t originSeq = 0;
    std::weak_ptr<Connection> target;
    bool sync = false;
  };
  std::map<uint32_t, Delivery> m_deliveries;
  uint32_t m_nextDelivery = 1;
  uint32_t m_changeNumber = 0;
  std::mutex m_setLock;  // orders stores and their notifications
  // Last: its thread posts through the members above and ends first.
  std::unique_ptr<ReportBroker> m_reportBroker;
};

}  // namespace nvma_daemon
