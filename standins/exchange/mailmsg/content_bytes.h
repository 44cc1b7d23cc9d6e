#pragma once
// The content of a mail message as the SMTP service host holds it.
//
// ContentBytes: an immutable run of bytes, in memory or in an unnamed file
// (a large mail, which then does not sit in memory while it waits for the
// routing sinks and for its re-injection). Read copies a range (from a file
// with pread, so nothing of it stays in this process); View gives the whole
// content contiguous, mapping a file read-only, and keeps the mapping until
// the last copy of the returned handle goes.
//
// ContentWriter: makes one from bytes appended in order: in memory up to
// the store's threshold, past it in an unnamed file of the store's folder
// (O_TMPFILE, or a name removed at once: nothing is left when the process
// ends), written through a buffer of kWriteBufferBytes. A store without a
// folder keeps everything in memory.
//
// Ownership: shared (std::shared_ptr) between a message, its forks and their
// views; a file's descriptor closes with the last of them. After it is made,
// every call may come from any thread (reads only); the memory of one that
// no other owner shares may be changed by its owner (mutableMemory).
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace velmoran::exchange::mailmsg {

// Where content longer than `thresholdBytes` is kept: unnamed files of
// `folder` (a folder only the host's account can reach); none when empty.
struct ContentStore {
  std::string folder;
  size_t thresholdBytes = 0;
  bool wantsFile(size_t size) const { return !folder.empty() && size > thresholdBytes; }
};

class ContentBytes : public std::enable_shared_from_this<ContentBytes> {
 public:
  // Content in memory.
  static std::shared_ptr<ContentBytes> InMemory(std::vector<BYTE> bytes);
  // `size` bytes of `data`, in a file of `store` when it wants one; null
  // when the file cannot be made or written.
  static std::shared_ptr<ContentBytes> Copy(const BYTE* data, size_t size, const ContentStore& store);
  ~ContentBytes();
  ContentBytes(const ContentBytes&) = delete;
  ContentBytes& operator=(const ContentBytes&) = delete;

  size_t size() const { return onFile() ? m_size : m_memory.size(); }
  bool onFile() const { return m_fd >= 0; }
  // Copies `length` bytes from `offset` (both within the content); false on
  // a read error.
  bool Read(size_t offset, BYTE* out, size_t length) const;
  // The whole content, contiguous, valid while the handle lives; null when
  // a file cannot be mapped.
  std::shared_ptr<const BYTE> View() const;
  // Content in memory: its bytes (null for a file).
  std::vector<BYTE>* mutableMemory() { return onFile() ? nullptr : &m_memory; }
  const std::vector<BYTE>* memory() const { return onFile() ? nullptr : &m_memory; }

 private:
  friend class ContentWriter;
  ContentBytes() = default;

  std::vector<BYTE> m_memory;
  int m_fd = -1;
  size_t m_size = 0;  // of a file
};

class ContentWriter {
 public:
  static constexpr size_t kWriteBufferBytes = 256 * 1024;

  explicit ContentWriter(ContentStore store) : m_store(std::move(store)) {}
  ~ContentWriter();
  ContentWriter(const ContentWriter&) = delete;
  ContentWriter& operator=(const ContentWriter&) = delete;

  // False once the file could not be made or written (what comes after is
  // dropped).
  bool Append(const void* data, size_t length);
  size_t size() const { return m_size; }
  // The content; null after a failure. The writer is empty afterwards.
  std::shared_ptr<ContentBytes> Finish();

 private:
  friend class ContentBytes;
  // Moves what is in memory into a new file.
  bool Spill();
  // Writes the buffer to the file.
  bool Flush();

  ContentStore m_store;
  std::vector<BYTE> m_buffer;
  int m_fd = -1;
  size_t m_size = 0;
  bool m_failed = false;
};

}  // namespace velmoran::exchange::mailmsg
