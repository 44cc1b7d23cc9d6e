#include "standins/typerec/typerec.h"

#include <magic.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "platform/modules/module.h"
#include "standins/text/config_lines.h"

namespace velmoran::typerec {

namespace {

const size_t kHeadBytesParam = kHeadBytes;

// libmagic, bound when the first database is loaded rather than at program
// start, so a program that links recognition without using it starts without
// the library and the compression libraries it pulls in. Members carry the
// functions' own names.
struct MagicCalls {
#define VELMORAN_MAGIC_CALLS(X) \
  X(magic_open) X(magic_close) X(magic_load) X(magic_setparam) X(magic_setflags) X(magic_buffer)
#define VELMORAN_MAGIC_MEMBER(f) decltype(::f)* f = nullptr;
  VELMORAN_MAGIC_CALLS(VELMORAN_MAGIC_MEMBER)
#undef VELMORAN_MAGIC_MEMBER
};

// The bound calls; null when libmagic cannot be loaded.
const MagicCalls* LoadMagic() {
  static const MagicCalls* const calls = []() -> const MagicCalls* {
    static MagicCalls c;
    const plat::mod::HMODULE h = plat::mod::LoadLibraryPath(MAGIC_SONAME);
#define VELMORAN_MAGIC_BIND(f) &&plat::mod::BindProc(h, #f, c.f)
    return h != nullptr VELMORAN_MAGIC_CALLS(VELMORAN_MAGIC_BIND) ? &c : nullptr;
#undef VELMORAN_MAGIC_BIND
  }();
  return calls;
}
#undef VELMORAN_MAGIC_CALLS

// Once a cookie exists, the library is bound.
const MagicCalls& Magic() { return *LoadMagic(); }

struct CookieDeleter {
  void operator()(magic_set* m) const {
    if (m) Magic().magic_close(m);
  }
};
using Cookie = std::unique_ptr<magic_set, CookieDeleter>;

struct State {
  std::mutex lock;  // libmagic is not thread-safe
  bool initialized = false;
  FTR_CALLBACKS callbacks{};
  Cookie cookie;  // null until a database is loaded
};

State& S() {
  static State s;
  return s;
}

// At least one rule (a line that starts with an offset): a database without
// one would recognise nothing.
bool HasRules(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool found = false;
  velmoran::standins::ForEachConfigLine(text, [&](const velmoran::standins::ConfigLine& line) {
    found = std::isdigit(static_cast<unsigned char>(line.word[0])) || line.word[0] == '>';
    return !found;
  });
  return found;
}

// A cookie with the database loaded, or null.
Cookie Load(const char* path, int32_t& code) {
  struct stat st {};
  if (!path || ::stat(path, &st) != 0) {
    code = errno == ENOENT || !path ? FTR_E_DATABASE_MISSING : FTR_E_INVALID_DATABASE;
    return nullptr;
  }
  code = FTR_E_INVALID_DATABASE;
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxDatabaseBytes || !HasRules(path)) return nullptr;
  if (LoadMagic() == nullptr) return nullptr;
  Cookie c(Magic().magic_open(MAGIC_NONE));
  if (!c) return nullptr;
  // libmagic refuses a file in which any rule is malformed.
  if (Magic().magic_load(c.get(), path) != 0) return nullptr;
  Magic().magic_setparam(c.get(), MAGIC_PARAM_BYTES_MAX, &kHeadBytesParam);
  code = FTR_OK;
  return c;
}

void Copy(char* to, size_t size, const char* from) {
  std::snprintf(to, size, "%s", from ? from : "");
}

// Fills the record from the head of an object; 0 when its type is known.
int32_t Describe(magic_set* m, const void* data, size_t size, FTR_RESULT* result) {
  std::memset(result, 0, sizeof(*result));
  Magic().magic_setflags(m, MAGIC_EXTENSION);
  const char* ext = Magic().magic_buffer(m, data, size);
  if (!ext || std::strcmp(ext, "???") == 0 || !*ext) return FTR_E_NOT_RECOGNIZED;
  std::string list = ext;
  std::replace(list.begin(), list.end(), '/', ' ');
  Copy(result->extensions, sizeof(result->extensions), list.c_str());
  Magic().magic_setflags(m, MAGIC_MIME_TYPE);
  Copy(result->name, sizeof(result->name), Magic().magic_buffer(m, data, size));
  Magic().magic_setflags(m, MAGIC_NONE);
  Copy(result->description, sizeof(result->description), Magic().magic_buffer(m, data, size));
  return FTR_OK;
}

}  // namespace

int32_t typerecInitialize(const FTR_CALLBACKS* callbacks) {
  if (!callbacks || callbacks->size != sizeof(FTR_CALLBACKS) || !callbacks->open || !callbacks->close ||
      !callbacks->read || !callbacks->allocate || !callbacks->release) {
    return FTR_E_PARAMETER;
  }
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  s.callbacks = *callbacks;
  s.initialized = true;
  return FTR_OK;
}

int32_t typerecTerminate() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.initialized) return FTR_E_NOT_INITIALIZED;
  s.initialized = false;
  s.cookie.reset();
  return FTR_OK;
}

int32_t typerecCheckDatabase(const char* path) {
  int32_t code = FTR_OK;
  Cookie c = Load(path, code);
  return code;
}

int32_t typerecLoadDatabase(const char* path) {
  int32_t code = FTR_OK;
  Cookie fresh = Load(path, code);
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  if (!fresh) return s.cookie ? FTR_E_INVALID_DATABASE : FTR_E_NO_DATABASE;
  s.cookie = std::move(fresh);
  return FTR_OK;
}

int32_t typerecRecognize(const char* name, FTR_RESULT* result) {
  if (!name || !*name || !result) return FTR_E_PARAMETER;
  FTR_CALLBACKS cb;
  {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.initialized) return FTR_E_NOT_INITIALIZED;
    cb = s.callbacks;
  }
  void* handle = nullptr;
  if (cb.open(name, 0, &handle) != 0 || !handle) return FTR_E_OPEN;
  auto* head = static_cast<uint8_t*>(cb.allocate(kHeadBytes));
  if (!head) {
    cb.close(handle);
    return FTR_E_READ;
  }
  uint32_t total = 0;
  int32_t rc = FTR_OK;
  if (cb.seek) cb.seek(handle, 0, 0);
  while (total < kHeadBytes) {
    uint32_t got = 0;
    if (cb.read(handle, head + total, kHeadBytes - total, &got) != 0) {
      rc = FTR_E_READ;
      break;
    }
    if (got == 0) break;
    total += std::min(got, kHeadBytes - total);
  }
  cb.close(handle);
  if (rc == FTR_OK) rc = typerecRecognizeMemory(head, total, name, result);
  cb.release(head);
  return rc;
}

int32_t typerecRecognizeMemory(const void* data, size_t size, const char*, FTR_RESULT* result) {
  if (!result || (!data && size)) return FTR_E_PARAMETER;
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.initialized) return FTR_E_NOT_INITIALIZED;
  std::memset(result, 0, sizeof(*result));
  if (!s.cookie || size == 0) return FTR_E_NOT_RECOGNIZED;
  return Describe(s.cookie.get(), data, std::min<size_t>(size, kHeadBytes), result);
}

}  // namespace velmoran::typerec
