#include "standins/exchange/pickup/pickup_consumer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "standins/exchange/pickup/pickup_folder.h"

namespace velmoran::pickup {

namespace {

namespace fs = std::filesystem;

// What a log line keeps of the mail system's output.
constexpr size_t kOutputKeptBytes = 4096;

bool IsMessageName(const std::string& name) {
  constexpr std::string_view ext = kPickupExtension;
  return !name.empty() && name[0] != '.' && name.size() > ext.size() &&
         plat::IEquals(std::string_view(name).substr(name.size() - ext.size()), ext);
}

std::string FirstLine(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  size_t end = text.find_first_of("\r\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<std::string> MessageNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (IsMessageName(name)) names.push_back(std::move(name));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

PickupConsumer::PickupConsumer(ConsumerOptions options) : m_options(std::move(options)) {}

bool PickupConsumer::Start(std::string& error) {
  m_folder = m_options.folder.empty() ? FindPickupFolder() : m_options.folder;
  if (m_options.sendmail.empty() || m_options.sendmail[0].empty()) {
    error = "no mail program is configured";
    return false;
  }
  if (!CheckPickupFolder(m_folder, error)) return false;
  std::string failed = m_folder + "/" + kFailedFolder;
  if (mkdir(failed.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot make '" + failed + "': " + std::strerror(errno);
    return false;
  }
  Log("pickupd: watching '" + m_folder + "', delivering with " + m_options.sendmail[0] + " -t -i");
  return true;
}

void PickupConsumer::Log(const std::string& line) {
  // File names and the mail system's output may carry text from mail.
  std::string text = DebugEscaped(line) + "\n";
  std::fputs(text.c_str(), stderr);
  fs::path file = plat::MachineRoot() / kPickupLogFile;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = write(fd, text.data(), text.size());
  (void)written;
  close(fd);
}

PickupConsumer::Outcome PickupConsumer::Deliver(const std::string& name, std::string& reason) {
  std::string path = m_folder + "/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    reason = std::string("cannot be opened: ") + std::strerror(err);
    return err == ENOENT ? Outcome::Gone : Outcome::Failed;
  }
  struct stat st{};
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  close(fd);
  if (!regular) {
    reason = "not a regular file of this account";
    return Outcome::Failed;
  }
  if (static_cast<uint64_t>(st.st_size) > m_options.maxMessageBytes) {
    reason = "larger than " + std::to_string(m_options.maxMessageBytes) + " bytes";
    return Outcome::Failed;
  }

  plat::proc::SpawnOptions spawn;
  spawn.argv = m_options.sendmail;
  spawn.argv.push_back("-t");
  spawn.argv.push_back("-i");
  spawn.stdinPath = path;
  spawn.captureOutput = true;
  plat::proc::Process process;
  LONG rc = plat::proc::Process::Spawn(spawn, process);
  if (rc != ERROR_SUCCESS) {
    reason = "cannot start " + spawn.argv[0] + " (error " + std::to_string(rc) + ")";
    return Outcome::Retry;
  }
  uint64_t deadline = plat::DeadlineAfter(m_options.deliveryTimeoutMs);
  std::string output;
  process.ReadOutput(output, m_options.deliveryTimeoutMs, kOutputKeptBytes);
  if (process.Wait(plat::RemainingMs(deadline)) != WAIT_OBJECT_0) {
    process.Kill();
    process.Wait(INFINITE);
    reason = "no answer from " + spawn.argv[0] + " within " + std::to_string(m_options.deliveryTimeoutMs) + " ms";
    return Outcome::Retry;
  }
  DWORD status = process.ExitCode();
  if (status == 0) {
    unlink(path.c_str());
    return Outcome::Sent;
  }
  reason = spawn.argv[0] + " exit status " + std::to_string(status);
  std::string first = FirstLine(output);
  if (!first.empty()) reason += ": " + first;
  return status == static_cast<DWORD>(kSendmailTempFail) ? Outcome::Retry : Outcome::Failed;
}

size_t PickupConsumer::RunOnce() {
  size_t sent = 0;
  std::vector<std::string> names = MessageNames(m_folder);
  // Forget retry times of files that are gone.
  for (auto it = m_retries.begin(); it != m_retries.end();) {
    it = std::binary_search(names.begin(), names.end(), it->first) ? std::next(it) : m_retries.erase(it);
  }
  for (const auto& name : names) {
    if (m_stop) break;
    auto retry = m_retries.find(name);
    if (retry != m_retries.end() && plat::TickCount64() < retry->second.at) continue;
    std::string reason;
    Outcome outcome = Deliver(name, reason);
    if (outcome == Outcome::Sent || outcome == Outcome::Gone) {
      m_retries.erase(name);
      if (outcome == Outcome::Sent) {
        ++sent;
        Log("pickupd: '" + name + "' handed to the mail system");
      }
      continue;
    }
    if (outcome == Outcome::Retry && ++m_retries[name].failures < m_options.maxTries) {
      m_retries[name].at = plat::TickCount64() + m_options.retryIntervalMs;
      Log("pickupd: delivery of '" + name + "' failed (" + reason + "); kept in the pickup folder, next try in " +
          std::to_string(m_options.retryIntervalMs / 1000) + " s");
      continue;
    }
    m_retries.erase(name);
    std::string kept = std::string(kFailedFolder) + "/" + name;
    std::string target = m_folder + "/" + kept;
    for (int n = 1; access(target.c_str(), F_OK) == 0; ++n) {
      kept = std::string(kFailedFolder) + "/" + std::to_string(n) + "-" + name;
      target = m_folder + "/" + kept;
    }
    if (rename((m_folder + "/" + name).c_str(), target.c_str()) != 0) kept = name;
    Log("pickupd: delivery of '" + name + "' failed (" + reason + "); kept as '" + kept + "'");
  }
  return sent;
}

void PickupConsumer::Run() {
  constexpr uint32_t kSliceMs = 100;
  while (!m_stop) {
    RunOnce();
    for (uint32_t waited = 0; waited < m_options.scanIntervalMs && !m_stop; waited += kSliceMs) {
      plat::SleepMs(std::min(kSliceMs, m_options.scanIntervalMs - waited));
    }
  }
}

void PickupConsumer::Stop() { m_stop = true; }

}  // namespace velmoran::pickup
