#pragma once
// Another account on a Unix socket, for tests of who trusts whom. Each runs
// in a forked child that makes only system calls (the test may have
// threads) and switches to the account `uid` (kOtherAccount by default,
// other_account.h); both need root, which CanSwitchAccounts() tells.
//
//   ForeignListener  listens at a socket path as the other account: the
//                    test binds it (so the folder may be root's), the child
//                    switches and then listens, so that its callers see the
//                    other account as their peer; it listens once the
//                    constructor returns. It accepts every caller and counts
//                    the connections and the bytes they send until Stop().
//                    Its TCP form takes a loopback port as another account
//                    would: the child makes and binds the socket itself
//                    after switching, and greets each caller with a text.
//   ForeignRequest   connects to a socket path as the other account, sends
//                    `request` and returns what came back until the server
//                    closed (at most 64 KiB, 10 s), also when the server
//                    answered and closed before taking the request; empty
//                    when the connect failed.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/other_account.h"

namespace velmoran::test {

class ForeignListener {
 public:
  explicit ForeignListener(const std::filesystem::path& socket, uid_t uid = kOtherAccount);
  ForeignListener(uint16_t port, const std::string& greeting, uid_t uid = kOtherAccount);
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool ok() const { return m_child > 0; }
  struct Seen {
    long connections = -1;
    long bytes = -1;
  };
  // Ends the child; what it saw (-1 each when it failed).
  Seen Stop();

 private:
  // Forks the child that listens on `fd` (or, with fd -1, on 127.0.0.1:port
  // made by the child) and waits until it listens.
  void Start(int fd, uint16_t port, const std::string& greeting, uid_t uid);

  pid_t m_child = -1;
  int m_control = -1;  // closing it ends the child
  int m_result = -1;
};

std::string ForeignRequest(const std::filesystem::path& socket, const std::string& request, uid_t uid = kOtherAccount);

}  // namespace velmoran::test
