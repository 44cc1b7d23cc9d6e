#include "standins/scanfw/host/emx_host.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace scanfw::test {
namespace {

struct OpenObject {
  std::string name;
  int64_t pos = 0;
  bool writable = false;
};

// Process-wide state behind the C callbacks.
struct HostState {
  std::mutex lock;
  std::map<std::string, std::string> objects;
  std::map<EMX_HANDLE, OpenObject> handles;
  EMX_HANDLE next = 100;
  uint32_t lastError = EMX_FILEERR_NONE;
  std::vector<RecordedEvent> events;
  std::vector<ValidatedFile> validated;
  int goOn = 1 << 30;
  int queries = 0;
  bool unpack = false;  // inner objects (events 2 and 8) answered "go on"
  bool failReads = false;
  bool failOpens = false;
  int64_t fakeSize = -1;
};

HostState& S() {
  static HostState s;
  return s;
}

uint32_t LastFileError() { return S().lastError; }

EMX_HANDLE Open(EMX_HANDLE parent, const char* path, int32_t type, int32_t, int32_t, int32_t) {
  std::lock_guard<std::mutex> lock(S().lock);
  if (parent != 0 || !path || type < 0 || type > 3 || S().failOpens) {
    S().lastError = EMX_FILEERR_OPEN;
    return EMX_INVALID_HANDLE;
  }
  auto it = S().objects.find(path);
  if (it == S().objects.end()) {
    if (type != EMX_OPEN_CREATE) {
      S().lastError = EMX_FILEERR_NOTFOUND;
      return EMX_INVALID_HANDLE;
    }
    it = S().objects.emplace(path, std::string()).first;
  } else if (type == EMX_OPEN_CREATE) {
    it->second.clear();
  }
  EMX_HANDLE h = S().next++;
  S().handles[h] = OpenObject{path, 0, type != EMX_OPEN_READ};
  return h;
}

OpenObject* Find(EMX_HANDLE h) {
  auto it = S().handles.find(h);
  return it == S().handles.end() ? nullptr : &it->second;
}

int32_t Read(EMX_HANDLE h, void* buf, uint32_t size, uint32_t* done) {
  std::lock_guard<std::mutex> lock(S().lock);
  OpenObject* o = Find(h);
  if (done) *done = 0;
  if (!o || !buf || !done || S().failReads) {
    S().lastError = EMX_FILEERR_IO;
    return 0;
  }
  const std::string& data = S().objects[o->name];
  if (o->pos > static_cast<int64_t>(data.size())) return 0;
  uint32_t n = static_cast<uint32_t>(std::min<int64_t>(size, static_cast<int64_t>(data.size()) - o->pos));
  std::memcpy(buf, data.data() + o->pos, n);
  o->pos += n;
  *done = n;
  return 1;
}

int32_t Write(EMX_HANDLE h, const void* buf, uint32_t size, uint32_t* done) {
  std::lock_guard<std::mutex> lock(S().lock);
  OpenObject* o = Find(h);
  if (done) *done = 0;
  if (!o || !o->writable || !buf || !done) {
    S().lastError = EMX_FILEERR_IO;
    return 0;
  }
  std::string& data = S().objects[o->name];
  if (static_cast<size_t>(o->pos) + size > data.size()) data.resize(o->pos + size);
  std::memcpy(data.data() + o->pos, buf, size);
  o->pos += size;
  *done = size;
  return 1;
}

int32_t Close(EMX_HANDLE h) {
  std::lock_guard<std::mutex> lock(S().lock);
  return S().handles.erase(h) ? 1 : 0;
}

int64_t Size(EMX_HANDLE h) {
  std::lock_guard<std::mutex> lock(S().lock);
  OpenObject* o = Find(h);
  if (o && S().fakeSize >= 0) return S().fakeSize;
  return o ? static_cast<int64_t>(S().objects[o->name].size()) : -1;
}

int64_t Position(EMX_HANDLE h) {
  std::lock_guard<std::mutex> lock(S().lock);
  OpenObject* o = Find(h);
  return o ? o->pos : -1;
}

int64_t Seek(EMX_HANDLE h, int64_t offset, uint16_t origin) {
  std::lock_guard<std::mutex> lock(S().lock);
  OpenObject* o = Find(h);
  if (!o) return -1;
  int64_t size = static_cast<int64_t>(S().objects[o->name].size());
  int64_t base = origin == EMX_SEEK_SET ? 0 : origin == EMX_SEEK_CUR ? o->pos : origin == EMX_SEEK_END ? size : -1;
  if (base < 0 || base + offset < 0) return -1;
  o->pos = base + offset;
  return o->pos;
}

int32_t Truncate(EMX_HANDLE h) {
  std::lock_guard<std::mutex> lock(S().lock);
  OpenObject* o = Find(h);
  if (!o || !o->writable) return 0;
  std::string& data = S().objects[o->name];
  if (o->pos < static_cast<int64_t>(data.size())) data.resize(o->pos);
  return 1;
}

int32_t MemoryView(EMX_HANDLE h, const void** data, int64_t* size) {
  std::lock_guard<std::mutex> lock(S().lock);
  OpenObject* o = Find(h);
  if (!o || !data || !size || S().failReads) return 0;
  const std::string& bytes = S().objects[o->name];
  *data = bytes.data();
  *size = static_cast<int64_t>(bytes.size());
  return 1;
}

int32_t NotOfferedMinus1() { return -1; }
int32_t NotOffered0() { return 0; }
int32_t NoSectorIo(uint32_t, uint32_t, int32_t, void*, uint16_t, uint32_t* done) {
  if (done) *done = 0;
  return 0;
}
int32_t NoGeometry(uint16_t, void*) { return 0; }

}  // namespace

const EMX_FILE_TABLE kMemoryFiles = {
    EMX_FILE_TABLE_COUNT, LastFileError, Open,        Read,       Write,      Close,  Size, Position, Seek, Truncate,
    NotOfferedMinus1,     NotOffered0,   NotOffered0, NoSectorIo, NoGeometry, nullptr};
const EMX_FILE_TABLE kMemoryFilesWithView = {EMX_FILE_TABLE_COUNT_VIEW,
                                             LastFileError,
                                             Open,
                                             Read,
                                             Write,
                                             Close,
                                             Size,
                                             Position,
                                             Seek,
                                             Truncate,
                                             NotOfferedMinus1,
                                             NotOffered0,
                                             NotOffered0,
                                             NoSectorIo,
                                             NoGeometry,
                                             MemoryView};

namespace {

int32_t Callback(uint16_t event, uint16_t code, uint32_t flags, const char* text, void* context) {
  std::lock_guard<std::mutex> lock(S().lock);
  // An inner object's bytes are `flags` long and not terminated.
  std::string recorded = !text ? std::string() : event == EMX_EVENT_INNER_DATA ? std::string(text, flags) : text;
  S().events.push_back(RecordedEvent{event, code, flags, std::move(recorded), text != nullptr, context});
  switch (event) {
    case EMX_EVENT_ERROR: return 0;
    case EMX_EVENT_CONTINUE: return S().queries++ < S().goOn ? 0 : 1;
    case EMX_EVENT_INNER_OBJECT:
    case EMX_EVENT_INNER_DATA: return S().unpack ? 0 : 1;
    case EMX_EVENT_DBFILE: {
      auto* v = static_cast<EMX_VALIDATION_CONTEXT*>(context);
      if (v && v->dwKind == EMX_CONTEXT_VALIDATE && v->pBlock)
        v->pBlock->pfnFile(v->pBlock->pModule, v->pBlock->pDateAccumulator, text, code, flags);
      return 1;
    }
    default: return 1;
  }
}

void OnValidatedFile(void*, uint32_t* acc, const char* name, uint16_t status, uint32_t date) {
  // Called from Callback with the lock held.
  S().validated.push_back(ValidatedFile{name ? name : "", status, date});
  if ((status == EMX_DBFILE_NEW || status == EMX_DBFILE_UPDATED) && acc) *acc = std::max(*acc, date);
}

template <typename T>
T Resolve(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (!p) p = dlsym(lib, (std::string("_") + name).c_str());
  return reinterpret_cast<T>(p);
}

}  // namespace

EmxHost::EmxHost() {
  std::lock_guard<std::mutex> lock(S().lock);
  S().objects.clear();
  S().handles.clear();
  S().events.clear();
  S().validated.clear();
  S().goOn = 1 << 30;
  S().queries = 0;
  S().unpack = false;
  S().failReads = false;
  S().failOpens = false;
  S().fakeSize = -1;
  m_context.pRequest = this;
  m_context.dwKind = EMX_CONTEXT_SCAN;
}

EmxHost::~EmxHost() { Unload(); }

bool EmxHost::Load(const std::string& path) {
  m_lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_lib) return false;
  m_entry.getModuleInformation = Resolve<PFN_EMX_GetModuleInformation>(m_lib, EMX_NAME_GetModuleInformation);
  m_entry.initialize = Resolve<PFN_EMX_Initialize>(m_lib, EMX_NAME_Initialize);
  m_entry.uninitialize = Resolve<PFN_EMX_Uninitialize>(m_lib, EMX_NAME_Uninitialize);
  m_entry.scanFile = Resolve<PFN_EMX_ScanFile>(m_lib, EMX_NAME_ScanFile);
  m_entry.scanFileEx = Resolve<PFN_EMX_ScanFileEx>(m_lib, EMX_NAME_ScanFileEx);
  m_entry.reportScanningStatus = Resolve<PFN_EMX_ReportScanningStatus>(m_lib, EMX_NAME_ReportScanningStatus);
  m_entry.customSettings = Resolve<PFN_EMX_CustomSettings>(m_lib, EMX_NAME_CustomSettings);
  m_entry.validateDatabases = Resolve<PFN_EMX_ValidateDatabases>(m_lib, EMX_NAME_ValidateDatabases);
  m_entry.reloadDatabases = Resolve<PFN_EMX_ReloadDatabases>(m_lib, EMX_NAME_ReloadDatabases);
  m_entry.autoReloadOff = Resolve<PFN_EMX_AutoReloadOff>(m_lib, EMX_NAME_AutoReloadOff);
  m_entry.autoReloadOn = Resolve<PFN_EMX_AutoReloadOn>(m_lib, EMX_NAME_AutoReloadOn);
  m_entry.checkFileInWhiteList = Resolve<PFN_NVE_CheckFileInWhiteList>(m_lib, EMX_NAME_CheckFileInWhiteList);
  m_entry.setScratchDirectory = Resolve<PFN_EMX_SetScratchDirectory>(m_lib, EMX_NAME_SetScratchDirectory);
  return true;
}

void EmxHost::Unload() {
  if (m_lib) dlclose(m_lib);
  m_lib = nullptr;
  m_entry = Entry{};
}

std::vector<std::string> EmxHost::MissingRequired() const {
  std::vector<std::string> missing;
  auto need = [&](const void* p, const char* name) {
    if (!p) missing.push_back(name);
  };
  need(reinterpret_cast<const void*>(m_entry.getModuleInformation), EMX_NAME_GetModuleInformation);
  need(reinterpret_cast<const void*>(m_entry.initialize), EMX_NAME_Initialize);
  need(reinterpret_cast<const void*>(m_entry.uninitialize), EMX_NAME_Uninitialize);
  need(reinterpret_cast<const void*>(m_entry.scanFile), EMX_NAME_ScanFile);
  need(reinterpret_cast<const void*>(m_entry.customSettings), EMX_NAME_CustomSettings);
  need(reinterpret_cast<const void*>(m_entry.validateDatabases), EMX_NAME_ValidateDatabases);
  need(reinterpret_cast<const void*>(m_entry.reloadDatabases), EMX_NAME_ReloadDatabases);
  need(reinterpret_cast<const void*>(m_entry.autoReloadOff), EMX_NAME_AutoReloadOff);
  need(reinterpret_cast<const void*>(m_entry.autoReloadOn), EMX_NAME_AutoReloadOn);
  need(reinterpret_cast<const void*>(m_entry.reportScanningStatus), EMX_NAME_ReportScanningStatus);
  return missing;
}

bool EmxHost::ExportsExactly(const char* name) const { return m_lib && dlsym(m_lib, name) != nullptr; }

int32_t EmxHost::GetInfo(uint32_t version, EMX_MODULE_INFO* info) {
  info->wSize = version >= EMX_VERSION_1_18 ? EMX_MODULE_INFO_SIZE : EMX_MODULE_INFO_SIZE_OLD;
  return m_entry.getModuleInformation(version, info, m_offerView ? &kMemoryFilesWithView : &kMemoryFiles, Callback);
}

uint32_t EmxHost::ProbeVersion(EMX_MODULE_INFO* info) {
  for (uint32_t v : {EMX_VERSION_1_18, EMX_VERSION_1_17, EMX_VERSION_1_12, EMX_VERSION_1_11, EMX_VERSION_1_10})
    if (GetInfo(v, info) == 1) return v;
  return 0;
}

int EmxHost::ScanFromThreads(const std::string& content, int threads, int rounds,
                             const std::function<void()>& meanwhile) {
  for (int i = 0; i < threads; ++i) PutObject("*thread" + std::to_string(i), content);
  std::atomic<int> scanned{0};
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      const std::string name = "*thread" + std::to_string(i);
      for (int k = 0; k < rounds; ++k) scanned += m_entry.scanFile(name.c_str(), 0, 0, &m_context);
    });
  }
  meanwhile();
  for (auto& t : running) t.join();
  return scanned.load();
}

void EmxHost::PutObject(const std::string& name, std::string content) {
  std::lock_guard<std::mutex> lock(S().lock);
  S().objects[name] = std::move(content);
}

std::string EmxHost::Object(const std::string& name) const {
  std::lock_guard<std::mutex> lock(S().lock);
  auto it = S().objects.find(name);
  return it == S().objects.end() ? std::string() : it->second;
}

size_t EmxHost::OpenHandles() const {
  std::lock_guard<std::mutex> lock(S().lock);
  return S().handles.size();
}

int32_t EmxHost::Scan(const std::string& name, uint16_t cleaning) {
  return m_entry.scanFile(name.c_str(), EMX_NO_HANDLE, cleaning, &m_context);
}

int32_t EmxHost::ScanEx(const std::string& name, uint16_t cleaning, const char* settings) {
  EMX_SCAN_PARAMS p{};
  p.wSize = sizeof(p);
  p.wCleaning = cleaning;
  p.hParent = EMX_NO_HANDLE;
  p.pszPath = name.c_str();
  p.pszCustomSettings = settings;
  p.pContext = &m_context;
  return m_entry.scanFileEx(&p);
}

int32_t EmxHost::Validate(const char* directory) {
  uint32_t date = 0;
  EMX_VALIDATION_BLOCK block{OnValidatedFile, this, &date};
  EMX_VALIDATION_CONTEXT ctx{&block, EMX_CONTEXT_VALIDATE};
  return m_entry.validateDatabases(directory, &ctx);
}

const std::vector<RecordedEvent>& EmxHost::events() const { return S().events; }

std::vector<RecordedEvent> EmxHost::EventsOf(uint16_t event) const {
  std::lock_guard<std::mutex> lock(S().lock);
  std::vector<RecordedEvent> out;
  for (const auto& e : S().events)
    if (e.event == event) out.push_back(e);
  return out;
}

const std::vector<ValidatedFile>& EmxHost::validated() const { return S().validated; }

void EmxHost::ClearEvents() {
  std::lock_guard<std::mutex> lock(S().lock);
  S().events.clear();
  S().validated.clear();
  S().queries = 0;
}

void EmxHost::GoOnUnpacking(bool on) {
  std::lock_guard<std::mutex> lock(S().lock);
  S().unpack = on;
}

void EmxHost::StopAfterQueries(int goOn) {
  std::lock_guard<std::mutex> lock(S().lock);
  S().goOn = goOn;
  S().queries = 0;
}

int EmxHost::Queries() const {
  std::lock_guard<std::mutex> lock(S().lock);
  return S().queries;
}

void EmxHost::FailReads(bool fail) {
  std::lock_guard<std::mutex> lock(S().lock);
  S().failReads = fail;
}

void EmxHost::FakeSize(int64_t size) {
  std::lock_guard<std::mutex> lock(S().lock);
  S().fakeSize = size;
}

void EmxHost::FailOpens(bool fail) {
  std::lock_guard<std::mutex> lock(S().lock);
  S().failOpens = fail;
}

}  // namespace scanfw::test
