#pragma once
// The console plug-in's background checks: a worker that wakes every 15 s
// of the platform clock and, when their intervals have passed, checks the
// age of the newest virus definition database (notice 101 when it is older
// than the policy's limit) and whether the scan server reaches its detection
// service (notice 102 with what "nvavsd --csdk-authenticate" wrote to
// standard error). Neither notice appears while the uninstaller "nvuninst"
// runs; "DontShowCtErrors" (or ticking box 1001 of notice 102) switches the
// detection check off for the rest of the load.
//
// Threads: the worker runs Run() and shows the notices on its own thread.
// The timers belong to the worker once it runs. Stop() (any thread) makes
// every wait of the worker end soon: the stop event, the notice shown (ended
// by its owner) and the authentication program (killed); the caller then
// joins the worker before it releases the policy access object it lent.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "console-plugin/policy_objects.h"
#include "platform/kobj/kobj.h"
#include "platform/process/process.h"
#include "standins/dialogs/dialogs.h"

namespace velmoran::console {

// The uninstaller, the scan server program and their base names.
inline constexpr char kUninstallerName[] = "nvuninst";
inline constexpr char kScanServerProgram[] = "nvavsd";
// Where notice 101 sends the administrator for database updates (a setting
// of the build).
inline constexpr char kDatabaseUpdatePage[] = "https://update.norvane.example/talmire/databases/";
// The plug-in's key and its value that switches notice 102 off.
inline constexpr char kPluginKey[] = "SOFTWARE\\Quillet\\Norvane\\Manager\\Plug-Ins\\Talmire";
inline constexpr char kDontShowCtErrors[] = "DontShowCtErrors";
inline constexpr char kNoticeCaption[] = "Norvane Talmire";

// Periods of the checks, in seconds.
inline constexpr int32_t kTickMs = 15000;
inline constexpr int32_t kFirstDbCheck = 30, kFirstCtCheck = 35;
inline constexpr int32_t kUninstallDbCheck = 3630, kUninstallCtCheck = 3635;
inline constexpr int32_t kRecheckInterval = 3600, kUninstallerRecheck = 35;
inline constexpr int32_t kCheckOff = INT32_MAX;
// The authentication program's time and output bounds.
inline constexpr uint32_t kAuthenticateWaitMs = 60000;
inline constexpr size_t kAuthenticateOutput = 1024;

// Timers of the two checks: last run (seconds since 1970) and interval.
struct CheckTimers {
  int32_t dbLast = 0, dbInterval = kFirstDbCheck;
  int32_t ctLast = 0, ctInterval = kFirstCtCheck;
};

// The pid of a running process whose executable's base name equals `name`
// without regard to case (read from /proc; the kernel's name of the process
// where its executable cannot be read), 0 when none.
pid_t find_running_process(const char* name);
// Whether the uninstaller runs.
bool UninstallerRunning();

// Days by which the newest dated row of the engines statistics table is
// older than the limit: the days when above the limit, else 0; -1 when the
// table cannot be read, -2 when the newest date lies ahead of now, 0 when no
// row has a date.
int database_age_over_limit(const PolicyAccess& policy);
// The limit in days (kNotifyWhenDbOlderThan, or the default).
int32_t get_db_age_limit(const PolicyAccess& policy);

class BackgroundChecks {
 public:
  // `stop` stays owned by the caller and must outlive the worker.
  BackgroundChecks(plat::Handle stop, std::string ownDir, const CheckTimers& timers)
      : m_stop(stop), m_ownDir(std::move(ownDir)), m_timers(timers) {}
  BackgroundChecks(const BackgroundChecks&) = delete;
  BackgroundChecks& operator=(const BackgroundChecks&) = delete;

  // Lends the worker the policy access object once the agent connection is
  // up (null: none yet). The object must outlive the worker.
  void SetPolicy(const PolicyAccess* policy) { m_policy.store(policy); }

  // The worker's body: 0 once the stop event is set, -1 without one.
  int Run();
  // Ends the worker's waits (see the header comment). Any thread.
  void Stop();

  void check_db_age();
  void check_detection_center();
  // 1 the detection service is unreachable, 0 reachable, -1 the test could
  // not be made; `output` receives what the program wrote to standard error.
  int run_csdk_authenticate(char* output, size_t size);

  const CheckTimers& timers() const { return m_timers; }

 private:
  bool StopSignalled() const;
  bool DetectionOff() const;
  // Writes "DontShowCtErrors" = 1 when box 1001 was ticked, and switches the
  // check off when that succeeded.
  void save_dont_show_ct_errors(const dlg::Answer& answer);
  void SwitchDetectionOff();

  plat::Handle m_stop;
  std::string m_ownDir;
  CheckTimers m_timers;
  std::atomic<const PolicyAccess*> m_policy{nullptr};
  dlg::DialogOwner m_owner;
  // The authentication program while it runs (its pid, 0 when none) and
  // whether Stop came: taken by the worker and by Stop.
  std::mutex m_childLock;
  pid_t m_child = 0;
  bool m_stopped = false;
};

namespace test {
// Looks for the uninstaller under another name (tests that run side by side
// each start one of their own).
void SetUninstallerName(const std::string& name);
}  // namespace test

}  // namespace velmoran::console
