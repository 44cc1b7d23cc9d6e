#pragma once
// The scan server's housekeeping threads and its quarantine store:
//  - the work-directory cleaner deletes work files ("nvavs*", regular files
//    only, links never followed) not touched for the clean interval, and
//    raises alert 250 when the work directory's disk is at or below its
//    free-space limit;
//  - the server quarantine copies content (a file, or an in-memory object
//    of the calling scan, found in the engines' registry of such objects)
//    into <quarantine>/infect, suspect or uncert as "NVAVS<yyyymmdd><8 hex digits>.[<ext>]" (UTC date, a
//    process-wide sequence number, the content name's extension reduced to
//    letters, digits, '_' and '-', at most 16), never following a link,
//    and raises alert 100 or 110;
//  - the quarantine cleaner deletes quarantined files older than the
//    configured days, totals the quarantine and raises alert 263 (at most
//    once an hour) when it reaches the size threshold;
//  - the spool sweeper deletes the files local-mode clients left in the
//    spool folder when they ended before their transfer did (killed), at
//    the start and every kSpoolSweepPeriodMs (SweepSpoolFilesOfGoneClients),
//    so a dead client's file goes within kSpoolSweepMinAgeSec plus that
//    period of its last write.
// Times come from the platform clock, so tests drive them with a TestClock.
// Each cleaner is joined by its stop (and by its destructor) before the
// objects it reads may go. Settings come from the function given, read at
// start and after each update(); lock order: none held while calling out.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/kobj/kobj.h"
#include "scan-server/scan/file_helpers.h"

namespace nvavsd {

class IScanDataSource;

constexpr uint32_t kWorkDirInitialIntervalSec = 1800;
constexpr uint32_t kWorkDirCleanerMaxWaitMs = 15000;
constexpr int64_t kDiskSpaceCheckSec = 15;
constexpr uint32_t kQuarantineCleanerWaitMs = 3600000;
constexpr int64_t kQuarantineSizeAlertSec = 3600;
constexpr size_t kQuarantineExtensionMax = 16;

struct CleanerSettings {
  std::string spoolFolder;  // local-mode clients' files
  std::string workingDirectory;
  uint32_t workDirCleanInterval = 0;   // s
  uint32_t workDirFreeSpaceLimit = 0;  // MB
  std::string quarantineDirectory;
  uint32_t quarantineInterval = 0;       // days, 0 never
  uint32_t quarantineSizeThreshold = 0;  // MB, 0 no alert
  int32_t quarantineMassWorms = 0;
  std::string massWormKeywords;
};
using CleanerSettingsSource = std::function<CleanerSettings()>;

// One thread that re-reads its settings when told and otherwise wakes on
// its own period.
class CleanerThread {
 public:
  virtual ~CleanerThread();
  // Starts the thread; true once it runs (within 5000 ms).
  bool start();
  // Stops and joins it; true when it was running.
  bool stop();
  // The settings changed: the thread reads them before its next pass.
  bool update();

 protected:
  explicit CleanerThread(CleanerSettingsSource settings) : m_settings(std::move(settings)) {}
  // One pass; `reread` when the settings changed. Gives the wait until the
  // next pass in ms.
  virtual uint32_t pass(bool reread) = 0;
  bool stopRequested() const;
  CleanerSettingsSource m_settings;

 private:
  static void body(void* self);
  HANDLE m_stop = nullptr;
  HANDLE m_changed = nullptr;
  HANDLE m_thread = nullptr;
};

// A file of the spool folder is swept when it is a regular file with one
// link (a client's own file has no other name; a file that has one is left
// alone) named for a client process (scip::SpoolFileClientPid), that
// process is gone (no process of that id runs under the file's owner, or
// only one started after the file was last written), and nobody wrote it for
// kSpoolSweepMinAgeSec: never a file a live client still writes or hands
// over. The folder must be root's or the server's; entries are looked at
// and removed through it, no link followed. Other accounts' files go too,
// by the same rule: a name cannot keep a file whose client is gone. `now`
// is the wall clock in seconds; `stop`, asked between entries, ends the
// sweep early. The number of files removed.
constexpr int64_t kSpoolSweepMinAgeSec = 540;
constexpr uint32_t kSpoolSweepPeriodMs = 60000;
size_t SweepSpoolFilesOfGoneClients(const std::string& spoolFolder, int64_t now,
                                    const std::function<bool()>& stop = {});

class SpoolSweeper final : public CleanerThread {
 public:
  explicit SpoolSweeper(CleanerSettingsSource settings) : CleanerThread(std::move(settings)) {}
  ~SpoolSweeper() override;

 private:
  uint32_t pass(bool reread) override;
  std::string m_folder;
};

class WorkDirCleaner final : public CleanerThread {
 public:
  explicit WorkDirCleaner(CleanerSettingsSource settings) : CleanerThread(std::move(settings)) {}
  ~WorkDirCleaner() override;
  void check_and_report_wdir_diskspace();

 private:
  uint32_t pass(bool reread) override;
  std::string m_directory;
  uint32_t m_interval = kWorkDirInitialIntervalSec;
  int64_t m_lastCleanup = 0;
  int64_t m_lastDiskCheck = 0;
};

// What to quarantine: the content (a work file, a client's spool file, or
// the pseudo name of an in-memory object or of an engine file record of the
// calling scan), the name it came under, why, and from whom.
struct QuarantineRequest {
  uint16_t clientType = 0;
  uint32_t transactionId = 0;
  std::string contentPath;
  std::string fileName;
  std::string reason;
  std::string sender;
  std::string recipients;
  std::string protocol;
  int kind = 0;  // 1 infected, 2 suspected, other uncertain
};

class ServerQuarantine final : public CleanerThread {
 public:
  explicit ServerQuarantine(CleanerSettingsSource settings) : CleanerThread(std::move(settings)) {}
  ~ServerQuarantine() override;

  // Stores the content (alert 100) or says why not (alert 110); false when
  // nothing was stored, also for a skipped mass-mailer.
  bool doQuarantineFile(const QuarantineRequest& request);
  // A new path in the kind's folder for a content name; empty on failure.
  std::string make_quarantine_path(int kind, const std::string& fileName);
  bool find_mass_mailer_keywords(const std::string& reason);
  // Adds to the quarantine's total (0 only checks) and alerts on the
  // threshold.
  void update_quarn_size(int64_t delta);
  int64_t size() const;

 private:
  uint32_t pass(bool reread) override;
  bool copyInto(const std::string& from, const std::string& to, int64_t* size, int* error);
  bool storeObject(const std::string& name, IScanDataSource& object, const std::string& to, int64_t* size, int* error);
  // Counts `size` into the total and writes a fresh file `to` with what
  // `fill` puts into its descriptor (0, or an errno).
  bool store(const std::string& what, int64_t size, const std::string& to,
             const std::function<int(int out, bool* writeFailed)>& fill, int* error);
  std::string m_directory;
  int64_t m_maxAge = 0;
  mutable std::mutex m_sizeLock;
  int64_t m_size = -1;
  int64_t m_lastSizeAlert = 0;
};

}  // namespace nvavsd
