// The SDK's exported calls over a table of integer handles.
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/paths.h"
#include "standins/antispam/answer.h"
#include "standins/antispam/connection_string.h"
#include "standins/antispam/csdk.h"
#include "standins/antispam/http_transport.h"
#include "standins/antispam/lru_cache.h"
#include "standins/antispam/protocol.h"

namespace velmoran::antispam {
namespace {

constexpr const char* kVersion = "asapsdk 1.0.0";
// Live handles of all kinds together; creation fails beyond it.
constexpr size_t kMaxHandles = 1000000;
constexpr size_t kReadChunk = 64 * 1024;

using Digest = std::string;  // raw SHA-256

struct Verdict {
  int messageClass = 0;
  int virusThreatLevel = 0;
  std::string refId;
};

struct Main {
  ConnectionSettings settings;
  LruCache<Digest, Verdict> classCache;
  LruCache<Digest, int> vodCache;
  std::mutex mutex;  // guards the fields below
  int lastStatus = CSDK_COMM_UNKNOWN;
  std::string lastDescription = "The service has not been asked yet";
  int services = -1;
  size_t currentHost = 0;  // index into settings.serverHosts()

  explicit Main(ConnectionSettings s)
      : settings(std::move(s)), classCache(settings.classCacheMaxEntries), vodCache(settings.vodCacheMaxEntries) {}
};

struct Recipients {
  std::mutex mutex;
  std::vector<std::string> list;
};

struct Envelope {
  std::mutex mutex;
  std::string senderIp;
  std::string mailFrom;
  std::shared_ptr<Recipients> recipients = std::make_shared<Recipients>();
};

struct Stream {
  std::mutex mutex;
  intptr_t context = 0;
  CSDKReadCallback read = nullptr;
  CSDKSeekCallback seek = nullptr;
  CSDKGetSizeCallback size = nullptr;
};

struct Message {
  std::mutex mutex;
  std::shared_ptr<Envelope> envelope = std::make_shared<Envelope>();
  std::shared_ptr<Stream> stream;
};

using Object = std::variant<std::shared_ptr<Main>, std::shared_ptr<Message>, std::shared_ptr<Envelope>,
                            std::shared_ptr<Recipients>, std::shared_ptr<Stream>, std::shared_ptr<Verdict>,
                            std::shared_ptr<std::string>>;

class HandleTable {
 public:
  int Add(Object o) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_objects.size() >= kMaxHandles) return 0;
    for (;;) {
      int h = m_next++;
      if (m_next <= 0) m_next = 1;
      if (h > 0 && m_objects.emplace(h, std::move(o)).second) return h;
    }
  }
  template <typename T>
  std::shared_ptr<T> Get(int h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_objects.find(h);
    if (it == m_objects.end()) return nullptr;
    auto* p = std::get_if<std::shared_ptr<T>>(&it->second);
    return p ? *p : nullptr;
  }
  template <typename T>
  bool Remove(int h) {
    std::shared_ptr<T> keep;  // released outside the lock
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_objects.find(h);
    if (it == m_objects.end() || !std::holds_alternative<std::shared_ptr<T>>(it->second)) return false;
    keep = std::get<std::shared_ptr<T>>(it->second);
    m_objects.erase(it);
    return true;
  }

 private:
  std::mutex m_mutex;
  std::unordered_map<int, Object> m_objects;
  int m_next = 1;
};

// Lives as long as the library: a program that unloads the SDK (dlclose)
// releases what its handles still held.
HandleTable& Handles() {
  static HandleTable table;
  return table;
}

struct LastError {
  int type = CSDK_ERROR_NONE;
  int code = 0;
  std::string description;
};
thread_local LastError t_error;
// The calling thread's transport while attached (CSDKThread_Attach).
thread_local std::unique_ptr<Transport> t_transport;
thread_local int t_attached = 0;

int Fail(int type, int code, std::string description) {
  t_error = {type, code, std::move(description)};
  return 0;
}

int BadHandle(const char* what) { return Fail(CSDK_ERROR_ARGUMENT, 0, std::string("invalid ") + what + " handle"); }

template <typename T>
int Create(std::shared_ptr<T> object) {
  int h = Handles().Add(std::move(object));
  return h ? h : Fail(CSDK_ERROR_STATE, 0, "too many open handles");
}

int NewString(std::string text) { return Create(std::make_shared<std::string>(std::move(text))); }

// An envelope address: printable text without blanks, at most
// kMaxAddressLength characters. It travels in a request header.
bool ValidAddress(const char* a) {
  if (!a) return false;
  size_t n = std::strlen(a);
  if (n == 0 || n > kMaxAddressLength) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(a[i]);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

void SetStatus(Main& m, int status, std::string description) {
  std::lock_guard<std::mutex> lock(m.mutex);
  m.lastStatus = status;
  m.lastDescription = std::move(description);
  if (status != CSDK_COMM_CONNECTED) m.services = -1;
}

std::string Where(const ConnectionSettings& s, const std::string& host) {
  if (host == kLocalServiceAddress) return "the socket " + (plat::MachineRoot() / kLocalServiceSocket).string();
  std::string w = host + ":" + std::to_string(s.port);
  if (s.proxyAccess) w += " through the proxy " + s.proxyServerAddress + ":" + std::to_string(s.proxyPort);
  return w;
}

// Sends one request to the cache hosts in turn, starting with the one that
// answered last, until one answers. Records the communication status.
HttpResult Ask(Main& m, const std::function<HttpResult(const std::string& host)>& send, std::string* where) {
  const std::vector<std::string> hosts = m.settings.serverHosts();
  size_t first;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    first = m.currentHost % hosts.size();
  }
  HttpResult r;
  for (size_t k = 0; k < hosts.size(); ++k) {
    size_t index = (first + k) % hosts.size();
    *where = Where(m.settings, hosts[index]);
    r = send(hosts[index]);
    if (r.transferred) {
      std::lock_guard<std::mutex> lock(m.mutex);
      m.currentHost = index;
      return r;
    }
  }
  SetStatus(m, CSDK_COMM_UNREACHABLE, "Cannot reach the classification service at " + *where + ": " + r.error);
  return r;
}

int QueryStatus(Main& m) {
  Transport transport;
  std::string where;
  HttpResult r =
      Ask(m, [&](const std::string& host) { return transport.Get(m.settings, host, kPingPath); }, &where);
  if (!r.transferred) return CSDK_COMM_UNREACHABLE;
  StatusAnswer a;
  if (r.status != 200) {
    SetStatus(m, CSDK_COMM_REFUSED,
              "The classification service at " + where + " answered with HTTP status " + std::to_string(r.status));
    return CSDK_COMM_REFUSED;
  }
  if (!ParseStatusAnswer(r.body, a)) {
    SetStatus(m, CSDK_COMM_BAD_ANSWER, "The status answer of " + where + " cannot be read");
    return CSDK_COMM_BAD_ANSWER;
  }
  if (!m.settings.antiSpamEnabled) a.services &= ~CSDK_SERVICE_ANTISPAM;
  std::lock_guard<std::mutex> lock(m.mutex);
  m.lastStatus = CSDK_COMM_CONNECTED;
  m.lastDescription = "Connected to " + where + (a.version.empty() ? "" : " (" + a.version + ")");
  m.services = a.services;
  return CSDK_COMM_CONNECTED;
}

// Reads the whole stream once for its digest; false when a callback fails.
bool DigestStream(Stream& s, int64_t size, Digest& out) {
  if (!s.seek(s.context, 0)) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return false;
  }
  std::vector<char> buf(kReadChunk);
  int64_t left = size;
  bool ok = true;
  while (left > 0) {
    uint32_t want = static_cast<uint32_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    uint32_t got = 0;
    if (!s.read(s.context, buf.data(), want, &got) || got == 0 || got > want) {
      ok = false;
      break;
    }
    EVP_DigestUpdate(ctx, buf.data(), got);
    left -= got;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (ok) out.assign(reinterpret_cast<char*>(md), len);
  return ok;
}

Digest DigestOf(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return Digest(reinterpret_cast<char*>(md), len);
}

int Classify(Main& m, Message& msg, bool queryOnly) {
  std::shared_ptr<Stream> stream;
  std::shared_ptr<Envelope> env;
  {
    std::lock_guard<std::mutex> lock(msg.mutex);
    stream = msg.stream;
    env = msg.envelope;
  }
  if (!stream) return Fail(CSDK_ERROR_ARGUMENT, 0, "the message has no stream");
  Stream s;
  {
    std::lock_guard<std::mutex> lock(stream->mutex);
    s.context = stream->context;
    s.read = stream->read;
    s.seek = stream->seek;
    s.size = stream->size;
  }
  if (!s.read || !s.seek || !s.size) return Fail(CSDK_ERROR_STREAM, 0, "the stream lacks a callback");
  const int64_t size = s.size(s.context);
  if (size < 0) return Fail(CSDK_ERROR_STREAM, 0, "the size of the message cannot be read");
  if (static_cast<uint64_t>(size) > kMaxMessageBytes) {
    return Fail(CSDK_ERROR_STREAM, 0, "the message exceeds " + std::to_string(kMaxMessageBytes) + " bytes");
  }
  std::string senderIp, mailFrom;
  std::vector<std::string> rcpts;
  {
    std::lock_guard<std::mutex> lock(env->mutex);
    senderIp = env->senderIp;
    mailFrom = env->mailFrom;
    std::lock_guard<std::mutex> rlock(env->recipients->mutex);
    rcpts = env->recipients->list;
  }

  Digest content;
  if (!DigestStream(s, size, content)) return Fail(CSDK_ERROR_STREAM, 0, "the message cannot be read");
  const bool antiSpam = m.settings.antiSpamEnabled;
  std::string envelopeKey = content + '\0' + senderIp + '\0' + mailFrom;
  for (const std::string& r : rcpts) envelopeKey += '\0' + r;
  const Digest classKey = DigestOf(envelopeKey);
  if (antiSpam) {
    if (auto v = m.classCache.Get(classKey)) return Create(std::make_shared<Verdict>(*v));
  } else if (auto vtl = m.vodCache.Get(content)) {
    return Create(std::make_shared<Verdict>(Verdict{CSDK_CLASS_NONE, *vtl, {}}));
  }

  std::vector<std::string> headers;
  if (!senderIp.empty()) headers.push_back(std::string(kHeaderIp) + ": " + senderIp);
  if (!mailFrom.empty()) headers.push_back(std::string(kHeaderFrom) + ": " + mailFrom);
  for (const std::string& r : rcpts) headers.push_back(std::string(kHeaderRcpt) + ": " + r);
  headers.push_back(std::string(kHeaderQueryOnly) + ": " + (queryOnly ? "1" : "0"));
  headers.push_back(std::string(kHeaderServices) + ": " + (antiSpam ? "antispam,vod" : "vod"));

  bool readFailed = false;
  BodyReader reader = [&](char* buf, size_t want) -> int64_t {
    uint32_t got = 0;
    if (!s.read(s.context, buf, static_cast<uint32_t>(std::min<size_t>(want, kReadChunk)), &got)) {
      readFailed = true;
      return -1;
    }
    return got;
  };
  BodyRewind rewind = [&] { return s.seek(s.context, 0) != 0; };
  if (!rewind()) return Fail(CSDK_ERROR_STREAM, 0, "the message cannot be read");
  Transport& t = *t_transport;
  std::string where;
  HttpResult r = Ask(
      m,
      [&](const std::string& host) {
        if (!rewind()) return HttpResult{false, 0, {}, "the message cannot be read"};
        return t.Post(m.settings, host, m.settings.uri, headers, static_cast<uint64_t>(size), reader, rewind);
      },
      &where);
  if (readFailed) return Fail(CSDK_ERROR_STREAM, 0, "the message cannot be read");
  if (!r.transferred) {
    return Fail(CSDK_ERROR_COMM, CSDK_COMM_UNREACHABLE,
                "Cannot reach the classification service at " + where + ": " + r.error);
  }
  if (r.status != 200) {
    std::string text =
        "The classification service at " + where + " answered with HTTP status " + std::to_string(r.status);
    SetStatus(m, CSDK_COMM_REFUSED, text);
    return Fail(CSDK_ERROR_SERVICE, static_cast<int>(r.status), text);
  }
  ClassifyAnswer a;
  std::string error;
  if (!ParseClassifyAnswer(r.body, a, error)) {
    SetStatus(m, CSDK_COMM_BAD_ANSWER, "The answer of " + where + " cannot be read: " + error);
    return Fail(CSDK_ERROR_COMM, CSDK_COMM_BAD_ANSWER, error);
  }
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.lastStatus != CSDK_COMM_CONNECTED) {
      m.lastStatus = CSDK_COMM_CONNECTED;
      m.lastDescription = "Connected to " + where;
    }
  }
  if (!antiSpam) a.messageClass = CSDK_CLASS_NONE;
  Verdict v{a.messageClass, a.virusThreatLevel, a.refId};
  if (antiSpam) m.classCache.Put(classKey, v);
  m.vodCache.Put(content, a.virusThreatLevel);
  return Create(std::make_shared<Verdict>(std::move(v)));
}

template <typename T>
int Close(int h, const char* what) {
  return Handles().Remove<T>(h) ? 1 : BadHandle(what);
}

}  // namespace
}  // namespace velmoran::antispam

using namespace velmoran::antispam;

extern "C" {

int CSDKMain_Create(const char* connectionString) {
  ConnectionSettings s;
  std::string error;
  if (!ParseConnectionString(connectionString ? connectionString : "", s, error)) {
    return Fail(CSDK_ERROR_SETTINGS, 0, error);
  }
  InitTransport();
  return Create(std::make_shared<Main>(std::move(s)));
}

int CSDKMain_Close(int main) { return Close<Main>(main, "main"); }

int CSDKMain_GetCommStatus(int main) {
  auto m = Handles().Get<Main>(main);
  if (!m) return BadHandle("main");
  return QueryStatus(*m);
}

int CSDKMain_GetLastCommStatus(int main) {
  auto m = Handles().Get<Main>(main);
  if (!m) return BadHandle("main");
  std::lock_guard<std::mutex> lock(m->mutex);
  return m->lastStatus;
}

int CSDKMain_GetLastCommStatusWithDesc(int main, int* status) {
  auto m = Handles().Get<Main>(main);
  if (!m) return BadHandle("main");
  std::string text;
  {
    std::lock_guard<std::mutex> lock(m->mutex);
    if (status) *status = m->lastStatus;
    text = m->lastDescription;
  }
  return NewString(std::move(text));
}

int CSDKMain_GetServices(int main) {
  auto m = Handles().Get<Main>(main);
  if (!m) return -1;
  std::lock_guard<std::mutex> lock(m->mutex);
  return m->lastStatus == CSDK_COMM_CONNECTED ? m->services : -1;
}

int CSDKMain_GetVersion(int main) {
  if (!Handles().Get<Main>(main)) return BadHandle("main");
  return NewString(kVersion);
}

int CSDKMain_Authenticate(int main) {
  auto m = Handles().Get<Main>(main);
  if (!m) {
    BadHandle("main");
    return CSDK_COMM_UNKNOWN;
  }
  int status = QueryStatus(*m);
  if (status == CSDK_COMM_CONNECTED) return 0;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(m->mutex);
    text = m->lastDescription;
  }
  Fail(CSDK_ERROR_COMM, status, text);
  return status;
}

int CSDKMain_CreateMessage(int main) {
  if (!Handles().Get<Main>(main)) return BadHandle("main");
  return Create(std::make_shared<Message>());
}

int CSDKMain_ClassifyMessage(int main, int message, int queryOnly) {
  auto m = Handles().Get<Main>(main);
  if (!m) return BadHandle("main");
  auto msg = Handles().Get<Message>(message);
  if (!msg) return BadHandle("message");
  if (t_attached == 0 || !t_transport) return Fail(CSDK_ERROR_STATE, 0, "the thread is not attached");
  return Classify(*m, *msg, queryOnly != 0);
}

int CSDKThread_Attach(void) {
  if (t_attached++ == 0) t_transport = std::make_unique<Transport>();
  return 1;
}

int CSDKThread_Detach(void) {
  if (t_attached == 0) return Fail(CSDK_ERROR_STATE, 0, "the thread is not attached");
  if (--t_attached == 0) t_transport.reset();
  return 1;
}

int CSDKMessage_GetEnvelope(int message) {
  auto msg = Handles().Get<Message>(message);
  if (!msg) return BadHandle("message");
  std::lock_guard<std::mutex> lock(msg->mutex);
  return Create(msg->envelope);
}

int CSDKMessage_SetStream(int message, int stream) {
  auto msg = Handles().Get<Message>(message);
  if (!msg) return BadHandle("message");
  auto s = Handles().Get<Stream>(stream);
  if (!s) return BadHandle("stream");
  std::lock_guard<std::mutex> lock(msg->mutex);
  msg->stream = std::move(s);
  return 1;
}

int CSDKMessage_Close(int message) { return Close<Message>(message, "message"); }

int CSDKEnvelope_SetSenderIP(int envelope, const char* address) {
  auto env = Handles().Get<Envelope>(envelope);
  if (!env) return BadHandle("envelope");
  in_addr a{};
  if (!address || inet_pton(AF_INET, address, &a) != 1) {
    return Fail(CSDK_ERROR_ARGUMENT, 0, "the sender's IP address is not a dotted IPv4 address");
  }
  std::lock_guard<std::mutex> lock(env->mutex);
  env->senderIp = address;
  return 1;
}

int CSDKEnvelope_SetMailfrom(int envelope, const char* address) {
  auto env = Handles().Get<Envelope>(envelope);
  if (!env) return BadHandle("envelope");
  if (!ValidAddress(address)) {
    return Fail(CSDK_ERROR_ARGUMENT, 0,
                "the mail-from address is empty, longer than " + std::to_string(kMaxAddressLength) +
                    " characters or holds blanks or control characters");
  }
  std::lock_guard<std::mutex> lock(env->mutex);
  env->mailFrom = address;
  return 1;
}

int CSDKEnvelope_GetRecipients(int envelope) {
  auto env = Handles().Get<Envelope>(envelope);
  if (!env) return BadHandle("envelope");
  std::lock_guard<std::mutex> lock(env->mutex);
  return Create(env->recipients);
}

int CSDKEnvelope_Close(int envelope) { return Close<Envelope>(envelope, "envelope"); }

int CSDKRecipients_Add(int recipients, const char* address) {
  auto list = Handles().Get<Recipients>(recipients);
  if (!list) return BadHandle("recipients");
  if (!ValidAddress(address)) {
    return Fail(CSDK_ERROR_ARGUMENT, 0,
                "a recipient address is empty, longer than " + std::to_string(kMaxAddressLength) +
                    " characters or holds blanks or control characters");
  }
  std::lock_guard<std::mutex> lock(list->mutex);
  if (list->list.size() >= kMaxRecipients) {
    return Fail(CSDK_ERROR_STATE, 0, "more than " + std::to_string(kMaxRecipients) + " recipients");
  }
  list->list.emplace_back(address);
  return 1;
}

int CSDKRecipients_Close(int recipients) { return Close<Recipients>(recipients, "recipients"); }

int CSDKStream_Create(void) { return Create(std::make_shared<Stream>()); }

int CSDKStream_SetContext(int stream, intptr_t context) {
  auto s = Handles().Get<Stream>(stream);
  if (!s) return BadHandle("stream");
  std::lock_guard<std::mutex> lock(s->mutex);
  s->context = context;
  return 1;
}

int CSDKStream_SetReadCallback(int stream, CSDKReadCallback callback) {
  auto s = Handles().Get<Stream>(stream);
  if (!s) return BadHandle("stream");
  std::lock_guard<std::mutex> lock(s->mutex);
  s->read = callback;
  return 1;
}

int CSDKStream_SetSeekCallback(int stream, CSDKSeekCallback callback) {
  auto s = Handles().Get<Stream>(stream);
  if (!s) return BadHandle("stream");
  std::lock_guard<std::mutex> lock(s->mutex);
  s->seek = callback;
  return 1;
}

int CSDKStream_SetGetSizeCallback(int stream, CSDKGetSizeCallback callback) {
  auto s = Handles().Get<Stream>(stream);
  if (!s) return BadHandle("stream");
  std::lock_guard<std::mutex> lock(s->mutex);
  s->size = callback;
  return 1;
}

int CSDKStream_Close(int stream) { return Close<Stream>(stream, "stream"); }

int CSDKClass_GetClass(int result) {
  auto v = Handles().Get<Verdict>(result);
  if (!v) {
    BadHandle("class result");
    return -1;
  }
  return v->messageClass;
}

int CSDKClass_GetVirusThreatLevel(int result) {
  auto v = Handles().Get<Verdict>(result);
  if (!v) {
    BadHandle("class result");
    return -1;
  }
  return v->virusThreatLevel;
}

int CSDKClass_GetRefId(int result) {
  auto v = Handles().Get<Verdict>(result);
  if (!v) return BadHandle("class result");
  return NewString(v->refId);
}

int CSDKClass_Close(int result) { return Close<Verdict>(result, "class result"); }

int CSDKException_GetType(void) { return t_error.type; }

int CSDKException_GetErrorCode(void) { return t_error.code; }

int CSDKException_GetErrorDescription(void) {
  std::string text = t_error.description;
  return NewString(std::move(text));
}

const char* csdkstring_getstring(int string) {
  auto s = Handles().Get<std::string>(string);
  // The table's reference keeps the text alive until csdkstring_close.
  return s ? s->c_str() : "";
}

int csdkstring_close(int string) { return Close<std::string>(string, "string"); }

}  // extern "C"
