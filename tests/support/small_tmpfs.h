#pragma once
// A small memory file system over a folder, for tests of what a full file
// system does: mounted in a mount namespace of the test's own, so the
// machine never sees it (the folder may be /dev/shm), and unmounted when the
// object ends. The namespace is made once per test process, by the calling
// thread (the test's main thread): processes started from it later see the
// mount, threads started before it do not. Only root can mount: a test that
// cannot (ok() false, why() says so) skips with that message.
//
// FillFolder fills a folder with one file until no byte fits, or with empty
// files until no name fits; it makes only system calls (the body of a
// RunAsAccount child, other_account.h).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace velmoran::test {

class SmallTmpfs {
 public:
  // `bytes` and `inodes` bound the file system; `mode` is its root folder's.
  SmallTmpfs(const std::string& folder, size_t bytes, size_t inodes, mode_t mode) : m_folder(folder) {
    static const bool privateMounts =
        geteuid() == 0 && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0;
    if (!privateMounts) {
      m_why = "cannot make a mount namespace here (needs root)";
      return;
    }
    char options[96];
    snprintf(options, sizeof options, "size=%zu,nr_inodes=%zu,mode=%o", bytes, inodes, static_cast<unsigned>(mode));
    if (mount("velmoran-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
      m_why = "cannot mount a memory file system on " + folder + ": " + std::strerror(errno);
      return;
    }
    m_mounted = true;
  }
  ~SmallTmpfs() {
    if (m_mounted) umount2(m_folder.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool ok() const { return m_mounted; }
  const std::string& why() const { return m_why; }

 private:
  std::string m_folder;
  std::string m_why;
  bool m_mounted = false;
};

enum class Fill { Bytes, Names };

// Fills `folder` (below it, names beginning with "fill-"): 0 once the file
// system answered ENOSPC, 1 on any other error.
inline int FillFolder(const char* folder, Fill fill) {
  char path[4096];
  for (unsigned i = 0;; ++i) {
    snprintf(path, sizeof path, "%s/fill-%u", folder, i);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOSPC ? 0 : 1;
    if (fill == Fill::Names) {
      close(fd);
      continue;
    }
    static const char page[4096] = {};
    ssize_t n;
    while ((n = write(fd, page, sizeof page)) > 0) {
    }
    const int error = n < 0 ? errno : 0;
    close(fd);
    return error == ENOSPC ? 0 : 1;
  }
}

}  // namespace velmoran::test
