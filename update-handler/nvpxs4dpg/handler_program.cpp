#include "update-handler/nvpxs4dpg/handler_program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/trace/trace.h"
#include "update-handler/nvpxs4dpg/handler_record.h"
#include "update-handler/nvpxs4dpg/package_install.h"

namespace nvpxs4dpg {
namespace {

// The size marker of the 32-bit deliverables' alert records.
constexpr uint16_t kAlertRecordMarker = 42;

}  // namespace

bool AlertRecordPart::load() {
  noqueue::SetRecordMarker(kAlertRecordMarker);
  return true;
}

bool SettingsPart::load() {
  m_settings = ReadHandlerSettings();
  return true;
}

std::optional<int32_t> ParseVersion(const std::string& text) {
  if (text.empty() || text.size() > 11) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || (text[0] != '-' && text[0] != '+' && !isdigit(text[0])) ||
      v < INT32_MIN || v > INT32_MAX)
    return std::nullopt;
  return static_cast<int32_t>(v);
}

int RunCommand(const std::vector<std::string>& args, const HandlerSettings& settings) {
  int rc = 1;
  if (args.empty()) {
    fputs(kBanner, stdout);
    rc = 0;
  } else if (args[0] == "init" && args.size() == 1) {
    printf("subscribe %s\n", kChannel);
    rc = 0;
  } else if (args[0] == "install" && args.size() == 4) {
    if (const std::optional<int32_t> version = ParseVersion(args[2])) {
      const int status = RunInstall(args[1].c_str(), *version, args[3], settings);
      printf("status %d\n", status);
      rc = 0;
    }
  }
  fflush(stdout);
  return rc;
}

}  // namespace nvpxs4dpg
