#pragma once
// Work files without a name, for content too large to keep in memory: the
// file goes when its last descriptor closes, also when the process is
// killed, and no other process can find it by name meanwhile.
//
// UnnamedFile(folder): O_TMPFILE in `folder` where the file system has it,
// else a new name (mode 0600) removed at once. Read and write, close-on-exec;
// -1 with errno when the folder takes no file.
// WriteAt / ReadAt: the whole range at `offset` (pwrite / pread, again after
// a signal); false at the first failure or short end.
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

int UnnamedFile(const std::string& folder);
bool WriteAt(int fd, const void* data, size_t length, uint64_t offset);
bool ReadAt(int fd, void* out, size_t length, uint64_t offset);

}  // namespace plat
