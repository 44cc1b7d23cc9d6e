#include "scan-server/protocol/scip_io.h"

namespace nvavsd::scip {
namespace {

ReadStatus FromIo(IoStatus s) {
  switch (s) {
    case IoStatus::Complete: return ReadStatus::Ok;
    case IoStatus::Closed: return ReadStatus::Closed;
    case IoStatus::TimedOut: return ReadStatus::TimedOut;
    case IoStatus::Failed: break;
  }
  return ReadStatus::Failed;
}

}  // namespace

ReadStatus ReadMessage(int sock, Peer from, int timeoutSeconds, Header& header, std::vector<uint8_t>& message) {
  uint8_t head[kHeaderSize];
  size_t done = 0;
  if (IoStatus s = socket_recv_exact(sock, head, sizeof(head), timeoutSeconds, done); s != IoStatus::Complete) {
    return FromIo(s);
  }
  header = DecodeHeader(head);
  HeaderCheck check = from == Peer::Client ? CheckRequestHeader(header) : CheckServerMessageHeader(header);
  if (check == HeaderCheck::BadLength) return ReadStatus::BadLength;
  if (check == HeaderCheck::BadId) return ReadStatus::BadId;
  message.assign(head, head + kHeaderSize);
  message.resize(header.length);
  IoStatus s = socket_recv_exact(sock, message.data() + kHeaderSize, header.length - kHeaderSize,
                                 timeoutSeconds, done);
  if (s != IoStatus::Complete) message.clear();
  return FromIo(s);
}

IoStatus WriteMessage(int sock, std::span<const uint8_t> message, int timeoutSeconds) {
  size_t done = 0;
  return socket_send_exact(sock, message.data(), message.size(), timeoutSeconds, done);
}

IoStatus FConnectionWriter::write(int sock, std::span<const uint8_t> message, int timeoutSeconds) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_broken) {
    set_socket_error(WSAECONNABORTED);
    return IoStatus::Failed;
  }
  size_t done = 0;
  IoStatus s = socket_send_exact(sock, message.data(), message.size(), timeoutSeconds, done);
  if (s != IoStatus::Complete && done > 0) m_broken = true;
  return s;
}

bool FConnectionWriter::broken() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_broken;
}

}  // namespace nvavsd::scip
