#include "scan-server/engines/engine_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <thread>

#include "foundation/trace/trace.h"

namespace nvavsd {
namespace {

constexpr const char* kEmxFio = "emxfio";
constexpr const char* kFmlFio = "fmlfio";
constexpr const char* kFmlCache = "fmlcache";

// Parses the decimal number of a pseudo name; false for none, 0, or one that
// does not fit 32 bits.
bool ParseId(const char* p, const char** end, uint32_t* id) {
  uint64_t v = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > 0xFFFFFFFFull) return false;
    ++p;
    ++digits;
  }
  if (digits == 0 || v == 0 || v == 0xFFFFFFFFull) return false;
  *end = p;
  *id = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// ---- data sources --------------------------------------------------------------

int64_t FMemoryDataSource::size() {
  std::lock_guard<std::mutex> lock(m_lock);
  return static_cast<int64_t>(m_data.size());
}

bool FMemoryDataSource::readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) {
  std::lock_guard<std::mutex> lock(m_lock);
  *done = 0;
  if (offset < 0) return false;
  if (static_cast<uint64_t>(offset) >= m_data.size()) return true;
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, m_data.size() - static_cast<uint64_t>(offset)));
  std::memcpy(buffer, m_data.data() + offset, n);
  *done = n;
  return true;
}

bool FMemoryDataSource::writeAt(int64_t offset, const void* buffer, uint32_t count) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (offset < 0) return false;
  uint64_t end = static_cast<uint64_t>(offset) + count;
  if (end > m_data.size()) m_data.resize(end);
  std::memcpy(m_data.data() + offset, buffer, count);
  return true;
}

bool FMemoryDataSource::setSize(int64_t size) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (size < 0) return false;
  m_data.resize(static_cast<size_t>(size));
  return true;
}

int64_t FFileDataSource::size() {
  struct stat st {};
  return fstat(m_fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool FFileDataSource::readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) {
  *done = 0;
  if (offset < 0) return false;
  ssize_t n;
  do n = pread(m_fd, buffer, count, offset);
  while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  *done = static_cast<uint32_t>(n);
  return true;
}

bool FFileDataSource::writeAt(int64_t offset, const void* buffer, uint32_t count) {
  if (offset < 0) return false;
  const char* p = static_cast<const char*>(buffer);
  while (count > 0) {
    ssize_t n = pwrite(m_fd, p, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += n;
    count -= static_cast<uint32_t>(n);
  }
  return true;
}

bool FFileDataSource::setSize(int64_t size) { return size >= 0 && ftruncate(m_fd, size) == 0; }

int64_t FMappedDataSource::size() {
  std::lock_guard<std::mutex> lock(m_lock);
  return static_cast<int64_t>(m_size);
}

bool FMappedDataSource::readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) {
  std::lock_guard<std::mutex> lock(m_lock);
  *done = 0;
  if (offset < 0 || !m_base) return false;
  if (static_cast<uint64_t>(offset) >= m_size) return true;
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, m_size - static_cast<uint64_t>(offset)));
  std::memcpy(buffer, m_base + offset, n);
  *done = n;
  return true;
}

bool FMappedDataSource::writeAt(int64_t offset, const void* buffer, uint32_t count) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (offset < 0 || !m_base) return false;
  uint64_t end = static_cast<uint64_t>(offset) + count;
  if (end > m_capacity) return false;  // a view never grows
  std::memcpy(m_base + offset, buffer, count);
  m_size = std::max(m_size, end);
  NVTRACE(kFmlFio, TRACE_INFO, 7, "Flushing %ld bytes", static_cast<long>(count));
  return true;
}

bool FMappedDataSource::setSize(int64_t size) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (size < 0 || static_cast<uint64_t>(size) > m_capacity) return false;
  NVTRACE(kFmlFio, TRACE_INFO, 7, "File size has been changed from %ld to %ld bytes", static_cast<long>(m_size),
          static_cast<long>(size));
  m_size = static_cast<uint64_t>(size);
  return true;
}

// ---- in-memory object registry -------------------------------------------------------

namespace {

struct MemoryEntry {
  IScanDataSource* source = nullptr;
  std::string clientName;
};

struct MemoryRegistry {
  std::mutex lock;
  std::map<uint32_t, MemoryEntry> entries;
  uint32_t next = 0;
};

MemoryRegistry& Memory() {
  static MemoryRegistry r;
  return r;
}

// The id of an "*<id>*..." name, or 0.
uint32_t MemoryIdOf(const char* name) {
  if (!name || name[0] != '*') return 0;
  const char* end = nullptr;
  uint32_t id = 0;
  if (!ParseId(name + 1, &end, &id) || *end != '*') return 0;
  return id;
}

std::string SafeExtension(const std::string& clientName) {
  std::string_view base = clientName;
  size_t slash = base.find_last_of("/\\");
  if (slash != std::string_view::npos) base = base.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= base.size()) return "tmp";
  std::string ext(base.substr(dot + 1));
  if (ext.size() > 64 || ext.find_first_of("*?/\\:") != std::string::npos) return "tmp";
  return ext;
}

}  // namespace

FMemoryObject::FMemoryObject(IScanDataSource& source, const std::string& clientName) : m_client(clientName) {
  MemoryRegistry& r = Memory();
  std::lock_guard<std::mutex> lock(r.lock);
  do {
    m_id = ++r.next;
  } while (m_id == 0 || m_id == 0xFFFFFFFFu || r.entries.count(m_id));
  r.entries[m_id] = MemoryEntry{&source, clientName};
  m_pseudo = "*" + std::to_string(m_id) + "*." + SafeExtension(clientName);
}

FMemoryObject::~FMemoryObject() {
  MemoryRegistry& r = Memory();
  std::lock_guard<std::mutex> lock(r.lock);
  r.entries.erase(m_id);
}

std::string MemoryObjectClientName(const std::string& pseudo) {
  uint32_t id = MemoryIdOf(pseudo.c_str());
  if (!id) return {};
  MemoryRegistry& r = Memory();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.entries.find(id);
  return it == r.entries.end() ? std::string() : it->second.clientName;
}

bool IsInMemoryName(const char* name) { return name && name[0] == '*' && name[1] != 0; }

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

struct FmFile {
  int fd = -1;                       // disk file
  IScanDataSource* source = nullptr;  // in-memory object
  int64_t cursor = 0;
  std::string name;
};

struct FmFiles {
  std::mutex lock;
  std::map<int32_t, FmFile> files;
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
  FmFile f;
  f.name = path;
  if (path[0] == '*') {
    NVTRACE(kFmlFio, TRACE_INFO, 6, "FileName = '%s'", path);
    uint32_t id = MemoryIdOf(path);
    MemoryRegistry& r = Memory();
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = id ? r.entries.find(id) : r.entries.end();
    if (it == r.entries.end() || !it->second.source) {
      t_fmioErrno = ENOENT;
      return 0;
    }
    NVTRACE(kFmlFio, TRACE_INFO, 6, "Opening '%s'...", it->second.clientName.c_str());
    f.source = it->second.source;
  } else {
    NVTRACE(kFmlFio, TRACE_INFO, 6, "Opening '%s'...", path);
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
    f.fd = fd;
  }
  FmFiles& files = Files();
  std::lock_guard<std::mutex> lock(files.lock);
  int32_t h;
  do {
    h = ++files.next;
    if (h <= 0) h = files.next = 1;
  } while (files.files.count(h));
  files.files[h] = std::move(f);
  *handle = h;
  NVTRACE(kFmlFio, TRACE_INFO, 6, "Opened file handle: 0x%lx", static_cast<unsigned long>(h));
  return 1;
}

// Runs `fn` on the open file of `h` under the table lock; 0 for an unknown
// handle.
template <typename F>
int32_t WithFile(int32_t h, F fn) {
  if (h == 0 || h == -1) return 0;
  FmFiles& files = Files();
  std::lock_guard<std::mutex> lock(files.lock);
  auto it = files.files.find(h);
  if (it == files.files.end()) {
    t_fmioErrno = EBADF;
    return 0;
  }
  return fn(it->second);
}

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
        NVTRACE(kFmlFio, TRACE_ERROR, 1, "Invalid file cursor position: %ld", static_cast<long>(f.cursor));
        return 0;
      }
      if (!f.source->readAt(f.cursor, buffer, size, done)) return 0;
      f.cursor += *done;
      NVTRACE(kFmlFio, TRACE_INFO, 8, "%lu bytes read. (cursor after read: %lu)", static_cast<unsigned long>(*done),
              static_cast<unsigned long>(f.cursor));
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
  NVTRACE(kFmlFio, TRACE_INFO, 6, "File handle to be closed: 0x%lx", static_cast<unsigned long>(h));
  if (h == 0 || h == -1) return 0;
  FmFile f;
  {
    FmFiles& files = Files();
    std::lock_guard<std::mutex> lock(files.lock);
    auto it = files.files.find(h);
    if (it == files.files.end()) return 0;
    f = std::move(it->second);
    files.files.erase(it);
  }
  if (f.fd >= 0) ::close(f.fd);
  return 1;
}

int32_t FmioGetFileSize(int32_t h, int64_t* size) {
  if (!size) return 0;
  return WithFile(h, [&](FmFile& f) -> int32_t {
    *size = FileSize(f);
    NVTRACE(kFmlFio, TRACE_INFO, 8, "file size: %ld", static_cast<long>(*size));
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
    int64_t size = FileSize(f);
    if (size < 0) return 0;
    int64_t to;
    switch (origin) {
      case 0: to = offset; break;
      case 1: to = f.cursor + offset; break;
      case 2: to = size + offset; break;
      default:
        NVTRACE(kFmlFio, TRACE_ERROR, 1, "Invalid iOrigin argument");
        return 0;
    }
    if (f.source) {
      // A memory object's cursor stays within it.
      if (origin != 2) to = std::min(to, size);
      to = std::max<int64_t>(to, 0);
    } else if (to < 0) {
      t_fmioErrno = EINVAL;
      return 0;
    }
    f.cursor = to;
    NVTRACE(kFmlFio, TRACE_INFO, 8, "file cursor position: %lu", static_cast<unsigned long>(to));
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

int32_t FmioQueryCache(void** block, uint32_t wanted, uint32_t* granted) {
  return FmQueryCacheDataBlock(block, wanted, granted) ? 1 : 0;
}

int32_t FmioFreeCache(void* block, uint32_t size) { return FmFreeCacheDataBlock(block, size) ? 1 : 0; }

const FMFILEIO_TABLE kFmFileIo = {sizeof(FMFILEIO_TABLE), FmioOpen,        FmioRead,       FmioWrite,
                                  FmioClose,              FmioGetFileSize, FmioGetPosition, FmioSeek,
                                  FmioSetFileSize,        FmioQueryCache,  FmioFreeCache};

}  // namespace

const FMFILEIO_TABLE& theFmFileIoTable() { return kFmFileIo; }

// ---- framework errors ---------------------------------------------------------------------

const char* FmErrorText(uint32_t code) {
  switch (code) {
    case 0: return "No error";
    case 1: return "Cannot open the file specified";
    case 2: return "Cannot open the archive file specified";
    case 3: return "Not enough memory";
    case 4: return "Error on opening the file";
    case 5: return "No more handles available";
    case 6: return "File I/O error";
    case 7: return "FM library has been initialized already";
    case 8: return "FM library initialization failed";
    case 9: return "FM library uninitialization failed";
    case 17: return "Archive is corrupted";
    case 18: return "No more files in archive";
    case 19: return "File not found in archive";
    case 20: return "File is corrupted in archive";
    case 21: return "Invalid handle";
    case 22: return "Seek/read offset beyond the file size";
    case 23: return "The file is encrypted";
    case 24: return "Bad argument";
    case 25: return "Attempt to write to read-only file";
    case 32: return "Attempt to perform inappropriate operation";
    case 41: return "Feature is not implemented";
    case 42: return "Multivolume archive";
    case 121: return "Internal error";
    case 65535: return "Unknown FM library error";
    default: return "Unknown error";
  }
}

std::string FmFormatError(uint32_t code) {
  char buf[256];
  std::snprintf(buf, sizeof(buf), "FM API error %lu. %s", static_cast<unsigned long>(code), FmErrorText(code));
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
  uint32_t lastError() override { return t_fmError; }
  uint32_t extendedError() override { return t_fmExtended; }
  void clearError() override { t_fmError = t_fmExtended = 0; }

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
  static FPlainFileFramework f;
  return f;
}

}  // namespace

std::unique_ptr<IFileFramework> MakePlainFileFramework() { return std::make_unique<FPlainFileFramework>(); }

IFileFramework& theFileFramework() {
  IFileFramework* f = g_framework.load();
  return f ? *f : DefaultFramework();
}

void SetFileFramework(IFileFramework* framework) { g_framework = framework; }

// ---- the engines' file table -----------------------------------------------------------------

uint32_t EmxFileErrorOf(uint32_t fm) {
  switch (fm) {
    case 0: case 1: case 2: return 1000;
    case 3: return 1002;
    case 4: case 5: return 1003;
    case 6: return 1004;
    case 17: return 1005;
    case 18: case 19: return 1006;
    case 20: return 1007;
    case 21: return 1008;
    case 22: case 24: return 1009;
    case 23: return 1010;
    default: return 1001;
  }
}

namespace {

struct RecordEntry {
  emx_file_t* record = nullptr;
  std::thread::id owner;
};

struct Records {
  std::mutex lock;  // records by id
  std::map<uint32_t, RecordEntry> byId;
  uint32_t next = 0;
  std::shared_mutex handlesLock;  // m_cached_handles
  std::map<int32_t, emx_file_t*> handles;
};

Records& Recs() {
  static Records r;
  return r;
}

void RegisterHandle(int32_t h, emx_file_t* rec) {
  std::unique_lock<std::shared_mutex> lock(Recs().handlesLock);
  Recs().handles[h] = rec;
  NVTRACE(kEmxFio, TRACE_INFO, 7, "m_cached_handles.size() = %u", static_cast<unsigned>(Recs().handles.size()));
}

void UnregisterHandle(int32_t h) {
  std::unique_lock<std::shared_mutex> lock(Recs().handlesLock);
  Recs().handles.erase(h);
}

emx_file_t* RecordOfHandle(int32_t h) {
  std::shared_lock<std::shared_mutex> lock(Recs().handlesLock);
  auto it = Recs().handles.find(h);
  return it == Recs().handles.end() ? nullptr : it->second;
}

uint32_t FnLastFileError() { return EmxFileErrorOf(theFileFramework().lastError()); }

EMX_HANDLE FnOpen(EMX_HANDLE parent, const char* path, int32_t type, int32_t r1, int32_t r2, int32_t r3) {
  NVTRACE(kEmxFio, TRACE_INFO, 6, "FN_OPEN(%d, '%s', %d, %d, %d, %d)", parent, path ? path : "(null)", type, r1, r2,
          r3);
  uint32_t mode;
  switch (type) {
    case EMX_OPEN_READ: mode = kFmModeRead; break;
    case EMX_OPEN_WRITE: mode = kFmModeWrite; break;
    case EMX_OPEN_READWRITE: mode = kFmModeReadWrite; break;
    case EMX_OPEN_CREATE: mode = kFmModeCreate | kFmModeReadWrite; break;
    default: return EMX_INVALID_HANDLE;
  }
  if (!path) return EMX_INVALID_HANDLE;
  IFileFramework& fm = theFileFramework();
  emx_file_t* rec = FindCachedFile(path);
  const char* name = path;
  bool rwRequired = false;
  if (rec) {
    if (mode & kFmModeWrite) mode = (mode & ~3u) | kFmModeReadWrite;
    rwRequired = (mode & 3u) == kFmModeReadWrite;
    bool reuse = rec->rwHandle != 0 || (!rwRequired && rec->roHandle != 0);
    NVTRACE(kEmxFio, TRACE_INFO, 6, "emx_file_t detected: %d, bShouldBeReopened=%d, bRWHandleRequired=%d",
            static_cast<int>(rec->id), reuse ? 0 : 1, rwRequired ? 1 : 0);
    if (reuse) {
      int32_t h = rec->rwHandle ? rec->rwHandle : rec->roHandle;
      ++rec->refCount;
      fm.seek(h, 0, EMX_SEEK_SET);
      if (mode & kFmModeCreate) fm.setSize(h, 0);
      NVTRACE(kEmxFio, TRACE_INFO, 6, "return %d", h);
      return h;
    }
    if (rec->roHandle && rwRequired) {
      NVTRACE(kEmxFio, TRACE_INFO, 6, "Close RO handle");
      UnregisterHandle(rec->roHandle);
      fm.close(rec->roHandle);
      rec->roHandle = 0;
    }
    name = rec->name.c_str();
  }
  uint32_t packet = 0;
  int32_t h = fm.open(parent, name, mode, 0xFFFFFFFFu, &packet);
  if ((h == 0 || h == -1) && (mode & kFmModeCreate) && fm.lastError() == FM_ERR_NOT_IMPLEMENTED) {
    NVTRACE(kEmxFio, TRACE_WARNING, 2,
            "Cannot create a new file in read-write mode, trying to open the existing file...");
    mode = kFmModeReadWrite;
    h = fm.open(parent, name, mode, 0xFFFFFFFFu, &packet);
  }
  if (h == 0 || h == -1) {
    NVTRACE(kEmxFio, TRACE_ERROR, 1, "Cannot open %s due to error: 0x%lX (errex=0x%lX)", name,
            static_cast<unsigned long>(fm.lastError()), static_cast<unsigned long>(fm.extendedError()));
    return EMX_INVALID_HANDLE;
  }
  if (rec) {
    ++rec->refCount;
    if ((mode & 3u) == kFmModeReadWrite) rec->rwHandle = h;
    else rec->roHandle = h;
    RegisterHandle(h, rec);
  }
  NVTRACE(kEmxFio, TRACE_INFO, 6, "return %d", h);
  return h;
}

int32_t FnRead(EMX_HANDLE h, void* buffer, uint32_t size, uint32_t* done) {
  uint32_t got = 0;
  bool ok = theFileFramework().read(h, buffer, size, &got);
  if (done) *done = got;
  NVTRACE(kEmxFio, TRACE_INFO, 8, "FN_READ(%d, %u): return %d (%ld)", h, size, ok ? 1 : 0, static_cast<long>(got));
  return ok ? 1 : 0;
}

int32_t FnWrite(EMX_HANDLE h, const void* buffer, uint32_t size, uint32_t* done) {
  uint32_t put = 0;
  bool ok = theFileFramework().write(h, buffer, size, &put);
  if (done) *done = put;
  NVTRACE(kEmxFio, TRACE_INFO, 8, "FN_WRITE(%d, %u): return %d (%ld)", h, size, ok ? 1 : 0, static_cast<long>(put));
  return ok ? 1 : 0;
}

int32_t FnClose(EMX_HANDLE h) {
  NVTRACE(kEmxFio, TRACE_INFO, 6, "FN_CLOSE(%d)", h);
  if (h == 0 || h == -1) return 0;
  IFileFramework& fm = theFileFramework();
  emx_file_t* rec = RecordOfHandle(h);
  if (!rec) return fm.close(h) ? 1 : 0;
  if (rec->refCount > 0) --rec->refCount;
  if (rec->refCount >= 1) {
    NVTRACE(kEmxFio, TRACE_INFO, 6, "close postponed : ref_counter=%d", static_cast<int>(rec->refCount));
    return 1;
  }
  NVTRACE(kEmxFio, TRACE_INFO, 6, "real close...");
  int32_t result = 1;
  if (rec->roHandle) {
    UnregisterHandle(rec->roHandle);
    result = fm.close(rec->roHandle) ? 1 : 0;
    rec->roHandle = 0;
  }
  if (rec->rwHandle) {
    UnregisterHandle(rec->rwHandle);
    result = fm.close(rec->rwHandle) ? 1 : 0;
    rec->rwHandle = 0;
  }
  return result;
}

int64_t FnSize(EMX_HANDLE h) {
  int64_t size = -1;
  return theFileFramework().size(h, &size) ? size : -1;
}

int64_t FnPosition(EMX_HANDLE h) {
  int64_t pos = -1;
  return theFileFramework().position(h, &pos) ? pos : -1;
}

int64_t FnSeek(EMX_HANDLE h, int64_t offset, uint16_t origin) {
  if (origin > EMX_SEEK_END) return -1;
  return theFileFramework().seek(h, offset, origin);
}

int32_t FnTruncate(EMX_HANDLE h) {
  IFileFramework& fm = theFileFramework();
  int64_t pos = -1;
  if (!fm.position(h, &pos) || pos < 0) return 0;
  return fm.setSize(h, pos) ? 1 : 0;
}

// Raw sector and drive access are not offered to engines: an engine scans
// the objects it is given, never the machine's disks.
int32_t FnNotOfferedMinus1() { return -1; }
int32_t FnNotOffered0() { return 0; }
int32_t FnSectorIo(uint32_t, uint32_t, int32_t, void*, uint16_t, uint32_t* done) {
  if (done) *done = 0;
  return 0;
}
int32_t FnDriveGeometry(uint16_t, void*) { return 0; }

const EMX_FILE_TABLE kEmxFiles = {EMX_FILE_TABLE_COUNT, FnLastFileError, FnOpen,     FnRead,
                                  FnWrite,              FnClose,         FnSize,     FnPosition,
                                  FnSeek,               FnTruncate,      FnNotOfferedMinus1,
                                  FnNotOffered0,        FnNotOffered0,   FnSectorIo, FnDriveGeometry};

}  // namespace

const EMX_FILE_TABLE& theEmxFileTable() { return kEmxFiles; }

emx_file_t* FindCachedFile(const char* name) {
  static const char kPrefix[] = "*nvemxfio";
  if (!name || strncasecmp(name, kPrefix, sizeof(kPrefix) - 1) != 0) return nullptr;
  const char* end = nullptr;
  uint32_t id = 0;
  if (!ParseId(name + sizeof(kPrefix) - 1, &end, &id) || *end != 0) return nullptr;
  Records& r = Recs();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.byId.find(id);
  // A record is its creator's: another scan's number is just a name.
  if (it == r.byId.end() || it->second.owner != std::this_thread::get_id()) return nullptr;
  emx_file_t* rec = it->second.record;
  return rec->kind == '*' && rec->size == 21 ? rec : nullptr;
}

bool emxfio_init_cached_file(emx_file_t* record, const char* name, int32_t handle, bool readWrite, char* buffer,
                             size_t bufferLength) {
  NVTRACE(kEmxFio, TRACE_INFO, 6, "EMX_INIT_CACHED_FILE");
  if (!record || !name || !buffer || bufferLength <= 24) return false;
  record->kind = '*';
  record->size = 21;
  record->refCount = 1;
  record->name = name;
  record->rwHandle = record->roHandle = 0;
  Records& r = Recs();
  {
    std::lock_guard<std::mutex> lock(r.lock);
    do {
      record->id = ++r.next;
    } while (record->id == 0 || record->id == 0xFFFFFFFFu || r.byId.count(record->id));
    r.byId[record->id] = RecordEntry{record, std::this_thread::get_id()};
  }
  if (handle != 0 && handle != -1) {
    (readWrite ? record->rwHandle : record->roHandle) = handle;
    RegisterHandle(handle, record);
  }
  std::snprintf(buffer, bufferLength, "*nvemxfio%lu", static_cast<unsigned long>(record->id));
  return true;
}

void emx_release_cached_file(emx_file_t* record) {
  NVTRACE(kEmxFio, TRACE_INFO, 6, "EMX_RELEASE_CACHED_FILE");
  if (!record) return;
  if (record->refCount > 1) {
    NVTRACE(kEmxFio, TRACE_WARNING, 2, "emx_file_t(%lu) is to be released but has ref_counter=%u",
            static_cast<unsigned long>(record->id), record->refCount);
    record->refCount = 1;
  }
  if (record->rwHandle) FnClose(record->rwHandle);
  if (record->roHandle) FnClose(record->roHandle);
  Records& r = Recs();
  std::lock_guard<std::mutex> lock(r.lock);
  r.byId.erase(record->id);
}

size_t CachedHandleCount() {
  std::shared_lock<std::shared_mutex> lock(Recs().handlesLock);
  return Recs().handles.size();
}

}  // namespace nvavsd
