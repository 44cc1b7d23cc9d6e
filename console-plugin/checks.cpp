#include "console-plugin/checks.h"

#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "foundation/policy/scan_server_oids.h"
#include "foundation/statistics/engine_dates.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"

namespace velmoran::console {

namespace {

int32_t NowSeconds() { return static_cast<int32_t>(plat::WallSeconds()); }

bool Elapsed(int32_t last, int32_t interval) {
  return static_cast<int64_t>(NowSeconds()) - last >= static_cast<int64_t>(interval);
}

bool SameNameNoCase(std::string_view a, const char* b) {
  size_t n = std::strlen(b);
  return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

std::mutex g_uninstallerLock;
std::string g_uninstallerName = kUninstallerName;

}  // namespace

bool UninstallerRunning() {
  std::string name;
  {
    std::lock_guard<std::mutex> l(g_uninstallerLock);
    name = g_uninstallerName;
  }
  return find_running_process(name.c_str()) != 0;
}

void test::SetUninstallerName(const std::string& name) {
  std::lock_guard<std::mutex> l(g_uninstallerLock);
  g_uninstallerName = name;
}

pid_t find_running_process(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char link[64], target[4096];
    std::snprintf(link, sizeof(link), "/proc/%ld/exe", pid);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n > 0) {
      target[n] = '\0';
    } else {
      // Another account's process: its name as the kernel keeps it.
      std::snprintf(link, sizeof(link), "/proc/%ld/comm", pid);
      FILE* comm = std::fopen(link, "r");
      if (comm == nullptr) continue;
      bool read = std::fgets(target, 64, comm) != nullptr;
      std::fclose(comm);
      if (!read) continue;
      target[std::strcspn(target, "\n")] = '\0';
    }
    if (SameNameNoCase(plat::BaseName(target), name)) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  closedir(proc);
  return found;
}

int32_t get_db_age_limit(const PolicyAccess& policy) {
  int32_t limit = static_cast<int32_t>(velmoran::stats::kDefaultDbAgeLimitDays);
  if (policy.getInt(velmoran::oid::kNotifyWhenDbOlderThan, &limit, limit) != 0)
    limit = static_cast<int32_t>(velmoran::stats::kDefaultDbAgeLimitDays);
  return limit;
}

int database_age_over_limit(const PolicyAccess& policy) {
  int64_t now = plat::WallSeconds();
  PolicyTable table;
  if (policy.getTable(velmoran::oid::kEnginesStatistics, table) != 0) return -1;
  uint32_t rows = 0, columns = 0;
  table.getTableDimensions(&rows, &columns);
  int64_t newest = 0;
  bool dated = false;
  for (uint32_t r = 0; r < rows; ++r) {
    velmoran::stats::EngineRow row;
    velmoran::stats::ReadEngineRow(table.handle(), r, row);
    int y = 0, m = 0, d = 0;
    if (!velmoran::stats::EngineRowDate(row, y, m, d)) continue;
    int64_t when = velmoran::stats::make_date_time(y, m, d);
    if (!dated || when > newest) newest = when;
    dated = true;
  }
  // Without a dated row the age is unknown: no notice (rather than an age
  // counted from 1970).
  if (!dated) return 0;
  if (now < newest) return -2;
  int64_t days = (now - newest) / 86400;
  int32_t limit = get_db_age_limit(policy);
  return days > limit ? static_cast<int>(days > INT32_MAX ? INT32_MAX : days) : 0;
}

bool BackgroundChecks::StopSignalled() const { return plat::WaitForSingle(m_stop, 0) == WAIT_OBJECT_0; }

int BackgroundChecks::Run() {
  if (m_stop == nullptr) return -1;
  while (plat::WaitForSingle(m_stop, kTickMs) == WAIT_TIMEOUT) {
    if (Elapsed(m_timers.dbLast, m_timers.dbInterval)) check_db_age();
    if (Elapsed(m_timers.ctLast, m_timers.ctInterval)) check_detection_center();
  }
  return 0;
}

void BackgroundChecks::Stop() {
  plat::SetEvent(m_stop);
  m_owner.Cancel();
  std::lock_guard<std::mutex> l(m_childLock);
  m_stopped = true;
  if (m_child > 0) kill(m_child, SIGKILL);
}

void BackgroundChecks::check_db_age() {
  if (StopSignalled()) return;
  const PolicyAccess* policy = m_policy.load();
  if (!UninstallerRunning() && policy != nullptr) {
    int days = database_age_over_limit(*policy);
    if (days > 0) {
      char text[1024];
      std::snprintf(text, sizeof(text),
                    "Virus definition databases are outdated.\n\nThe latest virus definition database file is %d "
                    "days old. To keep your protection up-to-date, please check and update virus definition "
                    "database files immediately.",
                    days);
      dlg::Dialog notice{101,
                         kNoticeCaption,
                         {{1000, text, false},
                          {-1,
                           "The latest virus definition databases and instructions how to update can be found at:",
                           false},
                          {103, kDatabaseUpdatePage, false},
                          {dlg::IDCLOSE_BUTTON, "&Close", false}}};
      // Only Close ends the notice (or the plug-in's teardown).
      while (dlg::DialogBox(notice, m_owner).command != dlg::IDCLOSE_BUTTON && !m_owner.Cancelled()) {
      }
    }
  }
  m_timers.dbLast = NowSeconds();
  m_timers.dbInterval = kRecheckInterval;
}

bool BackgroundChecks::DetectionOff() const {
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kPluginKey, key) != ERROR_SUCCESS) return false;
  DWORD value = 0;
  if (key.GetDword(kDontShowCtErrors, value) != ERROR_SUCCESS) value = 0;
  return value != 0;
}

void BackgroundChecks::SwitchDetectionOff() {
  m_timers.ctLast = kCheckOff;
  m_timers.ctInterval = kCheckOff;
}

void BackgroundChecks::save_dont_show_ct_errors(const dlg::Answer& answer) {
  if (!answer.Checked(1001)) return;
  plat::reg::Key key;
  if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kPluginKey, key) != ERROR_SUCCESS) return;
  if (key.SetDword(kDontShowCtErrors, 1) == ERROR_SUCCESS) SwitchDetectionOff();
}

void BackgroundChecks::check_detection_center() {
  if (StopSignalled()) return;
  if (DetectionOff()) {
    SwitchDetectionOff();
    return;
  }
  if (UninstallerRunning()) {
    m_timers.ctLast = NowSeconds();
    m_timers.ctInterval = kUninstallerRecheck;
    return;
  }
  char output[kAuthenticateOutput] = {};
  if (run_csdk_authenticate(output, sizeof(output)) == 1) {
    if (StopSignalled()) return;
    dlg::Dialog notice{102,
                       kNoticeCaption,
                       {{-1,
                         "The Detection Center is unreachable.\n\nCheck connectivity to Internet (port 80). If the "
                         "proxy server is used, check proxy configuration settings.",
                         false},
                        {1000, output, false},
                        {dlg::IDCLOSE_BUTTON, "&Close", false},
                        {1001, "&Do not show this message again.", true}}};
    for (;;) {
      dlg::Answer answer = dlg::DialogBox(notice, m_owner);
      if (answer.command == dlg::IDCLOSE_BUTTON) {
        save_dont_show_ct_errors(answer);
        break;
      }
      if (m_owner.Cancelled()) break;
    }
  }
  if (m_timers.ctInterval == kCheckOff) return;
  m_timers.ctLast = NowSeconds();
  m_timers.ctInterval = kRecheckInterval;
}

int BackgroundChecks::run_csdk_authenticate(char* output, size_t size) {
  if (output != nullptr && size > 0) output[0] = '\0';
  std::string program = m_ownDir + kScanServerProgram;
  std::error_code ec;
  if (m_ownDir.empty() || !std::filesystem::exists(program, ec)) return -1;
  plat::proc::SpawnOptions o;
  o.argv = {program, "--csdk-authenticate"};
  o.workingDir = m_ownDir;
  o.stdinPath = "/dev/null";
  o.stdoutPath = "/dev/null";
  o.captureOutput = true;
  o.captureErrorOnly = true;
  plat::proc::Process child;
  {
    std::lock_guard<std::mutex> l(m_childLock);
    if (m_stopped) return -1;
    if (plat::proc::Process::Spawn(o, child) != ERROR_SUCCESS) return -1;
    m_child = child.Pid();
  }
  const uint64_t deadline = plat::DeadlineAfter(kAuthenticateWaitMs);
  std::string text;
  child.ReadOutput(text, kAuthenticateWaitMs, kAuthenticateOutput - 1);
  DWORD exitCode = child.Wait(plat::RemainingMs(deadline)) == WAIT_OBJECT_0 ? child.ExitCode()
                                                                           : plat::proc::STILL_ACTIVE;
  {
    std::lock_guard<std::mutex> l(m_childLock);
    if (exitCode == plat::proc::STILL_ACTIVE) child.Kill();
    m_child = 0;
  }
  if (exitCode == plat::proc::STILL_ACTIVE) child.Wait(INFINITE);
  if (output != nullptr && size > 0) std::snprintf(output, size, "%s", text.c_str());
  if (exitCode == 200) return 1;
  if (exitCode == 0) return 0;
  return -1;
}

}  // namespace velmoran::console
