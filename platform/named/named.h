#pragma once
// Named objects shared by the processes of one machine root: events,
// mutexes and file mappings in shared memory, and lock files.
//
// Names are the system's own ("C854D8C6-...", "Global\\X"); a "Global\\" or
// "Local\\" prefix is dropped (one machine, one name space). Events, mutexes
// and mappings share the name space: a name taken by another kind fails with
// ERROR_INVALID_HANDLE. Each account's objects and lock files live in its
// place (platform/named/segment.h): root's in a folder below the machine
// root's run-time folder that no other account may write to, another
// account's in /dev/shm; their file names hash the machine root and the
// object name, so separate roots (tests) never meet.
//
// An object that another account made, or that anyone may open, is refused
// by name: an open or a create gives null with ERROR_ACCESS_DENIED. A
// create whose place is full gives null with ERROR_DISK_FULL, and an open of
// a mapping that holds less than it was made with gives null with
// ERROR_INVALID_DATA: a full file system fails a call, it never faults.
//
// An object exists while a process holds a handle to it: the last closing
// process removes it, and one whose holders all died is made anew by the next
// create. The handles work with the calls of platform/kobj/kobj.h: SetEvent,
// ResetEvent, ReleaseMutex, WaitForSingle, WaitForMultiple, CloseHandle,
// DuplicateHandle. A single wait blocks in the object itself; a multiple wait
// that includes named objects looks at them every few milliseconds.
//
// A named mutex is owned by a thread; when that thread or its process ends
// without releasing it, the next wait that takes it returns WAIT_ABANDONED_0.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kobj/kobj.h"

namespace plat {

// Create or open. Opening an existing object sets the last error to
// ERROR_ALREADY_EXISTS (0 when created); the other arguments then do not
// apply (a mutex opened this way is not owned).
Handle CreateNamedEvent(std::string_view name, bool manualReset, bool initialState);
Handle CreateNamedMutex(std::string_view name, bool initialOwner);
// Open only: null with ERROR_FILE_NOT_FOUND when no such object exists.
Handle OpenNamedEvent(std::string_view name);
Handle OpenNamedMutex(std::string_view name);

// A named file mapping of `size` bytes (zero-filled when created); an empty
// name makes an unnamed one. Opening an existing one keeps its size.
Handle CreateFileMapping(std::string_view name, uint64_t size);
Handle OpenFileMapping(std::string_view name);
// The whole mapping, shared with every process that maps it (null on
// failure). The view keeps the mapping alive after its handle is closed.
void* MapViewOfFile(Handle mapping, uint64_t* size = nullptr);
bool UnmapViewOfFile(void* view);
// Copies `size` bytes into or out of a mapping's data at `offset` without
// a view: nothing is mapped into this process, so its other threads are not
// held up by a mapping change or by page faults. False (with
// ERROR_INVALID_PARAMETER) past the mapping's end or when another process
// has cut the object short.
bool WriteFileMapping(Handle mapping, uint64_t offset, const void* data, size_t size);
bool ReadFileMapping(Handle mapping, uint64_t offset, void* data, size_t size);

// A lock file in this account's place: held while its holder (this object in
// a living process) holds it, released by the system when the process ends.
class LockFile {
 public:
  LockFile() = default;
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Takes the lock without waiting; false when another holder has it.
  bool TryHold(std::string_view name);
  // Waits up to `milliseconds` on the process clock for the lock.
  bool Hold(std::string_view name, DWORD milliseconds);
  void Release();
  bool Held() const { return m_fd >= 0; }

  // Whether some holder (of any process) has the lock now.
  static bool IsHeld(std::string_view name);

 private:
  int m_fd = -1;
};

}  // namespace plat
