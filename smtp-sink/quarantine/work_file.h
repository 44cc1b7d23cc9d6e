#pragma once
// A work file of the quarantine: content written under a fresh name
// (MakeSpoolFileName) in the sink's own folder of the quarantine client's
// working directory (kSinkWorkFolder), and removed when the object ends
// unless it was handed on (Keep) to the quarantine manager or to a spooled
// request. Every write runs the client's quarantine directory check first.
// One owner, one thread.
//
// A host that ends between writing a work file and handing it on leaves the
// file behind; RemoveLeftWorkFiles, run when the sink starts (no message of
// the process is in flight then), deletes those of the sink's folder that no
// spooled request names. Only the sink writes into that folder.
#include <cstddef>
#include <string>

#include "platform/types.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/spool_request.h"

namespace velmoran::smtpsink {

// The sink's folder inside the working directory.
constexpr const char* kSinkWorkFolder = "SMTP_Work";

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
// `workingDir` for which the spool folder holds no request of the same name;
// links, folders and other names stay. Nothing when either folder is not
// confined to the server's accounts. The number deleted.
size_t RemoveLeftWorkFiles(const std::string& workingDir);

}  // namespace velmoran::smtpsink
