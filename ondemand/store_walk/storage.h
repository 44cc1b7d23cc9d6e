#pragma once
// The lists of an on-demand task: the mailboxes and the public folders to
// walk, each entry a display name, a store URL and an e-mail address.
//
// Enumerate rebuilds both lists from the protection service's storage
// classes (after waiting, in kPollWaitMs steps on the stop event, for the
// service's first polling pass, then a refresh), dropping system mailboxes.
// When the service cannot be used the mailboxes come from the directory
// (the mail users of this server's stores, or of all partitions) and the
// public folders from the store's folder tree; an empty list from the
// service is taken as it is. Mailboxes are sorted by name, folders by URL
// (empty first, then without regard to case). A list holds at most
// kMaxEntries entries. A stop during the mailboxes gives 0x8007045B and
// leaves the public folders as they were.
//
// The sources are given at construction (the real ones by default), so
// tests can stand in for the service or the directory.
//
// Threads: Enumerate holds the object's lock for its run; the getters take
// no lock and are called only after it has returned, from many threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/service/storage_api/storage_interfaces.h"
#include "platform/kobj/kobj.h"

namespace velmoran::ods {

constexpr DWORD kPollWaitMs = 5000;
constexpr int32_t kMaxEntries = 0x7FFFFFFE;
constexpr HRESULT kEnumerationStopped = HResultFromWin32(ERROR_SHUTDOWN_IN_PROGRESS);  // 0x8007045B

struct StorageItem {
  std::string Name;
  std::string Url;
  std::string Email;
};

// Whether a display name is one of the server's system mailboxes.
bool IsSystemMailbox(const char* name);
// Empty names first, then without regard to case.
bool StorageNameLess(const std::string& a, const std::string& b);

struct StorageSources {
  std::function<HRESULT(std::unique_ptr<storage::INVStorageList>&)> mailboxService;
  std::function<HRESULT(std::unique_ptr<storage::INVStorageList>&)> folderService;
  // Directory walks: each user found (display name, mail, on this server).
  using UserSink = std::function<HRESULT(const char* name, const char* mail, bool local)>;
  std::function<HRESULT(bool mdbOnly, const UserSink& sink)> directoryUsers;
  using FolderSink = std::function<HRESULT(const char* name, const char* url)>;
  std::function<HRESULT(const FolderSink& sink)> folderTree;
  // The real ones: the service's classes, the directory, the store.
  static StorageSources Default();
};

class CStorage {
 public:
  explicit CStorage(StorageSources sources = StorageSources::Default());

  HRESULT Enumerate(plat::Handle stop, bool mdbOnly, bool refresh);
  HRESULT EnumerateMBs(plat::Handle stop, bool mdbOnly, bool refresh);
  HRESULT EnumeratePFs(plat::Handle stop, bool refresh);

  int32_t GetMBCount() const { return static_cast<int32_t>(m_mailboxes.size()); }
  int32_t GetPFCount() const { return static_cast<int32_t>(m_folders.size()); }
  std::string GetMBName(uint32_t index) const { return Field(m_mailboxes, index, &StorageItem::Name); }
  std::string GetMBUrl(uint32_t index) const { return Field(m_mailboxes, index, &StorageItem::Url); }
  std::string GetMBEmail(uint32_t index) const { return Field(m_mailboxes, index, &StorageItem::Email); }
  std::string GetPFName(uint32_t index) const { return Field(m_folders, index, &StorageItem::Name); }
  std::string GetPFUrl(uint32_t index) const { return Field(m_folders, index, &StorageItem::Url); }
  std::string GetPFEmail(uint32_t index) const { return Field(m_folders, index, &StorageItem::Email); }
  // The folder's path from the store root (GetUrlPart from kUrlPathPart).
  std::string GetPFPath(uint32_t index) const;

 private:
  static std::string Field(const std::vector<StorageItem>& list, uint32_t index, std::string StorageItem::*field) {
    return index < list.size() ? list[index].*field : std::string();
  }
  HRESULT FromService(const std::function<HRESULT(std::unique_ptr<storage::INVStorageList>&)>& connect,
                      plat::Handle stop, bool refresh, bool mailboxes, std::vector<StorageItem>& list);

  StorageSources m_sources;
  std::mutex m_lock;
  std::vector<StorageItem> m_mailboxes;
  std::vector<StorageItem> m_folders;
};

}  // namespace velmoran::ods
