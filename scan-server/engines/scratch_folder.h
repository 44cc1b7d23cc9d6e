#pragma once
// The folder the engine modules keep their scratch files in (libclamav makes
// a folder of its own there for every scan and unpacks into it), held by one
// server alone.
//
// Where: "engine-scratch.<process id>" below the server's work directory,
// where no other account can take the folder away: the work directory must
// be the server's (or root's), open to others only with the sticky bit, and
// the folder is taken only as a real folder (no link) owned by the server's
// account with mode 0700. Where the server has a mount namespace of its own
// (PrivateMountsForEngineScratch), a memory file system of the folder's own
// lies on it (mode 0700, kScratchMemoryBytes at most; the folder on the disk
// below stays locked): libclamav makes and removes a folder there for every
// scan, which on a disk's file system costs journal writes and discards,
// many times the scan of a small object. Nobody else can write to it, it
// holds no more than its size, and it ends with the process. Otherwise the
// folder stays on the work directory's disk.
// A world-writable tmpfs (/dev/shm) is no place for it: any account could
// fill it, and what is unpacked there is memory nobody can reclaim. Scans
// are refused while the folder's file system is at the work directory's
// free-space limit.
//
// Who: a server holds its folder with an exclusive lock from its start to
// its stop. Only the holder empties or removes it; a folder another server
// holds is never touched. At a take, folders of this name pattern that
// nobody holds (left by killed runs) are removed. At the stop, and once the
// modules have moved to the folder of a new work directory, the folder is
// removed before it is let go.
//
// Each virus scan request asks EngineScratchFolderReady first: the folder
// must still be the one held (made again when it was removed or replaced),
// and its file system must have more than the free-space limit and
// kScratchMinFreeInodes inodes free; otherwise the scan fails, so what the
// engines could not unpack is never answered clean.
//
// How much: the engines keep what one scan unpacks, and what they hold in
// memory for one object, within kEngineScanShareBytes (their own limits,
// containers/budget.h), and a request holds an EngineScratchShare while it
// scans: no more than kEngineScanShares requests scan at a time, so the
// folder holds them all and one request that unpacks to its limit leaves the
// others their room. The shares are the peers' (scan-server/net/
// peer_shares.h): one account or remote host holds at most
// kEngineScanSharesPerPeer of them, the others together leave
// kEngineScanSharesForMailPath to the mail path's scanners, and the waiting
// requests are served by peer (the mail path's first, then the peer that
// holds the fewest), so no account keeps the others' scans waiting.
//
// Threads: every call may come from any thread; one folder per process.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "standins/scanfw/containers/budget.h"

namespace nvavsd {

// The start of the folder's name below the work directory.
constexpr const char* kEngineScratchFolderName = "engine-scratch";
// Inodes a scan needs free on the folder's file system: libclamav makes a
// folder and a file or more per unpacked object.
constexpr uint64_t kScratchMinFreeInodes = 1024;
// The size of the folder's memory file system: what one request may unpack
// at most (the unpacking budget's cap). Only what is written takes memory.
constexpr uint64_t kScratchMemoryBytes = velmoran::containers::kHardMaxTotalBytes;

// Gives the process a mount namespace of its own (the machine's mounts still
// reach it; its own reach no other process and end with it), so that the
// scratch folder can carry a memory file system that a killed server does
// not leave behind. Only while the process has one thread (unshare refuses
// otherwise), first thing in main; false where the process may not (no
// CAP_SYS_ADMIN): the folder then lies on the disk.
bool PrivateMountsForEngineScratch();

// The folder this process takes below `workDirectory` (no trailing '/'),
// empty for an empty work directory.
std::string EngineScratchFolderPath(const std::string& workDirectory);

// Takes the folder below `workDirectory` for this process: removes the
// folders of the name pattern there that nobody holds, makes the folder
// (mode 0700; with its memory file system when `memory`) or takes it again
// when it passes the checks above, holds it and empties it. The folder held before below another work directory
// stays held until LetGoOfEarlierEngineScratchFolders (the modules' running
// scans may still use it). Its path with a trailing '/', or empty (traced) when
// the work directory is empty or no folder can be made, held or trusted.
// `removed` (optional) gets the number of entries of earlier runs removed.
std::string TakeEngineScratchFolder(const std::string& workDirectory, size_t* removed = nullptr, bool memory = true);

// The folder held now, with a trailing '/', or empty.
std::string HeldEngineScratchFolder();

// Whether the held folder can take a scan's files: it is still there (it is
// made again when it was removed or replaced), and its file system has more
// than `freeSpaceLimit` bytes and kScratchMinFreeInodes inodes free. True
// when no folder is held. False with the reason in `why`.
bool EngineScratchFolderReady(uint64_t freeSpaceLimit, std::string* why);

// Once every module has the folder of the new work directory: removes the
// folders of earlier work directories and lets go of them.
void LetGoOfEarlierEngineScratchFolders();

// At the server's stop, once no engine scans: removes the held folders with
// what is left in them, then lets go of them.
void ReleaseEngineScratchFolder();

// What one peer holds at most of the kEngineScanShares, and what the peers
// other than the mail path's leave to it.
constexpr uint32_t kEngineScanSharesPerPeer = 4;
constexpr uint32_t kEngineScanSharesForMailPath = 2;

// One request's share of the scratch folder, held while it scans, for the
// peer the request came from (FScanRequest::sharePeer, 0 the mail path's).
// The constructor waits until the shares serve this request, or `stop` says
// the request ends (asked every kScratchShareWaitStepMs); held() then says
// whether the share was taken. A thread that holds a share takes no second
// one (a scan inside a scan).
constexpr uint32_t kScratchShareWaitStepMs = 100;
class EngineScratchShare {
 public:
  EngineScratchShare(uint64_t peer, const std::function<bool()>& stop);
  ~EngineScratchShare();
  EngineScratchShare(const EngineScratchShare&) = delete;
  EngineScratchShare& operator=(const EngineScratchShare&) = delete;

  bool held() const { return m_held; }

 private:
  const uint64_t m_peer;
  bool m_held = false;
  bool m_taken = false;  // this object took one (not a nested scan's)
};

}  // namespace nvavsd
