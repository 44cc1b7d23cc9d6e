#pragma once
// What the control-connection layer of the scan server needs from the rest of
// the server, as interfaces of its own:
//   - INetServerHost: the running server (limits read at each use, the
//     configuration text, the stop and no-engines signals). The daemon
//     implements it over its settings and events, or fills FServerNetHost.
//   - ITransactionLayer: what a scan transaction is and how its content is
//     moved and scanned. The transaction layer implements it; without one,
//     requests are answered up to the point of content transfer and the
//     transaction then waits until the client drops it or disconnects.
//   - FTransactionBase: the part of a transaction the control connection
//     keeps in a client's transactions map.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "lib/scan/protocol/ref_counted.h"
#include "lib/scan/protocol/scip_messages.h"

namespace nvavsd {

class FClient;

// The settings' defaults of the connection time-outs (seconds).
constexpr uint32_t kDefaultKeepAliveTimeoutSec = 43200;
constexpr uint32_t kDefaultSendTimeoutSec = 60;
constexpr uint32_t kDefaultRecvTimeoutSec = 60;
// Default of the Message Deadline: a whole control message, and the first
// one of a session, must be in within it (seconds).
constexpr uint32_t kDefaultMessageDeadlineSec = 10;
// Default of the Transfer Deadline: a whole content transfer over a data
// connection must be done within it (seconds).
constexpr uint32_t kDefaultTransferDeadlineSec = 300;

// Limits of the control connections, in seconds where a time is meant.
struct ServerNetConfig {
  // Longest silence on a control connection before it is closed (Keep Alive
  // Timeout).
  int keepAliveTimeoutSec = kDefaultKeepAliveTimeoutSec;
  // Message Deadline.
  int messageDeadlineSec = kDefaultMessageDeadlineSec;
  // Longest wait for a control connection to take a message (Send Content
  // Timeout).
  int sendTimeoutSec = kDefaultSendTimeoutSec;
  // Receive Content Timeout (used by the transaction layer).
  int recvTimeoutSec = kDefaultRecvTimeoutSec;
  // Local Interaction Mode: 0 disabled, 1 files, 2 shared memory.
  uint16_t localInteractionMode = scip::kLocalSharedMemory;
  // Accept Connections from: the allowed hosts; empty allows loopback peers
  // alone (FAllowedHosts, lib/scan/protocol/admission.h).
  std::string acceptConnectionsFrom;
};

// The running server as the control connections see it. Every call may come
// from any connection thread at any time.
class INetServerHost {
 public:
  virtual ~INetServerHost() = default;
  // The current limits (read at each use, so a policy change applies to the
  // next message, connection or client).
  virtual ServerNetConfig netConfig() = 0;
  // The server configuration text sent in InteractionResponse and
  // ContextChangeNotification (scip::BuildServerConfigText).
  virtual std::string serverConfigText() = 0;
  // The server's stop event is set.
  virtual bool stopRequested() = 0;
  // The no-engines event is set: scan requests are refused.
  virtual bool noEngines() = 0;
};

// A ready-made host whose values the owner sets (thread-safe).
class FServerNetHost : public INetServerHost {
 public:
  ServerNetConfig netConfig() override;
  std::string serverConfigText() override;
  bool stopRequested() override;
  bool noEngines() override;

  void setNetConfig(const ServerNetConfig& config);
  void setServerConfigText(const std::string& text);
  void setStopRequested(bool on);
  void setNoEngines(bool on);

 private:
  std::mutex m_lock;
  ServerNetConfig m_config;
  std::string m_configText;
  bool m_stop = false;
  bool m_noEngines = false;
};

// The transaction as the control connection keeps it. The transaction layer
// derives its transaction from this class and overrides the hooks.
class FTransactionBase : public FRefCounted {
 public:
  explicit FTransactionBase(uint32_t uid);

  uint32_t uid() const { return m_uid; }

  // Listening data sockets offered to the client (network mode); -1 when
  // none. The output one may be a second descriptor of the input's socket
  // (one endpoint for both). The transaction owns them from here on.
  void setListenSockets(int inputListen, int outputListen);
  int inputListenSocket() const;
  int outputListenSocket() const;
  void closeInputListenSocket();
  void closeOutputListenSocket();

  // True once a transaction handler works on it (queued on the pool).
  virtual bool hasHandler() const { return false; }
  // True while it waits for the client's LocalMessage (state init).
  virtual bool awaitsLocalMessage() const { return true; }
  // Marks it failed (state error).
  virtual void setError() {}
  // Ends it on a drop or a lost connection: state end, every socket closed,
  // a running scan told to stop.
  virtual void shutdown();
  void dump() override;

 protected:
  ~FTransactionBase() override;  // closes the sockets still open

 private:
  const uint32_t m_uid;
  mutable std::mutex m_socketLock;
  int m_inputListen = -1;
  int m_outputListen = -1;
};

// A client's default scan options, made by the transaction layer (they hold
// the scan-option record). Called on the client's connection thread, and by
// the context-change notification under the client's object lock.
class IClientScanOptions {
 public:
  virtual ~IClientScanOptions() = default;
  // Back to the server's defaults.
  virtual void resetToServerDefaults() = 0;
  // What the client's type asks for: mail nesting level 0 (when asked) and no
  // suspecting of malformed or partial mails or stopping on decompression
  // errors.
  virtual void relaxMailChecks(bool alsoMailNesting) = 0;
  // Applies the client's default option string on top.
  virtual void applyOptionString(const std::string& options) = 0;
  virtual void dump() = 0;
};

// The seam to the transaction layer (transactions, data connections, content
// transfer, scanning). All calls come from the client's connection thread.
//
// References: createTransaction gives the caller one reference; the client's
// transactions map takes its own while the transaction is listed; the
// control connection gives the creation reference back once it has answered
// the request. A transaction handler takes its own references on the
// transaction and the client (FRefCounted) for as long as its job runs, and
// takes the transaction out of the client's map (FClient::removeTransaction)
// when it ends. Results and local messages go back with sendValidationResult
// and sendLocalMessage (client_handler.h), which any thread may call.
class ITransactionLayer {
 public:
  virtual ~ITransactionLayer() = default;

  // The default scan options of a new client; null when options are not kept.
  virtual std::unique_ptr<IClientScanOptions> makeClientOptions() = 0;

  // A new transaction for the request with one reference for the caller,
  // filled from the request on top of the client's default options; null
  // when it cannot be made.
  virtual FTransactionBase* createTransaction(FClient& client, const scip::ValidationRequest& request) = 0;

  // Network mode: the transaction holds its listening sockets; make its
  // handler and queue it on the transaction pool. False (with the trace of
  // what failed) refuses the request.
  virtual bool startNetworkTransaction(FClient& client, FTransactionBase& transaction) = 0;

  // Local mode: the client named its content in a LocalMessage for a
  // transaction still waiting for it. True when the content was taken and the
  // transaction queued; false sends "Internal error" as the result.
  virtual bool startLocalTransaction(FClient& client, FTransactionBase& transaction,
                                     const scip::LocalMessage& message) = 0;

  // The client drops the transaction, or its connection ends. The default
  // does what the control connection does for any transaction.
  virtual void dropTransaction(FClient& client, FTransactionBase& transaction);
};

// The layer used until transactions exist: requests get their response and
// endpoints, the transaction stays open until it is dropped.
class FPendingTransactionLayer : public ITransactionLayer {
 public:
  std::unique_ptr<IClientScanOptions> makeClientOptions() override { return nullptr; }
  FTransactionBase* createTransaction(FClient& client, const scip::ValidationRequest& request) override;
  bool startNetworkTransaction(FClient&, FTransactionBase&) override { return true; }
  bool startLocalTransaction(FClient&, FTransactionBase&, const scip::LocalMessage&) override { return false; }
};

}  // namespace nvavsd
