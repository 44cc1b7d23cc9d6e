#include "scan-server/net/client_handler.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/crash/crash_handler.h"
#include "foundation/text/errortext.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/admission.h"
#include "lib/scan/protocol/antiflood.h"
#include "lib/scan/protocol/scip_io.h"
#include "lib/scan/protocol/sockets.h"
#include "platform/timers/clock.h"
#include "scan-server/net/alerts.h"

namespace nvavsd {
namespace {

constexpr const char* kClientHandlerModule = "clhandler";

// The socket error text of alerts: "Socket error %ld. %s".
std::string SocketErrorText(int code) {
  char buf[251];
  NvFormatErrorText(NV_FACILITY_SOCKET, code, buf, sizeof(buf));
  return buf;
}

// Writes one message to the client's control connection: 0, or -1.
int WriteToClient(FClient& client, const std::vector<uint8_t>& bytes, int timeoutSeconds) {
  IoStatus s = client.sendMessage(bytes, timeoutSeconds);
  switch (s) {
    case IoStatus::Complete:
      NVTRACE(kClientHandlerModule, TRACE_INFO, 5, "%d bytes have been sent to the client\n",
              static_cast<int>(bytes.size()));
      return 0;
    case IoStatus::TimedOut:
      NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Cannot write to the socket. Error: %d\n", socket_errno());
      return -1;
    case IoStatus::Closed:
      // Not delivered: it stays a failure for the caller.
      NVTRACE(kClientHandlerModule, TRACE_WARNING, 2, "Control connection socket seems to be closed\n");
      return -1;
    case IoStatus::Failed:
      break;
  }
  NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Failed to write to the socket. Error: %d\n", socket_errno());
  return -1;
}

uint16_t ClientVersion(FClient& client) {
  std::lock_guard<std::recursive_mutex> g(client.objectLock());
  return client.m_version;
}

// Traces the structured part of an exception and raises alert 600.
void ReportException(const char* what) {
  std::string text = "client handler.";
  if (what && *what) {
    text += " ";
    text += what;
  }
  NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Unhandled exception in client handler. %s\n", what ? what : "");
  noqueue::report_event(alerts::kException, text);
}

}  // namespace

// ---- messages written by any thread ----

int sendValidationResult(FClient& client, uint32_t transactionId, uint16_t result, const std::string& statusText,
                         int timeoutSeconds) {
  scip::ValidationResult m;
  m.version = ClientVersion(client);
  m.clientId = client.m_uid;
  m.transactionId = transactionId;
  m.result = result;
  m.statusText = statusText;
  if (WriteToClient(client, scip::Encode(m), timeoutSeconds) != 0) {
    noqueue::report_event(alerts::kResultNotSent, SocketErrorText(socket_last_error()));
    return -1;
  }
  return 0;
}

int sendLocalMessage(FClient& client, uint32_t transactionId, uint16_t kind, uint32_t dataSize,
                     const std::string& name, int timeoutSeconds) {
  scip::LocalMessage m;
  m.version = ClientVersion(client);
  m.clientId = client.m_uid;
  m.transactionId = transactionId;
  m.kind = kind;
  m.dataSize = dataSize;
  m.name = name;
  return WriteToClient(client, scip::Encode(m), timeoutSeconds);
}

int sendContextChangeNotification(FClient& client, const std::string& configText, int timeoutSeconds) {
  scip::ContextChangeNotification m;
  m.version = ClientVersion(client);
  m.clientId = client.m_uid;
  m.configText = configText;
  return WriteToClient(client, scip::Encode(m), timeoutSeconds);
}

// ---- FClientHandler ----

FClientHandler::FClientHandler(FClient* client, FNetServer& server) : m_client(client), m_server(server) {
  m_client->addRef();
  m_client->setHandler(this);
}

FClientHandler::~FClientHandler() {
  m_client->setHandler(nullptr);
  m_client->release();
}

bool FClientHandler::run() {
  if (!m_server.startThread(this)) {
    NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Cannot create a thread\n");
    return false;
  }
  return true;
}

void FClientHandler::threadBody() {
  SeTranslatorFunction previous = SeTranslatorInstall();
  try {
    connectionLoop();
  } catch (const SE_Exception& e) {
    ReportException(e.getDescription().c_str());
    m_client->closeControlConnection();
  } catch (const std::exception& e) {
    ReportException(e.what());
    m_client->closeControlConnection();
  } catch (...) {
    ReportException(nullptr);
    m_client->closeControlConnection();
  }
  try {
    terminate();
    cleanup();
  } catch (...) {
    ReportException(nullptr);
  }
  SeTranslatorRestore(previous);
}

void FClientHandler::connectionLoop() {
  INetServerHost& host = m_server.host();
  const int sock = m_client->controlSocket();
  for (;;) {
    const ServerNetConfig config = host.netConfig();
    int keepAlive = config.keepAliveTimeoutSec;
    // A new session has only the message deadline to start.
    int wait = m_firstMessage ? std::min(keepAlive, config.messageDeadlineSec) : keepAlive;
    if (!m_reader.hasBuffered() && !socket_wait_readable(sock, wait < 0 ? 0 : wait)) {
      int err = socket_last_error();
      if (err == WSAETIMEDOUT) {
        NVTRACE(kClientHandlerModule, TRACE_WARNING, 2, "There was no data coming in within %d secs...\n", wait);
        NVTRACE(kClientHandlerModule, TRACE_WARNING, 2, "Terminate session with the client\n");
      } else {
        NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "SelectSocket returned %d, error %d\n", -1, err);
      }
      return;
    }
    if (host.stopRequested()) {
      NVTRACE(kClientHandlerModule, TRACE_INFO, 3, "Got signal to die\n");
      return;
    }
    if (processRequest() == -1) return;
  }
}

bool FClientHandler::isValidRequest(uint32_t length, uint16_t /*version*/, uint16_t id) {
  scip::Header h{length, 0, id};
  switch (scip::CheckRequestHeader(h)) {
    case scip::HeaderCheck::Ok: return true;
    case scip::HeaderCheck::BadLength:
      NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "The size of the message is suspicious\n");
      return false;
    case scip::HeaderCheck::BadId:
      break;
  }
  NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Invalid message id: %u\n", static_cast<unsigned>(id));
  noqueue::report_event(alerts::kInvalidMessageId, std::to_string(id));
  return false;
}

int FClientHandler::processRequest() {
  scip::Header h;
  std::vector<uint8_t> message;
  // A message that stops half-way, or a session that never starts, is
  // dropped at the message deadline, so a stalled sender holds its
  // connection only that long.
  const int within = std::max(0, m_server.host().netConfig().messageDeadlineSec);
  const auto deadline =
      (m_firstMessage ? m_sessionStart : std::chrono::steady_clock::now()) + std::chrono::seconds(within);
  scip::ReadStatus s = m_reader.readBy(m_client->controlSocket(), scip::Peer::Client, deadline, h, message);
  switch (s) {
    case scip::ReadStatus::Ok: m_firstMessage = false; break;
    case scip::ReadStatus::Closed:
      NVTRACE(kClientHandlerModule, TRACE_INFO, 3, "Control connection has been closed\n");
      return -1;
    case scip::ReadStatus::TimedOut:
      NVTRACE(kClientHandlerModule, TRACE_WARNING, 2, "The message was not whole within %d secs\n", within);
      return -1;
    case scip::ReadStatus::Failed:
      NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Cannot read from the control connection. Error: %d\n",
              socket_errno());
      return -1;
    case scip::ReadStatus::BadLength:
    case scip::ReadStatus::BadId:
      isValidRequest(h.length, h.version, h.id);
      NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Received request is invalid\n");
      return -1;
  }
  NVTRACE(kClientHandlerModule, TRACE_INFO, 5, "%d bytes have been read\n",
          static_cast<int>(message.size() - scip::kHeaderSize));

  if (!scip::IsSupportedVersion(h.version)) {
    NVTRACE(kClientHandlerModule, TRACE_WARNING, 2, "Receive message of the unsupported version:%d\n",
            static_cast<int>(h.version));
    noqueue::report_event(alerts::kUnsupportedVersion, std::to_string(h.version));
    switch (static_cast<scip::MessageId>(h.id)) {
      case scip::MessageId::InteractionRequest:
        sendInteractionResponse(scip::kInteractionUnsupportedVersion);
        return 0;
      case scip::MessageId::ValidationRequest: {
        uint32_t tid = 0;
        if (!scip::PeekTransactionId(message, tid)) {
          NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Received request is invalid\n");
          return -1;
        }
        sendValidationResponse(tid, -1, -1, scip::kValidationUnsupportedVersion);
        return 0;
      }
      default:
        return onUnknownMessage(message);
    }
  }
  switch (static_cast<scip::MessageId>(h.id)) {
    case scip::MessageId::InteractionRequest: return onInteractionRequest(message);
    case scip::MessageId::ValidationRequest: return onValidationRequest(message);
    case scip::MessageId::DropRequest: return onDropRequest(message);
    case scip::MessageId::LocalMessage: return onLocalMessage(message);
    default: return onUnknownMessage(message);
  }
}

namespace {

// A request whose fields run past its end is refused like an invalid message.
int InvalidBody(scip::DecodeStatus s) {
  NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Received request is invalid (%s)\n", scip::DecodeStatusText(s));
  return -1;
}

}  // namespace

int FClientHandler::onInteractionRequest(std::span<const uint8_t> message) {
  scip::InteractionRequest req;
  if (scip::DecodeStatus s = scip::Decode(message, req); s != scip::DecodeStatus::Ok) return InvalidBody(s);
  ServerNetConfig config = m_server.host().netConfig();
  {
    std::lock_guard<std::recursive_mutex> g(m_client->objectLock());
    m_client->m_type = req.clientType;
    m_client->m_version = req.version;
    if (!req.name.empty()) m_client->m_name = req.name;

    if (m_client->m_options) {
      IClientScanOptions& o = *m_client->m_options;
      o.resetToServerDefaults();
      if (req.clientType == 2 || req.clientType == 4) {
        o.relaxMailChecks(true);
      } else if (req.clientType == 8) {
        o.relaxMailChecks(false);
      }
      if (req.version >= scip::kVersion103 && !req.defaultOptions.empty()) o.applyOptionString(req.defaultOptions);
    }

    if (req.version >= scip::kVersion103) {
      bool sameMachine = false;
      if (req.localMode != scip::kLocalNone && config.localInteractionMode != scip::kLocalNone) {
        NVTRACE(kClientHandlerModule, TRACE_INFO, 4, "Checking if this is local client...\n");
        std::string peer, local;
        sameMachine = socket_peer_address(m_client->controlSocket(), peer) &&
                      socket_local_address(m_client->controlSocket(), local) && peer == local;
      } else {
        NVTRACE(kClientHandlerModule, TRACE_INFO, 4, "Local mode is not supported\n");
      }
      m_client->m_local =
          scip::GrantLocalMode(req.version, req.localMode, config.localInteractionMode, sameMachine);
    }
    m_client->dump();
  }
  if (sendInteractionResponse(scip::kInteractionAccepted) != 0) m_client->closeControlConnection();
  return 0;
}

int FClientHandler::sendInteractionResponse(uint16_t status) {
  scip::InteractionResponse m;
  {
    std::lock_guard<std::recursive_mutex> g(m_client->objectLock());
    m.version = m_client->m_version;
    m.localMode = m_client->m_local;
  }
  m.clientId = m_client->m_uid;
  m.status = status;
  m.configText = m_server.host().serverConfigText();
  if (WriteToClient(*m_client, scip::Encode(m), m_server.host().netConfig().sendTimeoutSec) != 0) {
    noqueue::report_event(alerts::kResponseNotSent, SocketErrorText(socket_last_error()));
    return -1;
  }
  return 0;
}

namespace {

// Address (as a number, 127.0.0.1 = 0x7F000001) and port of a listening
// socket; zeros for -1.
void Endpoint(int sock, uint32_t& address, uint16_t& port) {
  address = 0;
  port = 0;
  if (sock < 0) return;
  sockaddr_in a{};
  if (socket_local_name(sock, &a, nullptr) != 0) return;
  address = ntohl(a.sin_addr.s_addr);
  port = ntohs(a.sin_port);
}

}  // namespace

int FClientHandler::sendValidationResponse(uint32_t transactionId, int inputListen, int outputListen, uint16_t code) {
  Endpoints ends;
  Endpoint(inputListen, ends.inAddress, ends.inPort);
  Endpoint(outputListen, ends.outAddress, ends.outPort);
  return sendValidationResponseTo(transactionId, ends, code);
}

int FClientHandler::sendValidationResponseTo(uint32_t transactionId, const Endpoints& ends, uint16_t code) {
  scip::ValidationResponse m;
  m.version = ClientVersion(*m_client);
  m.clientId = m_client->m_uid;
  m.transactionId = transactionId;
  m.code = code;
  m.inputAddress = ends.inAddress;
  m.inputPort = ends.inPort;
  m.outputAddress = ends.outAddress;
  m.outputPort = ends.outPort;
  if (WriteToClient(*m_client, scip::Encode(m), m_server.host().netConfig().sendTimeoutSec) != 0) {
    noqueue::report_event(alerts::kResponseNotSent, SocketErrorText(socket_last_error()));
    return -1;
  }
  return 0;
}

int FClientHandler::createDataConnection() {
  auto fail = [](const char* trace) {
    int err = socket_last_error();
    NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "%s", trace);
    noqueue::report_event(alerts::kSocketFailed, SocketErrorText(err));
    return -1;
  };
  sockaddr_in local{};
  if (socket_local_name(m_client->controlSocket(), &local, nullptr) != 0) return fail("Cannot bind socket\n");
  local.sin_port = 0;
  // socket_listen makes, binds and listens in one step; SO_REUSEADDR comes
  // from the process-wide switch, so it is set for this socket alone here.
  int sock = socket_create("tcp");
  if (sock < 0) {
    int err = socket_last_error();
    NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Cannot create socket. Error: %d\n", err);
    noqueue::report_event(alerts::kSocketFailed, SocketErrorText(err));
    return -1;
  }
  int on = 1;
  if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    set_socket_error(socket_error_from_errno(errno));
    socket_close(sock);
    return fail("Cannot set socket options\n");
  }
  if (socket_bind_any_port(sock, local) != 0) {
    socket_close(sock);
    return fail("Cannot bind socket\n");
  }
  if (::listen(sock, 1) != 0) {
    set_socket_error(socket_error_from_errno(errno));
    socket_close(sock);
    return fail("Cannot create listening socket\n");
  }
  return sock;
}

void FClientHandler::refuse(FTransactionBase* transaction, uint32_t transactionId) {
  // The transaction is gone before the client hears of the refusal, so it
  // may use the id again at once.
  if (transaction) {
    transaction->setError();
    transaction->closeInputListenSocket();
    transaction->closeOutputListenSocket();
    m_client->removeTransaction(transaction->uid());
    transaction->release();  // the creation reference
  }
  sendValidationResponse(transactionId, -1, -1, scip::kValidationRefused);
}

int FClientHandler::onValidationRequest(std::span<const uint8_t> message) {
  scip::ValidationRequest req;
  if (scip::DecodeStatus s = scip::Decode(message, req); s != scip::DecodeStatus::Ok) return InvalidBody(s);
  const uint32_t tid = req.transactionId;
  if (m_server.host().noEngines()) {
    NVTRACE(kClientHandlerModule, TRACE_WARNING, 2, "Apparatenly, no scan engines are available\n");
    refuse(nullptr, tid);
    return 0;
  }
  if (m_client->findTransaction(tid, false)) {
    NVTRACE(kClientHandlerModule, TRACE_WARNING, 2, "Found transaction with same id in the map\n");
    refuse(nullptr, tid);
    return 0;
  }
  FTransactionBase* t = m_server.layer().createTransaction(*m_client, req);
  if (!t) {
    refuse(nullptr, tid);
    return 0;
  }
  if (!m_client->addTransaction(t)) {
    NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Failed to add transaction to the map\n");
    // Not in the map: only our reference to give back.
    refuse(nullptr, tid);
    t->release();
    return 0;
  }

  uint16_t local;
  {
    std::lock_guard<std::recursive_mutex> g(m_client->objectLock());
    local = m_client->m_local;
  }
  int response;
  if (local != scip::kLocalNone) {
    NVTRACE(kClientHandlerModule, TRACE_INFO, 4, "Processing request in local mode...\n");
    response = sendValidationResponse(tid, -1, -1, scip::kValidationAccepted);
  } else {
    NVTRACE(kClientHandlerModule, TRACE_INFO, 4, "Processing request in network mode...\n");
    // One listening socket serves both endpoints: the client connects for
    // the content back only after the result, once the content is in, so
    // the output endpoint is the input's and an offer the result makes
    // moot costs no socket of its own.
    int in = createDataConnection();
    int out = -1;
    if (in >= 0 && scip::ReturnModeOffersOutput(req.returnMode)) {
      out = ::fcntl(in, F_DUPFD_CLOEXEC, 0);
      if (out < 0) {
        set_socket_error(socket_error_from_errno(errno));
        noqueue::report_event(alerts::kSocketFailed, SocketErrorText(socket_last_error()));
      }
    }
    if (in < 0 || (scip::ReturnModeOffersOutput(req.returnMode) && out < 0)) {
      NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Cannot create data connection socket\n");
      if (in >= 0) socket_close(in);
      refuse(t, tid);
      return 0;
    }
    t->setListenSockets(in, out);
    t->dump();
    // The endpoints are read before the job starts: the job may close the
    // listening sockets as soon as it has its connection.
    Endpoints ends;
    Endpoint(in, ends.inAddress, ends.inPort);
    Endpoint(out, ends.outAddress, ends.outPort);
    if (!m_server.layer().startNetworkTransaction(*m_client, *t)) {
      refuse(t, tid);
      return 0;
    }
    response = sendValidationResponseTo(tid, ends, scip::kValidationAccepted);
  }
  if (response != 0) {
    NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Cannot send the response to the client\n");
    t->setError();
    t->closeInputListenSocket();
    t->closeOutputListenSocket();
    m_client->removeTransaction(tid);
  }
  // The map (and the transaction handler, when there is one) holds the
  // transaction from here on.
  t->release();
  return 0;
}

int FClientHandler::onDropRequest(std::span<const uint8_t> message) {
  scip::DropRequest req;
  if (scip::DecodeStatus s = scip::Decode(message, req); s != scip::DecodeStatus::Ok) return InvalidBody(s);
  FTransactionBase* t = m_client->findTransaction(req.transactionId, true);
  if (!t) {
    NVTRACE(kClientHandlerModule, TRACE_WARNING, 2, "Cannot find transaction in the map\n");
    return 0;
  }
  m_client->removeTransaction(req.transactionId);
  dropTransaction(*t);
  t->release();
  NVTRACE(kClientHandlerModule, TRACE_INFO, 3, "Transaction with id=%lu has been dropped\n",
          static_cast<unsigned long>(req.transactionId));
  return 0;
}

void FClientHandler::dropTransaction(FTransactionBase& transaction) {
  if (!transaction.hasHandler()) {
    NVTRACE(kClientHandlerModule, TRACE_INFO, 3, "Transaction with id=%lu (refcnt=%ld) doesn't have handler!\n",
            static_cast<unsigned long>(transaction.uid()), static_cast<long>(transaction.refCount()));
  }
  NVTRACE(kClientHandlerModule, TRACE_INFO, 3, "Dropping transaction with id=%lu...\n",
          static_cast<unsigned long>(transaction.uid()));
  m_server.layer().dropTransaction(*m_client, transaction);
}

int FClientHandler::onLocalMessage(std::span<const uint8_t> message) {
  scip::LocalMessage req;
  if (scip::DecodeStatus s = scip::Decode(message, req); s != scip::DecodeStatus::Ok) return InvalidBody(s);
  FTransactionBase* t = m_client->findTransaction(req.transactionId, true);
  if (!t) {
    NVTRACE(kClientHandlerModule, TRACE_WARNING, 2, "Cannot find transaction in the map\n");
    return 0;
  }
  FRefHolder<FTransactionBase> hold(t);
  if (!t->awaitsLocalMessage()) {
    NVTRACE(kClientHandlerModule, TRACE_WARNING, 2,
            "Local message for transaction with id=%ld being already processed\n",
            static_cast<long>(req.transactionId));
    return 0;
  }
  if (!m_server.layer().startLocalTransaction(*m_client, *t, req)) {
    sendValidationResult(*m_client, req.transactionId, scip::SRC_ERROR, "Internal error",
                         m_server.host().netConfig().sendTimeoutSec);
    m_client->removeTransaction(req.transactionId);
  }
  return 0;
}

int FClientHandler::onUnknownMessage(std::span<const uint8_t> message) {
  scip::Header h = scip::DecodeHeader(message.data());
  NVTRACE(kClientHandlerModule, TRACE_WARNING, 2, "Unknown message: id %u, version 0x%x, %u bytes\n",
          static_cast<unsigned>(h.id), static_cast<unsigned>(h.version), static_cast<unsigned>(h.length));
  return 0;
}

void FClientHandler::terminate() {
  // Every transaction still open is dropped: removed from the map first, so
  // a transaction job that looks for it sees that it is gone.
  m_client->transactions().enumerate([&](FTransactionBase& t) {
    m_client->removeTransaction(t.uid());
    dropTransaction(t);
  });
}

void FClientHandler::cleanup() { m_server.clients().remove(m_client->m_uid); }

// ---- FNetServer ----

FNetServer::FNetServer(INetServerHost& host, ITransactionLayer* layer)
    : m_host(host), m_layer(layer ? layer : &m_pending) {}

FNetServer::~FNetServer() {
  closeControlConnections();
  joinClientThreads(0xFFFFFFFF);
}

bool FNetServer::admitConnection(int sock, std::string& peer) {
  FAntiFlood* flood = g_theAntiFlooder;
  FAntiFlood tmp(0, 0);
  Admission a = AdmitConnection(sock, m_host.netConfig().acceptConnectionsFrom, flood ? *flood : tmp, peer);
  if (a == Admission::Admitted) {
    if (!flood) peer.clear();  // nothing counted, nothing to give back
    return true;
  }
  if (a == Admission::NotAllowed) noqueue::report_event(alerts::kHostNotAllowed, peer);
  socket_close(sock);
  return false;
}

bool FNetServer::begetClient(int sock, const std::string& peer) {
  NVTRACE(kClientHandlerModule, TRACE_INFO, 3, "beget_client()\n");
  reapEnded();
  // A transaction's result follows its response while the client is busy on
  // the data connection and sends no acknowledgement to piggyback on:
  // without this the result would wait for the client's delayed
  // acknowledgement. Messages are written whole, so no small segments come
  // of it.
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  FClient* client = new (std::nothrow) FClient(0, sock, peer);
  if (!client) {
    NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Failed to create a client object\n");
    socket_close(sock);
    if (!peer.empty() && g_theAntiFlooder) g_theAntiFlooder->removeApproved(peer);
    return false;
  }
  client->m_options = m_layer->makeClientOptions();
  FClientHandler* handler = new (std::nothrow) FClientHandler(client, *this);
  if (!handler) {
    NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Failed to create a handler object\n");
    client->addRef();
    client->release();  // closes the socket and gives the count back
    return false;
  }
  handler->addRef();  // the connection thread's reference
  if (!m_clients.insertWithNewId(client)) {
    NVTRACE(kClientHandlerModule, TRACE_ERROR, 1, "Failed to add to the clients map\n");
    handler->release();  // and with it the client
    return false;
  }
  if (!handler->run()) {
    m_clients.remove(client->m_uid);
    handler->release();
    return false;
  }
  return true;
}

void FNetServer::closeControlConnections() {
  m_clients.enumerate([](FClient& c) { c.closeControlConnection(); });
}

void FNetServer::notifyContextChange() {
  std::string text = m_host.serverConfigText();
  int timeout = m_host.netConfig().sendTimeoutSec;
  m_clients.enumerate([&](FClient& c) {
    {
      std::lock_guard<std::recursive_mutex> g(c.objectLock());
      if (c.m_options) c.m_options->resetToServerDefaults();
    }
    sendContextChangeNotification(c, text, timeout);
  });
}

bool FNetServer::startThread(FClientHandler* handler) {
  std::lock_guard<std::mutex> g(m_threadsLock);
  try {
    m_threads.emplace_back([this, handler] {
      handler->threadBody();
      handler->release();
      threadEnded(std::this_thread::get_id());
    });
  } catch (const std::system_error&) {
    return false;
  }
  ++m_running;
  return true;
}

void FNetServer::threadEnded(std::thread::id id) {
  std::lock_guard<std::mutex> g(m_threadsLock);
  m_ended.push_back(id);
  --m_running;
  m_threadsCv.notify_all();
}

void FNetServer::reapEnded() {
  std::list<std::thread> done;
  {
    std::lock_guard<std::mutex> g(m_threadsLock);
    for (std::thread::id id : m_ended) {
      for (auto it = m_threads.begin(); it != m_threads.end(); ++it) {
        if (it->get_id() == id) {
          done.splice(done.end(), m_threads, it);
          break;
        }
      }
    }
    m_ended.clear();
  }
  for (std::thread& t : done) t.join();
}

bool FNetServer::joinClientThreads(uint32_t timeoutMs) {
  bool all;
  {
    std::unique_lock<std::mutex> g(m_threadsLock);
    all = plat::WaitFor(g, m_threadsCv, timeoutMs, [&] { return m_running == 0; });
  }
  reapEnded();
  return all;
}

size_t FNetServer::liveThreads() {
  std::lock_guard<std::mutex> g(m_threadsLock);
  return m_threads.size();
}

}  // namespace nvavsd
