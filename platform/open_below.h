#pragma once
// Opening a file named by an outside path only below a folder it must stay in
// (a spool, the quarantine store).
//
// OpenBelow(folder, path, flags): `folder` is an absolute path with no
// symbolic link in it (as realpath gives it); `path` must be `folder`, "/"
// and one or more plain names (no empty, "." or ".." part). The file is
// opened from a descriptor of the folder in one openat2 call that follows no
// symbolic link and never leaves the folder (on a kernel without openat2,
// one component at a time, each without following a link), so a name
// swapped for a link after any check cannot lead outside. The caller checks
// what it opened (type, owner, links) on the descriptor.
//
// Returns the descriptor, or -1 with errno: EXDEV for a path that is not a
// plain name below the folder, ELOOP or ENOTDIR where a symbolic link stood
// in the way, or the error of the open itself (ENOENT for a missing file).
// Pass O_NONBLOCK and O_NOFOLLOW among `flags` so that a FIFO or a link in
// the last place neither waits nor is followed.
#include <string>

namespace plat {

int OpenBelow(const std::string& folder, const std::string& path, int flags);

namespace test {
// Resolves one component at a time, as on a kernel without openat2.
extern bool g_openBelowWithoutOpenat2;
}  // namespace test

}  // namespace plat
