#pragma once
// Where class servers listen, and who may call them.
//
// - Every served class has one Unix stream socket, <root>/run/com/<clsid>.sock
//   (the CLSID in lower case without braces). The folder run/com belongs to
//   the account that serves (root in an installation) and nobody else may
//   write to it: a server refuses to listen in a folder that is otherwise,
//   a client refuses to connect through one and accepts only a server that
//   runs as root or as its own account.
// - The callers a class admits are those of its application (AppID): root,
//   and the accounts named in the REG_MULTI_SZ value "AllowedAccounts" of
//   HKEY_CLASSES_ROOT\AppID\{appid} (account names, or numeric ids); without
//   that value, root and the account the checking process runs as. Each
//   process keeps one list per AppID and reads it again at most once per
//   kAccessListRefreshMs on the platform clock.
//
// AccessList is thread-safe (its own lock, held only while the list is read
// or copied; no other lock is taken under it).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/com/guid.h"

namespace plat::com {

constexpr uint32_t kAccessListRefreshMs = 1000;
constexpr const char* kAllowedAccountsValue = "AllowedAccounts";

class AccessList {
 public:
  explicit AccessList(const GUID& appId) : m_appId(appId) {}
  bool Allows(uid_t uid);

 private:
  void Refresh();
  GUID m_appId;
  std::mutex m_mutex;
  std::vector<uid_t> m_uids;
  uint64_t m_readAt = 0;
  bool m_read = false;
};

// The process's list for an application under the current machine root
// (made on first use, never freed).
AccessList& AccessListOf(const GUID& appId);

std::filesystem::path ComFolder();
std::filesystem::path ClassSocketPath(const CLSID& clsid);

// Whether `dir` is a directory (not a symbolic link) whose owner passes
// `ownerOk` and which nobody else may write to (the group may, when
// `groupMayWrite`).
bool FolderIsConfined(const std::filesystem::path& dir, const std::function<bool(uid_t)>& ownerOk,
                      bool groupMayWrite);

// Server side: creates run/com (mode 0755) when missing; true when it is
// confined to this process's account or root.
bool PrepareComFolder();
// Client side: whether run/com is confined to root or this process's account.
bool ComFolderTrusted();

}  // namespace plat::com
