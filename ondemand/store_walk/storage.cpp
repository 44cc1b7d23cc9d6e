#include "ondemand/store_walk/storage.h"

#include <strings.h>

#include <algorithm>

#include "foundation/crash/crash_handler.h"
#include "foundation/trace/trace.h"
#include "ondemand/store_walk/selection.h"
#include "platform/text.h"
#include "lib/directory/mail_users.h"
#include "lib/directory/store_folders.h"

namespace velmoran::ods {

namespace {

constexpr const char kSystemMailboxPrefix[] = "SystemMailbox{";
constexpr const char kSystemAttendant[] = "Microsoft System Attendant";
constexpr const char kMailboxUrlPrefix[] = "file://./backofficestorage/";

bool StorageIsStopped(plat::Handle event) { return event != nullptr && plat::WaitForSingle(event, 0) == WAIT_OBJECT_0; }

void Append(std::vector<StorageItem>& list, StorageItem item) {
  if (list.size() >= static_cast<size_t>(kMaxEntries)) return;
  list.push_back(std::move(item));
}

template <class Fn>
HRESULT UserThunk(const char* name, const char* mail, bool local, const exchange::Variant*, const char*,
                  void* context) {
  return (*static_cast<const Fn*>(context))(name, mail, local);
}

HRESULT FolderThunk(const char* name, const char* url, exchange::ado::Connection*, void* context) {
  return (*static_cast<const StorageSources::FolderSink*>(context))(name, url);
}

}  // namespace

bool IsSystemMailbox(const char* name) {
  if (name == nullptr) return false;
  const std::string_view n(name);
  const size_t prefix = sizeof kSystemMailboxPrefix - 1;
  return (n.size() >= prefix && plat::IEquals(n.substr(0, prefix), kSystemMailboxPrefix)) ||
         plat::IEquals(n, kSystemAttendant);
}

bool StorageNameLess(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a.empty() && !b.empty();
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

StorageSources StorageSources::Default() {
  StorageSources s;
  s.mailboxService = [](std::unique_ptr<storage::INVStorageList>& out) {
    std::unique_ptr<storage::INVMailboxStorage> list;
    const HRESULT hr = storage::CoCreateMailboxStorage(list);
    out = std::move(list);
    return hr;
  };
  s.folderService = [](std::unique_ptr<storage::INVStorageList>& out) {
    std::unique_ptr<storage::INVPubFolderStorage> list;
    const HRESULT hr = storage::CoCreatePubFolderStorage(list);
    out = std::move(list);
    return hr;
  };
  s.directoryUsers = [](bool mdbOnly, const UserSink& sink) {
    void* context = const_cast<UserSink*>(&sink);
    return mdbOnly ? directory::EnumMDBMailUsers(&UserThunk<UserSink>, context, false, false)
                   : directory::EnumADMailUsers(&UserThunk<UserSink>, context, false, false);
  };
  s.folderTree = [](const FolderSink& sink) {
    return directory::EnumFoldersTree(&FolderThunk, 0, const_cast<FolderSink*>(&sink));
  };
  return s;
}

CStorage::CStorage(StorageSources sources) : m_sources(std::move(sources)) {}

std::string CStorage::GetPFPath(uint32_t index) const {
  if (index >= m_folders.size()) return std::string();
  return GetUrlPart(m_folders[index].Url, kUrlPathPart, kNoUrlPartLimit);
}

HRESULT CStorage::Enumerate(plat::Handle stop, bool mdbOnly, bool refresh) {
  const HRESULT mailboxes = EnumerateMBs(stop, mdbOnly, refresh);
  if (mailboxes == kEnumerationStopped) return mailboxes;
  const HRESULT folders = EnumeratePFs(stop, refresh);
  // Both sources failing for a kind fails the enumeration.
  return FAILED(mailboxes) ? mailboxes : folders;
}

HRESULT CStorage::FromService(const std::function<HRESULT(std::unique_ptr<storage::INVStorageList>&)>& connect,
                              plat::Handle stop, bool refresh, bool mailboxes, std::vector<StorageItem>& list) {
  if (!connect) return E_FAIL;
  return NvGuardedCall([&]() -> HRESULT {
    std::unique_ptr<storage::INVStorageList> service;
    HRESULT hr = connect(service);
    if (FAILED(hr) || !service) return FAILED(hr) ? hr : E_FAIL;
    // Wait for the service's first polling pass.
    for (;;) {
      uint32_t iterations = 0;
      hr = service->getPollingIterations(&iterations);
      if (FAILED(hr)) return hr;
      if (iterations > 0) break;
      if (stop == nullptr) return E_FAIL;
      if (plat::WaitForSingle(stop, kPollWaitMs) == WAIT_OBJECT_0) return kEnumerationStopped;
    }
    NVTRACE("", TRACE_INFO, 1,
            mailboxes ? "INVMailboxStorage interface is used\n" : "INVPubFolderStorage interface is used\n");
    list.clear();
    if (refresh) service->Refresh(0xFFFFFFFF);
    for (hr = service->getFirst(); hr == S_OK; hr = service->getNext()) {
      StorageItem item;
      service->getName(&item.Name);
      service->getUrl(&item.Url);
      service->getEmail(&item.Email);
      if (item.Name.empty() || item.Url.empty()) continue;
      if (mailboxes && IsSystemMailbox(item.Name.c_str())) continue;
      NVTRACE("", TRACE_INFO, 5, "Name : %s\n", item.Name.c_str());
      NVTRACE("", TRACE_INFO, 5, "Url : %s\n", item.Url.c_str());
      if (mailboxes) NVTRACE("", TRACE_INFO, 5, "Email : %s\n", item.Email.c_str());
      Append(list, std::move(item));
    }
    return hr == storage::kNoMoreItems ? S_OK : hr;
  });
}

HRESULT CStorage::EnumerateMBs(plat::Handle stop, bool mdbOnly, bool refresh) {
  std::lock_guard<std::mutex> guard(m_lock);
  HRESULT hr = FromService(m_sources.mailboxService, stop, refresh, true, m_mailboxes);
  if (hr == kEnumerationStopped) return hr;
  if (hr != S_OK) {
    m_mailboxes.clear();
    if (!m_sources.directoryUsers) return hr;
    const StorageSources::UserSink sink = [&](const char* name, const char* mail, bool local) -> HRESULT {
      if (!local) return S_OK;
      if (StorageIsStopped(stop)) return kEnumerationStopped;
      NvGuardedCall([&] {
        if (name == nullptr || mail == nullptr || IsSystemMailbox(name)) {
          NVTRACE("", TRACE_INFO, 10, "--- Skip Mailbox : %s\n", name != nullptr ? name : "");
          return;
        }
        const std::string address = mail;
        const size_t at = address.find('@');
        if (at == std::string::npos) return;
        StorageItem item{name, kMailboxUrlPrefix + address.substr(at + 1) + "/mbx/" + address.substr(0, at), address};
        NVTRACE("", TRACE_INFO, 5, "*** Mailbox:'%s', E-mail:'%s', URL:'%s'\n", name, mail, item.Url.c_str());
        Append(m_mailboxes, std::move(item));
      });
      return S_OK;
    };
    hr = m_sources.directoryUsers(mdbOnly, sink);
    if (hr == kEnumerationStopped) return hr;
  }
  std::sort(m_mailboxes.begin(), m_mailboxes.end(),
            [](const StorageItem& a, const StorageItem& b) { return StorageNameLess(a.Name, b.Name); });
  NVTRACE("", TRACE_INFO, 1, "CStorage::EnumerateMBs() : MB=%d\n", GetMBCount());
  return hr;
}

HRESULT CStorage::EnumeratePFs(plat::Handle stop, bool refresh) {
  std::lock_guard<std::mutex> guard(m_lock);
  HRESULT hr = FromService(m_sources.folderService, stop, refresh, false, m_folders);
  if (hr == kEnumerationStopped) return hr;
  if (hr != S_OK) {
    m_folders.clear();
    if (!m_sources.folderTree) return hr;
    const StorageSources::FolderSink sink = [&](const char* name, const char* url) -> HRESULT {
      if (StorageIsStopped(stop)) return kEnumerationStopped;
      if (name == nullptr || url == nullptr) return S_OK;
      NVTRACE("", TRACE_INFO, 5, "*** Public folder:'%s', E-mail:'%s', URL:'%s'\n", name, "", url);
      Append(m_folders, {name, url, ""});
      return S_OK;
    };
    hr = m_sources.folderTree(sink);
    // A complete walk ends on its last folder's empty listing.
    if (hr == exchange::ado::ADO_E_NO_CURRENT_RECORD) hr = S_OK;
  }
  std::sort(m_folders.begin(), m_folders.end(),
            [](const StorageItem& a, const StorageItem& b) { return StorageNameLess(a.Url, b.Url); });
  NVTRACE("", TRACE_INFO, 1, "CStorage::EnumeratePFs() : PF=%d\n", GetPFCount());
  return hr;
}

}  // namespace velmoran::ods
