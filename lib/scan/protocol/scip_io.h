#pragma once
// Reading and writing whole SCIP messages on a connection.
#include <cstdint>
#include <chrono>
#include <mutex>
#include <span>
#include <vector>

#include "lib/scan/protocol/scip_messages.h"
#include "lib/scan/protocol/sockets.h"

namespace nvavsd::scip {

enum class ReadStatus {
  Ok,
  Closed,     // the peer closed the connection before the message was whole
  TimedOut,   // nothing arrived for the time-out in the middle of a message
  Failed,     // a receive failed (socket_errno() tells why)
  BadLength,  // the header's length is outside 8..163835
  BadId,      // the header's id is not one the reader takes
};

// Which header check a reader applies.
enum class Peer { Client, Server };

// Reads one message: exactly 8 header bytes, the header check of the side
// that reads (a server reads client messages), then the rest of the length.
// Each wait for more bytes lasts at most timeoutSeconds. On Ok, message holds
// the whole message (header included) and header its decoded header; on
// BadLength or BadId, header holds what was read.
ReadStatus ReadMessage(int sock, Peer from, int timeoutSeconds, Header& header, std::vector<uint8_t>& message);

// Reads the messages of one connection with as few receives as it can: each
// receive takes up to kReadAhead bytes that have arrived, and what lies past
// the message stays here for the next read. The one reader of a connection
// owns it; the buffer is fixed (kReadAhead bytes), a longer message's rest
// is received straight into the message.
class FMessageReader {
 public:
  static constexpr size_t kReadAhead = 4096;
  // Reads one message as ReadMessage does, where the whole message must be
  // in by `deadline` (TimedOut otherwise), however its bytes trickle in.
  ReadStatus readBy(int sock, Peer from, std::chrono::steady_clock::time_point deadline, Header& header,
                    std::vector<uint8_t>& message);
  // True when bytes of the next message are already here (no wait needed).
  bool hasBuffered() const { return m_end > m_start; }

 private:
  uint8_t m_buffer[kReadAhead];
  size_t m_start = 0;
  size_t m_end = 0;
};

// Writes one whole message, waiting at most timeoutSeconds each time the
// socket is not writable. The caller serialises writers of one connection.
IoStatus WriteMessage(int sock, std::span<const uint8_t> message, int timeoutSeconds);

// The one way to write to a control connection that several threads write to
// (responses from the connection thread, results and local messages from the
// transaction pool): one message at a time, so whole messages never
// interleave. A message that was only partly written leaves the stream out
// of step, so every later write fails at once.
class FConnectionWriter {
 public:
  IoStatus write(int sock, std::span<const uint8_t> message, int timeoutSeconds);
  bool broken() const;

 private:
  mutable std::mutex m_lock;
  bool m_broken = false;
};

}  // namespace nvavsd::scip
