// The data-transfer framing: a content stream of any bytes, cut at any
// point, against a size limit, held in memory or moved to a work file past a
// memory limit; and object names from a request turned into
// work-file extensions and shared-memory names.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scan-server/transactions/transaction.h"
#include "tests/support/fuzz_target.h"
#include "tests/support/temp_folder.h"

namespace {

// A folder of this run for work files (they are unnamed, so it stays empty);
// removed at exit.
std::string WorkFolder() {
  static const velmoran::test::TempFolder folder("fuzz_data_transfer");
  if (folder.empty()) abort();
  return folder.string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nvavsd;
  if (size < 2 || size > 65536) return 0;
  const uint64_t limit = static_cast<uint64_t>(data[0]) << 8 | data[1];
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  std::string ext = ObjectNameExtension(body);
  if (ext.empty() || ext.find_first_of("\\/:*?\"<>|") != std::string::npos) abort();
  std::string work = MakeWorkFileName("/w", body);
  if (work.find('/', 3) != std::string::npos) abort();
  if (IsClientSectionName(body) && body.find_first_of("/\\*") != std::string::npos) abort();

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int buf = 1 << 18;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  ssize_t sent = send(fds[1], body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fds[1], SHUT_WR);
  // Content past a memory limit taken from the input goes to a work file.
  if (sent == static_cast<ssize_t>(body.size())) {
    FReceivedContent content(WorkFolder(), body, data[1]);
    uint64_t got = 0;
    int err = 0;
    FTransferPace pace{TransferRateFloor{}};
    ReceiveStatus s = ReceiveStream(fds[0], content, 5, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                    pace, limit, 0, got, err);
    if (got > limit || content.size() != got) abort();
    if (content.inMemory() != (got <= data[1])) abort();
    std::string back(got, '\0');
    if (content.readAt(0, back.data(), back.size()) != static_cast<long>(got) || body.compare(0, got, back) != 0)
      abort();
    if (s == ReceiveStatus::Complete && got != body.size()) abort();
    if (s == ReceiveStatus::TooLarge && body.size() <= limit) abort();
    if (s != ReceiveStatus::Complete && s != ReceiveStatus::TooLarge) abort();
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
