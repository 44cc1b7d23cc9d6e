#include "foundation/modules/delay_loading.h"

#include <mutex>

#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace nvdl {
constinit plat::mod::DelayLoadLibrary g_nvpmapi{kNvpmapiLibrary};
constinit plat::mod::DelayLoadLibrary g_nvlapi{kNvlapiLibrary};
constinit plat::mod::DelayLoadLibrary g_nvma{kNvmaLibrary};
constinit plat::mod::DelayImport<int32_t()> ZbpInitLibrary{g_nvpmapi, "ZbpInitLibrary"};
constinit plat::mod::DelayImport<int32_t()> NVLD_DelayLoadInitialize{g_nvlapi, "NVLD_DelayLoadInitialize"};
constinit plat::mod::DelayImport<int32_t()> NVMADelayLoadInitialize{g_nvma, "NVMADelayLoadInitialize"};
}  // namespace nvdl

namespace {

constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED";
constexpr const char* kNorvaneKey = "Software\\Quillet\\Norvane";
// Room of the registry reads, in UTF-16 units without the terminator.
constexpr size_t kMaxPathValue = 259;
constexpr size_t kMaxCommonPath = 324;

std::mutex g_pathLock;
std::string g_projectPath;
std::string g_commonPath;

size_t Utf16Length(const std::string& s) { return plat::Utf8ToUtf16(s).size(); }

void StripLeadingQuote(std::string& s) {
  if (!s.empty() && s.front() == '"') s.erase(0, 1);
}

std::string ReadProjectPath() {
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kServiceKey, key) != ERROR_SUCCESS) {
    NVTRACE("", TRACE_WARNING, 0, "Failed to open registry %s\n", kServiceKey);
    return std::string();
  }
  std::string image;
  if (key.GetString("ImagePath", image) != ERROR_SUCCESS || Utf16Length(image) > kMaxPathValue) {
    return std::string();
  }
  size_t sep = image.rfind('\\');
  if (sep == std::string::npos) sep = image.rfind('/');
  if (sep == std::string::npos) return std::string();
  image.resize(sep + 1);
  StripLeadingQuote(image);
  return image;
}

std::string ReadCommonPath() {
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kNorvaneKey, key) != ERROR_SUCCESS) {
    return std::string();
  }
  std::string root;
  if (key.GetString("InstallationRootDirectory", root) != ERROR_SUCCESS || Utf16Length(root) > kMaxPathValue) {
    return std::string();
  }
  if (root.empty()) return std::string();
  if (root.back() != '\\' && root.back() != '/') root += '/';
  if (Utf16Length(root) + 7 < kMaxCommonPath) root += "Common/";
  StripLeadingQuote(root);
  return root;
}

// Loads "<directory><name>" (the directory as configured, mapped onto the
// machine); null when the text is too long or the library does not load.
plat::mod::HMODULE LoadFrom(const std::string& dir, const char* name, std::string& built) {
  built = dir + name;
  if (Utf16Length(built) > kMaxPathValue) return nullptr;
  std::string path = dir.empty() ? built : plat::MapPath(built).string();
  return plat::mod::LoadLibraryPath(path);
}

}  // namespace

std::string NvGetProjectPath() {
  std::lock_guard<std::mutex> g(g_pathLock);
  if (g_projectPath.empty()) g_projectPath = ReadProjectPath();
  return g_projectPath;
}

std::string NvGetAgentCommonPath() {
  std::lock_guard<std::mutex> g(g_pathLock);
  if (g_commonPath.empty()) g_commonPath = ReadCommonPath();
  return g_commonPath;
}

void NvModulesResetForTests() {
  std::lock_guard<std::mutex> g(g_pathLock);
  g_projectPath.clear();
  g_commonPath.clear();
}

void* DelayLoadNotificationHook(unsigned event, plat::mod::DelayLoadInfo& info) {
  switch (event) {
    case plat::mod::kDelayPreLoadLibrary: {
      NVTRACE("", TRACE_INFO, 6, "DelayLoadNotificationHook: PreLoadLibrary : '%s'\n", info.library);
      for (const std::string& dir : {NvGetProjectPath(), NvGetAgentCommonPath()}) {
        std::string built;
        if (plat::mod::HMODULE h = LoadFrom(dir, info.library, built)) {
          NVTRACE("", TRACE_INFO, 6, "LoadLibrary('%s') Succeeded\n", built.c_str());
          return h;
        }
      }
      NVTRACE("", TRACE_INFO, 6, "LoadLibrary('%s') Failed\n", info.library);
      return nullptr;
    }
    case plat::mod::kDelayStartProcessing:
    case plat::mod::kDelayPreGetProcAddress:
    case plat::mod::kDelayEndProcessing:
      return nullptr;
    default:
      NVTRACE("", TRACE_WARNING, 0, "DelayLoadNotificationHook: UNKNOWN Notification: %u\n", event);
      return nullptr;
  }
}

void* DelayLoadFailureHook(unsigned event, plat::mod::DelayLoadInfo&) {
  NVTRACE("", TRACE_INFO, 6, "dlFailureHook()\n");
  switch (event) {
    case plat::mod::kDelayFailLoadLibrary:
      NVTRACE("", TRACE_INFO, 6, "DelayLoadFailureHook: LoadLibrary failed\n");
      break;
    case plat::mod::kDelayFailGetProc:
      NVTRACE("", TRACE_INFO, 6, "DelayLoadFailureHook: GetProcAddress failed\n");
      break;
    default:
      NVTRACE("", TRACE_WARNING, 0, "DelayLoadFailureHook: UNKNOWN Notification: %u\n", event);
      break;
  }
  return nullptr;
}

int NvProbeDelayLoadCall(void (*invoke)(void*), void* context, NvDelayLoadFailure* failure) {
  int result = 0;
  try {
    invoke(context);
  } catch (...) {
    result = 1;
  }
  if (failure != nullptr) {
    failure->result = result;
    failure->library.clear();
    failure->function.clear();
  }
  return result;
}

bool load_common_libraries() {
  NVTRACE("", TRACE_INFO, 0, "load_common_libraries()\n");
  if (NvProbeDelayLoad(nvdl::ZbpInitLibrary) != 0) {
    NVTRACE("", TRACE_ERROR, 0, "Cannot load NVPMAPI Library!\n");
    return false;
  }
  NVTRACE("", TRACE_INFO, 0, "NVPMAPI successfully loaded.\n");
  if (NvProbeDelayLoad(nvdl::NVLD_DelayLoadInitialize) != 0) {
    NVTRACE("", TRACE_ERROR, 0, "Cannot load NVLD Library!\n");
    return false;
  }
  NVTRACE("", TRACE_INFO, 0, "NVLD successfully loaded.\n");
  if (NvProbeDelayLoad(nvdl::NVMADelayLoadInitialize) != 0) {
    NVTRACE("", TRACE_ERROR, 0, "Cannot load NVMA Library!\n");
    return false;
  }
  NVTRACE("", TRACE_INFO, 0, "NVMA successfully loaded.\n");
  return true;
}

bool InitializeDelayLoading() {
  NVTRACE("", TRACE_INFO, 0, "InitializeDelayLoading()\n");
  bool ok = true;
  if (NvGetProjectPath().empty()) {
    NVTRACE("", TRACE_ERROR, 0, "Can't find the project path.\n");
    ok = false;
  }
  if (NvGetAgentCommonPath().empty()) {
    NVTRACE("", TRACE_ERROR, 0, "Can't find the NVMA COMMON path.\n");
    ok = false;
  }
  plat::mod::SetDelayLoadHooks(DelayLoadNotificationHook, DelayLoadFailureHook);
  if (ok) ok = load_common_libraries();
  return ok;
}

void CleanupDelayLoading() {
  NVTRACE("", TRACE_INFO, 0, "CleanupDelayLoading()\n");
  plat::mod::UnloadAllDelayLoaded();
  for (const char* name : {kNvpmapiLibrary, kNvpmapi32Library}) {
    // Bounded: a library that stays loaded whatever we drop must not hold
    // the shutdown here.
    for (int i = 0; i < 64 && plat::mod::IsLibraryLoaded(name); ++i) {
      NVTRACE("", TRACE_INFO, 6, "FreeLibrary('%s')\n", name);
      if (!plat::mod::FreeLoadedLibrary(name)) break;
    }
  }
  plat::mod::SetDelayLoadHooks(nullptr, nullptr);
}
