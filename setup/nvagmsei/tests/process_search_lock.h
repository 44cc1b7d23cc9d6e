#pragma once
// The set-up looks for running programs by name across the whole machine
// (NVMA32, the console, the event viewer) and stops the agent when it finds
// one; tests that start such programs, or install and uninstall, hold this
// lock so that two test programs running at once do not see each other's.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velmoran::test {

class ProcessSearchLock {
 public:
  ProcessSearchLock() : m_fd(open("/tmp/velmoran-nvagmsei-process-search.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (m_fd >= 0) flock(m_fd, LOCK_EX);
  }
  ~ProcessSearchLock() {
    if (m_fd >= 0) close(m_fd);
  }
  ProcessSearchLock(const ProcessSearchLock&) = delete;
  ProcessSearchLock& operator=(const ProcessSearchLock&) = delete;

 private:
  int m_fd;
};

}  // namespace velmoran::test
