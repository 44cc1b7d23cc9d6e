#include "lib/pickup/pickup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include "foundation/text/strings.h"
#include "platform/host/host.h"
#include "lib/directory/directory_searches.h"
#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/timers/clock.h"

namespace {

using velmoran::directory::INVRecipStorage;

struct Caches {
  std::mutex mutex;
  std::string hubShare;
  bool probed = false;
  uint64_t probeTick = 0;
  std::string clusterId;
};

Caches& TheCaches() {
  static Caches caches;
  return caches;
}

bool ReadString(const char* keyPath, const char* value, std::string& out) {
  out.clear();
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, keyPath, key) != ERROR_SUCCESS) return false;
  return key.GetString(value, out) == ERROR_SUCCESS && !out.empty();
}

bool ReadPath(const char* keyPath, const char* value, std::string& out) {
  if (!ReadString(keyPath, value, out)) return false;
  if (NvCharCount(out) <= kMaxPickupPathChars) return true;
  out.clear();
  return false;
}

// Creates and removes the probe file in the share; 0 or the errno.
int ProbeShare(const std::string& share) {
  std::string probe = plat::MapPath(share + "\\" + kHubProbeFileName).string();
  unlink(probe.c_str());
  int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  close(fd);
  unlink(probe.c_str());
  return 0;
}

// The first hub server's share that takes a probe file; empty when none.
std::string FindHubShare() {
  std::string servers;
  velmoran::directory::GetHubExchangeServers(servers);
  if (servers.empty()) {
    NVTRACE("", TRACE_WARNING, 1, "Can not find an Exchange Server(s) with hub role\n");
    return "";
  }
  std::string_view rest = servers;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    trim_blanks(line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::string candidate = "\\\\" + line + "\\Pickup";
    if (NvCharCount(candidate) >= kMaxPickupPathChars + 1) {
      NVTRACE("", TRACE_WARNING, 1, "share '%s' is too long...\n", candidate.c_str());
      continue;
    }
    int err = ProbeShare(candidate);
    if (err != 0) {
      NVTRACE("", TRACE_WARNING, 1, "share '%s' can not be accessed due to error # %d\n", candidate.c_str(), err);
      continue;
    }
    NVTRACE("", TRACE_INFO, 1, "share '%s' seems to be OK\n", candidate.c_str());
    return candidate;
  }
  return "";
}

bool HasPrefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && plat::IEquals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool GetPickupDirectory(std::string& path, bool allowHubShare) {
  path.clear();
  if (ReadPath(kExchangePickupKey, kPickupPathValue, path) || ReadPath(kExchange14PickupKey, kPickupPathValue, path)) {
    NVTRACE("", TRACE_INFO, 1, "MS Exchange 'Pickup' folder was found : '%s'\n", path.c_str());
    return true;
  }
  if (!allowHubShare) return false;
  if (ReadPath(kServiceParametersKey, kPickupFolderPathValue, path)) {
    NVTRACE("", TRACE_INFO, 1, "'%s'\\'%s' parameter was found : '%s'\n", kServiceParametersKey,
            kPickupFolderPathValue, path.c_str());
    return true;
  }

  Caches& caches = TheCaches();
  {
    std::lock_guard<std::mutex> lock(caches.mutex);
    if (caches.hubShare.empty()) {
      uint64_t now = plat::TickCount64();
      if (caches.probed && now - caches.probeTick < kHubProbeIntervalMs) {
        NVTRACE("", TRACE_INFO, 1, "HubServer share checking 5min. timeout is in progress.\n");
        return false;
      }
      caches.probed = true;
      caches.probeTick = now;
    } else {
      path = caches.hubShare;
      return true;
    }
  }
  std::string share = FindHubShare();
  if (share.empty()) return false;
  std::lock_guard<std::mutex> lock(caches.mutex);
  if (caches.hubShare.empty()) caches.hubShare = share;
  path = caches.hubShare;
  return true;
}

bool ResolveLegacyExchangeDN(std::string& type, std::string& address, std::unique_ptr<INVRecipStorage>& storage,
                             bool& tried) {
  Trim(type);
  Trim(address);
  if (address.empty()) {
    type.clear();
    return false;
  }
  if (plat::IEquals(type, "smtp")) return true;
  if (!plat::IEquals(type, "ex")) {
    type.clear();
    address.clear();
    return false;
  }
  if (!storage) {
    if (tried) return false;
    tried = true;
    HRESULT hr = velmoran::directory::CreateRecipStorage(storage);
    NVTRACE("", TRACE_INFO, 1, "CoCreateInstance(INVRecipStorage) Result : 0x%08X\n", static_cast<unsigned>(hr));
    if (FAILED(hr) || !storage) {
      storage.reset();
      return false;
    }
  }
  std::string email;
  HRESULT hr = storage->GetEmailByLegacyExchangeDN(address, email);
  NVTRACE("", TRACE_INFO, 1, "GetEmailByLegacyExchangeDN %s\n", email.c_str());
  if (FAILED(hr) || email.empty()) return false;
  address = email;
  type = "smtp";
  return true;
}

bool CreateRecipientsList(const char* text, std::vector<std::string>& list, bool resolve) {
  list.clear();
  if (text == nullptr) return false;
  NVTRACE("", TRACE_INFO, 1, "recipients : '%s'\n", text);
  std::string_view rest(text);
  size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos || rest[start] != '<') return false;
  rest.remove_prefix(start);

  std::unique_ptr<INVRecipStorage> storage;
  bool tried = false;
  while (true) {
    size_t open = rest.find('<');
    if (open == std::string_view::npos) break;
    size_t close = rest.find('>', open + 1);
    if (close == std::string_view::npos) break;
    std::string address(rest.substr(open + 1, close - open - 1));
    rest.remove_prefix(close + 1);
    trim_blanks(address);
    if (address.empty()) continue;
    NVTRACE("", TRACE_INFO, 1, "rcpt : '%s'\n", address.c_str());

    if (HasPrefix(address, "smtp:")) {
      address.erase(0, 5);
      if (address.find('@') == std::string::npos) continue;
    } else if (HasPrefix(address, "ex:") || HasPrefix(address, "/o=")) {
      bool prefixed = HasPrefix(address, "ex:");
      if (resolve) {
        std::string type = "EX";
        if (prefixed) address.erase(0, 3);
        if (!ResolveLegacyExchangeDN(type, address, storage, tried)) {
          NVTRACE("", TRACE_ERROR, 1, "ResolveLegacyExchangeDN('%s','%s') Failed\n", type.c_str(), address.c_str());
          return false;
        }
      } else if (!prefixed) {
        address.insert(0, "ex:");
      }
    } else if (HasPrefix(address, "CN=")) {
      address.insert(0, "x500:");
    } else if (address.find('@') == std::string::npos) {
      continue;
    }
    if (NvCharCount(address) > kMaxRecipientChars) continue;
    if (address.size() > kMaxRecipientBytes) {
      NVTRACE("", TRACE_ERROR, 1, "WideCharToMultiByte('%s') Failed\n", address.c_str());
      return false;
    }
    list.push_back(std::move(address));
  }
  return !list.empty();
}

std::string GetClusterInstanceId() {
  Caches& caches = TheCaches();
  {
    std::lock_guard<std::mutex> lock(caches.mutex);
    if (!caches.clusterId.empty()) return caches.clusterId;
  }
  std::string id;
  if (!ReadString("cluster", "ClusterInstanceID", id) || id.size() > kMaxClusterIdBytes) {
    id.clear();
    plat::reg::Key key;
    DWORD installDate = 0;
    if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", key) ==
            ERROR_SUCCESS &&
        key.GetDword("InstallDate", installDate) == ERROR_SUCCESS) {
      id = std::to_string(installDate);
    }
  }
  if (id.empty() && (!ReadString(plat::host::kComputerNameKey, plat::host::kComputerNameValue, id) ||
                     id.size() > kMaxClusterIdBytes)) {
    id.clear();
  }
  if (id.empty()) id = "X";
  std::lock_guard<std::mutex> lock(caches.mutex);
  if (caches.clusterId.empty()) caches.clusterId = id;
  return caches.clusterId;
}

void velmoran::pickup::test::ResetCaches() {
  Caches& caches = TheCaches();
  std::lock_guard<std::mutex> lock(caches.mutex);
  caches.hubShare.clear();
  caches.probed = false;
  caches.probeTick = 0;
  caches.clusterId.clear();
}
