#include "platform/named/segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/name_hash.h"
#include "platform/paths.h"

namespace plat {
namespace named {
namespace {

constexpr uint32_t kMagic = 0x4E4D4456u;
// A segment's file name: "velmoran-" and 16 hexadecimal digits.
constexpr std::string_view kSegmentPrefix = "velmoran-";
constexpr uint64_t kMaxSize = uint64_t{1} << 40;
// The place of the objects of an account without a folder of its own.
constexpr const char kSharedMemoryFolder[] = "/dev/shm";

size_t RoundUp(uint64_t n) { return static_cast<size_t>((n + kHeaderBytes - 1) / kHeaderBytes * kHeaderBytes); }

// Whether the file holds `bytes` and has pages for all of them: mapped pages
// that were cut off or never allocated would fault on a full file system.
bool Holds(const struct stat& st, uint64_t bytes) {
  return static_cast<uint64_t>(st.st_size) >= bytes && static_cast<uint64_t>(st.st_blocks) * 512u >= bytes;
}

bool Holds(int fd, uint64_t bytes) {
  struct stat st {};
  return fstat(fd, &st) == 0 && Holds(st, bytes);
}

DWORD CreateError(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENOTDIR: return ERROR_ACCESS_DENIED;
    default: return ERROR_NOT_ENOUGH_MEMORY;
  }
}

void InitMutex(pthread_mutex_t* m, bool recursive) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&a, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

void InitCond(pthread_cond_t* c) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(c, &a);
  pthread_condattr_destroy(&a);
}

bool Alive(pid_t pid) { return pid == getpid() || kill(pid, 0) == 0 || errno == EPERM; }

// With the guard held: forgets openers whose process is gone; true when a
// living one remains.
bool PruneOpeners(Header* h) {
  bool any = false;
  for (auto& o : h->openers) {
    if (o.pid == 0) continue;
    if (Alive(o.pid)) {
      any = true;
    } else {
      o = Opener{0, 0};
    }
  }
  return any;
}

bool AddOpener(Header* h) {
  pid_t self = getpid();
  Opener* freeSlot = nullptr;
  for (auto& o : h->openers) {
    if (o.pid == self) {
      ++o.count;
      return true;
    }
    if (o.pid == 0 && freeSlot == nullptr) freeSlot = &o;
  }
  if (freeSlot == nullptr) return false;
  *freeSlot = Opener{self, 1};
  return true;
}

void DropOpener(Header* h) {
  pid_t self = getpid();
  for (auto& o : h->openers) {
    if (o.pid == self && --o.count == 0) o = Opener{0, 0};
  }
}

std::string_view NormalName(std::string_view name) {
  auto strip = [&](std::string_view prefix) {
    if (name.size() >= prefix.size() && strncasecmp(name.data(), prefix.data(), prefix.size()) == 0) {
      name.remove_prefix(prefix.size());
    }
  };
  strip("Global\\");
  strip("Local\\");
  return name;
}

void SleepRealMs(long ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

bool LockRobust(pthread_mutex_t* m) {
  int r = pthread_mutex_lock(m);
  if (r == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    return true;
  }
  return false;
}

std::string ObjectFileName(std::string_view name) {
  std::string root = MachineRoot().string();
  uint64_t h = NameHash(NormalName(name), NameHash(std::string_view(root.data(), root.size() + 1)));
  char buf[40];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string(kSegmentPrefix) + buf;
}

Place::Place(uid_t owner, bool make) {
  const std::filesystem::path folder = MachineRoot() / kObjectFolder;
  m_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (m_fd < 0 && errno == ENOENT && make && owner == geteuid() && CreateMachineRoot()) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (mkdir(folder.c_str(), kObjectFolderMode) == 0 || errno == EEXIST)
      m_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (m_fd >= 0) {
    struct stat st {};
    if (fstat(m_fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
      m_path = folder;
      return;
    }
    // Another account's folder, or one others may write to.
    ::close(m_fd);
    m_fd = -1;
    errno = EACCES;
  }
  // Root's objects live in its folder or nowhere.
  if (owner == 0) return;
  m_fd = ::open(kSharedMemoryFolder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (m_fd >= 0) m_path = kSharedMemoryFolder;
}

Place::~Place() {
  if (m_fd >= 0) ::close(m_fd);
}

std::filesystem::path ObjectPath(std::string_view name, uid_t owner) {
  const Place place(owner, false);
  return place.open() ? place.path() / ObjectFileName(name) : std::filesystem::path();
}

int OpenObjectFile(std::string_view name, uid_t owner, int flags) {
  int fd = -1, error = 0;
  {
    const Place place(owner, false);
    if (place.open())
      fd = openat(place.fd(), ObjectFileName(name).c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    error = errno;
  }
  errno = error;  // as the open left it, past the place's close
  return fd;
}

Segment::~Segment() {
  if (m_header == nullptr) return;
  if (!m_path.empty()) {
    LockRobust(&m_header->guard);
    DropOpener(m_header);
    if (!PruneOpeners(m_header)) {
      m_header->dead = 1;
      unlink(m_path.c_str());
    }
    pthread_mutex_unlock(&m_header->guard);
  }
  if (m_data != nullptr && m_fd >= 0) munmap(m_data, m_dataLength);
  if (m_fd >= 0) close(m_fd);
  munmap(m_header, m_headerLength);
}

uint8_t* Segment::data() {
  std::lock_guard<std::mutex> g(m_dataLock);
  // Mapped only while the object holds all of its data.
  if (m_data == nullptr && m_fd >= 0 && m_dataLength > 0 && Holds(m_fd, kHeaderBytes + m_dataLength)) {
    void* base =
        mmap(nullptr, m_dataLength, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, static_cast<off_t>(kHeaderBytes));
    if (base != MAP_FAILED) m_data = static_cast<uint8_t*>(base);
  }
  return m_data;
}

namespace {

// Runs `call` (a pread or pwrite of the bytes from `done` on, at `at`) until
// `count` bytes have moved; false on an error or at the object's end.
template <class Call>
bool MoveAll(size_t count, uint64_t at, Call call) {
  for (size_t done = 0; done < count;) {
    const ssize_t n = call(done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // cut short by another opener
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool Segment::ReadAt(uint64_t offset, void* buffer, size_t count) {
  if (offset > m_dataLength || count > m_dataLength - offset) return false;
  auto* p = static_cast<char*>(buffer);
  if (m_fd < 0) {
    std::memcpy(p, data() + offset, count);
    return true;
  }
  return MoveAll(count, kHeaderBytes + offset,
                 [&](size_t done, off_t at) { return pread(m_fd, p + done, count - done, at); });
}

bool Segment::WriteAt(uint64_t offset, const void* buffer, size_t count) {
  if (offset > m_dataLength || count > m_dataLength - offset) return false;
  const auto* p = static_cast<const char*>(buffer);
  if (m_fd < 0) {
    std::memcpy(data() + offset, p, count);
    return true;
  }
  return MoveAll(count, kHeaderBytes + offset,
                 [&](size_t done, off_t at) { return pwrite(m_fd, p + done, count - done, at); });
}

std::unique_ptr<Segment> Segment::Anonymous(uint64_t size, DWORD* error) {
  if (size == 0 || size > kMaxSize) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  size_t len = kHeaderBytes + RoundUp(size);
  void* base = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  std::unique_ptr<Segment> seg(new Segment());
  seg->m_header = static_cast<Header*>(base);
  seg->m_headerLength = len;
  seg->m_dataLength = len - kHeaderBytes;
  seg->m_data = static_cast<uint8_t*>(base) + kHeaderBytes;
  seg->m_header->kind = static_cast<uint32_t>(SegKind::Mapping);
  seg->m_header->dataSize = size;
  return seg;
}

namespace {

// A segment another process made may be opened only when this process's
// account owns it and nobody else may use it (/dev/shm is shared by every
// account of the machine).
bool TrustedSegment(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0077) == 0;
}

bool HexDigits(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool SegmentFileName(const char* name) {
  const std::string_view n(name);
  return n.size() == kSegmentPrefix.size() + 16 && n.starts_with(kSegmentPrefix) &&
         HexDigits(n.substr(kSegmentPrefix.size()));
}

// The header of a segment whose creator has finished setting it up, mapped;
// null when that does not happen within about 2 s (its creator died
// half-way). Until then the file is only read: a header page that is not
// there (never allocated, or cut off) would fault when touched through a
// mapping on a full file system.
Header* MapFinishedHeader(int fd) {
  for (int i = 0; i < 2000; ++i) {
    uint32_t magic = 0;
    if (Holds(fd, kHeaderBytes) && pread(fd, &magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
        magic == kMagic) {
      void* base = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (base != MAP_FAILED) {
        auto* h = static_cast<Header*>(base);
        if (h->magic.load(std::memory_order_acquire) == kMagic) return h;
        munmap(base, kHeaderBytes);
      }
    }
    SleepRealMs(1);
  }
  return nullptr;
}

}  // namespace

size_t SweepDeadSegments() {
  const Place place(geteuid(), false);
  const int listing = place.open() ? openat(place.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) close(listing);
    return 0;
  }
  size_t removed = 0;
  while (const dirent* e = readdir(dir)) {
    if (!SegmentFileName(e->d_name)) continue;
    const int fd = openat(place.fd(), e->d_name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // Only this account's own, as an open would take them, with their
    // header there.
    if (!TrustedSegment(fd) || !Holds(fd, kHeaderBytes)) {
      close(fd);
      continue;
    }
    void* base = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (base == MAP_FAILED) continue;
    auto* h = static_cast<Header*>(base);
    // A segment whose creator has not finished setting it up, or whose guard
    // a living process holds, is left alone: the sweep waits for nobody.
    int locked = EBUSY;
    if (h->magic.load(std::memory_order_acquire) == kMagic) {
      locked = pthread_mutex_trylock(&h->guard);
      if (locked == EOWNERDEAD) {
        pthread_mutex_consistent(&h->guard);
        locked = 0;
      }
    }
    if (locked == 0) {
      if (h->dead == 0 && !PruneOpeners(h)) {
        h->dead = 1;
        unlinkat(place.fd(), e->d_name, 0);
        ++removed;
      }
      pthread_mutex_unlock(&h->guard);
    }
    munmap(base, kHeaderBytes);
  }
  closedir(dir);
  return removed;
}

std::unique_ptr<Segment> Segment::Make(int fd, std::string path, std::string fileName, const Params& p, DWORD* error) {
  const bool mapping = p.kind == SegKind::Mapping;
  const size_t dataLength = mapping ? RoundUp(p.size) : 0;
  // Every page is reserved before anything is written: a full file system
  // fails the create here instead of faulting at a write.
  int reserved;
  do {
    reserved = posix_fallocate(fd, 0, static_cast<off_t>(kHeaderBytes + dataLength));
  } while (reserved == EINTR);
  void* base = reserved == 0 ? mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (!mapping || base == MAP_FAILED) close(fd);
  if (base == MAP_FAILED) {
    *error = reserved != 0 ? CreateError(reserved) : ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  auto* h = static_cast<Header*>(base);
  InitMutex(&h->guard, false);
  InitMutex(&h->owned, true);
  InitCond(&h->cond);
  h->kind = static_cast<uint32_t>(p.kind);
  h->manual = p.manual ? 1 : 0;
  h->state = p.initial ? 1 : 0;
  h->dataSize = mapping ? p.size : 0;
  AddOpener(h);
  h->magic.store(kMagic, std::memory_order_release);
  return Adopt(std::move(path), std::move(fileName), h, mapping ? fd : -1, dataLength);
}

std::unique_ptr<Segment> Segment::Adopt(std::string path, std::string fileName, Header* h, int fd, size_t dataLength) {
  std::unique_ptr<Segment> seg(new Segment());
  seg->m_path = std::move(path);
  seg->m_fileName = std::move(fileName);
  seg->m_header = h;
  seg->m_headerLength = kHeaderBytes;
  seg->m_fd = fd;
  seg->m_dataLength = dataLength;
  return seg;
}

std::unique_ptr<Segment> Segment::Open(std::string_view name, const Params& p, bool create, bool* created,
                                       DWORD* error) {
  *created = false;
  // Segments whose every holder died are removed when someone opens their
  // name again; one whose name nobody uses again (an object's section of a
  // killed process) would stay for good. A process's first section removes
  // those of its account: the processes that hand content over in sections
  // are the ones whose leftovers are large, and the many short-lived tools
  // that only make events and mutexes skip the sweep.
  static std::once_flag swept;
  if (create && p.kind == SegKind::Mapping) std::call_once(swept, [] { SweepDeadSegments(); });
  if (p.kind == SegKind::Mapping && create && (p.size == 0 || p.size > kMaxSize)) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  const Place place(geteuid(), create);
  if (!place.open()) {
    *error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return nullptr;
  }
  const std::string file = ObjectFileName(name);
  const std::string path = (place.path() / file).string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (create) {
      int fd = openat(place.fd(), file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        auto seg = Make(fd, path, file, p, error);
        if (!seg) unlinkat(place.fd(), file.c_str(), 0);
        *created = seg != nullptr;
        return seg;
      }
      if (errno != EEXIST) {
        *error = CreateError(errno);
        return nullptr;
      }
    }
    // O_NONBLOCK: a FIFO in the segment's place must not hold the open up.
    int fd = openat(place.fd(), file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
      if (create) continue;  // removed meanwhile: create it
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    if (fd < 0 || !TrustedSegment(fd)) {
      // Not a segment this account may use (a link, a folder, a FIFO, an
      // object another account made or opened up to others in /dev/shm):
      // whoever made it could set, hold or read it.
      if (fd >= 0) close(fd);
      *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    Header* h = MapFinishedHeader(fd);
    if (h == nullptr) {
      // Its creator died half-way: start again.
      close(fd);
      unlinkat(place.fd(), file.c_str(), 0);
      continue;
    }
    LockRobust(&h->guard);
    const bool mapping = h->kind == static_cast<uint32_t>(SegKind::Mapping);
    const size_t dataLength = mapping && h->dataSize <= kMaxSize ? RoundUp(h->dataSize) : 0;
    bool again = false;
    DWORD refused = 0;
    if (h->dead != 0) {
      again = true;  // removed meanwhile
    } else if (!PruneOpeners(h)) {
      // Every holder died: the object is gone.
      h->dead = 1;
      unlinkat(place.fd(), file.c_str(), 0);
      again = create;
      refused = ERROR_FILE_NOT_FOUND;
    } else if (h->kind != static_cast<uint32_t>(p.kind)) {
      refused = ERROR_INVALID_HANDLE;
    } else if (mapping && (h->dataSize > kMaxSize || !Holds(fd, kHeaderBytes + dataLength))) {
      // Cut short, or its data was never there: a view would fault.
      refused = ERROR_INVALID_DATA;
    } else if (!AddOpener(h)) {
      refused = ERROR_NOT_ENOUGH_MEMORY;
    }
    pthread_mutex_unlock(&h->guard);
    if (again || refused != 0) {
      munmap(h, kHeaderBytes);
      close(fd);
      if (again) continue;
      *error = refused;
      return nullptr;
    }
    if (!mapping) close(fd);
    return Adopt(path, file, h, mapping ? fd : -1, dataLength);
  }
  *error = ERROR_TIMEOUT;
  return nullptr;
}

}  // namespace named
}  // namespace plat
