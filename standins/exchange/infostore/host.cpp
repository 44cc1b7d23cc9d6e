#include "standins/exchange/infostore/host.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>

#include "platform/local_socket.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "standins/exchange/infostore/item_builder.h"
#include "standins/exchange/infostore/part_item.h"
#include "standins/exchange/infostore/vsapi.h"
#include "standins/exchange/store/mail_store.h"

namespace velmoran::exchange::infostore {

namespace {

constexpr uint32_t kRetryPauseMs = 500;
constexpr uint32_t kConnectionSlotWaitMs = 1000;
constexpr uint32_t kVirusNameBytes = 256;

std::filesystem::path SocketPath() { return plat::RootDir("run") / kSocketName; }

// Reads one line (without its LF) of at most `max` bytes, taking nothing
// from the socket past the LF: what follows (an answer's content) stays for
// the caller. Looks ahead with MSG_PEEK and takes what it saw, so a line
// costs two calls instead of one per byte.
bool ReadLine(int fd, std::string& line, size_t max) {
  line.clear();
  char buffer[512];
  while (line.size() <= max) {
    const size_t want = std::min(sizeof buffer, max + 1 - line.size());
    const ssize_t seen = ::recv(fd, buffer, want, MSG_PEEK);
    if (seen <= 0) return false;
    const char* lf = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<size_t>(seen)));
    const size_t take = lf != nullptr ? static_cast<size_t>(lf - buffer) + 1 : static_cast<size_t>(seen);
    if (::recv(fd, buffer, take, 0) != static_cast<ssize_t>(take)) return false;
    line.append(buffer, lf != nullptr ? take - 1 : take);
    if (lf != nullptr) return true;
  }
  return false;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void SetTimeout(int fd, uint32_t ms) {
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string ComputerName() {
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

}  // namespace

VirusScanValues ReadVirusScanValues() {
  VirusScanValues v;
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, vsapi::kVirusScanKey, key) != ERROR_SUCCESS) return v;
  DWORD d = 0;
  v.enabled = key.GetDword("Enabled", d) == ERROR_SUCCESS && d == 1;
  key.GetString("Library", v.library);
  v.reloadNow = key.GetDword("ReloadNow", d) == ERROR_SUCCESS && d != 0;
  if (key.GetDword("Version", d) == ERROR_SUCCESS) v.version = d;
  if (key.GetDword("ScanTimeout", d) == ERROR_SUCCESS && d > 0) v.scanTimeoutSec = d;
  if (key.GetDword("ProactiveScanning", d) == ERROR_SUCCESS) v.proactive = d != 0;
  if (key.GetDword("EnableScanDeletion", d) == ERROR_SUCCESS) v.deletion = d == 1;
  if (key.GetDword("ScanRTF", d) == ERROR_SUCCESS) v.scanRtf = d != 0;
  return v;
}

bool LibraryFileTrusted(const std::string& path, std::string& why) {
  if (path.empty() || path[0] != '/') {
    why = "not an absolute path";
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "owned by another account than root or writable by others";
    return false;
  }
  return true;
}

struct InfoStoreHost::Library {
  void* handle = nullptr;
  std::string path;
  vsapi::PFN_VirusScanInit2 init = nullptr;
  vsapi::PFN_VirusScanAndClean2 scan = nullptr;
  vsapi::PFN_VirusScanTerm2 term = nullptr;
  // The module stays mapped once loaded: unloading ends every scan context
  // (the library stops at its last VirusScanTerm2) and drops the entry
  // points; a later load finds the same module.
};

struct InfoStoreHost::Worker {
  std::shared_ptr<Library> library;
  uint64_t generation = 0;
  void* context = nullptr;
  PartHost host;
  // Brings the worker's scan context in line with the host's library.
  void Reconcile(const std::shared_ptr<Library>& current, uint64_t currentGeneration) {
    if (generation == currentGeneration && (context != nullptr || !current)) return;
    if (context != nullptr && library) library->term(context);
    context = nullptr;
    library = current;
    generation = currentGeneration;
    if (!library) return;
    char vendor[16] = {};
    uint32_t version = 0;
    HRESULT hr = library->init("exchis", vsapi::kInterfaceVersion2, &host, sizeof vendor, vendor, &version, &context);
    if (FAILED(hr)) {
      syslog(LOG_MAIL | LOG_WARNING, "VirusScanInit2 failed: 0x%08X", static_cast<unsigned>(hr));
      context = nullptr;
    }
  }
};

InfoStoreHost::InfoStoreHost(int workers) : m_workerCount(workers < 1 ? 1 : workers) {}

InfoStoreHost::~InfoStoreHost() { Stop(); }

bool InfoStoreHost::Start(std::string& why) {
  m_listen = plat::ListenLocal(SocketPath(), why);
  if (m_listen < 0) return false;
  Apply(ReadVirusScanValues());
  for (int i = 0; i < m_workerCount; ++i) m_workers.push_back(std::make_unique<Worker>());
  for (auto& w : m_workers) m_threads.emplace_back([this, worker = w.get()] { WorkerLoop(*worker); });
  m_watcher = std::thread([this] { Watch(); });
  m_acceptor = std::thread([this] { Serve(); });
  return true;
}

void InfoStoreHost::Stop() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stopping) return;
    m_stopping = true;
    m_library.reset();
    ++m_generation;
  }
  m_wake.notify_all();
  m_work.notify_all();
  m_connectionsDone.notify_all();
  if (m_listen >= 0) ::shutdown(m_listen, SHUT_RDWR);
  if (m_acceptor.joinable()) m_acceptor.join();
  if (m_watcher.joinable()) m_watcher.join();
  for (auto& t : m_threads)
    if (t.joinable()) t.join();
  {
    std::unique_lock<std::mutex> g(m_lock);
    m_connectionsDone.wait_for(g, std::chrono::milliseconds(kRequestTimeoutMs), [this] { return m_connections == 0; });
  }
  if (m_listen >= 0) ::close(m_listen);
  m_listen = -1;
  std::error_code ec;
  std::filesystem::remove(SocketPath(), ec);
}

void InfoStoreHost::Apply(const VirusScanValues& values) {
  std::shared_ptr<Library> load;
  bool changed = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    const bool wantLoaded = values.enabled && !values.library.empty();
    const bool reload = values.reloadNow || (m_library && m_library->path != values.library);
    if (!wantLoaded && m_library) {
      m_library.reset();
      changed = true;
    }
    if (wantLoaded && (!m_library || reload)) {
      m_library.reset();
      changed = true;
      std::string why;
      if (!LibraryFileTrusted(values.library, why)) {
        syslog(LOG_MAIL | LOG_ERR, "not loading %s: %s", values.library.c_str(), why.c_str());
      } else if (void* handle = ::dlopen(values.library.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        auto lib = std::make_shared<Library>();
        lib->handle = handle;
        lib->path = values.library;
        lib->init = reinterpret_cast<vsapi::PFN_VirusScanInit2>(::dlsym(handle, vsapi::kExportInit));
        lib->scan = reinterpret_cast<vsapi::PFN_VirusScanAndClean2>(::dlsym(handle, vsapi::kExportScan));
        lib->term = reinterpret_cast<vsapi::PFN_VirusScanTerm2>(::dlsym(handle, vsapi::kExportTerm));
        if (lib->init && lib->scan && lib->term) load = lib;
        else syslog(LOG_MAIL | LOG_ERR, "%s lacks the virus-scanning exports", values.library.c_str());
      } else {
        syslog(LOG_MAIL | LOG_ERR, "cannot load %s: %s", values.library.c_str(), ::dlerror());
      }
      m_library = load;
    }
    if (changed) ++m_generation;
    m_values = values;
  }
  if (values.reloadNow) {
    plat::reg::Key key;
    if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, vsapi::kVirusScanKey, key) == ERROR_SUCCESS)
      key.SetDword("ReloadNow", 0);
  }
  if (changed) m_work.notify_all();
}

void InfoStoreHost::Watch() {
  for (;;) {
    {
      std::unique_lock<std::mutex> g(m_lock);
      if (m_wake.wait_for(g, std::chrono::milliseconds(kWatchPeriodMs), [this] { return m_stopping; })) return;
    }
    Apply(ReadVirusScanValues());
  }
}

std::shared_ptr<InfoStoreHost::Library> InfoStoreHost::CurrentLibrary(uint64_t& generation) {
  std::lock_guard<std::mutex> g(m_lock);
  generation = m_generation;
  return m_library;
}

bool InfoStoreHost::Post(Job job) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stopping) return false;
    m_jobs.push_back(std::move(job));
  }
  m_work.notify_one();
  return true;
}

void InfoStoreHost::WorkerLoop(Worker& worker) {
  for (;;) {
    Job job;
    std::shared_ptr<Library> current;
    uint64_t generation = 0;
    {
      std::unique_lock<std::mutex> g(m_lock);
      m_work.wait(g, [&] { return m_stopping || !m_jobs.empty() || worker.generation != m_generation; });
      if (!m_stopping && !m_jobs.empty()) {
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
      current = m_library;
      generation = m_generation;
    }
    worker.Reconcile(current, generation);
    if (job) job(worker);
    if (!job) {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_stopping) break;
    }
  }
  worker.Reconcile(nullptr, UINT64_MAX);
}

ReadResult InfoStoreHost::ScanItem(Worker& worker, const std::string& text) {
  ReadResult r;
  store::StoreUrl url;
  std::unique_ptr<store::MailStore> mailStore;
  store::StoreObject item;
  if (!store::ParseStoreUrl(text, url) || FAILED(store::MailStore::OpenFor(url, mailStore)) ||
      FAILED(mailStore->Find(url, item)) || item.isFolder) {
    r.hr = EXCHIS_E_NOT_FOUND;
    return r;
  }
  VirusScanValues values;
  {
    std::lock_guard<std::mutex> g(m_lock);
    values = m_values;
  }
  store::Properties properties;
  mailStore->GetProperties(item, properties);
  std::map<std::string, std::string> sidecar;
  for (const auto& [name, value] : properties) sidecar[name] = value.value_or("");
  if (FAILED(r.hr = mailStore->ReadItem(item, r.content, kMaxItemBytes))) return r;
  const std::string stamp = std::to_string(values.version);
  if (!values.enabled || sidecar[kStampProperty] == stamp) return r;
  if (!worker.library || worker.context == nullptr) {
    r.hr = E_FAIL;
    return r;
  }
  ItemPlace place;
  place.computer = ComputerName();
  store::StoragePlacement placement;
  mailStore->GetPlacement(placement);
  place.database = (placement.groupName.empty() ? std::string(store::kDefaultStorageGroup) : placement.groupName) +
                   "\\" + mailStore->Name();
  place.url = url.ToString();
  const size_t folders = url.names.empty() ? 0 : url.names.size() - 1;
  if (url.IsMailbox()) {
    place.mailbox = url.names.empty() ? std::string() : url.names[0];
    place.folderPath = "/Top Of Information Store";
    for (size_t i = 1; i < folders; ++i) place.folderPath += "/" + url.names[i];
  } else {
    for (size_t i = 0; i < folders; ++i) place.folderPath += "/" + url.names[i];
    if (place.folderPath.empty()) place.folderPath = "/";
  }
  BuiltItem built;
  if (!BuildItem(r.content, place, values.scanRtf, built)) {
    r.hr = E_FAIL;
    return r;
  }
  // An answer without content: the item is not served.
  const auto refuse = [&r](HRESULT hr) {
    r.hr = hr;
    r.content.clear();
    return r;
  };
  // One object through the library: its answer, and its verdict in `result`.
  const auto scan = [&worker](PartItem& object, uint32_t& result) {
    char name[kVirusNameBytes] = {};
    result = vsapi::VIRSCAN_NO_VIRUS;
    return worker.library->scan(worker.context, &object, &result, sizeof name, name);
  };
  // Its rest stayed unparsed text: never served as if it had been walked.
  if (built.overLimit) return refuse(EXCHIS_E_DENIED);
  ApplyOverrides(sidecar, built);
  bool denied = false;
  std::map<int32_t, std::string> changed;
  std::map<int32_t, PartName> renamed;
  for (const ItemPart& part : built.parts) {
    PartItem scanned(part, built.properties);
    uint32_t result = 0;
    if (const HRESULT hr = scan(scanned, result); FAILED(hr)) return refuse(hr);
    if (result == vsapi::VIRSCAN_VIRUS_PRESENT) denied = true;
    if (result == vsapi::VIRSCAN_VIRUS_CLEANED && scanned.modified()) changed[part.index] = scanned.content();
    if (result == vsapi::VIRSCAN_VIRUS_CLEANED && scanned.renamed())
      renamed[part.index] = PartName{scanned.fileName(), scanned.contentType()};
  }
  std::string composed;
  if (!denied && !changed.empty() && !ComposeItem(r.content, changed, composed, renamed)) return refuse(E_FAIL);
  if (!denied) {
    // The message whole, as it would be served: what the library finds in
    // it cannot be cleaned in place.
    ItemPart message;
    message.contentType = vsapi::kWholeItemType;
    message.content = changed.empty() ? r.content : composed;
    PartItem scanned(std::move(message), built.properties, true);
    uint32_t result = 0;
    if (const HRESULT hr = scan(scanned, result); FAILED(hr)) return refuse(hr);
    denied = result != vsapi::VIRSCAN_NO_VIRUS;
  }
  if (denied) {
    if (values.deletion) mailStore->DeleteItem(item);
    return refuse(EXCHIS_E_DENIED);
  }
  if (!changed.empty()) {
    if (FAILED(mailStore->ReplaceItem(item, composed, {{kStampProperty, stamp}}))) return refuse(E_FAIL);
    r.content = std::move(composed);
  } else {
    mailStore->SetProperty(url, kStampProperty, stamp);
  }
  r.hr = S_OK;
  return r;
}

ReadResult InfoStoreHost::Read(const std::string& url) {
  uint32_t timeoutSec;
  {
    std::lock_guard<std::mutex> g(m_lock);
    timeoutSec = m_values.scanTimeoutSec;
  }
  const uint64_t deadline = plat::TickCount64() + static_cast<uint64_t>(timeoutSec) * 1000;
  ReadResult last;
  for (;;) {
    auto promise = std::make_shared<std::promise<ReadResult>>();
    std::future<ReadResult> future = promise->get_future();
    if (!Post([this, url, promise](Worker& w) { promise->set_value(ScanItem(w, url)); })) return last;
    const uint64_t now = plat::TickCount64();
    if (future.wait_for(std::chrono::milliseconds(deadline > now ? deadline - now : 0)) != std::future_status::ready) {
      last.hr = HResultFromWin32(ERROR_TIMEOUT);
      return last;
    }
    last = future.get();
    if (SUCCEEDED(last.hr) || last.hr == EXCHIS_E_DENIED || last.hr == EXCHIS_E_NOT_FOUND) return last;
    if (plat::TickCount64() + kRetryPauseMs >= deadline) return last;
    plat::SleepMs(kRetryPauseMs);
  }
}

void InfoStoreHost::Delivered(const std::string& url) {
  bool proactive;
  {
    std::lock_guard<std::mutex> g(m_lock);
    proactive = m_values.proactive && m_values.enabled;
  }
  if (proactive) Post([this, url](Worker& w) { (void)ScanItem(w, url); });
}

void InfoStoreHost::Serve() {
  for (;;) {
    int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_stopping) return;
      continue;
    }
    if (!plat::PeerTrusted(fd)) {
      ::close(fd);
      continue;
    }
    {
      // A connection whose answer is out may not have ended yet when its
      // reader asks again: wait a moment for a slot before refusing.
      std::unique_lock<std::mutex> g(m_lock);
      m_connectionsDone.wait_for(g, std::chrono::milliseconds(kConnectionSlotWaitMs),
                                 [this] { return m_stopping || m_connections < kMaxConnections; });
      if (m_stopping || m_connections >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      ++m_connections;
    }
    std::thread([this, fd] {
      Connection(fd);
      ::close(fd);
      std::lock_guard<std::mutex> g(m_lock);
      --m_connections;
      m_connectionsDone.notify_all();
    }).detach();
  }
}

void InfoStoreHost::Connection(int fd) {
  SetTimeout(fd, kRequestTimeoutMs);
  std::string line;
  if (!ReadLine(fd, line, kMaxRequestLine)) return;
  char status[64];
  if (line.rfind("READ ", 0) == 0) {
    ReadResult r = Read(line.substr(5));
    if (SUCCEEDED(r.hr)) {
      std::snprintf(status, sizeof status, "OK %zu\n", r.content.size());
      if (WriteAll(fd, status, std::strlen(status))) WriteAll(fd, r.content.data(), r.content.size());
      return;
    }
    std::snprintf(status, sizeof status, "%s 0x%08X\n",
                  r.hr == EXCHIS_E_DENIED ? "DENIED" : (r.hr == EXCHIS_E_NOT_FOUND ? "NOTFOUND" : "FAIL"),
                  static_cast<unsigned>(r.hr));
    WriteAll(fd, status, std::strlen(status));
  } else if (line.rfind("NOTIFY ", 0) == 0) {
    Delivered(line.substr(7));
    WriteAll(fd, "OK 0\n", 5);
  }
}

namespace {

// One request to the host; the status line and the content after it.
bool Ask(const std::string& request, std::string& status, std::string& content, uint32_t timeoutMs) {
  const std::filesystem::path path = SocketPath();
  int fd = plat::LocalClientSocket(path);
  if (fd < 0) return false;
  sockaddr_un addr{};
  int dirFd = -1;
  bool ok = plat::MakeUnixAddress(path, addr, dirFd) &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && plat::PeerTrusted(fd);
  if (dirFd >= 0) ::close(dirFd);
  if (ok) {
    SetTimeout(fd, timeoutMs);
    ok = WriteAll(fd, request.data(), request.size()) && ReadLine(fd, status, 128);
    size_t length = 0;
    if (ok && std::sscanf(status.c_str(), "OK %zu", &length) == 1) {
      ok = length <= kMaxItemBytes;
      content.resize(ok ? length : 0);
      size_t got = 0;
      while (ok && got < length) {
        ssize_t n = ::read(fd, content.data() + got, length - got);
        ok = n > 0;
        if (ok) got += static_cast<size_t>(n);
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

ReadResult ReadThroughHost(const std::string& url) {
  ReadResult r;
  std::string status;
  if (url.find('\n') != std::string::npos || url.size() > kMaxRequestLine) {
    r.hr = E_INVALIDARG;
    return r;
  }
  // The host may retry a failing scan for up to its ScanTimeout.
  if (!Ask("READ " + url + "\n", status, r.content, 3600 * 1000)) {
    r.hr = EXCHIS_E_NO_HOST;
    return r;
  }
  unsigned code = 0;
  if (status.rfind("OK ", 0) == 0)
    r.hr = S_OK;
  else if (std::sscanf(status.c_str(), "%*s 0x%X", &code) == 1)
    r.hr = static_cast<HRESULT>(code);
  else
    r.hr = E_FAIL;
  return r;
}

void NotifyDelivered(const std::string& url) {
  if (url.find('\n') != std::string::npos || url.size() > kMaxRequestLine) return;
  std::string status, content;
  (void)Ask("NOTIFY " + url + "\n", status, content, kRequestTimeoutMs);
}

}  // namespace velmoran::exchange::infostore
