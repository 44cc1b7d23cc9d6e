#pragma once
// A part of a test run as another local account: a child forked from the
// test drops to the account (no supplementary groups, then the group and the
// user of the same number) and runs its body; the body's result becomes the
// child's exit code. The body runs in the forked copy of the test, so it
// keeps to plain system calls. Only root can switch accounts: a test that
// cannot (CanSwitchAccounts) skips with a message.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace velmoran::test {

// The account the tests play another local user with (nobody).
constexpr uid_t kOtherAccount = 65534;

inline bool CanSwitchAccounts() { return geteuid() == 0; }

// Drops the calling process to `uid`: no supplementary groups, then the
// group and the user of the same number. For a forked child only.
inline bool SwitchAccount(uid_t uid) { return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0; }

// A child running a body as another account from Start until Wait; one that
// still runs when the object ends is killed.
class OtherAccountChild {
 public:
  OtherAccountChild() = default;
  ~OtherAccountChild() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  OtherAccountChild(const OtherAccountChild&) = delete;
  OtherAccountChild& operator=(const OtherAccountChild&) = delete;

  bool Start(uid_t uid, const std::function<int()>& body) {
    m_pid = fork();
    if (m_pid == 0) {
      if (!SwitchAccount(uid)) _exit(kSwitchFailed);
      _exit(body());
    }
    return m_pid > 0;
  }
  // The body's result (below kSwitchFailed), or -1 when the child could not
  // switch accounts or did not end normally.
  int Wait() {
    int status = 0;
    const bool ended = m_pid > 0 && waitpid(m_pid, &status, 0) == m_pid;
    m_pid = -1;
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) >= kSwitchFailed) return -1;
    return WEXITSTATUS(status);
  }

 private:
  static constexpr int kSwitchFailed = 100;
  pid_t m_pid = -1;
};

// Runs `body` as `uid` and waits for it: its result, or -1 as Wait gives.
inline int RunAsAccount(uid_t uid, const std::function<int()>& body) {
  OtherAccountChild child;
  return child.Start(uid, body) ? child.Wait() : -1;
}

}  // namespace velmoran::test
