#include "foundation/text/lang.h"

#include <cstring>
#include <string>

#include "foundation/modules/delay_loading.h"
#include "foundation/trace/trace.h"

namespace {

// Set during start-up and read afterwards.
NVLD_HANDLE g_langHandle = 0;
std::string g_productOid;
bool g_haveProductOid = false;
const char* g_oidNames = nullptr;
uint32_t g_oidNamesSize = 0;

void ClearTable() {
  g_oidNames = nullptr;
  g_oidNamesSize = 0;
}

// The table points into the module of the handle, so it goes with it.
void DropHandle() {
  if (g_langHandle != 0) NVLD_UnregisterLanguageHandle(g_langHandle);
  g_langHandle = 0;
  ClearTable();
}

const char* LanguageOrDefault(const char* language) {
  return (language == nullptr || *language == '\0') ? kDefaultLanguage : language;
}

// The outcome of a registration: a failure is traced and leaves no handle.
bool Registered(int32_t status) {
  if (status == NVLD_OK) return true;
  NVTRACE("", TRACE_ERROR, 1, "Failed register language handle. Error: %ld\n", static_cast<long>(status));
  g_langHandle = 0;
  return false;
}

// Probes the localisation library's entry point. The language stand-in is
// linked into every deliverable, so the probe calls it directly; a
// deliverable that binds the library late (libnvlapi64.so through
// nvdl::NVLD_DelayLoadInitialize) probes that import here instead.
bool ProbeLanguageLibrary(NvDelayLoadFailure& failure) {
  int rc = NvProbeDelayLoad([] { NVLD_DelayLoadInitialize(); }, &failure);
  if (failure.library.empty()) failure.library = kNvlapiLibrary;
  return rc == 0;
}

}  // namespace

bool initLangSupport() {
  NVTRACE("", TRACE_INFO, 0, "initLangSupport()\n");
  g_langHandle = 0;
  ClearTable();
  NvDelayLoadFailure failure;
  if (!ProbeLanguageLibrary(failure)) {
    NVTRACE("", TRACE_ERROR, 0, "Library %s not found. Error:%d\n", failure.library.c_str(),
            static_cast<int>(failure.result));
    return false;
  }
  return true;
}

void termLangSupport() {
  NVTRACE("", TRACE_INFO, 0, "termLangSupport()\n");
  DropHandle();
}

bool setUserLanguage(const char* productOid, const char* language) {
  NVTRACE("", TRACE_INFO, 0, "setUserLanguage()\n");
  if (productOid == nullptr) return false;
  DropHandle();
  g_productOid = productOid;
  g_haveProductOid = true;
  return Registered(NVLD_RegisterLanguageHandle(productOid, LanguageOrDefault(language), &g_langHandle));
}

bool setUserLanguageByName(const char* moduleName, const char* language) {
  NVTRACE("", TRACE_INFO, 0, "setUserLanguageByName()\n");
  DropHandle();
  return Registered(NVLD_RegisterLanguageHandleByName(moduleName, LanguageOrDefault(language), &g_langHandle));
}

uint32_t NvLangGetStringLength(uint32_t id) {
  NVTRACE("", TRACE_INFO, 0, "NvLangGetStringLength()\n");
  if (g_langHandle == 0) return 0;
  uint32_t length = 0;
  int32_t status = NVLD_GetStringResourceLength(g_langHandle, id, &length);
  if (status != NVLD_OK) {
    NVTRACE("", TRACE_ERROR, 1, "Failed getting the string length. Error: %ld\n", static_cast<long>(status));
    return 0;
  }
  return length;
}

bool NvLangGetString(uint32_t id, char* buffer, int size) {
  NVTRACE("", TRACE_INFO, 0, "NvLangGetString()\n");
  if (g_langHandle == 0 || buffer == nullptr || size < 1) return false;
  return NVLD_GetStringResource(g_langHandle, id, buffer, static_cast<uint32_t>(size)) == NVLD_OK;
}

NVLD_MODULE NvLangGetModuleHandle() {
  NVTRACE("", TRACE_INFO, 0, "NvLangGetModuleHandle()\n");
  return NVLD_GetModuleHandle(g_langHandle);
}

bool loadOIDNamesTable() {
  NVTRACE("", TRACE_INFO, 0, "loadOIDNamesTable()\n");
  if (g_langHandle == 0 || !g_haveProductOid) return false;
  NVLD_MODULE module = NVLD_GetModuleHandle(g_langHandle);
  const nvld::Resource* found = nvld::FindResource(module, g_productOid.c_str(), nvld::RT_RCDATA);
  if (found == nullptr) {
    NVTRACE("", TRACE_WARNING, 1, "FindResource() failed: %d\n", static_cast<int>(nvld::GetLastError()));
    return false;
  }
  const nvld::Resource* loaded = nvld::LoadResource(module, found);
  if (loaded == nullptr) {
    NVTRACE("", TRACE_WARNING, 1, "LoadResource() failed: %d\n", static_cast<int>(nvld::GetLastError()));
    return false;
  }
  const void* data = nvld::LockResource(loaded);
  if (data == nullptr) {
    NVTRACE("", TRACE_WARNING, 1, "LockResource() failed: %d\n", static_cast<int>(nvld::GetLastError()));
    return false;
  }
  uint32_t size = nvld::SizeofResource(module, found);
  if (size == 0) {
    NVTRACE("", TRACE_WARNING, 1, "SizeofResource() failed: %d\n", static_cast<int>(nvld::GetLastError()));
    ClearTable();
    return false;
  }
  g_oidNames = static_cast<const char*>(data);
  g_oidNamesSize = size;
  return true;
}

const char* NvOidToName(const char* oid) {
  NVTRACE("", TRACE_INFO, 0, "NvOidToName()\n");
  if (oid == nullptr || !g_haveProductOid || g_oidNames == nullptr) return nullptr;
  size_t prefix = g_productOid.size();
  if (std::strncmp(oid, g_productOid.c_str(), prefix) != 0) return nullptr;
  // The subtree ends at a dot: "...6047.200" is not inside "...6047.20".
  const char* rest = oid + prefix;
  if (*rest != '.') return nullptr;
  ++rest;
  size_t restLen = std::strlen(rest);
  if (restLen == 0) return nullptr;
  // Pairs of NUL-terminated texts; a pair cut off by the end of the resource
  // ends the walk.
  const char* p = g_oidNames;
  const char* end = g_oidNames + g_oidNamesSize;
  while (p < end) {
    const char* keyEnd = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    if (keyEnd == nullptr) return nullptr;
    const char* name = keyEnd + 1;
    if (name >= end) return nullptr;
    const char* nameEnd = static_cast<const char*>(std::memchr(name, '\0', static_cast<size_t>(end - name)));
    if (nameEnd == nullptr) return nullptr;
    if (static_cast<size_t>(keyEnd - p) >= restLen && std::strncmp(p, rest, restLen) == 0) return name;
    p = nameEnd + 1;
  }
  return nullptr;
}
