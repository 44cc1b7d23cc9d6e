#pragma once
// The stored file of a quarantined item, mapped whole and read-only, for a
// release or reprocess that puts the item back into the mail flow.
//
// A storage path comes from outside (a request file, the quarantine
// manager's call), so it is taken only when it names a regular file below
// one of the folders the caller allows (the quarantine store, the working
// directory), reached from that folder without following a link
// (platform/open_below.h), owned by root or this process's account, not
// writable by group or others, and with no second name (a hard link would
// let a caller name any file of the same file system). A FIFO or device
// neither blocks nor is read.
//
// One object per file; not shared between threads.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace velmoran::release {

class StoredFile {
 public:
  StoredFile() = default;
  StoredFile(const StoredFile&) = delete;
  StoredFile& operator=(const StoredFile&) = delete;
  ~StoredFile();

  // S_OK; E_ACCESSDENIED for a path that is not taken (outside every
  // folder, a link, not regular, another owner, open to others, a second
  // name); VltProcessStatus::SourceFileNotFound for a file that is missing,
  // empty or too large to map. `folders` are in the form the settings give
  // them (mapped below the machine root); an empty one is skipped.
  HRESULT Open(const std::string& storagePath, const std::vector<std::string>& folders);

  std::string_view Content() const;

 private:
  void* m_view = nullptr;
  size_t m_size = 0;
};

}  // namespace velmoran::release
