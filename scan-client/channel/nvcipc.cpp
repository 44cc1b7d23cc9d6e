// The scan channel library's calls: the handle tables, the library state,
// parameters, callback and protocol trace.
#include "scan-client/channel/nvcipc.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <shared_mutex>

#include "lib/scan/protocol/sockets.h"
#include "platform/timers/clock.h"
#include "scan-client/channel/channel_internal.h"

namespace velmoran::nvcipc {

using detail::Interaction;
using detail::Transaction;

namespace {

thread_local int32_t t_lastError = 0;

struct Library {
  std::mutex lock;  // the handle tables and the state below
  bool initialized = false;
  uint16_t applied = 0;
  std::map<uint16_t, std::shared_ptr<Interaction>> interactions;
  uint16_t nextClient = 1;
  std::map<uint32_t, std::shared_ptr<Transaction>> transactions;
  uint32_t nextTransaction = 1;

  std::mutex paramsLock;
  detail::Params params;

  // Held shared while a callback runs, so clearing the callback waits for
  // the calls in progress.
  std::shared_mutex callbackLock;
  NvcipCallback callback = nullptr;
  void* callbackContext = nullptr;

  std::mutex traceLock;
  FILE* trace = nullptr;

  std::atomic<uint16_t> highestForTest{0};
};

Library& Lib() {
  static Library* lib = new Library();  // outlives the threads that may still trace at exit
  return *lib;
}

uint16_t Highest() {
  uint16_t t = Lib().highestForTest.load();
  return t ? t : kHighestVersion;
}

std::shared_ptr<Interaction> FindInteraction(uint16_t client) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> g(lib.lock);
  auto it = lib.interactions.find(client);
  return it == lib.interactions.end() ? nullptr : it->second;
}

std::shared_ptr<Transaction> FindTransaction(uint32_t handle) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> g(lib.lock);
  auto it = lib.transactions.find(handle);
  return it == lib.transactions.end() ? nullptr : it->second;
}

// Stores the code as the last error and gives the call's failure value.
template <class T>
T FailWith(int32_t code, T value) {
  detail::Fail(code);
  return value;
}

bool Initialized() {
  Library& lib = Lib();
  std::lock_guard<std::mutex> g(lib.lock);
  return lib.initialized;
}

}  // namespace

namespace detail {

int32_t Fail(int32_t code) {
  t_lastError = code;
  return code;
}

Params CurrentParams() {
  Library& lib = Lib();
  std::lock_guard<std::mutex> g(lib.paramsLock);
  return lib.params;
}

uint16_t AppliedVersion() {
  Library& lib = Lib();
  std::lock_guard<std::mutex> g(lib.lock);
  return lib.applied;
}

void ProtocolTrace(const char* format, ...) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> g(lib.traceLock);
  if (!lib.trace) return;
  time_t now = time(nullptr);
  tm parts{};
  localtime_r(&now, &parts);
  char when[32];
  std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &parts);
  std::fprintf(lib.trace, "%s\t", when);
  va_list args;
  va_start(args, format);
  std::vfprintf(lib.trace, format, args);
  va_end(args);
  std::fputc('\n', lib.trace);
  std::fflush(lib.trace);
}

void RaiseEvent(int event, uint32_t handle, const char* text) {
  Library& lib = Lib();
  std::shared_lock<std::shared_mutex> g(lib.callbackLock);
  if (lib.callback) lib.callback(event, handle, text, lib.callbackContext);
}

}  // namespace detail

int32_t nvcipGetLastError() { return t_lastError; }

int32_t nvcipLibraryInit(uint16_t version, uint16_t* applied, uint16_t* highest) {
  const uint16_t top = Highest();
  if (highest) *highest = top;
  if (version < kLowestVersion) return detail::Fail(NVCIP_E_PARAMETER);
  if (version > top) return detail::Fail(NVCIP_E_VERSION);
  nvavsd::sockets_init();
  Library& lib = Lib();
  std::lock_guard<std::mutex> g(lib.lock);
  lib.initialized = true;
  lib.applied = version;
  if (applied) *applied = version;
  return NVCIP_OK;
}

int32_t nvcipLibraryTerm() {
  Library& lib = Lib();
  std::map<uint16_t, std::shared_ptr<Interaction>> interactions;
  std::map<uint32_t, std::shared_ptr<Transaction>> transactions;
  {
    std::lock_guard<std::mutex> g(lib.lock);
    if (!lib.initialized) return detail::Fail(NVCIP_E_NOT_INITIALIZED);
    lib.initialized = false;
    interactions.swap(lib.interactions);
    transactions.swap(lib.transactions);
  }
  for (auto& [h, i] : interactions) i->stop();
  for (auto& [h, t] : transactions) t->drop();
  return NVCIP_OK;
}

uint16_t nvcipStartInteractionEx(void* userContext, const NVCIP_INTERACTION* block) {
  if (!Initialized()) return FailWith(NVCIP_E_NOT_INITIALIZED, kNoClient);
  if (!block || block->size < sizeof(NVCIP_INTERACTION) || !block->servers) {
    return FailWith(NVCIP_E_PARAMETER, kNoClient);
  }
  std::vector<detail::ServerAddress> servers;
  if (!detail::ParseServerList(block->servers, block->defaultService ? block->defaultService : "", servers)) {
    return FailWith(NVCIP_E_PARAMETER, kNoClient);
  }
  Library& lib = Lib();
  std::shared_ptr<Interaction> interaction;
  {
    std::lock_guard<std::mutex> g(lib.lock);
    uint16_t handle = 0;
    for (uint32_t tries = 0; tries < 0xFFFF; ++tries) {
      uint16_t candidate = lib.nextClient++;
      if (lib.nextClient == kNoClient) lib.nextClient = 1;
      if (candidate != 0 && candidate != kNoClient && !lib.interactions.count(candidate)) {
        handle = candidate;
        break;
      }
    }
    if (handle == 0) return FailWith(NVCIP_E_INTERNAL, kNoClient);
    interaction = std::make_shared<Interaction>(handle, userContext, block->clientType,
                                                block->computerName ? block->computerName : "");
    interaction->setServers(servers);
    lib.interactions[handle] = interaction;
  }
  interaction->start();
  detail::ProtocolTrace("interaction %u started for '%s'", interaction->handle(), block->servers);
  return interaction->handle();
}

int32_t nvcipStopInteraction(uint16_t client) {
  Library& lib = Lib();
  std::shared_ptr<Interaction> interaction;
  {
    std::lock_guard<std::mutex> g(lib.lock);
    auto it = lib.interactions.find(client);
    if (it == lib.interactions.end()) return detail::Fail(NVCIP_E_CLIENT_HANDLE);
    interaction = it->second;
    lib.interactions.erase(it);
  }
  // Outside the tables: the server threads may be calling back into them.
  interaction->stop();
  detail::ProtocolTrace("interaction %u stopped", client);
  return NVCIP_OK;
}

int32_t nvcipWaitForInteractionReady(uint16_t client, uint32_t ms) {
  auto interaction = FindInteraction(client);
  if (!interaction) return detail::Fail(NVCIP_E_CLIENT_HANDLE);
  int32_t code = interaction->waitReady(ms);
  return code == NVCIP_OK ? NVCIP_OK : detail::Fail(code);
}

int32_t nvcipGetInteractionData(uint16_t client, const char* server, std::string& text) {
  text.clear();
  auto interaction = FindInteraction(client);
  if (!interaction) return detail::Fail(NVCIP_E_CLIENT_HANDLE);
  auto link = server ? interaction->link(server) : nullptr;
  if (!link) return detail::Fail(NVCIP_E_PARAMETER);
  text = link->config();
  return NVCIP_OK;
}

uint32_t nvcipGetInteractionDataLength(uint16_t client, const char* server) {
  std::string text;
  if (nvcipGetInteractionData(client, server, text) != NVCIP_OK) return 0;
  return static_cast<uint32_t>(text.size());
}

bool nvcipGetClientInformation(uint16_t client, uint32_t what, uintptr_t* value) {
  auto interaction = FindInteraction(client);
  if (!interaction || !value) return FailWith(NVCIP_E_CLIENT_HANDLE, false);
  switch (what) {
    case NVCIP_INFO_ACTIVE_CONNECTIONS: *value = interaction->activeConnections(); return true;
    case NVCIP_INFO_USER_CONTEXT: *value = reinterpret_cast<uintptr_t>(interaction->userContext()); return true;
    default: return FailWith(NVCIP_E_PARAMETER, false);
  }
}

uint32_t nvcipStartTransactionEx(uint16_t client, const NVCIP_TRANSACTION* block) {
  if (!block || block->size < sizeof(NVCIP_TRANSACTION)) return FailWith(NVCIP_E_PARAMETER, 0);
  auto interaction = FindInteraction(client);
  if (!interaction) return FailWith(NVCIP_E_CLIENT_HANDLE, 0);
  const detail::Params params = detail::CurrentParams();
  const uint64_t timeoutsMs = (uint64_t{params.connectTimeoutSec} + params.receiveTimeoutSec) * 1000;
  auto link = interaction->pickOrRetry(static_cast<uint32_t>(std::min(timeoutsMs, detail::kQuickRetryWaitMs)));
  if (!link) return FailWith(NVCIP_E_NO_SERVER, 0);

  Library& lib = Lib();
  std::shared_ptr<Transaction> t;
  {
    std::lock_guard<std::mutex> g(lib.lock);
    uint32_t handle = 0;
    do {
      handle = lib.nextTransaction++;
    } while (handle == 0 || lib.transactions.count(handle));
    t = std::make_shared<Transaction>(handle, link);
    lib.transactions[handle] = t;
  }
  auto forget = [&](int32_t code) {
    {
      std::lock_guard<std::mutex> g(lib.lock);
      lib.transactions.erase(t->handle());
    }
    t->drop();
    detail::Fail(code);
    return 0u;
  };

  nvavsd::scip::ValidationRequest r;
  r.direction = block->requestValue1;
  r.scanType = block->scanType;
  r.returnMode = block->returnMode;
  r.objectName = block->objectName ? block->objectName : "";
  r.contentType = block->requestValue2;
  r.source = block->firstText ? block->firstText : "";
  r.destination = block->secondText ? block->secondText : "";
  r.quarantine = block->reserved;
  if (block->options && block->optionLength > 1) {
    r.options.assign(block->options, strnlen(block->options, block->optionLength - 1));
  }
  t->m_returnMode = r.returnMode;
  if (int32_t code = link->begin(t, r); code != NVCIP_OK) return forget(code);
  // In local mode the content needs nothing from the response: the server
  // reads a connection's messages in order, so the request goes out with the
  // content's LocalMessage, and a refusal ends the transaction when it comes
  // (the result's wait returns it). Network mode needs the response's
  // endpoints first.
  if (t->m_local != nvavsd::scip::kLocalNone) return t->handle();
  if (int32_t code = t->awaitResponse(detail::CurrentParams().receiveTimeoutSec); code != NVCIP_OK) {
    return forget(code);
  }
  return t->handle();
}

int32_t nvcipSendChunk(uint32_t transaction, const void* data, uint32_t length) {
  auto t = FindTransaction(transaction);
  if (!t) {
    detail::Fail(NVCIP_E_TRANSACTION_HANDLE);
    return length ? -1 : NVCIP_E_TRANSACTION_HANDLE;
  }
  if (length && !data) {
    detail::Fail(NVCIP_E_PARAMETER);
    return -1;
  }
  return t->sendChunk(static_cast<const uint8_t*>(data), length);
}

int32_t nvcipWaitForResult(uint32_t transaction, uint32_t ms) {
  auto t = FindTransaction(transaction);
  if (!t) return detail::Fail(NVCIP_E_TRANSACTION_HANDLE);
  int32_t code = t->waitResult(ms);
  return code == NVCIP_OK ? NVCIP_OK : detail::Fail(code);
}

uint32_t nvcipGetResultSize(uint32_t transaction) {
  auto t = FindTransaction(transaction);
  uint16_t wire = 0;
  std::string text;
  if (!t || !t->result(wire, text)) return 0;
  return static_cast<uint32_t>(text.size());
}

int32_t nvcipGetResult(uint32_t transaction, char* buffer, uint32_t size) {
  auto t = FindTransaction(transaction);
  if (!t) return FailWith(NVCIP_E_TRANSACTION_HANDLE, -1);
  uint16_t wire = 0;
  std::string text;
  if (!t->result(wire, text)) return FailWith(NVCIP_E_IN_PROGRESS, -1);
  if (buffer && size > 0) {
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  t_lastError = NVCIP_OK;
  return static_cast<int16_t>(wire);
}

int32_t nvcipReceiveChunk(uint32_t transaction, void* buffer, uint32_t size) {
  auto t = FindTransaction(transaction);
  if (!t) return FailWith(NVCIP_E_TRANSACTION_HANDLE, -1);
  return t->receiveChunk(static_cast<uint8_t*>(buffer), size);
}

int32_t nvcipEndTransaction(uint32_t transaction) {
  auto t = FindTransaction(transaction);
  if (!t) return detail::Fail(NVCIP_E_TRANSACTION_HANDLE);
  if (t->inProgress()) return detail::Fail(NVCIP_E_IN_PROGRESS);
  {
    Library& lib = Lib();
    std::lock_guard<std::mutex> g(lib.lock);
    lib.transactions.erase(transaction);
  }
  t->link()->forget(t->transactionId());
  t->release();
  return NVCIP_OK;
}

int32_t nvcipDropTransaction(uint32_t transaction) {
  auto t = FindTransaction(transaction);
  if (!t) return detail::Fail(NVCIP_E_TRANSACTION_HANDLE);
  t->drop();
  detail::RaiseEvent(NVCIPC_EVENT_TRANSACTION_DROPPED, transaction, nullptr);
  return NVCIP_OK;
}

int32_t nvcipGetTransactionInformation(uint32_t transaction, uint32_t what, std::string& text) {
  text.clear();
  auto t = FindTransaction(transaction);
  if (!t) return detail::Fail(NVCIP_E_TRANSACTION_HANDLE);
  if (what != NVCIP_INFO_SERVER_NAME) return detail::Fail(NVCIP_E_PARAMETER);
  text = t->link()->name();
  return NVCIP_OK;
}

void nvcipSetCallback(NvcipCallback callback, void* userContext) {
  Library& lib = Lib();
  std::unique_lock<std::shared_mutex> g(lib.callbackLock);
  lib.callback = callback;
  lib.callbackContext = callback ? userContext : nullptr;
}

int32_t nvcipSetParameters(const NvcipParameter* pairs) {
  if (!pairs) return detail::Fail(NVCIP_E_PARAMETER);
  Library& lib = Lib();
  std::lock_guard<std::mutex> g(lib.paramsLock);
  detail::Params& p = lib.params;
  for (const NvcipParameter* q = pairs; q->id != NVCIP_PARAM_END; ++q) {
    uint32_t v32 = static_cast<uint32_t>(q->value);
    switch (q->id) {
      case NVCIP_PARAM_CONNECT_TIMEOUT: p.connectTimeoutSec = v32; break;
      case NVCIP_PARAM_SEND_TIMEOUT: p.sendTimeoutSec = v32; break;
      case NVCIP_PARAM_RECEIVE_TIMEOUT: p.receiveTimeoutSec = v32; break;
      case NVCIP_PARAM_RECONNECT_INTERVAL: p.reconnectIntervalSec = v32; break;
      case NVCIP_PARAM_DIRECT_MODE: p.directMode = q->value != 0; break;
      case NVCIP_PARAM_LOAD_SHARING: p.loadSharing = v32; break;
      case NVCIP_PARAM_SHARED_MEMORY_SIZE: p.sharedMemorySize = q->value; break;
      case NVCIP_PARAM_TEMP_DIRECTORY: {
        const char* dir = reinterpret_cast<const char*>(q->value);
        p.tempDirectory = dir ? dir : "";
        break;
      }
      case NVCIP_PARAM_RESERVED: break;
      default: return detail::Fail(NVCIP_E_PARAMETER);
    }
  }
  return NVCIP_OK;
}

int32_t nvcipSetTrace(const char* file, int level, int, int) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> g(lib.traceLock);
  if (lib.trace) std::fclose(lib.trace);
  lib.trace = nullptr;
  if (!file || !*file || level <= 0) return NVCIP_OK;
  lib.trace = std::fopen(file, "ae");
  return lib.trace ? NVCIP_OK : detail::Fail(NVCIP_E_FILE_OPEN);
}

namespace test {
void SetHighestVersion(uint16_t version) { Lib().highestForTest = version; }
}  // namespace test

}  // namespace velmoran::nvcipc
