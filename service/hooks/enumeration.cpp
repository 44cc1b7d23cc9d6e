#include "service/hooks/enumeration.h"

#include <optional>
#include <string>
#include <vector>

#include "foundation/crash/crash_handler.h"
#include "foundation/trace/trace.h"
#include "lib/service/storage/storage_classes.h"
#include "platform/kobj/kobj.h"
#include "lib/directory/mail_users.h"
#include "lib/directory/store_folders.h"
#include "lib/directory/store_urls.h"
#include "service/hooks/registration.h"

namespace velmoran::hooks {

namespace {

constexpr const char* kModule = "";
// The store's answers for an item kept on another server.
constexpr HRESULT kPublicFolderRemote = MakeHr(0x80550052u);
constexpr HRESULT kMailboxRemote = MakeHr(0x80550053u);

bool OnOtherServer(HRESULT hr) { return hr == kPublicFolderRemote || hr == kMailboxRemote; }

// The context when the walk may go on; `result` says why not otherwise.
storage::PollContext* Context(void* context, HRESULT& result) {
  auto* poll = static_cast<storage::PollContext*>(context);
  if (poll == nullptr || poll->storage == nullptr) {
    result = E_INVALIDARG;
    return nullptr;
  }
  if (poll->hStopEvent == nullptr || plat::WaitForSingle(poll->hStopEvent, 0) != WAIT_TIMEOUT) {
    NVTRACE(kModule, TRACE_INFO, 3, "hStopEvent is Signaled\n");
    result = directory::kWalkStop;
    return nullptr;
  }
  return poll;
}

// Adds one local mailbox; `url` is left empty when the address forms none.
void AddMailbox(storage::CGlobalStorage& store, const char* displayName, const char* mail, std::string& url) {
  const std::string_view address = mail;
  const size_t at = address.find('@');
  if (at == std::string_view::npos) return;
  if (!directory::BuildMailboxUrl(address.substr(at + 1), address.substr(0, at), url)) {
    NVTRACE(kModule, TRACE_WARNING, 1, "--- No mailbox for '%s': the address forms no store name\n", displayName);
    return;
  }
  NVTRACE(kModule, TRACE_INFO, 3, "*** Mailbox : %s, URL : %s\n", displayName, url.c_str());
  std::string inbox, outbox, sent, deleted, drafts;
  if (!IsSystemMailboxName(displayName)) {
    const HRESULT hr = directory::GetMailboxFolderUrls(url.c_str(), inbox, outbox, sent, deleted, drafts);
    if (OnOtherServer(hr)) {
      // Not here: a recipient without a mailbox of this server.
      NVTRACE(kModule, TRACE_INFO, 3, "Mailbox should be located on another server.\n");
      url.clear();
      return;
    }
    NVTRACE(kModule, TRACE_INFO, 3, "E-mail : %s\n", mail);
    NVTRACE(kModule, TRACE_INFO, 3, "Inbox : %s\n", inbox.c_str());
    NVTRACE(kModule, TRACE_INFO, 3, "Outbox : %s\n", outbox.c_str());
    NVTRACE(kModule, TRACE_INFO, 3, "Sent Items : %s\n", sent.c_str());
    NVTRACE(kModule, TRACE_INFO, 3, "Deleted Items : %s\n", deleted.c_str());
    NVTRACE(kModule, TRACE_INFO, 3, "Drafts : %s\n", drafts.c_str());
  }
  store.InsertMailbox(displayName, url.c_str(), mail, inbox.c_str(), outbox.c_str(), sent.c_str(), deleted.c_str(),
                      drafts.c_str());
}

}  // namespace

HRESULT EnumMB(const char* displayName, const char* mail, bool hasLocalMailbox,
               const exchange::Variant* proxyAddresses, const char* legacyDn, void* context) {
  NVTRACE(kModule, TRACE_INFO, 5, "CGlobalStorage::EnumMB()\n");
  if (displayName == nullptr || mail == nullptr) return E_INVALIDARG;
  HRESULT result = S_OK;
  storage::PollContext* poll = Context(context, result);
  if (poll == nullptr) return result;
  std::string url;
  NvGuardedCall([&] {
    if (hasLocalMailbox) AddMailbox(*poll->storage, displayName, mail, url);
  });
  NvGuardedCall([&] {
    poll->storage->InsertMailRecipient(storage::smtp_addrtype_user, proxyAddresses, displayName, url.c_str(),
                                       legacyDn);
  });
  return S_OK;
}

HRESULT EnumPF(const char* displayName, const char* url, exchange::ado::Connection* connection, void* context) {
  NVTRACE(kModule, TRACE_INFO, 5, "CGlobalStorage::EnumPF()\n");
  if (displayName == nullptr || url == nullptr || connection == nullptr) return E_INVALIDARG;
  HRESULT result = S_OK;
  storage::PollContext* poll = Context(context, result);
  if (poll == nullptr) return result;
  NVTRACE(kModule, TRACE_INFO, 3, "*** Public folder : %s, URL : %s\n", displayName, url);
  std::optional<std::string> email;
  std::vector<std::string> proxies;
  const HRESULT hr = directory::GetPublicFolderEmail(url, connection, email, &proxies);
  if (OnOtherServer(hr)) {
    NVTRACE(kModule, TRACE_INFO, 3, "Public folder should be located on another server.\n");
    return S_OK;
  }
  const std::string address = email.value_or("");
  NVTRACE(kModule, TRACE_INFO, 3, "E-mail : '%s'\n", address.c_str());
  NvGuardedCall([&] {
    poll->storage->InsertPubFolder(displayName, url, address.c_str());
    // Every SMTP proxy address makes the folder a known recipient; its
    // e-mail address is one of them.
    if (!address.empty()) proxies.insert(proxies.begin(), "SMTP:" + address);
    const exchange::Variant addresses = proxies.empty() ? exchange::Variant() : exchange::Variant::FromStrings(proxies);
    poll->storage->InsertMailRecipient(storage::smtp_addrtype_pubfolder, &addresses, displayName, url, nullptr);
  });
  return S_OK;
}

storage::StorageSources HookStorageSources() {
  storage::StorageSources sources = storage::DefaultStorageSources();
  sources.enumMailboxes = [](storage::PollContext* context) {
    return directory::EnumMDBMailUsers(EnumMB, context, false, true);
  };
  sources.enumPubFolders = [](storage::PollContext* context) {
    return directory::EnumFoldersTree(EnumPF, 0, context);
  };
  sources.dumpAfterMailboxes = true;
  return sources;
}

HRESULT IsKnownRecipient(const std::string& address, int32_t* type) {
  storage::_eRecipType found = storage::smtp_addrtype_unspecified;
  const HRESULT hr = storage::FRecipStorage().FindRecipient(address, nullptr, &found);
  if (SUCCEEDED(hr) && type != nullptr) *type = found;
  return hr;
}

HRESULT HookRecipStorage::FindRecipient(const std::string& address, std::string& url, directory::_eRecipType& type) {
  return storage::FRecipStorage().FindRecipient(address, &url, &type);
}

HRESULT HookRecipStorage::GetEmailByLegacyExchangeDN(const std::string& legacyDn, std::string& email) {
  return storage::FRecipStorage().GetEmailByLegacyExchangeDN(legacyDn, &email);
}

HRESULT HookRecipStorage::IsReady(int32_t& ready) { return storage::FRecipStorage().IsReady(&ready); }

HRESULT HookRecipStorage::IsKnownRecipient(const std::string& address, int32_t& type) {
  type = 0;
  return hooks::IsKnownRecipient(address, &type);
}

}  // namespace velmoran::hooks
