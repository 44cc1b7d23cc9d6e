#pragma once
// CQuarantineManager: the client side of the quarantine manager's interface
// in every process that quarantines. A scanner writes an item to a work file
// in the quarantine working directory and commits it here; the manager
// copies the file into its store and the client deletes the work file. When
// the manager cannot be reached the request is spooled (spool_request.h) and
// the replay thread "VLT_IN_MANAGER" of the protection service commits it
// later, 60 s after it starts and then 600 s after the end of each pass.
// A client with promptReplay (every program's) also replays on its own: its
// thread "VLT_IN_PROMPT" passes over the spool soon after this process
// spooled (and at its start when requests are waiting), then again with a
// back-off from kPromptReplayFirstWaitMs doubling to kPromptReplayMaxWaitMs
// for as long as the manager cannot be reached, so a commit goes in soon
// after the manager is back, with or without a protection service. Replays
// of one request file never overlap: a pass takes a lock on the file and
// passes over one that another pass (of any process) holds.
//
// Every attempt activates a fresh instance of the manager's class and
// releases it at the attempt's end; only RPC-class failures are retried
// (three attempts in all). A failed commit raises an alert (365 for an
// attachment, 366 for a whole mail) and is spooled unless the caller forbids
// it, so the caller sees 0 both when the item is in the quarantine (id set,
// work file gone) and when it is spooled (id all ones, work file kept).
//
// The quarantine directory check (setQuarantineDirectory) accepts a changed
// QuarantineStoragePath once a file can be made in it, and records it as
// the accepted copy in policy; the work directory itself is the client's
// working directory, confined like its spool folders (spool_request.h).
//
// Ownership and locks: one instance per process (CreateQuarantineManager /
// DestroyQuarantineManager), reference-counted; callers hold it through a
// CQarantManagerGuard on their stack. The manager lock (process-wide) guards
// only the instance pointer; the instance lock serialises activations; no
// lock is held during a call to the manager, and the instance lock is never
// taken under the manager lock. The last reference may be dropped on the
// replay thread itself (either), which then finishes without being waited
// for.
// The directory lock serialises directory checks; under it the settings
// store takes its own lock.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/sync/safe_thread.h"
#include "foundation/sync/sync.h"
#include "lib/quarantine/interface/quarantine_manager.h"
#include "platform/com/client.h"
#include "platform/types.h"
#include "quarantine-client/property_bag.h"
#include "quarantine-client/reasons.h"
#include "quarantine-client/spool_request.h"

constexpr int kCommitAttempts = 3;
constexpr const char* kReplayThreadName = "VLT_IN_MANAGER";
constexpr uint32_t kReplayFirstWaitMs = 60000;
constexpr uint32_t kReplayPassWaitMs = 600000;
constexpr uint32_t kReplayStopTimeoutMs = 3000;
constexpr const char* kPromptReplayThreadName = "VLT_IN_PROMPT";
constexpr uint32_t kPromptReplayFirstWaitMs = 1000;
constexpr uint32_t kPromptReplayMaxWaitMs = 30000;
// What any failure to reach the manager is reported as.
constexpr HRESULT kManagerNotReached = MakeHr(0x800706ACu);
constexpr uint64_t kNoQuarantineId = 0xFFFFFFFFFFFFFFFFull;

using plat::com::IsRpcClassFailure;

namespace velmoran::quarantine::test {
// Runs one replay pass of the process's client on the calling thread, as
// the replay thread does; false without an instance.
bool RunReplayPass();
}  // namespace velmoran::quarantine::test

class CSettings;

// What a process's client does besides committing attachments.
struct QuarantineClientOptions {
  bool replayThread = true;  // the protection services
  // The SMTP scanner and the 32-bit service; a client with the replay
  // thread commits whole mails whatever this says, since it replays what
  // the SMTP scanner spooled.
  bool wholeMails = false;
  // The settings store the working and quarantine directories are read
  // from; g_theSettings when null.
  ::CSettings* settings = nullptr;
  // What this process spooled is replayed by itself soon after the manager
  // is back (the programs; tests drive the replay themselves).
  bool promptReplay = false;
};

class CQuarantineManager {
 public:
  explicit CQuarantineManager(const QuarantineClientOptions& options);
  ~CQuarantineManager();
  CQuarantineManager(const CQuarantineManager&) = delete;
  CQuarantineManager& operator=(const CQuarantineManager&) = delete;

  void AddRef();
  // Destroys the instance when the count reaches 0.
  void Release();

  // `strings`: objectId (the attachment's name), sender, recipients,
  // subject, mailBoxName, parentFolder; a null string is empty.
  HRESULT commitAttachment(const char* storagePath, uint32_t attachmentSize, const char* const* strings,
                           int reasonIndex, const char* reasonDetails, const void* metaData,
                           uint32_t metaDataLength, uint64_t* quarantineId, bool noSpool);
  // Whole-mail builds only (E_NOTIMPL otherwise); `mail.storagePath` names
  // the work file.
  HRESULT commitMail(const VLT_QUARANTINE_MAIL_INFO& mail, uint64_t* quarantineId, bool noSpool);
  // One report to the manager, without spooling: 0, or the failure.
  HRESULT notifyVLT(uint64_t quarantineId, bool processCompleted, int32_t processStatus,
                    const char* reasonDetails);
  // Replays one request file, the one the caller holds locked (`locked`:
  // its identity); deletes that file when done with or invalid, never
  // another one found under its name by then. A commit this client cannot
  // make (a whole mail without whole-mail support) stays for one that can
  // (S_FALSE).
  HRESULT recommitObject(const char* path, const struct stat& locked);
  bool getWorkingDirectory(std::string& path);
  // The working directory for a new work file: made (mode 0700) when it is
  // missing; 0x8007010B without one, E_ACCESSDENIED when it is open to
  // other accounts.
  HRESULT getWorkFileDirectory(std::string& path);
  // The quarantine directory check. `alert` is kept for the callers' form;
  // no alert belongs to the check.
  void setQuarantineDirectory(bool alert);
  HRESULT getVLTInterface(std::shared_ptr<IFQuarantineManager>& p);
  HRESULT spoolAttachment(const VLT_QUARANTINE_ATTACHMENT_INFO& record);
  HRESULT spoolMail(const VLT_QUARANTINE_MAIL_INFO& record);
  HRESULT spoolNotify(uint64_t quarantineId, bool processCompleted, int32_t processStatus,
                      const char* reasonDetails);

  void SignalStop();

  // The settings store of the options, or g_theSettings.
  ::CSettings* settings() const;

 private:
  friend bool velmoran::quarantine::test::RunReplayPass();

  // Up to kCommitAttempts calls, each on a fresh instance.
  template <class Call>
  HRESULT attempt(Call call);
  // Commits a mail or attachment record; spools it on failure unless noSpool.
  template <class Record>
  HRESULT commitRecord(const Record& record, uint32_t size, uint64_t* quarantineId, bool noSpool);
  template <class Record>
  HRESULT spoolCommit(const Record& record);
  // True when the pass ended because the manager could not be reached.
  bool replayPass(HANDLE stopEvent);
  static DWORD VltInManagerThread(SafeThreadStartInfo* info);
  static DWORD PromptReplayThread(SafeThreadStartInfo* info);
  // Tells the prompt replay that a request was spooled.
  void WakePromptReplay();

  std::atomic<uint32_t> m_refs{1};
  NvCriticalSection m_instanceLock;
  NvCriticalSection m_directoryLock;
  QuarantineClientOptions m_options;
  SafeThread m_thread;
  HANDLE m_promptWake = nullptr;  // auto-reset
  SafeThread m_promptThread;
};

bool CreateQuarantineManager(const QuarantineClientOptions& options = QuarantineClientOptions());
void DestroyQuarantineManager();

class CQarantManagerGuard {
 public:
  CQarantManagerGuard();
  virtual ~CQarantManagerGuard();
  CQarantManagerGuard(const CQarantManagerGuard&) = delete;
  CQarantManagerGuard& operator=(const CQarantManagerGuard&) = delete;

  CQuarantineManager* get() const { return m_instance; }
  CQuarantineManager* operator->() const { return m_instance; }
  explicit operator bool() const { return m_instance != nullptr; }

 private:
  CQuarantineManager* m_instance;
};

// The metadata of a quarantined attachment: a bag of type SPOOL_OBJ_ATTACH
// with `strings` (as commitAttachment takes them) under 0x2000, 0x2005,
// 0x2006, 0x200A, 0x2007 and 0x2008, then the reason details (0x2002) and
// the size (0x2003, 32-bit). False when the bag could not be built.
bool BuildAttachmentBag(CPropertyBag& bag, const char* const* strings, const char* reasonDetails, uint32_t size);

// The directory check of the single instance; nothing without one.
void UpdateQuarantineDirectory(bool alert);

// The report through the guard, spooled when it fails.
HRESULT NotifyVLT(uint64_t quarantineId, bool processCompleted, int32_t processStatus, const char* reasonDetails);
