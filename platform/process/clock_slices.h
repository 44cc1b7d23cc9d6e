#pragma once
// A timed wait on something the platform clock cannot wake (another process,
// a descriptor, a store written by other processes), made of short real-time
// slices. The deadline runs on the platform clock; while a test clock is on,
// the wait counts as one of its waiters and a move of the clock ends the
// current slice at once.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/timers/clock.h"
#include "platform/types.h"

namespace plat::proc {

class ClockSlices {
 public:
  // `timeoutMs` may be INFINITE.
  explicit ClockSlices(DWORD timeoutMs);
  ~ClockSlices();
  ClockSlices(const ClockSlices&) = delete;
  ClockSlices& operator=(const ClockSlices&) = delete;

  // Whether the deadline has passed on the platform clock.
  bool Expired() const;
  // The real-time length of the next slice: at most `maxSliceMs`, less when
  // the deadline is nearer; 0 once it has passed.
  int SliceMs(int maxSliceMs) const;
  // Sleeps one slice (ended early by a move of the test clock).
  void Sleep(int maxSliceMs);

 private:
  uint64_t m_deadline;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::shared_ptr<plat::detail::CvWaker> m_waker;
};

// Reads or writes exactly `size` bytes of a socket or pipe before the wait's
// deadline, polling in slices of at most `maxSliceMs`; false when the peer
// closed, an error occurred or the deadline passed first. Writes never raise
// SIGPIPE.
bool TransferAll(int fd, uint8_t* data, size_t size, bool reading, ClockSlices& wait, int maxSliceMs = 20);

}  // namespace plat::proc
