#pragma once
// Temporary folders of the same kind for a scan server and its peers: the
// scan server keeps its engines' scratch files in a folder it holds open
// while it runs (the name holds "engine-scratch"); the file system that
// folder lies on, seen from the server's own mount namespace, says whether
// it is memory (tmpfs) or disk, and the peers' temporary folders (clamd's
// TemporaryDirectory, a content filter's work folder) are then made on the
// same kind: memory below /dev/shm, disk below a folder on the disk.
// Header-only.
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velmoran::bench {

enum class TempKind { Unknown, Memory, Disk };

inline const char* TempKindName(TempKind k) {
  return k == TempKind::Memory ? "memory (tmpfs)" : k == TempKind::Disk ? "disk" : "unknown";
}

// The kind of file system `path` lies on.
inline TempKind KindOf(const std::string& path) {
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) return TempKind::Unknown;
  constexpr long kTmpfsMagic = 0x01021994;
  return static_cast<long>(s.f_type) == kTmpfsMagic ? TempKind::Memory : TempKind::Disk;
}

// The engine scratch folder process `pid` holds open (its path in `path`)
// and the kind of its file system as the process sees it; Unknown when it
// holds none.
inline TempKind HeldScratchKind(pid_t pid, std::string& path) {
  namespace fs = std::filesystem;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (ec || target.string().find("engine-scratch") == std::string::npos) continue;
    path = target.string();
    return KindOf((proc / "root").string() + path);
  }
  return TempKind::Unknown;
}

// A new folder (mode 0700) of kind `kind`: below /dev/shm for memory,
// below `diskParent` otherwise; its path, empty when it could not be made.
inline std::string MakeTempFolder(TempKind kind, const std::string& diskParent, const std::string& prefix) {
  std::string tmpl = (kind == TempKind::Memory ? std::string("/dev/shm") : diskParent) + "/" + prefix + "XXXXXX";
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

}  // namespace velmoran::bench
