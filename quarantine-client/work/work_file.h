#pragma once
// A work file of the quarantine: content written under a fresh name
// (MakeSpoolFileName) in the sink's own folder of the quarantine client's
// working directory (kSinkWorkFolder), and removed when the object ends
// unless it was handed on (Keep) to the quarantine manager or to a spooled
// request. Every write runs the client's quarantine directory check first.
// One owner, one thread.
//
// A host that ends between writing a work file and handing it on leaves the
// file behind; RemoveLeftWorkFiles deletes those of the sink's folder that no
// spooled request of any client names (SpooledWorkFileNames). Only the sink
// writes into that folder, and several hosts may run at once: each holds
// the folder's lock file kSinkHostLockFile (a shared flock) while it runs,
// and a starting host sweeps only when it can take the lock exclusively, so
// only when no other host runs (SinkWorkFolderHold).
#include <cstddef>
#include <mutex>
#include <string>

#include "platform/types.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/spool_request.h"

namespace velmoran::quarantine {

// The sink's folder inside the working directory.
constexpr const char* kSinkWorkFolder = "SMTP_Work";
// The lock file a running host holds in it.
constexpr const char* kSinkHostLockFile = "host.lock";

class WorkFile {
 public:
  WorkFile() = default;
  ~WorkFile();
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;

  // Writes the buffers in order to a new file in the sink's work folder
  // (made owner-only when missing); the failure of the working directory
  // (CQuarantineManager::getWorkFileDirectory), of the folder or of the
  // writer, with nothing left behind.
  HRESULT Write(CQuarantineManager& client, const BufferList& buffers);
  HRESULT Write(CQuarantineManager& client, const void* data, size_t size) {
    return Write(client, BufferList{{data, size}});
  }
  // Empty until a write succeeded.
  const std::string& path() const { return m_path; }
  // The file outlives the object.
  void Keep() { m_path.clear(); }

 private:
  std::string m_path;
};

// Deletes the regular files with work-file names in the sink's folder of
// `workingDir` that no request waiting in the spool folder names; links,
// folders and other names stay. Nothing when either folder is not confined
// to the server's accounts, or when a request could not be read. The number
// deleted. Only for a host that holds the folder alone.
size_t RemoveLeftWorkFiles(const std::string& workingDir);

// A host's hold on the sink's work folder. Take makes the folder (owner
// only) when it is missing and locks kSinkHostLockFile in it, shared; with
// `sweep`, it first tries the lock exclusively and, when no other host holds
// it, removes the files ended hosts left (RemoveLeftWorkFiles) before
// sharing it. A host takes it at start (sweeping) and before its first work
// file otherwise; Release lets it go, and so does the end of the process.
// Thread-safe.
class SinkWorkFolderHold {
 public:
  SinkWorkFolderHold() = default;
  ~SinkWorkFolderHold() { Release(); }
  SinkWorkFolderHold(const SinkWorkFolderHold&) = delete;
  SinkWorkFolderHold& operator=(const SinkWorkFolderHold&) = delete;

  // Nothing when already held. The work files removed; failures of the
  // folder or the lock leave it unheld (and nothing removed).
  size_t Take(const std::string& workingDir, bool sweep);
  void Release();
  bool Held() const;

 private:
  mutable std::mutex m_lock;
  int m_fd = -1;
};

// The process's hold (one per host).
SinkWorkFolderHold& ProcessWorkFolderHold();

}  // namespace velmoran::quarantine
