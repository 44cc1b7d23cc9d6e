#pragma once
// A work file of the quarantine: content written under a fresh name
// (MakeSpoolFileName) in the quarantine client's working directory, and
// removed when the object ends unless it was handed on (Keep) to the
// quarantine manager or to a spooled request. Every write runs the client's
// quarantine directory check first. One owner, one thread.
#include <cstddef>
#include <string>

#include "platform/types.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/spool_request.h"

namespace velmoran::smtpsink {

class WorkFile {
 public:
  WorkFile() = default;
  ~WorkFile();
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;

  // Writes the buffers in order to a new file in the client's working
  // directory; its failure (CQuarantineManager::getWorkFileDirectory) or the
  // writer's, with nothing left behind.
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

}  // namespace velmoran::smtpsink
