#pragma once
// The pace a content transfer must keep: after a grace period, each window
// of the transfer must carry at least the Minimum Transfer Rate on average,
// so that a sender that trickles its content cannot hold a thread of the
// transaction pool until the Transfer Deadline. Times are read on the
// process clock (platform/timers), so tests drive them.
//
// FTransferPace belongs to the one thread that moves the content.
#include <cstdint>

namespace nvavsd {

// Default of the Minimum Transfer Rate (bytes per second; 0 switches the
// check off). 512 bytes/s is 4 kbit/s, under half of the slowest data link
// still in use (a 9.6 kbit/s modem or GSM data call), so an honest sender on
// such a link passes even when a stall takes half of a window; a sender of
// one byte every few seconds is far below it.
constexpr uint32_t kDefaultMinTransferRate = 512;
// No rate is asked of the transfer's first seconds (connection set-up, TCP
// slow start, a client that reads its file while it sends).
constexpr uint32_t kTransferRateGraceSec = 10;
// The rate is averaged over windows this long, so a stall of some seconds
// (a retransmission back-off) does not end a transfer.
constexpr uint32_t kTransferRateWindowSec = 20;

// What a transfer must keep up.
struct TransferRateFloor {
  uint32_t bytesPerSecond = kDefaultMinTransferRate;  // 0: no floor
  uint32_t graceMs = kTransferRateGraceSec * 1000;
  uint32_t windowMs = kTransferRateWindowSec * 1000;
};

// Watches one transfer against its floor. The windows follow each other
// from the end of the grace period; each is judged when it has passed.
class FTransferPace {
 public:
  // The transfer starts now.
  explicit FTransferPace(const TransferRateFloor& floor);

  // `total` bytes have moved so far. False once a window that passed
  // carried fewer bytes than the floor asks for its length.
  bool keepsUp(uint64_t total);
  // Milliseconds on the clock until the next window ends (0xFFFFFFFF with no
  // floor): a transfer that waits for bytes looks again then.
  uint32_t msToNextLook() const;

  // The window judged last: its bytes and its length in milliseconds.
  uint64_t windowBytes() const { return m_judgedBytes; }
  uint64_t windowMs() const { return m_judgedMs; }
  uint32_t floor() const { return m_floor.bytesPerSecond; }

 private:
  TransferRateFloor m_floor;
  uint64_t m_windowStart;       // tick the current window started (or starts)
  uint64_t m_windowEnd;         // tick it ends
  uint64_t m_bytesAtStart = 0;  // total when it started
  bool m_started = false;       // the grace period is over
  uint64_t m_judgedBytes = 0;
  uint64_t m_judgedMs = 0;
};

}  // namespace nvavsd
