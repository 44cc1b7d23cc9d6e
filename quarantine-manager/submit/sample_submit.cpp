#include "quarantine-manager/submit/sample_submit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>

#include "foundation/trace/trace.h"
#include "platform/modules/module.h"
#include "platform/paths.h"
#include "foundation/threads/nv_thread.h"
#include "standins/submit/nvsubmit.h"

namespace vlt {
namespace {

struct SubmitApiFunctions {
  NVS_GetSubmitObj_t getSubmitObj = nullptr;
  NVS_ReleaseSubmitObj_t releaseSubmitObj = nullptr;
  plat::mod::HMODULE module = nullptr;
};

// Where the log stood when the last submission started.
struct LogMark {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t length = 0;
  bool existed = false;
};

struct ClientState {
  std::mutex lock;
  std::optional<SubmitApiFunctions> api;
  std::string productName, productVersion, osText, serverAddress, keyPath;
  std::string programDirectory;  // a test's; empty: the program's
  LogMark mark;
};

ClientState& State() {
  static ClientState* state = new ClientState();
  return *state;
}

uint32_t SubmitStreamRead(void* ref, void* buffer, uint32_t size) {
  return std::fread(buffer, 1, size, static_cast<FILE*>(ref)) == size ? size : 0;
}

int SubmitStreamSeek(void* ref, int64_t offset, int origin) {
  if (origin != 0 && origin != 1) return -1;
  return fseeko(static_cast<FILE*>(ref), static_cast<off_t>(offset), origin == 0 ? SEEK_SET : SEEK_END);
}

int64_t SubmitStreamTell(void* ref) { return ftello(static_cast<FILE*>(ref)); }

const SubmitStreamFunctions kStreamFunctions{SubmitStreamRead, SubmitStreamSeek, SubmitStreamTell};

int my_abort() {
  NVTRACE("", TRACE_INFO, 3, "Sample submit: my_abort() is called.\n");
  NVTRACE("", TRACE_INFO, 3, "Sample submit: my_abort() return 0.\n");
  return 0;
}

void SubmitProgress(void*, int percent) { NVTRACE("", TRACE_INFO, 5, "Sample submit: %d perecents done.\n", percent); }

// Opens a file for binary reading without following a link.
FILE* OpenForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) ::close(fd);
  return f;
}

std::string CurrentDirectory() {
  char cwd[260];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
}

// Under the state's lock.
std::string ProgramDirectory(const ClientState& s) {
  return !s.programDirectory.empty() ? s.programDirectory : plat::ExecutableDir();
}

// Under the state's lock.
bool LoadSubmitLibrary(ClientState& s) {
  SubmitApiFunctions f;
  f.getSubmitObj = reinterpret_cast<NVS_GetSubmitObj_t>(plat::mod::GetProcAddress(nullptr, "NVS_GetSubmitObj"));
  f.releaseSubmitObj =
      reinterpret_cast<NVS_ReleaseSubmitObj_t>(plat::mod::GetProcAddress(nullptr, "NVS_ReleaseSubmitObj"));
  if (f.getSubmitObj == nullptr || f.releaseSubmitObj == nullptr) {
    // By absolute path from the program directory only.
    const std::string path = ProgramDirectory(s) + kSubmitLibraryName;
    f.module = plat::mod::LoadLibraryPath(path);
    if (f.module == nullptr) {
      NVTRACE("", TRACE_ERROR, 1, "Failed to load nvsubmit library. Error: %s\n", plat::mod::LastLoadError().c_str());
      return false;
    }
    NVTRACE("", TRACE_INFO, 3, "Load nvsubmit library from: '%s'\n", plat::mod::ModuleFileName(f.module).c_str());
    f.getSubmitObj = reinterpret_cast<NVS_GetSubmitObj_t>(plat::mod::GetProcAddress(f.module, "NVS_GetSubmitObj"));
    f.releaseSubmitObj =
        reinterpret_cast<NVS_ReleaseSubmitObj_t>(plat::mod::GetProcAddress(f.module, "NVS_ReleaseSubmitObj"));
    if (f.getSubmitObj == nullptr || f.releaseSubmitObj == nullptr) {
      NVTRACE("", TRACE_ERROR, 1, "Failed to load API functions from file: '%s'\n", kSubmitLibraryName);
      return false;  // the module stays loaded
    }
  }
  s.api = f;
  return true;
}

void MarkLog(ClientState& s, const std::string& path) {
  s.mark = LogMark{};
  s.mark.path = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    s.mark.existed = true;
    s.mark.device = st.st_dev;
    s.mark.inode = st.st_ino;
    s.mark.length = st.st_size;
  }
}

}  // namespace

std::string SubmitProgramDirectory() {
  ClientState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  return ProgramDirectory(s);
}

int initSS(const char* productName, const char* productVersion, const char* osText, const char* serverAddress,
           const char* keyPath) {
  NVTRACE("", TRACE_INFO, 3, "initSS()\n");
  if (productName == nullptr || productVersion == nullptr || osText == nullptr || serverAddress == nullptr ||
      keyPath == nullptr)
    return kSsMissingArgument;
  ClientState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.productName = productName;
  s.productVersion = productVersion;
  s.osText = osText;
  s.serverAddress = serverAddress;
  s.keyPath = keyPath;
  if (s.api) {
    NVTRACE("", TRACE_WARNING, 3, "Already initialized\n");
    return kSsOk;
  }
  NVTRACE("", TRACE_INFO, 3, "Initializing thread support\n");
  if (nv_thread_initialize() == 0) {
    NVTRACE("", TRACE_ERROR, 1, "nv_thread_initialize failed\n");
    std::cerr << "nv_thread_initialize failed" << std::endl;
    return kSsSetupFailed;
  }
  NVTRACE("", TRACE_INFO, 3, "Loading API functions\n");
  if (!LoadSubmitLibrary(s)) {
    NVTRACE("", TRACE_ERROR, 1, "Failed to load API functions\n");
    std::cerr << "Failed to load API functions" << std::endl;
    return kSsSetupFailed;
  }
  return kSsOk;
}

int sendSample(const std::string& samplePath, int kind, int type, int sendTimeoutSeconds,
               int connectionTimeoutSeconds, const char* detection, const char* dbVersion, const char* sampleInfo,
               const char* logPath, bool useProxy, const char* proxyAddress, bool proxyAuthentication,
               const char* proxyUser, const char* proxyPassword, bool deleteAfter, bool testMode) {
  NVTRACE("", TRACE_INFO, 3, "sendSample()\n");
  NVTRACE("", TRACE_INFO, 3, "Creating arg structure to sendSampleThread\n");
  ClientState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  const std::string log = logPath != nullptr && *logPath != '\0' ? logPath : ProgramDirectory(s) + kSubmitLogName;
  // From here on only what this submission writes counts as its hash.
  MarkLog(s, log);
  if (!s.api) return kSsSetupFailed;  // initSS did not succeed
  const std::string text = detection != nullptr ? detection : "";
  const std::string version = dbVersion != nullptr ? dbVersion : "";
  const std::string info = sampleInfo != nullptr ? sampleInfo : "";

  NVTRACE("", TRACE_INFO, 3, "Opening sample file...\n");
  FILE* sample = OpenForReading(samplePath);
  if (sample == nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "Error opening the file '%s' (cwd: '%s')\n", samplePath.c_str(),
            CurrentDirectory().c_str());
    return kSsSampleUnreadable;
  }
  NVTRACE("", TRACE_INFO, 3, "Getting submit object from CSubmitApi\n");
  CSubmitApi* api = s.api->getSubmitObj();
  if (api == nullptr) {
    std::fclose(sample);
    return kSsOutOfMemory;
  }
  api->SetOption(NVS_GROUP_GENERAL, NVS_OPTION_LOG_FILE, log.c_str());
  api->SetOption(NVS_GROUP_GENERAL, NVS_OPTION_LOG_LEVEL, "8");
  if (connectionTimeoutSeconds != 0)
    api->SetOption(NVS_GROUP_CONNECTION, NVS_OPTION_CONNECT_TIMEOUT, std::to_string(connectionTimeoutSeconds).c_str());
  if (sendTimeoutSeconds != 0)
    api->SetOption(NVS_GROUP_CONNECTION, NVS_OPTION_SEND_TIMEOUT, std::to_string(sendTimeoutSeconds).c_str());
  if (testMode) {
    NVTRACE("", TRACE_INFO, 3, "Testing mode - on!!!\n");
    api->SetOption(NVS_GROUP_CONNECTION, NVS_OPTION_TEST_MODE, "1");
  }
  NVTRACE("", TRACE_INFO, 3, "Setting url\n");
  api->SetOption(NVS_GROUP_CONNECTION, NVS_OPTION_URL, s.serverAddress.c_str());
  if (useProxy) {
    NVTRACE("", TRACE_INFO, 3, "Setting proxy settings\n");
    api->SetOption(NVS_GROUP_CONNECTION, NVS_OPTION_PROXY, proxyAddress != nullptr ? proxyAddress : "");
    if (proxyAuthentication) {
      api->SetOption(NVS_GROUP_CONNECTION, NVS_OPTION_PROXY_USER, proxyUser != nullptr ? proxyUser : "");
      api->SetOption(NVS_GROUP_CONNECTION, NVS_OPTION_PROXY_PASSWORD, proxyPassword != nullptr ? proxyPassword : "");
    }
  }

  int rc;
  NVTRACE("", TRACE_INFO, 3, "Loading the certificate\n");
  FILE* key = OpenForReading(s.keyPath);
  if (key == nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "Failed to open certificate file '%s' (cwd '%s')\n", s.keyPath.c_str(),
            CurrentDirectory().c_str());
    rc = kSsKeyFileUnreadable;
  } else {
    rc = api->LoadCertificate(key, &kStreamFunctions);
    std::fclose(key);
    if (rc != 0) NVTRACE("", TRACE_ERROR, 1, "Failed to load certificate to sample submission client\n");
  }
  if (rc == 0) {
    NVTRACE("", TRACE_INFO, 3, "Submitting sample...\n");
    rc = api->SubmitSample(s.productName.c_str(), s.productVersion.c_str(), s.osText.c_str(), kind, type,
                           version.c_str(), text.c_str(), info.c_str(), &kStreamFunctions, my_abort, SubmitProgress,
                           sample);
    NVTRACE("", TRACE_INFO, 3, "SubmitSample done. ret code: '%x'\n", static_cast<unsigned>(rc));
  }
  std::fclose(sample);
  s.api->releaseSubmitObj(api);
  if (rc == 0 && deleteAfter) {
    if (::unlink(samplePath.c_str()) == 0)
      NVTRACE("", TRACE_INFO, 3, "Removed sample file\n");
    else
      NVTRACE("", TRACE_ERROR, 1, "Couldn't remove file, error: '%d'\n", errno);
  }
  return rc;
}

int getSampleHash(std::string& hash, size_t capacity) {
  NVTRACE("", TRACE_INFO, 3, "getSampleHash()\n");
  hash.clear();
  ClientState& s = State();
  LogMark mark;
  {
    std::lock_guard<std::mutex> g(s.lock);
    mark = s.mark;
  }
  if (mark.path.empty()) mark.path = SubmitProgramDirectory() + kSubmitLogName;
  const int fd = ::open(mark.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  off_t from = 0;
  if (::fstat(fd, &st) == 0 && mark.existed && st.st_dev == mark.device && st.st_ino == mark.inode &&
      st.st_size >= mark.length)
    from = mark.length;
  // Only the tail the submission wrote, bounded.
  if (st.st_size - from > static_cast<off_t>(kMaxSubmitLogTailBytes))
    from = st.st_size - static_cast<off_t>(kMaxSubmitLogTailBytes);
  std::string tail;
  char buffer[65536];
  ssize_t n;
  while (tail.size() < kMaxSubmitLogTailBytes &&
         (n = ::pread(fd, buffer, sizeof buffer, from + static_cast<off_t>(tail.size()))) > 0)
    tail.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  // The last line holding "Hash=".
  size_t end = tail.size();
  while (end > 0) {
    const size_t start = tail.rfind('\n', end - 1);
    const size_t lineStart = start == std::string::npos ? 0 : start + 1;
    std::string line = tail.substr(lineStart, end - lineStart);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t at = line.find("Hash=");
    if (at != std::string::npos) {
      hash = line.substr(at, capacity);
      break;
    }
    if (start == std::string::npos) break;
    end = start;
  }
  return 0;
}

namespace submit::test {

void SetProgramDirectory(const std::string& directory) {
  ClientState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.programDirectory = directory;
  if (!s.programDirectory.empty() && s.programDirectory.back() != '/') s.programDirectory += '/';
}

void Reset() {
  ClientState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.api.reset();
  s.mark = LogMark{};
}

}  // namespace submit::test

}  // namespace vlt
