#pragma once
// The folder the engine modules keep their scratch files in, made by the
// server for itself alone. libclamav makes and removes a folder of its own
// there for every scan, which on a disk's file system costs journal writes
// (and discards), so the folder lies on tmpfs (/dev/shm) when the machine
// has it, named after the work directory: each server's is its own, and the
// next start of the same server finds what a killed run left. A server holds
// a lock on its tmpfs folder while it runs; one that nobody holds is left by
// a killed server and goes at the next start of any server of the account.
// Otherwise, or when that name is not usable, the folder lies below the
// server's work directory.
// Objects of other accounts are unpacked there, so the folder must not be
// one another account made, can read, or can swap for its own: it is taken
// only as a real folder (no link) owned by the server's account with mode
// 0700, in a parent that no other account can rename entries of.
#include <cstddef>
#include <string>

namespace nvavsd {

// The folder's name below the work directory.
constexpr const char* kEngineScratchFolderName = "engine-scratch";
// Where the tmpfs folder is made; an empty parent (tests), or one that is not
// tmpfs, leaves the folder below the work directory.
constexpr const char* kMemoryScratchParent = "/dev/shm";

// The tmpfs folder of `workDirectory` below `memoryParent`:
// "velmoran-engine-scratch-" and 16 hexadecimal digits of a hash of the work
// directory's path (without its trailing '/').
std::string MemoryScratchFolder(const std::string& workDirectory,
                                const std::string& memoryParent = kMemoryScratchParent);

// Makes the scratch folder (mode 0700), on tmpfs below `memoryParent` or
// else below `workDirectory`, or takes the one there again when it passes
// the checks above; its path with a trailing '/', or empty (traced) when the
// work directory is empty or no folder can be made or passes the checks.
std::string PrepareEngineScratchFolder(const std::string& workDirectory,
                                       const std::string& memoryParent = kMemoryScratchParent);

// At the server's start, before any scan: removes the tmpfs folders nobody
// holds, prepares the folder as above and removes whatever a run that was
// killed left in it (the engines' per-scan folders and the files unpacked
// into them). The number of entries removed from the folder.
size_t RemoveEngineScratchLeftovers(const std::string& workDirectory,
                                    const std::string& memoryParent = kMemoryScratchParent);

// At the server's stop, once no engine scans: lets go of the tmpfs folder
// of `workDirectory` and removes it with anything left in it, when it is the
// server's own.
void RemoveMemoryScratchFolder(const std::string& workDirectory,
                               const std::string& memoryParent = kMemoryScratchParent);

}  // namespace nvavsd
