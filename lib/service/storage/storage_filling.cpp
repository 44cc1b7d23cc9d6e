#include "lib/service/storage/storage_filling.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/crash/crash_handler.h"
#include "foundation/settings/settings.h"
#include "foundation/text/strings.h"
#include "foundation/text/system.h"
#include "foundation/trace/trace.h"
#include "lib/service/common/service_state.h"
#include "lib/service/storage/global_storage.h"
#include "platform/kobj/kobj.h"
#include "platform/process/process.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "lib/directory/recipients.h"
#include "lib/directory/store_urls.h"
#include "lib/service/common/service_install.h"

namespace velmoran::storage {

namespace {

bool StartsWithSmtp(std::string_view text) { return text.size() >= 4 && plat::IEquals(text.substr(0, 4), "smtp"); }

bool StopSignalled(HANDLE stop) {
  return stop != nullptr && plat::WaitForSingle(stop, 0) == WAIT_OBJECT_0;
}

bool CaseStartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && NvToLower(text.substr(0, prefix.size())) == NvToLower(prefix);
}

// The bytes of the listing this run asked for; S_OK with nothing when there
// is no file.
HRESULT ReadListingFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  int fd = -1;
  for (int attempt = 0; attempt < kListingOpenTries; ++attempt) {
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 || (errno != EACCES && errno != EPERM)) break;
    plat::SleepMs(kListingOpenRetryMs);
  }
  if (fd < 0) {
    if (errno == ENOENT) return S_OK;
    NVTRACE("", TRACE_WARNING, 0, "_wfopen_s('%s') Failed : %d\n", path.c_str(), errno);
    return E_FAIL;
  }
  struct stat st {};
  HRESULT hr = S_OK;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      static_cast<uint64_t>(st.st_size) > kMaxPublicFolderListBytes) {
    NVTRACE("", TRACE_WARNING, 0, "'%s' is not this listing's file: refused\n", path.c_str());
    hr = E_FAIL;
  } else {
    char buffer[65536];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        hr = E_FAIL;
        break;
      }
      if (n == 0) break;
      if (bytes.size() + static_cast<size_t>(n) > kMaxPublicFolderListBytes) {
        hr = E_FAIL;  // grew while read
        break;
      }
      bytes.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (FAILED(hr)) bytes.clear();
  return hr;
}

// Runs the listing request; S_OK once it has ended well.
HRESULT RunListing(const std::string& dir, const std::string& credentials) {
  plat::proc::SpawnOptions options;
  options.argv = {dir + kListingProgram, kListingArgument};
  options.stdinText = credentials + "\n";
  plat::proc::Process child;
  LONG error = plat::proc::Process::Spawn(options, child);
  if (error != ERROR_SUCCESS) {
    NVTRACE("", TRACE_ERROR, 0, "Cannot start '%s'. Error: %d.\n", kListingProgram, static_cast<int>(error));
    return E_FAIL;
  }
  NVTRACE("", TRACE_INFO, 0, "'%s' started.\n", kListingProgram);
  const uint64_t deadline = plat::DeadlineAfter(kListingWaitMs);
  const HANDLE stop = g_hServStopEvent.load();
  bool stopped = false;
  DWORD wait = WAIT_TIMEOUT;
  for (;;) {
    wait = child.Wait(std::min<uint32_t>(plat::RemainingMs(deadline), 250));
    if (wait != WAIT_TIMEOUT) break;
    if (StopSignalled(stop)) {
      stopped = true;
      break;
    }
    if (plat::RemainingMs(deadline) == 0) break;
  }
  if (wait != WAIT_OBJECT_0) {
    NVTRACE("", TRACE_WARNING, 0, "'%s' isn't finished in time.\n", kListingProgram);
    // A listing left running could write its file into a later listing's.
    child.Kill();
    child.Wait(kListingOpenRetryMs);
    return stopped ? directory::kWalkStop : E_FAIL;
  }
  NVTRACE("", TRACE_INFO, 0, "'%s' finished\n", kListingProgram);
  if (child.ExitCode() != 0) {
    NVTRACE("", TRACE_WARNING, 0, "'%s' failed with exit code %u\n", kListingProgram,
            static_cast<unsigned>(child.ExitCode()));
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace

bool IsSystemMailboxUser(const char* name, const char* mail) {
  std::string_view n = name != nullptr ? name : "";
  std::string_view m = mail != nullptr ? mail : "";
  return CaseStartsWith(n, "SystemMailbox{") || plat::IEquals(n, "Microsoft System Attendant") ||
         plat::IEquals(n, "Microsoft Exchange Approval Assistant") || CaseStartsWith(m, "SystemMailbox{");
}

const std::string& InsertProxyAddresses(const exchange::Variant* proxyAddresses, std::string& out) {
  out.clear();
  if (proxyAddresses == nullptr) return out;
  if (const std::string* single = proxyAddresses->String()) {
    if (StartsWithSmtp(*single)) out = *single;
    return out;
  }
  const exchange::SafeArray* array = proxyAddresses->Array();
  if (array == nullptr || array->Dims() != 1) return out;
  LONG lower = 0, upper = -1;
  if (FAILED(array->GetLBound(1, lower)) || FAILED(array->GetUBound(1, upper))) return out;
  for (LONG i = lower; i <= upper; ++i) {
    const exchange::Variant* element = array->At({i});
    if (element == nullptr) break;
    std::string text;
    if (!element->ToText(text) || !StartsWithSmtp(text)) continue;  // X.500, X.400 and other types
    text += ';';
    if (text.compare(0, 4, "SMTP") == 0)
      out.insert(0, text);  // the primary address goes first
    else
      out += text;
  }
  return out;
}

HRESULT CGlobalStorage::InsertMailbox(const char* displayName, const char* url, const char* email,
                                      const char* inbox, const char* outbox, const char* sentItems,
                                      const char* deletedItems, const char* drafts) {
  if (displayName == nullptr || url == nullptr) return E_INVALIDARG;
  return NvGuardedCall([&]() -> HRESULT {
    FLockGuard guard(m_mailboxes.GetLock());
    auto entry = InfoRef<FMailboxEntry>::Adopt(new FMailboxEntry);
    entry->Set(url, displayName, email, inbox, outbox, sentItems, deletedItems, drafts);
    InfoRef<FInfoBase> found = m_mailboxes.FindByKey(entry->nameKey());
    if (found) {
      auto* existing = static_cast<FMailboxEntry*>(found.get());
      if (*entry->getInbox() == '\0' || existing->IsEqual(*entry.get())) {
        existing->setPresent(true);
        return S_OK;
      }
      m_mailboxes.RemoveByKey(entry->nameKey());
    }
    return m_mailboxes.Insert(entry.get()) ? S_OK : E_FAIL;
  });
}

HRESULT CGlobalStorage::InsertPubFolder(const char* displayName, const char* url, const char* email) {
  if (displayName == nullptr || url == nullptr) return E_INVALIDARG;
  return NvGuardedCall([&]() -> HRESULT {
    FLockGuard guard(m_pubFolders.GetLock());
    auto entry = InfoRef<FPubFolderEntry>::Adopt(new FPubFolderEntry);
    entry->Set(url, displayName, email);
    InfoRef<FInfoBase> found = m_pubFolders.FindByKey(entry->nameKey());
    if (found) {
      auto* existing = static_cast<FPubFolderEntry*>(found.get());
      if (existing->IsEqual(*entry.get())) {
        existing->setPresent(true);
        return S_OK;
      }
      m_pubFolders.RemoveByKey(entry->nameKey());
    }
    return m_pubFolders.Insert(entry.get()) ? S_OK : E_FAIL;
  });
}

HRESULT CGlobalStorage::InsertMailRecipient(uint32_t type, const exchange::Variant* proxyAddresses,
                                            const char* displayName, const char* url, const char* legacyDn) {
  if (type != static_cast<uint32_t>(smtp_addrtype_user) && type != static_cast<uint32_t>(smtp_addrtype_pubfolder))
    return E_INVALIDARG;
  return NvGuardedCall([&]() -> HRESULT {
    std::string list;
    InsertProxyAddresses(proxyAddresses, list);
    NVTRACE("", TRACE_INFO, 8, "ProxyAddresses : '%s'\n", list.c_str());
    if (list.empty()) return S_OK;
    std::string addresses;
    if (directory::ExtractSmtpAddresses(list.c_str(), addresses).empty()) return S_OK;
    FLockGuard guard(m_recipients.GetLock());
    HRESULT result = S_OK;
    std::string dn = legacyDn != nullptr ? legacyDn : "";
    std::string_view rest = addresses;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string item(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (NvCharCount(item) >= directory::kMaxRecipientEntry || Trim(item).empty()) continue;
      auto entry = InfoRef<FSmtpAddrEntry>::Adopt(new FSmtpAddrEntry);
      entry->Set(static_cast<int32_t>(type), displayName, url, item.c_str(), dn.c_str());
      InfoRef<FSmtpAddrEntry> existing = m_recipients.FindByKey(item.c_str());
      if (existing) {
        if (existing->IsEqual(*entry.get())) {
          existing->setPresent(true);
          continue;
        }
        m_recipients.RemoveByKey(item.c_str());
      }
      if (m_recipients.Insert(entry.get())) {
        result = S_OK;
        dn.clear();  // the DN goes with the first address inserted
      } else {
        result = E_FAIL;
      }
    }
    return result;
  });
}

HRESULT OnMailboxFound(const char* displayName, const char* mail, bool hasLocalMailbox,
                       const exchange::Variant* proxyAddresses, const char* legacyDn, void* context) {
  auto* poll = static_cast<PollContext*>(context);
  if (poll == nullptr || poll->storage == nullptr || displayName == nullptr || mail == nullptr) return E_INVALIDARG;
  if (StopSignalled(poll->hStopEvent)) {
    NVTRACE("", TRACE_INFO, 0, "hStopEvent is Signaled\n");
    return directory::kWalkStop;
  }
  std::string url;
  NvGuardedCall([&] {
    if (!hasLocalMailbox) return;
    if (IsSystemMailboxUser(displayName, mail)) {
      NVTRACE("", TRACE_INFO, 0, "--- Skip Mailbox : %s\n", displayName);
      return;
    }
    std::string_view address = mail;
    size_t at = address.find('@');
    if (at == std::string_view::npos) return;
    if (!directory::BuildMailboxUrl(address.substr(at + 1), address.substr(0, at), url)) {
      NVTRACE("", TRACE_WARNING, 0, "--- No mailbox for '%s': the address forms no store name\n", displayName);
      return;
    }
    poll->storage->InsertMailbox(displayName, url.c_str(), mail, "", "", "", "", "");
  });
  NvGuardedCall([&] {
    poll->storage->InsertMailRecipient(smtp_addrtype_user, proxyAddresses, displayName, url.c_str(), legacyDn);
  });
  return S_OK;
}

HRESULT OnPublicFolderFound(const char* displayName, const char* url, exchange::ado::Connection* /*connection*/,
                            void* context) {
  auto* poll = static_cast<PollContext*>(context);
  if (poll == nullptr || poll->storage == nullptr || displayName == nullptr || url == nullptr) return E_INVALIDARG;
  if (StopSignalled(poll->hStopEvent)) {
    NVTRACE("", TRACE_INFO, 0, "hStopEvent is Signaled\n");
    return directory::kWalkStop;
  }
  poll->storage->InsertPubFolder(displayName, url, "");
  return S_OK;
}

bool ReadPublicFolderList(std::string_view bytes,
                          const std::function<bool(const std::string& name, const std::string& url)>& folder) {
  size_t pos = 0;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
    pos = 2;
  std::u16string line;
  bool tooLong = false;
  auto finish = [&]() -> bool {
    std::u16string_view text = line;
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.remove_suffix(1);
    if (tooLong) return true;
    std::string path = NvWideToAnsiAlloc(text);
    std::string_view trimmed = Trimmed(path);
    if (trimmed.empty() || trimmed == "/" || trimmed == "\\") return true;
    size_t last = trimmed.rfind('/');
    if (last == std::string_view::npos) return true;
    std::vector<std::string> names;
    bool valid = trimmed.front() == '/';
    ForEachWord(trimmed, [](char c) { return c == '/'; }, [&](std::string_view piece) {
      std::string name(piece);
      NvUrlDecode(name);
      names.push_back(std::move(name));
    });
    std::string url;
    if (!valid || !directory::BuildPublicFolderUrl(names, url)) return true;
    return folder(names.back(), url);
  };
  for (; pos + 1 < bytes.size(); pos += 2) {
    const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[pos]) |
                                                (static_cast<unsigned char>(bytes[pos + 1]) << 8));
    if (unit == u'\n') {
      if (!finish()) return false;
      line.clear();
      tooLong = false;
      continue;
    }
    if (line.size() >= kMaxPublicFolderLine)
      tooLong = true;
    else
      line += unit;
  }
  return line.empty() || finish();
}

HRESULT ListPublicFolders(const std::string& dir, const std::string& credentials, directory::FolderCallback callback,
                          void* context) {
  if (callback == nullptr || dir.empty()) return E_INVALIDARG;
  const std::string path = dir + kPublicFolderListFile;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    NVTRACE("", TRACE_WARNING, 0, "Cannot remove '%s' : %d\n", path.c_str(), errno);
    return E_FAIL;
  }
  if (!credentials.empty()) {
    HRESULT hr = RunListing(dir, credentials);
    if (hr != S_OK) return hr;
  }
  return NvGuardedCall([&]() -> HRESULT {
    std::string bytes;
    HRESULT hr = ReadListingFile(path, bytes);
    if (FAILED(hr)) return hr;
    HRESULT result = S_OK;
    ReadPublicFolderList(bytes, [&](const std::string& name, const std::string& url) {
      result = callback(name.c_str(), url.c_str(), nullptr, context);
      return result != directory::kWalkStop;
    });
    return result;
  });
}

HRESULT EnumPublicFoldersViaODS(directory::FolderCallback callback, DWORD flags, void* context) {
  if (NvGetExchangeGeneration() < 4) return directory::EnumFoldersTree(callback, flags, context);
  const std::string dir = GetServiceInstallDir();
  if (dir.empty() || g_theSettings == nullptr) return E_FAIL;
  return ListPublicFolders(dir, g_theSettings->getManualScanAdminUserCredentials(), callback, context);
}

}  // namespace velmoran::storage
