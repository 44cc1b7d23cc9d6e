// The scan framework's side: its data-block cache, the file table the server
// hands it, its error texts and the built-in plain-object framework.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>

#include "foundation/text/errortext.h"
#include "foundation/trace/trace.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/engine_files_detail.h"

namespace nvavsd {
namespace {

constexpr const char* kFrameworkFilesFmlFio = "fmlfio";
constexpr const char* kFmlCache = "fmlcache";

}  // namespace

// ---- block cache -------------------------------------------------------------------

namespace {

std::atomic<bool> g_cacheUp{false};
std::atomic<CacheAllocator> g_cacheAllocator{nullptr};

}  // namespace

void fmlcache_init() {
  NVTRACE(kFmlCache, TRACE_INFO, 3, "fmlcache_init()");
  g_cacheUp = true;
}

void fmlcache_term() {
  NVTRACE(kFmlCache, TRACE_INFO, 3, "fmlcache_term()");
  g_cacheUp = false;
}

void SetCacheAllocatorForTests(CacheAllocator allocator) { g_cacheAllocator = allocator; }

bool FmQueryCacheDataBlock(void** block, uint32_t wanted, uint32_t* granted) {
  NVTRACE(kFmlCache, TRACE_INFO, 7, "FN_FMFILEIO_QUERY_CACHE_DATABLOCK(%u)", wanted);
  if (block) *block = nullptr;
  if (granted) *granted = 0;
  if (!block || !granted || !g_cacheUp.load()) return false;
  if (wanted == 0) return true;
  if (wanted >= 0xFFFF0000u) return false;
  CacheAllocator alloc = g_cacheAllocator.load();
  uint32_t tryBytes = (wanted & ~0xFFFFu) + 0x10000u;
  while (tryBytes >= 4096) {
    void* p = alloc ? alloc(tryBytes) : std::malloc(tryBytes);
    if (p) {
      *block = p;
      *granted = tryBytes;
      NVTRACE(kFmlCache, TRACE_INFO, 7, "Allocated memory block: 0x%08lX, %u bytes (%u)",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)), tryBytes, wanted);
      return true;
    }
    tryBytes /= 2;
  }
  return false;
}

bool FmFreeCacheDataBlock(void* block, uint32_t size) {
  NVTRACE(kFmlCache, TRACE_INFO, 7, "Freed memory block: 0x%08lX, %u bytes",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(block)), size);
  if (!block || !g_cacheUp.load()) return true;
  std::free(block);
  return true;
}

// ---- the framework's file table ---------------------------------------------------------

namespace {

// One open file of the table. fd, source and name are set before the entry
// is published and never change; the cursor belongs to `lock`, which is held
// across the entry's I/O, so reads of different handles run side by side.
// The descriptor is closed when the last user lets go of the entry: a close
// never pulls it from under a read that is still running.
struct FmFile {
  int fd = -1;                        // disk file
  IScanDataSource* source = nullptr;  // in-memory object
  std::string name;
  std::mutex lock;
  int64_t cursor = 0;
  ~FmFile() {
    if (fd >= 0) ::close(fd);
  }
};

struct FmFiles {
  std::mutex lock;  // the map and `next` only; never held across I/O
  std::map<int32_t, std::shared_ptr<FmFile>> files;
  int32_t next = 0;
};

FmFiles& Files() {
  static FmFiles f;
  return f;
}

// The thread's last error of the framework's file table (errno style).
thread_local int t_fmioErrno = 0;

int32_t FmioOpen(int32_t* handle, const char* path, int32_t widePath, uint32_t access, int32_t attributes,
                 uint32_t shareMode) {
  (void)widePath;   // paths are UTF-8 here
  (void)shareMode;  // advisory sharing does not exist on this platform
  if (handle) *handle = -1;
  if (!handle || !path) return 0;
  auto f = std::make_shared<FmFile>();
  f->name = path;
  if (path[0] == '*') {
    NVTRACE(kFrameworkFilesFmlFio, TRACE_INFO, 6, "FileName = '%s'", DebugEscaped(path).c_str());
    std::string clientName;
    f->source = engine_files_detail::RegisteredSource(path, &clientName);
    if (!f->source) {
      t_fmioErrno = ENOENT;
      return 0;
    }
    NVTRACE(kFrameworkFilesFmlFio, TRACE_INFO, 6, "Opening '%s'...", DebugEscaped(clientName).c_str());
  } else {
    NVTRACE(kFrameworkFilesFmlFio, TRACE_INFO, 6, "Opening '%s'...", DebugEscaped(path).c_str());
    int flags = O_CLOEXEC;
    if (access & kFmAccessReadWrite) flags |= O_RDWR;
    else if (access & kFmAccessWrite) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    if (access & kFmAccessCreate) flags |= O_CREAT | O_TRUNC;
    mode_t mode = attributes == 1 ? 0400 : 0600;
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      t_fmioErrno = errno;
      return 0;
    }
    f->fd = fd;
  }
  FmFiles& files = Files();
  std::lock_guard<std::mutex> lock(files.lock);
  int32_t h;
  do {
    h = ++files.next;
    if (h <= 0) h = files.next = 1;
  } while (files.files.count(h));
  files.files.emplace(h, std::move(f));
  *handle = h;
  NVTRACE(kFrameworkFilesFmlFio, TRACE_INFO, 6, "Opened file handle: 0x%lx", static_cast<unsigned long>(h));
  return 1;
}

// The entry of `h`, or null (EBADF) for an unknown handle.
std::shared_ptr<FmFile> FindFile(int32_t h) {
  if (h == 0 || h == -1) return nullptr;
  FmFiles& files = Files();
  std::lock_guard<std::mutex> lock(files.lock);
  auto it = files.files.find(h);
  if (it == files.files.end()) {
    t_fmioErrno = EBADF;
    return nullptr;
  }
  return it->second;
}

// Runs `fn` on the open file of `h` under the file's own lock; 0 for an
// unknown handle.
template <typename F>
int32_t WithFile(int32_t h, F fn) {
  std::shared_ptr<FmFile> f = FindFile(h);
  if (!f) return 0;
  std::lock_guard<std::mutex> lock(f->lock);
  return fn(*f);
}

// The file's size; its lock is held.
int64_t FileSize(FmFile& f) {
  if (f.source) return f.source->size();
  struct stat st {};
  return fstat(f.fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int32_t FmioRead(int32_t h, void* buffer, uint32_t size, uint32_t* done) {
  if (done) *done = 0;
  if (!buffer || !done) return 0;
  return WithFile(h, [&](FmFile& f) -> int32_t {
    if (f.source) {
      int64_t total = f.source->size();
      if (f.cursor < 0 || f.cursor > total) {
        NVTRACE(kFrameworkFilesFmlFio, TRACE_ERROR, 1, "Invalid file cursor position: %ld",
                static_cast<long>(f.cursor));
        return 0;
      }
      if (!f.source->readAt(f.cursor, buffer, size, done)) return 0;
      f.cursor += *done;
      NVTRACE(kFrameworkFilesFmlFio, TRACE_INFO, 8, "%lu bytes read. (cursor after read: %lu)",
              static_cast<unsigned long>(*done), static_cast<unsigned long>(f.cursor));
      return 1;
    }
    ssize_t n;
    do n = pread(f.fd, buffer, size, f.cursor);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      t_fmioErrno = errno;
      return 0;
    }
    f.cursor += n;
    *done = static_cast<uint32_t>(n);
    return 1;
  });
}

int32_t FmioWrite(int32_t h, const void* buffer, uint32_t size, uint32_t* done) {
  if (done) *done = 0;
  if (!buffer || !done) return 0;
  return WithFile(h, [&](FmFile& f) -> int32_t {
    if (f.source) {
      if (!f.source->writeAt(f.cursor, buffer, size)) return 0;
    } else {
      const char* p = static_cast<const char*>(buffer);
      uint32_t left = size;
      int64_t at = f.cursor;
      while (left > 0) {
        ssize_t n = pwrite(f.fd, p, left, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          t_fmioErrno = n < 0 ? errno : EIO;
          return 0;
        }
        p += n;
        at += n;
        left -= static_cast<uint32_t>(n);
      }
    }
    f.cursor += size;
    *done = size;
    return 1;
  });
}

int32_t FmioClose(int32_t h) {
  NVTRACE(kFrameworkFilesFmlFio, TRACE_INFO, 6, "File handle to be closed: 0x%lx", static_cast<unsigned long>(h));
  if (h == 0 || h == -1) return 0;
  std::shared_ptr<FmFile> f;
  {
    FmFiles& files = Files();
    std::lock_guard<std::mutex> lock(files.lock);
    auto it = files.files.find(h);
    if (it == files.files.end()) return 0;
    f = std::move(it->second);
    files.files.erase(it);
  }
  return 1;  // the descriptor goes with the last user of the entry
}

int32_t FmioGetFileSize(int32_t h, int64_t* size) {
  if (!size) return 0;
  return WithFile(h, [&](FmFile& f) -> int32_t {
    *size = FileSize(f);
    NVTRACE(kFrameworkFilesFmlFio, TRACE_INFO, 8, "file size: %ld", static_cast<long>(*size));
    return *size >= 0 ? 1 : 0;
  });
}

int32_t FmioGetPosition(int32_t h, int64_t* position) {
  if (!position) return 0;
  return WithFile(h, [&](FmFile& f) -> int32_t {
    *position = f.cursor;
    return 1;
  });
}

int32_t FmioSeek(int32_t h, int64_t offset, int32_t origin) {
  return WithFile(h, [&](FmFile& f) -> int32_t {
    if (origin < 0 || origin > 2) {
      NVTRACE(kFrameworkFilesFmlFio, TRACE_ERROR, 1, "Invalid iOrigin argument");
      return 0;
    }
    // A disk file's size matters only from its end.
    int64_t size = f.source || origin == 2 ? FileSize(f) : 0;
    if (size < 0) return 0;
    int64_t to = origin == 0 ? offset : origin == 1 ? f.cursor + offset : size + offset;
    if (f.source) {
      // From the start or the cursor a memory object's cursor stops at its
      // end; a negative one is kept, so the next read fails instead of
      // silently reading from the start. From the end it stays at 0 or above.
      if (origin != 2)
        to = std::min(to, size);
      else
        to = std::max<int64_t>(to, 0);
    } else if (to < 0) {
      t_fmioErrno = EINVAL;
      return 0;
    }
    f.cursor = to;
    NVTRACE(kFrameworkFilesFmlFio, TRACE_INFO, 8, "file cursor position: %lu", static_cast<unsigned long>(to));
    return 1;
  });
}

int32_t FmioSetFileSize(int32_t h, int64_t size) {
  return WithFile(h, [&](FmFile& f) -> int32_t {
    if (size < 0) return 0;
    if (f.source) return f.source->setSize(size) ? 1 : 0;
    if (ftruncate(f.fd, size) != 0) {
      t_fmioErrno = errno;
      return 0;
    }
    return 1;
  });
}

int32_t FmioMemoryView(int32_t h, const void** data, int64_t* size) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  if (!data || !size) return 0;
  return WithFile(h, [&](FmFile& f) -> int32_t {
    if (!f.source) return 0;
    std::span<const uint8_t> bytes = f.source->contiguousBytes();
    if (bytes.data() == nullptr) return 0;
    *data = bytes.data();
    *size = static_cast<int64_t>(bytes.size());
    return 1;
  });
}

int32_t FmioQueryCache(void** block, uint32_t wanted, uint32_t* granted) {
  return FmQueryCacheDataBlock(block, wanted, granted) ? 1 : 0;
}

int32_t FmioFreeCache(void* block, uint32_t size) { return FmFreeCacheDataBlock(block, size) ? 1 : 0; }

const FMFILEIO_TABLE kFmFileIo = {sizeof(FMFILEIO_TABLE), FmioOpen,        FmioRead, FmioWrite,       FmioClose,
                                  FmioGetFileSize,        FmioGetPosition, FmioSeek, FmioSetFileSize, FmioQueryCache,
                                  FmioFreeCache,          FmioMemoryView};

}  // namespace

const FMFILEIO_TABLE& theFmFileIoTable() { return kFmFileIo; }

// ---- framework errors ---------------------------------------------------------------------

const char* FmErrorText(uint32_t code) { return NvErrorTableText(NV_FACILITY_FM, static_cast<int32_t>(code)); }

std::string FmFormatError(uint32_t code) {
  char buf[256];
  NvFormatErrorText(NV_FACILITY_FM, static_cast<int32_t>(code), buf, sizeof(buf));
  return buf;
}

// ---- the built-in framework -------------------------------------------------------------------

namespace {

thread_local uint32_t t_fmError = 0;
thread_local uint32_t t_fmExtended = 0;

// Plain objects only: a top-level object opened through the FMFILEIO table.
// Containers and members belong to a framework that walks them.
class FPlainFileFramework : public IFileFramework {
 public:
  bool initialize(const FMFILEIO_TABLE& files) override {
    if (files.dwSize < sizeof(FMFILEIO_TABLE)) return false;
    m_files = &files;
    return true;
  }
  bool setOption(uint32_t, int64_t) override { return true; }
  void terminate() override {}

  int32_t open(int32_t parent, const char* name, uint32_t mode, uint32_t, uint32_t* packetType) override {
    if (packetType) *packetType = 0;
    if (!name) return Fail(FM_ERR_ARGUMENT, 0);
    if (parent != 0) return Fail(FM_ERR_NOT_FOUND, 0);  // no containers here
    uint32_t access = 0;
    if ((mode & 3) == kFmModeReadWrite) access |= kFmAccessReadWrite;
    else if ((mode & 3) == kFmModeWrite) access |= kFmAccessWrite;
    if (mode & kFmModeCreate) access |= kFmAccessCreate;
    int32_t h = -1;
    t_fmioErrno = 0;
    if (!files().pfnOpen(&h, name, 0, access, 0, 0x30)) {
      uint32_t err = t_fmioErrno == ENOMEM ? FM_ERR_NOMEM : t_fmioErrno == EMFILE ? FM_ERR_NO_HANDLES : FM_ERR_OPEN;
      return Fail(err, static_cast<uint32_t>(t_fmioErrno));
    }
    return h;
  }
  bool close(int32_t h) override { return Check(files().pfnClose(h), FM_ERR_HANDLE); }
  int64_t seek(int32_t h, int64_t offset, int32_t origin) override {
    if (!Check(files().pfnSeek(h, offset, origin), FM_ERR_OFFSET)) return -1;
    int64_t pos = -1;
    return files().pfnGetPosition(h, &pos) ? pos : -1;
  }
  bool position(int32_t h, int64_t* pos) override { return Check(files().pfnGetPosition(h, pos), FM_ERR_HANDLE); }
  bool read(int32_t h, void* buffer, uint32_t size, uint32_t* done) override {
    return Check(files().pfnRead(h, buffer, size, done), FM_ERR_IO);
  }
  bool write(int32_t h, const void* buffer, uint32_t size, uint32_t* done) override {
    return Check(files().pfnWrite(h, buffer, size, done), FM_ERR_IO);
  }
  bool size(int32_t h, int64_t* size) override { return Check(files().pfnGetFileSize(h, size), FM_ERR_HANDLE); }
  bool setSize(int32_t h, int64_t size) override { return Check(files().pfnSetFileSize(h, size), FM_ERR_IO); }
  // Not having a view is no error: the caller reads instead.
  bool memoryView(int32_t h, const void** data, int64_t* size) override {
    const FMFILEIO_TABLE& t = files();
    return t.pfnMemoryView != nullptr && t.pfnMemoryView(h, data, size) != 0;
  }
  uint32_t lastError() override { return t_fmError; }
  uint32_t extendedError() override { return t_fmExtended; }
  void clearError() override { t_fmError = t_fmExtended = 0; }
  // No containers here.
  int32_t firstMember(int32_t, FM_MEMBER_INFO*) override { return Fail(FM_ERR_INAPPROPRIATE, 0); }
  bool nextMember(int32_t, FM_MEMBER_INFO*) override { return Fail(FM_ERR_INAPPROPRIATE, 0); }
  bool endMembers(int32_t) override { return Fail(FM_ERR_INAPPROPRIATE, 0); }
  bool objectInfo(int32_t, uint32_t* packetType) override {
    if (packetType) *packetType = kFmPacketPlain;
    return true;
  }
  bool query(int32_t, uint32_t, void*) override { return Fail(FM_ERR_INAPPROPRIATE, 0); }

 private:
  const FMFILEIO_TABLE& files() const { return m_files ? *m_files : theFmFileIoTable(); }
  static int32_t Fail(uint32_t err, uint32_t ext) {
    t_fmError = err;
    t_fmExtended = ext;
    return 0;
  }
  static bool Check(int32_t ok, uint32_t err) {
    if (ok) return true;
    t_fmError = err;
    t_fmExtended = static_cast<uint32_t>(t_fmioErrno);
    return false;
  }
  const FMFILEIO_TABLE* m_files = nullptr;
};

std::atomic<IFileFramework*> g_framework{nullptr};

IFileFramework& DefaultFramework() {
  static std::unique_ptr<IFileFramework> f = MakeContainerFileFramework();
  return *f;
}

}  // namespace

std::unique_ptr<IFileFramework> MakePlainFileFramework() { return std::make_unique<FPlainFileFramework>(); }

IFileFramework& theFileFramework() {
  IFileFramework* f = g_framework.load();
  return f ? *f : DefaultFramework();
}

void SetFileFramework(IFileFramework* framework) { g_framework = framework; }

}  // namespace nvavsd
