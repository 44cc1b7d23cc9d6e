#include "scan-client/filetype/ftr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "foundation/text/pattern.h"
#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "standins/typerec/typerec.h"

namespace velmoran::scanclient {

namespace tr = velmoran::typerec;

namespace {

constexpr const char* kModule = "ftr";
constexpr uint32_t kHandleMarker = 0x48525446;  // "FTRH"

// The streams a caller has made known, by key.
struct Streams {
  std::mutex lock;
  std::map<uint64_t, FTR_EXTERNAL_IF*> byKey;
  uint64_t next = 1;
};
Streams& TheStreams() {
  static Streams s;
  return s;
}

struct CallbackHandle {
  uint32_t marker;
  FTR_EXTERNAL_IF* stream;
  int fd;
};

CallbackHandle* Live(void* handle) {
  auto* h = static_cast<CallbackHandle*>(handle);
  return h && h->marker == kHandleMarker ? h : nullptr;
}

// "*" and hex digits: the registered stream, or null.
FTR_EXTERNAL_IF* StreamByName(const char* name) {
  const char* p = name + 1;
  if (!*p || std::strlen(p) > 16) return nullptr;
  uint64_t key = 0;
  for (; *p; ++p) {
    int v;
    if (*p >= '0' && *p <= '9') v = *p - '0';
    else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
    else return nullptr;
    key = key << 4 | static_cast<uint64_t>(v);
  }
  Streams& s = TheStreams();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.byKey.find(key);
  return it == s.byKey.end() ? nullptr : it->second;
}

int32_t CbOpen(const char* name, int32_t, void** handle) {
  if (!handle || !name || !*name) return tr::FTR_E_OPEN;
  FTR_EXTERNAL_IF* stream = nullptr;
  int fd = -1;
  if (name[0] == '*') {
    stream = StreamByName(name);
    if (!stream) return tr::FTR_E_OPEN;
  } else {
    // Read-only, and only regular files: a device or pipe could block.
    fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd <= 0) {
      if (fd == 0) ::close(fd);
      return tr::FTR_E_OPEN;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return tr::FTR_E_OPEN;
    }
  }
  auto* h = static_cast<CallbackHandle*>(std::malloc(sizeof(CallbackHandle)));
  if (!h) {
    if (fd >= 0) ::close(fd);
    return tr::FTR_E_OPEN;
  }
  *h = CallbackHandle{kHandleMarker, stream, fd};
  *handle = h;
  return 0;
}

int32_t CbClose(void* handle) {
  CallbackHandle* h = Live(handle);
  if (!h) return 0;
  h->marker = 0;
  if (!h->stream && h->fd >= 0) ::close(h->fd);
  std::free(h);
  return 0;
}

int32_t CbRead(void* handle, void* buffer, uint32_t count, uint32_t* read) {
  CallbackHandle* h = Live(handle);
  if (read) *read = 0;
  if (!h || !read) return tr::FTR_E_READ;
  if (h->stream) return h->stream->Read(buffer, count, read);
  ssize_t n;
  do {
    n = ::read(h->fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return tr::FTR_E_READ;
  *read = static_cast<uint32_t>(n);
  return 0;
}

int32_t CbGetSize(void* handle, uint32_t* size) {
  CallbackHandle* h = Live(handle);
  if (!h || !size) return tr::FTR_E_SIZE;
  if (h->stream) return h->stream->GetSize(size);
  struct stat st {};
  if (::fstat(h->fd, &st) != 0) return tr::FTR_E_SIZE;
  *size = static_cast<uint32_t>(st.st_size);
  return 0;
}

int32_t CbGetPosition(void* handle, uint32_t* position) {
  CallbackHandle* h = Live(handle);
  if (!h || !position) return tr::FTR_E_POSITION;
  if (h->stream) return h->stream->GetPosition(position);
  off_t at = ::lseek(h->fd, 0, SEEK_CUR);
  if (at < 0) return tr::FTR_E_POSITION;
  *position = static_cast<uint32_t>(at);
  return 0;
}

int32_t CbSeek(void* handle, int32_t offset, uint16_t origin) {
  CallbackHandle* h = Live(handle);
  if (!h || origin > 2) return tr::FTR_E_SEEK;
  if (h->stream) return h->stream->Seek(offset, origin);
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
  return ::lseek(h->fd, offset, whence) < 0 ? tr::FTR_E_SEEK : 0;
}

const char* OrNull(const char* s) { return s ? s : "<NULL>"; }

using Tester = bool (*)(const char* name, const char* list);
bool TestExtensions(const char* name, const char* list) { return is_file_with_extension(name, list); }
bool TestPatterns(const char* name, const char* list) { return NvMatchPattern(name, list); }

bool MatchRealType(const char* name, const char* list, bool all, const char* real, Tester test) {
  std::string own = name ? name : "";
  if (all && real && *real) {
    NVTRACE(kModule, TRACE_INFO, 6, "OriginalName was skipped due to it shouldn't be excluded...\n");
  } else if (test(own.c_str(), list)) {
    return true;
  }
  if (!real || !*real) return false;
  size_t dot = own.rfind('.');
  std::string stem = own.substr(0, dot == std::string::npos ? own.size() : dot);
  if (stem.size() > kMaxStemLength) stem.resize(kMaxStemLength);
  bool result = all;
  std::string ext;
  auto consider = [&](const std::string& e) {  // false to stop
    std::string candidate = stem + "." + e;
    NVTRACE(kModule, TRACE_INFO, 6, "RealName : %s\n", candidate.c_str());
    bool m = test(candidate.c_str(), list);
    if (all && !m) {
      result = false;
      return false;
    }
    if (!all && m) {
      result = true;
      return false;
    }
    return true;
  };
  for (const char* p = real;; ++p) {
    if (*p == '\0' || *p == ' ' || *p == ',') {
      if (!ext.empty() && !consider(ext)) break;
      ext.clear();
      if (*p == '\0') break;
    } else {
      ext += *p;
    }
  }
  return result;
}

struct Recognized {
  bool known = false;
  tr::FTR_RESULT record{};
};

Recognized RecognizeName(const char* name) {
  Recognized r;
  r.known = name && tr::typerecRecognize(name, &r.record) == tr::FTR_OK;
  return r;
}

Recognized RecognizeMemory(const char* name, const void* data, size_t size) {
  Recognized r;
  r.known = tr::typerecRecognizeMemory(data, size, name, &r.record) == tr::FTR_OK;
  return r;
}

}  // namespace

FtrStream::FtrStream(FTR_EXTERNAL_IF* stream) {
  Streams& s = TheStreams();
  std::lock_guard<std::mutex> g(s.lock);
  m_key = s.next++;
  s.byKey[m_key] = stream;
  char buf[24];
  std::snprintf(buf, sizeof(buf), "*%llx", static_cast<unsigned long long>(m_key));
  m_name = buf;
}

FtrStream::~FtrStream() {
  Streams& s = TheStreams();
  std::lock_guard<std::mutex> g(s.lock);
  s.byKey.erase(m_key);
}

bool ftr_initialize() {
  NVTRACE(kModule, TRACE_INFO, 0, "ftr_initialize()\n");
  static tr::FTR_CALLBACKS callbacks = {sizeof(tr::FTR_CALLBACKS), &CbOpen, &CbClose, &CbRead, &CbGetSize,
                                        &CbGetPosition, &CbSeek, &std::malloc, &std::free, {}};
  return tr::typerecInitialize(&callbacks) == tr::FTR_OK;
}

bool ftr_terminate() {
  NVTRACE(kModule, TRACE_INFO, 0, "ftr_terminate()\n");
  return tr::typerecTerminate() == tr::FTR_OK;
}

bool ftr_updateMagicDatabase(const char* path) {
  NVTRACE(kModule, TRACE_INFO, 0, "ftr_updateMagicDatabase()\n");
  int32_t rc = tr::typerecCheckDatabase(path);
  NVTRACE(kModule, TRACE_INFO, 9, "ftr_updateMagicDatabase(): 0x%08X path: %s\n", static_cast<unsigned>(rc),
          OrNull(path));
  if (rc == tr::FTR_E_DATABASE_MISSING) {
    NVTRACE(kModule, TRACE_ERROR, 1, "ftr_updateMagicDatabase(): file does not exist, using the old database\n");
    return false;
  }
  if (rc != tr::FTR_OK) {
    NVTRACE(kModule, TRACE_ERROR, 1,
            "ftr_updateMagicDatabase(): new database validation failed, using the old database\n");
    return false;
  }
  rc = tr::typerecLoadDatabase(path);
  if (rc == tr::FTR_OK) {
    NVTRACE(kModule, TRACE_INFO, 1, "ftr_updateMagicDatabase(): database updated successfully\n");
    return true;
  }
  if (rc == tr::FTR_E_NO_DATABASE) {
    NVTRACE(kModule, TRACE_ERROR, 1,
            "ftr_updateMagicDatabase(): update failed, couldn't fall back to old database either\n");
  } else {
    NVTRACE(kModule, TRACE_ERROR, 1, "ftr_updateMagicDatabase(): update failed, fall back to old database\n");
  }
  return false;
}

std::string FtrDatabasePath() { return plat::ExecutableDir() + kTypeDatabaseName; }

bool MatchRealTypeAgainstList(const char* name, const char* list, bool all, const char* realExtensions) {
  NVTRACE(kModule, TRACE_INFO, 6, "filename : %s\n", OrNull(name));
  NVTRACE(kModule, TRACE_INFO, 6, "ext.list : %s\n", OrNull(list));
  NVTRACE(kModule, TRACE_INFO, 6, "real_ext : %s\n", OrNull(realExtensions));
  return MatchRealType(name, list, all, realExtensions, &TestExtensions);
}

bool MatchRealTypeAgainstPattern(const char* name, const char* patterns, bool all, const char* realExtensions) {
  NVTRACE(kModule, TRACE_INFO, 6, "filename : %s\n", OrNull(name));
  NVTRACE(kModule, TRACE_INFO, 6, "pattern  : %s\n", OrNull(patterns));
  NVTRACE(kModule, TRACE_INFO, 6, "real_ext : %s\n", OrNull(realExtensions));
  return MatchRealType(name, patterns, all, realExtensions, &TestPatterns);
}

bool ftr_doesMatchExtList(const char* fileName, const char* extList, bool all) {
  NVTRACE(kModule, TRACE_INFO, 0, "ftr_doesMatchExtList()\n");
  Recognized r = RecognizeName(fileName);
  return MatchRealTypeAgainstList(fileName, extList, all, r.known ? r.record.extensions : nullptr);
}

bool ftr_doesMatchExtList_stream(const char* streamName, const char* fileName, const char* extList, bool all) {
  NVTRACE(kModule, TRACE_INFO, 0, "ftr_doesMatchExtList_stream()\n");
  NVTRACE(kModule, TRACE_INFO, 5, "stream='%s'\n", OrNull(streamName));
  Recognized r = RecognizeName(streamName);
  return MatchRealTypeAgainstList(fileName, extList, all, r.known ? r.record.extensions : nullptr);
}

bool ftr_doesMatchExtListMem(const char* fileName, const void* data, size_t size, const char* extList, bool all) {
  NVTRACE(kModule, TRACE_INFO, 0, "ftr_doesMatchExtListMem()\n");
  Recognized r = RecognizeMemory(fileName, data, size);
  return MatchRealTypeAgainstList(fileName, extList, all, r.known ? r.record.extensions : nullptr);
}

bool ftr_doesMatchNameList(const char* fileName, const char* patternList, bool all) {
  NVTRACE(kModule, TRACE_INFO, 0, "ftr_doesMatchNameList()\n");
  Recognized r = RecognizeName(fileName);
  return MatchRealTypeAgainstPattern(fileName, patternList, all, r.known ? r.record.extensions : nullptr);
}

bool ftr_doesMatchNameList_stream(const char* streamName, const char* fileName, const char* patternList, bool all,
                                  std::string* explanation) {
  NVTRACE(kModule, TRACE_INFO, 0, "ftr_doesMatchNameList_stream()\n");
  NVTRACE(kModule, TRACE_INFO, 5, "stream='%s'\n", OrNull(streamName));
  if (explanation) explanation->clear();
  Recognized r = RecognizeName(streamName);
  bool match = MatchRealTypeAgainstPattern(fileName, patternList, all, r.known ? r.record.extensions : nullptr);
  if (match && r.known && explanation) {
    *explanation = std::string("Attachments matching '") + (patternList ? patternList : "") +
                   "' are stripped. Real file type: " + r.record.name + "; description: " + r.record.description +
                   "; extensions: " + r.record.extensions;
  }
  return match;
}

bool ftr_doesMatchNameListMem(const char* fileName, const void* data, size_t size, const char* patternList,
                              bool all) {
  NVTRACE(kModule, TRACE_INFO, 0, "ftr_doesMatchNameListMem()\n");
  Recognized r = RecognizeMemory(fileName, data, size);
  return MatchRealTypeAgainstPattern(fileName, patternList, all, r.known ? r.record.extensions : nullptr);
}

}  // namespace velmoran::scanclient
