#pragma once
// Inside the scan channel library: the parameters, the server list, one
// server link (its control connections and their thread), interactions and
// transactions. See nvcipc.h for the contract; the lock order is the handle
// tables, an interaction, a server link, a transaction.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/scan/protocol/scip_io.h"
#include "lib/scan/protocol/scip_messages.h"
#include "platform/kobj/kobj.h"
#include "scan-client/channel/nvcipc.h"

namespace velmoran::nvcipc::detail {

// Sets the calling thread's last error; returns `code`.
int32_t Fail(int32_t code);

struct Params {
  uint32_t connectTimeoutSec = 30;
  uint32_t sendTimeoutSec = 30;
  uint32_t receiveTimeoutSec = 30;
  uint32_t reconnectIntervalSec = 600;
  bool directMode = false;
  uint32_t loadSharing = 0;  // only the ordered list exists
  uint64_t sharedMemorySize = 0;
  std::string tempDirectory;
};
Params CurrentParams();

// The message version the library was started with.
uint16_t AppliedVersion();

// One line of the protocol trace when it is on.
void ProtocolTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Calls the event callback (never under a lock of the library).
void RaiseEvent(int event, uint32_t handle, const char* text);

// Gaps between connection attempts that requests ask for while no server of
// their list is connected (ServerLink::retryNow).
constexpr uint64_t kFirstQuickRetryGapMs = 1000;
constexpr uint64_t kLastQuickRetryGapMs = 8000;
// How long a request waits for the attempts it asked for (at most the
// connect and receive time-outs): a server on this machine or a near one
// answers well within it; one that does not leaves the request to fail
// while its attempt goes on.
constexpr uint64_t kQuickRetryWaitMs = 5000;

// One server of a list.
struct ServerAddress {
  std::string name;  // "host:port"
  std::string host;
  uint16_t port = 0;
};
// Splits "host[:port]" entries separated by commas, semicolons or blanks; a
// missing port is the default service's. False for an empty or over-long
// list, a bad port, an entry without a port when the default service is not
// a port number, or a host that is not a host name or dotted address.
bool ParseServerList(std::string_view servers, std::string_view defaultService, std::vector<ServerAddress>& out);

// A socket closed when its last user lets it go: the link's thread shuts it
// down when the connection ends while callers may still be writing to it.
struct Socket {
  explicit Socket(int f) : fd(f) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
  nvavsd::scip::FConnectionWriter writer;
};

// Connects to an IPv4 address (network byte order) within `timeoutSec`,
// giving up early when `stop` becomes true; the socket, or -1 with the code
// in `code`.
int ConnectTo(uint32_t addressNetworkOrder, uint16_t port, uint32_t timeoutSec, const std::atomic<bool>* stop,
              int32_t& code);

class Interaction;
class Transaction;

// Shared-memory sections that carried local content, kept for the next
// transactions once the server is done with them (their result came): an
// object then costs a copy into a section instead of a section made and
// removed, whose unmapping holds up every thread of the process. A section
// is used by one transaction at a time. At most kIdleSections wait, each no
// larger than the shared-memory size (the largest object that goes into a
// section); one that is too small for an object is replaced by a larger one.
class SectionPool {
 public:
  struct Section {
    HANDLE mapping = nullptr;
    std::string name;
    uint64_t capacity = 0;
  };
  static constexpr size_t kIdleSections = 32;
  static constexpr uint64_t kSmallestSection = 64 * 1024;

  SectionPool() = default;
  ~SectionPool();
  SectionPool(const SectionPool&) = delete;
  SectionPool& operator=(const SectionPool&) = delete;

  // A section of at least `size` bytes (`size` at most `limit`): the
  // smallest idle one that holds it, else a new one of `size` rounded up to
  // a power of two, at least kSmallestSection, at most `limit`. False when
  // none can be made.
  bool take(uint64_t size, uint64_t limit, Section& out);
  // A section whose content the server no longer reads or writes; kept
  // while there is room and it is within `limit`, else removed.
  void give(Section& section, uint64_t limit);
  // Removes a section the server may still be using.
  static void close(Section& section);
  size_t idle();

 private:
  std::mutex m_lock;
  std::vector<Section> m_idle;
};

// How many control connections a client opens to one server. Each has a
// handler thread of its own on the server, so the requests and hand-overs
// of concurrent scans are not read one after another by a single thread; a
// small number keeps well within the server's connections per host.
constexpr size_t kConnectionsPerServer = 4;

class ServerLink : public std::enable_shared_from_this<ServerLink> {
 public:
  enum class State { Down, Connecting, Ready };

  ServerLink(std::weak_ptr<Interaction> owner, uint16_t clientHandle, ServerAddress address);
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  void start();
  void stop();  // joins the thread; every open transaction fails

  const std::string& name() const { return m_address.name; }
  State state();
  bool attempted();
  // Connection attempts finished so far.
  uint64_t attempts();
  // Asks a server that is down for a connection attempt now instead of at
  // the end of its reconnect interval. Attempts asked this way come at most
  // once per quick-retry gap, which starts at kFirstQuickRetryGapMs and
  // doubles with each one that fails, up to kLastQuickRetryGapMs; a
  // connection starts it again. True when an attempt is underway or was
  // just asked for (`attemptsBefore` gets the count it will raise).
  bool retryNow(uint64_t& attemptsBefore);
  std::string config();
  uint16_t version();
  // Control connections of the server now open.
  size_t connections();

  // Registers a transaction on the open control connection with the fewest
  // open transactions and sends its request there; 0 or a code. On a local
  // connection the request is handed to the transaction instead, which
  // sends it with its content's LocalMessage in one write.
  int32_t begin(const std::shared_ptr<Transaction>& t, nvavsd::scip::ValidationRequest& request);
  void forget(uint32_t transactionId);
  // Lists a transaction under an id on the first control connection without
  // sending anything (for driving dispatch directly).
  void adopt(uint32_t transactionId, const std::shared_ptr<Transaction>& t);
  // Sends a whole message on a control connection; 0 or a code.
  int32_t send(const std::shared_ptr<Socket>& sock, const std::vector<uint8_t>& message);

  // Handles one whole message from the server read on control connection
  // `connection`: 0, or 12 for a message that breaks the protocol (the
  // connections are then dropped).
  int32_t dispatch(std::span<const uint8_t> message, size_t connection = 0);

  // The local-mode sections of this server's transactions.
  SectionPool& sections() { return m_sections; }

 private:
  // One control connection: its socket, the client id and local mode the
  // server granted on it, how many transactions are open on it, and whether
  // it ended while the first one stays.
  struct Connection {
    std::shared_ptr<Socket> sock;
    uint16_t clientId = 0;
    uint16_t local = 0;
    size_t open = 0;
    bool closed = false;
  };
  struct Pending {
    std::shared_ptr<Transaction> transaction;
    size_t connection = 0;
  };

  void run();
  // Opens the first connection (required) and the others (each refused or
  // failed one is left out).
  int32_t connectAll(uint16_t& version, std::string& config);
  int32_t connectAndIntroduce(Connection& c, uint16_t& version, std::string& config);
  int32_t readLoop(const std::vector<std::shared_ptr<Socket>>& socks);
  void lost(int32_t code, bool wasReady);
  // Ends one connection other than the first: its transactions fail with
  // `code`, and no new one goes to it until the server is connected again.
  void closeConnection(size_t connection, int32_t code);
  std::shared_ptr<Transaction> find(uint32_t transactionId, size_t connection);
  void notifyOwner();

  std::weak_ptr<Interaction> m_owner;
  const uint16_t m_client;
  const ServerAddress m_address;
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;

  std::mutex m_lock;
  std::condition_variable m_cv;
  State m_state = State::Down;
  bool m_attempted = false;
  uint64_t m_attempts = 0;
  uint64_t m_nextAttempt = 0;
  bool m_quick = false;          // the attempt underway was asked by retryNow
  uint64_t m_quickAllowedAt = 0;  // the earliest tick retryNow may ask one
  uint64_t m_quickGapMs = 0;
  // The connections, the first one first; those being opened are listed
  // too (a stop shuts them down), and none while the server is down.
  std::vector<Connection> m_connections;
  uint16_t m_version = 0;
  std::string m_config;
  uint32_t m_nextTid = 1;
  std::map<uint32_t, Pending> m_pending;
  SectionPool m_sections;
};

class Interaction : public std::enable_shared_from_this<Interaction> {
 public:
  Interaction(uint16_t handle, void* userContext, uint16_t clientType, std::string computerName);
  bool setServers(const std::vector<ServerAddress>& servers);
  void start();
  void stop();

  uint16_t handle() const { return m_handle; }
  void* userContext() const { return m_userContext; }
  uint16_t clientType() const { return m_clientType; }
  const std::string& computerName() const { return m_computerName; }

  // 0 ready, 37 every server failed, 9 still trying.
  int32_t readiness();
  int32_t waitReady(uint32_t ms);
  void notify();
  uint32_t activeConnections();
  std::shared_ptr<ServerLink> pick();
  // pick(), and when no server is connected: asks every server for an
  // attempt now (ServerLink::retryNow) and waits at most `ms` for those
  // attempts to end, then picks again.
  std::shared_ptr<ServerLink> pickOrRetry(uint32_t ms);
  std::shared_ptr<ServerLink> link(const std::string& name);

 private:
  const uint16_t m_handle;
  void* const m_userContext;
  const uint16_t m_clientType;
  const std::string m_computerName;
  std::vector<std::shared_ptr<ServerLink>> m_links;
  std::mutex m_lock;
  std::condition_variable m_cv;
};

// One transaction. The fields under m_lock are written by the link's thread
// (responses, results, returned content, failures) and read by the caller;
// the content fields belong to the calling thread.
class Transaction {
 public:
  Transaction(uint32_t handle, std::shared_ptr<ServerLink> link);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  uint32_t handle() const { return m_handle; }
  uint32_t transactionId() const { return m_tid; }
  void setTransactionId(uint32_t tid) { m_tid = tid; }
  const std::shared_ptr<ServerLink>& link() const { return m_link; }

  // From the link's thread.
  void onResponse(const nvavsd::scip::ValidationResponse& response);
  void onResult(uint16_t wire, std::string text);
  // False when the message does not name this transaction's local content.
  bool onReturned(const nvavsd::scip::LocalMessage& message);
  void fail(int32_t code);

  // From the caller.
  int32_t awaitResponse(uint32_t timeoutSec);
  // Local mode: the request goes out with the content's LocalMessage, and
  // the caller goes on without the response. The response must still come
  // within the receive time-out after that, else the result's wait fails
  // with code 11; a refusal fails the transaction when it comes.
  void holdRequest(std::vector<uint8_t> request) { m_heldRequest = std::move(request); }
  int32_t sendChunk(const uint8_t* data, uint32_t length);
  int32_t waitResult(uint32_t ms);
  bool result(uint16_t& wire, std::string& text);
  int32_t receiveChunk(uint8_t* buffer, uint32_t size);
  bool inProgress();
  void drop();
  // Releases the content: data sockets, spool file, shared-memory section
  // (back to the link's pool once the server has answered).
  void release();

 private:
  int32_t sendNetwork(const uint8_t* data, uint32_t length);
  int32_t endNetwork();
  int32_t sendLocal(const uint8_t* data, uint32_t length);
  int32_t endLocal();
  int32_t spill();
  int32_t writeSpool(const uint8_t* data, size_t length);
  int32_t receiveNetwork(uint8_t* buffer, uint32_t size);
  int32_t receiveLocal(uint8_t* buffer, uint32_t size);
  bool wantsContent();

  const uint32_t m_handle;
  const std::shared_ptr<ServerLink> m_link;
  uint32_t m_tid = 0;

  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_responded = false;
  nvavsd::scip::ValidationResponse m_response;
  bool m_resulted = false;
  uint16_t m_wire = 0;
  std::string m_text;
  bool m_returned = false;
  nvavsd::scip::LocalMessage m_returnedMessage;
  int32_t m_failure = 0;
  bool m_dropped = false;
  uint64_t m_responseDue = 0;  // local mode: the response's deadline, set when the request went out

 public:
  // Set before the request goes out.
  uint16_t m_version = 0;
  uint16_t m_local = 0;  // the local mode granted on its connection
  uint16_t m_returnMode = 0;
  uint16_t m_clientId = 0;            // the client id of its connection
  std::shared_ptr<Socket> m_control;  // the control connection it was sent on

 private:
  // Content, owned by the calling thread.
  std::vector<uint8_t> m_heldRequest;  // local mode: the request, sent with the LocalMessage
  bool m_ended = false;           // the content is complete
  int m_inSock = -1;
  int m_outSock = -1;
  bool m_outDone = false;
  std::vector<uint8_t> m_memory;  // local content while it fits in memory
  uint64_t m_total = 0;
  int m_spoolFd = -1;
  std::string m_spoolPath;
  SectionPool::Section m_section;  // the shared-memory section handed over
  std::string m_sentName;
  uint16_t m_sentKind = 0;
  uint64_t m_readOffset = 0;
};

// Creates a new owner-only file in the server's spool folder: its descriptor
// and canonical path, or -1 (folder missing, not a real folder, owned by
// another account than root or this one).
int CreateSpoolFile(std::string& path);

}  // namespace velmoran::nvcipc::detail
