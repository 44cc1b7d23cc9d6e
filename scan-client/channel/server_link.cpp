// Server links and interactions: one control connection per server of an
// interaction, with the thread that connects it, reads the server's messages
// and hands them to the transactions.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/timers/clock.h"
#include "scan-client/channel/channel_internal.h"
#include "scan-server/protocol/sockets.h"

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
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard<std::mutex> g(m_lock);
    sock = m_sock;
    m_cv.notify_all();
  }
  if (sock) ::shutdown(sock->fd, SHUT_RDWR);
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

uint16_t ServerLink::localMode() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_local;
}

uint16_t ServerLink::clientId() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_clientId;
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
    uint16_t clientId = 0, version = 0, local = 0;
    std::string config;
    int32_t code = connectAndIntroduce(clientId, version, local, config);
    std::shared_ptr<Socket> sock;
    bool report = true;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_attempted = true;
      ++m_attempts;
      const uint64_t now = plat::TickCount64();
      if (code == NVCIP_OK && !m_stopping) {
        m_state = State::Ready;
        m_clientId = clientId;
        m_version = version;
        m_local = local;
        m_config = config;
        sock = m_sock;
        m_quickGapMs = 0;
        m_quickAllowedAt = 0;
      } else {
        m_state = State::Down;
        m_sock.reset();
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
    if (!sock) {
      ProtocolTrace("%s: connection failed, error %d", name().c_str(), code);
      if (report) RaiseEvent(NVCIPC_EVENT_FAILED_INTERACTION_START, m_client, name().c_str());
      continue;
    }
    ProtocolTrace("%s: connected, client id %u, version 0x%X, local mode %u", name().c_str(), clientId, version,
                  local);
    RaiseEvent(NVCIPC_EVENT_INTERACTION_STARTED, m_client, name().c_str());
    int32_t why = readLoop(sock);
    lost(why, true);
    if (m_stopping) return;
  }
}

int32_t ServerLink::connectAndIntroduce(uint16_t& clientId, uint16_t& version, uint16_t& local, std::string& config) {
  const Params p = CurrentParams();
  uint32_t address = 0;
  if (!Resolve(m_address.host, address)) return NVCIP_E_CONNECT;
  int32_t code = NVCIP_OK;
  int fd = ConnectTo(address, m_address.port, p.connectTimeoutSec, &m_stopping, code);
  if (fd < 0) return code;
  auto sock = std::make_shared<Socket>(fd);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_sock = sock;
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
  clientId = resp.clientId;
  version = req.version;
  // The grant counts only when both sides speak local mode and it is one
  // that was asked for.
  local = req.version >= scip::kVersion103 && resp.version >= scip::kVersion103 && resp.localMode <= req.localMode
              ? resp.localMode
              : scip::kLocalNone;
  config = resp.configText;
  return NVCIP_OK;
}

int32_t ServerLink::readLoop(const std::shared_ptr<Socket>& sock) {
  const int timeout = static_cast<int>(CurrentParams().receiveTimeoutSec);
  for (;;) {
    pollfd p{sock->fd, POLLIN, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (m_stopping) return NVCIP_E_ABORTED;
    if (n < 0) return NVCIP_E_ABORTED;
    scip::Header h;
    std::vector<uint8_t> msg;
    scip::ReadStatus rs = scip::ReadMessage(sock->fd, scip::Peer::Server, timeout, h, msg);
    if (rs != scip::ReadStatus::Ok) {
      ProtocolTrace("%s: connection ended (read status %d)", name().c_str(), static_cast<int>(rs));
      return ReadFailure(rs);
    }
    ProtocolTrace("%s: received %s, %zu bytes", name().c_str(), IdName(h.id), msg.size());
    if (int32_t code = dispatch(msg); code != NVCIP_OK) {
      ProtocolTrace("%s: message breaks the protocol, connection dropped", name().c_str());
      return code;
    }
  }
}

std::shared_ptr<Transaction> ServerLink::find(uint32_t transactionId) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_pending.find(transactionId);
  return it == m_pending.end() ? nullptr : it->second;
}

int32_t ServerLink::dispatch(std::span<const uint8_t> message) {
  if (message.size() < scip::kHeaderSize) return NVCIP_E_INVALID_RESPONSE;
  scip::Header h = scip::DecodeHeader(message.data());
  switch (static_cast<scip::MessageId>(h.id)) {
    case scip::MessageId::ValidationResponse: {
      scip::ValidationResponse r;
      if (scip::Decode(message, r) != scip::DecodeStatus::Ok || r.code > scip::kValidationRefused) {
        return NVCIP_E_INVALID_RESPONSE;
      }
      if (auto t = find(r.transactionId)) t->onResponse(r);
      return NVCIP_OK;
    }
    case scip::MessageId::ValidationResult: {
      scip::ValidationResult r;
      if (scip::Decode(message, r) != scip::DecodeStatus::Ok) return NVCIP_E_INVALID_RESPONSE;
      if (r.result > scip::SRC_GREYWARE && r.result != scip::SRC_ERROR) return NVCIP_E_INVALID_RESPONSE;
      auto t = find(r.transactionId);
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
      auto t = find(r.transactionId);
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
      RaiseEvent(NVCIPC_EVENT_CONTEXT_CHANGED, m_client, name().c_str());
      return NVCIP_OK;
    }
    default:
      // A second InteractionResponse, or an id a server never sends.
      return NVCIP_E_INVALID_RESPONSE;
  }
}

void ServerLink::lost(int32_t code, bool wasReady) {
  std::shared_ptr<Socket> sock;
  std::map<uint32_t, std::shared_ptr<Transaction>> pending;
  {
    std::lock_guard<std::mutex> g(m_lock);
    sock = std::move(m_sock);
    pending.swap(m_pending);
    m_state = State::Down;
    m_nextAttempt = plat::TickCount64() + std::max<uint64_t>(1, CurrentParams().reconnectIntervalSec) * 1000;
  }
  if (sock) ::shutdown(sock->fd, SHUT_RDWR);
  sock.reset();
  for (auto& [tid, t] : pending) t->fail(code);
  notifyOwner();
  if (wasReady && !m_stopping) RaiseEvent(NVCIPC_EVENT_INTERACTION_ABORTED, m_client, name().c_str());
}

int32_t ServerLink::send(const std::vector<uint8_t>& message) {
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_state != State::Ready) return NVCIP_E_CONNECT;
    sock = m_sock;
  }
  if (!sock) return NVCIP_E_CONNECT;
  if (sock->writer.write(sock->fd, message, static_cast<int>(CurrentParams().sendTimeoutSec)) !=
      nvavsd::IoStatus::Complete) {
    return NVCIP_E_SEND;
  }
  if (message.size() >= scip::kHeaderSize) {
    scip::Header h = scip::DecodeHeader(message.data());
    ProtocolTrace("%s: sent %s, %zu bytes", name().c_str(), IdName(h.id), message.size());
  }
  return NVCIP_OK;
}

int32_t ServerLink::begin(const std::shared_ptr<Transaction>& t, scip::ValidationRequest& request) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_state != State::Ready) return NVCIP_E_CONNECT;
    // Ids of open transactions are never reused.
    do {
      request.transactionId = m_nextTid++;
    } while (request.transactionId == 0 || m_pending.count(request.transactionId));
    request.clientId = m_clientId;
    request.version = m_version;
    t->setTransactionId(request.transactionId);
    t->m_version = m_version;
    t->m_local = m_local;
    t->m_clientId = m_clientId;
    m_pending[request.transactionId] = t;
  }
  int32_t code = send(scip::Encode(request));
  if (code != NVCIP_OK) forget(request.transactionId);
  return code;
}

void ServerLink::adopt(uint32_t transactionId, const std::shared_ptr<Transaction>& t) {
  std::lock_guard<std::mutex> g(m_lock);
  t->setTransactionId(transactionId);
  m_pending[transactionId] = t;
}

void ServerLink::forget(uint32_t transactionId) {
  std::lock_guard<std::mutex> g(m_lock);
  m_pending.erase(transactionId);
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
