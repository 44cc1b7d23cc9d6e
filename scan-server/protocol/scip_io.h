#pragma once
// Reading and writing whole SCIP messages on a connection.
#include <cstdint>
#include <chrono>
#include <mutex>
#include <span>
#include <vector>

#include "scan-server/protocol/scip_messages.h"
#include "scan-server/protocol/sockets.h"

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
// The same where the whole message must be in by `deadline` (TimedOut
// otherwise), however its bytes trickle in.
ReadStatus ReadMessageBy(int sock, Peer from, std::chrono::steady_clock::time_point deadline, Header& header,
                         std::vector<uint8_t>& message);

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
