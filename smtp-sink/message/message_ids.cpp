#include "smtp-sink/message/message_ids.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/host/host.h"
#include "platform/text.h"

namespace velmoran::smtpsink {

namespace {

std::atomic<uint32_t> g_messageIdCounter{0};
std::atomic<uint32_t> g_correlatorCounter{0};

// YYMMDDhhmmss and the pid's last five digits: 17 characters and a zero.
void WriteTimeAndPid(char (&out)[18], const std::tm& local, uint32_t pid) {
  auto two = [](int v) { return static_cast<unsigned>(((v % 100) + 100) % 100); };
  std::snprintf(out, sizeof out, "%02u%02u%02u%02u%02u%02u%05u", two(local.tm_year + 1900), two(local.tm_mon + 1),
                two(local.tm_mday), two(local.tm_hour), two(local.tm_min), two(local.tm_sec), pid % 100000u);
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace

void WriteBase35Counter(char* out, uint32_t counter) {
  out[0] = kBase35Digits[(counter / 1225u) % 35u];
  out[1] = kBase35Digits[(counter / 35u) % 35u];
  out[2] = kBase35Digits[counter % 35u];
}

void MakeMessageIdLocalPartAt(char (&buffer)[kMessageIdLocalPartBytes], const std::tm& local, uint32_t pid,
                              uint32_t counter) {
  char timePid[18];
  WriteTimeAndPid(timePid, local, pid);
  buffer[0] = '0';
  std::memcpy(buffer + 1, timePid, 17);
  WriteBase35Counter(buffer + 18, counter);
  buffer[21] = '\0';
}

void MakeMessageIdLocalPart(char (&buffer)[kMessageIdLocalPartBytes]) {
  MakeMessageIdLocalPartAt(buffer, LocalNow(), static_cast<uint32_t>(getpid()), g_messageIdCounter.fetch_add(1) + 1);
}

void MakeMessageIdLocalPartForWarningAt(char* buffer, size_t length, const std::tm& local, uint32_t pid,
                                        uint32_t counter) {
  if (buffer == nullptr || length == 0) return;
  if (length < 4) {
    buffer[0] = '\0';
    return;
  }
  // Every field sits at its place counted from the end of the buffer.
  if (length <= 20) {
    WriteBase35Counter(buffer + length - 4, counter);
    buffer[length - 1] = '\0';
    return;
  }
  const size_t zeros = length - 21;
  std::memset(buffer, '0', zeros);
  char timePid[18];
  WriteTimeAndPid(timePid, local, pid);
  std::memcpy(buffer + zeros, timePid, 17);
  WriteBase35Counter(buffer + zeros + 17, counter);
  buffer[length - 1] = '\0';
}

void MakeMessageIdLocalPartForWarning(char* buffer, size_t length) {
  if (buffer == nullptr || length == 0) return;
  MakeMessageIdLocalPartForWarningAt(buffer, length, LocalNow(), static_cast<uint32_t>(getpid()),
                                     g_correlatorCounter.fetch_add(1) + 1);
}

const char* MakeMessageIdText(std::string& out) {
  static std::mutex lock;
  static std::string host;
  char local[kMessageIdLocalPartBytes];
  MakeMessageIdLocalPart(local);
  std::string name;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (host.empty()) {
      std::string read;
      if (plat::host::GetComputerName(read, kMessageIdHostMaxChars + 1) == ERROR_SUCCESS) {
        read = plat::AsciiUpper(read);
        if (read.rfind("NONAME", 0) != 0) host = read;
      }
    }
    name = host;
  }
  out = std::string(local) + "@" + name;
  return out.c_str();
}

}  // namespace velmoran::smtpsink
