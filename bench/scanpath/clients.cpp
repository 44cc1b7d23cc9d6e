#include "bench/scanpath/clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "bench/scanpath/servers.h"
#include "lib/scan/protocol/scip_messages.h"

namespace velmoran::scanpath {
namespace {

namespace scip = nvavsd::scip;

// INSTREAM chunk size.
constexpr size_t kChunk = 1u << 20;
constexpr const char* kUnofficial = ".UNOFFICIAL";

bool SendAll(int s, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = ::send(s, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Sends every byte of the pieces (gathered, one system call when the socket
// takes them all).
bool SendVector(int s, iovec* v, size_t count) {
  while (count) {
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = count;
    ssize_t w = ::sendmsg(s, &m, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    size_t done = static_cast<size_t>(w);
    while (count && done >= v->iov_len) {
      done -= v->iov_len;
      ++v;
      --count;
    }
    if (count) {
      v->iov_base = static_cast<char*>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
  return true;
}

// A NUL-terminated clamd answer, without the NUL.
bool RecvAnswer(int s, std::string& out) {
  out.clear();
  char buf[1024];
  for (;;) {
    ssize_t r = ::recv(s, buf, sizeof(buf), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
    size_t nul = out.find('\0');
    if (nul != std::string::npos) {
      out.resize(nul);
      return true;
    }
    if (out.size() > 65536) return false;
  }
}

std::string StripUnofficial(std::string name) {
  const size_t n = std::strlen(kUnofficial);
  if (name.size() > n && name.compare(name.size() - n, n, kUnofficial) == 0) name.resize(name.size() - n);
  return name;
}

// "<what>: OK", "<what>: <name> FOUND", anything else is an error.
bool ParseClamdAnswer(const std::string& answer, Verdict& v, std::string& error) {
  size_t colon = answer.rfind(": ");
  std::string tail = colon == std::string::npos ? answer : answer.substr(colon + 2);
  if (tail == "OK") {
    v = Verdict{};
    return true;
  }
  const std::string found = " FOUND";
  if (tail.size() > found.size() && tail.compare(tail.size() - found.size(), found.size(), found) == 0) {
    v.infected = true;
    v.name = StripUnofficial(tail.substr(0, tail.size() - found.size()));
    return true;
  }
  error = "clamd answered \"" + answer + "\"";
  return false;
}

// Makes each object of a client a new one (see clients.h): the client's
// random tag and a counter in the object's first kStampSize bytes.
class Stamp {
 public:
  Stamp() {
    std::random_device rd;
    uint64_t tag = (static_cast<uint64_t>(rd()) << 32) | rd();
    std::memcpy(m_bytes, &tag, 8);
  }
  ~Stamp() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Stamp(const Stamp&) = delete;
  Stamp& operator=(const Stamp&) = delete;

  // Where the stamp goes for a transport: streamed, into a file, into
  // mapped bytes (`view`).
  bool Prepare(Transport t, const ClientObject& o, char* view, const std::string& file) {
    m_repeat = o.repeat || o.size < kStampSize;
    if (m_repeat || t == Transport::Network) return true;
    if (view) {
      m_view = view;
      return true;
    }
    m_fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    return m_fd >= 0;
  }
  bool repeat() const { return m_repeat; }
  // The next stamp, written where the object lies (streamed stamps are sent
  // by the caller from bytes()).
  bool Next() {
    if (m_repeat) return true;
    ++m_counter;
    std::memcpy(m_bytes + 8, &m_counter, 8);
    if (m_view) std::memcpy(m_view, m_bytes, kStampSize);
    if (m_fd >= 0) return ::pwrite(m_fd, m_bytes, kStampSize, 0) == static_cast<ssize_t>(kStampSize);
    return true;
  }
  const char* bytes() const { return m_bytes; }

 private:
  char m_bytes[kStampSize] = {};
  uint64_t m_counter = 0;
  char* m_view = nullptr;
  int m_fd = -1;
  bool m_repeat = false;
};

// Streams an object: the stamp instead of its first bytes, unless repeated.
bool SendObject(int s, const Stamp& stamp, const std::string& bytes) {
  const size_t n = stamp.repeat() ? 0 : kStampSize;
  iovec v[2] = {{const_cast<char*>(stamp.bytes()), n}, {const_cast<char*>(bytes.data() + n), bytes.size() - n}};
  return SendVector(s, v, 2);
}

// A client that makes each object a new one before it sends it.
class StampedClient : public IScanClient {
 public:
  bool Scan(Verdict& verdict, std::string& error) final {
    if (!m_stamp.Next()) {
      error = "cannot write the object";
      return false;
    }
    return ScanObject(verdict, error);
  }

 protected:
  virtual bool ScanObject(Verdict& verdict, std::string& error) = 0;
  Stamp m_stamp;
};

class ScipClient : public StampedClient {
 public:
  ~ScipClient() override {
    if (m_control >= 0) ::close(m_control);
  }

  bool Open(uint16_t port, Transport transport, const ClientObject& object, std::string& error) {
    m_transport = transport;
    m_object = object;
    if (!m_stamp.Prepare(transport, object, object.sectionView, object.file)) {
      error = "cannot open " + object.file;
      return false;
    }
    m_control = ConnectWithNoDelay(port);
    if (m_control < 0) {
      error = "cannot connect to nvavsd";
      return false;
    }
    scip::InteractionRequest req;
    req.clientType = 1;
    req.name = "scanpath";
    req.localMode = transport == Transport::Network     ? scip::kLocalNone
                    : transport == Transport::LocalFile ? scip::kLocalFiles
                                                        : scip::kLocalSharedMemory;
    std::vector<uint8_t> msg;
    scip::InteractionResponse resp;
    if (!Send(scip::Encode(req)) || !Read(scip::MessageId::InteractionResponse, msg, error)) return false;
    if (scip::Decode(msg, resp) != scip::DecodeStatus::Ok || resp.status != scip::kInteractionAccepted ||
        resp.localMode != req.localMode) {
      error = "nvavsd refused the interaction or the local mode";
      return false;
    }
    m_clientId = resp.clientId;
    return true;
  }

  bool ScanObject(Verdict& verdict, std::string& error) override {
    scip::ValidationRequest req;
    req.clientId = m_clientId;
    req.transactionId = ++m_tid;
    req.direction = 3;
    req.returnMode = scip::kReturnNever;
    req.objectName = "object.bin";
    req.contentType = 3;
    req.source = "src";
    req.destination = "dst";
    std::vector<uint8_t> msg;
    scip::ValidationResponse resp;
    if (!Send(scip::Encode(req)) || !Read(scip::MessageId::ValidationResponse, msg, error)) return false;
    if (scip::Decode(msg, resp) != scip::DecodeStatus::Ok || resp.code != scip::kValidationAccepted ||
        resp.transactionId != req.transactionId) {
      error = "nvavsd refused the transaction";
      return false;
    }
    int data = -1;
    if (m_transport == Transport::Network) {
      data = ConnectWithNoDelay(resp.inputPort);
      if (data < 0 || !SendObject(data, m_stamp, *m_object.bytes) || ::shutdown(data, SHUT_WR) != 0) {
        if (data >= 0) ::close(data);
        error = "cannot send the content";
        return false;
      }
    } else {
      scip::LocalMessage local;
      local.version = scip::kVersion106;
      local.clientId = m_clientId;
      local.transactionId = req.transactionId;
      local.kind = m_transport == Transport::LocalFile ? scip::kLocalKindFile : scip::kLocalKindSharedMemory;
      local.dataSize = static_cast<uint32_t>(m_object.size);
      local.name = m_transport == Transport::LocalFile ? m_object.file : m_object.section;
      if (!Send(scip::Encode(local))) {
        error = "cannot send the local message";
        return false;
      }
    }
    bool got = Read(scip::MessageId::ValidationResult, msg, error);
    if (data >= 0) ::close(data);
    scip::ValidationResult result;
    if (!got) return false;
    if (scip::Decode(msg, result) != scip::DecodeStatus::Ok || result.transactionId != req.transactionId) {
      error = "malformed result";
      return false;
    }
    if (result.result == scip::SRC_VALID) {
      verdict = Verdict{};
      return true;
    }
    if (result.result == scip::SRC_INFECTED) {
      verdict.infected = true;
      verdict.name = result.statusText;
      return true;
    }
    error = "nvavsd result " + std::to_string(result.result) + ": " + result.statusText;
    return false;
  }

 private:
  bool Send(const std::vector<uint8_t>& m) { return SendAll(m_control, m.data(), m.size()); }

  // The next message of kind `want`; context-change notifications are passed
  // over. Reads like the clamd client does: one blocking receive takes what
  // has arrived, and bytes past the message wait for the next call.
  bool Read(scip::MessageId want, std::vector<uint8_t>& msg, std::string& error) {
    for (;;) {
      if (!Fill(scip::kHeaderSize)) {
        error = "nvavsd closed the control connection";
        return false;
      }
      scip::Header h = scip::DecodeHeader(m_in.data() + m_inStart);
      if (h.length < scip::kHeaderSize || h.length > scip::kMaxMessageLength) {
        error = "bad message length from nvavsd";
        return false;
      }
      if (!Fill(h.length)) {
        error = "nvavsd closed the control connection";
        return false;
      }
      msg.assign(m_in.begin() + static_cast<long>(m_inStart), m_in.begin() + static_cast<long>(m_inStart + h.length));
      m_inStart += h.length;
      if (h.id == static_cast<uint16_t>(want)) return true;
      if (h.id != static_cast<uint16_t>(scip::MessageId::ContextChangeNotification)) {
        error = "unexpected message " + std::to_string(h.id) + " from nvavsd";
        return false;
      }
    }
  }

  // At least n bytes from m_inStart in m_in.
  bool Fill(size_t n) {
    if (m_inStart > 0) {
      m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(m_inStart));
      m_inStart = 0;
    }
    while (m_in.size() < n) {
      const size_t have = m_in.size();
      m_in.resize(std::max(n, have + 4096));
      ssize_t r = ::recv(m_control, m_in.data() + have, m_in.size() - have, 0);
      m_in.resize(have + static_cast<size_t>(std::max<ssize_t>(r, 0)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    return true;
  }

  std::vector<uint8_t> m_in;  // received, not yet read
  size_t m_inStart = 0;
  Transport m_transport = Transport::Network;
  ClientObject m_object;
  int m_control = -1;
  uint16_t m_clientId = 0;
  uint32_t m_tid = 0;
};

class ClamdClient : public StampedClient {
 public:
  ~ClamdClient() override {
    if (m_session >= 0) {
      SendAll(m_session, "zEND", 5);
      ::close(m_session);
    }
  }

  bool Open(uint16_t port, Transport transport, const ClientObject& object, std::string& error) {
    m_port = port;
    m_transport = transport;
    m_object = object;
    m_path = transport == Transport::LocalFile ? object.file : object.memoryFile;
    if (!m_stamp.Prepare(transport, object, object.memoryFileView, m_path)) {
      error = "cannot open " + m_path;
      return false;
    }
    if (transport == Transport::Network) return true;
    m_session = ConnectWithNoDelay(port);
    if (m_session < 0 || !SendAll(m_session, "zIDSESSION", 11)) {
      error = "cannot open a clamd session";
      return false;
    }
    return true;
  }

  bool ScanObject(Verdict& verdict, std::string& error) override {
    std::string answer;
    if (m_transport != Transport::Network) {
      std::string cmd = "zSCAN " + m_path;
      if (!SendAll(m_session, cmd.c_str(), cmd.size() + 1) || !RecvAnswer(m_session, answer)) {
        error = "clamd closed the session";
        return false;
      }
      return ParseClamdAnswer(answer, verdict, error);
    }
    int s = ConnectWithNoDelay(m_port);
    bool ok = s >= 0 && SendAll(s, "zINSTREAM", 10);
    const std::string& bytes = *m_object.bytes;
    for (size_t off = 0; ok && off < bytes.size(); off += kChunk) {
      const uint32_t n = static_cast<uint32_t>(std::min(kChunk, bytes.size() - off));
      uint32_t be = htonl(n);
      // The first chunk starts with the stamp instead of the object's first bytes.
      const size_t stamp = off == 0 && !m_stamp.repeat() ? kStampSize : 0;
      iovec v[3] = {{&be, 4},
                    {const_cast<char*>(m_stamp.bytes()), stamp},
                    {const_cast<char*>(bytes.data() + off + stamp), n - stamp}};
      ok = SendVector(s, v, 3);
    }
    const uint32_t end = 0;
    ok = ok && SendAll(s, &end, 4) && RecvAnswer(s, answer);
    if (s >= 0) ::close(s);
    if (!ok) {
      error = "INSTREAM failed";
      return false;
    }
    return ParseClamdAnswer(answer, verdict, error);
  }

 private:
  uint16_t m_port = 0;
  Transport m_transport = Transport::Network;
  ClientObject m_object;
  std::string m_path;
  int m_session = -1;
};

}  // namespace

const char* TransportName(Transport t) {
  switch (t) {
    case Transport::Network: return "net";
    case Transport::LocalFile: return "file";
    case Transport::SharedMemory: return "shm";
  }
  return "?";
}

std::unique_ptr<IScanClient> OpenScipClient(uint16_t port, Transport transport, const ClientObject& object,
                                            std::string& error) {
  auto c = std::make_unique<ScipClient>();
  if (!c->Open(port, transport, object, error)) return nullptr;
  return c;
}

std::unique_ptr<IScanClient> OpenClamdClient(uint16_t port, Transport transport, const ClientObject& object,
                                             std::string& error) {
  auto c = std::make_unique<ClamdClient>();
  if (!c->Open(port, transport, object, error)) return nullptr;
  return c;
}

}  // namespace velmoran::scanpath
