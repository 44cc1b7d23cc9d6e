// The engines' side: the file table they are given and the engine file
// records.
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
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "foundation/trace/trace.h"
#include "scan-server/engines/engine_files_detail.h"

namespace nvavsd {
namespace {

constexpr const char* kEmxFio = "emxfio";

}  // namespace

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
  NVTRACE(kEmxFio, TRACE_INFO, 6, "FN_OPEN(%d, '%s', %d, %d, %d, %d)", parent,
          path ? DebugEscaped(path).c_str() : "(null)", type, r1, r2, r3);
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
    NVTRACE(kEmxFio, TRACE_ERROR, 1, "Cannot open %s due to error: 0x%lX (errex=0x%lX)", DebugEscaped(name).c_str(),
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

int32_t FnMemoryView(EMX_HANDLE h, const void** data, int64_t* size) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  if (!data || !size || h == 0 || h == -1) return 0;
  return theFileFramework().memoryView(h, data, size) ? 1 : 0;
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

const EMX_FILE_TABLE kEmxFiles = {EMX_FILE_TABLE_COUNT_VIEW,
                                  FnLastFileError,
                                  FnOpen,
                                  FnRead,
                                  FnWrite,
                                  FnClose,
                                  FnSize,
                                  FnPosition,
                                  FnSeek,
                                  FnTruncate,
                                  FnNotOfferedMinus1,
                                  FnNotOffered0,
                                  FnNotOffered0,
                                  FnSectorIo,
                                  FnDriveGeometry,
                                  FnMemoryView};

}  // namespace

const EMX_FILE_TABLE& theEmxFileTable() { return kEmxFiles; }

emx_file_t* FindCachedFile(const char* name) {
  static const char kPrefix[] = "*nvemxfio";
  if (!name || strncasecmp(name, kPrefix, sizeof(kPrefix) - 1) != 0) return nullptr;
  const char* end = nullptr;
  uint32_t id = 0;
  if (!engine_files_detail::ParseId(name + sizeof(kPrefix) - 1, &end, &id) || *end != 0) return nullptr;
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
