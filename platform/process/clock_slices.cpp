#include "platform/process/clock_slices.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace plat::proc {

ClockSlices::ClockSlices(DWORD timeoutMs) : m_deadline(plat::DeadlineAfter(timeoutMs)) {
  if (m_deadline != plat::kNoDeadline && plat::detail::TestClockOn()) {
    m_waker = std::make_shared<plat::detail::CvWaker>(&m_mutex, &m_cv);
    m_waker->m_deadline = m_deadline;
    plat::detail::AddWaker(m_waker);
  }
}

ClockSlices::~ClockSlices() {
  if (m_waker) {
    m_waker->Kill();
    plat::detail::RemoveWaker(m_waker.get());
  }
}

bool ClockSlices::Expired() const { return plat::RemainingMs(m_deadline) == 0; }

int ClockSlices::SliceMs(int maxSliceMs) const {
  uint32_t left = plat::RemainingMs(m_deadline);
  return left < static_cast<uint32_t>(maxSliceMs) ? static_cast<int>(left) : maxSliceMs;
}

void ClockSlices::Sleep(int maxSliceMs) {
  int slice = SliceMs(maxSliceMs);
  if (slice <= 0) return;
  const uint64_t tickBefore = plat::TickCount64();
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait_for(lock, std::chrono::milliseconds(slice), [&] { return plat::TickCount64() != tickBefore; });
}

bool TransferAll(int fd, uint8_t* data, size_t size, bool reading, ClockSlices& wait, int maxSliceMs) {
  size_t done = 0;
  while (done < size) {
    pollfd pfd{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    if (wait.Expired()) return false;
    int rc = poll(&pfd, 1, wait.SliceMs(maxSliceMs));
    if (rc < 0 && errno != EINTR) return false;
    if (rc <= 0) continue;
    ssize_t n = reading ? recv(fd, data + done, size - done, 0) : send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace plat::proc
