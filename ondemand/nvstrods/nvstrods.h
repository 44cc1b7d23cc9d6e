#pragma once
// The on-demand scanner nvstrods: its process state, its parts and its run.
//
// NvstrodsHooks are the program's hooks for the program frame
// (foundation/program/program_frame.h): the command line ("[-a]
// -id:<TaskID>") hands a TaskID to a resident scanner when there is one
// (exit 1); else the parts start in the order main lists them and the
// process becomes the resident: it runs its own task, then the handed-over
// ones, and ends when the queue is empty after a scan, on the global stop
// event, or when a task's settings cannot be read. Exit codes: -1 command
// line rejected or without "id:", 1 handed over, 0 done, kExitStartupFailed
// when the parts did not start, kExitHandOverFailed when a resident exists
// but did not take the TaskID.
//
// The protection service's public-folder listing request
// ("-ID:INTERNAL_REQUEST_ENUM_PUBLIC_FOLDERS_") is answered without becoming
// a resident: the credentials on standard input are read and ignored, and
// "PublicFolderList.txt" beside the program is written whole (UTF-16LE, one
// folder path from '/' per line) and renamed into place.
//
// Parts (start-up order; they stop in reverse):
//   task queue        the section and the two events (existing ones opened)
//   process objects   the marker mutex, the restart event, the stop and
//                     shutdown events (console mode: private ones; else the
//                     service's, whose absence fails the start), the
//                     logoff/shutdown handler, the language module
//   settings          g_theSettings, the statistics and the task settings
//                     store with their error reporters
//   agent provider    check-in as "Norvane Exchange Storage On-Demand
//                     Scanner" (.20.9876), the policy-change callback
//   quarantine client the quarantine client part of every program (its
//                     failure only traces)
//   scan client       nvcip_startup from the settings; a policy change of
//                     the scan client's variables brings its follow-up
//   file types        the recogniser and the type database beside the
//                     program (scan-client/filetype/file_types_part.h)
//   scan thread       the scan driver; console mode: alert 10 at start,
//                     alert 20 once the scan thread is stopped (20,000 ms,
//                     60,000 ms in console mode); the console's stop
//                     command stops the running scan
//
// Threads: the main thread runs the parts, the resident loop and the
// clean-up; a thread of the resident takes the hand-overs of other
// processes (acknowledged at once, whatever the main thread is doing) and
// another reads the handed-over tasks' settings; the scan thread and its
// scanners (scan_driver.h); the agent's pump calls OnPolicyChanged; a small
// thread answers logoff and shutdown signals: SIGHUP is a logoff, SIGTERM
// stops the scan and ends the resident as the stop event does. SIGINT
// keeps its default: a console run ends at once without clean-up. A scan
// thread or scanner that outlives its stop budget keeps every object it
// uses: no further task starts, and the clean-up ends the process instead
// of freeing them.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/program/agent_provider_part.h"
#include "foundation/program/program_frame.h"
#include "foundation/program/program_parts.h"
#include "foundation/program/settings_store_part.h"
#include "ondemand/nvstrods/scan_driver.h"
#include "ondemand/nvstrods/task_queue.h"
#include "ondemand/nvstrods/task_settings.h"
#include "ondemand/report/ods_report.h"
#include "scan-client/manager/scan_client_part.h"

class CSettings;
class NVMAProvider;
class NvVersionInfo;

namespace velmoran::nvstrods {

inline constexpr int kExitRejected = -1;
inline constexpr int kExitHandedOver = 1;
inline constexpr int kExitStartupFailed = 2;
inline constexpr int kExitHandOverFailed = 3;

inline constexpr char kModuleName[] = "Norvane Exchange Storage On-Demand Scanner";
inline constexpr char kProgramName[] = "NVSTRODS";
inline constexpr char kDebugKey[] = "SOFTWARE\\Quillet\\Norvane\\Velmoran\\Debug\\NVSTRODS";
inline constexpr DWORD kInitialScanWaitMs = 300000;
inline constexpr DWORD kCleanupBudgetMs = 20000;
inline constexpr DWORD kConsoleCleanupBudgetMs = 60000;
inline constexpr char kListingRequestTaskId[] = "INTERNAL_REQUEST_ENUM_PUBLIC_FOLDERS_";
// Bytes of the listing request's standard input that are read (and
// ignored).
inline constexpr size_t kMaxCredentialBytes = 4096;

// What the parts share.
struct Process {
  Process();
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool consoleMode = false;
  std::string fileDescription = kProgramName;
  TaskQueueObjects queue;
  plat::Handle restartEvent = nullptr;
  // Set on SIGTERM: the scan stops and the resident ends.
  plat::Handle terminateEvent = nullptr;
  plat::Handle stopEvent = nullptr;
  plat::Handle shutdownEvent = nullptr;
  // The settings store and the statistics, published by the settings part
  // while it is started.
  CSettings* settings = nullptr;
  ods::CStatistics* statistics = nullptr;
  std::unique_ptr<TaskSettingsStore> tasks;
  // The agent provider part's provider, from its attachment before the
  // check-in until after its session ended.
  NVMAProvider* provider = nullptr;
  std::unique_ptr<ScanDriver> driver;
  // The task report (g_odsReport), made with the agent provider.
  std::unique_ptr<ods::ODSReport> report;
  // The connection the settings use (the provider once it exists).
  NvmaConnection* connection() const;
  // The command line's TaskID, which the resident runs first.
  std::string taskId;
};

class TaskQueuePart final : public program::Part {
 public:
  explicit TaskQueuePart(Process& p) : Part("task queue"), m_p(p) {}
  bool start() override;
  void stop() override;

 private:
  Process& m_p;
};

class ProcessObjectsPart final : public program::Part {
 public:
  explicit ProcessObjectsPart(Process& p) : Part("process objects"), m_p(p) {}
  bool start() override;
  void stop() override;

 private:
  Process& m_p;
};

// The settings store part of every program (g_theSettings), with the task
// settings store, which reads it, gone first at stop.
class SettingsPart final : public program::SettingsStorePart<CSettings, ods::CStatistics> {
 public:
  explicit SettingsPart(Process& p);
  ~SettingsPart() override;
};

// The agent provider of every program, with the task settings store and
// the task report that use its connection.
class AgentProviderPart final : public program::AgentProviderPart {
 public:
  // `settings` outlives the part.
  AgentProviderPart(Process& p, const SettingsPart& settings);
};

// The scan client part of every program, started from the scanner's own
// settings copy.
class ScanClientPart final : public scanclient::ScanClientPart {
 public:
  explicit ScanClientPart(Process& p);
  std::vector<program::PolicyOid> policyOids() const override;
  void policyChanged(const std::vector<std::string>& oids) override;

 private:
  Process& m_p;
};

class ScanThreadPart final : public program::Part {
 public:
  ScanThreadPart(Process& p, ScanHooks hooks) : Part("scan thread"), m_p(p), m_hooks(std::move(hooks)) {}
  bool start() override;
  void stop() override;
  std::vector<program::PolicyOid> policyOids() const override;
  void policyChanged(const std::vector<std::string>& oids) override;

 private:
  Process& m_p;
  ScanHooks m_hooks;
  // The driver is made and freed here on the main thread while a stop
  // command may come on the agent's thread: both hold this lock.
  std::mutex m_driverLock;
};

// The program's hooks for the frame: command line and hand-over, the
// resident loop once the parts are up, and the clean-up.
program::FrameHooks NvstrodsHooks(Process& process);

// The resident loop with the command line's TaskID.
void run(Process& process, const std::string& taskId);

// Answers the protection service's public-folder listing request.
int WritePublicFolderList();

}  // namespace velmoran::nvstrods
