#include "scan-server/antispam/ctengine.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/sync/sync.h"
#include "foundation/trace/trace.h"
#include "platform/kobj/kobj.h"
#include "platform/paths.h"
#include "platform/types.h"
#include "scan-server/antispam/alerts.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/engine_settings.h"
#include "scan-server/scan/scan_request.h"
#include "standins/antispam/csdk.h"

namespace nvavsd {

namespace {

constexpr const char* kModule = "ctengine";
constexpr const char* kEngineAlertName = "Threat Detection Engine";

// ---- settings copy -----------------------------------------------------------

std::mutex g_settingsLock;
CtEngineSettings g_settings;

// ---- the library -------------------------------------------------------------

struct Sdk {
  decltype(&CSDKMain_Create) mainCreate = nullptr;
  decltype(&CSDKMain_Close) mainClose = nullptr;
  decltype(&CSDKMain_GetCommStatus) getCommStatus = nullptr;
  decltype(&CSDKMain_GetLastCommStatus) getLastCommStatus = nullptr;
  decltype(&CSDKMain_GetLastCommStatusWithDesc) getLastCommStatusWithDesc = nullptr;
  decltype(&CSDKMain_GetServices) getServices = nullptr;
  decltype(&CSDKMain_GetVersion) getVersion = nullptr;
  decltype(&CSDKMain_Authenticate) authenticate = nullptr;
  decltype(&CSDKMain_CreateMessage) createMessage = nullptr;
  decltype(&CSDKMain_ClassifyMessage) classifyMessage = nullptr;
  decltype(&CSDKThread_Attach) threadAttach = nullptr;
  decltype(&CSDKThread_Detach) threadDetach = nullptr;
  decltype(&CSDKMessage_GetEnvelope) messageGetEnvelope = nullptr;
  decltype(&CSDKMessage_SetStream) messageSetStream = nullptr;
  decltype(&CSDKMessage_Close) messageClose = nullptr;
  decltype(&CSDKEnvelope_SetSenderIP) envelopeSetSenderIP = nullptr;
  decltype(&CSDKEnvelope_SetMailfrom) envelopeSetMailfrom = nullptr;
  decltype(&CSDKEnvelope_GetRecipients) envelopeGetRecipients = nullptr;
  decltype(&CSDKEnvelope_Close) envelopeClose = nullptr;
  decltype(&CSDKRecipients_Add) recipientsAdd = nullptr;
  decltype(&CSDKRecipients_Close) recipientsClose = nullptr;
  decltype(&CSDKStream_Create) streamCreate = nullptr;
  decltype(&CSDKStream_SetContext) streamSetContext = nullptr;
  decltype(&CSDKStream_SetReadCallback) streamSetRead = nullptr;
  decltype(&CSDKStream_SetSeekCallback) streamSetSeek = nullptr;
  decltype(&CSDKStream_SetGetSizeCallback) streamSetGetSize = nullptr;
  decltype(&CSDKStream_Close) streamClose = nullptr;
  decltype(&CSDKClass_GetClass) classGetClass = nullptr;
  decltype(&CSDKClass_GetVirusThreatLevel) classGetVtl = nullptr;
  decltype(&CSDKClass_GetRefId) classGetRefId = nullptr;
  decltype(&CSDKClass_Close) classClose = nullptr;
  decltype(&CSDKException_GetType) exceptionGetType = nullptr;
  decltype(&CSDKException_GetErrorCode) exceptionGetCode = nullptr;
  decltype(&CSDKException_GetErrorDescription) exceptionGetDescription = nullptr;
  decltype(&csdkstring_getstring) stringGet = nullptr;
  decltype(&csdkstring_close) stringClose = nullptr;
};

std::mutex g_libraryLock;  // loading and freeing
void* g_library = nullptr;
Sdk g_sdk;
std::string g_libraryDirectory;

// ---- engine state ------------------------------------------------------------

NvReadWriteLock g_engineLock;
int g_main = 0;  // written under the exclusive engine lock
std::atomic<int> g_status{CSDK_COMM_UNKNOWN};
std::atomic<int> g_services{0};
std::atomic<int> g_scl[3] = {2, 5, 8};
CAddressSet g_trusted{{CAddressSet::Separators::Comma, true, "IP ignore list"}};

std::mutex g_eventLock;  // the four events and the thread handle
HANDLE g_startedEvent = nullptr;
HANDLE g_stopEvent = nullptr;
HANDLE g_exitedEvent = nullptr;
HANDLE g_reloadEvent = nullptr;
HANDLE g_thread = nullptr;

std::string LibraryPath() {
  std::string dir = g_libraryDirectory.empty() ? plat::ExecutableDir() : g_libraryDirectory;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + kCtEngineLibrary;
}

// The text of an SDK string handle, released.
std::string TakeString(int handle) {
  if (handle == 0) return {};
  std::string text = g_sdk.stringGet(handle);
  g_sdk.stringClose(handle);
  return text;
}

template <typename F>
bool Bind(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

bool BindAll(void* l, Sdk& s) {
  return Bind(l, "CSDKMain_Create", s.mainCreate) && Bind(l, "CSDKMain_Close", s.mainClose) &&
         Bind(l, "CSDKMain_GetCommStatus", s.getCommStatus) &&
         Bind(l, "CSDKMain_GetLastCommStatus", s.getLastCommStatus) &&
         Bind(l, "CSDKMain_GetLastCommStatusWithDesc", s.getLastCommStatusWithDesc) &&
         Bind(l, "CSDKMain_GetServices", s.getServices) && Bind(l, "CSDKMain_GetVersion", s.getVersion) &&
         Bind(l, "CSDKMain_Authenticate", s.authenticate) && Bind(l, "CSDKMain_CreateMessage", s.createMessage) &&
         Bind(l, "CSDKMain_ClassifyMessage", s.classifyMessage) && Bind(l, "CSDKThread_Attach", s.threadAttach) &&
         Bind(l, "CSDKThread_Detach", s.threadDetach) &&
         Bind(l, "CSDKMessage_GetEnvelope", s.messageGetEnvelope) &&
         Bind(l, "CSDKMessage_SetStream", s.messageSetStream) && Bind(l, "CSDKMessage_Close", s.messageClose) &&
         Bind(l, "CSDKEnvelope_SetSenderIP", s.envelopeSetSenderIP) &&
         Bind(l, "CSDKEnvelope_SetMailfrom", s.envelopeSetMailfrom) &&
         Bind(l, "CSDKEnvelope_GetRecipients", s.envelopeGetRecipients) &&
         Bind(l, "CSDKEnvelope_Close", s.envelopeClose) && Bind(l, "CSDKRecipients_Add", s.recipientsAdd) &&
         Bind(l, "CSDKRecipients_Close", s.recipientsClose) && Bind(l, "CSDKStream_Create", s.streamCreate) &&
         Bind(l, "CSDKStream_SetContext", s.streamSetContext) &&
         Bind(l, "CSDKStream_SetReadCallback", s.streamSetRead) &&
         Bind(l, "CSDKStream_SetSeekCallback", s.streamSetSeek) &&
         Bind(l, "CSDKStream_SetGetSizeCallback", s.streamSetGetSize) && Bind(l, "CSDKStream_Close", s.streamClose) &&
         Bind(l, "CSDKClass_GetClass", s.classGetClass) && Bind(l, "CSDKClass_GetVirusThreatLevel", s.classGetVtl) &&
         Bind(l, "CSDKClass_GetRefId", s.classGetRefId) && Bind(l, "CSDKClass_Close", s.classClose) &&
         Bind(l, "CSDKException_GetType", s.exceptionGetType) &&
         Bind(l, "CSDKException_GetErrorCode", s.exceptionGetCode) &&
         Bind(l, "CSDKException_GetErrorDescription", s.exceptionGetDescription) &&
         Bind(l, "csdkstring_getstring", s.stringGet) && Bind(l, "csdkstring_close", s.stringClose);
}

bool ctengine_load() {
  std::lock_guard<std::mutex> g(g_libraryLock);
  if (g_library) return true;
  const std::string path = LibraryPath();
  std::string error;
  void* library = path.size() > MAX_PATH ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  Sdk sdk;
  if (!library) {
    const char* e = dlerror();
    error = e ? e : "The path is too long";
  } else if (!BindAll(library, sdk)) {
    error = "The library lacks an entry point of the SDK";
    dlclose(library);
    library = nullptr;
  }
  if (!library) {
    NVTRACE(kModule, TRACE_ERROR, 1, "CtEngine library ('%s') could not be located. Error: %s\n", path.c_str(),
            error.c_str());
    RaiseEngineAlert(alerts::kEngineNotLoaded, {kEngineAlertName, path, error});
    return false;
  }
  g_sdk = sdk;
  g_library = library;
  return true;
}

void ctengine_unload() {
  std::lock_guard<std::mutex> g(g_libraryLock);
  if (!g_library) return;
  dlclose(g_library);
  g_library = nullptr;
  g_sdk = Sdk{};
}

// The message completed with the SDK's last failure; traced as an error.
std::string ctengine_format_error(const std::string& message) {
  std::string text = message;
  if (!message.empty()) text += ' ';
  const int type = g_sdk.exceptionGetType();
  const int code = g_sdk.exceptionGetCode();
  const std::string desc = TakeString(g_sdk.exceptionGetDescription());
  char detail[512];
  std::snprintf(detail, sizeof(detail), "Error type=%d, error code=%d, description=%s.", type, code, desc.c_str());
  text += detail;
  NVTRACE(kModule, TRACE_ERROR, 1, "%s\n", text.c_str());
  return text;
}

std::string Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

void AddField(std::string& out, const char* name, const std::string& value) {
  const std::string v = Trim(value);
  if (v.empty()) return;
  if (!out.empty()) out += "; ";
  out += name;
  out += v;
}

// Caller holds the engine lock exclusively.
void ctengine_term_internal() {
  NVTRACE(kModule, TRACE_INFO, 4, "ctengine_term_internal()\n");
  g_status = CSDK_COMM_UNKNOWN;
  g_services = 0;
  try {
    if (g_main != 0 && g_sdk.mainClose) g_sdk.mainClose(g_main);
  } catch (...) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Exception at CTENGINE deinitialization...\n");
  }
  g_main = 0;
  g_trusted.clear();
  NVTRACE(kModule, TRACE_INFO, 4, "ctengine_term_internal() Done\n");
}

int ctengine_main_create() {
  return g_sdk.mainCreate(ctengine_connection_string(GetCtEngineSettings()).c_str());
}

const char* OnOff(bool on) { return on ? "On" : "Off"; }

int ctengine_init_internal() {
  NvWriteGuard guard(g_engineLock);
  try {
    if (g_main != 0) ctengine_term_internal();
    if (!ctengine_load()) return -1;
    const int main = ctengine_main_create();
    if (main == 0) {
      const int type = g_sdk.exceptionGetType();
      const int code = g_sdk.exceptionGetCode();
      const std::string desc = TakeString(g_sdk.exceptionGetDescription());
      NVTRACE(kModule, TRACE_ERROR, 1, "CSDKMain_Create failed : type=%d, code=%d, desc=%s\n", type, code,
              desc.c_str());
      RaiseEngineAlert(alerts::kClassifierDown, {desc});
      ctengine_term_internal();
      return -1;
    }
    g_main = main;
    ctengine_update_trusted_networks();
    ctengine_update_spam_mapping_table();
    const int status = g_sdk.getCommStatus(main);
    int descStatus = 0;
    const std::string desc = TakeString(g_sdk.getLastCommStatusWithDesc(main, &descStatus));
    const std::string version = TakeString(g_sdk.getVersion(main));
    int services = status == CSDK_COMM_CONNECTED ? g_sdk.getServices(main) : 0;
    if (services < 0) services = 0;
    g_status = status;
    g_services = services;
    char line[512];
    std::snprintf(line, sizeof(line), "Engine: \"%s\", svc=%d AntiSpam=%s VOD=%s Status=%s ('%s')", version.c_str(),
                  services, OnOff(services & CSDK_SERVICE_ANTISPAM), OnOff(services & CSDK_SERVICE_VOD),
                  status == CSDK_COMM_CONNECTED ? "Up" : "Down", desc.c_str());
    std::printf("%s\n", line);
    std::fflush(stdout);
    NVTRACE(kModule, TRACE_INFO, 3, "%s\n", line);
    if (status == CSDK_COMM_CONNECTED) {
      RaiseEngineAlert(alerts::kClassifierUp, {});
    } else {
      RaiseEngineAlert(alerts::kClassifierDown, {desc});
    }
    return 0;
  } catch (const std::exception& e) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Exception at CTENGINE initialization...\n");
    RaiseEngineAlert(alerts::kException,
                     {std::string("Exception has occurred during Threat Detection Engine initialization. ") +
                      e.what()});
    ctengine_term_internal();
    return -1;
  }
}

void ctengine_ping() {
  NvReadGuard guard(g_engineLock);
  if (g_main == 0) return;
  if (g_status == CSDK_COMM_CONNECTED) {
    const int status = g_sdk.getLastCommStatus(g_main);
    if (status != CSDK_COMM_CONNECTED) {
      g_status = status;
      g_services = 0;
      int code = 0;
      const std::string desc = TakeString(g_sdk.getLastCommStatusWithDesc(g_main, &code));
      RaiseEngineAlert(alerts::kClassifierDown, {desc});
      NVTRACE(kModule, TRACE_WARNING, 2, "GetLastCommStatus: CtEngine is down\n");
    } else {
      NVTRACE(kModule, TRACE_INFO, 4, "GetLastCommStatus: CtEngine is up\n");
    }
    return;
  }
  if (g_sdk.getCommStatus(g_main) == CSDK_COMM_CONNECTED) {
    NVTRACE(kModule, TRACE_INFO, 3, "GetCommStatus: CtEngine is up\n");
    int services = g_sdk.getServices(g_main);
    if (services < 0) services = 0;
    g_services = services;
    g_status = CSDK_COMM_CONNECTED;
    NVTRACE(kModule, TRACE_INFO, 3, "Engine: \"CtEngine\", svc=%d AntiSpam=%s VOD=%s Status=%s\n", services,
            OnOff(services & CSDK_SERVICE_ANTISPAM), OnOff(services & CSDK_SERVICE_VOD), "Up");
    RaiseEngineAlert(alerts::kClassifierUp, {});
  } else {
    NVTRACE(kModule, TRACE_WARNING, 2, "GetCommStatus: CtEngine is down\n");
  }
}

void ctengine_terminate_locked() {
  NvWriteGuard guard(g_engineLock);
  ctengine_term_internal();
}

DWORD ctengine_monitoring_thread() {
  HANDLE stop;
  HANDLE reload;
  {
    std::lock_guard<std::mutex> g(g_eventLock);
    plat::ResetEvent(g_exitedEvent);
    plat::SetEvent(g_startedEvent);
    stop = plat::DuplicateHandle(g_stopEvent);
    reload = plat::DuplicateHandle(g_reloadEvent);
  }
  bool initialised = ctengine_init_internal() == 0;
  HANDLE waits[2] = {stop, reload};
  while (stop && reload) {
    const DWORD timeout = g_status == CSDK_COMM_CONNECTED ? kCtEnginePollConnectedMs : kCtEnginePollDisconnectedMs;
    const DWORD r = plat::WaitForMultiple(2, waits, false, timeout);
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) {
      NVTRACE(kModule, TRACE_INFO, 3, "CtEngine monitoring thread: Stop Event is signaled\n");
      break;
    }
    if (r == WAIT_OBJECT_0 + 1) {
      NVTRACE(kModule, TRACE_INFO, 3, "CtEngine monitoring thread: Reload Event is signaled\n");
      if (plat::WaitForSingle(stop, kCtEngineReloadDelayMs) == WAIT_OBJECT_0 || EngineStopRequested()) {
        NVTRACE(kModule, TRACE_INFO, 3, "CtEngine monitoring thread: Stop Event is signaled\n");
        break;
      }
      plat::ResetEvent(reload);
      initialised = ctengine_init_internal() == 0;
      continue;
    }
    if (EngineStopRequested()) {
      NVTRACE(kModule, TRACE_INFO, 3, "CtEngine monitoring thread: Stop Event is signaled\n");
      break;
    }
    if (initialised) ctengine_ping();
  }
  ctengine_terminate_locked();
  if (stop) plat::CloseHandle(stop);
  if (reload) plat::CloseHandle(reload);
  std::lock_guard<std::mutex> g(g_eventLock);
  plat::SetEvent(g_exitedEvent);
  return 0;
}

// ---- stream callbacks over the engine file table ----------------------------

intptr_t filestream_open(const char* path) {
  NVTRACE(kModule, TRACE_INFO, 5, "filestream_open('%s')\n", path ? path : "");
  if (!path) return 0;
  EMX_HANDLE h = theEmxFileTable().pfnOpen(0, path, EMX_OPEN_READ, 0, 0, 0);
  return h <= 0 ? 0 : static_cast<intptr_t>(h);
}

void filestream_close(intptr_t handle) {
  NVTRACE(kModule, TRACE_INFO, 5, "filestream_close(%ld)\n", static_cast<long>(handle));
  if (handle != 0) theEmxFileTable().pfnClose(static_cast<EMX_HANDLE>(handle));
}

int filestream_read(intptr_t handle, void* buffer, uint32_t size, uint32_t* read) {
  NVTRACE(kModule, TRACE_INFO, 5, "filestream_read(%ld, %u)\n", static_cast<long>(handle), size);
  return theEmxFileTable().pfnRead(static_cast<EMX_HANDLE>(handle), buffer, size, read);
}

int filestream_seek(intptr_t handle, int64_t position) {
  NVTRACE(kModule, TRACE_INFO, 5, "filestream_seek(%ld, %lld)\n", static_cast<long>(handle),
          static_cast<long long>(position));
  return theEmxFileTable().pfnSeek(static_cast<EMX_HANDLE>(handle), position, EMX_SEEK_SET) == position ? 1 : 0;
}

int64_t filestream_getsize(intptr_t handle) {
  NVTRACE(kModule, TRACE_INFO, 5, "filestream_getsize(%ld)\n", static_cast<long>(handle));
  return theEmxFileTable().pfnSize(static_cast<EMX_HANDLE>(handle));
}

// The first bytes of the content, for the sender-IP search.
std::string ReadHead(intptr_t handle) {
  std::string head(kSenderIpScanBytes, '\0');
  if (!filestream_seek(handle, 0)) return {};
  size_t have = 0;
  while (have < head.size()) {
    uint32_t got = 0;
    if (!filestream_read(handle, head.data() + have, static_cast<uint32_t>(head.size() - have), &got) || got == 0)
      break;
    have += got;
  }
  head.resize(have);
  return head;
}

// A file path given in place of an address ("c:\...").
bool LooksLikePath(const std::string& text) {
  return text.size() >= 3 && text[1] == ':' && text[2] == '\\';
}

// Empty when the address may go to the SDK, else why not.
std::string CheckAddress(const std::string& address, const char* what) {
  if (address.size() > kMaxEnvelopeAddress) {
    return std::string("The ") + what + " address is longer than " + std::to_string(kMaxEnvelopeAddress) +
           " characters.";
  }
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7f) return std::string("The ") + what + " address holds a control character.";
  }
  return {};
}

// The recipients cut at commas and semicolons, trimmed, empty ones left out.
std::vector<std::string> SplitRecipients(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",;", start);
    if (end == std::string::npos) end = text.size();
    std::string piece = Trim(std::string_view(text).substr(start, end - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = end + 1;
  }
  return out;
}

// SDK objects of one classification, released in the order they must be.
struct Classification {
  intptr_t content = 0;
  int message = 0;
  int envelope = 0;
  int recipients = 0;
  int stream = 0;
  int result = 0;
  ~Classification() {
    filestream_close(content);
    if (result) g_sdk.classClose(result);
    if (stream) g_sdk.streamClose(stream);
    if (recipients) g_sdk.recipientsClose(recipients);
    if (envelope) g_sdk.envelopeClose(envelope);
    if (message) g_sdk.messageClose(message);
  }
};

}  // namespace

void SetCtEngineSettings(const CtEngineSettings& settings) {
  std::lock_guard<std::mutex> g(g_settingsLock);
  g_settings = settings;
}

CtEngineSettings GetCtEngineSettings() {
  std::lock_guard<std::mutex> g(g_settingsLock);
  return g_settings;
}

std::string ctengine_connection_string(const CtEngineSettings& s, std::string* withoutProxy) {
  std::string out;
  AddField(out, "ServerAddress=", s.serverAddress);
  if (s.serverPort != 80) AddField(out, "Port=", std::to_string(s.serverPort));
  AddField(out, "URI=", s.uri);
  if (s.vodCacheSize != kDefaultCSDKCacheSize) AddField(out, "VODCacheMaxEntries=", std::to_string(s.vodCacheSize));
  if (s.classCacheSize != kDefaultCSDKCacheSize) {
    AddField(out, "ClassCacheMaxEntries=", std::to_string(s.classCacheSize));
  }
  AddField(out, "TempDir=", Trim(s.cacheDirectory).empty() ? s.workingDirectory : s.cacheDirectory);
  AddField(out, "MaxZipRecursiveDepth=", std::to_string(s.maxNestedArchiveLevels));
  const std::string extra = Trim(s.additionalParams);
  if (!extra.empty()) {
    if (!out.empty()) out += "; ";
    out += s.additionalParams;
  }
  if (s.spamDetection == 0) AddField(out, "AntiSpamEnabled=", "0");
  NVTRACE(kModule, TRACE_INFO, 3, "ConnectionString (w/o proxy settings): '%s'\n", out.c_str());
  if (withoutProxy) *withoutProxy = out;
  if (!s.useProxyServer) return out;
  if (Trim(s.proxyServerAddress).empty()) {
    NVTRACE(kModule, TRACE_ERROR, 1, "ProxyServerAddress isn't specified...Try w/o proxy...\n");
    return out;
  }
  AddField(out, "ProxyAccess=", "1");
  AddField(out, "ProxyServerAddress=", s.proxyServerAddress);
  if (s.proxyServerPort != 80) AddField(out, "ProxyPort=", std::to_string(s.proxyServerPort));
  if (!Trim(s.proxyUserName).empty() && !Trim(s.proxyUserDomain).empty() && !Trim(s.proxyUserPassword).empty()) {
    AddField(out, "ProxyAuth=", s.proxyAuthentication);
    AddField(out, "ProxyUserName=", s.proxyUserName);
    AddField(out, "ProxyUserDomain=", s.proxyUserDomain);
    AddField(out, "ProxyPassword=", s.proxyUserPassword);
  } else {
    AddField(out, "ProxyAuth=", "NoAuth");
    NVTRACE(kModule, TRACE_WARNING, 2, "ANONYMOUS proxy access...\n");
  }
  return out;
}

void ctengine_parse_class_mapping(std::string_view text, int table[3]) {
  size_t start = 0;
  for (int i = 0; i < 3 && start <= text.size(); ++i) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string piece = Trim(text.substr(start, end - start));
    if (!piece.empty() && std::isdigit(static_cast<unsigned char>(piece[0]))) {
      int value = 0;
      for (size_t k = 0; k < piece.size() && std::isdigit(static_cast<unsigned char>(piece[k])) && value <= 9; ++k) {
        value = value * 10 + (piece[k] - '0');
      }
      if (value >= 1 && value <= 9) table[i] = value;
    }
    NVTRACE(kModule, TRACE_INFO, 4, "class_mapping[%d] = %d\n", i, table[i]);
    start = end + 1;
  }
}

bool match_dotted_quad(std::string_view data, size_t d1, size_t d2, size_t d3, std::string& address) {
  auto digit = [&](size_t i) { return i < data.size() && std::isdigit(static_cast<unsigned char>(data[i])); };
  auto part = [&](size_t from, size_t to) {  // digits in [from, to), 1..3 of them, value <= 255
    if (to <= from || to - from > 3) return false;
    int v = 0;
    for (size_t i = from; i < to; ++i) {
      if (!digit(i)) return false;
      v = v * 10 + (data[i] - '0');
    }
    return v <= 255;
  };
  if (!(d1 < d2 && d2 < d3 && d3 < data.size())) return false;
  if (!part(d1 + 1, d2) || !part(d2 + 1, d3)) return false;
  size_t begin = d1;
  while (begin > 0 && digit(begin - 1) && d1 - begin < 4) --begin;
  if (begin > 0 && digit(begin - 1)) return false;  // a fourth digit before the first dot
  if (!part(begin, d1)) return false;
  size_t end = d3 + 1;
  while (digit(end) && end - d3 - 1 < 4) ++end;
  if (digit(end)) return false;
  if (!part(d3 + 1, end)) return false;
  // Part of a longer dotted number ("1.2.3.4.5", a version number): not an address.
  if (begin >= 2 && data[begin - 1] == '.' && digit(begin - 2)) return false;
  if (end + 1 < data.size() && data[end] == '.' && digit(end + 1)) return false;
  address.assign(data.substr(begin, end - begin));
  return true;
}

bool get_sender_ip_addr(std::string_view data, const CAddressSet& trusted, std::string& address) {
  if (trusted.empty()) {
    NVTRACE(kModule, TRACE_WARNING, 2, "IP ignore list is empty!\n");
    return false;
  }
  if (data.size() > kSenderIpScanBytes) data = data.substr(0, kSenderIpScanBytes);
  // Only the header block: up to the first empty line.
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i == 0 || (i + 1 < data.size() && data[i + 1] == '\n') ||
        (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n')) {
      data = data.substr(0, i);
      break;
    }
  }
  std::vector<size_t> dots;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '.') dots.push_back(i);
  }
  for (size_t k = 0; k + 2 < dots.size(); ++k) {
    std::string found;
    if (!match_dotted_quad(data, dots[k], dots[k + 1], dots[k + 2], found)) continue;
    if (trusted.contains(found)) {
      NVTRACE(kModule, TRACE_INFO, 4, "Found IP address: '%s' -> ignore\n", found.c_str());
      continue;
    }
    NVTRACE(kModule, TRACE_INFO, 4, "Found IP address: '%s' -> bingo!\n", found.c_str());
    address = found;
    return true;
  }
  return false;
}

int ctengine_init() {
  const CtEngineSettings s = GetCtEngineSettings();
  if (s.useEngine != 1) {
    NVTRACE(kModule, TRACE_WARNING, 2, "ctengine is not initialized because its use is disabled in the policy");
    return 0;
  }
  if (!ctengine_load()) return -1;
  {
    std::lock_guard<std::mutex> g(g_eventLock);
    if (!g_startedEvent) g_startedEvent = plat::CreateEvent(true, false);
    if (!g_stopEvent) g_stopEvent = plat::CreateEvent(true, false);
    if (!g_exitedEvent) g_exitedEvent = plat::CreateEvent(true, true);
    if (!g_reloadEvent) g_reloadEvent = plat::CreateEvent(true, false);
    if (!g_startedEvent || !g_stopEvent || !g_exitedEvent || !g_reloadEvent) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't create events\n");
      RaiseEngineAlert(alerts::kEngineNotLoaded,
                       {kEngineAlertName, LibraryPath(), "Cannot create synchronization objects."});
      return -1;
    }
    if (plat::WaitForSingle(g_exitedEvent, 0) != WAIT_OBJECT_0) return 0;
    plat::ResetEvent(g_stopEvent);
    plat::ResetEvent(g_startedEvent);
    plat::ResetEvent(g_exitedEvent);
    if (g_thread) plat::CloseHandle(g_thread);
    g_thread = plat::CreateThread(&ctengine_monitoring_thread);
    if (!g_thread) {
      plat::SetEvent(g_exitedEvent);
      NVTRACE(kModule, TRACE_ERROR, 1, "Cannot create a thread\n");
      RaiseEngineAlert(alerts::kEngineNotLoaded,
                       {kEngineAlertName, LibraryPath(), "Cannot spawn a monitoring thread."});
      return -1;
    }
  }
  HANDLE started = plat::DuplicateHandle(g_startedEvent);
  const bool came = plat::WaitForSingle(started, kCtEngineStartWaitMs) == WAIT_OBJECT_0;
  plat::CloseHandle(started);
  return came ? 0 : -1;
}

void ctengine_term() {
  HANDLE exited = nullptr;
  {
    std::lock_guard<std::mutex> g(g_eventLock);
    if (g_stopEvent) plat::SetEvent(g_stopEvent);
    if (g_exitedEvent) exited = plat::DuplicateHandle(g_exitedEvent);
  }
  const bool stopped = !exited || plat::WaitForSingle(exited, kCtEngineStopWaitMs) == WAIT_OBJECT_0;
  if (exited) plat::CloseHandle(exited);
  {
    std::lock_guard<std::mutex> g(g_eventLock);
    if (g_startedEvent) plat::CloseHandle(g_startedEvent);
    g_startedEvent = nullptr;
    if (stopped) {
      for (HANDLE* h : {&g_stopEvent, &g_exitedEvent, &g_reloadEvent, &g_thread}) {
        if (*h) plat::CloseHandle(*h);
        *h = nullptr;
      }
    }
  }
  // The library stays while a thread that did not stop may still use it;
  // request threads read the SDK's entry points under the engine lock.
  if (stopped) {
    NvWriteGuard guard(g_engineLock);
    ctengine_unload();
  }
  NVTRACE(kModule, TRACE_INFO, 3, "ctengine_term() Done, ctengineHandlerThread %s\n",
          stopped ? "stopped successfully" : "has not stopped yet");
}

void ctengine_signal_reload() {
  std::lock_guard<std::mutex> g(g_eventLock);
  if (g_reloadEvent) plat::SetEvent(g_reloadEvent);
}

void ctengine_update_trusted_networks() {
  g_trusted.load(GetCtEngineSettings().trustedNetworks);
}

void ctengine_update_spam_mapping_table() {
  const std::string text = GetCtEngineSettings().spamClassMapping;
  NVTRACE(kModule, TRACE_INFO, 3, "CSDKSpamClassMapping: %s\n", text.c_str());
  int table[3] = {g_scl[0], g_scl[1], g_scl[2]};
  ctengine_parse_class_mapping(text, table);
  for (int i = 0; i < 3; ++i) g_scl[i] = table[i];
}

bool ctengine_is_loaded() {
  std::lock_guard<std::mutex> g(g_libraryLock);
  return g_library != nullptr;
}

int ctengine_comm_status() { return g_status; }
int ctengine_services() { return g_services; }

int ctengine_scl_of(int cls) {
  if (cls >= kCtClassSuspect && cls <= kCtClassConfirmed) return g_scl[cls - kCtClassSuspect];
  return 0;
}

void ctengine_class_name(int cls, std::string& out) {
  switch (cls) {
    case kCtClassUnknown: out = "CTENGINE_UNKNOWN"; break;
    case kCtClassSuspect: out = "CTENGINE_SUSPECT"; break;
    case kCtClassBulk: out = "CTENGINE_BULK"; break;
    case kCtClassConfirmed: out = "CTENGINE_CONFIRMED"; break;
    default: out = "CTENGINE_NONE"; break;
  }
}

namespace {

// The envelope a message is classified with: the sender and the recipients,
// placeholders where the request names none; `failure` says why an address
// cannot go to the SDK.
struct Envelope {
  std::string from;
  std::string to;
  std::vector<std::string> rcpts;
  std::string failure;
};

Envelope ClassificationEnvelope(const char* mailFrom, const char* recipients) {
  Envelope e;
  e.from = mailFrom ? mailFrom : "";
  if (e.from.find('@') == std::string::npos || LooksLikePath(e.from)) e.from.clear();
  if (e.from.empty()) e.from = kPlaceholderSender;
  e.to = recipients ? recipients : "";
  if (LooksLikePath(e.to)) e.to.clear();
  e.rcpts = SplitRecipients(e.to);
  if (e.rcpts.empty()) e.rcpts.push_back(kPlaceholderRecipient);
  e.failure = CheckAddress(e.from, "mail-from");
  for (size_t i = 0; e.failure.empty() && i < e.rcpts.size(); ++i) e.failure = CheckAddress(e.rcpts[i], "recipient");
  if (e.failure.empty() && e.rcpts.size() > kMaxEnvelopeRecipients) {
    e.failure = "More than " + std::to_string(kMaxEnvelopeRecipients) + " recipients.";
  }
  return e;
}

// The SDK's message, envelope and stream for the file at `path`, held in
// `c`, and its classification: the class, or -1 with `failure` naming the
// step that failed (`sdkDetails` false when the SDK has no error text for
// it).
int ClassifyThroughSdk(Classification& c, const std::string& path, const Envelope& envelope, bool queryOnly,
                       const CtEngineSettings& settings, int& scl, int& vtl, std::string& refId, std::string& failure,
                       bool& sdkDetails) {
  if ((c.content = filestream_open(path.c_str())) == 0) {
    failure = "Failed to open the file stream.";
    sdkDetails = false;
    return -1;
  }
  NVTRACE(kModule, TRACE_INFO, 4, "Creating CSDKMessage object...\n");
  if ((c.message = g_sdk.createMessage(g_main)) == 0) {
    failure = "Failed to create the message object.";
    return -1;
  }
  NVTRACE(kModule, TRACE_INFO, 4, "Creating CSDKEnvelope object...\n");
  if ((c.envelope = g_sdk.messageGetEnvelope(c.message)) == 0) {
    failure = "Failed to create the envelope object.";
    return -1;
  }
  std::string ip;
  if (!get_sender_ip_addr(ReadHead(c.content), g_trusted, ip)) ip = "0.0.0.0";
  NVTRACE(kModule, TRACE_INFO, 4, "Setting sender's IP address to: '%s'...\n", ip.c_str());
  g_sdk.envelopeSetSenderIP(c.envelope, ip.c_str());
  NVTRACE(kModule, TRACE_INFO, 4, "Setting mail-from address to: '%s'...\n", envelope.from.c_str());
  g_sdk.envelopeSetMailfrom(c.envelope, envelope.from.c_str());
  if ((c.recipients = g_sdk.envelopeGetRecipients(c.envelope)) == 0) {
    failure = "Failed to get the list of recipients.";
    return -1;
  }
  NVTRACE(kModule, TRACE_INFO, 4, "Adding recipient(s) '%s'...\n", envelope.to.c_str());
  for (const std::string& r : envelope.rcpts) g_sdk.recipientsAdd(c.recipients, r.c_str());
  NVTRACE(kModule, TRACE_INFO, 4, "Creating CSDKStream object...\n");
  if ((c.stream = g_sdk.streamCreate()) == 0) {
    failure = "Failed to create the stream object.";
    return -1;
  }
  g_sdk.streamSetContext(c.stream, c.content);
  g_sdk.streamSetSeek(c.stream, &filestream_seek);
  g_sdk.streamSetGetSize(c.stream, &filestream_getsize);
  g_sdk.streamSetRead(c.stream, &filestream_read);
  g_sdk.messageSetStream(c.message, c.stream);
  c.result = g_sdk.classifyMessage(g_main, c.message, queryOnly ? 1 : 0);
  if (c.result == 0) {
    failure = "Failed to classify the message.";
    return -1;
  }
  NVTRACE(kModule, TRACE_INFO, 4, "CSDKMain_ClassifyMessage was successful\n");
  const int cls = g_sdk.classGetClass(c.result);
  NVTRACE(kModule, TRACE_INFO, 4, "e_Class : %d\n", cls);
  const int raw = g_sdk.classGetVtl(c.result);
  NVTRACE(kModule, TRACE_INFO, 4, "e_VirusThreatLevel : %d\n", raw);
  vtl = raw == 2 || raw == 3 ? raw : (raw == 1 && settings.actionOnMediumVirusThreat != 0 ? 1 : 0);
  scl = ctengine_scl_of(cls);
  NVTRACE(kModule, TRACE_INFO, 4, "vtl=%u scl=%u\n", static_cast<unsigned>(vtl), static_cast<unsigned>(scl));
  refId = TakeString(g_sdk.classGetRefId(c.result));
  NVTRACE(kModule, TRACE_INFO, 4, "CSDKClass_GetRefId returned '%s'\n", refId.c_str());
  return cls;
}

// An exception inside the classification: alerted, and the content kept as
// uncertain with the mail's envelope.
void OnClassificationException(const std::exception& e, const std::string& path, const char* mailFrom,
                               const char* recipients) {
  NVTRACE(kModule, TRACE_ERROR, 1, "Exception at CTENGINE scanning...\n");
  const std::string text = std::string("Exception has occurred on scanning by Threat Detection Engine ") + e.what();
  RaiseEngineAlert(alerts::kException, {text});
  EngineHooks hooks = GetEngineHooks();
  if (hooks.quarantine) {
    hooks.quarantine({.objectName = path,
                      .reason = text,
                      .sender = mailFrom ? mailFrom : "",
                      .recipients = recipients ? recipients : "",
                      .protocol = "SMTP"});
  }
}

}  // namespace

int ctengine_scan_file(FScanRequest* request, int& scl, int& vtl, const char* mailFrom, const char* recipients,
                       std::string& refId) {
  const std::string path = request ? request->objectName() : std::string();
  NVTRACE(kModule, TRACE_INFO, 4, "ctengine_scan_file('%s', '%s', '%s')\n", path.c_str(), mailFrom ? mailFrom : "",
          recipients ? recipients : "");
  NvReadGuard guard(g_engineLock);
  scl = 0;
  vtl = 0;
  if (g_main == 0 || !request) {
    NVTRACE(kModule, TRACE_ERROR, 1, "CtEngine isn't initialized\n");
    return -1;
  }
  if (g_status != CSDK_COMM_CONNECTED) {
    NVTRACE(kModule, TRACE_ERROR, 1, "CtEngine isn't connected to Commtouch Detection Center\n");
    return -1;
  }
  const CtEngineSettings settings = GetCtEngineSettings();
  const bool spam = request->options().get(&ScanOptionValues::spamCheck) && settings.spamDetection != 0;
  const bool vod = request->options().get(&ScanOptionValues::vod);
  if (!spam && !vod) {
    NVTRACE(kModule, TRACE_INFO, 4, "Omit CtEngine spam/vod checking.\n");
    return -1;
  }

  g_sdk.threadAttach();
  int cls = -1;
  std::string failure;
  bool sdkDetails = true;
  try {
    Classification c;
    const Envelope envelope = ClassificationEnvelope(mailFrom, recipients);
    failure = envelope.failure;
    if (!failure.empty()) {
      sdkDetails = false;
    } else {
      cls = ClassifyThroughSdk(c, path, envelope, request->options().get(&ScanOptionValues::ctQueryOnly), settings,
                               scl, vtl, refId, failure, sdkDetails);
    }
  } catch (const std::exception& e) {
    OnClassificationException(e, path, mailFrom, recipients);
    cls = -1;
    failure.clear();
  }
  if (!failure.empty()) {
    cls = -1;
    scl = 0;
    vtl = 0;
    const std::string text = sdkDetails ? ctengine_format_error(failure) : failure;
    if (!sdkDetails) NVTRACE(kModule, TRACE_ERROR, 1, "%s\n", text.c_str());
    RaiseEngineAlert(alerts::kClassificationFailed, {path, kEngineAlertName, text});
  }
  g_sdk.threadDetach();
  return cls;
}

int ctengine_authenticate() {
  const CtEngineSettings s = GetCtEngineSettings();
  if (s.useEngine != 1) {
    std::printf("Warning: Failed to authenticate because ctengine is disabled in the policy");
    std::fflush(stdout);
    return 0;
  }
  const bool wasLoaded = ctengine_is_loaded();
  if (!wasLoaded && !ctengine_load()) {
    NVTRACE(kModule, TRACE_WARNING, 2, "Failed to load the engine\n");
    return -1;
  }
  int result;
  {
    NvReadGuard guard(g_engineLock);
    int main = g_main;
    const bool temporary = main == 0;
    if (temporary) main = ctengine_main_create();
    if (main == 0) {
      std::fprintf(stderr, "Error: %s\n", ctengine_format_error("Failed to create the main object.").c_str());
      result = -2;
    } else {
      result = g_sdk.authenticate(main);
      if (result == 0) {
        std::printf("Authentication in the Detection Center was successful.");
        std::fflush(stdout);
      } else {
        std::fprintf(stderr, "Error: %s\n",
                     ctengine_format_error("Failed to authenticate in the Detection Center.").c_str());
      }
      if (temporary) g_sdk.mainClose(main);
    }
  }
  if (!wasLoaded) {
    NvWriteGuard guard(g_engineLock);
    ctengine_unload();
  }
  return result;
}

namespace ctengine::test {
void SetLibraryDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> g(g_libraryLock);
  g_libraryDirectory = directory;
}
}  // namespace ctengine::test

}  // namespace nvavsd
