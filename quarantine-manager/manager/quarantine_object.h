#pragma once
// CFQuarantineManager: the object behind the class FQuarantineManager, one
// per process. It takes quarantined mails and attachments from the clients
// (a row in the quarantine database, a file in the quarantine store), keeps
// the quarantine counters of the statistics in step, writes failures to the
// action log, records the outcome of releases and reprocessing, and watches
// the store: a policy watcher follows changes of the quarantine directory
// and thresholds and checks the quarantine against its size and item
// thresholds once a minute (alerts 376, 377).
//
// Quarantining an item: the work file is first copied into the current
// sub-directory under a hidden name and synced, with no transaction open
// and no lock held (a large copy holds up no other writer of the database,
// and the syncs of calls side by side share the file system's journal
// commits); then one short transaction inserts the row, gives it its
// storage path, renames the copy to that stored name (which carries the
// row's id) and syncs the directory. The row becomes visible only with its
// path, after the file is on disk under that name. The stored name is
// taken only after every statement but the commit has succeeded: a failed
// statement ends the transaction at once, after which another call may get
// the same id and name, so a call never renames onto or removes a stored
// name whose row it no longer holds. Any failure takes
// back both (the client then gets 0x80040203 or 0x80040204 and keeps, or
// spools, its work file). A reported success therefore always has its row
// and its file on disk. A process that ends in the middle leaves at most a
// hidden copy, which the next construction deletes, or (between the rename
// and the commit) a stored file without a row, which stays.
//
// Group commit: calls whose copies are made wait in one queue; one of them
// at a time commits every call waiting (at most kMaxCommitGroup) in that one
// transaction: the rows, the paths, the renames, one sync per directory,
// one commit with its one log sync; then answers them all. A group that
// fails anywhere before its commit is rolled back, its copies get their
// hidden names again, and each of its calls then commits alone on its own
// thread, with the results a call alone gets.
//
// Needs g_settings (the quarantine directory, thresholds, files per
// sub-directory); uses g_statistics and g_logger when they exist. The
// quarantine directory must exist; sub-directories are made as needed.
//
// Locks: the store lock covers every change of the store state (rollover,
// the choice of a copy's directory, count), the watcher's re-initialisation
// and the threshold check; it is not held during a copy. The group lock
// covers only the commit queue; the committing call holds no lock while it
// commits. A committing call holds its database transaction (one pooled
// connection) only across the renames of its group's copies and never
// takes a second connection; the store lock is never held while waiting for
// the database.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/sync/safe_thread.h"
#include "foundation/sync/sync.h"
#include "lib/quarantine/database/vlt_database.h"
#include "lib/quarantine/interface/quarantine_manager.h"

namespace vlt {

constexpr uint32_t kThresholdPeriodMs = 60000;
// Timer ticks between two threshold alerts while the quarantine stays over.
constexpr uint16_t kThresholdAlertTicks = 59;
constexpr uint32_t kPolicyWatcherStopMs = 5000;
// The most quarantine calls one transaction commits.
constexpr size_t kMaxCommitGroup = 64;
constexpr const char* kSqlUnavailableText = "SQL Server is unavailable or does not exist.";

class CFQuarantineManager final : public IFQuarantineManager {
 public:
  // Throws std::runtime_error when the object cannot be made (traced).
  CFQuarantineManager();
  ~CFQuarantineManager() override;
  CFQuarantineManager(const CFQuarantineManager&) = delete;
  CFQuarantineManager& operator=(const CFQuarantineManager&) = delete;

  HRESULT QuarantineMail(const VLT_QUARANTINE_MAIL_INFO* MailInfo, int64_t* quarantineId) override;
  HRESULT QuarantineAttachment(const VLT_QUARANTINE_ATTACHMENT_INFO* AttachmentInfo, int64_t* quarantineId) override;
  HRESULT ProcessQuarantinedItemCompleted(int64_t quarantineId, int32_t processStatus,
                                          const std::string& reasonDetails) override;
  HRESULT UpdateQuarantinedItemReason(int64_t quarantineId, int32_t processStatus,
                                      const std::string& reasonDetails) override;

  // A work file copied into the store under its hidden name.
  struct StoreCopy {
    std::string directory;  // the sub-directory
    std::string name;       // the hidden name
    std::string path() const { return directory + "/" + name; }
  };

  // The store.
  bool InitializeQuarantineDirectory();
  bool GetCurrentQuarantineSubDirectory(const std::string& quarantineDirectory);
  HRESULT CreateNewSubDirectory();
  // Copies the caller's work file into the current sub-directory under a
  // hidden name. The caller's account comes from the call in progress (this
  // process's own for a call from inside it).
  HRESULT CopyToQuarantineStorage(const std::string& source, StoreCopy& copy);
  // Deletes a file (or copy) of a quarantine call that is being taken back.
  void ForgetStoredFile(const std::string& stored);
  HRESULT CompileQuarantinedMailName(int64_t quarantineId, std::string& name);
  HRESULT CompileQuarantinedAttachmentName(int64_t quarantineId, const std::string& objectId, std::string& name);
  void CleanUpOldEmptyFolders();
  // Deletes the hidden copies that a process which ended in the middle of a
  // quarantine call left in the store's sub-directories; not in a directory
  // shared with other servers. Every other file stays; those that no row
  // names are traced (the database may be a new or restored one that does
  // not know them). The number deleted.
  uint32_t RemoveUnfinishedCopies();

  void NotifyIfQuarantineThreshholdSizeReached();
  static void InitializeStatistics(CVltDatabase& database);
  static void UpdateStatistics(int32_t reason, uint32_t items, uint64_t size);
  static std::string GetCurrentQuarantineSubDirectoryPath();
  void NotifyUserSqlIsNotAvailable(bool available);

  const std::string& HostIdentity() const { return m_hostIdentity; }
  uint32_t FileCount();
  // The calls waiting for a group to take them.
  size_t WaitingCommits();

 private:
  struct Item;  // what the two quarantine calls share
  // A call whose copy is made, waiting to be committed; `hr` and `id` are
  // its answer once `done`.
  struct Commit {
    const Item* item = nullptr;
    StoreCopy copy;
    std::string stored;  // the copy's stored path once renamed
    int64_t id = 0;
    HRESULT hr = S_OK;
    bool done = false;
  };
  HRESULT Quarantine(const Item& item, int64_t* quarantineId);
  // Queues the call and returns once its group is committed (or failed:
  // `hr` is E_PENDING then); commits the waiting calls itself when no other
  // call is committing.
  void CommitInGroup(Commit& commit);
  void CommitGroup(const std::vector<Commit*>& group);
  // One call alone in its own transaction.
  void CommitOne(Commit& commit);
  bool InsertRow(const Item& item, CVltDatabase::PendingItem& pending, int64_t& id);
  // The stored name of an item's copy; it carries the time it is made, so a
  // call makes it once.
  std::string StoredNameOf(const Item& item, int64_t quarantineId);
  // True, with its id, when an item of this commit token is stored.
  bool AlreadyStored(const std::string& commitToken, int64_t* quarantineId);
  // Quarantine with its failures turned into results and written to the
  // action log.
  HRESULT Guarded(const Item& item, int64_t* quarantineId);
  // Gives a copy its stored name (rename, directory synced); `stored` is its
  // path then.
  HRESULT NameStoredCopy(const StoreCopy& copy, const std::string& name, std::string& stored);
  static DWORD PolicyNotificationWatcher(SafeThreadStartInfo* info);
  void ReadThresholds();

  std::unique_ptr<CVltDatabase> m_database;
  NvCriticalSection m_storeLock;
  HANDLE m_thresholdTimer = nullptr;
  HANDLE m_dirChangedEvent = nullptr;
  std::string m_hostIdentity;
  std::string m_quarantineDirectory;  // with a trailing "/"
  int32_t m_sizeThreshold = 0;
  int32_t m_itemsThreshold = 0;
  int32_t m_thresholdNotification = 0;
  uint32_t m_fileCount = 0;
  uint16_t m_itemsCountdown = 0;
  uint16_t m_sizeCountdown = 0;
  SafeThread m_policyWatcher;
  std::mutex m_groupLock;
  std::condition_variable m_groupDone;
  std::vector<Commit*> m_waiting;  // under m_groupLock
  bool m_committing = false;       // under m_groupLock
};

// Raises alert 601 once when the database turns unavailable (process-wide:
// the quarantine object, the background workers and the timers share it);
// a later success re-arms it.
void NotifySqlAvailability(bool available);

// The one object of the process; null (traced) when it cannot be made.
std::shared_ptr<IFQuarantineManager> MakeFQuarantineManager();

namespace test {
// The steps of a quarantine call after each of which a test may act (stop
// the process there, or look at the database).
// Refused: a call's statement failed after its insert (its transaction has
// ended), before the call takes back what it made.
enum class CommitStep { Copied, Inserted, Named, Refused };
// Called on the calling thread at each step; null: nothing.
void SetCommitStepHook(std::function<void(CommitStep)> hook);
}  // namespace test

}  // namespace vlt
