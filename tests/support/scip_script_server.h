#pragma once
// A scan server for tests of the scan client, answering from a script: it
// speaks SCIP with the scan server's own message codec on a free loopback
// port, takes content over data connections or in local mode (spool files
// and shared-memory sections), and answers each request with what the
// script returns for it, including replies a broken server would give. The
// script is asked twice per request: before the content (only a refusal
// counts then) and with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/scan/protocol/scip_io.h"
#include "lib/scan/protocol/scip_messages.h"
#include "lib/scan/protocol/sockets.h"
#include "platform/named/named.h"

namespace velmoran::test {

namespace scip = nvavsd::scip;

struct ScriptedRequest {
  scip::ValidationRequest request;
  std::string content;
  bool local = false;
  uint16_t localKind = 0;
  uint32_t fileMode = 0;  // permission bits of a local-mode file
  std::string localName;  // the file or section named in local mode
};

struct ScriptedReply {
  enum class Trick {
    None,
    Refuse,     // ValidationResponse code 2
    Silent,     // the result never comes
    Garbage,    // a ValidationResult with a result value no server sends
    CutResult,  // half a ValidationResult, then the connection closes
  };
  uint16_t result = scip::SRC_VALID;
  std::string text = "Clean";
  bool returns = false;  // content goes back when the return mode wants it
  std::string returned;
  Trick trick = Trick::None;
};

class ScipScriptServer {
 public:
  using Script = std::function<ScriptedReply(const ScriptedRequest&)>;

  explicit ScipScriptServer(Script script,
                            std::string config = "Server: Test\nVersion: 1 (Windows)\nSupport: virus-check spam-check\n",
                            uint16_t localMode = scip::kLocalNone)
      : m_script(std::move(script)), m_config(std::move(config)), m_localMode(localMode) {
    nvavsd::sockets_init();
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = nvavsd::make_socket_address(htonl(INADDR_LOOPBACK), 0);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(m_listen, 64);
    socklen_t len = sizeof(a);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_acceptor = std::thread([this] { AcceptLoop(); });
  }
  ~ScipScriptServer() { Stop(); }
  ScipScriptServer(const ScipScriptServer&) = delete;
  ScipScriptServer& operator=(const ScipScriptServer&) = delete;

  uint16_t port() const { return m_port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  int requests() const { return m_requests.load(); }
  int contents() const { return m_contents.load(); }
  int drops() const { return m_drops.load(); }
  std::vector<ScriptedRequest> seen() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_seen;
  }
  uint16_t interactionVersion() const { return m_interactionVersion.load(); }

  // Closes the listener and every connection, and joins the threads.
  void Stop() {
    if (m_stopped.exchange(true)) return;
    ::shutdown(m_listen, SHUT_RDWR);
    if (m_acceptor.joinable()) m_acceptor.join();
    ::close(m_listen);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(m_lock);
      for (int fd : m_connections) ::shutdown(fd, SHUT_RDWR);
      threads.swap(m_threads);
    }
    for (auto& t : threads) t.join();
  }

 private:
  static constexpr int kWaitSec = 10;

  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      NoDelay(fd);
      std::lock_guard<std::mutex> g(m_lock);
      if (m_stopped) {
        ::close(fd);
        return;
      }
      m_connections.push_back(fd);
      m_threads.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // A data listener on any free port, as the server makes them (ports held
  // in TIME_WAIT by earlier transactions included).
  static int Listener() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    nvavsd::socket_bind_any_port(s, nvavsd::make_socket_address(htonl(INADDR_LOOPBACK), 0));
    ::listen(s, 1);
    return s;
  }
  static uint16_t PortOf(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // The data connection, or -1 when none came; -2 when a message arrived
  // on the control connection first (a drop): the transaction is given up.
  static int AcceptWithin(int listener, int control = -1) {
    pollfd p[2] = {{listener, POLLIN, 0}, {control, POLLIN, 0}};
    if (::poll(p, control >= 0 ? 2 : 1, kWaitSec * 1000) <= 0) return -1;
    if (control >= 0 && (p[1].revents & POLLIN) && !(p[0].revents & POLLIN)) return -2;
    return NoDelay(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }
  // Replies are written whole, as the server writes them; without this each
  // waits for the client's delayed acknowledgement of the one before.
  static int NoDelay(int fd) {
    int one = 1;
    if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
  }
  static bool Write(int fd, const std::vector<uint8_t>& m) {
    return scip::WriteMessage(fd, m, kWaitSec) == nvavsd::IoStatus::Complete;
  }

  void Serve(int fd) {
    uint16_t version = scip::kInitialVersion;
    uint16_t local = scip::kLocalNone;
    for (;;) {
      scip::Header h;
      std::vector<uint8_t> msg;
      if (scip::ReadMessage(fd, scip::Peer::Client, 3600, h, msg) != scip::ReadStatus::Ok) break;
      if (h.id == static_cast<uint16_t>(scip::MessageId::InteractionRequest)) {
        scip::InteractionRequest r;
        if (scip::Decode(msg, r) != scip::DecodeStatus::Ok) break;
        version = r.version;
        m_interactionVersion = r.version;
        local = r.version >= scip::kVersion103 ? std::min(r.localMode, m_localMode) : scip::kLocalNone;
        scip::InteractionResponse resp;
        resp.version = version;
        resp.clientId = 7;
        resp.configText = m_config;
        resp.localMode = local;
        if (!Write(fd, scip::Encode(resp))) break;
      } else if (h.id == static_cast<uint16_t>(scip::MessageId::ValidationRequest)) {
        scip::ValidationRequest r;
        if (scip::Decode(msg, r) != scip::DecodeStatus::Ok) break;
        ++m_requests;
        if (!Transaction(fd, version, local, r)) break;
      } else if (h.id == static_cast<uint16_t>(scip::MessageId::DropRequest)) {
        ++m_drops;
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard<std::mutex> g(m_lock);
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
      if (*it == fd) {
        m_connections.erase(it);
        break;
      }
    }
    ::close(fd);
  }

  // One transaction; false when the connection is to end.
  bool Transaction(int fd, uint16_t version, uint16_t local, const scip::ValidationRequest& r) {
    scip::ValidationResponse resp;
    resp.version = version;
    resp.clientId = 7;
    resp.transactionId = r.transactionId;
    ScriptedRequest seen{r, {}, local != scip::kLocalNone, 0, 0, {}};
    // A refusal is decided before the content comes.
    if (m_script(seen).trick == ScriptedReply::Trick::Refuse) {
      resp.code = scip::kValidationRefused;
      return Write(fd, scip::Encode(resp));
    }
    int in = -1, out = -1;
    if (local == scip::kLocalNone) {
      in = Listener();
      resp.inputAddress = INADDR_LOOPBACK;
      resp.inputPort = PortOf(in);
      if (r.returnMode != scip::kReturnNever) {
        out = Listener();
        resp.outputAddress = INADDR_LOOPBACK;
        resp.outputPort = PortOf(out);
      }
    }
    bool ok = Write(fd, scip::Encode(resp));
    scip::LocalMessage handed;
    if (ok && local == scip::kLocalNone) {
      int d = AcceptWithin(in, fd);
      if (d < 0) {
        ::close(in);
        if (out >= 0) ::close(out);
        return true;
      }
      char buf[32768];
      ssize_t n;
      while ((n = ::recv(d, buf, sizeof(buf), 0)) > 0) seen.content.append(buf, static_cast<size_t>(n));
      ::close(d);
    } else if (ok) {
      scip::Header h;
      std::vector<uint8_t> msg;
      ok = scip::ReadMessage(fd, scip::Peer::Client, kWaitSec, h, msg) == scip::ReadStatus::Ok &&
           scip::Decode(msg, handed) == scip::DecodeStatus::Ok;
      if (ok) {
        seen.localKind = handed.kind;
        seen.localName = handed.name;
        seen.content = ReadLocal(handed, seen.fileMode);
      }
    }
    if (in >= 0) ::close(in);
    ++m_contents;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_seen.push_back(seen);
    }
    ScriptedReply reply = m_script(seen);
    if (ok) ok = Answer(fd, version, r, reply, out, local != scip::kLocalNone ? &handed : nullptr);
    if (out >= 0) ::close(out);
    return ok;
  }

  bool Answer(int fd, uint16_t version, const scip::ValidationRequest& r, const ScriptedReply& reply, int out,
              scip::LocalMessage* handed) {
    scip::ValidationResult res;
    res.version = version;
    res.clientId = 7;
    res.transactionId = r.transactionId;
    res.result = reply.result;
    res.statusText = reply.text;
    std::vector<uint8_t> bytes = scip::Encode(res);
    switch (reply.trick) {
      case ScriptedReply::Trick::Silent: return true;
      case ScriptedReply::Trick::Garbage: bytes[14] = 0; bytes[15] = 9; return Write(fd, bytes);
      case ScriptedReply::Trick::CutResult:
        bytes.resize(bytes.size() / 2);
        Write(fd, bytes);
        return false;
      default: break;
    }
    if (!Write(fd, bytes)) return false;
    uint16_t wire = reply.result == scip::SRC_REPLACED ? scip::SRC_CURED : reply.result;
    if (!reply.returns || !scip::ReturnModeWantsContent(r.returnMode, wire)) return true;
    if (!handed) {
      int d = AcceptWithin(out);
      if (d < 0) return true;
      size_t done = 0;
      nvavsd::socket_send_exact(d, reply.returned.data(), reply.returned.size(), kWaitSec, done);
      ::shutdown(d, SHUT_WR);
      ::close(d);
      return true;
    }
    WriteLocal(*handed, reply.returned);
    scip::LocalMessage back = *handed;
    back.version = version;
    back.dataSize = static_cast<uint32_t>(reply.returned.size());
    return Write(fd, scip::Encode(back));
  }

  static std::string ReadLocal(const scip::LocalMessage& m, uint32_t& mode) {
    std::string data;
    if (m.kind == scip::kLocalKindSharedMemory) {
      plat::UniqueHandle h(plat::OpenFileMapping(m.name));
      uint64_t size = 0;
      void* view = h ? plat::MapViewOfFile(h.get(), &size) : nullptr;
      if (view) data.assign(static_cast<const char*>(view), std::min<uint64_t>(size, m.dataSize));
      if (view) plat::UnmapViewOfFile(view);
      return data;
    }
    int f = ::open(m.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (f >= 0 && ::fstat(f, &st) == 0) mode = st.st_mode & 07777;
    char buf[32768];
    ssize_t n;
    while (f >= 0 && (n = ::read(f, buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
    if (f >= 0) ::close(f);
    return data;
  }

  static void WriteLocal(const scip::LocalMessage& m, const std::string& data) {
    if (m.kind == scip::kLocalKindSharedMemory) {
      plat::UniqueHandle h(plat::OpenFileMapping(m.name));
      uint64_t size = 0;
      void* view = h ? plat::MapViewOfFile(h.get(), &size) : nullptr;
      if (view) std::memcpy(view, data.data(), std::min<uint64_t>(size, data.size()));
      if (view) plat::UnmapViewOfFile(view);
      return;
    }
    int f = ::open(m.name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (f < 0) return;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t w = ::write(f, data.data() + done, data.size() - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::close(f);
  }

  Script m_script;
  const std::string m_config;
  const uint16_t m_localMode;
  int m_listen = -1;
  uint16_t m_port = 0;
  std::thread m_acceptor;
  std::atomic<bool> m_stopped{false};
  std::mutex m_lock;
  std::vector<int> m_connections;
  std::vector<std::thread> m_threads;
  std::vector<ScriptedRequest> m_seen;
  std::atomic<int> m_requests{0};
  std::atomic<int> m_contents{0};
  std::atomic<int> m_drops{0};
  std::atomic<uint16_t> m_interactionVersion{0};
};

}  // namespace velmoran::test
