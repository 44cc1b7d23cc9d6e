#include "standins/agent/nvma.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "standins/agent/agent_socket.h"
#include "standins/agent/bytes.h"
#include "standins/agent/clock_wait.h"
#include "standins/agent/frame.h"
#include "standins/agent/policy_var.h"

using nvma_wire::Frame;
using nvma_wire::FrameKind;

namespace {
// Messages delivered to a module wait here for its pump; beyond this the
// module is too slow and the agent answers senders with "queue full" before
// it comes to this (its own bound is lower).
constexpr size_t kInboxLimit = 4096;
// Time-out of the agent's answers to registration and posting.
constexpr uint32_t kControlTimeoutMs = 15000;
}  // namespace

struct NvmaMessage {
  uint32_t id = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> response;
  bool hasResponse = false;
  // Set for messages delivered by the pump.
  bool delivered = false;
  bool posted = false;
  std::string source;
};

struct NvmaPump {
  NvmaModule* module = nullptr;
  bool stop = false;
  bool running = false;
};

struct NvmaModule {
  int fd = -1;
  std::string oid;
  std::thread reader;
  std::mutex writeLock;

  std::mutex lock;  // guards all below
  std::condition_variable cv;
  bool connected = true;
  uint32_t nextSeq = 1;
  struct Pending {
    bool done = false;
    uint32_t status = 0;
    std::vector<uint8_t> data;
  };
  std::map<uint32_t, Pending> pending;
  std::deque<Frame> inbox;
  std::unique_ptr<NvmaPump> pump;

  bool Write(const Frame& f) {
    auto bytes = nvma_wire::EncodeFrame(f);
    std::lock_guard<std::mutex> g(writeLock);
    return nvma_wire::WriteAll(fd, bytes);
  }

  void ReaderLoop() {
    nvma_wire::FrameSplitter splitter;
    std::vector<uint8_t> buf(64 * 1024), body;
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      splitter.Feed(buf.data(), static_cast<size_t>(n));
      bool bad = false;
      while (splitter.Next(body)) {
        Frame f;
        if (!nvma_wire::ParseFrameBody(body.data(), body.size(), f)) {
          bad = true;
          break;
        }
        std::lock_guard<std::mutex> g(lock);
        if (f.kind == FrameKind::Reply) {
          auto it = pending.find(f.seq);
          if (it != pending.end()) {
            it->second.done = true;
            it->second.status = f.status;
            it->second.data = std::move(f.data);
          }
        } else if (f.kind == FrameKind::Deliver) {
          if (inbox.size() < kInboxLimit) {
            inbox.push_back(std::move(f));
          } else if (f.flags & nvma_wire::kDeliverSync) {
            Frame r;
            r.kind = FrameKind::Respond;
            r.seq = f.seq;
            r.status = NVMA_E_QUEUE_FULL;
            Write(r);
          }
        }
        cv.notify_all();
      }
      if (bad || splitter.Bad()) break;
    }
    std::lock_guard<std::mutex> g(lock);
    connected = false;
    cv.notify_all();
  }

  // Sends a request frame and waits for the agent's reply.
  uint32_t Request(Frame f, uint32_t timeoutMs, std::vector<uint8_t>* reply) {
    uint32_t seq;
    {
      std::lock_guard<std::mutex> g(lock);
      if (!connected) return NVMA_E_TRANSPORT;
      seq = nextSeq++;
      if (nextSeq == 0) nextSeq = 1;
      pending[seq];
    }
    f.seq = seq;
    if (!Write(f)) {
      std::lock_guard<std::mutex> g(lock);
      pending.erase(seq);
      return NVMA_E_TRANSPORT;
    }
    std::unique_lock<std::mutex> g(lock);
    bool done = nvma_clock::WaitFor(cv, g, timeoutMs, [&] { return pending[seq].done || !connected; });
    auto it = pending.find(seq);
    uint32_t status;
    if (it->second.done) {
      status = it->second.status;
      if (reply) *reply = std::move(it->second.data);
    } else {
      status = done ? NVMA_E_TRANSPORT : NVMA_E_TIMEOUT;
    }
    pending.erase(it);
    return status;
  }
};

namespace {
std::atomic<int> g_initCount{0};

NVMASTATUS DestinationText(ZbPolicyVar dest, std::string& out) {
  if (!dest || !dest->hasOid || dest->oid.wildcard) return NVMA_E_INVALID_PARAMETER;
  out = nvpolicy::FormatOid(dest->oid);
  return NVMA_OK;
}

NVMASTATUS CopyData(const std::vector<uint8_t>& d, void* buffer, uint32_t size) {
  if (d.size() > size) return NVMA_E_BUFFER_TOO_SMALL;
  if (!d.empty()) {
    if (!buffer) return NVMA_E_INVALID_PARAMETER;
    std::memcpy(buffer, d.data(), d.size());
  }
  return NVMA_OK;
}
}  // namespace

NVMASTATUS NVMAInitialize(uint16_t apiVersion, uint32_t /*flags*/) {
  if (apiVersion != NVMA_API_VERSION) return NVMA_E_INCOMPATIBLE_VERSION;
  g_initCount.fetch_add(1);
  return NVMA_OK;
}

NVMASTATUS NVMAUninitialize() {
  int n = g_initCount.load();
  while (n > 0 && !g_initCount.compare_exchange_weak(n, n - 1)) {
  }
  return NVMA_OK;
}

NVMASTATUS NVMADelayLoadInitialize() { return NVMA_OK; }

NVMASTATUS NVMARegisterModule(HNVMAMODULE* module, ZbPolicyVar oid) {
  if (!module) return NVMA_E_INVALID_PARAMETER;
  *module = nullptr;
  std::string text;
  if (DestinationText(oid, text) != NVMA_OK) return NVMA_E_INVALID_PARAMETER;
  int fd = nvma_wire::ConnectAgent();
  if (fd < 0) return NVMA_E_NOT_CONNECTED;
  auto* m = new (std::nothrow) NvmaModule();
  if (!m) {
    ::close(fd);
    return NVMA_E_OUT_OF_MEMORY;
  }
  m->fd = fd;
  m->oid = text;
  m->reader = std::thread([m] { m->ReaderLoop(); });
  Frame f;
  f.kind = FrameKind::Register;
  f.oid = text;
  NVMASTATUS st = m->Request(f, kControlTimeoutMs, nullptr);
  if (NvmaFailed(st)) {
    ::shutdown(fd, SHUT_RDWR);
    m->reader.join();
    ::close(fd);
    delete m;
    return st;
  }
  *module = m;
  return NVMA_OK;
}

NVMASTATUS NVMAUnregisterModule(HNVMAMODULE m) {
  if (!m) return NVMA_E_INVALID_PARAMETER;
  Frame f;
  f.kind = FrameKind::Unregister;
  NVMASTATUS st = m->Request(f, kControlTimeoutMs, nullptr);
  ::shutdown(m->fd, SHUT_RDWR);
  m->reader.join();
  {
    // A pump still running on another thread sees the lost connection and
    // returns; wait for it before the module goes away.
    std::unique_lock<std::mutex> g(m->lock);
    m->connected = false;
    m->cv.notify_all();
    m->cv.wait(g, [&] { return !m->pump || !m->pump->running; });
  }
  ::close(m->fd);
  delete m;
  return st == NVMA_E_TRANSPORT ? NVMA_OK : st;
}

const char* NVMAGetModuleOid(HNVMAMODULE module) { return module ? module->oid.c_str() : nullptr; }

NVMASTATUS NVMACreateMessage(uint32_t id, HNVMAMSG* msg) {
  if (!msg) return NVMA_E_INVALID_PARAMETER;
  *msg = new (std::nothrow) NvmaMessage();
  if (!*msg) return NVMA_E_OUT_OF_MEMORY;
  (*msg)->id = id;
  return NVMA_OK;
}

NVMASTATUS NVMADeleteMessage(HNVMAMSG msg) {
  if (!msg) return NVMA_E_INVALID_PARAMETER;
  delete msg;
  return NVMA_OK;
}

uint32_t NVMAGetMessageID(HNVMAMSG msg) { return msg ? msg->id : 0; }

NVMASTATUS NVMASetMessageData(HNVMAMSG msg, const void* data, uint32_t size) {
  if (!msg || (!data && size)) return NVMA_E_INVALID_PARAMETER;
  if (size > nvma_wire::kMaxFrameBody - 2048) return NVMA_E_INVALID_PARAMETER;
  msg->data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  return NVMA_OK;
}

NVMASTATUS NVMAGetMessageDataSize(HNVMAMSG msg, uint32_t* size) {
  if (!msg || !size) return NVMA_E_INVALID_PARAMETER;
  *size = static_cast<uint32_t>(msg->data.size());
  return NVMA_OK;
}

NVMASTATUS NVMAGetMessageData(HNVMAMSG msg, void* buffer, uint32_t size) {
  if (!msg) return NVMA_E_INVALID_PARAMETER;
  return CopyData(msg->data, buffer, size);
}

NVMASTATUS NVMAGetMessageDataBuffer(HNVMAMSG msg, const void** data, uint32_t* size) {
  if (!msg || !data || !size) return NVMA_E_INVALID_PARAMETER;
  *data = msg->data.empty() ? nullptr : msg->data.data();
  *size = static_cast<uint32_t>(msg->data.size());
  return NVMA_OK;
}

const char* NVMAGetMessageSource(HNVMAMSG msg) { return msg ? msg->source.c_str() : nullptr; }

NVMASTATUS NVMASetResponseData(HNVMAMSG msg, const void* data, uint32_t size) {
  if (!msg || (!data && size)) return NVMA_E_INVALID_PARAMETER;
  if (msg->posted) return NVMA_E_REPLY_ON_POSTED;
  if (size > nvma_wire::kMaxFrameBody - 2048) return NVMA_E_INVALID_PARAMETER;
  msg->response.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  msg->hasResponse = true;
  return NVMA_OK;
}

NVMASTATUS NVMAGetResponseDataSize(HNVMAMSG msg, uint32_t* size) {
  if (!msg || !size) return NVMA_E_INVALID_PARAMETER;
  *size = static_cast<uint32_t>(msg->response.size());
  return NVMA_OK;
}

NVMASTATUS NVMAGetResponseData(HNVMAMSG msg, void* buffer, uint32_t size) {
  if (!msg) return NVMA_E_INVALID_PARAMETER;
  return CopyData(msg->response, buffer, size);
}

NVMASTATUS NVMAGetResponseDataBuffer(HNVMAMSG msg, const void** data, uint32_t* size) {
  if (!msg || !data || !size) return NVMA_E_INVALID_PARAMETER;
  *data = msg->response.empty() ? nullptr : msg->response.data();
  *size = static_cast<uint32_t>(msg->response.size());
  return NVMA_OK;
}

NVMASTATUS NVMASendMessage(HNVMAMODULE module, ZbPolicyVar destination, HNVMAMSG msg, uint32_t timeoutMs) {
  if (!module) return NVMA_E_SENDER_NOT_REGISTERED;
  if (!msg) return NVMA_E_INVALID_PARAMETER;
  Frame f;
  f.kind = FrameKind::Send;
  if (NVMASTATUS st = DestinationText(destination, f.oid); st != NVMA_OK) return st;
  f.msgId = msg->id;
  f.timeoutMs = timeoutMs;
  f.data = msg->data;
  std::vector<uint8_t> reply;
  NVMASTATUS st = module->Request(std::move(f), timeoutMs, &reply);
  msg->response = std::move(reply);
  msg->hasResponse = !msg->response.empty();
  return st;
}

NVMASTATUS NVMAPostMessage(HNVMAMODULE module, ZbPolicyVar destination, HNVMAMSG msg) {
  if (!module) return NVMA_E_SENDER_NOT_REGISTERED;
  if (!msg) return NVMA_E_INVALID_PARAMETER;
  Frame f;
  f.kind = FrameKind::Post;
  if (NVMASTATUS st = DestinationText(destination, f.oid); st != NVMA_OK) return st;
  f.msgId = msg->id;
  f.data = msg->data;
  return module->Request(std::move(f), kControlTimeoutMs, nullptr);
}

NVMASTATUS NVMAInitMessagePump(HNVMAMODULE module, HNVMAPUMP* pump) {
  if (!module || !pump) return NVMA_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(module->lock);
  if (!module->pump) {
    module->pump = std::make_unique<NvmaPump>();
    module->pump->module = module;
  }
  module->pump->stop = false;
  *pump = module->pump.get();
  return NVMA_OK;
}

NVMASTATUS NVMARunMessagePump(HNVMAPUMP pump, NVMA_MSG_CALLBACK callback, void* context) {
  if (!pump || !callback) return NVMA_E_INVALID_PARAMETER;
  NvmaModule* m = pump->module;
  std::unique_lock<std::mutex> g(m->lock);
  if (pump->running) return NVMA_E_INVALID_PARAMETER;
  pump->running = true;
  NVMASTATUS result = NVMA_OK;
  for (;;) {
    m->cv.wait(g, [&] { return pump->stop || !m->inbox.empty() || !m->connected; });
    if (!m->connected && m->inbox.empty()) {
      result = NVMA_E_TRANSPORT;
      break;
    }
    if (pump->stop) break;
    Frame f = std::move(m->inbox.front());
    m->inbox.pop_front();
    g.unlock();
    NvmaMessage msg;
    msg.id = f.msgId;
    msg.data = std::move(f.data);
    msg.delivered = true;
    msg.posted = (f.flags & nvma_wire::kDeliverSync) == 0;
    msg.source = std::move(f.oid);
    NVMASTATUS status = callback(&msg, context);
    Frame r;
    r.kind = FrameKind::Respond;
    r.seq = f.seq;
    r.status = status;
    if (!msg.posted) r.data = std::move(msg.response);
    m->Write(r);
    g.lock();
  }
  pump->running = false;
  m->cv.notify_all();
  return result;
}

NVMASTATUS NVMAStopMessagePump(HNVMAPUMP pump) {
  if (!pump) return NVMA_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(pump->module->lock);
  pump->stop = true;
  pump->module->cv.notify_all();
  return NVMA_OK;
}

const char* NVMAStatusText(NVMASTATUS status) {
  switch (status) {
    case NVMA_OK: return "No error";
    case NVMA_E_UNKNOWN: return "Unknown error";
    case NVMA_E_ACCESS_DENIED: return "Access denied";
    case NVMA_E_INVALID_PARAMETER: return "Invalid parameter";
    case NVMA_E_OUT_OF_MEMORY: return "Out of memory";
    case NVMA_E_INCOMPATIBLE_VERSION: return "Incompatible API version";
    case NVMA_E_SERVER_NOT_RESPONDING: return "Server not responding";
    case NVMA_E_TRANSPORT: return "Transport error";
    case NVMA_E_NOT_CONNECTED: return "Connection not established";
    case NVMA_E_ALREADY_REGISTERED: return "Already registered";
    case NVMA_E_SENDER_NOT_REGISTERED: return "Sender not registered";
    case NVMA_E_RECIPIENT_NOT_REGISTERED: return "Recipient not registered";
    case NVMA_E_TIMEOUT: return "Timeout occurred";
    case NVMA_E_REPLY_ON_POSTED: return "Reply on posted message";
    case NVMA_E_BUFFER_TOO_SMALL: return "Buffer too small";
    case NVMA_E_UNHANDLED: return "Unhandled message";
    case NVMA_E_QUEUE_FULL: return "Message queue is full";
    default: return "Unknown error";
  }
}
