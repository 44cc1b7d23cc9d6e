#pragma once
// The protection service's global storage: one CGlobalStorage per process
// (g_theGlobalStorage) behind IGlobalStorage, holding the mailbox, public-
// folder and recipient lists (storage_entries.h) and the polling thread
// "CGlobalStorage::PollingThread" that refills them (storage_filling.h).
//
// Life: GlobalStorageInit makes the object and starts its thread (the
// service's stop event g_hServStopEvent must exist by then);
// GlobalStorageCleanup takes the pointer out, stops the polling thread
// (kPollingThreadStopMs) and releases the process's reference. Every user
// works on its own reference from GetGlobalStorage (GlobalStorageRef
// releases it). A polling thread still in a cycle after its stop time runs
// on with its own reference (the object is destroyed on that thread, which
// then does not wait for itself) and is noted as lingering
// (service_state.h), so the settings and statistics it may still read in
// that step stay; once a stop is asked it reads neither again.
//
// Polling: after a first wait of 10 s and the wait for the Information
// Store, one mailbox and one public-folder cycle run, then one every
// max(interval, 1 h) counted in 300 s waits; interval 0 runs no periodic
// cycle after the first; a changed interval runs the next cycle two waits
// later. A refresh request runs one at once. A cycle clears the present
// flags of its kind, enumerates and drops what it did not see; a cycle
// whose enumeration failed (not one that was stopped) keeps the previous
// entries of its kind (marked present again, so the other kind's cycle in
// the same pass removes none of them), counts as a cycle and says so in the
// trace. The cycle counters only grow; start-up waits until both are
// non-zero.
//
// Threads: the polling thread is the only writer of the lists and
// counters; readers and refresh requests come from any thread (the maps
// lock themselves, entries are counted). Waits run on the platform clock.
// Text is UTF-8.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/sync/safe_thread.h"
#include "foundation/sync/sync.h"
#include "lib/service/storage/storage_entries.h"
#include "lib/service/storage_api/storage_interfaces.h"
#include "platform/types.h"
#include "standins/exchange/variant.h"

namespace velmoran::storage {

// Refresh results besides S_OK.
constexpr HRESULT kRefreshStopping = HResultFromWin32(ERROR_SHUTDOWN_IN_PROGRESS);  // 0x8007045B
constexpr HRESULT kRefreshTimeout = HResultFromWin32(ERROR_TIMEOUT);                // 0x800705B4

constexpr DWORD kFirstPollWaitMs = 10000;
constexpr DWORD kPollFirstSliceMs = 10000;
constexpr DWORD kPollSliceMs = 300000;
constexpr DWORD kMinPollPeriodMs = 3600000;
constexpr DWORD kPollingThreadStopMs = 3000;
constexpr const char kInformationStoreService[] = "MSExchangeIS";

class IGlobalStorage {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual HRESULT RefreshMailboxes(DWORD waitMs) = 0;
  virtual uint32_t GetMailboxPollingIterations() = 0;
  virtual HRESULT GetMailboxIds(std::vector<uint32_t>* ids) = 0;
  // The mailbox of any URL inside it: the key is the URL up to its seventh
  // separator ("\" read as "/").
  virtual InfoRef<FMailboxEntry> FindMailboxByUrl(const char* url) = 0;
  virtual InfoRef<FMailboxEntry> GetMailboxById(uint32_t id) = 0;
  virtual InfoRef<FMailboxEntry> GetFirstMailbox(uint32_t* id) = 0;
  virtual InfoRef<FMailboxEntry> GetNextMailbox(uint32_t* id) = 0;
  virtual NvCriticalSection* GetMailboxesLock() = 0;
  virtual HRESULT RefreshPubFolders(DWORD waitMs) = 0;
  virtual uint32_t GetPubFolderPollingIterations() = 0;
  virtual HRESULT GetPubFolderIds(std::vector<uint32_t>* ids) = 0;
  virtual InfoRef<FPubFolderEntry> GetPubFolderById(uint32_t id) = 0;
  virtual InfoRef<FPubFolderEntry> GetFirstPubFolder(uint32_t* id) = 0;
  virtual InfoRef<FPubFolderEntry> GetNextPubFolder(uint32_t* id) = 0;
  virtual NvCriticalSection* GetPubFoldersLock() = 0;
  virtual InfoRef<FSmtpAddrEntry> FindRecipient(const char* address) = 0;
  virtual InfoRef<FSmtpAddrEntry> FindRecipientByLegacyDN(const char* legacyDn) = 0;

 protected:
  virtual ~IGlobalStorage() = default;
};

// What a cycle's enumeration callbacks receive.
class CGlobalStorage;
struct PollContext {
  CGlobalStorage* storage = nullptr;
  HANDLE hStopEvent = nullptr;
};

// Where the polling thread reads the world; GlobalStorageInit uses the
// service's (DefaultStorageSources), tests their own.
struct StorageSources {
  std::function<int32_t()> pollingInterval;  // seconds
  std::function<bool()> storeInstalled;      // the Information Store service exists
  std::function<int()> storeState;           // its state (4 running)
  std::function<void()> waitForStore;        // returns once it runs or on a stop
  // One enumeration each: S_OK, kWalkStop when a callback stopped it, or a
  // failure.
  std::function<HRESULT(PollContext* context)> enumMailboxes;
  std::function<HRESULT(PollContext* context)> enumPubFolders;
  // Dump the lists to the trace after each mailbox cycle.
  bool dumpAfterMailboxes = false;
  // The waits before the first cycles (a test server shortens them).
  DWORD firstWaitMs = kFirstPollWaitMs;
  DWORD firstSliceMs = kPollFirstSliceMs;
};
StorageSources DefaultStorageSources();

class CGlobalStorage final : public IGlobalStorage {
 public:
  // Starts the polling thread; throws the HRESULT E_UNEXPECTED when it
  // cannot start.
  explicit CGlobalStorage(StorageSources sources);

  uint32_t AddRef() override { return m_refCount.fetch_add(1) + 1; }
  uint32_t Release() override;
  HRESULT RefreshMailboxes(DWORD waitMs) override;
  uint32_t GetMailboxPollingIterations() override { return m_mailboxCycles.load(); }
  HRESULT GetMailboxIds(std::vector<uint32_t>* ids) override { return m_mailboxes.GetIds(ids); }
  InfoRef<FMailboxEntry> FindMailboxByUrl(const char* url) override;
  InfoRef<FMailboxEntry> GetMailboxById(uint32_t id) override;
  InfoRef<FMailboxEntry> GetFirstMailbox(uint32_t* id) override;
  InfoRef<FMailboxEntry> GetNextMailbox(uint32_t* id) override;
  NvCriticalSection* GetMailboxesLock() override { return m_mailboxes.GetLock(); }
  HRESULT RefreshPubFolders(DWORD waitMs) override;
  uint32_t GetPubFolderPollingIterations() override { return m_pubFolderCycles.load(); }
  HRESULT GetPubFolderIds(std::vector<uint32_t>* ids) override { return m_pubFolders.GetIds(ids); }
  InfoRef<FPubFolderEntry> GetPubFolderById(uint32_t id) override;
  InfoRef<FPubFolderEntry> GetFirstPubFolder(uint32_t* id) override;
  InfoRef<FPubFolderEntry> GetNextPubFolder(uint32_t* id) override;
  NvCriticalSection* GetPubFoldersLock() override { return m_pubFolders.GetLock(); }
  InfoRef<FSmtpAddrEntry> FindRecipient(const char* address) override { return m_recipients.FindByKey(address); }
  InfoRef<FSmtpAddrEntry> FindRecipientByLegacyDN(const char* legacyDn) override {
    return m_recipients.FindByLegacyDN(legacyDn);
  }

  // The inserts of a cycle (storage_filling.cpp); the polling thread only.
  HRESULT InsertMailbox(const char* displayName, const char* url, const char* email, const char* inbox,
                        const char* outbox, const char* sentItems, const char* deletedItems, const char* drafts);
  HRESULT InsertPubFolder(const char* displayName, const char* url, const char* email);
  HRESULT InsertMailRecipient(uint32_t type, const exchange::Variant* proxyAddresses, const char* displayName,
                              const char* url, const char* legacyDn);
  // Traces the three lists, each with its count.
  void Dump();
  // Stops the polling thread; false when it did not end in
  // kPollingThreadStopMs (it runs on detached).
  bool StopPolling();

 private:
  ~CGlobalStorage() override;
  static DWORD PollingThread(SafeThreadStartInfo* info);
  void Poll(HANDLE threadStop);
  // One kind's step of a pass; true when a cycle (or a skip) ran.
  bool PollKind(bool mailboxes, DWORD slice, DWORD& countdown, int32_t interval, bool storeInstalled);
  void Mailboxes_Polling_Start();
  void Mailboxes_Polling_End(bool keepEntries);
  void PubFolders_Polling_Start();
  void PubFolders_Polling_End(bool keepEntries);
  void ReportCounters();
  HRESULT Refresh(std::atomic<bool>& flag, NvEvent& polled, DWORD waitMs);

  std::atomic<uint32_t> m_refCount{1};
  FUrlsMap m_mailboxes;
  std::atomic<uint32_t> m_mailboxCycles{0};
  FUrlsMap m_pubFolders;
  std::atomic<uint32_t> m_pubFolderCycles{0};
  FSmtpAddrMap m_recipients;
  SafeThread m_pollingThread;
  std::atomic<bool> m_mailboxRefresh{false};
  std::atomic<bool> m_pubFolderRefresh{false};
  NvEvent m_mailboxesPolled;
  NvEvent m_pubFoldersPolled;
  NvEvent m_wake;
  StorageSources m_sources;
};

// Makes the process's storage (true when it exists already); false when it
// cannot be made. Without sources: DefaultStorageSources().
bool GlobalStorageInit();
bool GlobalStorageInit(StorageSources sources);
// Takes the storage out of the process and releases the process's
// reference.
void GlobalStorageCleanup();
// The storage with a reference for the caller, or null.
IGlobalStorage* GetGlobalStorage();

// A reference from GetGlobalStorage, released when it goes.
class GlobalStorageRef {
 public:
  GlobalStorageRef() : m_p(GetGlobalStorage()) {}
  ~GlobalStorageRef() {
    if (m_p != nullptr) m_p->Release();
  }
  GlobalStorageRef(const GlobalStorageRef&) = delete;
  GlobalStorageRef& operator=(const GlobalStorageRef&) = delete;
  IGlobalStorage* get() const { return m_p; }
  IGlobalStorage* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  IGlobalStorage* m_p;
};

// The key FindMailboxByUrl looks up: the URL up to its seventh separator,
// backslashes turned into slashes.
std::string get_PathFromLevel(const char* url, int fromLevel, int toLevel);

namespace test {
// GlobalStorageInit with other sources.
bool GlobalStorageInitWith(StorageSources sources);
}  // namespace test

}  // namespace velmoran::storage
