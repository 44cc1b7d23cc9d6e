#pragma once
// The process's time zone (TZ) set for the life of the object and put back
// afterwards; child processes started meanwhile inherit it.
#include <cstdlib>
#include <ctime>
#include <string>

namespace velmoran::test {

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) m_old = old, m_had = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (m_had)
      setenv("TZ", m_old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::string m_old;
  bool m_had = false;
};

}  // namespace velmoran::test
