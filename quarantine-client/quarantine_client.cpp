#include "quarantine-client/quarantine_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <new>
#include <type_traits>
#include <vector>

#include "foundation/alerts/alerts.h"
#include "foundation/crash/crash_handler.h"
#include "foundation/settings/settings.h"
#include "foundation/trace/trace.h"
#include "lib/quarantine/interface/quarantine_manager_com.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "quarantine-client/alerts.h"
#include "quarantine-client/paths.h"

namespace {

const char* const kTraceModule = "quarantine";
constexpr HRESULT kInvalidData = MakeHr(0x8007000Du);
// A request this client leaves for another (not an error of the replay).
constexpr HRESULT kNotForThisClient = S_FALSE;
constexpr size_t kTracedRecipientsBytes = 117;
// Bounds of a quarantine directory the check accepts, in characters.
constexpr size_t kMinQuarantineDirChars = 3;
constexpr size_t kMaxQuarantineDirChars = 248;

NvCriticalSection& ManagerLock() {
  static NvCriticalSection* lock = new NvCriticalSection();
  return *lock;
}
CQuarantineManager* g_instance = nullptr;

// Runs a call with the exception translator installed; an exception becomes
// E_FAIL (a structured one is reported first).
template <class F>
HRESULT Guarded(F&& body) {
  SeTranslatorFunction previous = SeTranslatorInstall();
  HRESULT hr = E_FAIL;
  try {
    hr = body();
  } catch (const SE_Exception& e) {
    ReportSeException(e);
    hr = E_FAIL;
  } catch (...) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
    hr = E_FAIL;
  }
  SeTranslatorRestore(previous);
  return hr;
}

std::string Text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// The first bytes of a text for a trace line, never splitting a character.
std::string Cut(const std::string& s, size_t bytes) {
  if (s.size() <= bytes) return s;
  size_t n = bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The spool file stem of a commit: its work file's name, when that is a
// request name the replay lists; a fresh time-form stem otherwise.
std::string CommitSpoolName(const std::string& storagePath) {
  std::string name(plat::BaseName(storagePath));
  const bool usable = storagePath.find_first_of("/\\") != std::string::npos && !name.empty() &&
                      IsSpoolFileName(name + kSpoolExtension);
  if (!usable) MakeSpoolFileName(name, false, 0);
  return name;
}

void RaiseNotReached(const VLT_QUARANTINE_ATTACHMENT_INFO& r, uint32_t size, const std::string& details) {
  report_event(kAlertQuarantineNotReached, r.objectId, std::to_string(size), details);
}
void RaiseNotReached(const VLT_QUARANTINE_MAIL_INFO& r, uint32_t, const std::string& details) {
  report_event(kAlertMailQuarantineNotReached, r.sender, r.recipients, r.subject, details);
}

// Characters of a UTF-8 text.
size_t CountChars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Whether a file can be made in the folder: one of a fresh name, removed at
// once.
bool CanCreateFileIn(const std::string& folder) {
  std::string name;
  const std::string path = JoinPath(plat::MapPath(folder).string(), MakeSpoolFileName(name, false, 0));
  NVTRACE(kTraceModule, TRACE_INFO, 1, "Try to create file : '%s'\n", path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "CreateFile() Failed : %d\n", errno);
    return false;
  }
  close(fd);
  unlink(path.c_str());
  NVTRACE(kTraceModule, TRACE_INFO, 1, "Done.\n");
  return true;
}

}  // namespace

// ---- the instance ----

CQuarantineManager::CQuarantineManager(const QuarantineClientOptions& options) : m_options(options) {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "CQuarantineManager::CQuarantineManager()\n");
  // The replay commits whatever the scanners of this server spooled, the
  // SMTP sink's whole mails included.
  if (m_options.replayThread) m_options.wholeMails = true;
  if (m_options.replayThread && !m_thread.Start(kReplayThreadName, VltInManagerThread, nullptr))
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "Can't start VLTIN_MANAGER thread\n");
  if (m_options.promptReplay) {
    m_promptWake = plat::CreateEvent(false, false);
    if (m_promptWake == nullptr || !m_promptThread.Start(kPromptReplayThreadName, PromptReplayThread, m_promptWake))
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "Can't start %s thread\n", kPromptReplayThreadName);
  }
}

CQuarantineManager::~CQuarantineManager() {
  m_thread.SignalStop();
  m_promptThread.SignalStop();
  NVTRACE(kTraceModule, TRACE_INFO, 1, "CQuarantineManager::~CQuarantineManager()\n");
  // On a replay thread itself (it dropped the last reference) this does
  // not wait: the thread ends on its own once its pass returns, and looks
  // at nothing of the instance after that.
  m_thread.Stop(kReplayStopTimeoutMs);
  m_promptThread.Stop(kReplayStopTimeoutMs);
  if (m_promptWake != nullptr) plat::CloseHandle(m_promptWake);
}

void CQuarantineManager::AddRef() { m_refs.fetch_add(1); }

void CQuarantineManager::Release() {
  if (m_refs.fetch_sub(1) == 1) delete this;
}

void CQuarantineManager::SignalStop() {
  m_thread.SignalStop();
  m_promptThread.SignalStop();
}

void CQuarantineManager::WakePromptReplay() {
  if (m_promptWake != nullptr) plat::SetEvent(m_promptWake);
}

bool CreateQuarantineManager(const QuarantineClientOptions& options) {
  FLockGuard lock(&ManagerLock());
  if (g_instance == nullptr) {
    try {
      g_instance = new CQuarantineManager(options);
    } catch (...) {
      g_instance = nullptr;
    }
  }
  return g_instance != nullptr;
}

void DestroyQuarantineManager() {
  CQuarantineManager* instance = nullptr;
  {
    FLockGuard lock(&ManagerLock());
    instance = g_instance;
    g_instance = nullptr;
    if (instance != nullptr) instance->SignalStop();
  }
  // Dropped outside the lock: the destructor waits for the replay thread,
  // which may be about to take a guard.
  if (instance != nullptr) instance->Release();
}

CQarantManagerGuard::CQarantManagerGuard() {
  FLockGuard lock(&ManagerLock());
  m_instance = g_instance;
  if (m_instance != nullptr) m_instance->AddRef();
}

CQarantManagerGuard::~CQarantManagerGuard() {
  if (m_instance != nullptr) m_instance->Release();
}

// ---- reaching the manager ----

HRESULT CQuarantineManager::getVLTInterface(std::shared_ptr<IFQuarantineManager>& p) {
  p.reset();
  FLockGuard lock(&m_instanceLock);
  SeTranslatorFunction previous = SeTranslatorInstall();
  HRESULT hr = E_FAIL;
  try {
    hr = CreateFQuarantineManager(p);
    NVTRACE(kTraceModule, TRACE_INFO, 1, "CoCreateInstance(IID_IFQuarantineManager) returned 0x%08X pi=0x%08X\n",
            static_cast<unsigned>(hr), static_cast<unsigned>(reinterpret_cast<uintptr_t>(p.get())));
    if (FAILED(hr) || !p) {
      // Any failure to reach the manager reads as a communication failure.
      if (!IsRpcClassFailure(hr)) hr = kManagerNotReached;
      p.reset();
    }
  } catch (const SE_Exception& e) {
    ReportSeException(e);
    p.reset();
    hr = E_FAIL;
  } catch (...) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
    p.reset();
    hr = E_FAIL;
  }
  SeTranslatorRestore(previous);
  return hr;
}

template <class Call>
HRESULT CQuarantineManager::attempt(Call call) {
  HRESULT hr = E_FAIL;
  for (int i = 0; i < kCommitAttempts; ++i) {
    std::shared_ptr<IFQuarantineManager> vlt;
    hr = getVLTInterface(vlt);
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "getVLTInterface() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      return hr;
    }
    hr = Guarded([&] { return call(*vlt); });
    // Only a communication failure is worth a fresh instance.
    if (SUCCEEDED(hr) || !IsRpcClassFailure(hr)) return hr;
  }
  return hr;
}

template <class Record>
HRESULT CQuarantineManager::commitRecord(const Record& record, uint32_t size, uint64_t* quarantineId, bool noSpool) {
  constexpr bool kMail = std::is_same_v<Record, VLT_QUARANTINE_MAIL_INFO>;
  const char* const operation = kMail ? "QuarantineMail" : "QuarantineAttachment";
  NVTRACE(kTraceModule, TRACE_INFO, 1,
          kMail ? "Try to quarantine the Mail directly...\n" : "Try to quarantine the Attchment directly...\n");
  HRESULT hr = attempt([&](IFQuarantineManager& vlt) {
    int64_t id = -1;
    HRESULT r = E_FAIL;
    if constexpr (kMail) {
      r = vlt.QuarantineMail(&record, &id);
    } else {
      r = vlt.QuarantineAttachment(&record, &id);
    }
    if (SUCCEEDED(r)) {
      *quarantineId = static_cast<uint64_t>(id);
      unlink(record.storagePath.c_str());
      NVTRACE(kTraceModule, TRACE_INFO, 1, "%s() Succeeded : qid=%llu\n", operation,
              static_cast<unsigned long long>(id));
      return S_OK;
    }
    *quarantineId = kNoQuarantineId;
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "%s() Failed : 0x%08X\n", operation, static_cast<unsigned>(r));
    return r;
  });
  if (FAILED(hr) && !noSpool) {
    RaiseNotReached(record, size, record.reasonDetails);
    HRESULT spooled = E_FAIL;
    if constexpr (kMail) {
      spooled = spoolMail(record);
    } else {
      spooled = spoolAttachment(record);
    }
    if (FAILED(spooled))
      NVTRACE(kTraceModule, TRACE_ERROR, 1, kMail ? "spoolMail() Failed : 0x%08X\n" : "spoolAttachment() Failed : 0x%08X\n",
              static_cast<unsigned>(spooled));
    hr = spooled;
  }
  return hr;
}

HRESULT CQuarantineManager::commitAttachment(const char* storagePath, uint32_t attachmentSize,
                                             const char* const* strings, int reasonIndex, const char* reasonDetails,
                                             const void* metaData, uint32_t metaDataLength, uint64_t* quarantineId,
                                             bool noSpool) {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "CQuarantineManager::commitAttachment()\n");
  uint64_t ignored = 0;
  if (quarantineId == nullptr) quarantineId = &ignored;
  *quarantineId = kNoQuarantineId;
  if (storagePath == nullptr || strings == nullptr) return E_INVALIDARG;

  VLT_QUARANTINE_ATTACHMENT_INFO r;
  r.commitToken = NewCommitToken();
  r.objectId = Text(strings[0]);
  r.reason = GetQuarantineReasonCode(reasonIndex);
  r.reasonDetails = Text(reasonDetails);
  r.attachmentSize = static_cast<int32_t>(attachmentSize);
  r.storagePath = storagePath;
  r.sender = Text(strings[1]);
  r.recipients = Text(strings[2]);
  r.subject = Text(strings[3]);
  r.mailBoxName = Text(strings[4]);
  r.parentFolder = Text(strings[5]);
  NVTRACE(kTraceModule, TRACE_INFO, 1, "Attachment (%u bytes) dwMetaData=%u '%s'\n", attachmentSize, metaDataLength,
          storagePath);
  NVTRACE(kTraceModule, TRACE_INFO, 1, "Name          '%s'\n", r.objectId.c_str());
  NVTRACE(kTraceModule, TRACE_INFO, 1, "reason        '%d'\n", r.reason);
  NVTRACE(kTraceModule, TRACE_INFO, 1, "reasonDetails '%s'\n", r.reasonDetails.c_str());
  NVTRACE(kTraceModule, TRACE_INFO, 1, "sender        '%s'\n", r.sender.c_str());
  NVTRACE(kTraceModule, TRACE_INFO, 1, "recipients    '%s'\n", Cut(r.recipients, kTracedRecipientsBytes).c_str());
  NVTRACE(kTraceModule, TRACE_INFO, 1, "subject       '%s'\n", r.subject.c_str());
  NVTRACE(kTraceModule, TRACE_INFO, 1, "mailBoxName   '%s'\n", r.mailBoxName.c_str());
  NVTRACE(kTraceModule, TRACE_INFO, 1, "parentFolder  '%s'\n", r.parentFolder.c_str());

  SeTranslatorFunction previous = SeTranslatorInstall();
  bool copied = true;
  if (metaData != nullptr && metaDataLength != 0) {
    try {
      const auto* bytes = static_cast<const uint8_t*>(metaData);
      r.metaData.assign(bytes, bytes + metaDataLength);
      copied = r.metaData.size() == metaDataLength;
    } catch (const std::bad_alloc&) {
      copied = false;
    }
  }
  SeTranslatorRestore(previous);
  if (!copied) {
    if (!noSpool) RaiseNotReached(r, attachmentSize, "Memory allocation error in SysAllocStringByteLen()");
    return E_FAIL;
  }
  return commitRecord(r, attachmentSize, quarantineId, noSpool);
}

HRESULT CQuarantineManager::commitMail(const VLT_QUARANTINE_MAIL_INFO& mail, uint64_t* quarantineId, bool noSpool) {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "CQuarantineManager::commitMail()\n");
  uint64_t ignored = 0;
  if (quarantineId == nullptr) quarantineId = &ignored;
  *quarantineId = kNoQuarantineId;
  if (!m_options.wholeMails) return E_NOTIMPL;
  if (mail.storagePath.empty()) return E_INVALIDARG;
  if (!mail.commitToken.empty())
    return commitRecord(mail, static_cast<uint32_t>(mail.messageSize), quarantineId, noSpool);
  VLT_QUARANTINE_MAIL_INFO record = mail;
  record.commitToken = NewCommitToken();
  return commitRecord(record, static_cast<uint32_t>(record.messageSize), quarantineId, noSpool);
}

HRESULT CQuarantineManager::notifyVLT(uint64_t quarantineId, bool processCompleted, int32_t processStatus,
                                      const char* reasonDetails) {
  const std::string details = Text(reasonDetails);
  NVTRACE(kTraceModule, TRACE_INFO, 1, "Object qid=%llu, status=0x%08X, reasonDetails='%s'\n",
          static_cast<unsigned long long>(quarantineId), static_cast<unsigned>(processStatus), details.c_str());
  const char* const operation = processCompleted ? "ProcessQuarantinedItemCompleted" : "UpdateQuarantinedItemReason";
  // Any failure goes back to the caller, which spools it: a report the
  // manager did not take is repeated, never dropped.
  HRESULT hr = attempt([&](IFQuarantineManager& vlt) {
    const auto id = static_cast<int64_t>(quarantineId);
    HRESULT r = processCompleted ? vlt.ProcessQuarantinedItemCompleted(id, processStatus, details)
                                 : vlt.UpdateQuarantinedItemReason(id, processStatus, details);
    NVTRACE(kTraceModule, TRACE_INFO, 1, "%s() : 0x%08X\n", operation, static_cast<unsigned>(r));
    return r;
  });
  return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT NotifyVLT(uint64_t quarantineId, bool processCompleted, int32_t processStatus, const char* reasonDetails) {
  CQarantManagerGuard guard;
  if (!guard) return E_FAIL;
  if (guard->notifyVLT(quarantineId, processCompleted, processStatus, reasonDetails) == S_OK) return S_OK;
  return guard->spoolNotify(quarantineId, processCompleted, processStatus, reasonDetails);
}

// ---- the working directory and the spool ----

bool CQuarantineManager::getWorkingDirectory(std::string& path) {
  path.clear();
  const std::string serviceDir = GetServiceInstallDir();
  std::string configured;
  if (::CSettings* s = settings()) configured = s->getSCIPWorkingDirectory();
  std::string raw = configured.empty() ? std::string() : ComposeWorkingDirectory(configured, serviceDir);
  if (!raw.empty()) {
    NVTRACE(kTraceModule, TRACE_INFO, 1, "Working quarantine directory from settings: '%s'\n", raw.c_str());
  } else {
    raw = ComposeWorkingDirectory(std::string(), serviceDir);
    if (!raw.empty())
      NVTRACE(kTraceModule, TRACE_INFO, 1, "Working quarantine directory from defaults: '%s'\n", raw.c_str());
  }
  if (raw.empty()) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "Empty quarantine directory\n");
    plat::SetLastError(ERROR_DIRECTORY);
    return false;
  }
  path = plat::MapPath(raw).string();
  return true;
}

template <class Record>
HRESULT CQuarantineManager::spoolCommit(const Record& record) {
  std::string workingDir, folder;
  if (!getWorkingDirectory(workingDir)) return HResultFromWin32(ERROR_DIRECTORY);
  HRESULT hr = PrepareSpoolFolder(workingDir, kSpoolInFolder, folder);
  if (FAILED(hr)) return hr;
  hr = WriteCommitRequest(folder, CommitSpoolName(record.storagePath), record);
  if (SUCCEEDED(hr)) WakePromptReplay();
  return hr;
}

HRESULT CQuarantineManager::spoolAttachment(const VLT_QUARANTINE_ATTACHMENT_INFO& record) {
  return spoolCommit(record);
}

HRESULT CQuarantineManager::spoolMail(const VLT_QUARANTINE_MAIL_INFO& record) {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "CQuarantineManager::spoolMail()\n");
  setQuarantineDirectory(false);
  return spoolCommit(record);
}

::CSettings* CQuarantineManager::settings() const {
  return m_options.settings != nullptr ? m_options.settings : g_theSettings;
}

HRESULT CQuarantineManager::getWorkFileDirectory(std::string& path) {
  if (!getWorkingDirectory(path)) return HResultFromWin32(ERROR_DIRECTORY);
  if (GetPathType(path) == 0) (void)mkdir(path.c_str(), 0700);
  return CheckSpoolFolder(path);
}

void CQuarantineManager::setQuarantineDirectory(bool) {
  FLockGuard lock(&m_directoryLock);
  ::CSettings* s = settings();
  if (s == nullptr) {
    plat::SetLastError(ERROR_DIRECTORY);
    return;
  }
  const std::string configured = s->getQuarantineDirectory();
  if (CountChars(configured) < kMinQuarantineDirChars) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "New quarantine directory is too small...'%s'\n", configured.c_str());
    return;
  }
  const std::string accepted = s->getQuarantineDirectoryCopy();
  NVTRACE(kTraceModule, TRACE_INFO, 1, "New quarantine directory: %s\n", configured.c_str());
  NVTRACE(kTraceModule, TRACE_INFO, 1, "Prv quarantine directory: %s\n", accepted.c_str());
  if (plat::IEquals(configured, accepted)) return;
  if (CountChars(configured) >= kMaxQuarantineDirChars) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "bad size of new quarantine directory: %d\n",
            static_cast<int>(CountChars(configured)));
    return;
  }
  std::string folder = configured;
  if (folder.back() == '\\' || folder.back() == '/') folder.pop_back();
  if (!CanCreateFileIn(folder)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "Bad quarantine directory: %s\n", configured.c_str());
    return;
  }
  s->writeQuarantineDirCopy();
  NVTRACE(kTraceModule, TRACE_INFO, 1, "Quarantine directory accepted...\n");
}

void UpdateQuarantineDirectory(bool alert) {
  CQarantManagerGuard guard;
  if (guard) guard->setQuarantineDirectory(alert);
}

HRESULT CQuarantineManager::spoolNotify(uint64_t quarantineId, bool processCompleted, int32_t processStatus,
                                        const char* reasonDetails) {
  std::string workingDir, folder, name;
  if (!getWorkingDirectory(workingDir)) return E_FAIL;
  HRESULT hr = PrepareSpoolFolder(workingDir, kSpoolInFolder, folder);
  if (FAILED(hr)) return hr;
  CPropertyBag bag;
  bag.SetType(0);
  if (reasonDetails != nullptr) bag.AddStringW(idx_MAIL_REASON_DETAILS, reasonDetails);
  VltRequestHeader header;
  header.quarantineId = quarantineId;
  header.processCompleted = processCompleted ? 1 : 0;
  header.processStatus = static_cast<uint32_t>(processStatus);
  header.reqType = VLT_REQ_NOTIFY;
  header.objType = 0;
  MakeSpoolFileName(name, false, 0);
  hr = WriteVltRequest(folder, name, header, bag);
  const std::string path = JoinPath(folder, name + kSpoolExtension);
  if (SUCCEEDED(hr)) {
    NVTRACE(kTraceModule, TRACE_INFO, 1, "notifyVLT request was spooled : %s\n", path.c_str());
    WakePromptReplay();
  } else {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "WriteData2File(%s) Failed : 0x%08X\n", path.c_str(),
            static_cast<unsigned>(hr));
  }
  return hr;
}

// ---- the replay ----

namespace {

// Removes the request file a pass holds locked (`locked`) from `path`. It is
// moved to a new spool name first and removed there only when it is that
// very file: should `path` hold a newer request by then (the committed one
// gone from it meanwhile), that one is never removed uncommitted but goes
// back to its name (or stays under the new one) for the next pass. A
// process that dies in between leaves the replayed request under the new
// name: a later pass finds a commit done (its work file is gone) and
// removes it, and sends a report once more.
void RemoveLockedRequest(const std::string& path, const struct stat& locked) {
  std::string name;
  const std::string aside = path.substr(0, path.rfind('/') + 1) + MakeSpoolFileName(name, false, 0) + kSpoolExtension;
  if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) return;
  struct stat moved {};
  if (lstat(aside.c_str(), &moved) == 0 && moved.st_dev == locked.st_dev && moved.st_ino == locked.st_ino) {
    unlink(aside.c_str());
    return;
  }
  if (link(aside.c_str(), path.c_str()) == 0) unlink(aside.c_str());
}

}  // namespace

HRESULT CQuarantineManager::recommitObject(const char* path, const struct stat& locked) {
  if (path == nullptr || *path == '\0' || GetPathType(path) != 1) return E_FAIL;
  NVTRACE(kTraceModule, TRACE_INFO, 1, "CQuarantineManager::recommitObject()\n");
  NVTRACE(kTraceModule, TRACE_INFO, 1, "VLT request file : %s\n", path);
  SeTranslatorFunction previous = SeTranslatorInstall();
  VltRequestHeader header;
  CPropertyBag bag;
  HRESULT hr = loadVLTRequestFile(path, header, bag);
  if (FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "loadVLTRequestFile() Failed : 0x%08X\n", static_cast<unsigned>(hr));
  } else if (header.reqType == VLT_REQ_COMMIT) {
    const auto bagType = static_cast<uint32_t>(bag.GetType());
    std::string workingDir, body;
    if (header.objType == SPOOL_OBJ_ATTACH && bagType == SPOOL_OBJ_ATTACH) {
      VLT_QUARANTINE_ATTACHMENT_INFO r;
      BagToAttachmentInfo(bag, r);
      if (!getWorkingDirectory(workingDir) || !FindAttachmentBodyFile(r.storagePath, workingDir, body)) {
        NVTRACE(kTraceModule, TRACE_ERROR, 1, "Attachment body file does not exist : '%s'\n", r.storagePath.c_str());
        hr = kInvalidData;
      } else {
        // Committed again as it was spooled, with its own commit token: a
        // commit whose reply was lost is answered, not stored twice.
        r.storagePath = body;
        r.reason = GetQuarantineReasonCode(GetQuarantineReasonIndex(r.reason));
        if (r.commitToken.empty()) r.commitToken = NewCommitToken();
        uint64_t id = 0;
        hr = commitRecord(r, static_cast<uint32_t>(r.attachmentSize), &id, true);
      }
    } else if (header.objType == SPOOL_OBJ_MAIL && bagType == SPOOL_OBJ_MAIL && m_options.wholeMails) {
      VLT_QUARANTINE_MAIL_INFO m;
      BagToMailInfo(bag, m);
      if (!getWorkingDirectory(workingDir) || !FindAttachmentBodyFile(m.storagePath, workingDir, body)) {
        NVTRACE(kTraceModule, TRACE_ERROR, 1, "Message body file does not exist : '%s'\n", m.storagePath.c_str());
        hr = kInvalidData;
      } else {
        m.storagePath = body;
        m.reason = GetQuarantineReasonCode(GetQuarantineReasonIndex(m.reason));
        uint64_t id = 0;
        hr = commitMail(m, &id, true);
      }
    } else if (header.objType == SPOOL_OBJ_MAIL && bagType == SPOOL_OBJ_MAIL) {
      // A whole mail, which this client cannot commit: left for one that can.
      NVTRACE(kTraceModule, TRACE_WARNING, 1, "Request not for this client, left in place : %s\n", path);
      hr = kNotForThisClient;
    } else {
      hr = kInvalidData;  // never valid: the bag is not of the request's object
    }
  } else if (header.reqType == VLT_REQ_NOTIFY) {
    const char* details = nullptr;
    std::string text;
    uint32_t id = 0, size = 0;
    for (const uint8_t* v = bag.GetFirst(id, size); v != nullptr; v = bag.GetNext(id, size)) {
      if (id == idx_MAIL_REASON_DETAILS || id == idx_ATTACH_REASON_DETAILS) {
        text = CPropertyBag::StringW(v, size);
        details = text.c_str();
        break;
      }
    }
    hr = notifyVLT(header.quarantineId, header.processCompleted != 0, static_cast<int32_t>(header.processStatus),
                   details);
  } else {
    hr = S_OK;  // release and reprocess requests do not belong here
  }
  SeTranslatorRestore(previous);
  if (hr == S_OK || hr == kInvalidData) {
    RemoveLockedRequest(path, locked);
    NVTRACE(kTraceModule, TRACE_INFO, 1, "VLT request file deleted (hr=0x%08X) : %s\n", static_cast<unsigned>(hr),
            path);
  }
  return hr;
}

bool CQuarantineManager::replayPass(HANDLE stopEvent) {
  std::string workingDir;
  if (!getWorkingDirectory(workingDir)) return false;
  const std::string folder = JoinPath(workingDir, kSpoolInFolder);
  if (GetPathType(folder) != 2 || FAILED(CheckSpoolFolder(workingDir)) || FAILED(CheckSpoolFolder(folder)))
    return false;
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir))
      if (IsSpoolFileName(e->d_name)) names.emplace_back(e->d_name);
    closedir(dir);
  }
  for (const auto& name : names) {
    if (plat::WaitForSingle(stopEvent, 0) == WAIT_OBJECT_0) break;
    const std::string path = JoinPath(folder, name);
    if (GetPathType(path) == 2) continue;
    // Another pass (this process's other replay thread, or another
    // process's) has the file: it is done there.
    const int lock = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (lock < 0) continue;
    // The lock holds only for the file still at the name: one that another
    // pass committed and unlinked meanwhile is done, and a newer request
    // under the same name is left to the next pass.
    struct stat locked {}, named {};
    if (flock(lock, LOCK_EX | LOCK_NB) != 0 || fstat(lock, &locked) != 0 || locked.st_nlink == 0 ||
        lstat(path.c_str(), &named) != 0 || locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
      close(lock);
      continue;
    }
    HRESULT hr = recommitObject(path.c_str(), locked);
    close(lock);
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "recommitObject('%s') Failed : 0x%08X\n", path.c_str(),
              static_cast<unsigned>(hr));
      // The manager is unreachable: the rest waits for the next pass.
      if (IsRpcClassFailure(hr)) return true;
    }
  }
  return false;
}

DWORD CQuarantineManager::VltInManagerThread(SafeThreadStartInfo* info) {
  if (info == nullptr || info->hStopEvent == nullptr) return 0;
  HANDLE stop = info->hStopEvent;
  NVTRACE(kTraceModule, TRACE_INFO, 1, "'VLT_IN_MANAGER' thread running\n");
  if (plat::WaitForSingle(stop, kReplayFirstWaitMs) == WAIT_OBJECT_0) return 0;
  while (plat::WaitForSingle(stop, 0) != WAIT_OBJECT_0) {
    NVTRACE(kTraceModule, TRACE_INFO, 1, "'VLT_IN_MANAGER' start processing\n");
    Guarded([stop] {
      CQarantManagerGuard guard;
      if (guard) guard->replayPass(stop);
      return S_OK;
    });
    // The instance may be gone now (its last reference was the guard).
    NVTRACE(kTraceModule, TRACE_INFO, 1, "'VLT_IN_MANAGER' end processing\n");
    if (plat::WaitForSingle(stop, kReplayPassWaitMs) == WAIT_OBJECT_0) break;
  }
  return 0;
}

DWORD CQuarantineManager::PromptReplayThread(SafeThreadStartInfo* info) {
  if (info == nullptr || info->hStopEvent == nullptr || info->lpParam == nullptr) return 0;
  HANDLE stop = info->hStopEvent;
  HANDLE wake = static_cast<HANDLE>(info->lpParam);
  // Requests left by an earlier run are looked at once at the start.
  bool pending = true;
  uint32_t wait = 0;
  for (;;) {
    if (!pending) {
      const HANDLE events[2] = {stop, wake};
      if (plat::WaitForMultiple(2, events, false, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
      // The manager has just failed: the first pass waits a little.
      wait = kPromptReplayFirstWaitMs;
    }
    if (plat::WaitForSingle(stop, wait) == WAIT_OBJECT_0) return 0;
    bool unreachable = false;
    Guarded([stop, &unreachable] {
      CQarantManagerGuard guard;
      if (guard) unreachable = guard->replayPass(stop);
      return S_OK;
    });
    // The instance may be gone now (its last reference was the guard); its
    // stop event is then set, and the wake event is not looked at again.
    if (plat::WaitForSingle(stop, 0) == WAIT_OBJECT_0) return 0;
    pending = unreachable;
    wait = std::min(std::max(wait * 2, kPromptReplayFirstWaitMs), kPromptReplayMaxWaitMs);
  }
}

namespace velmoran::quarantine::test {

bool RunReplayPass() {
  CQarantManagerGuard guard;
  if (!guard) return false;
  HANDLE stop = plat::CreateEvent(true, false);
  guard->replayPass(stop);
  plat::CloseHandle(stop);
  return true;
}

}  // namespace velmoran::quarantine::test

bool BuildAttachmentBag(CPropertyBag& bag, const char* const* strings, const char* reasonDetails, uint32_t size) {
  auto text = [&](int i) { return strings != nullptr && strings[i] != nullptr ? strings[i] : ""; };
  bag.Init();
  bag.SetType(SPOOL_OBJ_ATTACH);
  bag.AddStringW(idx_ATTACH_OBJECT_ID, text(0));
  bag.AddStringW(idx_ATTACH_SENDER, text(1));
  bag.AddStringW(idx_ATTACH_RECIPIENTS, text(2));
  bag.AddStringW(idx_ATTACH_SUBJECT, text(3));
  bag.AddStringW(idx_ATTACH_MAILBOX_NAME, text(4));
  bag.AddStringW(idx_ATTACH_PARENT_FOLDER, text(5));
  bag.AddStringW(idx_ATTACH_REASON_DETAILS, reasonDetails);
  bag.AddDword(idx_ATTACH_SIZE, size);
  return !bag.isError() && bag.GetCount() != 0;
}
