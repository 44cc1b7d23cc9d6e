#include "scan-server/net/client.h"

#include <arpa/inet.h>

#include <atomic>
#include <vector>

#include "foundation/trace/trace.h"
#include "lib/scan/protocol/admission.h"
#include "lib/scan/protocol/antiflood.h"
#include "scan-server/net/client_handler.h"
#include "scan-server/net/peer_shares.h"

namespace nvavsd {
namespace {

constexpr const char* kModule = "clhandler";

using ReadGuard = NvReadGuard;
using WriteGuard = NvWriteGuard;

void CloseSocket(int& sock) {
  if (sock >= 0) socket_close(sock);
  sock = -1;
}

}  // namespace

// ---- FServerNetHost ----

ServerNetConfig FServerNetHost::netConfig() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_config;
}
std::string FServerNetHost::serverConfigText() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_configText;
}
bool FServerNetHost::stopRequested() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_stop;
}
bool FServerNetHost::noEngines() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_noEngines;
}
void FServerNetHost::setNetConfig(const ServerNetConfig& config) {
  std::lock_guard<std::mutex> g(m_lock);
  m_config = config;
}
void FServerNetHost::setServerConfigText(const std::string& text) {
  std::lock_guard<std::mutex> g(m_lock);
  m_configText = text;
}
void FServerNetHost::setStopRequested(bool on) {
  std::lock_guard<std::mutex> g(m_lock);
  m_stop = on;
}
void FServerNetHost::setNoEngines(bool on) {
  std::lock_guard<std::mutex> g(m_lock);
  m_noEngines = on;
}

// ---- FTransactionBase and the pending layer ----

FTransactionBase::FTransactionBase(uint32_t uid) : m_uid(uid) {}

FTransactionBase::~FTransactionBase() {
  std::lock_guard<std::mutex> g(m_socketLock);
  CloseSocket(m_inputListen);
  CloseSocket(m_outputListen);
}

void FTransactionBase::setListenSockets(int inputListen, int outputListen) {
  std::lock_guard<std::mutex> g(m_socketLock);
  CloseSocket(m_inputListen);
  CloseSocket(m_outputListen);
  m_inputListen = inputListen;
  m_outputListen = outputListen;
}

int FTransactionBase::inputListenSocket() const {
  std::lock_guard<std::mutex> g(m_socketLock);
  return m_inputListen;
}

int FTransactionBase::outputListenSocket() const {
  std::lock_guard<std::mutex> g(m_socketLock);
  return m_outputListen;
}

void FTransactionBase::closeInputListenSocket() {
  std::lock_guard<std::mutex> g(m_socketLock);
  CloseSocket(m_inputListen);
}

void FTransactionBase::closeOutputListenSocket() {
  std::lock_guard<std::mutex> g(m_socketLock);
  CloseSocket(m_outputListen);
}

void FTransactionBase::shutdown() {
  closeInputListenSocket();
  closeOutputListenSocket();
}

void FTransactionBase::dump() {
  NVTRACE(kModule, TRACE_INFO, 5, "m_uid = %lu\n", static_cast<unsigned long>(m_uid));
}

void ITransactionLayer::dropTransaction(FClient&, FTransactionBase& transaction) { transaction.shutdown(); }

FTransactionBase* FPendingTransactionLayer::createTransaction(FClient&, const scip::ValidationRequest& request) {
  FTransactionBase* t = new FTransactionBase(request.transactionId);
  t->addRef();
  return t;
}

// ---- FTransactionsMap ----

FTransactionsMap::FTransactionsMap() = default;

FTransactionsMap::~FTransactionsMap() {
  NVTRACE(kModule, TRACE_INFO, 5, "Number of undeleted transactions: %d\n", m_map.count());
  for (auto* n = m_map.first(); n; n = m_map.next(n)) n->value->release();
}

bool FTransactionsMap::insert(FTransactionBase* transaction) {
  if (!transaction) return false;
  WriteGuard g(m_lock);
  if (m_map.find(transaction->uid())) return false;
  if (m_map.insert(transaction->uid(), transaction) != transaction) return false;
  transaction->addRef();
  return true;
}

bool FTransactionsMap::remove(uint32_t id) {
  FTransactionBase* t;
  {
    WriteGuard g(m_lock);
    t = m_map.remove(id);
  }
  if (!t) return false;
  t->release();
  return true;
}

FTransactionBase* FTransactionsMap::lookup(uint32_t id, bool acquire) {
  ReadGuard g(m_lock);
  FTransactionBase* t = m_map.find(id);
  if (t && acquire) t->addRef();
  return t;
}

void FTransactionsMap::enumerate(const std::function<void(FTransactionBase&)>& fn) {
  // The references are taken under the lock and the calls made outside it,
  // so fn may remove entries of this map.
  std::vector<FTransactionBase*> all;
  {
    WriteGuard g(m_lock);
    for (auto* n = m_map.first(); n; n = m_map.next(n)) {
      n->value->addRef();
      all.push_back(n->value);
    }
  }
  for (FTransactionBase* t : all) {
    fn(*t);
    t->release();
  }
}

int32_t FTransactionsMap::count() {
  ReadGuard g(m_lock);
  return m_map.count();
}

// ---- FClient ----

FClient::FClient(uint16_t uid, int sock, std::string counted)
    : m_uid(uid), m_socket(sock), m_counted(std::move(counted)) {}

FClient::~FClient() {
  closeControlConnection();
  if (m_socket >= 0) socket_close(m_socket);
  NVTRACE(kModule, TRACE_INFO, 3, "The client with id=%hu is destroyed\n", m_uid);
}

FClient::PeerIdentity FClient::peerIdentity() {
  PeerIdentity id;
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    id = m_identity;
  }
  if (id.looked) return id;
  // Looked up once per connection, outside the lock; another thread may do
  // the same meanwhile, with the same answer.
  if (!socket_peer_address(m_socket, id.address)) id.address.clear();
  id.local = socket_peer_account(m_socket, id.account);
  id.looked = true;
  std::lock_guard<std::mutex> g(m_stateLock);
  m_identity = id;
  return id;
}

uint64_t FClient::poolPeer() {
  const PeerIdentity id = peerIdentity();
  if (id.local) return MailPathAccount(id.account) ? 0 : PoolPeerOfAccount(id.account);
  in_addr address{};
  if (inet_pton(AF_INET, id.address.c_str(), &address) == 1) return PoolPeerOfAddress(ntohl(address.s_addr));
  return kPoolPeerUnknown;
}

void FClient::closeControlConnection() {
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    if (m_closed) return;
    m_closed = true;
  }
  if (m_socket >= 0) socket_shutdown(m_socket);
  if (!m_counted.empty() && g_theAntiFlooder) g_theAntiFlooder->removeApproved(m_counted);
}

bool FClient::connectionClosed() const {
  std::lock_guard<std::mutex> g(m_stateLock);
  return m_closed;
}

IoStatus FClient::sendMessage(std::span<const uint8_t> message, int timeoutSeconds) {
  if (connectionClosed()) {
    set_socket_error(WSAENOTCONN);
    return IoStatus::Failed;
  }
  return m_writer.write(m_socket, message, timeoutSeconds);
}

FClientHandler* FClient::handler() const {
  std::lock_guard<std::mutex> g(m_stateLock);
  return m_handler;
}

void FClient::setHandler(FClientHandler* handler) {
  std::lock_guard<std::mutex> g(m_stateLock);
  m_handler = handler;
}

void FClient::dump() {
  NVTRACE(kModule, TRACE_INFO, 5, "m_uid = %hu\n", m_uid);
  NVTRACE(kModule, TRACE_INFO, 5, "m_name = %s\n", scip::EscapedName(m_name).c_str());
  NVTRACE(kModule, TRACE_INFO, 5, "m_type = %hu\n", m_type);
  NVTRACE(kModule, TRACE_INFO, 5, "m_version = 0x%hx\n", m_version);
  NVTRACE(kModule, TRACE_INFO, 5, "m_local = %hu\n", m_local);
  if (m_options) m_options->dump();
}

// ---- FClientsMap ----

FClientsMap::FClientsMap() = default;

FClientsMap::~FClientsMap() {
  NVTRACE(kModule, TRACE_INFO, 3, "Number of the non-deleted clients: %d\n", m_map.count());
}

bool FClientsMap::insert(FClient* client) {
  if (!client) return false;
  WriteGuard g(m_lock);
  return m_map.insert(client->m_uid, client) != nullptr;
}

bool FClientsMap::insertWithNewId(FClient* client) {
  if (!client) return false;
  WriteGuard g(m_lock);
  // An id still held by a connected client is skipped, so no client is ever
  // pushed out of the map (and out of reach of the shutdown).
  for (int tries = 0; tries < 65536; ++tries) {
    uint16_t id = next_client_id();
    if (m_map.find(id)) continue;
    client->m_uid = id;
    return m_map.insert(id, client) == client;
  }
  return false;
}

bool FClientsMap::remove(uint16_t id) {
  WriteGuard g(m_lock);
  return m_map.remove(id) != nullptr;
}

FClient* FClientsMap::lookup(uint16_t id) {
  ReadGuard g(m_lock);
  return m_map.find(id);
}

void FClientsMap::enumerate(const std::function<void(FClient&)>& fn) {
  std::vector<FClient*> all;
  {
    WriteGuard g(m_lock);
    for (auto* n = m_map.first(); n; n = m_map.next(n)) {
      n->value->addRef();
      all.push_back(n->value);
    }
  }
  for (FClient* c : all) {
    fn(*c);
    c->release();
  }
}

int32_t FClientsMap::count() {
  ReadGuard g(m_lock);
  return m_map.count();
}

// ---- client ids ----

uint16_t first_client_id(uint32_t hostAddressNetworkOrder) {
  uint32_t h = ntohl(hostAddressNetworkOrder);  // a.b.c.d as 0xAABBCCDD
  uint32_t third = (h >> 8) & 0xFF;
  uint32_t fourth = h & 0xFF;
  return static_cast<uint16_t>(fourth * 256 + third);
}

uint16_t next_client_id() {
  static std::atomic<uint32_t> counter{first_client_id(socket_local_host_address())};
  return static_cast<uint16_t>(counter.fetch_add(1));
}

}  // namespace nvavsd
