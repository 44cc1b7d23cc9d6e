#include "lib/scan/protocol/scip_io.h"

#include <algorithm>
#include <cstring>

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

// Decodes and checks the header bytes `head` as the reading side does; on Ok,
// message holds them and room for the rest of the message.
ReadStatus TakeHeader(Peer from, const uint8_t* head, Header& header, std::vector<uint8_t>& message) {
  header = DecodeHeader(head);
  HeaderCheck check = from == Peer::Client ? CheckRequestHeader(header) : CheckServerMessageHeader(header);
  if (check == HeaderCheck::BadLength) return ReadStatus::BadLength;
  if (check == HeaderCheck::BadId) return ReadStatus::BadId;
  message.assign(head, head + kHeaderSize);
  message.resize(header.length);
  return ReadStatus::Ok;
}

// Reads one message with recv(buffer, size, done) for each part.
template <typename Recv>
ReadStatus ReadWith(Peer from, Header& header, std::vector<uint8_t>& message, Recv recv) {
  uint8_t head[kHeaderSize];
  size_t done = 0;
  if (IoStatus s = recv(head, sizeof(head), done); s != IoStatus::Complete) return FromIo(s);
  if (ReadStatus r = TakeHeader(from, head, header, message); r != ReadStatus::Ok) return r;
  IoStatus s = recv(message.data() + kHeaderSize, header.length - kHeaderSize, done);
  if (s != IoStatus::Complete) message.clear();
  return FromIo(s);
}

}  // namespace

ReadStatus ReadMessage(int sock, Peer from, int timeoutSeconds, Header& header, std::vector<uint8_t>& message) {
  return ReadWith(from, header, message, [&](void* buffer, size_t size, size_t& done) {
    return socket_recv_exact(sock, buffer, size, timeoutSeconds, done);
  });
}

ReadStatus FMessageReader::readBy(int sock, Peer from, std::chrono::steady_clock::time_point deadline, Header& header,
                                  std::vector<uint8_t>& message) {
  if (m_end - m_start < kHeaderSize) {
    // Too few bytes for a header: move them to the front and receive more.
    std::memmove(m_buffer, m_buffer + m_start, m_end - m_start);
    m_end -= m_start;
    m_start = 0;
    size_t got = 0;
    IoStatus s =
        socket_recv_at_least_until(sock, m_buffer + m_end, kHeaderSize - m_end, kReadAhead - m_end, deadline, got);
    m_end += got;
    if (s != IoStatus::Complete) return FromIo(s);
  }
  if (ReadStatus r = TakeHeader(from, m_buffer + m_start, header, message); r != ReadStatus::Ok) return r;
  m_start += kHeaderSize;
  const size_t have = std::min<size_t>(m_end - m_start, header.length - kHeaderSize);
  std::memcpy(message.data() + kHeaderSize, m_buffer + m_start, have);
  m_start += have;
  if (m_start == m_end) m_start = m_end = 0;
  if (kHeaderSize + have == header.length) return ReadStatus::Ok;
  size_t done = 0;
  IoStatus s = socket_recv_exact_until(sock, message.data() + kHeaderSize + have, header.length - kHeaderSize - have,
                                       deadline, done);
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
