#pragma once
// The pickup consumer: hands each finished message file of the pickup
// folder (pickup_folder.h) to the local mail system as
// `<sendmail> [args] -t -i` (recipients from the message's headers, a line
// of a single "." not taken as the end) with the file as standard input,
// and removes it once the mail system took it.
//
// A message that the mail system refuses for good, that is not a regular
// file of this account or that exceeds maxMessageBytes is moved into the
// sub-folder kFailedFolder; one refused for now (exit status 75, a time-out
// or a program that cannot be started) stays and is tried again after
// retryIntervalMs, and is moved aside too after maxTries such failures.
// Either way one log line names the file, the reason and the mail system's
// own first line of output.
//
// The folder must be this account's and closed to others for writing:
// whatever is in it is sent under this account's name. Each delivery is
// bounded by deliveryTimeoutMs, after which the program is killed.
//
// Log lines go to standard error and are appended to kPickupLogFile below
// the machine root, with control characters and backslashes written as
// C-style escapes (DebugEscaped of foundation/trace): a file name or the mail
// system's output never starts a line of its own or reaches a terminal as a
// control sequence. Threads: Run() on one thread; Stop() from any other.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmoran::pickup {

constexpr const char kFailedFolder[] = "failed";
constexpr const char kPickupLogFile[] = "log/pickupd.log";
constexpr const char kDefaultSendmail[] = "/usr/sbin/sendmail";
constexpr int kSendmailTempFail = 75;

struct ConsumerOptions {
  std::string folder;                                    // empty: from the registry or the default
  std::vector<std::string> sendmail = {kDefaultSendmail};  // program and leading arguments
  uint32_t scanIntervalMs = 1000;
  uint32_t deliveryTimeoutMs = 60000;
  uint32_t retryIntervalMs = 300000;
  uint32_t maxTries = 12;
  uint64_t maxMessageBytes = 128ull * 1024 * 1024;
};

class PickupConsumer {
 public:
  explicit PickupConsumer(ConsumerOptions options);
  PickupConsumer(const PickupConsumer&) = delete;
  PickupConsumer& operator=(const PickupConsumer&) = delete;

  // Finds or makes the folder and checks who may write it; false with the
  // reason otherwise.
  bool Start(std::string& error);
  // One pass over the folder; the number of messages handed over.
  size_t RunOnce();
  // Passes every scanIntervalMs until Stop().
  void Run();
  void Stop();

  const std::string& Folder() const { return m_folder; }

 private:
  enum class Outcome { Sent, Gone, Retry, Failed };
  Outcome Deliver(const std::string& name, std::string& reason);
  void Log(const std::string& line);

  ConsumerOptions m_options;
  std::string m_folder;
  struct Retry {
    uint64_t at = 0;  // tick of the next try
    uint32_t failures = 0;
  };
  std::map<std::string, Retry> m_retries;  // by file name
  std::atomic<bool> m_stop{false};
};

}  // namespace velmoran::pickup
