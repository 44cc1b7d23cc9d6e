#include "quarantine-manager/vlt/vlt_event_log.h"

#include <syslog.h>

#include <mutex>

#include "lib/quarantine/common/service_keys.h"

namespace vlt {

namespace {

std::mutex g_sinkLock;
std::function<void(const std::string&)> g_sink;

}  // namespace

void LogEvent(const std::string& text) {
  {
    std::lock_guard<std::mutex> g(g_sinkLock);
    if (g_sink) {
      g_sink(text);
      return;
    }
  }
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog(kVltServiceName, LOG_PID, LOG_DAEMON); });
  ::syslog(LOG_INFO, "%s", text.c_str());
}

namespace test {
void SetEventLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> g(g_sinkLock);
  g_sink = std::move(sink);
}
}  // namespace test

}  // namespace vlt
