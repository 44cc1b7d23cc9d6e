#include "platform/process/clock_slices.h"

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

}  // namespace plat::proc
