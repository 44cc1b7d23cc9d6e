#include "foundation/policy/policy_client.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "standins/agent/nvma_types.h"

namespace {

std::atomic<bool> g_initialized{false};
std::mutex g_handlerLock;
ZbPolicyVar g_handlerOid = nullptr;
std::string g_handlerText = NVMA_POLICY_HANDLER_OID;

// The policy handler's OID object, made on first use and kept.
ZbPolicyVar HandlerOid() {
  std::lock_guard<std::mutex> g(g_handlerLock);
  if (!g_handlerOid) ZbpCreatePolicyOID(g_handlerText.c_str(), &g_handlerOid);
  return g_handlerOid;
}

// Sends one message to the policy handler with the policy time-out. On agent
// success the message (with its reply) is handed to the caller through
// `reply` when given, else deleted; the result is 0 or the agent status.
int32_t SendPolicyHandlerMessage(PolicySession session, uint32_t id, const void* data, uint32_t size,
                                 HNVMAMSG* reply) {
  ZbPolicyVar handler = HandlerOid();
  if (!handler) return ZBP_E_SET_RESOURCE;
  HNVMAMSG msg = nullptr;
  NVMASTATUS st = NVMACreateMessage(id, &msg);
  if (st == NVMA_OK && size > 0) st = NVMASetMessageData(msg, data, size);
  if (st == NVMA_OK) st = NVMASendMessage(session, handler, msg, NVMA_POLICY_TIMEOUT_MS);
  if (st != NVMA_OK) {
    if (msg) NVMADeleteMessage(msg);
    return static_cast<int32_t>(st);
  }
  if (reply)
    *reply = msg;
  else
    NVMADeleteMessage(msg);
  return ZBP_OK;
}

// Sends a request whose reply is only status words: the result is the first
// 32-bit value, `second` (when given) gets the next; ZBP_E_COMM when the
// reply holds another number of them.
int32_t StatusRequest(PolicySession session, uint32_t id, const void* data, uint32_t size,
                      int32_t* second = nullptr) {
  HNVMAMSG msg = nullptr;
  int32_t rc = SendPolicyHandlerMessage(session, id, data, size, &msg);
  if (rc != ZBP_OK) return rc;
  const void* reply = nullptr;
  uint32_t n = 0;
  NVMAGetResponseDataBuffer(msg, &reply, &n);
  const auto* p = static_cast<const uint8_t*>(reply);
  if (n != (second ? 8u : 4u)) {
    rc = ZBP_E_COMM;
  } else {
    rc = static_cast<int32_t>(plat::LoadU32le(p));
    if (second) *second = static_cast<int32_t>(plat::LoadU32le(p + 4));
  }
  NVMADeleteMessage(msg);
  return rc;
}

// The reply's policy status and the package behind it, in a heap block the
// caller frees.
int32_t GetPolicyResponseData(HNVMAMSG msg, int32_t* status, uint8_t** block, uint32_t* size) {
  const void* data = nullptr;
  uint32_t n = 0;
  NVMAGetResponseDataBuffer(msg, &data, &n);
  if (n < 4) return ZBP_E_NO_DATA;
  auto* copy = static_cast<uint8_t*>(std::malloc(n));
  if (!copy) return ZBP_E_MEMORY;
  std::memcpy(copy, data, n);
  *status = static_cast<int32_t>(plat::LoadU32le(copy));
  *block = copy;
  *size = n;
  return ZBP_OK;
}

// Sends a packed-OID request and takes its status word and the rest.
int32_t OidRequest(PolicySession session, uint32_t id, ZbPolicyVar var, std::vector<uint8_t>* rest,
                   bool packErrorIsOk = false) {
  uint32_t packedSize = ZovGetPackedOIDSize(var);
  std::vector<uint8_t> packed(packedSize ? packedSize : 1);
  int32_t rc = ZovGetPackedOID(var, packed.data(), packedSize);
  if (rc != ZBP_OK && !(packErrorIsOk && rc == ZBP_E_TYPE)) return rc;
  HNVMAMSG msg = nullptr;
  rc = SendPolicyHandlerMessage(session, id, packed.data(), packedSize, rest ? &msg : nullptr);
  if (rc != ZBP_OK || !rest) return rc;
  int32_t status = 0;
  uint8_t* block = nullptr;
  uint32_t size = 0;
  rc = GetPolicyResponseData(msg, &status, &block, &size);
  NVMADeleteMessage(msg);
  if (rc != ZBP_OK) return rc;
  rest->assign(block + 4, block + size);
  std::free(block);
  return status;
}

int32_t CopyText(const char* text, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return ZBP_E_BUFFER;
  size_t n = std::strlen(text);
  if (n < size) {
    std::memcpy(buffer, text, n + 1);
    return ZBP_OK;
  }
  size_t cut = size - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::memcpy(buffer, text, cut);
  buffer[cut] = 0;
  return ZBP_E_BUFFER;
}

}  // namespace

int32_t PolicyClientInit() {
  g_initialized = true;
  return ZBP_OK;
}

bool PolicyClientIsInitialized() { return g_initialized; }

int32_t PolicyClientGetPolicy(PolicySession session, ZbPolicyVar var) {
  if (!g_initialized) return ZBP_E_NOT_INITIALIZED;
  std::vector<uint8_t> package;
  int32_t rc = OidRequest(session, CHM_GET_POLICY, var, &package);
  if (rc != ZBP_OK) return rc;
  return ZovUnpackPolicyGetPackage(var, package.data(), static_cast<uint32_t>(package.size()));
}

int32_t PolicyClientSetPolicy(PolicySession session, ZbPolicyVar var) {
  if (!g_initialized) return ZBP_E_NOT_INITIALIZED;
  void* package = nullptr;
  uint32_t size = 0;
  int32_t rc = ZovCreatePolicySetPackage(var, &package, &size);
  if (rc != ZBP_OK) return rc;
  rc = StatusRequest(session, CHM_SET_POLICY, package, size);
  ZovFreeMemory(package);
  return rc;
}

int32_t PolicyClientCheckIn(PolicySession session, ZbPolicyVar subtree) {
  if (!g_initialized) return ZBP_E_NOT_INITIALIZED;
  return OidRequest(session, CHM_CHECK_IN, subtree, nullptr, true);
}

int32_t PolicyClientCheckOut(PolicySession session) {
  if (!g_initialized) return ZBP_E_NOT_INITIALIZED;
  return SendPolicyHandlerMessage(session, CHM_CHECK_OUT, nullptr, 0, nullptr);
}

int32_t PolicyClientGetState(PolicySession session, uint32_t value, void* buffer, uint32_t* size) {
  if (!g_initialized) return ZBP_E_NOT_INITIALIZED;
  if (!size) return ZBP_E_RANGE;
  uint8_t request[4];
  plat::StoreU32le(request, value);
  HNVMAMSG msg = nullptr;
  int32_t rc = SendPolicyHandlerMessage(session, CHM_GET_STATE, request, 4, &msg);
  if (rc != ZBP_OK) return rc;
  const void* data = nullptr;
  uint32_t n = 0;
  NVMAGetResponseDataBuffer(msg, &data, &n);
  if (n == 0) {
    rc = ZBP_E_COMM;
  } else if (!buffer || *size < n) {
    rc = ZBP_E_BUFFER;
  } else {
    std::memcpy(buffer, data, n);
  }
  *size = n;
  NVMADeleteMessage(msg);
  return rc;
}

int32_t PolicyClientGetNextOid(PolicySession session, ZbPolicyVar var) {
  if (!g_initialized) return ZBP_E_NOT_INITIALIZED;
  std::vector<uint8_t> rest;
  int32_t rc = OidRequest(session, CHM_NEXT_OID, var, &rest);
  if (rc != ZBP_OK) return rc;
  return ZovSetOidFromBuffer(var, rest.data(), static_cast<uint32_t>(rest.size()));
}

int32_t PolicyClientImportFile(PolicySession session, const char* path) {
  if (!g_initialized) return ZBP_E_NOT_INITIALIZED;
  if (!path || !*path) return ZBP_E_RANGE;
  std::error_code ec;
  std::string full = std::filesystem::absolute(path, ec).string();
  if (ec || full.size() > kMaxImportPathBytes) return ZBP_E_RANGE;
  return StatusRequest(session, CHM_IMPORT_FILE, full.c_str(), static_cast<uint32_t>(full.size() + 1));
}

int32_t PolicyClientSetPolicyGroup(PolicySession session, const ZbPolicyVar* vars, uint32_t count,
                                   int32_t* failedIndex) {
  if (failedIndex) *failedIndex = -1;
  if (!g_initialized) return ZBP_E_NOT_INITIALIZED;
  void* package = nullptr;
  uint32_t size = 0;
  int32_t rc = ZovCreatePolicyGroupSetPackage(vars, count, &package, &size);
  if (rc != ZBP_OK) return rc;
  int32_t failed = -1;
  rc = StatusRequest(session, CHM_SET_POLICY_GROUP, package, size, &failed);
  ZovFreeMemory(package);
  if (failedIndex) *failedIndex = failed;
  return rc;
}

int32_t ZbpGetPolicy(PolicySession session, const char* oid, ZbPolicyVar* var) {
  if (!var) return ZBP_E_RANGE;
  *var = nullptr;
  ZbPolicyVar v = nullptr;
  int32_t rc = ZbpCreatePolicyVar(&v);
  if (rc != ZBP_OK) return rc;
  rc = ZbpSetOID(v, oid);
  if (rc == ZBP_OK) rc = PolicyClientGetPolicy(session, v);
  if (rc != ZBP_OK) {
    ZbpClose(v);
    return rc;
  }
  *var = v;
  return ZBP_OK;
}

int32_t ZbpGetPolicyInt(PolicySession session, const char* oid, int32_t* value, int32_t defaultValue) {
  ZbPolicyVar var = nullptr;
  int32_t rc = ZbpGetPolicy(session, oid, &var);
  if (rc != ZBP_OK) return rc;
  int32_t v = 0;
  rc = ZbpGetInt(var, &v);
  ZbpClose(var);
  if (value) *value = rc == ZBP_OK ? v : defaultValue;
  return rc;
}

int32_t CopyPolicyString(ZbPolicyVar var, char* buffer, uint32_t size, const char* defaultText, bool wide) {
  int32_t rc = wide ? ZbpGetStringW(var, buffer, size) : ZbpGetStringA(var, buffer, size);
  ZbpClose(var);
  if (rc == ZBP_OK || rc == ZBP_E_BUFFER) return rc;
  int32_t copied = CopyText(defaultText ? defaultText : "", buffer, size);
  return copied == ZBP_E_BUFFER ? ZBP_E_BUFFER : rc;
}

int32_t ZbpGetPolicyStringW(PolicySession session, const char* oid, char* buffer, uint32_t size,
                            const char* defaultText) {
  ZbPolicyVar var = nullptr;
  int32_t rc = ZbpGetPolicy(session, oid, &var);
  if (rc != ZBP_OK) return rc;
  return CopyPolicyString(var, buffer, size, defaultText, true);
}

int32_t ZbpGetPolicyStringA(PolicySession session, const char* oid, char* buffer, uint32_t size,
                            const char* defaultText) {
  ZbPolicyVar var = nullptr;
  int32_t rc = ZbpGetPolicy(session, oid, &var);
  if (rc != ZBP_OK) return rc;
  return CopyPolicyString(var, buffer, size, defaultText, false);
}

int32_t ZbpGetPolicyBinary(PolicySession session, const char* oid, void* buffer, uint32_t* size) {
  ZbPolicyVar var = nullptr;
  int32_t rc = ZbpGetPolicy(session, oid, &var);
  if (rc != ZBP_OK) return rc;
  rc = ZbpGetBinary(var, buffer, size);
  ZbpClose(var);
  return rc;
}

int32_t CreateIntPolicyVar(int32_t value, ZbPolicyVar* var, const char* oid) {
  if (!var) return ZBP_E_RANGE;
  *var = nullptr;
  ZbPolicyVar v = nullptr;
  int32_t rc = ZbpCreatePolicyVar(&v);
  if (rc != ZBP_OK) return rc;
  // The value record: type code 8, then the 32-bit value.
  plat::ByteWriter w;
  w.u16le(ZBP_TYPE_INT);
  w.i32le(value);
  rc = ZbpSetValue(v, w.bytes().data(), static_cast<uint32_t>(w.bytes().size()));
  if (rc == ZBP_OK && oid) rc = ZbpSetOID(v, oid);
  if (rc != ZBP_OK) {
    ZbpClose(v);
    return rc;
  }
  *var = v;
  return ZBP_OK;
}

int32_t StorePolicyVar(PolicySession session, ZbPolicyVar var, const char* oid) {
  int32_t rc = ZbpSetOID(var, oid);
  if (rc == ZBP_OK) rc = PolicyClientSetPolicy(session, var);
  ZbpClose(var);
  return rc;
}

int32_t ZbpSetPolicyInt(PolicySession session, const char* oid, int32_t value) {
  ZbPolicyVar var = nullptr;
  int32_t rc = CreateIntPolicyVar(value, &var, nullptr);
  if (rc != ZBP_OK) return rc;
  return StorePolicyVar(session, var, oid);
}

namespace {
// Creates a variable, gives it its value with `set` (closing it on failure)
// and stores it under the OID.
template <class Set>
int32_t StoreNewVar(PolicySession session, const char* oid, Set set) {
  ZbPolicyVar var = nullptr;
  int32_t rc = ZbpCreatePolicyVar(&var);
  if (rc != ZBP_OK) return rc;
  rc = set(var);
  if (rc != ZBP_OK) {
    ZbpClose(var);
    return rc;
  }
  return StorePolicyVar(session, var, oid);
}
}  // namespace

int32_t ZbpSetPolicyStringW(PolicySession session, const char* oid, const char* text) {
  return StoreNewVar(session, oid, [&](ZbPolicyVar v) { return ZbpSetStringW(v, text); });
}

int32_t ZbpSetPolicyStringA(PolicySession session, const char* oid, const char* text) {
  return StoreNewVar(session, oid, [&](ZbPolicyVar v) { return ZbpSetStringA(v, text); });
}

int32_t ZbpSetPolicyBinary(PolicySession session, const char* oid, const void* data, uint32_t size) {
  return StoreNewVar(session, oid, [&](ZbPolicyVar v) { return ZbpSetBinary(v, data, size); });
}

int32_t ZbpGetFirstChange(HNVMAMSG message, ChangeCursor* cursor) {
  if (!g_initialized) return ZBP_E_NOT_INITIALIZED;
  if (!cursor || !message) return ZBP_E_RANGE;
  if (NVMAGetMessageID(message) != CHN_POLICY_CHANGED) return ZBP_E_RANGE;
  const void* data = nullptr;
  uint32_t size = 0;
  NVMAGetMessageDataBuffer(message, &data, &size);
  cursor->message = message;
  cursor->number = 0;
  cursor->count = 0;
  cursor->position = size;
  if (size >= 6) {
    plat::ByteReader r(static_cast<const uint8_t*>(data), size);
    cursor->number = r.u32le();
    cursor->count = r.u16le();
    cursor->position = 6;
  }
  return ZBP_OK;
}

int32_t ZbpGetNextChange(ChangeCursor* cursor, ZbPolicyVar var) {
  if (!cursor || !cursor->message) return ZBP_E_RANGE;
  const void* data = nullptr;
  uint32_t size = 0;
  NVMAGetMessageDataBuffer(cursor->message, &data, &size);
  if (cursor->position >= size) return ZBP_E_NO_DATA;
  uint32_t used = 0;
  int32_t rc = ZovSetOidFromPackedData(var, static_cast<const uint8_t*>(data) + cursor->position,
                                       size - cursor->position, &used);
  if (rc != ZBP_OK) {
    cursor->position = size;
    return rc == ZBP_E_INVALID_VAR ? rc : ZBP_E_NO_DATA;
  }
  cursor->position += used;
  return ZBP_OK;
}

namespace policy_client_testing {
void SetHandlerOid(const char* oid) {
  std::lock_guard<std::mutex> g(g_handlerLock);
  if (g_handlerOid) ZbpClose(g_handlerOid);
  g_handlerOid = nullptr;
  g_handlerText = oid ? oid : NVMA_POLICY_HANDLER_OID;
}
void Reset() { g_initialized = false; }
}  // namespace policy_client_testing
