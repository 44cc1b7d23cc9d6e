#include "standins/antispam/http_transport.h"

#include <curl/curl.h>

#include <filesystem>
#include <mutex>

#include "platform/local_socket.h"
#include "platform/paths.h"
#include "standins/antispam/protocol.h"

namespace velmoran::antispam {
namespace {

struct Exchange {
  HttpResult* result = nullptr;
  bool tooLarge = false;
  const BodyReader* read = nullptr;
  const BodyRewind* rewind = nullptr;
  bool readFailed = false;
};

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (x->result->body.size() + n > kMaxAnswerBytes) {
    x->tooLarge = true;
    return 0;  // ends the transfer
  }
  x->result->body.append(data, n);
  return n;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  int64_t n = (*x->read)(buffer, size * count);
  if (n < 0) {
    x->readFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(n);
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(user);
  if (offset != 0 || origin != SEEK_SET || !(*x->rewind)()) return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

long ProxyAuthBits(ProxyAuth a) {
  switch (a) {
    case ProxyAuth::NoAuth:
      return CURLAUTH_NONE;
    case ProxyAuth::Basic:
      return CURLAUTH_BASIC;
    case ProxyAuth::Digest:
      return CURLAUTH_DIGEST;
    case ProxyAuth::Ntlm:
      return CURLAUTH_NTLM;
    case ProxyAuth::Negotiate:
      return CURLAUTH_NEGOTIATE;
  }
  return CURLAUTH_NONE;
}

// The local service's socket only through a trusted folder, and the request
// only once the server is seen to run under a trusted account.
curl_socket_t OpenLocal(void* target, curlsocktype, curl_sockaddr*) {
  auto* t = static_cast<LocalTarget*>(target);
  t->fd = plat::LocalClientSocket(t->socket);
  return t->fd < 0 ? CURL_SOCKET_BAD : t->fd;
}

int CheckLocalPeer(void* target, char*, char*, int, int) {
  return plat::PeerTrusted(static_cast<LocalTarget*>(target)->fd) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace

void InitTransport() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transport::Transport() : m_curl(curl_easy_init()) {}

Transport::~Transport() {
  if (m_curl) curl_easy_cleanup(static_cast<CURL*>(m_curl));
}

HttpResult Transport::Get(const ConnectionSettings& s, const std::string& host, const std::string& path) {
  CURL* c = static_cast<CURL*>(m_curl);
  if (!c) return {false, 0, {}, "cannot set up an HTTP request"};
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  return Perform(s, host, path);
}

HttpResult Transport::Post(const ConnectionSettings& s, const std::string& host, const std::string& path,
                           const std::vector<std::string>& headers, uint64_t size, const BodyReader& read,
                           const BodyRewind& rewind) {
  CURL* c = static_cast<CURL*>(m_curl);
  if (!c) return {false, 0, {}, "cannot set up an HTTP request"};
  curl_easy_reset(c);
  HttpResult result;
  Exchange x;
  x.result = &result;
  x.read = &read;
  x.rewind = &rewind;
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Content-Type: message/rfc822");
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &x);
  curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, OnSeek);
  curl_easy_setopt(c, CURLOPT_SEEKDATA, &x);
  result = Perform(s, host, path);
  curl_slist_free_all(list);
  if (x.readFailed) {
    result.transferred = false;
    result.error = "the message could not be read";
  }
  return result;
}

HttpResult Transport::Perform(const ConnectionSettings& s, const std::string& host, const std::string& path) {
  CURL* c = static_cast<CURL*>(m_curl);
  HttpResult result;
  Exchange x;
  x.result = &result;
  const bool local = host == kLocalServiceAddress;
  const std::string url = local ? "http://localhost" + path : "http://" + host + ":" + std::to_string(s.port) + path;
  char errorText[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (local) {
    m_local.socket = plat::MachineRoot() / kLocalServiceSocket;
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, m_local.socket.c_str());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenLocal);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &m_local);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, CheckLocalPeer);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &m_local);
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(kRequestTimeoutMs));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "asapsdk/1.0");
  // Only the connection settings name a proxy; the environment's is ignored.
  std::string proxy;
  if (s.proxyAccess) proxy = "http://" + s.proxyServerAddress + ":" + std::to_string(s.proxyPort);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  const std::string user = s.proxyUser();
  if (s.proxyAccess && s.proxyAuth != ProxyAuth::NoAuth) {
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, ProxyAuthBits(s.proxyAuth));
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, s.proxyPassword.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  // The handle keeps no pointer to these locals past this call.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, "");
  if (rc == CURLE_OK) {
    result.transferred = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  } else if (x.tooLarge) {
    result.error = "the answer exceeds " + std::to_string(kMaxAnswerBytes) + " bytes";
  } else {
    result.error = errorText[0] ? errorText : curl_easy_strerror(rc);
  }
  return result;
}

}  // namespace velmoran::antispam
