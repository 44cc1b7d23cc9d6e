#include "lib/service/storage/global_storage.h"

#include <algorithm>
#include <utility>

#include "foundation/crash/crash_handler.h"
#include "foundation/settings/settings.h"
#include "foundation/statistics/statistics.h"
#include "foundation/svc/svc.h"
#include "foundation/text/system.h"
#include "foundation/trace/trace.h"
#include "lib/service/common/service_state.h"
#include "lib/service/storage/storage_filling.h"
#include "platform/kobj/kobj.h"
#include "platform/services/services.h"
#include "lib/directory/mail_users.h"
#include "standins/exchange/store/ado.h"

namespace velmoran::storage {

namespace {

std::atomic<CGlobalStorage*> g_theGlobalStorage{nullptr};

bool IsValidHandle(HANDLE h) { return h != nullptr; }

// A failed enumeration, not one that a stop ended; a complete folder walk
// ends with "no current record".
bool EnumerationFailed(HRESULT hr) {
  return FAILED(hr) && hr != directory::kWalkStop && hr != exchange::ado::ADO_E_NO_CURRENT_RECORD;
}

}  // namespace

StorageSources DefaultStorageSources() {
  StorageSources s;
  s.pollingInterval = [] { return g_theSettings != nullptr ? g_theSettings->getPollingInterval() : 0; };
  s.storeInstalled = [] { return NvIsExchangeISInstalled(); };
  s.storeState = [] { return SMGetServiceCurrentState(kInformationStoreService); };
  s.waitForStore = [] { WaitForExchangeServer(); };
  s.enumMailboxes = [](PollContext* context) {
    return directory::EnumMDBMailUsers(OnMailboxFound, context, false, true);
  };
  s.enumPubFolders = [](PollContext* context) {
    return EnumPublicFoldersViaODS(OnPublicFolderFound, 0, context);
  };
  return s;
}

std::string get_PathFromLevel(const char* url, int fromLevel, int toLevel) {
  std::string out;
  if (url == nullptr) return out;
  int level = 0;
  for (const char* p = url; *p != '\0'; ++p) {
    const bool separator = *p == '/' || *p == '\\';
    if (separator) {
      ++level;
      if (level >= toLevel) break;
    }
    if (level >= fromLevel) out += separator ? '/' : *p;
  }
  return out;
}

CGlobalStorage::CGlobalStorage(StorageSources sources) : m_sources(std::move(sources)) {
  if (!m_pollingThread.Start("CGlobalStorage::PollingThread", &CGlobalStorage::PollingThread, this, 0)) {
    m_wake.Close();
    m_pubFoldersPolled.Close();
    m_mailboxesPolled.Close();
    throw static_cast<HRESULT>(E_UNEXPECTED);
  }
}

CGlobalStorage::~CGlobalStorage() {
  // On the polling thread itself (it dropped the last reference), Stop does
  // not wait: the thread ends as soon as its body returns.
  m_pollingThread.SignalStop();
  m_pollingThread.Stop(kPollingThreadStopMs);
  m_wake.Close();
  m_pubFoldersPolled.Close();
  m_mailboxesPolled.Close();
  m_recipients.Clear();
  m_pubFolders.Clear();
  m_mailboxes.Clear();
}

uint32_t CGlobalStorage::Release() {
  uint32_t left = m_refCount.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT CGlobalStorage::Refresh(std::atomic<bool>& flag, NvEvent& polled, DWORD waitMs) {
  polled.Reset();
  flag.store(true);
  m_wake.Set();
  HANDLE stop = g_hServStopEvent.load();
  HANDLE handles[2] = {polled.GetHandle(), stop};
  DWORD rc = plat::WaitForMultiple(IsValidHandle(stop) ? 2 : 1, handles, false, waitMs);
  if (rc == WAIT_OBJECT_0 + 1) return kRefreshStopping;
  if (rc == WAIT_TIMEOUT) return kRefreshTimeout;
  // A refresh that ends together with the stop still reports the stop.
  if (IsValidHandle(stop) && plat::WaitForSingle(stop, 0) == WAIT_OBJECT_0) return kRefreshStopping;
  return S_OK;
}

HRESULT CGlobalStorage::RefreshMailboxes(DWORD waitMs) { return Refresh(m_mailboxRefresh, m_mailboxesPolled, waitMs); }
HRESULT CGlobalStorage::RefreshPubFolders(DWORD waitMs) {
  return Refresh(m_pubFolderRefresh, m_pubFoldersPolled, waitMs);
}

InfoRef<FMailboxEntry> CGlobalStorage::FindMailboxByUrl(const char* url) {
  if (url == nullptr) return {};
  std::string key = get_PathFromLevel(url, 0, 7);
  if (key.empty()) return {};
  return m_mailboxes.FindByKey(key.c_str()).As<FMailboxEntry>();
}

InfoRef<FMailboxEntry> CGlobalStorage::GetMailboxById(uint32_t id) {
  return m_mailboxes.GetById(id).As<FMailboxEntry>();
}
InfoRef<FMailboxEntry> CGlobalStorage::GetFirstMailbox(uint32_t* id) {
  return m_mailboxes.GetFirst(id).As<FMailboxEntry>();
}
InfoRef<FMailboxEntry> CGlobalStorage::GetNextMailbox(uint32_t* id) {
  return m_mailboxes.GetNext(id).As<FMailboxEntry>();
}
InfoRef<FPubFolderEntry> CGlobalStorage::GetPubFolderById(uint32_t id) {
  return m_pubFolders.GetById(id).As<FPubFolderEntry>();
}
InfoRef<FPubFolderEntry> CGlobalStorage::GetFirstPubFolder(uint32_t* id) {
  return m_pubFolders.GetFirst(id).As<FPubFolderEntry>();
}
InfoRef<FPubFolderEntry> CGlobalStorage::GetNextPubFolder(uint32_t* id) {
  return m_pubFolders.GetNext(id).As<FPubFolderEntry>();
}

void CGlobalStorage::Mailboxes_Polling_Start() {
  m_mailboxes.ClearPresent();
  m_recipients.ClearPresent(smtp_addrtype_user);
}

void CGlobalStorage::Mailboxes_Polling_End(bool keepEntries) {
  if (keepEntries) {
    // Present again: the public-folder cycle's removal must not take them.
    m_mailboxes.MarkPresent();
    m_recipients.MarkPresent(smtp_addrtype_user);
  } else {
    m_mailboxes.RemoveAbsent();
    m_recipients.RemoveAbsent();
  }
  m_mailboxCycles.fetch_add(1);
}

void CGlobalStorage::PubFolders_Polling_Start() {
  m_pubFolders.ClearPresent();
  m_recipients.ClearPresent(smtp_addrtype_pubfolder);
}

void CGlobalStorage::PubFolders_Polling_End(bool keepEntries) {
  if (keepEntries) {
    m_pubFolders.MarkPresent();
    m_recipients.MarkPresent(smtp_addrtype_pubfolder);
  } else {
    m_pubFolders.RemoveAbsent();
    m_recipients.RemoveAbsent();
  }
  m_pubFolderCycles.fetch_add(1);
}

void CGlobalStorage::Dump() {
  static const char kFrame[] = "***************************\n";
  NVTRACE("", TRACE_INFO, 3, kFrame);
  NVTRACE("", TRACE_INFO, 3, "*** Mailboxes DUMP %u\n", static_cast<unsigned>(m_mailboxes.Count()));
  m_mailboxes.Dump();
  NVTRACE("", TRACE_INFO, 3, kFrame);
  NVTRACE("", TRACE_INFO, 3, "***  PubFolders DUMP %u\n", static_cast<unsigned>(m_pubFolders.Count()));
  m_pubFolders.Dump();
  NVTRACE("", TRACE_INFO, 3, kFrame);
  NVTRACE("", TRACE_INFO, 3, "*** MailRecipients DUMP %u\n", static_cast<unsigned>(m_recipients.Count()));
  m_recipients.Dump();
  NVTRACE("", TRACE_INFO, 3, kFrame);
}

void CGlobalStorage::ReportCounters() {
  const auto mailboxes = static_cast<uint32_t>(m_mailboxes.Count());
  const auto folders = static_cast<uint32_t>(m_pubFolders.Count());
  const auto recipients = static_cast<uint32_t>(m_recipients.Count());
  if (g_theStatistics != nullptr) {
    g_theStatistics->setProtectedMailboxes(mailboxes);
    g_theStatistics->setProtectedPubFolders(folders);
  }
  static const char kFrame[] = "***************************\n";
  NVTRACE("", TRACE_INFO, 6, kFrame);
  NVTRACE("", TRACE_INFO, 6, "*** Protected Mailboxes %u\n", mailboxes);
  NVTRACE("", TRACE_INFO, 6, kFrame);
  NVTRACE("", TRACE_INFO, 6, "*** Protected PubFolders %u\n", folders);
  NVTRACE("", TRACE_INFO, 6, kFrame);
  NVTRACE("", TRACE_INFO, 6, "*** MailRecipients %u\n", recipients);
  NVTRACE("", TRACE_INFO, 6, kFrame);
}

bool CGlobalStorage::StopPolling() {
  m_pollingThread.Stop(kPollingThreadStopMs);
  return m_pollingThread.IsFinished();
}

bool CGlobalStorage::PollKind(bool mailboxes, DWORD slice, DWORD& countdown, int32_t interval, bool storeInstalled) {
  std::atomic<bool>& refresh = mailboxes ? m_mailboxRefresh : m_pubFolderRefresh;
  const uint32_t cycles = mailboxes ? m_mailboxCycles.load() : m_pubFolderCycles.load();
  if (!refresh.load() && cycles != 0 && (countdown != 0 || interval == 0)) {
    countdown = countdown > slice ? countdown - slice : 0;
    return false;
  }
  countdown = std::max(static_cast<uint32_t>(interval) * 1000u, kMinPollPeriodMs);
  NvGuardedCall([&] {
    const char* kind = mailboxes ? "MB" : "PF";
    if (storeInstalled && m_sources.storeState() != static_cast<int>(plat::svc::SERVICE_RUNNING)) {
      NVTRACE("", TRACE_WARNING, 0, "'%s' service isn's started, %s polling was skipped.\n", kInformationStoreService,
              kind);
      return;
    }
    HRESULT hr = S_OK;
    mailboxes ? Mailboxes_Polling_Start() : PubFolders_Polling_Start();
    HANDLE stop = g_hServStopEvent.load();
    if (storeInstalled && IsValidHandle(stop) && plat::WaitForSingle(stop, 0) != WAIT_OBJECT_0) {
      PollContext context{this, stop};
      hr = mailboxes ? m_sources.enumMailboxes(&context) : m_sources.enumPubFolders(&context);
    }
    const bool failed = EnumerationFailed(hr);
    if (failed)
      NVTRACE("", TRACE_WARNING, 0, "%s polling failed : 0x%08X, the previous entries are kept\n", kind,
              static_cast<unsigned>(hr));
    mailboxes ? Mailboxes_Polling_End(failed) : PubFolders_Polling_End(failed);
    if (mailboxes && m_sources.dumpAfterMailboxes) Dump();
  });
  refresh.store(false);
  (mailboxes ? m_mailboxesPolled : m_pubFoldersPolled).Set();
  return true;
}

void CGlobalStorage::Poll(HANDLE threadStop) {
  HANDLE serviceStop = g_hServStopEvent.load();
  // After a wait or a cycle, which may take long: a stop asked meanwhile
  // ends the thread before it reads the settings or writes the statistics
  // again.
  auto stopping = [&] {
    return plat::WaitForSingle(threadStop, 0) != WAIT_TIMEOUT || !IsValidHandle(serviceStop) ||
           plat::WaitForSingle(serviceStop, 0) == WAIT_OBJECT_0;
  };
  if (IsValidHandle(serviceStop)) plat::WaitForSingle(serviceStop, m_sources.firstWaitMs);
  if (stopping()) return;
  int32_t mailboxInterval = m_sources.pollingInterval();
  int32_t folderInterval = mailboxInterval;
  const HANDLE waitList[3] = {threadStop, serviceStop, m_wake.GetHandle()};
  const bool storeInstalled = m_sources.storeInstalled();
  if (storeInstalled) m_sources.waitForStore();
  if (stopping()) return;
  DWORD mailboxCountdown = 0, folderCountdown = 0;
  DWORD slice = m_sources.firstSliceMs;
  for (;;) {
    if (stopping()) break;
    DWORD rc = plat::WaitForMultiple(3, waitList, false, slice);
    if (rc == WAIT_OBJECT_0 || rc == WAIT_OBJECT_0 + 1) break;
    bool ran = PollKind(true, slice, mailboxCountdown, mailboxInterval, storeInstalled);
    if (stopping()) break;
    ran = PollKind(false, slice, folderCountdown, folderInterval, storeInstalled) || ran;
    if (stopping()) break;
    if (ran && !m_mailboxRefresh.load() && !m_pubFolderRefresh.load()) m_wake.Reset();
    const int32_t interval = m_sources.pollingInterval();
    if (interval != mailboxInterval) {
      mailboxInterval = interval;
      mailboxCountdown = slice;
    }
    if (interval != folderInterval) {
      folderInterval = interval;
      folderCountdown = slice;
    }
    if (ran) NvGuardedCall([&] { ReportCounters(); });
    slice = kPollSliceMs;
  }
}

DWORD CGlobalStorage::PollingThread(SafeThreadStartInfo* info) {
  auto* self = static_cast<CGlobalStorage*>(info->lpParam);
  self->AddRef();
  self->Poll(info->hStopEvent);
  // May be the last reference: the object then goes on this thread.
  self->Release();
  return 0;
}

namespace test {

bool GlobalStorageInitWith(StorageSources sources) {
  if (g_theGlobalStorage.load() != nullptr) return true;
  CGlobalStorage* storage = nullptr;
  try {
    storage = new CGlobalStorage(std::move(sources));
  } catch (...) {
    return false;
  }
  CGlobalStorage* expected = nullptr;
  if (!g_theGlobalStorage.compare_exchange_strong(expected, storage)) storage->Release();
  return true;
}

}  // namespace test

bool GlobalStorageInit() { return GlobalStorageInit(DefaultStorageSources()); }

bool GlobalStorageInit(StorageSources sources) { return test::GlobalStorageInitWith(std::move(sources)); }

void GlobalStorageCleanup() {
  CGlobalStorage* storage = g_theGlobalStorage.exchange(nullptr);
  if (storage == nullptr) return;
  if (!storage->StopPolling()) NoteLingeringServiceThread("CGlobalStorage::PollingThread");
  storage->Release();
}

IGlobalStorage* GetGlobalStorage() {
  // Cleanup runs after the class objects are revoked, so no caller loads the
  // pointer while the process's reference goes.
  CGlobalStorage* storage = g_theGlobalStorage.load();
  if (storage != nullptr) storage->AddRef();
  return storage;
}

}  // namespace velmoran::storage
