// Server links and interactions: the control connections to each server of
// an interaction, with the thread that connects them, reads the server's
// messages and hands them to the transactions.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "lib/scan/protocol/scip_io.h"
#include "lib/scan/protocol/sockets.h"
#include "platform/timers/clock.h"
#include "scan-client/channel/channel_internal.h"

namespace velmoran::nvcipc::detail {

namespace scip = nvavsd::scip;

namespace {

// The IPv4 address of a host name or dotted address; false when it does
// not resolve.
bool Resolve(const std::string& host, uint32_t& addressNetworkOrder) {
  if (nvavsd::parse_dotted_address(host, addressNetworkOrder)) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  addressNetworkOrder = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(list);
  return true;
}

int32_t ReadFailure(scip::ReadStatus s) {
  switch (s) {
    case scip::ReadStatus::BadLength:
    case scip::ReadStatus::BadId: return NVCIP_E_INVALID_RESPONSE;
    case scip::ReadStatus::TimedOut: return NVCIP_E_RECEIVE;
    default: return NVCIP_E_ABORTED;
  }
}

const char* IdName(uint16_t id) {
  switch (id) {
    case 0: return "InteractionRequest";
    case 1: return "InteractionResponse";
    case 2: return "ValidationRequest";
    case 3: return "ValidationResponse";
    case 4: return "DropRequest";
    case 5: return "ValidationResult";
    case 6: return "ContextChangeNotification";
    case 100: return "LocalMessage";
    default: return "unknown";
  }
}

}  // namespace

ServerLink::ServerLink(std::weak_ptr<Interaction> owner, uint16_t clientHandle, ServerAddress address)
    : m_owner(std::move(owner)), m_client(clientHandle), m_address(std::move(address)) {}

ServerLink::~ServerLink() { stop(); }

void ServerLink::start() {
  // The thread keeps its link alive until it ends.
  m_thread = std::thread([self = shared_from_this()] { self->run(); });
}

void ServerLink::stop() {
  m_stopping = true;
  std::vector<std::shared_ptr<Socket>> socks;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (const Connection& c : m_connections) socks.push_back(c.sock);
    m_cv.notify_all();
  }
  for (const auto& sock : socks) ::shutdown(sock->fd, SHUT_RDWR);
  if (!m_thread.joinable()) return;
  // The last reference may go on the link's own thread, which then ends by
  // itself.
  if (m_thread.get_id() == std::this_thread::get_id()) {
    m_thread.detach();
  } else {
    m_thread.join();
  }
}

ServerLink::State ServerLink::state() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_state;
}

bool ServerLink::attempted() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_attempted;
}

uint64_t ServerLink::attempts() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_attempts;
}

bool ServerLink::retryNow(uint64_t& attemptsBefore) {
  std::lock_guard<std::mutex> g(m_lock);
  attemptsBefore = m_attempts;
  if (m_stopping || m_state == State::Ready) return false;
  if (m_state == State::Connecting) return true;
  const uint64_t now = plat::TickCount64();
  if (now < m_quickAllowedAt) return false;
  m_nextAttempt = now;
  m_quick = true;
  m_cv.notify_all();
  return true;
}

std::string ServerLink::config() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_config;
}

uint16_t ServerLink::version() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_version;
}

size_t ServerLink::connections() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_state != State::Ready) return 0;
  return static_cast<size_t>(
      std::count_if(m_connections.begin(), m_connections.end(), [](const Connection& c) { return !c.closed; }));
}

void ServerLink::notifyOwner() {
  if (auto owner = m_owner.lock()) owner->notify();
}

void ServerLink::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(m_lock);
      // retryNow may bring the attempt forward while this waits.
      while (!m_stopping && plat::TickCount64() < m_nextAttempt) {
        const uint64_t due = m_nextAttempt;
        plat::WaitUntil(l, m_cv, due, [&] { return m_stopping.load() || m_nextAttempt != due; });
      }
      if (m_stopping) return;
      m_state = State::Connecting;
    }
    uint16_t version = 0;
    std::string config;
    int32_t code = connectAll(version, config);
    std::vector<std::shared_ptr<Socket>> socks;
    std::vector<Connection> opened;
    bool report = true;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_attempted = true;
      ++m_attempts;
      const uint64_t now = plat::TickCount64();
      if (code == NVCIP_OK && !m_stopping) {
        m_state = State::Ready;
        m_version = version;
        m_config = config;
        for (const Connection& c : m_connections) socks.push_back(c.sock);
        opened = m_connections;
        m_quickGapMs = 0;
        m_quickAllowedAt = 0;
      } else {
        m_state = State::Down;
        m_connections.clear();
        m_nextAttempt = now + std::max<uint64_t>(1, CurrentParams().reconnectIntervalSec) * 1000;
        if (m_quick) {
          // One report per run of failed quick attempts: requests may ask
          // for one every second while the server is down.
          report = m_quickGapMs == 0;
          m_quickGapMs = m_quickGapMs == 0 ? kFirstQuickRetryGapMs
                                           : std::min(m_quickGapMs * 2, kLastQuickRetryGapMs);
          m_quickAllowedAt = now + m_quickGapMs;
        }
      }
      m_quick = false;
    }
    notifyOwner();
    if (m_stopping) {
      lost(NVCIP_E_ABORTED, false);
      return;
    }
    if (socks.empty()) {
      ProtocolTrace("%s: connection failed, error %d", name().c_str(), code);
      if (report) RaiseEvent(NVCIPC_EVENT_FAILED_INTERACTION_START, m_client, name().c_str());
      continue;
    }
    for (size_t i = 0; i < opened.size(); ++i) {
      ProtocolTrace("%s: connected (connection %zu), client id %u, version 0x%X, local mode %u", name().c_str(), i,
                    opened[i].clientId, version, opened[i].local);
    }
    RaiseEvent(NVCIPC_EVENT_INTERACTION_STARTED, m_client, name().c_str());
    int32_t why = readLoop(socks);
    lost(why, true);
    if (m_stopping) return;
  }
}

int32_t ServerLink::connectAll(uint16_t& version, std::string& config) {
  for (size_t i = 0; i < kConnectionsPerServer; ++i) {
    Connection c;
    uint16_t v = 0;
    std::string text;
    const int32_t code = connectAndIntroduce(c, v, text);
    std::lock_guard<std::mutex> g(m_lock);
    if (code == NVCIP_OK && !m_stopping && (i == 0 || v == version)) {
      m_connections[i] = c;
      if (i == 0) {
        version = v;
        config = text;
      }
      continue;
    }
    // Only the first one must open; the server may admit fewer of this
    // host's connections than asked.
    m_connections.resize(i);
    if (i == 0) return code == NVCIP_OK ? NVCIP_E_ABORTED : code;
    ProtocolTrace("%s: connection %zu not opened, error %d", name().c_str(), i, code);
    break;
  }
  return m_stopping ? NVCIP_E_ABORTED : NVCIP_OK;
}

int32_t ServerLink::connectAndIntroduce(Connection& c, uint16_t& version, std::string& config) {
  const Params p = CurrentParams();
  uint32_t address = 0;
  if (!Resolve(m_address.host, address)) return NVCIP_E_CONNECT;
  int32_t code = NVCIP_OK;
  int fd = ConnectTo(address, m_address.port, p.connectTimeoutSec, &m_stopping, code);
  if (fd < 0) return code;
  auto sock = std::make_shared<Socket>(fd);
  {
    // Listed while it is introduced, so that a stop shuts it down.
    std::lock_guard<std::mutex> g(m_lock);
    m_connections.push_back(Connection{sock});
    if (m_stopping) return NVCIP_E_ABORTED;
  }
  // A server on this machine runs under the system's account or ours: any
  // other account could have taken the port while the server was down, and
  // would be handed the objects.
  uid_t account = 0;
  if (nvavsd::socket_peer_account(fd, account) && account != 0 && account != ::geteuid()) {
    ProtocolTrace("%s: refused, the port belongs to account %u", name().c_str(), static_cast<unsigned>(account));
    return NVCIP_E_CONNECT;
  }
  scip::InteractionRequest req;
  req.version = AppliedVersion();
  req.clientType = 0;
  if (auto owner = m_owner.lock()) {
    req.clientType = owner->clientType();
    req.name = owner->computerName();
  }
  if (p.directMode && req.version >= scip::kVersion103) {
    req.localMode = p.sharedMemorySize > 0 ? scip::kLocalSharedMemory : scip::kLocalFiles;
  }
  std::vector<uint8_t> bytes = scip::Encode(req);
  if (sock->writer.write(fd, bytes, static_cast<int>(p.sendTimeoutSec)) != nvavsd::IoStatus::Complete) {
    return NVCIP_E_SEND;
  }
  ProtocolTrace("%s: sent InteractionRequest, %zu bytes, version 0x%X, local mode %u", name().c_str(),
                bytes.size(), req.version, req.localMode);
  scip::Header h;
  std::vector<uint8_t> msg;
  scip::ReadStatus rs = scip::ReadMessage(fd, scip::Peer::Server, static_cast<int>(p.receiveTimeoutSec), h, msg);
  if (rs != scip::ReadStatus::Ok) return ReadFailure(rs);
  scip::InteractionResponse resp;
  if (scip::Decode(msg, resp) != scip::DecodeStatus::Ok) return NVCIP_E_INVALID_RESPONSE;
  ProtocolTrace("%s: received InteractionResponse, %zu bytes, status %u", name().c_str(), msg.size(), resp.status);
  if (resp.status != scip::kInteractionAccepted) return NVCIP_E_VERSION;
  c.sock = sock;
  c.clientId = resp.clientId;
  version = req.version;
  // The grant counts only when both sides speak local mode and it is one
  // that was asked for.
  c.local = req.version >= scip::kVersion103 && resp.version >= scip::kVersion103 && resp.localMode <= req.localMode
                ? resp.localMode
                : scip::kLocalNone;
  config = resp.configText;
  return NVCIP_OK;
}

// The server writes each message whole, so a connection that polls readable
// holds the start of one that follows within the receive time-out. A message
// that breaks the protocol, or the end of the first connection, drops the
// server; another connection that ends (the server's keep-alive time-out
// closes one left idle) takes only its own transactions with it.
int32_t ServerLink::readLoop(const std::vector<std::shared_ptr<Socket>>& socks) {
  constexpr int kMessagesPerTurn = 8;
  const auto timeout = std::chrono::seconds(CurrentParams().receiveTimeoutSec);
  std::vector<pollfd> polled;
  for (const auto& sock : socks) polled.push_back(pollfd{sock->fd, POLLIN, 0});
  // One read takes what the server wrote so far (a response and a result
  // often come together); the messages already read are handled before the
  // next wait.
  std::vector<scip::FMessageReader> readers(socks.size());
  auto buffered = [&] {
    for (size_t i = 0; i < polled.size(); ++i)
      if (polled[i].fd >= 0 && readers[i].hasBuffered()) return true;
    return false;
  };
  for (;;) {
    for (pollfd& p : polled) p.revents = 0;
    // With messages already read, only a look: the other connections are
    // served too, however busy one of them is.
    int n = ::poll(polled.data(), polled.size(), buffered() ? 0 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (m_stopping) return NVCIP_E_ABORTED;
    if (n < 0) return NVCIP_E_ABORTED;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].fd < 0 || (polled[i].revents == 0 && !readers[i].hasBuffered())) continue;
      // The messages this read brought, a few at most before the others'
      // turn.
      for (int taken = 0; taken < kMessagesPerTurn; ++taken) {
        scip::Header h;
        std::vector<uint8_t> msg;
        // The whole message within the receive time-out.
        scip::ReadStatus rs =
            readers[i].readBy(polled[i].fd, scip::Peer::Server, std::chrono::steady_clock::now() + timeout, h, msg);
        if (rs != scip::ReadStatus::Ok) {
          ProtocolTrace("%s: connection %zu ended (read status %d)", name().c_str(), i, static_cast<int>(rs));
          const int32_t code = ReadFailure(rs);
          if (i == 0 || code == NVCIP_E_INVALID_RESPONSE) return code;
          closeConnection(i, code);
          polled[i].fd = -1;  // no longer polled
          break;
        }
        ProtocolTrace("%s: received %s on connection %zu, %zu bytes", name().c_str(), IdName(h.id), i, msg.size());
        if (int32_t code = dispatch(msg, i); code != NVCIP_OK) {
          ProtocolTrace("%s: message breaks the protocol, connections dropped", name().c_str());
          return code;
        }
        if (!readers[i].hasBuffered()) break;
      }
    }
  }
}

std::shared_ptr<Transaction> ServerLink::find(uint32_t transactionId, size_t connection) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_pending.find(transactionId);
  // A message about a transaction of another connection is not this one's.
  return it == m_pending.end() || it->second.connection != connection ? nullptr : it->second.transaction;
}

int32_t ServerLink::dispatch(std::span<const uint8_t> message, size_t connection) {
  if (message.size() < scip::kHeaderSize) return NVCIP_E_INVALID_RESPONSE;
  scip::Header h = scip::DecodeHeader(message.data());
  switch (static_cast<scip::MessageId>(h.id)) {
    case scip::MessageId::ValidationResponse: {
      scip::ValidationResponse r;
      if (scip::Decode(message, r) != scip::DecodeStatus::Ok || r.code > scip::kValidationRefused) {
        return NVCIP_E_INVALID_RESPONSE;
      }
      if (auto t = find(r.transactionId, connection)) t->onResponse(r);
      return NVCIP_OK;
    }
    case scip::MessageId::ValidationResult: {
      scip::ValidationResult r;
      if (scip::Decode(message, r) != scip::DecodeStatus::Ok) return NVCIP_E_INVALID_RESPONSE;
      if (r.result > scip::SRC_GREYWARE && r.result != scip::SRC_ERROR) return NVCIP_E_INVALID_RESPONSE;
      auto t = find(r.transactionId, connection);
      if (!t) return NVCIP_OK;  // dropped meanwhile
      uint32_t handle = t->handle();
      std::string text = r.statusText;
      t->onResult(r.result, std::move(r.statusText));
      RaiseEvent(NVCIPC_EVENT_SCAN_RESULT, handle, text.c_str());
      return NVCIP_OK;
    }
    case scip::MessageId::LocalMessage: {
      scip::LocalMessage r;
      if (scip::Decode(message, r) != scip::DecodeStatus::Ok) return NVCIP_E_INVALID_RESPONSE;
      auto t = find(r.transactionId, connection);
      if (t && !t->onReturned(r)) return NVCIP_E_INVALID_RESPONSE;
      return NVCIP_OK;
    }
    case scip::MessageId::ContextChangeNotification: {
      scip::ContextChangeNotification r;
      if (scip::Decode(message, r) != scip::DecodeStatus::Ok) return NVCIP_E_INVALID_RESPONSE;
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_config = r.configText;
      }
      // Every connection of the server is told; the client hears it once.
      if (connection == 0) RaiseEvent(NVCIPC_EVENT_CONTEXT_CHANGED, m_client, name().c_str());
      return NVCIP_OK;
    }
    default:
      // A second InteractionResponse, or an id a server never sends.
      return NVCIP_E_INVALID_RESPONSE;
  }
}

void ServerLink::closeConnection(size_t connection, int32_t code) {
  std::shared_ptr<Socket> sock;
  std::vector<std::shared_ptr<Transaction>> failed;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (connection >= m_connections.size()) return;
    Connection& c = m_connections[connection];
    sock = c.sock;
    c.closed = true;
    c.open = 0;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (it->second.connection != connection) {
        ++it;
        continue;
      }
      failed.push_back(it->second.transaction);
      it = m_pending.erase(it);
    }
  }
  if (sock) ::shutdown(sock->fd, SHUT_RDWR);
  for (auto& t : failed) t->fail(code);
}

void ServerLink::lost(int32_t code, bool wasReady) {
  std::vector<Connection> connections;
  std::map<uint32_t, Pending> pending;
  {
    std::lock_guard<std::mutex> g(m_lock);
    connections.swap(m_connections);
    pending.swap(m_pending);
    m_state = State::Down;
    m_nextAttempt = plat::TickCount64() + std::max<uint64_t>(1, CurrentParams().reconnectIntervalSec) * 1000;
  }
  for (const Connection& c : connections) ::shutdown(c.sock->fd, SHUT_RDWR);
  connections.clear();
  for (auto& [tid, p] : pending) p.transaction->fail(code);
  notifyOwner();
  if (wasReady && !m_stopping) RaiseEvent(NVCIPC_EVENT_INTERACTION_ABORTED, m_client, name().c_str());
}

int32_t ServerLink::send(const std::shared_ptr<Socket>& sock, const std::vector<uint8_t>& message) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_state != State::Ready) return NVCIP_E_CONNECT;
  }
  // A connection that ended is shut down: its write fails.
  if (!sock) return NVCIP_E_CONNECT;
  if (sock->writer.write(sock->fd, message, static_cast<int>(CurrentParams().sendTimeoutSec)) !=
      nvavsd::IoStatus::Complete) {
    return NVCIP_E_SEND;
  }
  // One line per message: a write may carry more than one.
  for (size_t at = 0; message.size() - at >= scip::kHeaderSize;) {
    const scip::Header h = scip::DecodeHeader(message.data() + at);
    if (h.length < scip::kHeaderSize || h.length > message.size() - at) break;
    ProtocolTrace("%s: sent %s, %u bytes", name().c_str(), IdName(h.id), static_cast<unsigned>(h.length));
    at += h.length;
  }
  return NVCIP_OK;
}

int32_t ServerLink::begin(const std::shared_ptr<Transaction>& t, scip::ValidationRequest& request) {
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_state != State::Ready || m_connections.empty()) return NVCIP_E_CONNECT;
    // The open connection with the fewest open transactions, the first of
    // those on a tie: a client that scans one object at a time uses the
    // first connection only.
    size_t chosen = 0;
    for (size_t i = 1; i < m_connections.size(); ++i) {
      if (!m_connections[i].closed && m_connections[i].open < m_connections[chosen].open) chosen = i;
    }
    Connection& c = m_connections[chosen];
    // Ids of open transactions are never reused.
    do {
      request.transactionId = m_nextTid++;
    } while (request.transactionId == 0 || m_pending.count(request.transactionId));
    request.clientId = c.clientId;
    request.version = m_version;
    t->setTransactionId(request.transactionId);
    t->m_version = m_version;
    t->m_local = c.local;
    t->m_clientId = c.clientId;
    t->m_control = c.sock;
    ++c.open;
    m_pending[request.transactionId] = Pending{t, chosen};
    sock = c.sock;
  }
  if (t->m_local != scip::kLocalNone) {
    t->holdRequest(scip::Encode(request));
    return NVCIP_OK;
  }
  int32_t code = send(sock, scip::Encode(request));
  if (code != NVCIP_OK) forget(request.transactionId);
  return code;
}

void ServerLink::adopt(uint32_t transactionId, const std::shared_ptr<Transaction>& t) {
  std::lock_guard<std::mutex> g(m_lock);
  t->setTransactionId(transactionId);
  m_pending[transactionId] = Pending{t, 0};
}

void ServerLink::forget(uint32_t transactionId) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_pending.find(transactionId);
  if (it == m_pending.end()) return;
  // The pending list is emptied with the connections, so its entries name
  // connections of the current list.
  if (it->second.connection < m_connections.size() && m_connections[it->second.connection].open > 0) {
    --m_connections[it->second.connection].open;
  }
  m_pending.erase(it);
}

// ---- interactions ----

Interaction::Interaction(uint16_t handle, void* userContext, uint16_t clientType, std::string computerName)
    : m_handle(handle), m_userContext(userContext), m_clientType(clientType), m_computerName(std::move(computerName)) {}

bool Interaction::setServers(const std::vector<ServerAddress>& servers) {
  for (const ServerAddress& a : servers) {
    m_links.push_back(std::make_shared<ServerLink>(weak_from_this(), m_handle, a));
  }
  return !m_links.empty();
}

void Interaction::start() {
  for (auto& l : m_links) l->start();
}

void Interaction::stop() {
  for (auto& l : m_links) l->stop();
}

void Interaction::notify() {
  std::lock_guard<std::mutex> g(m_lock);
  m_cv.notify_all();
}

int32_t Interaction::readiness() {
  bool all = true;
  for (auto& l : m_links) {
    if (l->state() == ServerLink::State::Ready) return NVCIP_OK;
    if (!l->attempted()) all = false;
  }
  return all ? NVCIP_E_NO_SERVER : NVCIP_E_WAIT_TIMEOUT;
}

int32_t Interaction::waitReady(uint32_t ms) {
  std::unique_lock<std::mutex> l(m_lock);
  int32_t code = NVCIP_E_WAIT_TIMEOUT;
  plat::WaitFor(l, m_cv, ms, [&] {
    code = readiness();
    return code != NVCIP_E_WAIT_TIMEOUT;
  });
  return code;
}

uint32_t Interaction::activeConnections() {
  uint32_t n = 0;
  for (auto& l : m_links) n += l->state() == ServerLink::State::Ready ? 1 : 0;
  return n;
}

std::shared_ptr<ServerLink> Interaction::pick() {
  for (auto& l : m_links) {
    if (l->state() == ServerLink::State::Ready) return l;
  }
  return nullptr;
}

std::shared_ptr<ServerLink> Interaction::pickOrRetry(uint32_t ms) {
  if (auto l = pick()) return l;
  std::vector<std::pair<std::shared_ptr<ServerLink>, uint64_t>> asked;
  for (auto& l : m_links) {
    uint64_t before = 0;
    if (l->retryNow(before)) asked.emplace_back(l, before);
  }
  if (asked.empty()) return nullptr;
  std::unique_lock<std::mutex> lock(m_lock);
  plat::WaitFor(lock, m_cv, ms, [&] {
    for (auto& l : m_links) {
      if (l->state() == ServerLink::State::Ready) return true;
    }
    for (auto& [l, before] : asked) {
      if (l->attempts() == before) return false;
    }
    return true;
  });
  lock.unlock();
  return pick();
}

std::shared_ptr<ServerLink> Interaction::link(const std::string& name) {
  for (auto& l : m_links) {
    if (l->name() == name) return l;
  }
  return nullptr;
}

}  // namespace velmoran::nvcipc::detail
