#include "scan-server/engines/scratch_folder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "foundation/trace/trace.h"
#include "platform/timers/clock.h"
#include "scan-server/net/peer_shares.h"

namespace nvavsd {
namespace {

constexpr const char* kScratchFolderModule = "engines";
// Attempts at making and holding the folder while another server's take
// removes it as unheld between our making and our lock.
constexpr int kTakeAttempts = 5;

// No account but the server's (and root) can rename or remove entries of
// `st`'s folder: it is theirs, and open to others only with the sticky bit.
bool ParentHolds(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A folder of the server's own with mode 0700.
bool OwnFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` is of the folders' name pattern: the name alone (an
// earlier version's) or followed by '.' and a process id.
bool ScratchName(const std::string& name) {
  const size_t n = std::strlen(kEngineScratchFolderName);
  return name.compare(0, n, kEngineScratchFolderName) == 0 && (name.size() == n || name[n] == '.');
}

// Opens `path` and locks it exclusively without waiting; the descriptor
// when the lock is ours and `path` is still the folder locked, a folder of
// the server's own with mode 0700; -1 otherwise.
int LockFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat held {};
  struct stat now {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &now) != 0 ||
      !SameFile(held, now) || !OwnFolder(held)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes what `folder` holds; the number of entries removed.
size_t RemoveContents(const std::string& folder) {
  size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code removeError;
    std::filesystem::remove_all(it->path(), removeError);  // links are removed, not followed
    if (!removeError) {
      ++removed;
    } else {
      NVTRACE(kScratchFolderModule, TRACE_WARNING, 2, "Cannot remove a scratch entry in %s: %s", folder.c_str(),
              removeError.message().c_str());
    }
  }
  return removed;
}

// Whether `path` is a mount point: on another file system than its parent.
bool MountPoint(const std::string& path) {
  struct stat st {};
  struct stat up {};
  return ::lstat(path.c_str(), &st) == 0 && ::stat((path + "/..").c_str(), &up) == 0 && st.st_dev != up.st_dev;
}

// Puts a memory file system of the folder's own on `path`: mode 0700, the
// server's, kScratchMemoryBytes at most. False (traced) where the process
// may not mount: the folder stays on the work directory's disk.
bool MountMemory(const std::string& path) {
  if (MountPoint(path)) return true;
  char options[96];
  std::snprintf(options, sizeof(options), "size=%llu,mode=0700,uid=%u,gid=%u",
                static_cast<unsigned long long>(kScratchMemoryBytes), static_cast<unsigned>(geteuid()),
                static_cast<unsigned>(getegid()));
  if (::mount("velmoran-scratch", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options) == 0) return true;
  NVTRACE(kScratchFolderModule, TRACE_WARNING, 2, "No memory file system on %s (%s): the folder stays on the disk",
          path.c_str(), std::strerror(errno));
  return false;
}

// Removes the folder `path` (ours, mode 0700: nobody else adds or swaps
// entries), its memory file system first.
void RemoveFolder(const std::string& path) {
  if (MountPoint(path) && ::umount2(path.c_str(), MNT_DETACH) != 0)
    NVTRACE(kScratchFolderModule, TRACE_WARNING, 2, "Cannot unmount %s: %s", path.c_str(), std::strerror(errno));
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) NVTRACE(kScratchFolderModule, TRACE_WARNING, 2, "Cannot remove %s: %s", path.c_str(), ec.message().c_str());
}

// The folder this process holds.
struct Held {
  std::string path;  // without a trailing '/'
  int fd = -1;       // the folder as scans see it
  int diskFd = -1;   // below a memory file system: the folder on the disk, locked
  bool wanted = false;  // a work directory was given: scans need the folder
  bool memory = true;   // a memory file system on it where possible
};

// The process has a mount namespace of its own (PrivateMountsForEngineScratch).
std::atomic<bool> g_privateMounts{false};

// Scans check the folder side by side (shared); taking, making again and
// letting go are exclusive.
std::shared_mutex g_lock;
Held g_held;
// Folders of earlier work directories, held until the modules have moved on.
std::vector<Held> g_earlier;

// Removes the folders of the name pattern in `parent` that nobody holds
// (their servers were killed), never `keep`.
void RemoveUnheld(const std::string& parent, const std::string& keep) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (!ScratchName(it->path().filename().string()) || path == keep) continue;
    const int fd = LockFolder(path);
    if (fd < 0) continue;  // held by a running server, or not a folder of ours
    RemoveFolder(path);
    ::close(fd);
    NVTRACE(kScratchFolderModule, TRACE_INFO, 3, "Removed %s, which no server holds", path.c_str());
  }
}

// Moves what stands at `path` out of the way without looking into it
// (another account may change what is inside meanwhile): a file or link is
// removed, a folder renamed aside.
void MoveAside(const std::string& path, const struct stat& st) {
  NVTRACE(kScratchFolderModule, TRACE_WARNING, 2, "%s is not a folder of the server's own with mode 0700: replaced",
          path.c_str());
  const std::string aside = path + ".replaced-" + std::to_string(st.st_ino);
  if (S_ISDIR(st.st_mode) ? ::rename(path.c_str(), aside.c_str()) != 0 : ::unlink(path.c_str()) != 0)
    NVTRACE(kScratchFolderModule, TRACE_ERROR, 1, "Cannot move %s aside: %s", path.c_str(), std::strerror(errno));
}

// Makes `h.path` and holds it: what stands at the name and is not a folder
// of our own with mode 0700 (another account's, a link, a file) is moved
// aside first. With `h.memory`, in a mount namespace of the process's own,
// a memory file system goes on it; the folder on the disk below stays
// locked, so that other servers, which see only that, leave it alone. What
// a folder of ours held before is removed, not hidden below the mount
// (counted in `removed`). False (traced) when no folder can be held.
bool MakeAndHold(Held& h, size_t* removed = nullptr) {
  const std::string& path = h.path;
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !OwnFolder(st)) MoveAside(path, st);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      NVTRACE(kScratchFolderModule, TRACE_ERROR, 1, "Cannot make %s: %s", path.c_str(), std::strerror(errno));
      return false;
    }
    const int disk = LockFolder(path);
    if (disk < 0) continue;
    if (h.memory && g_privateMounts && !MountPoint(path)) {
      const size_t n = RemoveContents(path);
      if (removed) *removed += n;
      if (MountMemory(path)) {
        const int fd = LockFolder(path);
        if (fd >= 0) {
          h.fd = fd;
          h.diskFd = disk;
          return true;
        }
        ::umount2(path.c_str(), MNT_DETACH);
      }
    }
    h.fd = disk;
    h.diskFd = -1;
    return true;
  }
  NVTRACE(kScratchFolderModule, TRACE_ERROR, 1, "Cannot hold %s", path.c_str());
  return false;
}

void CloseHeld(Held& h) {
  if (h.fd >= 0) ::close(h.fd);
  if (h.diskFd >= 0) ::close(h.diskFd);
  h.fd = h.diskFd = -1;
}

// Removes a held folder (when its name still leads to it) and lets go.
void Release(Held& h) {
  if (h.fd >= 0) {
    struct stat held {};
    struct stat now {};
    if (::fstat(h.fd, &held) == 0 && ::lstat(h.path.c_str(), &now) == 0 && SameFile(held, now)) RemoveFolder(h.path);
  }
  CloseHeld(h);
  h = Held{};
}

void ReleaseEarlier() {
  for (Held& h : g_earlier) Release(h);
  g_earlier.clear();
}

// Whether the held folder is still at its name.
bool StillThere() {
  struct stat held {};
  struct stat now {};
  return ::fstat(g_held.fd, &held) == 0 && held.st_nlink > 0 && ::lstat(g_held.path.c_str(), &now) == 0 &&
         SameFile(held, now);
}

// Whether the held folder's file system has more than `freeSpaceLimit`
// bytes and kScratchMinFreeInodes inodes free; false with the reason.
bool HasRoom(uint64_t freeSpaceLimit, std::string* why) {
  struct statvfs vfs {};
  if (::fstatvfs(g_held.fd, &vfs) != 0) {
    if (why) *why = "The free space of the engine scratch folder cannot be read: " + std::string(std::strerror(errno));
    return false;
  }
  const uint64_t freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (vfs.f_blocks != 0 && freeBytes <= freeSpaceLimit) {
    if (why)
      *why = "The work directory's disk has " + std::to_string(freeBytes >> 20) + " MB free, at or below its limit.";
    return false;
  }
  if (vfs.f_files != 0 && vfs.f_favail < kScratchMinFreeInodes) {
    if (why) *why = "The work directory's disk has " + std::to_string(vfs.f_favail) + " free inodes.";
    return false;
  }
  return true;
}

// The shares of the folder, the requests waiting for one (their peers, in
// the order they came), and the share this thread holds.
std::mutex g_shareLock;
std::condition_variable g_shareFreed;
PeerShares g_shares(velmoran::containers::kEngineScanShares, kEngineScanSharesPerPeer, kEngineScanSharesForMailPath);
struct ShareWaiter {
  uint64_t ticket = 0;
  uint64_t peer = 0;
};
std::vector<ShareWaiter> g_shareWaiters;
uint64_t g_shareTickets = 0;
thread_local bool t_holdsShare = false;

// Whether the waiter `ticket` is the one the shares serve now; the caller
// holds g_shareLock.
bool ShareTurn(uint64_t ticket) {
  std::vector<uint64_t> peers;
  peers.reserve(g_shareWaiters.size());
  for (const ShareWaiter& w : g_shareWaiters) peers.push_back(w.peer);
  const int next = g_shares.next(peers);
  return next >= 0 && g_shareWaiters[static_cast<size_t>(next)].ticket == ticket;
}

void LeaveShareQueue(uint64_t ticket) {
  std::erase_if(g_shareWaiters, [&](const ShareWaiter& w) { return w.ticket == ticket; });
}

}  // namespace

EngineScratchShare::EngineScratchShare(uint64_t peer, const std::function<bool()>& stop) : m_peer(peer) {
  if (t_holdsShare) {
    m_held = true;
    return;
  }
  if (stop && stop()) return;  // ended before it came: no share for it
  std::unique_lock<std::mutex> lock(g_shareLock);
  const uint64_t ticket = ++g_shareTickets;
  g_shareWaiters.push_back({ticket, peer});
  if (!ShareTurn(ticket))
    NVTRACE(kScratchFolderModule, TRACE_INFO, 3, "Engine scratch share for %s waits: %u of %u held, %u by it",
            PoolPeerText(peer).c_str(), g_shares.held(), g_shares.total(), g_shares.heldBy(peer));
  while (!ShareTurn(ticket)) {
    if (plat::WaitFor(lock, g_shareFreed, kScratchShareWaitStepMs, [&] { return ShareTurn(ticket); })) break;
    lock.unlock();
    const bool ends = stop && stop();
    lock.lock();
    if (ends) {
      LeaveShareQueue(ticket);
      lock.unlock();
      g_shareFreed.notify_all();  // its turn may have come meanwhile: the next one's now
      return;
    }
  }
  LeaveShareQueue(ticket);
  g_shares.take(peer);
  NVTRACE(kScratchFolderModule, TRACE_INFO, 3, "Engine scratch share taken for %s: %u of %u held, %u by it",
          PoolPeerText(peer).c_str(), g_shares.held(), g_shares.total(), g_shares.heldBy(peer));
  m_held = m_taken = t_holdsShare = true;
  lock.unlock();
  g_shareFreed.notify_all();  // another share may be free for the next in line
}

EngineScratchShare::~EngineScratchShare() {
  if (!m_taken) return;
  t_holdsShare = false;
  {
    std::lock_guard<std::mutex> lock(g_shareLock);
    g_shares.give(m_peer);
    NVTRACE(kScratchFolderModule, TRACE_INFO, 3, "Engine scratch share of %s let go: %u of %u held, %u by it",
            PoolPeerText(m_peer).c_str(), g_shares.held(), g_shares.total(), g_shares.heldBy(m_peer));
  }
  g_shareFreed.notify_all();
}

bool PrivateMountsForEngineScratch() {
  // Mounts made from here on stay in the process's namespace; those of the
  // machine still reach it.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return false;
  g_privateMounts = true;
  return true;
}

std::string EngineScratchFolderPath(const std::string& workDirectory) {
  if (workDirectory.empty()) return {};
  const std::string parent = WithoutTrailingSlashes(workDirectory);
  return (parent == "/" ? "" : parent) + "/" + kEngineScratchFolderName + "." + std::to_string(::getpid());
}

std::string TakeEngineScratchFolder(const std::string& workDirectory, size_t* removed, bool memory) {
  if (removed) *removed = 0;
  const std::string path = EngineScratchFolderPath(workDirectory);
  std::unique_lock<std::shared_mutex> g(g_lock);
  if (g_held.fd >= 0 && g_held.path == path) return path + "/";
  if (g_held.fd >= 0) g_earlier.push_back(g_held);
  g_held = Held{};
  if (path.empty()) return {};
  g_held.wanted = true;
  g_held.memory = memory;
  g_held.path = path;
  if (memory && !g_privateMounts)
    NVTRACE(kScratchFolderModule, TRACE_INFO, 3, "%s lies on the disk: the process has no mounts of its own",
            path.c_str());
  const std::string parent = path.substr(0, path.rfind('/'));
  struct stat st {};
  if (::stat(parent.empty() ? "/" : parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ParentHolds(st)) {
    NVTRACE(kScratchFolderModule, TRACE_ERROR, 1, "%s is open to other accounts: no engine scratch folder there",
            parent.c_str());
    return {};
  }
  RemoveUnheld(parent.empty() ? "/" : parent, path);
  size_t n = 0;
  if (!MakeAndHold(g_held, &n)) return {};
  n += RemoveContents(path);
  if (n) NVTRACE(kScratchFolderModule, TRACE_INFO, 3, "Removed %zu scratch entries of an earlier run", n);
  if (removed) *removed = n;
  return path + "/";
}

std::string HeldEngineScratchFolder() {
  std::shared_lock<std::shared_mutex> g(g_lock);
  return g_held.fd >= 0 ? g_held.path + "/" : std::string();
}

void LetGoOfEarlierEngineScratchFolders() {
  std::unique_lock<std::shared_mutex> g(g_lock);
  ReleaseEarlier();
}

bool EngineScratchFolderReady(uint64_t freeSpaceLimit, std::string* why) {
  {
    std::shared_lock<std::shared_mutex> g(g_lock);
    if (!g_held.wanted) return true;
    if (g_held.fd >= 0 && StillThere()) return HasRoom(freeSpaceLimit, why);
  }
  std::unique_lock<std::shared_mutex> g(g_lock);
  if (!g_held.wanted) return true;
  if (g_held.fd >= 0 && !StillThere()) {
    NVTRACE(kScratchFolderModule, TRACE_WARNING, 2, "The engine scratch folder %s was removed or replaced: made again",
            g_held.path.c_str());
    CloseHeld(g_held);
    if (MakeAndHold(g_held)) RemoveContents(g_held.path);  // a swapped-in folder brings nothing along
  }
  if (g_held.fd < 0) {
    if (why) *why = "The engine scratch folder " + g_held.path + " cannot be made.";
    return false;
  }
  return HasRoom(freeSpaceLimit, why);
}

void ReleaseEngineScratchFolder() {
  std::unique_lock<std::shared_mutex> g(g_lock);
  ReleaseEarlier();
  Release(g_held);
}

}  // namespace nvavsd
