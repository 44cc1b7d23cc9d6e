#pragma once
// Frames between the agent and its clients on the Unix stream socket.
//
// A frame is u32 body length (little-endian), then the body:
//   u16 kind, u16 zero, u32 sequence, then the kind's fields:
//   Register   str module OID
//   Unregister -
//   Send       str destination OID, u32 message id, u32 time-out ms, blob data
//   Post       str destination OID, u32 message id, blob data
//   Reply      u32 status, blob data            (agent -> client, answers seq)
//   Deliver    u8 flags (1: a reply is awaited), str source OID,
//              u32 message id, blob data         (agent -> client)
//   Respond    u32 status, blob data             (client -> agent, seq of Deliver)
// str and blob are a u32 length and the bytes. A body must be consumed
// exactly; anything else is a malformed frame and ends the connection.
#include <cstdint>
#include <string>
#include <vector>

namespace nvma_wire {

constexpr size_t kMaxFrameBody = 8u << 20;
constexpr size_t kMaxFrameOid = 1024;

enum class FrameKind : uint16_t {
  Register = 1,
  Unregister = 2,
  Send = 3,
  Post = 4,
  Reply = 5,
  Deliver = 6,
  Respond = 7,
};

constexpr uint8_t kDeliverSync = 1;

struct Frame {
  FrameKind kind = FrameKind::Register;
  uint32_t seq = 0;
  std::string oid;        // Register, Send, Post (destination), Deliver (source)
  uint32_t msgId = 0;     // Send, Post, Deliver
  uint32_t timeoutMs = 0; // Send
  uint32_t status = 0;    // Reply, Respond
  uint8_t flags = 0;      // Deliver
  std::vector<uint8_t> data;
};

// The whole frame, length prefix included.
std::vector<uint8_t> EncodeFrame(const Frame& f);
// Parses one body (without its length prefix).
bool ParseFrameBody(const uint8_t* p, size_t n, Frame& out);

// Splits a byte stream into frame bodies. Feed() takes what arrived; Next()
// gives the bodies one by one; Bad() is set for a length out of range.
class FrameSplitter {
 public:
  // Once a frame's length is known its whole size is set aside at once, so
  // Held() tells what the frame will take and no regrowth churns memory.
  void Feed(const uint8_t* p, size_t n);
  // true with a body in `body`; false when more bytes are needed or the
  // stream is bad.
  bool Next(std::vector<uint8_t>& body);
  bool Bad() const { return m_bad; }
  // Bytes held for frames not yet whole.
  size_t Buffered() const { return m_buf.size() - m_pos; }
  // Memory the splitter holds.
  size_t Held() const { return m_buf.capacity(); }

 private:
  std::vector<uint8_t> m_buf;
  size_t m_pos = 0;
  bool m_bad = false;
};

}  // namespace nvma_wire
