#include "platform/com/access.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/timers/clock.h"

namespace plat::com {

namespace {

// An account name, or a decimal account id.
bool ResolveAccount(const std::string& name, uid_t& uid) {
  if (name.empty()) return false;
  if (name.find_first_not_of("0123456789") == std::string::npos) {
    if (name.size() > 10) return false;
    unsigned long v = std::strtoul(name.c_str(), nullptr, 10);
    if (v > 0xFFFFFFFEul) return false;
    uid = static_cast<uid_t>(v);
    return true;
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  uid = pw.pw_uid;
  return true;
}

bool RootOrSelf(uid_t uid) { return uid == 0 || uid == geteuid(); }

}  // namespace

void AccessList::Refresh() {
  std::vector<uid_t> uids{0};
  plat::reg::Key key;
  std::vector<std::string> names;
  const std::string path = "AppID\\" + GuidToString(m_appId);
  if (plat::reg::Key::Open(plat::reg::Hive::ClassesRoot, path, key) == ERROR_SUCCESS &&
      key.GetMultiString(kAllowedAccountsValue, names) == ERROR_SUCCESS) {
    for (const auto& n : names) {
      uid_t uid = 0;
      if (ResolveAccount(n, uid)) uids.push_back(uid);
    }
  } else {
    uids.push_back(geteuid());
  }
  m_uids = std::move(uids);
  m_readAt = plat::TickCount64();
  m_read = true;
}

bool AccessList::Allows(uid_t uid) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_read || plat::TickCount64() - m_readAt >= kAccessListRefreshMs) Refresh();
  return std::find(m_uids.begin(), m_uids.end(), uid) != m_uids.end();
}

AccessList& AccessListOf(const GUID& appId) {
  static std::mutex* mutex = new std::mutex();
  static auto* lists = new std::map<std::string, std::unique_ptr<AccessList>>();
  std::lock_guard<std::mutex> lock(*mutex);
  // Keyed by machine root too: tests switch roots within one process.
  auto& slot = (*lists)[plat::MachineRoot().string() + GuidToString(appId)];
  if (!slot) slot = std::make_unique<AccessList>(appId);
  return *slot;
}

std::filesystem::path ComFolder() { return plat::MachineRoot() / "run" / "com"; }

std::filesystem::path ClassSocketPath(const CLSID& clsid) {
  std::string text = plat::AsciiLower(GuidToString(clsid));
  return ComFolder() / (text.substr(1, text.size() - 2) + ".sock");
}

bool FolderIsConfined(const std::filesystem::path& dir, const std::function<bool(uid_t)>& ownerOk,
                      bool groupMayWrite) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!ownerOk(st.st_uid)) return false;
  const mode_t forbidden = groupMayWrite ? S_IWOTH : (S_IWGRP | S_IWOTH);
  return (st.st_mode & forbidden) == 0;
}

bool PrepareComFolder() {
  const auto dir = ComFolder();
  plat::RootDir("run");
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return FolderIsConfined(dir, RootOrSelf, false);
}

bool ComFolderTrusted() { return FolderIsConfined(ComFolder(), RootOrSelf, false); }

}  // namespace plat::com
