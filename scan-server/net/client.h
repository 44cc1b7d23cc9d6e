#pragma once
// The scan server's record of one control connection (FClient), the map of a
// client's open transactions (FTransactionsMap), the process-wide map of the
// connected clients (FClientsMap) and the client ids. Lock order:
// protocol/ref_counted.h (the maps are level 4, a client's state lock and
// its writer are leaves).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "foundation/sync/sync.h"
#include "lib/scan/protocol/heap_hash_map.h"
#include "lib/scan/protocol/ref_counted.h"
#include "lib/scan/protocol/scip_io.h"
#include "lib/scan/protocol/sockets.h"
#include "scan-server/net/server_net.h"

namespace nvavsd {

class FClientHandler;

// Transaction id to transaction, 100 buckets. The map holds one reference on
// each transaction in it, so a transaction that waits for its client (no
// handler yet) stays alive while it is listed.
class FTransactionsMap {
 public:
  FTransactionsMap();
  ~FTransactionsMap();
  FTransactionsMap(const FTransactionsMap&) = delete;
  FTransactionsMap& operator=(const FTransactionsMap&) = delete;

  // False for a null transaction, an id already present, or no memory.
  bool insert(FTransactionBase* transaction);
  // Unlists the transaction and gives the map's reference back (a caller that
  // still uses it holds its own); false when it was not listed.
  bool remove(uint32_t id);
  // With acquire, the caller gets one reference on the transaction found.
  FTransactionBase* lookup(uint32_t id, bool acquire);
  // Calls fn for each transaction, holding one extra reference on it.
  void enumerate(const std::function<void(FTransactionBase&)>& fn);
  int32_t count();

 private:
  NvReadWriteLock m_lock;
  FHeapHashMap<FTransactionBase> m_map{100};
};

// One control connection. Reference-counted: the handler holds one
// reference, each transaction handler another.
class FClient : public FRefCounted {
 public:
  // Takes over the connected socket and the key of its anti-flood count
  // (the peer's account or address, admission.h), given back when the
  // connection closes; empty when it was not counted.
  FClient(uint16_t uid, int sock, std::string counted);

  uint16_t m_uid;
  std::string m_name;                       // from InteractionRequest
  uint16_t m_type = 0;                      // client type, 0 until then
  uint16_t m_version = scip::kInitialVersion;  // recorded message version
  uint16_t m_local = scip::kLocalNone;      // granted local mode
  // Default scan options (null while the transaction layer keeps none).
  std::unique_ptr<IClientScanOptions> m_options;

  FTransactionBase* findTransaction(uint32_t id, bool acquire) { return m_transactions.lookup(id, acquire); }
  bool addTransaction(FTransactionBase* transaction) { return m_transactions.insert(transaction); }
  bool removeTransaction(uint32_t id) { return m_transactions.remove(id); }
  FTransactionsMap& transactions() { return m_transactions; }

  // Closes the control connection once: wakes the connection thread, and
  // gives the peer's anti-flood count back. The descriptor itself is freed
  // with the client, so it is never reused while a thread may still use it.
  void closeControlConnection();
  bool connectionClosed() const;
  // The descriptor of the control connection (valid for the client's life).
  int controlSocket() const { return m_socket; }

  // Who is at the other end of the control connection: its dotted address
  // (empty when it cannot be read) and, when it runs on this machine
  // (`local`), its account. The peer of a connection never changes, so each
  // part is looked up until it is found once and then kept.
  struct PeerIdentity {
    std::string address;
    bool local = false;
    uid_t account = 0;
    bool looked = false;  // both looked up once; a remote peer has no account
  };
  PeerIdentity peerIdentity();
  // The peer the transaction pool and the engines' scratch shares count
  // this client's work under (peer_shares.h): its account when it runs on
  // this machine, else its address, so every connection of one account or
  // remote host shares one share; 0 for the mail path's accounts
  // (MailPathAccount), which only the whole holds back.
  uint64_t poolPeer();

  // Writes one whole message to the control connection; the one way to write
  // it, so messages from several threads never interleave.
  IoStatus sendMessage(std::span<const uint8_t> message, int timeoutSeconds);

  // The handler of the connection; null once it has ended.
  FClientHandler* handler() const;
  void setHandler(FClientHandler* handler);

  void dump() override;

 protected:
  ~FClient() override;

 private:
  FTransactionsMap m_transactions;
  mutable std::mutex m_stateLock;
  FClientHandler* m_handler = nullptr;
  bool m_closed = false;
  const int m_socket;
  const std::string m_counted;
  PeerIdentity m_identity;  // under m_stateLock
  scip::FConnectionWriter m_writer;
};

// Client id to client, 100 buckets; lists exactly the clients whose handler
// is alive. Holds no references.
class FClientsMap {
 public:
  FClientsMap();
  ~FClientsMap();
  FClientsMap(const FClientsMap&) = delete;
  FClientsMap& operator=(const FClientsMap&) = delete;

  bool insert(FClient* client);
  // Gives the client the next client id that no connected client holds, and
  // inserts it; false when every id is taken or no memory is left.
  bool insertWithNewId(FClient* client);
  bool remove(uint16_t id);
  // Without a reference.
  FClient* lookup(uint16_t id);
  // Calls fn for each client, holding one extra reference on it.
  void enumerate(const std::function<void(FClient&)>& fn);
  int32_t count();

 private:
  NvReadWriteLock m_lock;
  FHeapHashMap<FClient> m_map{100};
};

// The next client id (process-wide, wraps at 16 bits). The first one comes
// from the local host's address: its fourth octet times 256 plus its third.
uint16_t next_client_id();
// The first id for a host address in network byte order.
uint16_t first_client_id(uint32_t hostAddressNetworkOrder);

}  // namespace nvavsd
