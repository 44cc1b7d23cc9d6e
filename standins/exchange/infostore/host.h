#pragma once
// The Information Store host: follows the VirusScan key (loads "Library"
// by absolute path while "Enabled" is 1, only a regular file owned by root
// and writable by nobody else; "ReloadNow" unloads, loads again and is
// cleared; "Enabled" 0 unloads; a new "Version" makes every item's stamp
// stale), keeps one scan context per worker thread, and scans an item's
// parts before it is served: every part whose item stamp is not the current
// Version goes through VirusScanAndClean2, and then the message whole as it
// would be served (vsapi.h), whose finding denies the read. An infected part that the
// library could not clean denies the read (and deletes the item with
// "EnableScanDeletion"); a failed scan is retried until "ScanTimeout" and
// the item is not served. An item whose structure goes past the MIME
// parser's limits (item_builder.h) is denied without a scan: the part of it
// left unparsed could not be scanned. Cleaned parts are written back: the message is
// composed again and replaces the stored item in one step with its new
// stamp.
//
// Readers and delivery notices reach the host over a Unix socket under the
// machine root (kSocketName in run/), trusted by account both ways
// (platform/local_socket.h); requests are one bounded line, answers a status
// line and the content. Threads: the watcher, the socket's accept thread
// and one thread per connection (at most kMaxConnections), and the workers;
// items are scanned only on workers.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/types.h"
#include "standins/exchange/infostore/vsapi.h"

namespace velmoran::exchange::infostore {

constexpr const char kSocketName[] = "exchis.sock";
constexpr size_t kMaxRequestLine = 33000;
using vsapi::kMaxItemBytes;
constexpr int kMaxConnections = 64;
constexpr uint32_t kRequestTimeoutMs = 10000;
constexpr uint32_t kWatchPeriodMs = 200;
// The item property holding the Version its parts were scanned under.
constexpr const char kStampProperty[] = "exchis:scanstamp";
constexpr HRESULT EXCHIS_E_DENIED = MakeHr(0x80070005u);
constexpr HRESULT EXCHIS_E_NOT_FOUND = MakeHr(0x80040E19u);
// No host answers at the socket (connection refused).
constexpr HRESULT EXCHIS_E_NO_HOST = MakeHr(0x800704C9u);

struct VirusScanValues {
  bool enabled = false;
  std::string library;
  bool reloadNow = false;
  uint32_t version = 0;
  uint32_t scanTimeoutSec = 180;
  bool proactive = true;
  bool deletion = false;
  bool scanRtf = true;
};
VirusScanValues ReadVirusScanValues();
// A library the host may load: an absolute path to a regular file owned by
// root and not writable by group or others.
bool LibraryFileTrusted(const std::string& path, std::string& why);

struct ReadResult {
  HRESULT hr = E_FAIL;  // S_OK served; EXCHIS_E_DENIED; EXCHIS_E_NOT_FOUND; a scan failure
  std::string content;
};

class InfoStoreHost {
 public:
  explicit InfoStoreHost(int workers);
  ~InfoStoreHost();
  InfoStoreHost(const InfoStoreHost&) = delete;
  InfoStoreHost& operator=(const InfoStoreHost&) = delete;

  bool Start(std::string& why);
  void Stop();

  ReadResult Read(const std::string& url);
  // A new item: scanned in the background when "ProactiveScanning" is 1.
  void Delivered(const std::string& url);

 private:
  struct Library;
  struct Worker;
  using Job = std::function<void(Worker&)>;

  void Watch();
  void Apply(const VirusScanValues& values);
  void Serve();
  void Connection(int fd);
  void WorkerLoop(Worker& worker);
  bool Post(Job job);
  // Scans what the item needs on this worker; the result to serve.
  ReadResult ScanItem(Worker& worker, const std::string& url);
  std::shared_ptr<Library> CurrentLibrary(uint64_t& generation);

  int m_workerCount;
  std::mutex m_lock;
  // The watcher's wake-up (stopping), and the workers' (a job, a new
  // library generation, stopping): a job wakes one worker, not all.
  std::condition_variable m_wake;
  std::condition_variable m_work;
  std::deque<Job> m_jobs;
  bool m_stopping = false;
  std::shared_ptr<Library> m_library;
  uint64_t m_generation = 0;
  VirusScanValues m_values;
  std::vector<std::unique_ptr<Worker>> m_workers;
  std::vector<std::thread> m_threads;
  std::thread m_watcher;
  std::thread m_acceptor;
  int m_listen = -1;
  int m_connections = 0;
  std::condition_variable m_connectionsDone;
};

// Client side: asks the running host. The URL's content when served.
ReadResult ReadThroughHost(const std::string& url);
// Tells the host of a new item (best effort).
void NotifyDelivered(const std::string& url);

}  // namespace velmoran::exchange::infostore
